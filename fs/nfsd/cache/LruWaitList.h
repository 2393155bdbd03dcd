// Callers that wait for a resource of queue 3 (a cache slot that is not pinned, a data buffer
// below the pool's bound): a first-in-first-out list of records that the callers own. A
// waiter's restart is posted to queue 3, so it always runs later as a callback of its own, never
// inside the call that made room.
#pragma once

#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

// Owned by the waiting caller (embedded in its request handle); must stay valid and untouched
// until its restart has run.
struct LruWaitListWA {
  CallbackFunc* restartCb = nullptr;
  void* cbarg = nullptr;
  LruWaitListWA* next = nullptr;
  GlobalDispatchWA gDispatchWA;  // carries the restart's post
};

class LruWaitList {
 public:
  bool Empty() const { return head_ == nullptr; }
  LruWaitListWA* Front() const { return head_; }

  // Appends w (restartCb and cbarg already set) at the end.
  void Append(LruWaitListWA* w) {
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
  }

  // Removes and returns the oldest record, or null.
  LruWaitListWA* PopFront() {
    LruWaitListWA* w = head_;
    if (w == nullptr) return nullptr;
    head_ = w->next;
    if (head_ == nullptr) tail_ = nullptr;
    w->next = nullptr;
    return w;
  }

  // Posts restartCb(cbarg, 0) to queue 3 through w's own work record, under the dispatch id of
  // the running callback.
  static void PostRestart(LruWaitListWA* w) {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, w->restartCb, w->cbarg, 0,
                         GlobalDispatch::GetDispatchId(), &w->gDispatchWA);
  }

 private:
  LruWaitListWA* head_ = nullptr;
  LruWaitListWA* tail_ = nullptr;
};

}  // namespace qorv::fs
