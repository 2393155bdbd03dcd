// HashTable: a chained hash table with a fixed number of buckets, no expiry and no replacement,
// for the server's small lookup tables. A key holds at most one node. Keys of pointer type are
// stored as pointers (the key object must live as long as its node); the table never frees keys
// or values. A missing key reads as the zero value of V, so a stored zero cannot be told from
// a missing key.
//
// Nodes are recycled: a removed node waits on the table's own free list for the next Insert,
// so a table allocates only when it holds more keys than it ever did.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

template <class K, class V>
struct Entry {
  K key_;
  Entry* next_;
  V value_;
};

template <class K, class V, class F, class C>
class HashTable {
 public:
  using Node = Entry<K, V>;

  // A table of buckets buckets (at least 1); null when memory is short. The caller owns it.
  static HashTable* Create(uint32_t buckets, F hash, C eq) {
    if (buckets == 0) return nullptr;
    auto* t = new (std::nothrow) HashTable(buckets, hash, eq);
    if (t == nullptr) return nullptr;
    if (t->table_ == nullptr) {
      delete t;
      return nullptr;
    }
    return t;
  }

  // Frees every node, not the keys or values.
  ~HashTable() {
    for (uint32_t b = 0; b < numElements_; ++b) FreeChain(table_[b]);
    FreeChain(freeNodes_);
    free(table_);
  }
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // The value stored under key, or V{}.
  V Lookup(K key) const {
    for (Node* n = table_[Bucket(key)]; n != nullptr; n = n->next_) {
      if (Cptr_(n->key_, key)) return n->value_;
    }
    return V{};
  }

  // Stores value under key, at the front of its bucket, and returns the value stored before
  // (V{} when none). Memory exhaustion is fatal here, as for any allocation of the server.
  V Insert(K key, V value) {
    V old = Remove(key);
    Node* n = freeNodes_;
    if (n != nullptr) {
      freeNodes_ = n->next_;
    } else {
      n = static_cast<Node*>(malloc(sizeof(Node)));
      QORV_ASSERT(n != nullptr);
    }
    const uint32_t b = Bucket(key);
    n->key_ = key;
    n->value_ = value;
    n->next_ = table_[b];
    table_[b] = n;
    return old;
  }

  // Removes key and returns its value, or V{} when absent.
  V Remove(K key) {
    Node** link = &table_[Bucket(key)];
    for (Node* n = *link; n != nullptr; link = &n->next_, n = n->next_) {
      if (!Cptr_(n->key_, key)) continue;
      *link = n->next_;
      V old = n->value_;
      n->next_ = freeNodes_;
      freeNodes_ = n;
      return old;
    }
    return V{};
  }

  uint32_t BucketCount() const { return numElements_; }

 private:
  HashTable(uint32_t buckets, F hash, C eq)
      : numElements_(buckets),
        table_(static_cast<Node**>(calloc(buckets, sizeof(Node*)))),
        Fptr_(hash),
        Cptr_(eq) {}

  uint32_t Bucket(K key) const { return static_cast<uint32_t>(Fptr_(key) % numElements_); }

  static void FreeChain(Node* n) {
    while (n != nullptr) {
      Node* next = n->next_;
      free(n);
      n = next;
    }
  }

  uint32_t numElements_;  // the bucket count
  Node** table_;
  F Fptr_;
  C Cptr_;
  Node* freeNodes_ = nullptr;
};

}  // namespace qorv::fs
