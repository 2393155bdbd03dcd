#pragma once
// The queue objects behind GlobalDispatch: one per (instance, queue id), all built before main
// and never destroyed.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "fs/common/util/spinlock.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

class DispatchThreaded {
 public:
  using CpuQid = GlobalDispatch::CpuQid;

  // Inbound FIFO of records posted by one source queue. Each sits on its own cache line:
  // different posters append to different lists at the same time.
  struct alignas(64) CpuQ {
    // Written under spinlk_; the owner peeks at head_ without the lock to skip empty lists.
    std::atomic<GlobalDispatchWA*> head_{nullptr};
    GlobalDispatchWA* tail_ = nullptr;
    SpinLock spinlk_;
  };

  DispatchThreaded() = default;
  DispatchThreaded(const DispatchThreaded&) = delete;
  DispatchThreaded& operator=(const DispatchThreaded&) = delete;

  // Appends the chain head..tail (linked through next) posted by queue myQid to this queue,
  // whose id is atQid. myQid == atQid means the owner posts to itself: no lock, no wake-up.
  // Wakes the owner only when the source's list was empty and the owner was idle.
  void EventAdd(CpuQid myQid, CpuQid atQid, GlobalDispatchWA* head, GlobalDispatchWA* tail);

  // Inserts a filled timer record (dispatchTime set) into the sorted timer list. Owner only.
  void InsertTimed(GlobalDispatchWA* wa);
  // Re-adds every record of a detached timer list with its full delay from now. Owner only.
  void AddThreadListWithCurTime(GlobalDispatchWA* list);

  // Runs this queue (id qid) on its owner thread; see GlobalDispatch::Dispatch.
  bool Dispatch(CpuQid qid, bool forever);
  bool TimeTillFirstEvent(struct timeval* sleepTv, struct timeval* currentTime);
  void MarkInDispatch() { inDispatch_.store(true, std::memory_order_relaxed); }
  // Owner only, no lock: records wait in an inbound list or the same-thread FIFO.
  bool WorkWaiting() const;

  void SetInstance(int iid) { iid_ = iid; }
  // Wake-ups performed so far (condition signals and RPC pokes); for tests and diagnostics.
  uint64_t WakeupCount() const { return wakeups_.load(std::memory_order_relaxed); }
  bool InDispatch() const { return inDispatch_.load(std::memory_order_relaxed); }

 private:
  // One batch of records to run, linked through next.
  struct Batch {
    GlobalDispatchWA* head = nullptr;
    GlobalDispatchWA* tail = nullptr;
    void Append(GlobalDispatchWA* h, GlobalDispatchWA* t);
  };

  void Wake(CpuQid atQid);
  // Sets inDispatch_; written only when it changes, since posters read it.
  void MarkBusy() {
    if (!inDispatch_.load(std::memory_order_relaxed)) {
      inDispatch_.store(true, std::memory_order_relaxed);
    }
  }
  void CollectInbound(Batch* batch);
  void CollectDueTimers(Batch* batch);
  // Runs at most kMaxPerPass records from the front of the batch; the rest stays in it.
  void RunBatch(Batch* batch);
  void PushFrontOfList0(GlobalDispatchWA* head, GlobalDispatchWA* tail);
  // The idle test: true when some inbound list is non-empty (inDispatch_ stays set).
  bool AnyInboundPending();
  // Lock-free look at the inbound lists; inDispatch_ is left as it is.
  bool InboundWaiting() const;
  // The idle spin of a sleeper-to-be, marked busy: true when inbound records came meanwhile.
  bool LookOnForWork();
  void Sleep(CpuQid qid);

  static constexpr int kMaxPerPass = 31;

  // What posters touch comes first; the owner's own lists start on a line of their own, so
  // that its work on them does not take the posters' line away on every pass.
  pthread_mutex_t dispMtx_ = PTHREAD_MUTEX_INITIALIZER;  // guards poked_ and the sleep
  pthread_cond_t dispCond_ = PTHREAD_COND_INITIALIZER;
  int iid_ = 0;
  std::atomic<bool> poked_{false};      // a wake-up is pending for the sleeping owner
  std::atomic<bool> inDispatch_{false}; // owner busy: posters skip the wake-up
  std::atomic<uint64_t> wakeups_{0};
  // Same-thread FIFO and timer list: touched by the owner only, hence no lock.
  alignas(64) GlobalDispatchWA* head_ = nullptr;
  GlobalDispatchWA* tail_ = nullptr;
  GlobalDispatchWA* timedHead_ = nullptr;  // sorted by dispatchTime ascending
  uint64_t lastDispTime_ = 0;
  // Silent timed-wait errors since the last reported one.
  uint32_t waitErrors_ = 0;
  bool waitErrorReported_ = false;
  IdleSpin idleSpin_;
  CpuQ cpuQ_[GlobalDispatch::CpuQ_Max];
};

// [instance][queue id]
extern DispatchThreaded g_DispThr[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max];

}  // namespace qorv::fs
