/*
 * Sets up the process's trace ring and writes plain log lines into the ring's own output stream.
 * Init builds the ring, fills the header, starts the periodic write and registers the final
 * write-out for exit and fatal assertions. LogMsgChecked borrows the stream under the ring's lock,
 * or uses stderr while no ring exists. Both paths tag lines with cmdInfo_, so SetPid has to run
 * before the tag shows a name.
 */
#include "fs/nfsd/log/Log.h"

#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {

uint8_t logLevel_ = static_cast<uint8_t>(TraceLevel::Info);
char cmdInfo_[64] = {};

namespace {

// Static because SetHeader receives its address, which has to stay valid after Init returns.
GTraceSingleThread::Header g_header{};
constexpr int kWriteOutMillis = 1000;

// At exit and before a fatal assertion aborts: what the ring still holds reaches the file.
void WriteOutRing() {
  if (GT != nullptr && GT->GetMyGT() != nullptr) GT->GetMyGT()->DumpOnExit();
}

}  // namespace

namespace Log {

void SetPid(const char* cmd) {
  const char* name = cmd != nullptr ? cmd : "";
  if (const char* slash = strrchr(name, '/')) name = slash + 1;
  // A tag longer than 63 characters is cut at its end, where the pid stands.
  snprintf(cmdInfo_, sizeof(cmdInfo_), "%s[%d]", name, static_cast<int>(getpid()));
}

int Init(const char* cmd, const char* mod, uint8_t lvl, bool usetrace, const char* logfile,
         int maxLogSize) {
  logLevel_ = lvl;
  SetPid(cmd);
  GTrace* gt = new GTrace();
  GT = gt;
  int err = gt->Initialize(2097152, GTraceMode::DEFAULT, false, logfile, maxLogSize, 1, 0, 64);
  if (err != 0) {
    printf("Failed to initialize trace buffer error=%s.(%d).\n", strerror(err), err);
    fflush(stdout);
    exit(1);
  }
  g_header.hostname = nullptr;
  g_header.ip = 0;
  g_header.port = 0;
  g_header.pid = static_cast<uint32_t>(getpid());
  g_header.program = mod;
  g_header.custmsg = cmdInfo_;
  TraceNow(&g_header.startTime);
  gt->GetMyGT()->SetHeader(&g_header);
  gt->SetLevel(Module::NFSD, lvl);
  // `tail -f` of the log shows what happens as it happens, within a second.
  gt->GetMyGT()->StartPeriodicWrite(kWriteOutMillis);
  // Registered only after Initialize succeeded, so the exit(1) above does not run it.
  atexit(WriteOutRing);
  SetFatalFlushHook(WriteOutRing);
  return 1;
}

TraceLevel LevelFromText(const char* text) {
  if (text == nullptr) return TraceLevel::Fatal;
  static const struct {
    const char* word;
    TraceLevel level;
  } kWords[] = {{"debug", TraceLevel::Debug},
                {"info", TraceLevel::Info},
                {"warn", TraceLevel::Warn},
                {"error", TraceLevel::Err}};
  // Table order decides, not position in the text: "info,debug" gives Debug because "debug" is
  // tried first.
  for (const auto& w : kWords) {
    if (strcasestr(text, w.word) != nullptr) return w.level;
  }
  return TraceLevel::Fatal;
}

void LogMsgChecked(const char* file, int line, TraceLevel lvl, const char* fmt, ...) {
  GTraceSingleThread* ring = GT != nullptr ? GT->GetMyGT() : nullptr;
  if (ring == nullptr) {
    // Before Init there is no log file; the line still goes somewhere visible.
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, " %s %s %s:%d ", LevelName(static_cast<unsigned>(lvl)), cmdInfo_, file, line);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return;
  }
  // Held until return, so the prefix, message and newline, written by separate calls, stay
  // together as one line.
  GTraceSingleThread::StreamLock lock(*ring);
  FILE* out = lock.stream();
  fflush(stdout);  // earlier output to the same file comes first
  struct timeval now;
  TraceNow(&now);
  char time[kTimeStampLen + 1];
  // A failed format leaves an empty time, so the line is still written without reading an unset
  // buffer.
  if (FormatTimeStamp(time, sizeof(time), now) == 0) time[0] = 0;
  fprintf(out, "%s %s %s %s:%d ", time, LevelName(static_cast<unsigned>(lvl)), cmdInfo_, file,
          line);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputc('\n', out);
  fflush(out);
}

}  // namespace Log
}  // namespace qorv::fs
