/*
 * Converts the prefix of an RPC frame to and from bytes and judges whether its lengths fit
 * together. A receiver runs DecodePrefix, then CheckPrefix, and needs an Ok before DataLen, whose
 * subtraction relies on that verdict. CheckWritable applies matching limits to a sender's sizes,
 * since EncodePrefix checks nothing and would cut off an oversized field. No state is kept between
 * calls.
 */
#include "fs/rpc/rpc_frame.h"

#include <cerrno>
#include <cstring>

#include "fs/common/security/security.h"

namespace qorv::fs {

uint8_t ComputeXor(const void* bytes, int64_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t x = 0;
  for (int64_t i = 0; i < length; ++i) x ^= p[i];
  return x;
}

namespace rpcframe {
namespace {

void PutBE32(uint8_t* o, uint32_t v) {
  o[0] = static_cast<uint8_t>(v >> 24);
  o[1] = static_cast<uint8_t>(v >> 16);
  o[2] = static_cast<uint8_t>(v >> 8);
  o[3] = static_cast<uint8_t>(v);
}
void PutBE16(uint8_t* o, uint32_t v) {
  o[0] = static_cast<uint8_t>(v >> 8);
  o[1] = static_cast<uint8_t>(v);
}
void PutLE24(uint8_t* o, uint32_t v) {
  o[0] = static_cast<uint8_t>(v);
  o[1] = static_cast<uint8_t>(v >> 8);
  o[2] = static_cast<uint8_t>(v >> 16);
}
uint32_t GetBE32(const uint8_t* i) {
  return (uint32_t{i[0]} << 24) | (uint32_t{i[1]} << 16) | (uint32_t{i[2]} << 8) | i[3];
}
uint32_t GetBE16(const uint8_t* i) { return (uint32_t{i[0]} << 8) | i[1]; }
uint32_t GetLE24(const uint8_t* i) {
  return uint32_t{i[0]} | (uint32_t{i[1]} << 8) | (uint32_t{i[2]} << 16);
}

}  // namespace

void EncodePrefix(const Prefix& p, bool secure, uint8_t* out) {
  PutBE32(out, p.totalLen);
  // o skips 4 more bytes on a secure prefix, so hdrLen lands at offset 4 or 8 and both layouts
  // share the lines below.
  uint8_t* o = out + 4;
  if (secure) {
    o[0] = p.encrypted ? 1 : 0;
    PutLE24(o + 1, p.ticketLen);
    o += 4;
  }
  PutBE16(o, p.hdrLen);
  PutLE24(o + 2, p.msgLen);
  o[5] = p.hdrXor;
  o[6] = p.msgXor;
}

Prefix DecodePrefix(const uint8_t* in, bool secure) {
  Prefix p;
  p.totalLen = GetBE32(in);
  const uint8_t* i = in + 4;
  if (secure) {
    p.encrypted = (i[0] & 1) != 0;
    p.ticketLen = uint32_t{i[1]} | (uint32_t{i[2]} << 8);
    i += 4;
  }
  p.hdrLen = GetBE16(i);
  p.msgLen = GetLE24(i + 2);
  p.hdrXor = i[5];
  p.msgXor = i[6];
  return p;
}

// A wake-up must be recognised before the range test refuses its 0, and the minimum of 12 keeps
// the subtraction of 7 or 11 from wrapping. Plain example: totalLen 27 leaves 20 bytes, exactly a
// 10-byte header and a 10-byte message; totalLen 26 leaves 19 and gives BadLengths.
PrefixVerdict CheckPrefix(const Prefix& p, bool secure) {
  if (p.totalLen == 0) return PrefixVerdict::WakeUp;
  if (p.totalLen < kMinTotalLen || p.totalLen > kMaxTotalLen) return PrefixVerdict::BadTotalLen;
  if (p.hdrLen < kMinHdrLen || p.hdrLen > kMaxHdrLen) return PrefixVerdict::BadHdrLen;
  uint64_t after = uint64_t{p.totalLen} - PrefixRest(secure);
  if (after < uint64_t{p.ticketLen} + p.hdrLen + p.msgLen) return PrefixVerdict::BadLengths;
  return PrefixVerdict::Ok;
}

uint64_t DataLen(const Prefix& p, bool secure) {
  return uint64_t{p.totalLen} - PrefixRest(secure) - p.ticketLen - p.hdrLen - p.msgLen;
}

int CheckWritable(uint64_t ticketLen, uint64_t hdrWireLen, uint64_t msgWireLen,
                  uint64_t dataLen, bool secure) {
  if (hdrWireLen < kMinHdrLen || hdrWireLen > kMaxHdrLen) return -3;
  if (msgWireLen > kMaxWireMsgLen) return -7;
  // A plain prefix has no ticket field, so its limit is 0.
  if (ticketLen > (secure ? kMaxWireTicketLen : 0)) return -7;
  uint64_t total = TotalLen(secure, ticketLen, hdrWireLen, msgWireLen, dataLen);
  if (total < kMinTotalLen || total > kMaxTotalLen) return -7;
  return 0;
}

int EncryptPart(const Key* key, const uint8_t* in, int len, uint8_t* out, int room, int* outLen) {
  return Security::Encrypt(key, in, len, out, room, outLen);
}

int DecryptPart(const Key* key, const uint8_t* in, int len, uint8_t* out, int room, int* outLen) {
  if (len < kCipherOverhead) return EINVAL;
  // A local takes the length, so a failure leaves *outLen unchanged.
  int n = 0;
  int rc = Security::Decrypt(key, in, len, out, room, &n);
  if (rc != 0) return rc;
  *outLen = n;
  return 0;
}

}  // namespace rpcframe
}  // namespace qorv::fs
