// Test tools: a small blocking ONC RPC client of the tests' own (TCP with record marks, or UDP),
// and the call bytes it sends, written out field by field after RFC 5531 so that tests compare
// replies with byte layouts they spell out themselves.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hex.h"

namespace qorv::fs::test {

// Big-endian 32-bit words appended to a byte string.
void PutWord(Bytes* b, uint32_t v);
void PutWords(Bytes* b, std::initializer_list<uint32_t> words);

constexpr uint32_t kAuthNull = 0;
constexpr uint32_t kAuthUnix = 1;

// A call header: xid, CALL, RPC version 2, program, version, procedure, then the credential
// and the verifier as given (flavour, body).
struct OncCred {
  uint32_t flavour = kAuthNull;
  Bytes body;
};
Bytes CallHeader(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                 const OncCred& cred = {}, const OncCred& verf = {});
// The body of an AUTH_UNIX credential: stamp, machine name, uid, gid, no further groups.
Bytes AuthUnixBody(uint32_t stamp, const std::string& machine, uint32_t uid, uint32_t gid);
// An nfs_fh3 opaque of the given bytes (length word and padding).
Bytes Opaque(const Bytes& data);

class OncClient {
 public:
  OncClient() = default;
  ~OncClient();
  OncClient(const OncClient&) = delete;
  OncClient& operator=(const OncClient&) = delete;

  // Connects (TCP) or binds and connects (UDP) to 127.0.0.1:port, from a reserved source port
  // (below 1024; needs root) when reserved is true, else from one the system picks above 1023.
  // False with *error set on failure.
  bool Open(uint16_t port, bool tcp, bool reserved, std::string* error);
  uint16_t LocalPort() const { return localPort_; }

  // Sends one call (TCP: one record, mark added here) and waits up to timeoutMs for the reply.
  // TCP: the whole record including its mark; UDP: the datagram. Empty on time-out or error.
  Bytes Call(const Bytes& call, int timeoutMs = 10000);
  // Sends without waiting, and receives one reply (for pipelined load).
  bool Send(const Bytes& call);
  // Sends bytes as they are (no record mark added).
  bool SendRaw(const Bytes& bytes);
  Bytes Receive(int timeoutMs);
  // True when the peer closed the connection (or nothing came) within timeoutMs.
  bool ClosedWithin(int timeoutMs);
  void Close();

 private:
  bool ReadFull(uint8_t* p, size_t n, int timeoutMs);

  int fd_ = -1;
  bool tcp_ = true;
  uint16_t localPort_ = 0;
};

}  // namespace qorv::fs::test
