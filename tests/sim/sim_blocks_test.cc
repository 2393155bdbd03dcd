// The block forms of the simulated cluster go both ways through the project's compressors and
// cipher: what a peer sends the gateway decodes, and what the gateway sends a peer decodes.
#include <gtest/gtest.h>

#include <random>

#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/security.h"
#include "sim/sim_blocks.h"

namespace qorv::fs::sim {
namespace {

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like data that every method shrinks well below 7168 bytes.
std::string Compressible(uint32_t seed) {
  static const char* words[] = {"block ", "cluster ", "server ", "read ", "write ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < kBlockSize) {
    s += words[rng() % 6];
    if (rng() % 5 == 0) s += std::to_string(rng() % 1000);
  }
  s.resize(kBlockSize);
  return s;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SimBlocks, ChecksumMatchesTheWorkedExampleAndThePositionRule) {
  const uint8_t b[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ByteChecksum(b, 5), 0x04030204u);
  EXPECT_EQ(ByteChecksum(b, 3) ^ ByteChecksum(b + 3, 2, 3), 0x04030204u);
  const std::string data = Random(16384, 7);  // room for every offset plus length below
  for (int off : {0, 1, 2, 3, 1808, 4464}) {
    for (int len : {0, 1, 3, 6384, 8192 - off % 8192}) {
      EXPECT_EQ(ByteChecksum(data.data() + off, static_cast<size_t>(len), static_cast<size_t>(off)),
                XorCrc32::ComputeUnalign(U8(data), off, len))
          << off << "+" << len;
    }
  }
}

// A ZLIB block of level 6 with window bits 13: CMF 0x58 (deflate, 8 KiB window), FLG 0x85.
TEST(SimBlocks, ZlibBlockHeader) {
  std::string z;
  ASSERT_TRUE(CompressBlock(kZlib, Compressible(1).data(), kBlockSize, &z));
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(z[0]), 0x58);
  EXPECT_EQ(static_cast<uint8_t>(z[1]), 0x85);
}

TEST(SimBlocks, EveryFormRoundTripsBothWays) {
  for (uint32_t type : {kOldLzf, kLzf, kLz4, kZlib}) {
    SCOPED_TRACE(type);
    const std::string plain = Compressible(type + 10);
    // A peer's block, decoded by the project.
    std::string ours;
    ASSERT_TRUE(CompressBlock(type, plain.data(), plain.size(), &ours));
    EXPECT_LE(ours.size(), 7168u);
    struct iovec in = {ours.data(), ours.size()};
    std::string out(kBlockSize, '\0');
    EXPECT_EQ(Compressor::Decompress(type, &in, 1, reinterpret_cast<uint8_t*>(out.data()),
                                     static_cast<int>(kBlockSize), nullptr),
              static_cast<int>(kBlockSize));
    EXPECT_EQ(out, plain);
    // The project's block, decoded by a peer, with the checksum it sends along.
    std::string theirs(kBlockSize, '\0');
    struct iovec ov = {theirs.data(), theirs.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    ASSERT_EQ(Compressor::Compress(type, U8(plain), kBlockSize, &ov, 1, &len, &crc, nullptr), 0);
    theirs.resize(len);
    EXPECT_EQ(ByteChecksum(theirs.data(), theirs.size()), crc);
    std::string back(kBlockSize, '\0');
    ASSERT_TRUE(DecompressBlock(type, theirs.data(), theirs.size(), back.data(), kBlockSize));
    EXPECT_EQ(back, plain);
    // Damage is refused, never decoded past the buffers.
    theirs.resize(theirs.size() / 2);
    EXPECT_FALSE(DecompressBlock(type, theirs.data(), theirs.size(), back.data(), kBlockSize));
  }
}

TEST(SimBlocks, IncompressibleBlocksStayPlain) {
  const std::string noise = Random(kBlockSize, 3);
  for (uint32_t type : {kLzf, kLz4, kZlib}) {
    std::string out;
    EXPECT_FALSE(CompressBlock(type, noise.data(), noise.size(), &out)) << type;
  }
  std::string out;
  EXPECT_FALSE(CompressBlock(31, Compressible(2).data(), kBlockSize, &out));
}

TEST(SimBlocks, PayloadsOpenOnTheOtherSide) {
  const std::string key = RandomKey();
  ASSERT_EQ(key.size(), 32u);
  Key k;
  k.set_key(key);
  const std::string plain = Random(131072, 5);
  // A peer's payload, opened by the project.
  const std::string sealed = Seal(key, plain.data(), plain.size());
  ASSERT_EQ(sealed.size(), plain.size() + kCipherOverhead);
  std::string opened(plain.size(), '\0');
  int n = 0;
  ASSERT_EQ(Security::Decrypt(&k, U8(sealed), static_cast<int>(sealed.size()),
                              reinterpret_cast<uint8_t*>(opened.data()),
                              static_cast<int>(opened.size()), &n),
            0);
  EXPECT_EQ(n, static_cast<int>(plain.size()));
  EXPECT_EQ(opened, plain);
  // The project's payload, opened by a peer.
  std::string theirs(plain.size() + kCipherOverhead, '\0');
  ASSERT_EQ(Security::Encrypt(&k, U8(plain), static_cast<int>(plain.size()),
                              reinterpret_cast<uint8_t*>(theirs.data()),
                              static_cast<int>(theirs.size()), &n),
            0);
  std::string back;
  ASSERT_TRUE(Open(key, theirs.data(), theirs.size(), &back));
  EXPECT_EQ(back, plain);
  // A flipped bit anywhere, a wrong key, or a part shorter than IV and tag: refused.
  for (size_t at : {size_t{0}, size_t{16}, theirs.size() - 1}) {
    std::string bad = theirs;
    bad[at] ^= 1;
    EXPECT_FALSE(Open(key, bad.data(), bad.size(), &back)) << at;
    EXPECT_TRUE(back.empty());
  }
  EXPECT_FALSE(Open(RandomKey(), theirs.data(), theirs.size(), &back));
  EXPECT_FALSE(Open(key, theirs.data(), 31, &back));
}

}  // namespace
}  // namespace qorv::fs::sim
