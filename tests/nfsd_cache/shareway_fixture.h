// A server object of its own per test, on queue 3, with the cache clock in the test's hands.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs::test {

inline time_t clockNow = 1700000000;
inline time_t TestClock() { return clockNow; }

class SharewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
    clockNow = 1700000000;
    SetCacheClock(TestClock);
    sw_.reset(Shareway::Create());
    ASSERT_NE(sw_, nullptr);
  }
  void TearDown() override { SetCacheClock(nullptr); }

  static NFSFileHandle Fh(uint32_t cid, uint32_t cinum, uint32_t uniq = 1,
                          uint32_t cluster = 0x9ad3dc00, uint8_t flags = 0) {
    NFSFileHandle fh;
    MakeFileHandle(cid, cinum, uniq, cluster, &fh, flags);
    return fh;
  }

  std::unique_ptr<Shareway> sw_;
};

}  // namespace qorv::fs::test
