#include "fs/common/util/clock_seam.h"

#include <atomic>

namespace qorv::fs {

namespace {
std::atomic<CacheClockFn> g_cacheClock{nullptr};
std::atomic<uint32_t> g_retryPercent{100};
}  // namespace

time_t CacheClockNow() {
  if (CacheClockFn fn = g_cacheClock.load(std::memory_order_acquire)) return fn();
  return time(nullptr);
}

void SetCacheClock(CacheClockFn fn) { g_cacheClock.store(fn, std::memory_order_release); }

uint32_t RetryDelayMillis(uint32_t delayMs) {
  const uint32_t pct = g_retryPercent.load(std::memory_order_relaxed);
  if (pct == 100) return delayMs;
  const uint64_t scaled = static_cast<uint64_t>(delayMs) * pct / 100;
  if (scaled == 0) return delayMs == 0 ? 0 : 1;
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

void SetRetryDelayPercent(uint32_t percent) {
  g_retryPercent.store(percent, std::memory_order_relaxed);
}

}  // namespace qorv::fs
