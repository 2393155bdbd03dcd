/*
 * Builds ONC RPC calls byte by byte and exchanges them with a server on the loopback address over
 * TCP or UDP. The free functions append big-endian words and padded opaque data to a byte buffer,
 * and a caller puts the procedure's arguments after the header. The client owns one socket: a
 * successful Open must come before sending or receiving, and the transport chosen there decides
 * whether messages carry a record mark. Failures come back as false or as empty bytes.
 */
#include "tools/onc_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qorv::fs::test {

// Most significant byte first, as XDR wants: 100003 (0x000186A3) becomes 00 01 86 A3.
void PutWord(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

void PutWords(Bytes* b, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) PutWord(b, w);
}

namespace {

// The length word holds the unpadded size. Padding is worked out from the whole buffer, so b must
// be a multiple of 4 long on entry.
void PutAuth(Bytes* b, const OncCred& a) {
  PutWord(b, a.flavour);
  PutWord(b, static_cast<uint32_t>(a.body.size()));
  b->insert(b->end(), a.body.begin(), a.body.end());
  while (b->size() % 4 != 0) b->push_back(0);
}

}  // namespace

Bytes CallHeader(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const OncCred& cred,
                 const OncCred& verf) {
  Bytes b;
  // After the xid, 0 marks the message as a call and 2 is the RPC protocol version.
  PutWords(&b, {xid, 0, 2, prog, vers, proc});
  PutAuth(&b, cred);
  PutAuth(&b, verf);
  return b;
}

Bytes AuthUnixBody(uint32_t stamp, const std::string& machine, uint32_t uid, uint32_t gid) {
  Bytes b;
  PutWord(&b, stamp);
  PutWord(&b, static_cast<uint32_t>(machine.size()));
  b.insert(b.end(), machine.begin(), machine.end());
  while (b.size() % 4 != 0) b.push_back(0);
  // The final 0 is the count of supplementary groups. With machine "abc" the body is 4 + 4 + 3 + 1
  // padding + 12 = 24 bytes.
  PutWords(&b, {uid, gid, 0});
  return b;
}

Bytes Opaque(const Bytes& data) {
  Bytes b;
  PutWord(&b, static_cast<uint32_t>(data.size()));
  for (uint8_t x : data) b.push_back(x);
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

OncClient::~OncClient() { Close(); }

void OncClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Drops any earlier connection first. After a failure the socket stays held until the next Close,
// Open or destruction.
bool OncClient::Open(uint16_t port, bool tcp, bool reserved, std::string* error) {
  Close();
  tcp_ = tcp;
  fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (reserved) {
    // Walk down from 1023 until a port is free, as reserved-port clients do.
    bool bound = false;
    for (int p = 1023; p >= 600 && !bound; --p) {
      local.sin_port = htons(static_cast<uint16_t>(p));
      bound = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    if (!bound) {
      *error = std::string("no reserved port: ") + strerror(errno);
      return false;
    }
  } else {
    local.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      *error = std::string("bind: ") + strerror(errno);
      return false;
    }
  }
  socklen_t len = sizeof local;
  // With port 0 the kernel picks the port at bind, so it has to be asked for here.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  localPort_ = ntohs(local.sin_port);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On UDP this sends nothing; it fixes the peer, so that send and recv need no address.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    *error = std::string("connect: ") + strerror(errno);
    return false;
  }
  return true;
}

bool OncClient::Send(const Bytes& call) {
  Bytes out;
  // The top bit marks the last fragment and the rest is the length: a 40-byte call gets
  // 0x80000028.
  if (tcp_) PutWord(&out, 0x80000000u | static_cast<uint32_t>(call.size()));
  out.insert(out.end(), call.begin(), call.end());
  return SendRaw(out);
}

bool OncClient::SendRaw(const Bytes& out) {
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool OncClient::ReadFull(uint8_t* p, size_t n, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = recv(fd_, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A TCP result keeps its 4-byte record mark in front, while a UDP result starts at the RPC
// message. On TCP the mark and the body each get the full timeoutMs.
Bytes OncClient::Receive(int timeoutMs) {
  if (!tcp_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return {};
    Bytes b(65536);
    const ssize_t r = recv(fd_, b.data(), b.size(), 0);
    if (r <= 0) return {};
    b.resize(static_cast<size_t>(r));
    return b;
  }
  Bytes b(4);
  if (!ReadFull(b.data(), 4, timeoutMs)) return {};
  const uint32_t len = (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) &
                       0x7FFFFFFFu;
  // Bounds the allocation at 1 MiB; the body of a refused record stays unread in the stream.
  if (len > (1u << 20)) return {};
  b.resize(4 + len);
  if (!ReadFull(b.data() + 4, len, timeoutMs)) return {};
  return b;
}

// Returns the next message to arrive, without comparing its xid with the call's.
Bytes OncClient::Call(const Bytes& call, int timeoutMs) {
  if (!Send(call)) return {};
  return Receive(timeoutMs);
}

bool OncClient::ClosedWithin(int timeoutMs) {
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  uint8_t c;
  // Zero means the peer closed in order. Pending data gives false and loses one byte to this read.
  return recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace qorv::fs::test
