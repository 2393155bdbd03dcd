/*
 * Encodes and decodes frames and moves them over a stream socket. Reading runs GetPrefix,
 * CheckPrefix, then DecodeBody, and that order matters: DecodeBody indexes the body by the
 * prefix's lengths and relies on CheckPrefix having shown that they fit. DecodeFrame takes this
 * path over one buffer, FrameReader::Next over a socket, where Fill gathers bytes between begin_
 * and end_. Writing starts at EncodeHead, which derives the prefix from the header, the message
 * and the length of the data; WriteAll sends the bytes.
 */
#include "sim/sim_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorv::fs::sim {

uint8_t XorOf(const void* bytes, size_t len) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t x = 0;
  for (size_t i = 0; i < len; ++i) x ^= p[i];
  return x;
}

void PutPrefix(const Prefix& p, uint8_t out[kPrefixLen]) {
  PutBE32(p.totalLen, out);
  PutBE16(p.hdrLen, out + 4);
  PutLE24(p.msgLen, out + 6);
  out[9] = p.hdrXor;
  out[10] = p.msgXor;
}

Prefix GetPrefix(const uint8_t in[kPrefixLen]) {
  Prefix p;
  p.totalLen = GetBE32(in);
  p.hdrLen = GetBE16(in + 4);
  p.msgLen = GetLE24(in + 6);
  p.hdrXor = in[9];
  p.msgXor = in[10];
  return p;
}

const char* FrameErrorName(FrameError e) {
  switch (e) {
    case FrameError::kNone: return "none";
    case FrameError::kTotalLen: return "totalLen";
    case FrameError::kTooLong: return "too long";
    case FrameError::kHdrLen: return "hdrLen";
    case FrameError::kLengths: return "lengths";
    case FrameError::kHdrXor: return "hdrXor";
    case FrameError::kMsgXor: return "msgXor";
    case FrameError::kHeader: return "header";
  }
  return "?";
}

FrameError CheckPrefix(const Prefix& p) {
  if (p.totalLen < kMinTotalLen || p.totalLen > kMaxTotalLen) return FrameError::kTotalLen;
  if (p.hdrLen < kMinHdrLen || p.hdrLen > kMaxHdrLen) return FrameError::kHdrLen;
  // totalLen is at least 12 here, so the subtraction cannot wrap, and the sum is taken in 64 bits.
  // With totalLen 56, hdrLen 20 and msgLen 30, 49 < 50 refuses the frame; 57 would pass with no
  // data.
  if (uint64_t{p.totalLen} - 7 < uint64_t{p.hdrLen} + p.msgLen) return FrameError::kLengths;
  // Tested last, so kTooLong means that the other limits hold.
  if (p.totalLen > kMaxFrameLen) return FrameError::kTooLong;
  return FrameError::kNone;
}

FrameError DecodeBody(const Prefix& p, const uint8_t* body, size_t len, Frame* out) {
  // An exact match, together with CheckPrefix, keeps msg and data inside body and the data length
  // below from wrapping.
  if (len != p.totalLen - 7) return FrameError::kLengths;
  if (XorOf(body, p.hdrLen) != p.hdrXor) return FrameError::kHdrXor;
  const uint8_t* msg = body + p.hdrLen;
  if (XorOf(msg, p.msgLen) != p.msgXor) return FrameError::kMsgXor;
  out->hdr.Clear();
  // On kHeader out->hdr may be partly filled, while msg and data still hold what they held before
  // the call.
  if (!out->hdr.ParseFromArray(body, static_cast<int>(p.hdrLen)) || !out->hdr.IsInitialized()) {
    return FrameError::kHeader;
  }
  out->msg.assign(reinterpret_cast<const char*>(msg), p.msgLen);
  const uint8_t* data = msg + p.msgLen;
  // Data is whatever remains, and no check byte covers it: totalLen 157 with 20 and 30 leaves 100
  // bytes.
  out->data.assign(reinterpret_cast<const char*>(data), len - p.hdrLen - p.msgLen);
  return FrameError::kNone;
}

FrameError DecodeFrame(const uint8_t* bytes, size_t len, Frame* out) {
  if (len < kPrefixLen) return FrameError::kLengths;
  const Prefix p = GetPrefix(bytes);
  if (FrameError e = CheckPrefix(p); e != FrameError::kNone) return e;
  // totalLen leaves out its own four bytes. Trailing bytes are refused, so the buffer must hold
  // exactly one frame.
  if (len - 4 != p.totalLen) return FrameError::kLengths;
  return DecodeBody(p, bytes + kPrefixLen, len - kPrefixLen, out);
}

