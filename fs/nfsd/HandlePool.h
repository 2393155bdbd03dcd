// HandlePool: a fixed-slot pool of one object kind. Slots are allocated zero-filled, pre-filled
// once at start-up, grow on demand up to an optional bound and are never freed, so the pool's
// size is its high-water mark. Handed-out slots can be kept on a working list for the
// in-progress dumps.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

// One slot: the pooled object first, so that an object's address is its slot's.
template <class Obj>
struct PoolSlot {
  Obj obj;
  uint8_t procedureId;  // tag written by the typed allocators; never read
  uint8_t inUse;        // catches a second return of the same slot
  PoolSlot* hnext;      // free list, or working list
  PoolSlot* hprev;      // working list
};

template <class Obj>
class HandlePool {
 public:
  using Slot = PoolSlot<Obj>;

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // Empties the pool's lists (slots already allocated are forgotten, not freed: they may still
  // be referenced), sets the bound (0 = none) and pre-fills count zero-filled slots.
  void Init(uint32_t maxHandles, bool keepWorkingList, CallbackFunc* availCB, uint32_t count) {
    numWorkingHandles_ = 0;
    numAllocatedHandles_ = 0;
    maxHandles_ = maxHandles;
    keepWorkingList_ = keepWorkingList ? 1 : 0;
    availCB_ = availCB;
    freeList_ = nullptr;
    workingList_ = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      Slot* s = NewSlot();
      s->hnext = freeList_;
      freeList_ = s;
    }
  }

  // A free slot's object, or null when the bound is reached (or memory is exhausted). The
  // object holds whatever its last user left in it.
  Obj* GetBuffer() {
    Slot* s = freeList_;
    if (s != nullptr) {
      freeList_ = s->hnext;
    } else {
      if (maxHandles_ != 0 && numWorkingHandles_ >= maxHandles_) return nullptr;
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
  CallbackFunc* AvailCallback() const { return availCB_; }

 private:
  Slot* NewSlot() {
    void* p = calloc(1, sizeof(Slot));
    if (p == nullptr) return nullptr;
    ++numAllocatedHandles_;
    return static_cast<Slot*>(p);
  }

  uint32_t numWorkingHandles_ = 0;
  uint32_t numAllocatedHandles_ = 0;
  uint32_t maxHandles_ = 0;
  uint8_t keepWorkingList_ = 0;
  CallbackFunc* availCB_ = nullptr;
  Slot* freeList_ = nullptr;
  Slot* workingList_ = nullptr;
};

}  // namespace qorv::fs
