// The load generator against tetherd as a user runs it (private network namespace, its own
// rpcbind): calls kept in flight on several connections are counted per operation in the
// proportions of the mix, and what the server refuses is counted as errors, not as calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/loadgen/loadgen.h"
#include "bench/loadgen/loadgen_options.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs::bench {
namespace {

constexpr int kWaitMs = 20000;
constexpr const char* kHandle = "0000000004030000010200001000000007000000";

class LoadgenTetherdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
    std::string error;
    ASSERT_TRUE(test::PrivateRun(&error)) << error;
    ASSERT_TRUE(rpcbind_.Start(&error)) << error;
    // The detached server and its monitor become our children, so we can reap them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    home_ = std::make_unique<test::TestInstall>(QORV_REGPORT, "loglevel error\n",
                                                test::kPlainClusterConf);
    setenv("QORV_HOME", home_->Home().c_str(), 1);
    const pid_t first = test::Spawn({QORV_TETHERD}, home_->Path("console.out"));
    ASSERT_EQ(test::WaitExit(first, kWaitMs), 0) << home_->Read("console.out");
    server_ = home_->WaitForPid(kWaitMs);
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(home_->WaitForLog("logs/tetherd.log", "NFS server started", kWaitMs));
    const std::string monLog = home_->Read("logs/nfsmon.log");
    const size_t at = monLog.find("NFS monitor starting: pid=");
    ASSERT_NE(at, std::string::npos) << monLog;
    monitor_ = atoi(monLog.c_str() + at + strlen("NFS monitor starting: pid="));
  }
  // The server stops on SIGTERM and the monitor follows; the monitor is our child (subreaper).
  void TearDown() override {
    if (test::Alive(server_)) kill(server_, SIGTERM);
    if (monitor_ > 0) {
      EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
    }
  }

  LoadOptions Options(const std::string& ops) {
    LoadOptions o;
    std::string error;
    EXPECT_TRUE(ParseHandleHex(kHandle, &o.rootHandle));
    EXPECT_TRUE(ParsePhases(ops, &o.phases, &error)) << error;
    o.connections = 3;
    o.depth = 16;
    o.threads = 2;  // connections shared between loops
    o.durationSec = 0.3;
    o.warmupSec = 0.1;
    return o;
  }

  test::PortMapper rpcbind_;
  std::unique_ptr<test::TestInstall> home_;
  pid_t server_ = -1;
  pid_t monitor_ = -1;
};

const OpFigures& Fig(const PhaseFigures& f, Op op) { return f.ops[static_cast<int>(op)]; }

TEST_F(LoadgenTetherdTest, CountsAnsweredCallsPerOperationInMixProportions) {
  int seen = 0;
  const LoadReport r = RunLoad(Options("null,null+fsinfo*3"), [&](const PhaseFigures&) { ++seen; });
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.phases.size(), 2u);
  EXPECT_EQ(seen, 2) << "each phase is handed over when it ends";

  const PhaseFigures& nul = r.phases[0];
  EXPECT_EQ(nul.phase, "null");
  EXPECT_DOUBLE_EQ(nul.seconds, 0.3);
  EXPECT_GT(Fig(nul, Op::kNull).calls, 100u);
  EXPECT_EQ(Fig(nul, Op::kNull).errors, 0u);
  EXPECT_EQ(Fig(nul, Op::kNull).latency.Count(), Fig(nul, Op::kNull).calls);
  EXPECT_EQ(Fig(nul, Op::kFsinfo).calls, 0u) << "only the phase's own operations run";

  const PhaseFigures& mix = r.phases[1];
  const OpFigures& n = Fig(mix, Op::kNull);
  const OpFigures& f = Fig(mix, Op::kFsinfo);
  EXPECT_EQ(n.errors + f.errors, 0u);
  ASSERT_GT(n.calls, 50u);
  // Every connection issues NULL FSINFO FSINFO FSINFO in turn.
  const double ratio = static_cast<double>(f.calls) / static_cast<double>(n.calls);
  EXPECT_GT(ratio, 2.5);
  EXPECT_LT(ratio, 3.5);
  EXPECT_GT(f.latency.Percentile(0.5), 0u);
  EXPECT_GE(f.latency.Percentile(0.99), f.latency.Percentile(0.5));
  EXPECT_EQ(f.bytes, 0u) << "no data moves";
}

TEST_F(LoadgenTetherdTest, RefusedCallsAreErrorsAndAFileItCannotPrepareStopsTheRun) {
  // tetherd answers READDIRPLUS PROC_UNAVAIL today: every call is an error, none a call.
  LoadReport r = RunLoad(Options("readdirplus,null"));
  ASSERT_EQ(r.phases.size(), 2u);
  EXPECT_EQ(Fig(r.phases[0], Op::kReaddirplus).calls, 0u);
  EXPECT_GT(Fig(r.phases[0], Op::kReaddirplus).errors, 0u);
  EXPECT_NE(r.error.find("READDIRPLUS"), std::string::npos) << r.error;
  EXPECT_GT(Fig(r.phases[1], Op::kNull).calls, 0u) << "the connections survive refusals";
  EXPECT_EQ(Fig(r.phases[1], Op::kNull).errors, 0u);

  // READ needs the test file, found with LOOKUP: refused, so nothing is timed.
  r = RunLoad(Options("read"));
  EXPECT_TRUE(r.phases.empty());
  EXPECT_NE(r.error.find("LOOKUP"), std::string::npos) << r.error;
}

TEST_F(LoadgenTetherdTest, NoServerIsAStartFailure) {
  LoadOptions o = Options("null");
  o.nfsPort = 2050;
  const LoadReport r = RunLoad(o);
  EXPECT_TRUE(r.phases.empty());
  EXPECT_NE(r.error.find("connection 0"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace qorv::fs::bench
