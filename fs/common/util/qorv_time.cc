/*
 * Reads a replaceable wall clock and renders times as fixed-width local text.
 */
#include "fs/common/util/qorv_time.h"

#include <atomic>
#include <cstdio>

namespace qorv::fs {

namespace {
std::atomic<WallClockFn> g_wallClock{nullptr};
}  // namespace

void WallClockNow(struct timeval* tv) {
  // The pointer is loaded once, so a concurrent reset cannot null it between test and call.
  if (WallClockFn fn = g_wallClock.load(std::memory_order_acquire))
    fn(tv);
  else
    gettimeofday(tv, nullptr);
}

void SetWallClock(WallClockFn fn) { g_wallClock.store(fn, std::memory_order_release); }

struct tm* qorv_localtime_r(const time_t* time, struct tm* result) {
  return localtime_r(time, result);
}

size_t FormatTimeStamp(char* buf, size_t len, const struct timeval& tv) {
  struct tm t;
  time_t secs = tv.tv_sec;
  if (len <= kTimeStampLen || qorv_localtime_r(&secs, &t) == nullptr) return 0;
  // Dividing microseconds by 100 leaves four digits: 123456 prints as 1234.
  int n = snprintf(buf, len, "%04u-%02u-%02u %02u:%02u:%02u,%04lu", unsigned(t.tm_year + 1900),
                   unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour),
                   unsigned(t.tm_min), unsigned(t.tm_sec),
                   static_cast<unsigned long>(tv.tv_usec) / 100);
  // Text that was cut short, as a five-digit year can cause, is reported as 0.
  if (n < 0 || static_cast<size_t>(n) >= len) return 0;
  return static_cast<size_t>(n);
}

}  // namespace qorv::fs
