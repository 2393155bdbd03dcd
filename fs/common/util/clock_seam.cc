/*
 * Serves the cache clock, retry delays and call time-out from three atomics that the setters
 * replace at run time. While a delay or time-out setting holds its unset mark, the percentage from
 * the environment scales the program's value instead.
 */
#include "fs/common/util/clock_seam.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace qorv::fs {

namespace {
std::atomic<CacheClockFn> g_cacheClock{nullptr};
// -1: the scale of the environment.
std::atomic<int64_t> g_retryPercent{-1};
// 0: the program's time-out, scaled by the environment.
std::atomic<int> g_callTimeout{0};

// QORV_TEST_TIME_PERCENT, read once: 1 to 100, else 100.
uint32_t EnvironmentPercent() {
  static const uint32_t percent = [] {
    const char* v = getenv("QORV_TEST_TIME_PERCENT");
    if (v == nullptr) return 100u;
    char* end = nullptr;
    const long p = strtol(v, &end, 10);
    // The end checks reject text without digits and trailing characters, so "50x" counts as 100.
    return (end != v && *end == '\0' && p >= 1 && p <= 100) ? static_cast<uint32_t>(p) : 100u;
  }();
  return percent;
}
}  // namespace

time_t CacheClockNow() {
  if (CacheClockFn fn = g_cacheClock.load(std::memory_order_acquire)) return fn();
  return time(nullptr);
}

void SetCacheClock(CacheClockFn fn) { g_cacheClock.store(fn, std::memory_order_release); }

uint32_t RetryDelayMillis(uint32_t delayMs) {
  // The signed 64-bit setting holds every uint32_t percentage, so none can be mistaken for the
  // negative unset mark.
  int64_t pct = g_retryPercent.load(std::memory_order_relaxed);
  if (pct < 0) pct = EnvironmentPercent();
  if (pct == 100) return delayMs;
  // The 64-bit product cannot wrap: 30 ms at 50 percent gives 15, while 30 ms at 1 percent gives 0
  // and is raised to 1 below.
  const uint64_t scaled = static_cast<uint64_t>(delayMs) * static_cast<uint64_t>(pct) / 100;
  if (scaled == 0) return delayMs == 0 ? 0 : 1;
  // An installed percentage may exceed 100, so the result can outgrow 32 bits.
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

void SetRetryDelayPercent(uint32_t percent) {
  g_retryPercent.store(percent, std::memory_order_relaxed);
}

int CallTimeoutSeconds() {
  const int t = g_callTimeout.load(std::memory_order_relaxed);
  if (t > 0) return t;
  const uint32_t pct = EnvironmentPercent();
  return std::max(1, static_cast<int>(kProgramCallTimeoutSeconds * pct / 100));
}

void SetCallTimeoutSeconds(int seconds) {
  g_callTimeout.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

}  // namespace qorv::fs
