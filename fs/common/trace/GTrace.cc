/*
 * Holds the trace object's setup and its per-module levels. Levels start from the ModuleInfo
 * defaults and can change at any time, while entries are dropped until Initialize has published
 * the ring.
 */
#include "fs/common/trace/GTrace.h"

namespace qorv::fs {

GTrace* GT = nullptr;

GTrace::GTrace() {
  for (size_t i = 0; i < ModuleCount; ++i) {
    // Relaxed order suffices, as a level guards no other data.
    traceLevel[i].store(ModuleInfo[i].defaultLevel, std::memory_order_relaxed);
  }
}

int GTrace::Initialize(uint32_t size, GTraceMode mode, bool isFileClient, const char* logFile,
                       int maxLogSize, uint32_t thrCount, uint32_t iid, uint32_t maxstrlen) {
  if (thrCount != 1) return 22;  // one ring per process
  thrCount_ = 1;
  numInstances_ = 1;
  int err = gtSingleObj.Initialize(size, mode, isFileClient, logFile, maxLogSize, this, maxstrlen);
  // A ring without a stream is never handed to writers.
  if (err == 0) GTArray[0] = &gtSingleObj;
  return err;
}

int GTrace::GetLevel(Module module) const {
  unsigned id = static_cast<unsigned>(module);
  // An id outside the table reads as level 0, matching IsOn.
  return id < ModuleCount ? traceLevel[id].load(std::memory_order_relaxed) : 0;
}

void GTrace::SetLevel(Module module, int level) {
  unsigned id = static_cast<unsigned>(module);
  if (id < ModuleCount) traceLevel[id].store(level, std::memory_order_relaxed);
}

}  // namespace qorv::fs
