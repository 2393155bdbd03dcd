// The per-thread scratch: one per thread, kept across calls, freed when the thread
// ends (the leak checker of the address-sanitizer build sees a missed free).
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compressor.h"

namespace qorv::fs {
namespace {

TEST(CompressScratch, OnePerThreadKeptAcrossCalls) {
  CompressorScratchMem* mine = CreateCompressScratchMem();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(CreateCompressScratchMem(), mine);
  CompressorScratchMem* others[2] = {};
  const testing::Bytes block = testing::TextLike(8192, 50);
  int rcs[2] = {1, 1};
  std::latch bothHaveOne(2);  // alive together, so a freed scratch cannot be handed out again
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      // A null scratch means this thread's own, made on first use.
      testing::Bytes out(8192);
      iovec v = {out.data(), out.size()};
      uint16_t len;
      rcs[i] = Compressor::Compress(CompressionType::ZLIB, block.data(), 8192, &v, 1, &len,
                                    nullptr, nullptr);
      others[i] = CreateCompressScratchMem();
      bothHaveOne.arrive_and_wait();
    });
  }
  for (auto& th : t) th.join();
  EXPECT_EQ(rcs[0], 0);
  EXPECT_EQ(rcs[1], 0);
  EXPECT_NE(others[0], mine);
  EXPECT_NE(others[1], mine);
  EXPECT_NE(others[0], others[1]);
}

}  // namespace
}  // namespace qorv::fs
