/*
 * Turns the frames of a secure connection into plain calls and replies into sealed frames.
 * Inbound, SecureFrameReader::Next reads and checks a prefix and splits the body, then
 * SecureSession::OpenCall picks the key and opens the parts; outbound, ReplyHead seals them and
 * SecureFrameBytes lays them out. A connection first needs a ticket, which gives the user key; a
 * session key follows from TakeSessionKey or from a known key in the header, and only then do
 * ticketless frames open. SecureCluster shares the issued keys among connections, each class under
 * its own mutex.
 */
#include "sim/sim_secure.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qorv::fs::sim {

// Byte order differs by field: a totalLen of 300 is written 00 00 01 2C, a ticketLen of 300 is
// written 2C 01 00.
void PutSecurePrefix(const SecurePrefix& p, uint8_t out[kSecurePrefixLen]) {
  PutBE32(p.totalLen, out);
  out[4] = p.encrypted ? 1 : 0;
  PutLE24(p.ticketLen, out + 5);
  PutBE16(p.hdrLen, out + 8);
  PutLE24(p.msgLen, out + 10);
  out[13] = p.hdrXor;
  out[14] = p.msgXor;
}

SecurePrefix GetSecurePrefix(const uint8_t in[kSecurePrefixLen]) {
  SecurePrefix p;
  p.totalLen = GetBE32(in);
  p.encrypted = (in[4] & 1) != 0;
  p.ticketLen = GetLE24(in + 5) & 0xFFFF;  // byte 7 is not read
  p.hdrLen = GetBE16(in + 8);
  p.msgLen = GetLE24(in + 10);
  p.hdrXor = in[13];
  p.msgXor = in[14];
  return p;
}

FrameError CheckSecurePrefix(const SecurePrefix& p) {
  if (p.totalLen < kMinTotalLen || p.totalLen > kMaxTotalLen) return FrameError::kTotalLen;
  if (p.hdrLen < kMinHdrLen || p.hdrLen > kMaxHdrLen) return FrameError::kHdrLen;
  // The minimum checked above keeps the subtraction from wrapping. A totalLen of 100 leaves 89
  // bytes for the parts: ticket 40, header 30 and message 19 fit with no data, while a message of
  // 20 is refused.
  if (uint64_t{p.totalLen} - 11 < uint64_t{p.ticketLen} + p.hdrLen + p.msgLen) {
    return FrameError::kLengths;
  }
  if (p.totalLen > kMaxFrameLen) return FrameError::kTooLong;
  return FrameError::kNone;
}

namespace {

// Needs a prefix that passed CheckSecurePrefix and a len of totalLen - 11; otherwise the reads
// could overrun and len - used could wrap. Whatever follows the three parts is data.
void SplitBody(const SecurePrefix& p, const uint8_t* body, size_t len, SecureWire* out) {
  const char* b = reinterpret_cast<const char*>(body);
  out->prefix = p;
  out->ticket.assign(b, p.ticketLen);
  out->hdr.assign(b + p.ticketLen, p.hdrLen);
  out->msg.assign(b + p.ticketLen + p.hdrLen, p.msgLen);
  const size_t used = size_t{p.ticketLen} + p.hdrLen + p.msgLen;
  out->data.assign(b + used, len - used);
}

}  // namespace

FrameError DecodeSecureFrame(const uint8_t* bytes, size_t len, SecureWire* out) {
  if (len < kSecurePrefixLen) return FrameError::kLengths;
  const SecurePrefix p = GetSecurePrefix(bytes);
  if (FrameError e = CheckSecurePrefix(p); e != FrameError::kNone) return e;
  // totalLen leaves out its own four bytes, so a frame of 104 bytes must say 100.
  if (len - 4 != p.totalLen) return FrameError::kLengths;
  SplitBody(p, bytes + kSecurePrefixLen, len - kSecurePrefixLen, out);
  return FrameError::kNone;
}

