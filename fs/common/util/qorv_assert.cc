#include "fs/common/util/qorv_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qorv::fs {

namespace {
std::atomic<FatalFlushFn> g_flushHook{nullptr};
std::atomic<bool> g_failing{false};
}  // namespace

void SetFatalFlushHook(FatalFlushFn fn) { g_flushHook.store(fn, std::memory_order_release); }

void FatalAssert(const char* expr, const char* file, int line) {
  fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  fflush(stderr);
  // Only the first failing thread flushes; a second failure (even inside the hook) just aborts.
  if (!g_failing.exchange(true, std::memory_order_acq_rel)) {
    if (FatalFlushFn fn = g_flushHook.load(std::memory_order_acquire)) fn();
  }
  abort();
}

}  // namespace qorv::fs
