// RecyclePool: the records a cache hands out as values, made once and used again. A record
// keeps what its members allocated (message fields, string capacity), so once every record has
// been used a cache allocates nothing; the pool grows only above its high-water mark and
// never shrinks.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>
#include <new>

namespace qorv::fs {

template <class T>
class RecyclePool {
 public:
  RecyclePool() = default;
  RecyclePool(const RecyclePool&) = delete;
  RecyclePool& operator=(const RecyclePool&) = delete;
  ~RecyclePool() {
    while (all_ != nullptr) {
      Node* n = all_;
      all_ = n->nextAll;
      delete n;
    }
  }

  // Makes records until n are free. False when memory is short.
  bool Prefill(uint32_t n) {
    while (numFree_ < n) {
      Node* node = New();
      if (node == nullptr) return false;
      Give(&node->obj);
    }
    return true;
  }

  // A record as its last user left it (the caller sets every field it relies on), or a new
  // one; null when memory is short.
  T* Take() {
    Node* n = free_;
    if (n == nullptr) {
      n = New();
      if (n == nullptr) return nullptr;
    } else {
      free_ = n->nextFree;
      --numFree_;
    }
    return &n->obj;
  }

  void Give(T* obj) {
    Node* n = reinterpret_cast<Node*>(obj);
    n->nextFree = free_;
    free_ = n;
    ++numFree_;
  }

  uint32_t NumMade() const { return numMade_; }
  uint32_t NumFree() const { return numFree_; }

 private:
  struct Node {
    T obj;  // first: a record's address is its node's
    Node* nextFree = nullptr;
    Node* nextAll = nullptr;
  };

  Node* New() {
    Node* n = new (std::nothrow) Node();
    if (n == nullptr) return nullptr;
    n->nextAll = all_;
    all_ = n;
    ++numMade_;
    return n;
  }

  Node* free_ = nullptr;
  Node* all_ = nullptr;
  uint32_t numFree_ = 0;
  uint32_t numMade_ = 0;
};

}  // namespace qorv::fs
