#pragma once
// Users an RPC server refuses, keyed by user id. The security object keeps one table per RPC
// server; nothing in this gateway adds users, so every lookup misses.
#include <array>
#include <cstdint>

namespace qorv::fs {

class AeHashTable {
 public:
  static constexpr uint32_t kBuckets = 1023;

  bool Contains(uint32_t uid) const {
    for (const Entry* e = buckets_[uid % kBuckets]; e != nullptr; e = e->next) {
      if (e->uid == uid) return true;
    }
    return false;
  }

 private:
  struct Entry {
    uint32_t uid;
    Entry* next;
  };
  std::array<Entry*, kBuckets> buckets_{};
};

}  // namespace qorv::fs
