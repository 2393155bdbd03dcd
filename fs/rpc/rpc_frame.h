#pragma once
// The byte layer of the cluster RPC frame, apart from any connection state:
//
//   prefix | ticket | header | message | data
//
// The prefix is 11 bytes on a plain connection and 15 on a secure one. The two leading
// lengths are big-endian; msgLen and ticketLen are three-byte little-endian values.
//
//   plain  (11):  0 totalLen[4] BE | 4 hdrLen[2] BE | 6 msgLen[3] LE | 9 hdrXor | 10 msgXor
//   secure (15):  0 totalLen[4] BE | 4 encrypted | 5 ticketLen[3] LE | 8 hdrLen[2] BE |
//                 10 msgLen[3] LE | 13 hdrXor | 14 msgXor
//
// totalLen counts the bytes after its own field; 0 marks a wake-up frame. The check bytes cover
// exactly the header and message bytes as sent, and are 0 for a part that is encrypted. An
// encrypted part is an AES-256-GCM payload: 16-byte IV, ciphertext, 16-byte tag.
#include <cstdint>

namespace qorv::fs {

class Key;

// Exclusive or of all bytes; 0 for a length of 0 or less.
uint8_t ComputeXor(const void* bytes, int64_t length);

namespace rpcframe {

constexpr int kPlainPrefixLen = 11;
constexpr int kSecurePrefixLen = 15;
constexpr uint32_t kMinHdrLen = 10;
constexpr uint32_t kMaxHdrLen = 150;
constexpr uint32_t kMinTotalLen = 12;
constexpr uint32_t kMaxTotalLen = 0x82010007;  // compared as unsigned: exceeds 2^31
// Largest message the writer builds (a message object or a single caller buffer).
constexpr uint32_t kMaxMsgLen = 0xFFFFFE;
// What the three-byte msgLen field can carry.
constexpr uint32_t kMaxWireMsgLen = 0xFFFFFF;
// The reader takes ticketLen as 16 bits (bytes 5 and 6), so nothing longer can be read back.
constexpr uint32_t kMaxWireTicketLen = 0xFFFF;
constexpr int kCipherOverhead = 32;  // IV + tag

// Set bits of the header's flags field.
constexpr uint32_t kFlagPlainMessage = 0x40;  // message unencrypted under an encrypted header
constexpr uint32_t kFlagNeverSent = 0x20;
// Capability bit: the sender accepts messages sent plain under an encrypted header.
constexpr uint32_t kCapPlainMessage = 0x1;

inline int PrefixLen(bool secure) { return secure ? kSecurePrefixLen : kPlainPrefixLen; }
// The prefix bytes counted by totalLen: all but the totalLen field itself.
inline uint32_t PrefixRest(bool secure) { return secure ? 11 : 7; }

struct Prefix {
  uint32_t totalLen = 0;
  bool encrypted = false;  // secure prefix only
  uint32_t ticketLen = 0;  // secure prefix only
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
};

// REQUIRES: hdrLen <= 0xFFFF, msgLen and ticketLen <= 0xFFFFFF.
void EncodePrefix(const Prefix& p, bool secure, uint8_t* out);
// Reads the prefix as a receiver does (ticketLen from bytes 5 and 6 only).
Prefix DecodePrefix(const uint8_t* in, bool secure);

enum class PrefixVerdict { Ok, WakeUp, BadTotalLen, BadHdrLen, BadLengths };
PrefixVerdict CheckPrefix(const Prefix& p, bool secure);
// Bytes of data after ticket, header and message. REQUIRES: CheckPrefix gave Ok.
uint64_t DataLen(const Prefix& p, bool secure);

// What a writer must refuse because the reader would: a header outside 10..150 bytes as sent
// (-3), a message or ticket that its field cannot carry, or a total outside the reader's
// limits (-7). Sizes are those on the wire. Returns 0 when the frame can be sent.
int CheckWritable(uint64_t ticketLen, uint64_t hdrWireLen, uint64_t msgWireLen,
                  uint64_t dataLen, bool secure);
inline uint64_t TotalLen(bool secure, uint64_t ticketLen, uint64_t hdrWireLen,
                         uint64_t msgWireLen, uint64_t dataLen) {
  return PrefixRest(secure) + ticketLen + hdrWireLen + msgWireLen + dataLen;
}

// Encrypts len plain bytes into out (room bytes) as one GCM payload; *outLen = len + 32.
// Returns 0 or the cipher's error code.
int EncryptPart(const Key* key, const uint8_t* in, int len, uint8_t* out, int room, int* outLen);
// Decrypts one encrypted part. A part shorter than 32 bytes cannot be a payload and is refused
// with 22 before the cipher sees it; a failure leaves no plaintext in out.
int DecryptPart(const Key* key, const uint8_t* in, int len, uint8_t* out, int room, int* outLen);

}  // namespace rpcframe
}  // namespace qorv::fs
