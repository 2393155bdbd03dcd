// Damaged blocks: truncated, bit-flipped, random and with oversized lengths. Every
// decoder must answer with outLen or a negative code and stay inside its buffers; the
// buffers are heap blocks of exact size so that the address sanitizer sees any stray
// access.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compressor.h"

namespace qorv::fs {
namespace {

using testing::Bytes;

// One decode of a damaged input split into up to two exact-size heap vectors, into an output
// buffer only as large as the decoder may fill (LZF: outLen + 264, up to a block; the others a
// whole block), so that the sanitizer build sees any stray read or write.
int DecodeExact(uint32_t type, const Bytes& in, size_t cut, int outLen) {
  static CompressorScratchMem scratch;
  std::unique_ptr<uint8_t[]> a(new uint8_t[cut]), b(new uint8_t[in.size() - cut]);
  std::copy(in.begin(), in.begin() + cut, a.get());
  std::copy(in.begin() + cut, in.end(), b.get());
  iovec v[2] = {{a.get(), cut}, {b.get(), in.size() - cut}};
  const bool lzf = type == CompressionType::LZF || type == CompressionType::OLD_LZF;
  const int room = lzf ? std::min(outLen + 264, 8192) : 8192;
  std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  return Compressor::Decompress(type, v, cut == in.size() ? 1 : 2, out.get(), outLen, &scratch);
}

Bytes Mutate(const Bytes& block, std::mt19937& rng) {
  Bytes b = block;
  switch (rng() % 5) {
    case 0:  // truncated
      b.resize(1 + rng() % b.size());
      break;
    case 1:  // a few bytes flipped
      for (int i = 0, n = 1 + rng() % 4; i < n; ++i) b[rng() % b.size()] ^= 1 << (rng() % 8);
      break;
    case 2:  // a run of 0xFF: maximal lengths and distances
      for (size_t i = rng() % b.size(), n = 1 + rng() % 16; i < b.size() && n; ++i, --n) b[i] = 0xFF;
      break;
    case 3:  // random bytes of random length
      b = testing::RandomBytes(1 + rng() % 8000, rng());
      break;
    default:  // grown with junk
      for (int i = 0, n = 1 + rng() % 64; i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
      break;
  }
  return b;
}

TEST(DamagedInput, RandomisedLoopNeverSucceedsFalselyOrStraysOutOfBounds) {
  static CompressorScratchMem scratch;
  std::mt19937 rng(31);
  for (uint32_t type = 0; type <= CompressionType::MaxVal; ++type) {
    std::vector<Bytes> blocks;
    for (const auto& s : testing::CompressibleBlocks()) {
      Bytes comp(8192);
      iovec v = {comp.data(), comp.size()};
      uint16_t len;
      ASSERT_EQ(Compressor::Compress(type, s.data.data(), 8192, &v, 1, &len, nullptr, &scratch), 0);
      comp.resize(len);
      blocks.push_back(comp);
    }
    for (int iter = 0; iter < 4000; ++iter) {
      Bytes bad = Mutate(blocks[rng() % blocks.size()], rng);
      size_t cut = rng() % 3 == 0 ? 1 + rng() % bad.size() : bad.size();
      int outLen = rng() % 4 == 0 ? static_cast<int>(1 + rng() % 8192) : 8192;
      int rc = DecodeExact(type, bad, cut, outLen);
      ASSERT_TRUE(rc == outLen || rc < 0) << "type " << type << " iter " << iter << " rc " << rc;
    }
  }
}

// Hand-made blocks whose length fields claim far more than there is.
TEST(DamagedInput, OversizedLengths) {
  struct Case {
    uint32_t type;
    Bytes block;
  } cases[] = {
      {1, {0x1F, 'a'}},                                   // LZF: 32 literals, 1 present
      {1, {0x00, 'a', 0xFF, 0xFF, 0xFF}},                 // LZF: longest reference, far back
      {2, {0xF0, 0xFF, 0xFF, 0xFF, 0x10, 'a'}},           // LZ4: literal length ~780
      {2, {0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},  // LZ4: huge match length
      {2, {0x10, 'a', 0xFF, 0xFF}},                        // LZ4: offset before the start
      {3, {0x78, 0x9C, 0x01, 0xFF, 0xFF, 0x00, 0x00, 'a'}},  // zlib: stored block of 65535
  };
  for (const auto& c : cases) {
    EXPECT_LT(DecodeExact(c.type, c.block, c.block.size(), 8192), 0) << c.type;
  }
}

}  // namespace
}  // namespace qorv::fs
