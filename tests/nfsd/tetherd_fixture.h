// tetherd started as a user starts it, inside the private network namespace that the test runs
// in (a private /run and an rpcbind of its own): an install directory, the detached start, the
// server's and the monitor's pids, and both stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/tetherd_harness.h"

namespace qorv::fs::test {

constexpr int kWaitMs = 20000;

inline pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int ppid = 0;
  sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

inline int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class TetherdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
    std::string error;
    ASSERT_TRUE(PrivateRun(&error)) << error;
    ASSERT_TRUE(rpcbind_.Start(&error)) << error;
    // Orphans of the detached start become this process's children, so their exit is seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (pid_t p : {server_, monitor_}) {
      if (Alive(p)) kill(p, SIGKILL);
    }
  }

  void MakeInstall(const std::string& conf, const std::string& clusters = kPlainClusterConf) {
    home_ = std::make_unique<TestInstall>(QORV_REGPORT, conf, clusters);
    setenv("QORV_HOME", home_->Home().c_str(), 1);
  }

  // Starts tetherd with the words; returns the pid of the process started.
  pid_t Start(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QORV_TETHERD};
    argv.insert(argv.end(), words.begin(), words.end());
    return Spawn(argv, home_->Path("console.out"));
  }

  // Starts detached and waits until the server has written its pid and started.
  void StartDetached(const std::vector<std::string>& words = {}) {
    const pid_t first = Start(words);
    ASSERT_EQ(WaitExit(first, kWaitMs), 0) << "the detaching process exits with 0";
    server_ = home_->WaitForPid(kWaitMs);
    ASSERT_GT(server_, 0) << home_->Read("console.out");
    ASSERT_TRUE(home_->WaitForLog("logs/tetherd.log", "NFS server started ... pid=", kWaitMs))
        << home_->Read("logs/tetherd.log");
    monitor_ = ParentOf(server_);
    ASSERT_GT(monitor_, 1);
  }

  // SIGTERM to the server; the monitor follows it with status 0.
  void Stop() {
    kill(server_, SIGTERM);
    EXPECT_EQ(WaitExit(monitor_, kWaitMs), 0);
  }

  PortMapper rpcbind_;
  std::unique_ptr<TestInstall> home_;
  pid_t server_ = -1;
  pid_t monitor_ = -1;
};

}  // namespace qorv::fs::test
