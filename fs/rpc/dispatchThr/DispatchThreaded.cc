#include "fs/rpc/dispatchThr/DispatchThreaded.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "fs/rpc/dispatch/dispatch_internal.h"

namespace qorv::fs {

// Constant-initialised, so every queue exists before any constructor of another file runs;
// nothing here has a destructor, so the queues also outlive every static destructor.
constinit DispatchThreaded g_DispThr[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max];

namespace {

// A clock jump back by more than this re-bases every pending timer.
constexpr uint64_t kBackJumpMs = 5000;
// After this many unreported timed-wait errors the next one is reported again.
constexpr uint32_t kSilentWaitErrors = 10000;

bool IsRpcQueue(int qid) { return GlobalDispatch::RpcServerIndexOf(qid) >= 0; }

}  // namespace

void DispatchThreaded::Batch::Append(GlobalDispatchWA* h, GlobalDispatchWA* t) {
  if (tail)
    tail->next = h;
  else
    head = h;
  tail = t;
}

void DispatchThreaded::EventAdd(CpuQid myQid, CpuQid atQid, GlobalDispatchWA* head,
                                GlobalDispatchWA* tail) {
  tail->next = nullptr;
  // Queue 0 has no owner and is shared by every unbound thread, so it never takes the
  // lock-free same-thread path.
  if (myQid == atQid && myQid != 0) {
    if (tail_)
      tail_->next = head;
    else
      head_ = head;
    tail_ = tail;
    return;
  }
  CpuQ& q = cpuQ_[myQid];
  bool busy;
  {
    std::lock_guard<SpinLock> g(q.spinlk_);
    if (q.tail_) {
      // The owner has not collected the earlier record yet and takes this one with it.
      q.tail_->next = head;
      q.tail_ = tail;
      return;
    }
    busy = inDispatch_.load(std::memory_order_relaxed);
    q.head_.store(head, std::memory_order_relaxed);
    q.tail_ = tail;
  }
  if (!busy) Wake(atQid);
}

void DispatchThreaded::Wake(CpuQid atQid) {
  const int serverIndex = GlobalDispatch::RpcServerIndexOf(atQid);
  if (serverIndex >= 0) {
    // An RPC thread sleeps in its socket wait, not on the condition variable.
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    dispatch_detail::PokeRpc(iid_, serverIndex);
    return;
  }
  // Reading poked_ without the mutex is only a shortcut; the decision is taken under it.
  if (poked_.load(std::memory_order_relaxed)) return;
  pthread_mutex_lock(&dispMtx_);
  if (!poked_.load(std::memory_order_relaxed)) {
    poked_.store(true, std::memory_order_relaxed);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&dispCond_);
  }
  pthread_mutex_unlock(&dispMtx_);
}

void DispatchThreaded::InsertTimed(GlobalDispatchWA* wa) {
  if (!timedHead_ || wa->dispatchTime < timedHead_->dispatchTime) {
    wa->next = timedHead_;
    timedHead_ = wa;
    return;
  }
  // After the last record due at or before this one, so equal due times keep their order.
  GlobalDispatchWA* p = timedHead_;
  while (p->next && p->next->dispatchTime <= wa->dispatchTime) p = p->next;
  wa->next = p->next;
  p->next = wa;
}

void DispatchThreaded::AddThreadListWithCurTime(GlobalDispatchWA* list) {
  const uint64_t now = GlobalDispatch::CurrentTimeMillis();
  while (list) {
    GlobalDispatchWA* wa = list;
    list = list->next;
    wa->dispatchTime = now + wa->dispatchAfter;
    InsertTimed(wa);
  }
}

void DispatchThreaded::CollectInbound(Batch* batch) {
  for (CpuQ& q : cpuQ_) {
    if (!q.head_.load(std::memory_order_relaxed)) continue;
    GlobalDispatchWA* h;
    GlobalDispatchWA* t;
    {
      std::lock_guard<SpinLock> g(q.spinlk_);
      h = q.head_.load(std::memory_order_relaxed);
      t = q.tail_;
      q.head_.store(nullptr, std::memory_order_relaxed);
      q.tail_ = nullptr;
      MarkBusy();
    }
    if (h) batch->Append(h, t);
  }
}

void DispatchThreaded::CollectDueTimers(Batch* batch) {
  const uint64_t now = GlobalDispatch::CurrentTimeMillis();
  if (lastDispTime_ > kBackJumpMs && now < lastDispTime_ - kBackJumpMs) {
    // The wall clock went back: every pending timer is due its full delay from now.
    GlobalDispatchWA* list = timedHead_;
    timedHead_ = nullptr;
    AddThreadListWithCurTime(list);
  }
  lastDispTime_ = now;
  if (!timedHead_ || timedHead_->dispatchTime >= now) return;
  GlobalDispatchWA* h = timedHead_;
  GlobalDispatchWA* t = h;
  while (t->next && t->next->dispatchTime < now) t = t->next;
  timedHead_ = t->next;
  t->next = nullptr;
  MarkBusy();
  batch->Append(h, t);
}

void DispatchThreaded::RunBatch(Batch* batch) {
  for (int n = 0; n < kMaxPerPass && batch->head; ++n) {
    GlobalDispatchWA* wa = batch->head;
    // Taken before the call: the callback may re-post its own record.
    batch->head = wa->next;
    dispatch_detail::tlsDispatchId = wa->dispatchId;
    wa->cb(wa->arg, wa->err);
  }
  if (!batch->head) batch->tail = nullptr;
}

