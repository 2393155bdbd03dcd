#pragma once
// Local-time helpers shared by log lines and traces.
#include <sys/time.h>
#include <cstddef>
#include <ctime>

namespace qorv::fs {

// Reads the wall clock: gettimeofday unless a test has installed its own clock.
using WallClockFn = void (*)(struct timeval* tv);
void WallClockNow(struct timeval* tv);
// Replaces the wall clock for the dispatcher's timers and for identifiers (nullptr restores
// gettimeofday). For tests.
void SetWallClock(WallClockFn fn);

// Thread-safe conversion of seconds since the epoch to local time in the process's time zone.
// Returns result, or nullptr when the time cannot be represented.
struct tm* qorv_localtime_r(const time_t* time, struct tm* result);

// Length of the text FormatTimeStamp writes, without its terminating NUL.
constexpr size_t kTimeStampLen = 24;

// Writes "yyyy-mm-dd hh:mm:ss,ffff" (local time, ffff = ten-thousandths of a second) and a NUL
// into buf, which must hold at least kTimeStampLen + 1 bytes. Returns the characters written
// (kTimeStampLen), or 0 when len is too small.
size_t FormatTimeStamp(char* buf, size_t len, const struct timeval& tv);

}  // namespace qorv::fs