std::string SecureFrameBytes(const SecureWire& w) {
  SecurePrefix p = w.prefix;
  // The 11 is the rest of the prefix after totalLen. Lengths and check bytes are recomputed here,
  // so of the given prefix only the encrypted flag matters.
  p.totalLen = static_cast<uint32_t>(11 + w.ticket.size() + w.hdr.size() + w.msg.size() +
                                     w.data.size());
  p.ticketLen = static_cast<uint32_t>(w.ticket.size());
  p.hdrLen = static_cast<uint32_t>(w.hdr.size());
  p.msgLen = static_cast<uint32_t>(w.msg.size());
  p.hdrXor = p.encrypted ? 0 : XorOf(w.hdr.data(), w.hdr.size());
  p.msgXor = p.encrypted ? 0 : XorOf(w.msg.data(), w.msg.size());
  std::string out(kSecurePrefixLen, '\0');
  PutSecurePrefix(p, reinterpret_cast<uint8_t*>(out.data()));
  return out + w.ticket + w.hdr + w.msg + w.data;
}

bool OpenTicket(const std::string& bytes, const std::string& serverKey, Ticket* out) {
  out->Clear();
  if (bytes.empty()) return false;
  // Read as unsigned so that a descriptor of 128 bytes or more does not turn negative. With n = 16
  // the sealed part starts at byte 17, and the ticket must have at least 18 bytes; the size test
  // runs first so the length passed to Open cannot wrap.
  const size_t n = static_cast<uint8_t>(bytes[0]);
  std::string plain;
  if (bytes.size() <= n + 1 || !Open(serverKey, bytes.data() + n + 1, bytes.size() - n - 1, &plain) ||
      !out->ParseFromString(plain)) {
    out->Clear();
    return false;
  }
  // An incomplete or expired ticket returns false but leaves *out filled, unlike one that does not
  // open. A ticket expiring in the current second still counts.
  return out->has_usercreds() && out->usercreds().has_uid() && out->has_userkey() &&
         out->expirytime() >= static_cast<uint64_t>(time(nullptr));
}