void DispatchThreaded::PushFrontOfList0(GlobalDispatchWA* head, GlobalDispatchWA* tail) {
  CpuQ& q = cpuQ_[0];
  std::lock_guard<SpinLock> g(q.spinlk_);
  GlobalDispatchWA* old = q.head_.load(std::memory_order_relaxed);
  tail->next = old;
  if (!old) q.tail_ = tail;
  q.head_.store(head, std::memory_order_relaxed);
}

bool DispatchThreaded::InboundWaiting() const {
  for (const CpuQ& q : cpuQ_) {
    if (q.head_.load(std::memory_order_relaxed) != nullptr) return true;
  }
  return false;
}

bool DispatchThreaded::WorkWaiting() const { return head_ != nullptr || InboundWaiting(); }

bool DispatchThreaded::LookOnForWork() {
  MarkBusy();
  return idleSpin_.Run([this] { return InboundWaiting(); });
}

bool DispatchThreaded::AnyInboundPending() {
  // inDispatch_ is cleared under each list's lock in turn: a poster that appends to a list
  // after it was looked at reads false and wakes the owner.
  for (CpuQ& q : cpuQ_) {
    std::lock_guard<SpinLock> g(q.spinlk_);
    if (q.head_.load(std::memory_order_relaxed) != nullptr) {
      MarkBusy();
      return true;
    }
    if (inDispatch_.load(std::memory_order_relaxed)) {
      inDispatch_.store(false, std::memory_order_relaxed);
    }
  }
  return false;
}

bool DispatchThreaded::Dispatch(CpuQid qid, bool forever) {
  const bool rpc = IsRpcQueue(qid);
  Batch batch;  // a non-RPC queue carries the rest of an over-long batch into the next pass
  for (;;) {
    CollectInbound(&batch);
    if (timedHead_) CollectDueTimers(&batch);
    if (head_) {
      MarkBusy();
      batch.Append(head_, tail_);
      head_ = tail_ = nullptr;
    }
    RunBatch(&batch);
    if (batch.head) {
      if (!rpc) continue;
      // The RPC thread must get back to its sockets; the rest runs first in the next pass.
      PushFrontOfList0(batch.head, batch.tail);
      return inDispatch_.load(std::memory_order_relaxed);
    }
    // Idle test. A look without the locks comes first: clearing inDispatch_ while records
    // are still arriving would make their posters wake an owner that is awake. A sleeper-to-be
    // then looks on a while with the flag set, so that posts meanwhile cost no wake-up.
    if (WorkWaiting() || (!rpc && forever && LookOnForWork())) {
      if (rpc) return true;
      continue;
    }
    if (AnyInboundPending()) {
      if (rpc) return true;
      continue;
    }
    if (rpc || !forever) return false;
    Sleep(qid);
  }
}

bool DispatchThreaded::TimeTillFirstEvent(struct timeval* sleepTv,
                                          struct timeval* currentTime) {
  if (!timedHead_) {
    if (currentTime) GlobalDispatch::CurrentTimeMillis(currentTime);
    return false;
  }
  const uint64_t now = GlobalDispatch::CurrentTimeMillis(currentTime);
  const uint64_t due = timedHead_->dispatchTime;
  const uint64_t waitMs = due > now ? due - now : 1;
  sleepTv->tv_sec = static_cast<time_t>(waitMs / 1000);
  sleepTv->tv_usec = static_cast<suseconds_t>((waitMs % 1000) * 1000);
  return true;
}

void DispatchThreaded::Sleep(CpuQid qid) {
  pthread_mutex_lock(&dispMtx_);
  if (!timedHead_) {
    while (!poked_.load(std::memory_order_relaxed)) pthread_cond_wait(&dispCond_, &dispMtx_);
  } else {
    struct timeval untilDue;
    TimeTillFirstEvent(&untilDue, nullptr);
    // The condition variable waits on the real clock, whatever clock the timers follow.
    struct timeval real;
    gettimeofday(&real, nullptr);
    long usec = real.tv_usec + untilDue.tv_usec + 999;
    struct timespec deadline;
    deadline.tv_sec = real.tv_sec + untilDue.tv_sec + usec / 1000000;
    deadline.tv_nsec = (usec % 1000000) * 1000;
    while (!poked_.load(std::memory_order_relaxed)) {
      const int rc = pthread_cond_timedwait(&dispCond_, &dispMtx_, &deadline);
      if (rc == 0) continue;
      if (rc == ETIMEDOUT) break;
      if (!waitErrorReported_ || waitErrors_ >= kSilentWaitErrors) {
        char line[160];
        snprintf(line, sizeof line,
                 "****dispThr %d: timedwait error: %d, absTime %ld, %ld spinCnt %d\n",
                 static_cast<int>(qid), rc, static_cast<long>(deadline.tv_sec),
                 static_cast<long>(deadline.tv_nsec), 0);
        // The trace hook may take locks of its own; never call it under dispMtx_.
        pthread_mutex_unlock(&dispMtx_);
        dispatch_detail::TraceLine(iid_, line);
        pthread_mutex_lock(&dispMtx_);
        waitErrorReported_ = true;
        waitErrors_ = 0;
      } else {
        ++waitErrors_;
      }
      // Moved on every error so that a deadline the wait refuses cannot make it spin.
      gettimeofday(&real, nullptr);
      deadline.tv_sec = real.tv_sec + 1;
      deadline.tv_nsec = 0;
    }
  }
  poked_.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&dispMtx_);
}

}  // namespace qorv::fs
