#pragma once
// Levels and modes shared by the trace ring, its writers and the plain log.
#include <sys/time.h>

#include <atomic>
#include <cstdint>

namespace qorv::fs {

// An entry is written when its level is at most its module's level.
enum class TraceLevel : uint8_t { Fatal = 0, Err = 1, Warn = 2, Info = 3, Debug = 4, Total = 5 };

// Printed level names, indexed by TraceLevel.
extern const char* const LevelInfo[static_cast<int>(TraceLevel::Total)];

// Name of a level for a line; "?" for a value outside the table.
inline const char* LevelName(unsigned level) {
  return level < static_cast<unsigned>(TraceLevel::Total) ? LevelInfo[level] : "?";
}

// DEFAULT keeps entries in the ring until it is printed whole; CONTINUOUS also prints each entry
// as soon as it is complete. CONTINUOUS_SHORT exists for compatibility and behaves as DEFAULT.
enum class GTraceMode : uint8_t { DEFAULT = 0, CONTINUOUS = 1, CONTINUOUS_SHORT = 2 };

// The clock of trace entries and plain log lines: gettimeofday unless a test installs another.
using TraceClockFn = void (*)(struct timeval* now);
extern std::atomic<TraceClockFn> g_traceClock;

// Installs a clock (nullptr restores gettimeofday). Set it before other threads trace.
void SetTraceClock(TraceClockFn fn);

inline void TraceNow(struct timeval* now) {
  if (TraceClockFn fn = g_traceClock.load(std::memory_order_relaxed)) {
    fn(now);
  } else {
    gettimeofday(now, nullptr);
  }
}

}  // namespace qorv::fs
