// Hostile clients of a running tetherd: raw TCP connections from a chosen source address (the
// loopback one, or 10.9.0.1 on a dummy interface of the test's private network namespace),
// pipelined ONC records, connections dropped with a reset, and what the server process holds
// (resident memory, log size) measured from outside.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hosttools/run_program.h"

namespace qorv::fs::test {

constexpr uint32_t kLocalIp = 0x7F000001;   // 127.0.0.1
constexpr uint32_t kForeignIp = 0x0A090001;  // 10.9.0.1, on the dummy interface d0

// Gives the namespace a non-loopback address: a dummy interface d0 with 10.9.0.1/24, or, on a
// kernel without dummy interfaces, 10.9.0.1/32 on lo (either way a source outside 127/8).
inline bool AddForeignAddress() {
  if (std::system("ip link add d0 type dummy 2>/dev/null") == 0) {
    return std::system("ip addr add 10.9.0.1/24 dev d0") == 0 &&
           std::system("ip link set d0 up") == 0;
  }
  return std::system("ip addr add 10.9.0.1/32 dev lo") == 0;
}

// A blocking TCP connection from src (an unreserved port) to dst:port; -1 when refused.
inline int Dial(uint32_t src, uint32_t dst, uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(src);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(dst);
  d.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Closes with a reset: whatever the server has not read yet is thrown away.
inline void ResetClose(int fd) {
  struct linger lg = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

inline void PutBE(std::string* s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s->push_back(static_cast<char>((v >> sh) & 0xff));
}

// One ONC call record (mark included) of program 100003 version 3: xid, CALL, RPC 2, program,
// version, procedure, AUTH_NULL credential and verifier, then filler up to len bytes.
inline std::string OncRecord(uint32_t xid, uint32_t proc, size_t len = 40) {
  std::string r;
  PutBE(&r, 0x80000000u | static_cast<uint32_t>(len));
  for (uint32_t w : {xid, 0u, 2u, 100003u, 3u, proc, 0u, 0u, 0u, 0u}) PutBE(&r, w);
  r.resize(len + 4, '\x5a');
  return r;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply record within the deadline; its transaction id, or 0 when none came.
inline uint32_t ReplyXid(int fd, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  std::string got;
  size_t want = 8;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const size_t ask = want - got.size() < sizeof buf ? want - got.size() : sizeof buf;
    const ssize_t n = recv(fd, buf, ask, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(got[i])); };
  return (u(4) << 24) | (u(5) << 16) | (u(6) << 8) | u(7);
}

// A NULL call on a fresh local connection is answered.
inline bool NullAnswered(uint16_t port, uint32_t xid, std::chrono::milliseconds d) {
  const int s = Dial(kLocalIp, kLocalIp, port);
  if (s < 0) return false;
  const bool ok = SendAll(s, OncRecord(xid, 0)) && ReplyXid(s, d) == xid;
  close(s);
  return ok;
}

// Writes each connection's bytes as far as the server takes them, all connections at once,
// calling sample() between rounds; true when everything was sent before the deadline. A
// connection the server closed counts as done.
template <class Sample>
bool SendToAll(const std::vector<int>& fds, const std::string& bytes, std::chrono::seconds d,
               Sample sample) {
  std::vector<size_t> sent(fds.size(), 0);
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < fds.size(); ++i) {
      while (sent[i] < bytes.size()) {
        const ssize_t n =
            send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) {
          sent[i] += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          sent[i] = bytes.size();  // closed by the server
        }
      }
      all = all && sent[i] == bytes.size();
    }
    sample();
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    poll(nullptr, 0, 2);
  }
}

// How many of the connections the server closed within the deadline without sending a byte.
inline size_t ClosedUnanswered(const std::vector<int>& fds, std::chrono::milliseconds d) {
  std::vector<int> state(fds.size(), 0);  // 0 open, 1 closed unanswered, 2 answered
  const auto end = std::chrono::steady_clock::now() + d;
  size_t open = fds.size();
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (state[i] == 0) p.push_back({fds[i], POLLIN, 0});
    }
    if (poll(p.data(), p.size(), 10) <= 0) continue;
    for (const pollfd& q : p) {
      if (q.revents == 0) continue;
      const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), q.fd) - fds.begin());
      char b;
      const ssize_t n = recv(q.fd, &b, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      state[i] = n > 0 ? 2 : 1;
      --open;
    }
  }
  return static_cast<size_t>(std::count(state.begin(), state.end(), 1));
}

// Resident memory of a process (VmRSS), in bytes.
inline uint64_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kb) == 1) return uint64_t{kb} * 1024;
  }
  return 0;
}

inline uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace qorv::fs::test
