/*
 * Runs work items on a fixed set of worker threads and sends each completion back to the queue
 * that asked. RunWorker fills the caller's record and posts it to a worker's queue; the worker's
 * dispatch loop runs the item and posts the callback home, using the record's one embedded queue
 * entry for both trips. Until Initialize has started workers, or when it starts none, item and
 * callback run inside RunWorker.
 */
#include "fs/common/compress/Compression.h"

#include <cstdio>
#include <cstring>

#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

CompressorScratchMem localztab;

namespace {
// Room for the scratch each item takes on the worker's stack, with plenty to spare.
constexpr size_t kMinWorkerStack = 1 << 20;
}  // namespace

void Compression::Initialize(int numBgThreads, int instanceId) {
  localztab_ = &localztab;
  numThreads_ = EffectiveThreadCount(numBgThreads);
  instanceId_ = instanceId;
  if (numThreads_ == 0) return;

  std::memset(numCalls_, 0, sizeof numCalls_);
  tids_ = std::make_unique<pthread_t[]>(numThreads_);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  if (stack < kMinWorkerStack) pthread_attr_setstacksize(&attr, kMinWorkerStack);
  for (int i = 0; i < numThreads_; ++i) {
    // Both ids travel in the one pointer argument: instance 2 with i = 1 gives 0x200000010, queue
    // 16 in the low half.
    uint64_t arg = (static_cast<uint64_t>(instanceId) << 32) |
                   static_cast<uint64_t>(GlobalDispatch::CpuQ_Compress1 + i);
    int rc = pthread_create(&tids_[i], &attr, CompressionThread,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(arg)));
    if (rc != 0) std::fprintf(stderr, "compression worker %d: pthread_create failed %d\n", i, rc);
    QORV_ASSERT(rc == 0);
  }
  pthread_attr_destroy(&attr);
}

void Compression::RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb,
                            void* cbarg, CompressionWA* wa) {
  wa->err = 0;
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->workerFunc = workerFunc;
  wa->workerArg = workerArg;
  wa->afterMilliSecs = 0;
  wa->cbQid = GlobalDispatch::GetMyQid();

  if (numThreads_ == 0) {
    HandleCompDecomp(wa, localztab_);
    if (cb != nullptr) cb(cbarg, 0);
    return;
  }
  // The queue id indexes numCalls_ and addresses the completion, so it must be in range here; the
  // inline path above needs neither.
  QORV_ASSERT(wa->cbQid >= 0 && wa->cbQid < GlobalDispatch::CpuQ_Max);
  // The count rises before use, so with three workers a caller queue's first items go to queues
  // 16, 17, 15, then 16 again.
  uint64_t n = ++numCalls_[wa->cbQid];
  auto target = static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::CpuQ_Compress1 +
                                                    static_cast<int>(n % numThreads_));
  g_Dispatch.ExecuteAt(target, HandleCompressionWork, wa, 0, GlobalDispatch::GetDispatchId(),
                       &wa->globWA);
}

void* Compression::CompressionThread(void* arg) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(id & 0xffff),
                              static_cast<int>(id >> 32));
  for (;;) g_Dispatch.Dispatch(true);
  return nullptr;
}

void Compression::HandleCompressionWork(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  // This scratch dies when the function returns, possibly before the completion runs, so the work
  // must leave no pointer into it in its results.
  CompressorScratchMem scratch;
  HandleCompDecomp(wa, &scratch);
  // The hand-over to this queue has finished with globWA, so it carries the
  // completion back. wa is the caller's once posted: touch nothing after.
  if (wa->cb != nullptr) {
    g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(wa->cbQid), wa->cb, wa->cbarg,
                         wa->err, GlobalDispatch::GetDispatchId(), &wa->globWA);
  }
}

void Compression::HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch) {
  wa->workerFunc(wa->workerArg, scratch);
}

}  // namespace qorv::fs
