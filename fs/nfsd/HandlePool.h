// HandlePool: a fixed-slot pool of one object kind. Slots are allocated zero-filled, pre-filled
// once at start-up, grow on demand up to an optional bound and are never freed, so the pool's
// size is its high-water mark. Handed-out slots can be kept on a working list for the
// in-progress dumps. At the bound a caller may queue for its objects (first in, first out); a
// return that makes room for the oldest waiter sets the objects aside for it and posts its
// restart to queue 3.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/cache/LruWaitList.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

// The queue that owns every pool, cache and request handle of the NFS server.
constexpr GlobalDispatch::CpuQid FSCpuQ = GlobalDispatch::CpuQ_FS;

// One slot: the pooled object first, so that an object's address is its slot's (and an object
// that asks for page alignment gets it).
template <class Obj>
struct PoolSlot {
  Obj obj;
  uint8_t procedureId;  // tag written by the typed allocators; never read
  uint8_t inUse;        // catches a second return of the same slot
  PoolSlot* hnext;      // free list, or working list
  PoolSlot* hprev;      // working list
};

// A caller waiting at a bounded pool's bound; owned by the caller like any wait record.
struct PoolWaitWA : LruWaitListWA {
  uint32_t count = 0;     // objects wanted at once
  uint32_t reserved = 0;  // objects set aside for the caller when its restart was posted
};

template <class Obj>
class HandlePool {
 public:
  using Slot = PoolSlot<Obj>;

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Empties the pool's lists, sets the bound (0 = none) and pre-fills count zero-filled slots.
  // baseAddr is recorded only (the cache file behind the data pool). False when memory ran
  // out. Set up again (tests), the pool frees its free slots and forgets the ones handed out:
  // they may still be referenced.
  bool Init(uint32_t maxHandles, bool keepWorkingList, CallbackFunc* availCB, uint32_t count,
            void* baseAddr = nullptr) {
    while (freeList_ != nullptr) {
      Slot* s = freeList_;
      freeList_ = s->hnext;
      DeleteSlot(s);
    }
    numWorkingHandles_ = 0;
    numAllocatedHandles_ = 0;
    numReserved_ = 0;
    maxHandles_ = maxHandles;
    keepWorkingList_ = keepWorkingList ? 1 : 0;
    availCB_ = availCB;
    baseAddr_ = baseAddr;
    freeList_ = nullptr;
    workingList_ = nullptr;
    waiters_ = LruWaitList();
    for (uint32_t i = 0; i < count; ++i) {
      Slot* s = NewSlot();
      if (s == nullptr) return false;
      s->hnext = freeList_;
      freeList_ = s;
    }
    return true;
  }

  // A free slot's object, or null when the bound is reached, when earlier callers are queued
  // for objects (they come first), or when memory is exhausted. The object holds whatever its
  // last user left in it.
  Obj* GetBuffer() {
    if (maxHandles_ != 0 && !HasRoom(1)) return nullptr;
    return Take();
  }

  // Takes count objects into out[0..count): all of them and true, or none and false. A false
  // with wait given queues the caller when the pool is bounded: once count objects are free
  // for it they are set aside and wait->restartCb(wait->cbarg, 0) is posted to queue 3; the
  // restarted caller calls GetBuffers again with the same record and count and gets them. A
  // count above the bound can never be met: false, and the caller is not queued.
  bool GetBuffers(uint32_t count, Obj** out, PoolWaitWA* wait) {
    if (wait != nullptr && wait->reserved != 0) {
      QORV_ASSERT(wait->reserved == count);
      numReserved_ -= count;
      wait->reserved = 0;
    } else if (maxHandles_ != 0 && !HasRoom(count)) {
      if (wait != nullptr && count <= maxHandles_) {
        wait->count = count;
        waiters_.Append(wait);
      }
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      out[i] = Take();
      if (out[i] == nullptr) {
        while (i > 0) FreeBuffer(out[--i]);
        return false;
      }
    }
    return true;
  }

