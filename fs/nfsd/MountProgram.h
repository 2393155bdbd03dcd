// MOUNT, program 100005, versions 3 and 1 (version 1 with the version-3 encodings), over TCP on
// the NFS port (RPC server 0) and over UDP on a socket of its own bound to the same port
// number. NULL, DUMP, UMNT, UMNTALL and EXPORT are answered here; MNT from the export table:
// the "/qorv" root with the pseudo-root's handle, a path inside a cluster by the cluster's
// path resolution.
//
// REQUIRES: everything on dispatch queue 3; only UDPMessageCallback runs on the RPC thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/nfsd/xdr/mount3_prot.h"

namespace qorv::fs {

class RpcServer;
struct OncRpcContext;

// Start-up: the export table, the program on the server, the port-mapper registrations
// (TCP version 3 then 1, then UDP version 3 then 1), the UDP socket and the refresh timer.
// False when a registration or the socket failed (the UDP registrations are both tried).
bool RegisterMountProgram(RpcServer* server, uint16_t port, const char* exportsFile);
// Removes the registrations of versions 3 and 1 (every protocol). True when both went.
bool UnRegisterMountProgram();

// Every decoded call of program 100005 (the ONC intake hands it over after the header).
void mount_program_3(OncRpcContext* c);

// The queue-3 half of the UDP intake: reads the socket's datagrams until it would block.
void CallHandleMountRequest(void* arg, int err);

// The mount list, newest first: what DUMP returns. Successful MNT calls add to it.
extern mountlist mountList_;

// While a MNT resolves, the first half of its context's inline buffer holds the walk path and
// the second half the mount path, each at most this long with its terminator.
constexpr size_t MountPathLen = 1024;

}  // namespace qorv::fs
