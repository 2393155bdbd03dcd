// The seams that tests replace: the program's values by default, what a test sets, and the
// environment that scales the delays of a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fs/common/util/clock_seam.h"

namespace qorv::fs {
namespace {

time_t Fixed() { return 1234567; }

TEST(ClockSeam, ProgramValuesUnlessATestSetsOthers) {
  ASSERT_EQ(getenv("QORV_TEST_TIME_PERCENT"), nullptr);
  const time_t before = time(nullptr);
  EXPECT_GE(CacheClockNow(), before);
  SetCacheClock(Fixed);
  EXPECT_EQ(CacheClockNow(), 1234567);
  SetCacheClock(nullptr);
  EXPECT_GE(CacheClockNow(), before);

  EXPECT_EQ(RetryDelayMillis(3000), 3000u);
  SetRetryDelayPercent(10);
  EXPECT_EQ(RetryDelayMillis(3000), 300u);
  EXPECT_EQ(RetryDelayMillis(5), 1u);  // never 0 for a real delay
  EXPECT_EQ(RetryDelayMillis(0), 0u);
  SetRetryDelayPercent(100);
  EXPECT_EQ(RetryDelayMillis(3000), 3000u);

  EXPECT_EQ(CallTimeoutSeconds(), 300);
  SetCallTimeoutSeconds(2);
  EXPECT_EQ(CallTimeoutSeconds(), 2);
  SetCallTimeoutSeconds(0);
  EXPECT_EQ(CallTimeoutSeconds(), 300);
}

// Run in a child of its own, where the environment is read on first use.
TEST(ClockSeamChild, DISABLED_ReportsScaledValues) {
  const int timeout = atoi(getenv("SEAM_WANT_TIMEOUT"));
  const uint32_t delay = static_cast<uint32_t>(atoi(getenv("SEAM_WANT_DELAY")));
  EXPECT_EQ(CallTimeoutSeconds(), timeout);
  EXPECT_EQ(RetryDelayMillis(1000), delay);
  SetCallTimeoutSeconds(7);  // a test's own value wins over the environment
  EXPECT_EQ(CallTimeoutSeconds(), 7);
}

TEST(ClockSeam, EnvironmentScalesAChildProcessAndOnlyShortens) {
  struct Case {
    const char* percent;
    const char* timeout;
    const char* delay;
  };
  const Case cases[] = {{"10", "30", "100"}, {"1", "3", "10"}, {"100", "300", "1000"},
                        {"500", "300", "1000"}, {"0", "300", "1000"}, {"x", "300", "1000"}};
  for (const Case& c : cases) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QORV_TEST_TIME_PERCENT", c.percent, 1);
      setenv("SEAM_WANT_TIMEOUT", c.timeout, 1);
      setenv("SEAM_WANT_DELAY", c.delay, 1);
      execl("/proc/self/exe", "clock_seam_child", "--gtest_also_run_disabled_tests",
            "--gtest_filter=ClockSeamChild.DISABLED_ReportsScaledValues",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "percent " << c.percent;
  }
}

}  // namespace
}  // namespace qorv::fs
