#pragma once
// Opening sockets towards peers; any thread may use these (they touch only the socket).
#include <cstdint>

namespace qorv::fs {

// Opens a TCP socket to ip:port (host order), bound to clientBindPort (0 = any), and starts
// the connect (non-blocking when dontBlock). 0 with *sock set, or the errno of socket, bind or
// connect (EINPROGRESS counts as started).
int ConnectTo(int iid, int serverId, uint32_t ip, uint16_t port, int* sock, bool dontBlock,
              int clientBindPort);
// TCP keep-alive: first probe after timeoutSeconds_ / 2 of silence, one probe.
void StartKeepalive(int iid, int sock);
// Registers an accepted or connected socket for edge-triggered reads with its traffic port.
void AddSocketForReadEvents(int iid, int epollFd, int fd, uint16_t srcPort);

}  // namespace qorv::fs
