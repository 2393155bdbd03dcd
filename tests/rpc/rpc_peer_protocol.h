#pragma once
// What the RPC test peer (rpc_peer_main.cc) serves, shared by the peer and its clients: the
// program, its procedures, the data pattern and the hash both ends compute over bulk data.
//
// Every request and reply message is a Key whose bytes carry the arguments as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qorv::fs::test {

constexpr uint16_t kPeerProgram = 7001;

enum PeerProc : uint16_t {
  kEcho = 1,          // reply: the request's text
  kSendData = 2,      // "N": reply "data" followed by N bytes of Pattern
  kReject = 3,        // RejectCall
  kHold = 4,          // never answered
  kTakeData = 5,      // "T C": GetData into T bytes offered as C-byte iovecs; reply Took()
  kBigReply = 6,      // "M": a reply message of exactly M bytes (4096 <= M < 16384)
  kDrop = 7,          // ReleaseResources: the data is drained, nothing is answered
  kReplyThenExit = 8, // echo, and the process exits once the reply is written
  kSinkData = 9,      // "T": GetData into one T-byte buffer, dropped unread; reply the status
};

// Byte i of every pattern buffer.
inline uint8_t Pattern(size_t i) { return static_cast<uint8_t>((i * 7 + 3) % 251); }

// FNV-1a over the bytes, continued from h.
inline uint64_t Fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

// The kTakeData reply: the status of GetData, the iovec lengths it left, the hash of the bytes.
inline std::string Took(int status, const std::string& lens, uint64_t hash) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %016llx ", status, static_cast<unsigned long long>(hash));
  return buf + lens;
}

}  // namespace qorv::fs::test
