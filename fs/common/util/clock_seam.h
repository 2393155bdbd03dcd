#pragma once
// The clocks that tests may replace: cache lifetimes (whole seconds, as time() gives them) and
// the time-out of cluster calls with the retry delays between them. The program keeps time()
// and the values it is given; only tests install other ones.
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

}  // namespace qorv::fs
