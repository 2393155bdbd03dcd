#pragma once
// Per-thread free lists of the RPC runtime's short-lived records. A Slab belongs to the thread
// that created it: every allocation and return happens on that thread, so there is no lock.
// An ISlab holds the slabs of one record type, one per instance, for one RPC server index.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

class BaseSlab {
 public:
  static constexpr int DefaultMaxFreeSize = 1048576;  // bytes of free objects kept per slab
  static constexpr int MaxSlabNameLen = 80;
  static constexpr int MaxInstances = GlobalDispatch::kMaxInstances;
  static constexpr int MaxQueues = GlobalDispatch::CpuQ_Max;

  BaseSlab(const char* name, int objSize);
  BaseSlab(const BaseSlab&) = delete;
  BaseSlab& operator=(const BaseSlab&) = delete;
  virtual ~BaseSlab() = default;

  // Nothing calls these; they exist so that a slab can be trimmed or reported on later.
  virtual void Shrink() = 0;
  virtual void FillThreadInfos(void* infos) {}

  // REQUIRES: size > 0.
  void SetSize(int size);

  int maxFreeCount() const { return maxFreeCount_; }
  int activeCount() const { return activeCount_; }
  int availCount() const { return availCount_; }
  int objSize() const { return objSize_; }
  const char* name() const { return objName_; }

  // Registry heads [instance][queue]: every slab links itself in at construction. Only the
  // creating thread touches its own list.
  static BaseSlab* slabHead[MaxInstances][MaxQueues];

 protected:
  BaseSlab* next_ = nullptr;
  int maxFreeCount_ = 0;
  int activeCount_ = 0;
  int availCount_ = 0;
  int16_t iid_ = 0;
  int16_t qid_ = 0;
  bool isArrayAlloc_ = false;
  int objSize_ = 0;
  char objName_[MaxSlabNameLen] = {};
};

// T must have a member `T* next` (the free-list link). Objects are constructed once and keep
// their members while on the free list, so reuse costs no construction.
template <typename T>
class Slab : public BaseSlab {
 public:
  explicit Slab(const char* name) : BaseSlab(name, static_cast<int>(sizeof(T))) {}
  ~Slab() override { Shrink(); }

  T* Alloc() {
    T* obj = availp_;
    if (obj != nullptr) {
      availp_ = obj->next;
      --availCount_;
    } else {
      obj = AllocFallback();
    }
    SetTag(obj, kTagOut);
    ++activeCount_;
    return obj;
  }

  // Returns obj; it is kept on the free list while fewer than maxFreeCount_ objects are free,
  // otherwise destroyed. Returning an object twice, or more objects than were handed out, is a
  // fatal assertion.
  void Free(T* obj) {
    QORV_ASSERT(activeCount_ > 0);
    QORV_ASSERT(Tag(obj) == kTagOut);
    --activeCount_;
    if (availCount_ < maxFreeCount_) {
      SetTag(obj, kTagFree);
      obj->next = availp_;
      availp_ = obj;
      ++availCount_;
    } else {
      Destroy(obj);
    }
  }

  void Shrink() override {
    while (availp_ != nullptr) {
      T* obj = availp_;
      availp_ = obj->next;
      --availCount_;
      Destroy(obj);
    }
  }

 private:
  // A small header in front of each object records whether it is out or free, so that a
  // second return of the same object is caught instead of corrupting the free list.
  static constexpr size_t kHdr = alignof(T) > 16 ? alignof(T) : 16;
  static constexpr uint32_t kTagOut = 0x51ab0417;
  static constexpr uint32_t kTagFree = 0x51abf7ee;

  static uint32_t Tag(T* obj) {
    uint32_t t;
    std::memcpy(&t, reinterpret_cast<char*>(obj) - kHdr, sizeof t);
    return t;
  }
  static void SetTag(T* obj, uint32_t t) {
    std::memcpy(reinterpret_cast<char*>(obj) - kHdr, &t, sizeof t);
  }

  T* AllocFallback() {
    void* raw = ::operator new(kHdr + sizeof(T), std::align_val_t(kHdr));
    return new (static_cast<char*>(raw) + kHdr) T();
  }
  static void Destroy(T* obj) {
    obj->~T();
    ::operator delete(reinterpret_cast<char*>(obj) - kHdr, std::align_val_t(kHdr));
  }

  T* availp_ = nullptr;
};

// The slabs of one record type for one RPC server index, one per instance.
template <typename T>
struct ISlab {
  ISlab(const char* typeName, int numInstances) : numInstances_(numInstances) {
    std::snprintf(objName_, sizeof objName_, "%s", typeName);
  }

  // Creates the slab of instance iid when it does not exist yet; on the thread that will own
  // it. Its object size follows the slab of instance 0 when that one exists.
  Slab<T>* EnsureSlab(int iid) {
    if (islabs_[iid] == nullptr) {
      char name[BaseSlab::MaxSlabNameLen + 16];
      std::snprintf(name, sizeof name, "%s.%d", objName_, iid);
      auto* s = new Slab<T>(name);
      if (islabs_[0] != nullptr) s->SetSize(islabs_[0]->objSize());
      islabs_[iid] = s;
    }
    return islabs_[iid];
  }

  Slab<T>* islabs_[BaseSlab::MaxInstances] = {};
  char objName_[BaseSlab::MaxSlabNameLen] = {};
  int numInstances_ = 1;
};

}  // namespace qorv::fs