// A stream read may return fewer bytes than asked, so it loops until n are in. An end of stream
// partway gives false, just as one at the start does.
bool SecureFrameReader::ReadExact(uint8_t* into, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd_, into, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    into += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SecureFrameReader::Next(SecureWire* out, FrameError* error) {
  *error = FrameError::kNone;
  for (;;) {
    uint8_t pre[kSecurePrefixLen];
    // False with *error still kNone means the stream ended or failed, not that a prefix was
    // refused.
    if (!ReadExact(pre, sizeof pre)) return false;
    const SecurePrefix p = GetSecurePrefix(pre);
    // Tested before CheckSecurePrefix, which would refuse a zero length. Only the 15 prefix bytes
    // are consumed.
    if (p.totalLen == 0) continue;  // wake-up frame
    if (FrameError e = CheckSecurePrefix(p); e != FrameError::kNone) {
      *error = e;
      return false;
    }
    std::vector<uint8_t> body(p.totalLen - 11);
    if (!ReadExact(body.data(), body.size())) return false;
    SplitBody(p, body.data(), body.size(), out);
    return true;
  }
}

std::string SecureCluster::NewSessionKey() {
  std::string k = RandomKey();
  std::lock_guard<std::mutex> l(mu_);
  // Registered before it is returned, so a connection that shows the key later finds it known.
  sessionKeys_.insert(k);
  return k;
}

bool SecureCluster::Known(const std::string& sessionKey) {
  std::lock_guard<std::mutex> l(mu_);
  return sessionKeys_.count(sessionKey) != 0;
}

std::vector<std::string> SecureCluster::SessionKeys() {
  std::lock_guard<std::mutex> l(mu_);
  return {sessionKeys_.begin(), sessionKeys_.end()};
}

namespace {

// ReplyHead asks this of reply headers too, so a reply must carry the program and procedure of its
// call for the right key to be chosen.
bool IsAuthentication(const RpcHeader& h) {
  return ProgramOf(h) == kSecurityProgram && ProcedureOf(h) == kAuthenticateProc;
}

}  // namespace

// Chooses the key by the ticket: with one, its user key; without, the connection's session key.
// The header is opened before the message because its flags say whether the message travels plain.
SecureSession::Verdict SecureSession::OpenCall(const SecureWire& w, Frame* out,
                                               std::string* why) {
  if (!w.prefix.encrypted) {
    *why = "unencrypted frame";
    return Verdict::kClose;
  }
  std::string key;
  if (!w.ticket.empty()) {
    Ticket t;
    if (!OpenTicket(w.ticket, cluster_->ServerKey(), &t)) {
      *why = "ticket refused";
      return Verdict::kRefuse;
    }
    key = t.userkey().key();
    std::lock_guard<std::mutex> l(mu_);
    // Kept from here on, since the answer to an authentication is sealed with it.
    userKey_ = key;
  } else {
    std::lock_guard<std::mutex> l(mu_);
    key = sessionKey_;
    if (key.empty()) {
      *why = "no session key";
      return Verdict::kClose;
    }
  }
  std::string hdr;
  out->hdr.Clear();
  if (!Open(key, w.hdr.data(), w.hdr.size(), &hdr) || !out->hdr.ParseFromString(hdr) || out->hdr.version() != 1) {
    *why = "header does not open";
    // A ticketed frame that fails here gets a rejection and the connection reads on; a ticketless
    // one closes it.
    return w.ticket.empty() ? Verdict::kClose : Verdict::kRefuse;
  }
  if ((out->hdr.flags() & kPlainMessageFlag) != 0) {
    if (XorOf(w.msg.data(), w.msg.size()) != w.prefix.msgXor) {
      *why = "msgXor";
      return Verdict::kClose;
    }
    out->msg = w.msg;
  } else if (!w.msg.empty() && !Open(key, w.msg.data(), w.msg.size(), &out->msg)) {
    *why = "message does not open";
    return Verdict::kClose;
  } else if (w.msg.empty()) {
    out->msg.clear();
  }
  out->data = w.data;
  // The authentication request is exempt because its client may not have a session key yet.
  // Ticketless frames need no check, having opened under the session key.
  if (!w.ticket.empty() && !IsAuthentication(out->hdr)) {
    // A further connection of an authenticated client proves it knows the session.
    if (!out->hdr.has_sessionkey() || !cluster_->Known(out->hdr.sessionkey().key())) {
      *why = "unknown session key";
      return Verdict::kClose;
    }
    std::lock_guard<std::mutex> l(mu_);
    sessionKey_ = out->hdr.sessionkey().key();
  }
  return Verdict::kCall;
}

std::string SecureSession::TakeSessionKey(const RpcHeader& call) {
  std::string k;
  if (call.has_sessionkey() && cluster_->Known(call.sessionkey().key())) {
    k = call.sessionkey().key();
  } else {
    k = cluster_->NewSessionKey();
  }
  // Taken only after the calls into cluster_, so the session's lock and the cluster's are not held
  // together.
  std::lock_guard<std::mutex> l(mu_);
  sessionKey_ = k;
  return k;
}

std::string SecureSession::ReplyHead(const RpcHeader& reply, const std::string& msg,
                                     size_t dataLen) {
  std::string key;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The client learns its session key from the authentication's answer, so that answer cannot be
    // sealed with it.
    key = IsAuthentication(reply) ? userKey_ : sessionKey_;
  }
  SecureWire w;
  w.prefix.encrypted = true;
  const std::string h = reply.SerializePartialAsString();
  w.hdr = Seal(key, h.data(), h.size());
  w.msg = Seal(key, msg.data(), msg.size());
  std::string head = SecureFrameBytes(w);
  // The data follows on the wire: count it in totalLen.
  SecurePrefix p = GetSecurePrefix(reinterpret_cast<const uint8_t*>(head.data()));
  // Sealed parts of 40 and 60 bytes give a totalLen of 111; with 1000 data bytes to follow it
  // becomes 1111. The caller must then send exactly dataLen bytes, or the reader loses the frame
  // boundary.
  p.totalLen += static_cast<uint32_t>(dataLen);
  PutSecurePrefix(p, reinterpret_cast<uint8_t*>(head.data()));
  return head;
}

std::string SecureSession::RejectBytes(const RpcHeader* call) {
  RpcHeader h;
  if (call != nullptr) {
    h = RejectHeader(*call, kAuthRejectReason);
  } else {
    h.set_version(1);
    h.set_epoch(0);
    h.set_program_proc((1u << 16) | kAuthRejectReason);
    h.set_sequence(0);
    h.set_callid(0);
    h.set_request(false);
  }
  // The encrypted flag keeps its default of false, so the header goes out plain with its check
  // byte and can be read without any key.
  SecureWire w;
  w.hdr = h.SerializePartialAsString();
  return SecureFrameBytes(w);
}

std::string SecureSession::UserKey() {
  std::lock_guard<std::mutex> l(mu_);
  return userKey_;
}

std::string SecureSession::SessionKey() {
  std::lock_guard<std::mutex> l(mu_);
  return sessionKey_;
}

}  // namespace qorv::fs::sim
