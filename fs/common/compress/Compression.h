#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "fs/common/compress/CompressorScratchMem.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace qorv::fs {

// Work run by the pool: gets the caller's argument and a scratch of its own, and
// reports its outcome through the argument.
using WorkerFunc = void(void* workerArg, CompressorScratchMem* scratch);

// The record a caller embeds in its request to hand work to the pool. It belongs
// to the pool from RunWorker until the completion callback has started.
struct CompressionWA {
  int32_t err = 0;  // passed to the completion; RunWorker sets it to 0
  uint8_t* buf = nullptr;  // input of an offloaded reply parse
  uint32_t buflen = 0;
  CallbackFunc* cb = nullptr;  // completion, on the caller's queue; may be null
  void* cbarg = nullptr;
  google::protobuf::MessageLite* msgObj = nullptr;  // what an offloaded reply parse fills
  void* workerArg = nullptr;
  WorkerFunc* workerFunc = nullptr;
  int32_t cbQid = 0;  // the caller's queue, where the completion goes back
  uint64_t afterMilliSecs = 0;
  GlobalDispatchWA globWA;  // carries both queue hand-overs
};

// The scratch of work run inline (no worker threads). Only the thread that
// hands out work uses it.
extern CompressorScratchMem localztab;

// Moves compression, checksums and ciphering off the caller's queue onto up to
// five worker threads, each owning one of the queues 15..19 of the instance, and
// brings each completion back to the caller's queue. Posting allocates nothing:
// the caller's record carries the queue record, and each item's scratch lives on
// the worker's stack. Set up once; lives until the process ends.
class Compression {
 public:
  static constexpr int kMaxThreads =
      GlobalDispatch::CpuQ_CompressMax - GlobalDispatch::CpuQ_Compress1 + 1;

  // The worker count actually used for a configured one: 0..5, a negative count
  // meaning none. The RPC servers take the same value for their own rotation.
  static int EffectiveThreadCount(int configured) {
    return configured < 0 ? 0 : configured > kMaxThreads ? kMaxThreads : configured;
  }

  Compression() = default;
  Compression(const Compression&) = delete;
  Compression& operator=(const Compression&) = delete;

  // Once, on the main thread at start-up. Starts EffectiveThreadCount(numBgThreads)
  // workers on queues 15 onwards of instanceId; with none, all work runs inline.
  void Initialize(int numBgThreads, int instanceId);

  // Runs workerFunc(workerArg, scratch) on a worker, then cb(cbarg, 0) on the
  // calling thread's queue (nothing when cb is null). Items from one caller queue
  // go to the workers in turn. With no workers both run before this returns.
  // REQUIRES: called from one queue's thread per caller queue id; wa is left
  // alone until cb has started.
  void RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb, void* cbarg,
                 CompressionWA* wa);

  int NumThreads() const { return numThreads_; }
  int InstanceId() const { return instanceId_; }

  // Worker thread body: arg is (instance << 32) | queue id.
  static void* CompressionThread(void* arg);
  // Runs one item on a worker queue (a CallbackFunc; arg is the CompressionWA).
  static void HandleCompressionWork(void* wa, int err);
  static void HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch);

 private:
  int32_t instanceId_ = 0;
  int32_t numThreads_ = 0;
  CompressorScratchMem* localztab_ = &localztab;
  std::unique_ptr<pthread_t[]> tids_;  // the workers; never joined
  // Items handed out per caller queue; each entry is touched only by the thread
  // of that queue, so none needs a lock.
  uint64_t numCalls_[GlobalDispatch::CpuQ_Max] = {};
};

}  // namespace qorv::fs
