// The simulated cluster's own codec of the plain cluster RPC frame. It shares nothing with the
// RPC runtime's frame code, so that the peers check the gateway rather than mirror it:
//
//   prefix (11) | header | message | data
//   prefix: 0 totalLen[4] big-endian | 4 hdrLen[2] big-endian | 6 msgLen[3] little-endian |
//           9 hdrXor | 10 msgXor
//
// totalLen counts the bytes after its own field (7 + header + message + data); 0 is a wake-up
// frame that carries nothing. The check bytes are the exclusive or of the header and of the
// message bytes. Only plain frames are spoken: a secure prefix is never read or written here.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs::sim {

constexpr size_t kPrefixLen = 11;
constexpr uint32_t kMinTotalLen = 12;
constexpr uint32_t kMaxTotalLen = 0x82010007;  // unsigned: above 2^31
constexpr uint32_t kMinHdrLen = 10;
constexpr uint32_t kMaxHdrLen = 150;
// The peers hold a whole frame in memory; a longer frame closes the connection. The largest
// frame of the protocol they serve is a 128 KiB write with its block descriptions.
constexpr uint32_t kMaxFrameLen = 16u << 20;

struct Prefix {
  uint32_t totalLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
};

uint8_t XorOf(const void* bytes, size_t len);
// The prefixes' length fields: totalLen and hdrLen big-endian, msgLen and ticketLen 24-bit
// little-endian.
inline void PutBE32(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
inline void PutBE16(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}
inline void PutLE24(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
}
inline uint32_t GetBE32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}
inline uint32_t GetBE16(const uint8_t* in) { return (uint32_t{in[0]} << 8) | in[1]; }
inline uint32_t GetLE24(const uint8_t* in) {
  return in[0] | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16);
}

void PutPrefix(const Prefix& p, uint8_t out[kPrefixLen]);
Prefix GetPrefix(const uint8_t in[kPrefixLen]);

enum class FrameError {
  kNone,
  kTotalLen,   // totalLen outside 12..kMaxTotalLen (0 is a wake-up frame, not an error)
  kTooLong,    // a legal frame longer than this codec holds
  kHdrLen,     // hdrLen outside 10..150
  kLengths,    // header and message do not fit in totalLen
  kHdrXor,
  kMsgXor,
  kHeader,     // the header does not parse (a required field missing, bad bytes)
};
const char* FrameErrorName(FrameError e);

// The checks a receiver makes on a prefix before reading the rest of the frame.
FrameError CheckPrefix(const Prefix& p);

struct Frame {
  RpcHeader hdr;
  std::string msg;
  std::string data;
};

// Decodes the bytes after the prefix (totalLen - 7 of them) of a frame with prefix p.
FrameError DecodeBody(const Prefix& p, const uint8_t* body, size_t len, Frame* out);
// A whole frame in one buffer: prefix and body. Used by the codec's tests.
FrameError DecodeFrame(const uint8_t* bytes, size_t len, Frame* out);

// Prefix, header and message of a frame whose data (dataLen bytes) the caller sends after them.
// A header without its required fields is written as it is (readers refuse it).
std::string EncodeHead(const RpcHeader& hdr, const std::string& msg, size_t dataLen);
inline std::string EncodeFrame(const RpcHeader& hdr, const std::string& msg,
                               const std::string& data) {
  return EncodeHead(hdr, msg, data.size()) + data;
}

// Headers as the peers and the tests' callers write them.
RpcHeader CallHeader(uint32_t program, uint32_t procedure, uint32_t callId, uint64_t sequence);
// The reply to a call: version, epoch, program_proc, sequence, call id and connection id of the
// call, request false, and capability 1 when the call offered capabilities.
RpcHeader ReplyHeader(const RpcHeader& call);
// The rejection of a call: program 1, procedure = reason (2: not served), with an empty message.
RpcHeader RejectHeader(const RpcHeader& call, uint32_t reason);

uint32_t ProgramOf(const RpcHeader& h);
uint32_t ProcedureOf(const RpcHeader& h);

// Reads frames from a stream socket through a buffer, so that small frames cost one read.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame that is not a wake-up frame. False at the end of the stream, on a socket
  // error, or on a frame the codec refuses (*error says which; kNone for the end of stream).
  bool Next(Frame* out, FrameError* error);

 private:
  bool Fill(size_t need);  // at least need unread bytes in buf_
  int fd_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(256 << 10);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Writes all of the vectors; false on an error (the peer is gone).
bool WriteAll(int fd, struct iovec* iov, int iovcnt);
bool WriteAll(int fd, const std::string& bytes);

}  // namespace qorv::fs::sim