std::string EncodeHead(const RpcHeader& hdr, const std::string& msg, size_t dataLen) {
  // Partial: a caller may mean to send a header the reader must refuse.
  const std::string h = hdr.SerializePartialAsString();
  Prefix p;
  // dataLen is only counted here; the caller must then send exactly that many bytes, or the reader
  // loses the start of the next frame.
  p.totalLen = static_cast<uint32_t>(7 + h.size() + msg.size() + dataLen);
  p.hdrLen = static_cast<uint32_t>(h.size());
  p.msgLen = static_cast<uint32_t>(msg.size());
  p.hdrXor = XorOf(h.data(), h.size());
  p.msgXor = XorOf(msg.data(), msg.size());
  std::string out(kPrefixLen, '\0');
  PutPrefix(p, reinterpret_cast<uint8_t*>(out.data()));
  out += h;
  out += msg;
  return out;
}

RpcHeader CallHeader(uint32_t program, uint32_t procedure, uint32_t callId, uint64_t sequence) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(1);
  // Program 28 and procedure 5 give 0x1C0005; the mask keeps a large procedure out of the
  // program's half.
  h.set_program_proc((program << 16) | (procedure & 0xFFFF));
  h.set_sequence(sequence);
  h.set_callid(callId);
  h.set_request(true);
  return h;
}

RpcHeader ReplyHeader(const RpcHeader& call) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(call.epoch());
  h.set_program_proc(call.program_proc());
  h.set_sequence(call.sequence());
  h.set_callid(call.callid());
  h.set_request(false);
  h.set_connid(call.connid());
  if (call.capabilities() != 0) h.set_capabilities(1);
  return h;
}

RpcHeader RejectHeader(const RpcHeader& call, uint32_t reason) {
  RpcHeader h = ReplyHeader(call);
  // Replaces the call's own program_proc; sequence and callid stay, so the caller can still match
  // the rejection.
  h.set_program_proc((1u << 16) | reason);
  return h;
}

uint32_t ProgramOf(const RpcHeader& h) { return h.program_proc() >> 16; }
uint32_t ProcedureOf(const RpcHeader& h) { return h.program_proc() & 0xFFFF; }

bool FrameReader::Fill(size_t need) {
  if (end_ - begin_ >= need) return true;
  // Unread bytes move to the front so that a frame lies in one piece; pointers into buf_ do not
  // survive a call.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() < need) buf_.resize(need);
  while (end_ < need) {
    // Asks for all the free room, not just need, so later frames may already be buffered.
    const ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
  }
  return true;
}

bool FrameReader::Next(Frame* out, FrameError* error) {
  *error = FrameError::kNone;
  for (;;) {
    if (!Fill(kPrefixLen)) return false;
    const Prefix p = GetPrefix(buf_.data() + begin_);
    // Must come before CheckPrefix, which refuses a totalLen of 0.
    if (p.totalLen == 0) {  // wake-up frame
      begin_ += kPrefixLen;
      continue;
    }
    if (FrameError e = CheckPrefix(p); e != FrameError::kNone) {
      *error = e;
      return false;
    }
    const size_t whole = size_t{p.totalLen} + 4;
    // begin_ still points at the prefix, so whole includes it. The body's address is taken only
    // afterwards, as Fill may move or reallocate the buffer.
    if (!Fill(whole)) return false;
    const FrameError e =
        DecodeBody(p, buf_.data() + begin_ + kPrefixLen, whole - kPrefixLen, out);
    begin_ += whole;
    if (e != FrameError::kNone) {
      *error = e;
      return false;
    }
    return true;
  }
}

bool WriteAll(int fd, struct iovec* iov, int iovcnt) {
  while (iovcnt > 0) {
    // Empty vectors are dropped first, because sending nothing would return 0 and count as a
    // failure below.
    if (iov->iov_len == 0) {
      ++iov;
      --iovcnt;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(std::min(iovcnt, 1024));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Advances the caller's own vectors past what was sent: with 10 and 20 bytes and n = 15, the
    // first is done and the second has 15 left.
    while (n > 0 && iovcnt > 0) {
      const size_t k = std::min(iov->iov_len, static_cast<size_t>(n));
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + k;
      iov->iov_len -= k;
      n -= static_cast<ssize_t>(k);
      if (iov->iov_len == 0) {
        ++iov;
        --iovcnt;
      }
    }
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  struct iovec v = {const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, &v, 1);
}

}  // namespace qorv::fs::sim
