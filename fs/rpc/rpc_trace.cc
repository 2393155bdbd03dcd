/*
 * Formats printf-style text in a stack buffer and sends it to a stdio stream, flushing after each
 * message. The writing functions differ only in how they pick the stream and whether a time stamp
 * leads, and all end in WriteLineTo. Stream choice falls back to standard error, so tracing works
 * before a server or its trace file exists.
 */
#include "fs/rpc/rpc_trace.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "fs/common/util/qorv_time.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {
namespace {

constexpr size_t kLineMax = 2048;

// An id outside the table, an empty slot or a server with no trace file leads to stderr, so the
// result is never null.
FILE* StreamOf(int iid) {
  if (iid < 0 || iid >= GlobalDispatch::kMaxInstances) return stderr;
  RpcServer* rs = g_Server[iid][0].load(std::memory_order_acquire);
  if (rs == nullptr || rs->traceFp_ == nullptr) return stderr;
  return rs->traceFp_;
}

// Builds the whole line first so that it reaches the stream in one write.
void WriteLineTo(FILE* fp, bool prefix, const char* fmt, va_list ap) {
  char buf[kLineMax];
  size_t n = 0;
  if (prefix) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    n = FormatTimeStamp(buf, sizeof buf, tv);
    buf[n++] = ' ';
  }
  int m = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  if (m < 0) return;
  // vsnprintf returns the length the full text needs, so a cut text counts only what fitted, less
  // the closing NUL: 3000 characters without a prefix give n = 2047.
  n += static_cast<size_t>(m) < sizeof buf - n ? static_cast<size_t>(m) : sizeof buf - n - 1;
  std::fwrite(buf, 1, n, fp);
  std::fflush(fp);
}

void WriteLine(int iid, bool prefix, const char* fmt, va_list ap) {
  WriteLineTo(StreamOf(iid), prefix, fmt, ap);
}

}  // namespace

void RpcTrace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLine(GlobalDispatch::GetMyInstanceId(), true, fmt, ap);
  va_end(ap);
}

void RpcTraceInstance(int iid, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLine(iid, true, fmt, ap);
  va_end(ap);
}

void RpcTraceRaw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLine(GlobalDispatch::GetMyInstanceId(), false, fmt, ap);
  va_end(ap);
}

void RpcTraceServer(const RpcServer* rs, bool prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  WriteLineTo(rs != nullptr && rs->traceFp_ != nullptr ? rs->traceFp_ : stderr, prefix, fmt, ap);
  va_end(ap);
}

void RpcTraceSysError(const char* op, int err) {
  char text[256];
  // GNU strerror_r returns a pointer to the text (which may not be our buffer).
  const char* s = strerror_r(err, text, sizeof text);
  if (s != nullptr && std::strncmp(s, "Unknown error", 13) != 0) {
    RpcTraceRaw("%s: %s\n", op, s);
  } else {
    RpcTraceRaw("%s: Unknown error %d\n", op, err);
  }
}

FILE* RpcTraceStream() { return StreamOf(GlobalDispatch::GetMyInstanceId()); }

void RpcTraceFlush() { std::fflush(RpcTraceStream()); }

// Passed as an argument, not as the format, so percent signs in the line print as they stand.
void RpcTraceHook(int instance, const char* line) { RpcTraceInstance(instance, "%s", line); }

}  // namespace qorv::fs