  // Returns a slot handed out by GetBuffer. A second return is a fatal assertion.
  void FreeBuffer(Obj* obj) {
    Slot* s = SlotOf(obj);
    QORV_ASSERT(s->inUse);
    s->inUse = 0;
    if (keepWorkingList_) {
      QORV_ASSERT(workingList_);
      if (s->hprev != nullptr) {
        s->hprev->hnext = s->hnext;
      } else {
        workingList_ = s->hnext;
      }
      if (s->hnext != nullptr) s->hnext->hprev = s->hprev;
    }
    s->hprev = nullptr;
    s->hnext = freeList_;
    freeList_ = s;
    --numWorkingHandles_;
    if (!waiters_.Empty()) WakeWaiters();
  }

  static Slot* SlotOf(Obj* obj) { return reinterpret_cast<Slot*>(obj); }

  // The working list, most recently taken first (only when the pool keeps one).
  Obj* FirstWorking() const { return workingList_ != nullptr ? &workingList_->obj : nullptr; }
  static Obj* NextWorking(Obj* obj) {
    Slot* n = SlotOf(obj)->hnext;
    return n != nullptr ? &n->obj : nullptr;
  }

  uint32_t NumWorking() const { return numWorkingHandles_; }
  uint32_t NumAllocated() const { return numAllocatedHandles_; }
  uint32_t MaxHandles() const { return maxHandles_; }
  uint32_t NumReserved() const { return numReserved_; }
  bool HasWaiters() const { return !waiters_.Empty(); }
  CallbackFunc* AvailCallback() const { return availCB_; }
  void* BaseAddr() const { return baseAddr_; }

 private:
  // Slots of 64 KiB or more are mapped whole: page-aligned, zero, and costing no memory until
  // they are written.
  static constexpr size_t kMappedSlotBytes = 65536;

  // Room for count more objects below the bound, with no earlier caller waiting.
  bool HasRoom(uint32_t count) const {
    return waiters_.Empty() &&
           uint64_t{numWorkingHandles_} + numReserved_ + count <= maxHandles_;
  }

  Obj* Take() {
    Slot* s = freeList_;
    if (s != nullptr) {
      freeList_ = s->hnext;
    } else {
      s = NewSlot();
      if (s == nullptr) return nullptr;
    }
    s->inUse = 1;
    s->hprev = nullptr;
    s->hnext = nullptr;
    if (keepWorkingList_) {
      s->hnext = workingList_;
      if (workingList_ != nullptr) workingList_->hprev = s;
      workingList_ = s;
    }
    ++numWorkingHandles_;
    return &s->obj;
  }

  // Sets objects aside for the oldest waiters while they fit, and posts their restarts.
  void WakeWaiters() {
    while (!waiters_.Empty()) {
      auto* w = static_cast<PoolWaitWA*>(waiters_.Front());
      if (uint64_t{numWorkingHandles_} + numReserved_ + w->count > maxHandles_) return;
      waiters_.PopFront();
      w->reserved = w->count;
      numReserved_ += w->count;
      LruWaitList::PostRestart(w);
    }
  }

  Slot* NewSlot() {
    void* p = nullptr;
    if constexpr (sizeof(Slot) >= kMappedSlotBytes) {
      p = mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
               0);
      if (p == MAP_FAILED) p = nullptr;
    } else if constexpr (alignof(Slot) > alignof(std::max_align_t)) {
      p = aligned_alloc(alignof(Slot), sizeof(Slot));
      if (p != nullptr) memset(p, 0, sizeof(Slot));
    } else {
      p = calloc(1, sizeof(Slot));
    }
    if (p == nullptr) return nullptr;
    ++numAllocatedHandles_;
    return static_cast<Slot*>(p);
  }

  static void DeleteSlot(Slot* s) {
    if constexpr (sizeof(Slot) >= kMappedSlotBytes) {
      munmap(s, sizeof(Slot));
    } else {
      free(s);
    }
  }

  uint32_t numWorkingHandles_ = 0;
  uint32_t numAllocatedHandles_ = 0;
  uint32_t maxHandles_ = 0;
  uint32_t numReserved_ = 0;  // free objects set aside for restarted waiters
  uint8_t keepWorkingList_ = 0;
  void* baseAddr_ = nullptr;
  CallbackFunc* availCB_ = nullptr;
  LruWaitList waiters_;
  Slot* freeList_ = nullptr;
  Slot* workingList_ = nullptr;
};

}  // namespace qorv::fs
