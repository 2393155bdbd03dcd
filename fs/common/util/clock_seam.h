#pragma once
// The clocks that tests may replace: cache lifetimes (whole seconds, as time() gives them), the
// time-out of cluster calls, and the retry delays between calls. The program keeps time() and
// the values it is given; only tests install other ones.
//
// A test that runs the program as a child process reaches the delays through the environment:
// QORV_TEST_TIME_PERCENT=N (1 to 100), read once on first use, scales every retry delay and the
// call time-out (300 s) to N percent, the time-out to at least 1 s. It can only shorten them;
// any other value, or none, leaves the program's values. A test's own Set* calls take
// precedence over the environment.
#include <cstdint>
#include <ctime>

namespace qorv::fs {

// Seconds since the epoch for cache lifetimes: time(nullptr) unless a test installed a clock.
using CacheClockFn = time_t (*)();
time_t CacheClockNow();
// nullptr restores time(). For tests.
void SetCacheClock(CacheClockFn fn);

// A retry delay of the program, in milliseconds, as it should be waited: the delay itself
// unless a test scaled the delays (then delayMs * percent / 100, at least 1).
uint32_t RetryDelayMillis(uint32_t delayMs);
// Scales every retry delay; 100 restores the program's own values. For tests.
void SetRetryDelayPercent(uint32_t percent);

// The time-out every cluster call passes, in seconds, and the basis of the keep-alive of
// cluster connections: the program's 300 unless a test changed it.
constexpr int kProgramCallTimeoutSeconds = 300;
int CallTimeoutSeconds();
// 0 or less restores the program's value. For tests.
void SetCallTimeoutSeconds(int seconds);

}  // namespace qorv::fs
