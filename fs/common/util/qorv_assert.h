#pragma once
// Fatal assertions: a broken invariant stops the process with the source file and line.

namespace qorv::fs {

// Called once, just before a fatal assertion aborts, so that buffered diagnostics (the trace
// ring) reach their file. The hook must not assert itself.
using FatalFlushFn = void (*)();
void SetFatalFlushHook(FatalFlushFn fn);

// Writes "<file>:<line>: assertion failed: <expr>" to standard error, runs the flush hook and
// aborts. Use QORV_ASSERT rather than calling it.
[[noreturn]] void FatalAssert(const char* expr, const char* file, int line);

}  // namespace qorv::fs

#define QORV_ASSERT(cond)                                           \
  do {                                                              \
    if (__builtin_expect(!(cond), 0))                               \
      ::qorv::fs::FatalAssert(#cond, __FILE__, __LINE__);           \
  } while (0)
