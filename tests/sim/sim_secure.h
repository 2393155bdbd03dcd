// The secure side of the simulated cluster: the secure frame with a codec of its own, the
// cipher through OpenSSL, tickets opened with the cluster's server key, and the session of one
// connection (its user key and session key). A peer of a secure cluster speaks only this:
//
//   prefix (15) | ticket | header | message | data
//   prefix: 0 totalLen[4] big-endian | 4 encrypted flag | 5 ticketLen[3] little-endian |
//           8 hdrLen[2] big-endian | 10 msgLen[3] little-endian | 13 hdrXor | 14 msgXor
//
// totalLen = 11 + ticketLen + hdrLen + msgLen + data bytes. Header and message travel as
// the cipher payload of sim_blocks.h (IV, ciphertext, tag) under the session key (the first frame of a connection and
// the authentication request under the user key of the ticket it carries; the answer to the
// authentication under that user key too). Data after the message is never encrypted. The
// check bytes cover only parts that travel plain. A reader takes ticketLen from bytes 5 and 6.
//
// Session keys are handed out by the peers and never renewed: the peers take the renewing
// end (they answer exchangeresponse false) and no test runs for the renewal period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/proto/security.pb.h"
#include "sim/sim_blocks.h"
#include "sim/sim_frame.h"

namespace qorv::fs::sim {

constexpr size_t kSecurePrefixLen = 15;
constexpr uint32_t kSecurityProgram = 4001;
constexpr uint32_t kAuthenticateProc = 1;
constexpr uint32_t kRefreshTicketProc = 2;
constexpr uint32_t kAuthRejectReason = 3;
constexpr uint32_t kPlainMessageFlag = 0x40;

struct SecurePrefix {
  uint32_t totalLen = 0;
  bool encrypted = false;
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
};

void PutSecurePrefix(const SecurePrefix& p, uint8_t out[kSecurePrefixLen]);
SecurePrefix GetSecurePrefix(const uint8_t in[kSecurePrefixLen]);
// The reader's checks: totalLen (12..kMaxTotalLen), hdrLen (10..150, as sent), lengths.
FrameError CheckSecurePrefix(const SecurePrefix& p);

// One frame as it travelled: the parts still sealed.
struct SecureWire {
  SecurePrefix prefix;
  std::string ticket;
  std::string hdr;
  std::string msg;
  std::string data;
};

// Splits a whole frame (prefix and body) into its parts.
FrameError DecodeSecureFrame(const uint8_t* bytes, size_t len, SecureWire* out);
// The bytes of a frame: the prefix is computed from the parts (check bytes for plain parts).
std::string SecureFrameBytes(const SecureWire& w);

// An encrypted ticket, n | descriptor (n bytes) | sealed Ticket, opened with serverKey: false
// unless it opens, parses, has credentials with a uid and a user key, and has not expired.
bool OpenTicket(const std::string& bytes, const std::string& serverKey, Ticket* out);

// Reads secure frames from a stream socket (wake-up frames skipped).
class SecureFrameReader {
 public:
  explicit SecureFrameReader(int fd) : fd_(fd) {}
  // False at the end of the stream or on a prefix the codec refuses (*error says which).
  bool Next(SecureWire* out, FrameError* error);

 private:
  bool ReadExact(uint8_t* into, size_t n);
  int fd_;
};

// What the peers of one secure cluster share: the server key that seals the tickets presented
// to them and the session keys they have handed out (a connection that joins an authenticated
// client shows its key in the header of its first request).
class SecureCluster {
 public:
  explicit SecureCluster(std::string serverKey) : serverKey_(std::move(serverKey)) {}
  const std::string& ServerKey() const { return serverKey_; }
  std::string NewSessionKey();
  bool Known(const std::string& sessionKey);
  // Every session key handed out so far (for tests that a data key is none of them).
  std::vector<std::string> SessionKeys();

 private:
  const std::string serverKey_;
  std::mutex mu_;
  std::set<std::string> sessionKeys_;
};

// The keys of one connection. The reader thread opens frames; replies may be sealed from
// other threads (late replies), so the keys sit under a lock.
class SecureSession {
 public:
  explicit SecureSession(SecureCluster* cluster) : cluster_(cluster) {}

  enum class Verdict {
    kCall,     // *out holds the plain call
    kRefuse,   // an authentication failure: answer with RejectBytes(reason 3), read on
    kClose,    // a frame that cannot be trusted: close the connection
  };
  // Opens a frame: the ticket (first frame and authentication requests) with the server key,
  // then header and message with the ticket's user key or the connection's session key. A
  // ticketed request other than the authentication must show a session key handed out before.
  Verdict OpenCall(const SecureWire& w, Frame* out, std::string* why);

  // The answer to an authentication request: takes the key the header offered when it is
  // one of the cluster's, else a new one, as the connection's session key.
  std::string TakeSessionKey(const RpcHeader& call);

  // The head (prefix, ticket-less, sealed header and message) of a reply to call whose data
  // (dataLen bytes, plain) follows. The answer to an authentication goes under the user key.
  std::string ReplyHead(const RpcHeader& reply, const std::string& msg, size_t dataLen);
  // An unencrypted rejection (reason 3): the header of call when it could be read, else one
  // with zero fields.
  static std::string RejectBytes(const RpcHeader* call);

  std::string UserKey();
  std::string SessionKey();

 private:
  SecureCluster* const cluster_;
  std::mutex mu_;
  std::string userKey_;
  std::string sessionKey_;
};

}  // namespace qorv::fs::sim
