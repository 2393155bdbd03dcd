#pragma once
// Logging set-up and the plain log: one line written and flushed at once, into the same stream
// as the trace ring (the log file), e.g.
//   Log::LogMsg("fs/nfsd/main.cc", __LINE__, TraceLevel::Info, "listening on %d", port);
// The format is checked against the arguments at compile time.
#include <cstdint>
#include <type_traits>

#include "fs/common/trace/GTrace.h"
#include "fs/common/trace/PrintfFormat.h"
#include "fs/common/trace/TraceTypes.h"

namespace qorv::fs {

extern uint8_t logLevel_;   // the level given to Log::Init
extern char cmdInfo_[64];   // "name[pid]", the program tag of every line

namespace Log {

// Sets logging up once per process, before other threads start: the trace object GT with a
// 2 MiB ring in DEFAULT mode writing to logfile (rotating at maxLogSize MiB in total), the
// header, and module NFSD at level lvl. Entries not yet in the file are written out at least
// once a second (a thread of the ring's own), at exit and before a fatal assertion aborts.
// cmd is argv[0] or a name, mod the program name of the header line.
// Returns 1; when the log file cannot be created, prints why and exits with status 1.
int Init(const char* cmd, const char* mod, uint8_t lvl, bool usetrace, const char* logfile,
         int maxLogSize);

// Sets cmdInfo_ to the part of cmd after its last '/' and the process id: "tetherd[4242]".
void SetPid(const char* cmd);

// The level named by a level text: the first of "debug", "info", "warn", "error" that it
// contains, ignoring case; FATAL when none (or null).
TraceLevel LevelFromText(const char* text);

// Not for direct use: fmt was checked by LogMsg.
void LogMsgChecked(const char* file, int line, TraceLevel lvl, const char* fmt, ...);

namespace detail {
template <class T>
inline auto VarArg(T v) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v);
  } else {
    return v;
  }
}
}  // namespace detail

// Writes "<date> <time>,<ten-thousandths> <LEVEL> <name[pid]> <file>:<line> <message>\n" and
// flushes it; no level test. Any thread, after Init.
template <class... A>
inline void LogMsg(const char* file, int line, TraceLevel lvl,
                   PrintfFormat<std::type_identity_t<A>...> fmt, A... args) {
  LogMsgChecked(file, line, lvl, fmt.get(), detail::VarArg(args)...);
}

}  // namespace Log
}  // namespace qorv::fs
