// Test tools: a test fixture for tetherd built beside the test (QORV_TETHERD, QORV_REGPORT,
// defined by the test's target) in front of the simulated cluster, inside a private network
// namespace. Skipped outside one; the run started is stopped with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <memory>
#include <string>
#include <utility>

#include "tools/tetherd_harness.h"

namespace qorv::fs::test {

class TetherdNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
    // The server, the monitor's child, comes back to this process when the monitor ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // The built programs, the peers on their fixed ports and tetherd's waits shortened.
  static GatewayOptions Options() {
    GatewayOptions o;
    o.tetherdPath = QORV_TETHERD;
    o.regportPath = QORV_REGPORT;
    o.cluster.fixedPorts = true;
    o.timePercent = 10;
    return o;
  }

  // Everything up to a server that serves NFS; false with *error naming the step that failed.
  bool StartGateway(GatewayOptions o, std::string* error) {
    run_ = std::make_unique<GatewayRun>(std::move(o));
    return run_->Start(error);
  }
  GatewayRun& Run() { return *run_; }

 private:
  std::unique_ptr<GatewayRun> run_;
};

}  // namespace qorv::fs::test
