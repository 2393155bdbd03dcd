// AES-256-GCM over I/O vectors: layout, interoperability with OpenSSL, scatter/gather at odd
// boundaries, refusals and the running IV.
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "security/openssl_gcm.h"

namespace qorv::fs {
namespace {

using test::OpenSslOpen;
using test::OpenSslSeal;

// The i >> 8 term sets successive 256-byte blocks apart: i * 7 alone repeats every 256 bytes, so a
// block written at the wrong place would go unseen. With seed 1, byte 0 is 1, byte 1 is 8 and byte
// 256 is 2.
std::string Pattern(size_t n, uint8_t seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

Key MakeKey(const std::string& bytes) {
  Key k;
  k.set_key(bytes);
  return k;
}

const std::string kKeyBytes = Pattern(32, 0x40);
const std::string kIV = Pattern(16, 0x90);

// Makes the calling thread's next IV a known value.
void SetRunningIV(const std::string& iv) { memcpy(Security::GetThreadSpecificIV(), iv.data(), 16); }
// Copies the bytes out, so a value taken earlier does not change when a later encryption moves the
// thread's IV.
std::string RunningIV() {
  return std::string(reinterpret_cast<char*>(Security::GetThreadSpecificIV()), 16);
}

// Cuts buf into vectors of the given lengths (the last one takes the rest).
std::vector<iovec> Split(std::string* buf, const std::vector<size_t>& lens) {
  // The vectors point into buf, which must not be resized while they are in use. The lengths may
  // add up to at most buf->size(), or the last length wraps around. A length of 0 gives an empty
  // vector, and 1032 bytes cut at {520} give vectors of 520 and 512.
  std::vector<iovec> v;
  size_t off = 0;
  for (size_t len : lens) {
    v.push_back({buf->data() + off, len});
    off += len;
  }
  v.push_back({buf->data() + off, buf->size() - off});
  return v;
}

// Gives Encrypt exactly the room it needs, 16 bytes of IV and 16 of tag beyond the plaintext. Each
// call also advances the calling thread's running IV, so a test that compares payloads has to set
// the IV first.
std::string SealOne(const Key& key, const std::string& plain) {
  std::string out(plain.size() + 32, '\0');
  int len = -1;
  EXPECT_EQ(0, Security::Encrypt(&key, reinterpret_cast<const uint8_t*>(plain.data()),
                                 static_cast<int>(plain.size()),
                                 reinterpret_cast<uint8_t*>(out.data()),
                                 static_cast<int>(out.size()), &len));
  EXPECT_EQ(static_cast<int>(plain.size()) + 32, len);
  return out;
}

// Returns the error instead of expecting success. A payload of 32 bytes or less gets an empty
// output buffer, which keeps the unsigned subtraction from wrapping.
int OpenOne(const Key& key, const std::string& payload, std::string* plain) {
  plain->assign(payload.size() > 32 ? payload.size() - 32 : 0, '\0');
  int len = -1;
  const int err = Security::Decrypt(&key, reinterpret_cast<const uint8_t*>(payload.data()),
                                    static_cast<int>(payload.size()),
                                    reinterpret_cast<uint8_t*>(plain->data()),
                                    static_cast<int>(plain->size()), &len);
  if (err == 0) {
    EXPECT_EQ(static_cast<int>(plain->size()), len);
  }
  return err;
}

TEST(Cipher, InteroperatesWithOpenSslBothWays) {
  const Key key = MakeKey(kKeyBytes);
  // The sizes lie on both sides of the 16-byte cipher block and of 256, and 65543 ends 7 bytes
  // into a block.
  for (size_t n : {1, 15, 16, 17, 100, 255, 256, 1000, 8192, 65543}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    SetRunningIV(kIV);
    const std::string ours = SealOne(key, plain);
    EXPECT_EQ(kIV, ours.substr(0, 16)) << "the payload starts with the thread's running IV";
    std::string opened;
    ASSERT_TRUE(OpenSslOpen(kKeyBytes, ours, &opened));
    EXPECT_EQ(plain, opened);

    // This IV depends on n and is not the thread's running IV, so opening the payload shows that
    // Decrypt takes the IV from the payload itself.
    const std::string theirs = OpenSslSeal(kKeyBytes, Pattern(16, static_cast<uint8_t>(n)), plain);
    EXPECT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(0, OpenOne(key, theirs, &opened));
    EXPECT_EQ(plain, opened);
  }
}

// Decrypt accepts a payload that carries no data, although Encrypt never makes one: for empty
// input it writes nothing at all.
TEST(Cipher, EmptyPlaintextPayloadIsIvAndTag) {
  const Key key = MakeKey(kKeyBytes);
  const std::string theirs = OpenSslSeal(kKeyBytes, kIV, "");
  ASSERT_EQ(32u, theirs.size());
  // One byte gives Decrypt a real output address even though the room passed is 0.
  uint8_t out[1];
  int len = -1;
  EXPECT_EQ(0, Security::Decrypt(&key, reinterpret_cast<const uint8_t*>(theirs.data()), 32, out, 0,
                                 &len));
  EXPECT_EQ(0, len);
}

// Encrypts the same plaintext with the same IV into vectors cut at the given places and
// checks that the bytes equal one contiguous payload; then decrypts the payload cut the same
// way into output cut at other places.
TEST(Cipher, ScatteredPayloadEqualsContiguous) {
  const Key key = MakeKey(kKeyBytes);
  // inCuts divides the plaintext given to Encrypt, payloadCuts the payload in both directions, and
  // plainCuts the output of Decrypt. Split adds the remainder as one more vector.
  struct Case {
    size_t plain;
    std::vector<size_t> inCuts, payloadCuts, plainCuts;
  };
  // In the case with seven payload cuts, 7 + 9 bytes hold the IV, 1 + 1000 hold the ciphertext and
  // the first tag byte, 3 + 3 + 3 hold nine more, and the remaining 6 finish the tag.
  const Case cases[] = {
      {1000, {}, {520}, {}},                // two output vectors of 520 and 512
      {1000, {3, 0, 500}, {5}, {999}},      // IV split after 5 bytes; empty input vector
      {1000, {}, {16}, {1}},                // first vector exactly the IV
      {1000, {}, {16 + 1000 + 5}, {}},      // tag: 5 bytes, then 11
      {1000, {}, {16 + 1000 + 15, 0}, {}},  // tag: 15 bytes, an empty vector, then 1
      {1000, {}, {7, 9, 1, 1000, 3, 3, 3}, {1, 1, 997}},
      {64, {1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}},  // byte by byte IV
      {65536, {8192, 8192, 8192, 8192, 8192, 8192, 8192}, {4099, 60000}, {8191, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plain << " bytes, " << c.payloadCuts.size() << " cuts");
    std::string plain = Pattern(c.plain);
    SetRunningIV(kIV);
    const std::string whole = SealOne(key, plain);

    std::string payload(whole.size(), '\0');
    std::vector<iovec> in = Split(&plain, c.inCuts);
    std::vector<iovec> out = Split(&payload, c.payloadCuts);
    // SealOne has moved the IV on, so it must be set back or the two payloads could not be equal.
    SetRunningIV(kIV);
    int len = -1;
    ASSERT_EQ(0, Security::Encrypt(&key, in.data(), static_cast<int>(in.size()), out.data(),
                                   static_cast<int>(out.size()), &len));
    EXPECT_EQ(static_cast<int>(whole.size()), len);
    EXPECT_EQ(whole, payload);

    std::string opened(c.plain, '\0');
    // Cuts the payload that the scattered encryption just wrote, so this half checks a full round
    // trip through vectors.
    std::vector<iovec> cin = Split(&payload, c.payloadCuts);
    std::vector<iovec> pout = Split(&opened, c.plainCuts);
    ASSERT_EQ(0, Security::Decrypt(&key, cin.data(), static_cast<int>(cin.size()), pout.data(),
                                   static_cast<int>(pout.size()), &len));
    EXPECT_EQ(static_cast<int>(c.plain), len);
    EXPECT_EQ(plain, opened);
  }
}

TEST(Cipher, EncryptionRefusalsWriteNothingAndKeepTheIV) {
  const Key key = MakeKey(kKeyBytes);
  const Key shortKey = MakeKey(Pattern(16));
  std::string plain = Pattern(1000);
  // 1032 is the exact payload size for 1000 bytes. The 'x' filling makes any byte written by a
  // refused call visible.
  std::string out(1032, 'x');
  iovec in = {plain.data(), plain.size()};
  iovec room = {out.data(), 1032};
  iovec room1031 = {out.data(), 1031};
  // The first vector could be filled without trouble, and only the sum, 520 + 511 = 1031, is one
  // byte short. The room therefore has to be added up before anything is written.
  iovec split1031[2] = {{out.data(), 520}, {out.data() + 520, 511}};
  iovec nullBase = {nullptr, 10};
  struct Case {
    const char* what;
    const Key* key;
    const iovec* in;
    int inLen;
    const iovec* out;
    int outLen;
    int err;
  };
  // Code 28 stands for too little output room, including no output vectors at all, and 22 for an
  // unusable key, array or base pointer.
  const Case cases[] = {
      {"room 1031 for 1000", &key, &in, 1, &room1031, 1, 28},
      {"room 520 + 511", &key, &in, 1, split1031, 2, 28},
      {"no output vectors", &key, &in, 1, &room, 0, 28},
      {"16-byte key", &shortKey, &in, 1, &room, 1, 22},
      {"null key", nullptr, &in, 1, &room, 1, 22},
      {"null input array", &key, nullptr, 1, &room, 1, 22},
      {"null output array", &key, &in, 1, nullptr, 1, 22},
      {"null input base", &key, &nullBase, 1, &room, 1, 22},
      {"null output base", &key, &in, 1, &nullBase, 1, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRunningIV(kIV);
    // No successful call reports -7, so finding it afterwards shows that the length was not
    // touched.
    int len = -7;
    EXPECT_EQ(c.err, Security::Encrypt(c.key, c.in, c.inLen, c.out, c.outLen, &len));
    EXPECT_EQ(-7, len);
    EXPECT_EQ(std::string(1032, 'x'), out);
    EXPECT_EQ(kIV, RunningIV());
  }
  // A 16-byte key is refused on the raw-key form too.
  EXPECT_EQ(22, Security::Encrypt(reinterpret_cast<const uint8_t*>(kKeyBytes.data()), 16, &in, 1,
                                  &room, 1, nullptr));
  EXPECT_EQ(std::string(1032, 'x'), out);
}

TEST(Cipher, EmptyInputWritesNothingAndKeepsTheIV) {
  const Key key = MakeKey(kKeyBytes);
  std::string out(64, 'x');
  iovec o = {out.data(), out.size()};
  iovec empty = {out.data(), 0};
  // A count of 0, a negative count and one vector of length 0 all mean empty input. Each succeeds
  // with length 0 and produces neither IV nor tag, so no IV is used up.
  for (int inLen : {0, -1, 1}) {
    SetRunningIV(kIV);
    int len = -7;
    EXPECT_EQ(0, Security::Encrypt(&key, &empty, inLen, &o, 1, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(kIV, RunningIV());
    EXPECT_EQ(std::string(64, 'x'), out);
  }
}

TEST(Cipher, LargestInputIsAllowedOneMoreIsTooLarge) {
  // The vectors all point at the same two small buffers, so no 256 MiB is needed.
  const Key key = MakeKey(kKeyBytes);
  const size_t kChunk = 1 << 20;
  std::string in(kChunk, 'a');
  std::string out(kChunk, '\0');
  std::vector<iovec> inv(256, iovec{in.data(), kChunk});
  // The payload of 256 MiB + 32 bytes needs 257 chunks. With 258, the call with one more byte
  // still has enough room, so its error can only come from the input size.
  std::vector<iovec> outv(258, iovec{out.data(), kChunk});
  int len = 0;
  EXPECT_EQ(0, Security::Encrypt(&key, inv.data(), 256, outv.data(), 258, &len));
  EXPECT_EQ(268435456 + 32, len);
  // Brings the total to 268435457 bytes, one over the limit.
  inv.push_back({in.data(), 1});
  EXPECT_EQ(7, Security::Encrypt(&key, inv.data(), 257, outv.data(), 258, &len));
}

TEST(Cipher, AnyFlippedBitFailsAndLeavesNoPlaintext) {
  const Key key = MakeKey(kKeyBytes);
  const std::string plain = Pattern(21);
  const std::string payload = SealOne(key, plain);
  // The payload has 21 + 32 = 53 bytes, so the loop flips 424 bits one at a time, through the IV,
  // the ciphertext and the tag.
  for (size_t bit = 0; bit < payload.size() * 8; ++bit) {
    std::string bad = payload;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    // Scattered too, with the cut inside the ciphertext so that plaintext is released early.
    std::vector<iovec> in = Split(&bad, {19});
    // The filling is not zero, so the check for zeros below proves that Decrypt cleared the output
    // rather than left it alone.
    std::string opened(plain.size(), '\x55');
    // With the output in vectors of 4 and 17 bytes, the clearing has to reach both.
    std::vector<iovec> out = Split(&opened, {4});
    int len = -7;
    ASSERT_EQ(22, Security::Decrypt(&key, in.data(), static_cast<int>(in.size()), out.data(),
                                    static_cast<int>(out.size()), &len))
        << "bit " << bit;
    EXPECT_EQ(-7, len);
    EXPECT_EQ(std::string(plain.size(), '\0'), opened) << "bit " << bit;
  }
}

TEST(Cipher, DecryptionRefusals) {
  const Key key = MakeKey(kKeyBytes);
  const Key shortKey = MakeKey(Pattern(16));
  // Has the right length but differs from the real key in its bytes, so the refusal comes from the
  // failed tag check and not from the key size.
  const Key wrongKey = MakeKey(Pattern(32, 0x41));
  std::string payload = SealOne(key, Pattern(100));
  std::string out(100, '\0');
  iovec in = {payload.data(), payload.size()};
  iovec room = {out.data(), out.size()};
  iovec room99 = {out.data(), 99};
  // One byte less than the IV and the tag need together.
  iovec short31 = {payload.data(), 31};
  iovec nullBase = {nullptr, 10};
  struct Case {
    const char* what;
    const Key* key;
    const iovec* in;
    const iovec* out;
    int err;
  };
  const Case cases[] = {
      {"wrong key", &wrongKey, &in, &room, 22},
      {"16-byte key", &shortKey, &in, &room, 22},
      {"null key", nullptr, &in, &room, 22},
      {"null input", &key, nullptr, &room, 22},
      {"null output", &key, &in, nullptr, 22},
      {"null input base", &key, &nullBase, &room, 22},
      {"output room 99 for 100", &key, &in, &room99, 28},
      {"31-byte payload", &key, &short31, &room, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int len = -7;
    EXPECT_EQ(c.err, Security::Decrypt(c.key, c.in, 1, c.out, 1, &len));
    EXPECT_EQ(-7, len);
  }
  int len = -7;
  // A vector count of 0 is a success with length 0, unlike a payload that is present but too
  // short.
  EXPECT_EQ(0, Security::Decrypt(&key, &in, 0, &room, 1, &len)) << "empty input";
  EXPECT_EQ(0, len);
}

TEST(Cipher, RunningIVAdvance) {
  // Builds a 16-byte IV from (index, value) pairs, with fill in the other bytes. Index 15 is the
  // lowest byte of the number.
  auto iv = [](std::initializer_list<std::pair<int, uint8_t>> bytes, uint8_t fill = 0) {
    std::string s(16, static_cast<char>(fill));
    for (auto [i, b] : bytes) s[static_cast<size_t>(i)] = static_cast<char>(b);
    return s;
  };
  struct Case {
    std::string before;
    int dataLen;
    std::string after;
  };
  // The IV counts as one big-endian number, and the step is the smallest power of 256 above
  // dataLen, or 1 when dataLen is zero or negative. So 255 adds 256, while 256 already adds 65536.
  // Adding 256 to 00 FF 00 in bytes 13 to 15 carries into byte 13 and gives 01 00 00.
  const Case cases[] = {
      {iv({}), 100, iv({{14, 1}})},                       // + 256
      {iv({}), 255, iv({{14, 1}})},
      {iv({}), 256, iv({{13, 1}})},                       // + 65536
      {iv({}), 300, iv({{13, 1}})},
      {iv({}), 65536, iv({{12, 1}})},                     // + 2^24
      {iv({}), 16777216, iv({{11, 1}})},                  // + 2^32
      {iv({}), 0, iv({{15, 1}})},                         // + 1
      {iv({}), -5, iv({{15, 1}})},
      {iv({{13, 0x00}, {14, 0xFF}, {15, 0x00}}), 200, iv({{13, 0x01}, {14, 0x00}, {15, 0x00}})},
      {iv({}, 0xFF), 200, iv({{15, 0xFF}})},              // carry out of byte 0 is dropped
      {iv({}, 0xFF), 0, iv({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataLen);
    SetRunningIV(c.before);
    uint8_t got[16];
    // The caller gets the value from before the step, and the thread's IV then moves on by it.
    Security::GetAndUpdateIV(got, c.dataLen);
    EXPECT_EQ(c.before, std::string(reinterpret_cast<char*>(got), 16));
    EXPECT_EQ(c.after, RunningIV());
  }
}

// A payload shows the IV as it was before its own step, so the effect of a length appears only in
// the next payload: the 300 bytes of c show in d.
TEST(Cipher, ConsecutivePayloadsCarryTheAdvancedIV) {
  const Key key = MakeKey(kKeyBytes);
  SetRunningIV(std::string(16, '\0'));
  const std::string a = SealOne(key, Pattern(100));
  const std::string b = SealOne(key, Pattern(100));
  const std::string c = SealOne(key, Pattern(300));
  const std::string d = SealOne(key, Pattern(1));
  std::string expect(16, '\0');
  EXPECT_EQ(expect, a.substr(0, 16));
  expect[14] = 1;
  EXPECT_EQ(expect, b.substr(0, 16));
  expect[14] = 2;
  EXPECT_EQ(expect, c.substr(0, 16));
  // The step of 65536 goes into byte 13, and byte 14 keeps its 2 from the two steps of 256.
  expect[13] = 1;
  EXPECT_EQ(expect, d.substr(0, 16));
}

TEST(Cipher, Sizes) {
  // Size 0 maps to 0 and not to 32, matching Encrypt, which writes no payload for empty input.
  const std::pair<int, int> enc[] = {{0, 0}, {1, 33}, {1000, 1032}};
  for (auto [in, out] : enc) EXPECT_EQ(out, Security::GetEncryptedSize(in)) << in;
  // Sizes from 1 to 31 give a negative result, so a caller has to check the sign before using it
  // as a length.
  const std::pair<int, int> dec[] = {{0, 0}, {32, 0}, {33, 1}, {1032, 1000}, {31, -1}, {1, -31}};
  for (auto [in, out] : dec) EXPECT_EQ(out, Security::GetDecryptedSize(in)) << in;
}

TEST(Cipher, RandomKeysAndNumbers) {
  Key a, b;
  // An old value must be replaced and not extended, which the size check of 32 below would reveal.
  a.set_key("stale");
  Security::GenerateRandomKey(&a);
  Security::GenerateRandomKey(&b);
  EXPECT_EQ(32u, a.key().size());
  EXPECT_EQ(32u, b.key().size());
  EXPECT_NE(a.key(), b.key());
  EXPECT_NE(Security::GenerateRandomNumber(), Security::GenerateRandomNumber());
}

}  // namespace
}  // namespace qorv::fs
