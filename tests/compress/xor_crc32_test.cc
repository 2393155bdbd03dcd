// The block checksum against a byte-by-byte reference, at every alignment.
#include <gtest/gtest.h>

#include "compress/sample_blocks.h"
#include "fs/common/compress/XorCrc32.h"

namespace qorv::fs {
namespace {

using testing::ReferenceCrc;

TEST(XorCrc32, DocumentedExample) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 0, 5), 0x04030204u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 0, 3), 0x00030201u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 3, 2), 0x04000005u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 0, 3) ^ XorCrc32::ComputeUnalign(b, 3, 2), 0x04030204u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 0, 0), 0u);
  EXPECT_EQ(XorCrc32::ComputeUnalign(b, 2, 0), 0u);
}

// Every address alignment (0..7) times every stream position mod 8 times lengths that
// exercise the head, the word step, the 32-byte loop and the tail.
TEST(XorCrc32, EveryAlignmentMatchesReference) {
  const auto data = testing::RandomBytes(9000, 7);
  alignas(64) static uint8_t buf[9100];
  const int lens[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 31, 32, 33, 39, 40, 41, 63, 64, 65,
                      100, 255, 1000, 4097, 8191, 8192};
  for (int addr = 0; addr < 8; ++addr) {
    uint8_t* base = buf + addr;
    std::copy(data.begin(), data.end(), base);
    for (int off = 0; off < 8; ++off) {
      for (int len : lens) {
        ASSERT_EQ(XorCrc32::ComputeUnalign(base, off, len), ReferenceCrc(base, off, len))
            << "addr " << addr << " off " << off << " len " << len;
      }
    }
  }
}

// Pieces taken at their own positions combine to the checksum of the whole, and
// AtPosition moves a position-0 checksum to any position.
TEST(XorCrc32, PiecesCombineAtTheirPositions) {
  const auto data = testing::RandomBytes(600, 8);
  const uint32_t whole = XorCrc32::ComputeUnalign(data.data(), 0, 600);
  for (int cut = 0; cut <= 600; cut += 37) {
    uint32_t a = XorCrc32::ComputeUnalign(data.data(), 0, cut);
    uint32_t b = XorCrc32::ComputeUnalign(data.data(), cut, 600 - cut);
    EXPECT_EQ(a ^ b, whole) << cut;
    EXPECT_EQ(XorCrc32::AtPosition(XorCrc32::ComputeUnalign(data.data() + cut, 0, 600 - cut), cut),
              b)
        << cut;
  }
}

}  // namespace
}  // namespace qorv::fs
