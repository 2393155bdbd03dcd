// LRU: the one cache container of the NFS server. A map from a key pointer K to a value
// pointer V with a fixed number of slots allocated once, least-recently-used replacement, an
// optional lifetime per entry (whole seconds of the cache clock), pinning (an entry taken out
// of the replacement order while a cluster request fills it), a first-in-first-out list of
// callers waiting because every slot is pinned, and the reserve-then-fill protocol of the
// duplicate-request cache (PopLRU, PopulateEntry).
//
// Ownership: the cache stores the key pointer, not a copy: the key must live as long as a slot
// holds it (callers embed it in the value). The cache never frees keys or values: every value
// that leaves it (displaced, overwritten, removed) is handed back to the caller.
//
// Expired entries are never removed eagerly: they stay keyed until displaced, overwritten or
// removed. Nothing allocates after Create.
//
// REQUIRES: every call on dispatch queue 3 (no locks). Broken preconditions are fatal.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "fs/common/util/clock_seam.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/cache/LruWaitList.h"

namespace qorv::fs {

enum EntryState : uint8_t {
  Entry_NotInitialized = 0,  // free slot
  Entry_Filling = 1,         // reserved by PopLRU, value being produced
  Entry_AddedToWaitQ = 2,    // PopLRU: an earlier call for the key is still producing it
  Entry_Filled = 3,          // holds a value
  Entry_UnSupportedOp = 4,   // PopLRU on a cache without a lifetime
  Entry_NoSpaceInLRU = 5,    // PopLRU: every slot is being filled or still valid
  Entry_Max = 7,
};

// Slot indexes are 25 bits wide and slot 0 means "none".
constexpr uint32_t kLruMaxCapacity = (1u << 25) - 1;

// The bucket count for a capacity: capacity x 1.2 truncated, then raised to the next number
// that passes the cache's primality rule (0 stays 0).
uint32_t LruBucketCount(uint32_t capacity);

// x mod d for a fixed d, by multiplication: a division would be the slowest step of a lookup.
// Exact for every 64-bit x and every d of 1 or more.
class FastModulo {
 public:
  FastModulo() = default;
  explicit FastModulo(uint64_t d) : m_(~static_cast<unsigned __int128>(0) / d + 1), d_(d) {}
  uint64_t Of(uint64_t x) const {
    using U128 = unsigned __int128;
    const U128 low = m_ * x;
    const U128 bottom = (static_cast<U128>(static_cast<uint64_t>(low)) * d_) >> 64;
    const U128 top = (low >> 64) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  unsigned __int128 m_ = 0;
  uint64_t d_ = 1;
};

struct LRUIterator {
  uint32_t nextIndex = 0;
};
struct HashTableIterator {
  uint32_t nextHashIndex = 0;
  uint32_t nextEntryIndex = 0;
};

// One slot per cache line: a lookup touches the slot and its list neighbours, and a slot that
// straddled two lines would double those misses (measured: about 1.6 times slower lookups).
// The line has room for the key's hash, which spares dereferencing the keys of other entries
// in the bucket.
template <class K, class V>
struct alignas(64) LRUEntry {
  K key_;    // null in a free slot
  V value_;
  union {
    time_t expiry_;  // Entry_Filled: the last second in which the entry is valid
    time_t init_;    // Entry_Filling: the second in which it was reserved
  } time_u;
  uint64_t hash_;  // HashFunc_ of key_ while keyed
  uint64_t state_ : 3;
  uint64_t refCount_ : 6;  // always 0 here
  uint64_t hashPrev_ : 25;
  uint64_t hashNext_ : 25;
  uint64_t lruPrev_ : 25;  // towards the most recent end
  uint64_t lruNext_ : 25;  // towards the least recent end
  uint64_t entryInLru_ : 1;
};

template <class K, class V, class F, class C>
class LRU {
 public:
  using Entry = LRUEntry<K, V>;

  // A cache of capacity entries (stale seconds 0: entries never expire; minPopPercent: see
  // PopulateEntry, 0 for every cache but the duplicate-request cache). Null when the capacity
  // is outside 1..kLruMaxCapacity or memory is short. The caller owns the result.
  static LRU* Create(uint32_t capacity, F hash, C eq, uint32_t staleSecs, float minPopPercent) {
    if (capacity == 0 || capacity > kLruMaxCapacity) return nullptr;
    LRU* c = new (std::nothrow) LRU(hash, eq);
    if (c == nullptr) return nullptr;
    if (!c->Init(capacity, staleSecs, minPopPercent)) {
      delete c;
      return nullptr;
    }
    return c;
  }

  ~LRU() {
    free(entries_);
    free(hashTable_);
  }
  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

  // The key's value, or null when absent. A listed entry that is not (or no longer) valid
  // reads as absent but stays keyed; a valid listed entry becomes the most recent. A pinned
  // entry is returned whatever its state and age, and does not move.
  V Get(K key) {
    const uint32_t i = FindEntry(key, nullptr);
    if (i == 0) return nullptr;
    Entry& e = entries_[i];
    if (e.entryInLru_) {
      if (staleTime_ != 0 && !IsValid(e, Now())) return nullptr;
      MoveToHead(i);
    }
    return e.value_;
  }

  // Put(key, value, true, ...) without a wait record.
  V Put(K key, V value) { return Put(key, value, true, nullptr, nullptr, nullptr, nullptr); }

  // Stores value under key and returns the value it displaced or overwrote (null when none).
  // A present key's slot must be listed; its value is replaced. An absent key takes the least
  // recently used listed slot (free slots first). The entry's lifetime starts again. With
  // putInLru the slot becomes the most recent, else it is pinned. When every slot is pinned the
  // caller must give isCacheFull, restartCb and wa: *isCacheFull is set, the caller is queued
  // and restartCb(cbarg, 0) is posted to queue 3 after some slot is unpinned; null is returned.
  V Put(K key, V value, bool putInLru, CallbackFunc* restartCb, void* cbarg, bool* isCacheFull,
        LruWaitListWA* wa) {
    if (isCacheFull != nullptr) *isCacheFull = false;
    uint32_t bucket = 0;
    uint32_t eIndex = FindEntry(key, &bucket);
    V old = nullptr;
    if (eIndex != 0) {
      QORV_ASSERT(EntryInLru(eIndex) == true);
      old = entries_[eIndex].value_;
      entries_[eIndex].key_ = key;
      entries_[eIndex].value_ = value;
    } else {
      eIndex = tail_;
      if (eIndex == 0) {
        QORV_ASSERT(isCacheFull != nullptr);
        QORV_ASSERT(restartCb != nullptr);
        QORV_ASSERT(wa != nullptr);
        *isCacheFull = true;
        wa->restartCb = restartCb;
        wa->cbarg = cbarg;
        waitList_.Append(wa);
        return nullptr;
      }
      old = ReKey(eIndex, key, value, bucket);
    }
    const uint32_t i = eIndex;
    Entry& e = entries_[i];
    e.state_ = Entry_Filled;
    if (staleTime_ != 0) e.time_u.expiry_ = Now() + staleTime_;
    e.refCount_ = 0;
    if (putInLru) {
      MoveToHead(i);
    } else {
      RemoveFromLru(i);
    }
    return old;
  }

  // Removes the key and returns its value (null when absent). Its slot must be listed; it
  // becomes free and moves to the tail, so the next new key takes it first.
  V Remove(K key) {
    const uint32_t eIndex = FindEntry(key, nullptr);
    if (eIndex == 0) return nullptr;
    QORV_ASSERT(EntryInLru(eIndex) == true);
    const uint32_t i = eIndex;
    Entry& e = entries_[i];
    V old = e.value_;
    DropEntryFromHashChain(i);
    e.key_ = nullptr;
    e.value_ = nullptr;
    e.time_u.expiry_ = 0;
    e.state_ = Entry_NotInitialized;
    e.refCount_ = 0;
    MoveToTail(i);
    return old;
  }

  // Whether the key's slot is listed (false for an absent key).
  bool EntryInLru(K key) {
    const uint32_t i = FindEntry(key, nullptr);
    return i != 0 && EntryInLru(i);
  }

  // Pins the key's slot. REQUIRES: the key is present and listed.
  void RemoveFromLru(K key) {
    const uint32_t eIndex = FindEntry(key, nullptr);
    QORV_ASSERT(eIndex != 0);
    QORV_ASSERT(EntryInLru(eIndex) == true);
    RemoveFromLru(eIndex);
  }

  // Unpin the key's slot at the most or the least recent end, restart its lifetime, and post
  // the restart of the oldest waiter. REQUIRES: the key is present and pinned.
  void AddToLruHead(K key) { Unpin(key, true); }
  void AddToLruTail(K key) { Unpin(key, false); }

  // A new lifetime: every listed filled entry's expiry moves by (new - old) seconds (when the
  // old lifetime was 0 its entries had none: they get new seconds from now). Pinned entries
  // keep theirs.
  void UpdateStaleTime(uint32_t secs) {
    if (secs == staleTime_) return;
    const int64_t shift = static_cast<int64_t>(secs) - static_cast<int64_t>(staleTime_);
    const time_t now = Now();
    for (uint32_t i = head_; i != 0; i = entries_[i].lruNext_) {
      Entry& e = entries_[i];
      if (e.key_ == nullptr || e.state_ != Entry_Filled) continue;
      e.time_u.expiry_ = staleTime_ == 0 ? now + secs : e.time_u.expiry_ + shift;
    }
    staleTime_ = secs;
  }
  uint32_t StaleTime() const { return staleTime_; }

  // Walk of the listed keyed entries, most recent first. The cursor already points past the
  // entry returned, so the caller may remove it before asking for the next.
  void InitIterator(LRUIterator* it) const { it->nextIndex = head_; }
  bool GetNextKeyValue(LRUIterator* it, K* key, V* value) const {
    uint32_t i = it->nextIndex;
    while (i != 0 && entries_[i].key_ == nullptr) i = entries_[i].lruNext_;
    if (i == 0) {
      it->nextIndex = 0;
      *key = nullptr;
      *value = nullptr;
      return false;
    }
    it->nextIndex = entries_[i].lruNext_;
    *key = entries_[i].key_;
    *value = entries_[i].value_;
    return true;
  }

  // Walk of every keyed entry, listed or pinned, bucket by bucket; removal as above.
  void InitIterator(HashTableIterator* it) const {
    it->nextHashIndex = 0;
    it->nextEntryIndex = 0;
    AdvanceToBucket(it, 0);
  }
  bool GetNextKeyValue(HashTableIterator* it, K* key, V* value) const {
    const uint32_t i = it->nextEntryIndex;
    if (i == 0) {
      *key = nullptr;
      *value = nullptr;
      return false;
    }
    if (entries_[i].hashNext_ != 0) {
      it->nextEntryIndex = entries_[i].hashNext_;
    } else {
      AdvanceToBucket(it, it->nextHashIndex + 1);
    }
    *key = entries_[i].key_;
    *value = entries_[i].value_;
    return true;
  }

  // Reserves a slot for a value still being produced. *flags and the result:
  //   Entry_UnSupportedOp (4), null: the cache has no lifetime;
  //   Entry_AddedToWaitQ (2), null: the key's slot is still being filled by an earlier call;
  //   Entry_Filled (3), null: the key holds a valid value, in *ret (the cache keeps it);
  //   0, the slot: reserved, key and value stored; *ret is the value it displaced (the caller
  //      frees it; null for a free slot). A key's own slot is taken over when it expired, was
  //      never filled, or replace is set; else the least recent slot that is neither being
  //      filled nor valid;
  //   Entry_NoSpaceInLRU (5), null: no such slot.
  // cb and arg are accepted for the interface's sake; no cache queues callers on a slot.
  void* PopLRU(K key, V value, int* flags, V* ret, bool replace, CallbackFunc* cb, void* arg) {
    *flags = 0;
    *ret = nullptr;
    if (staleTime_ == 0) {
      *flags = Entry_UnSupportedOp;
      return nullptr;
    }
    const time_t now = Now();
    uint32_t bucket = 0;
    uint32_t i = FindEntry(key, &bucket);
    if (i != 0) {
      Entry& e = entries_[i];
      if (e.entryInLru_) MoveToHead(i);
      if (e.state_ == Entry_Filling) {
        *flags = Entry_AddedToWaitQ;
        return nullptr;
      }
      *ret = e.value_;
      if (!replace && IsValid(e, now)) {
        *flags = Entry_Filled;
        return nullptr;
      }
      e.key_ = key;
      e.value_ = value;
    } else {
      for (i = tail_; i != 0; i = entries_[i].lruPrev_) {
        const Entry& e = entries_[i];
        if (e.state_ != Entry_Filling && !IsValid(e, now)) break;
      }
      if (i == 0) {
        *flags = Entry_NoSpaceInLRU;
        return nullptr;
      }
      *ret = ReKey(i, key, value, bucket);
      MoveToHead(i);
    }
    Entry& e = entries_[i];
    e.time_u.init_ = now;
    e.state_ = Entry_Filling;
    e.refCount_ = 0;
    return &e;
  }

  // Completes a reservation of PopLRU (the value is already stored). An entry produced within
  // the minimum pop time of its reservation stays valid only for the rest of the current
  // second; one that took longer (or any, without a minimum) for the whole lifetime.
  void PopulateEntry(void* entry, V) {
    Entry& e = *static_cast<Entry*>(entry);
    const time_t now = Now();
    const bool slow = minPopTime_ == 0 || now - e.time_u.init_ > static_cast<time_t>(minPopTime_);
    e.time_u.expiry_ = slow ? now + staleTime_ : now;
    e.refCount_ = 0;
    e.state_ = Entry_Filled;
  }

  // Whether some slot is listed (a new key can be stored without waiting).
  bool HasListedSlot() const { return tail_ != 0; }
  uint32_t Capacity() const { return maxElements_ - 1; }
  uint32_t NumElements() const { return numElements_; }
  uint32_t BucketCount() const { return hashTableSz_; }
  uint32_t MinPopTime() const { return minPopTime_; }

 private:
  LRU(F hash, C eq) : HashFunc_(hash), CompFunc_(eq) {}

  bool Init(uint32_t capacity, uint32_t staleSecs, float minPopPercent) {
    maxElements_ = capacity + 1;
    staleTime_ = staleSecs;
    minPopTime_ = minPopPercent == 0.0f
                      ? 0
                      : static_cast<uint32_t>(static_cast<float>(staleSecs) * minPopPercent);
    hashTableSz_ = LruBucketCount(capacity);
    bucketOf_ = FastModulo(hashTableSz_);
    // Every slot is written below, so zeroing them up front costs nothing more.
    const size_t bytes = size_t{maxElements_} * sizeof(Entry);
    entries_ = static_cast<Entry*>(aligned_alloc(alignof(Entry), bytes));
    if (entries_ != nullptr) memset(static_cast<void*>(entries_), 0, bytes);
    hashTable_ = static_cast<uint32_t*>(calloc(hashTableSz_, sizeof(uint32_t)));
    if (entries_ == nullptr || hashTable_ == nullptr) return false;
    for (uint32_t k = 1; k <= capacity; ++k) {
      entries_[k].lruPrev_ = k - 1;
      entries_[k].lruNext_ = k == capacity ? 0 : k + 1;
      entries_[k].entryInLru_ = 1;
    }
    head_ = 1;
    tail_ = capacity;
    return true;
  }

  static time_t Now() { return CacheClockNow(); }

  bool IsValid(const Entry& e, time_t now) const {
    return e.state_ == Entry_Filled && now <= e.time_u.expiry_;
  }
  bool EntryInLru(uint32_t i) const { return entries_[i].entryInLru_ != 0; }

  // The slot of the most recently inserted entry equal to key, or 0; *bucket gets the key's
  // bucket when asked for.
  uint32_t FindEntry(K key, uint32_t* bucket) const {
    const uint64_t h = HashFunc_(key);
    const uint32_t b = static_cast<uint32_t>(bucketOf_.Of(h));
    if (bucket != nullptr) *bucket = b;
    for (uint32_t i = hashTable_[b]; i != 0; i = entries_[i].hashNext_) {
      if (entries_[i].hash_ == h && CompFunc_(key, entries_[i].key_)) return i;
    }
    return 0;
  }

  // Gives slot i the new key and value at the front of bucket b; returns the value it held.
  V ReKey(uint32_t i, K key, V value, uint32_t b) {
    Entry& e = entries_[i];
    V old = e.value_;
    if (e.key_ != nullptr) DropEntryFromHashChain(i);
    e.key_ = key;
    e.value_ = value;
    e.hash_ = HashFunc_(key);
    e.hashPrev_ = 0;
    e.hashNext_ = hashTable_[b];
    if (hashTable_[b] != 0) entries_[hashTable_[b]].hashPrev_ = i;
    hashTable_[b] = i;
    ++numElements_;
    return old;
  }

  void DropEntryFromHashChain(uint32_t i) {
    Entry& e = entries_[i];
    if (e.hashPrev_ != 0) {
      entries_[e.hashPrev_].hashNext_ = e.hashNext_;
    } else {
      hashTable_[static_cast<uint32_t>(bucketOf_.Of(e.hash_))] = e.hashNext_;
    }
    if (e.hashNext_ != 0) entries_[e.hashNext_].hashPrev_ = e.hashPrev_;
    e.hashPrev_ = 0;
    e.hashNext_ = 0;
    --numElements_;
  }

  // Takes listed slot i out of the list (it becomes pinned).
  void RemoveFromLru(uint32_t i) {
    Entry& e = entries_[i];
    if (e.lruPrev_ != 0) {
      entries_[e.lruPrev_].lruNext_ = e.lruNext_;
    } else {
      QORV_ASSERT(i == head_);
      head_ = e.lruNext_;
    }
    if (e.lruNext_ != 0) {
      entries_[e.lruNext_].lruPrev_ = e.lruPrev_;
    } else {
      tail_ = e.lruPrev_;
    }
    e.lruPrev_ = 0;
    e.lruNext_ = 0;
    e.entryInLru_ = 0;
  }

  void LinkAtHead(uint32_t i) {
    Entry& e = entries_[i];
    e.lruPrev_ = 0;
    e.lruNext_ = head_;
    if (head_ != 0) {
      entries_[head_].lruPrev_ = i;
    } else {
      QORV_ASSERT(tail_ == 0);
      tail_ = i;
    }
    head_ = i;
    e.entryInLru_ = 1;
  }

  void LinkAtTail(uint32_t i) {
    Entry& e = entries_[i];
    e.lruNext_ = 0;
    e.lruPrev_ = tail_;
    if (tail_ != 0) {
      entries_[tail_].lruNext_ = i;
    } else {
      QORV_ASSERT(head_ == 0);
      head_ = i;
    }
    tail_ = i;
    e.entryInLru_ = 1;
  }

  // REQUIRES: slot i is listed. The hot path of every hit, so written out: i is not the head,
  // hence it has a predecessor and the list another member.
  void MoveToHead(uint32_t i) {
    if (i == head_) return;
    Entry& e = entries_[i];
    const uint32_t prev = e.lruPrev_;
    const uint32_t next = e.lruNext_;
    entries_[prev].lruNext_ = next;
    if (next != 0) {
      entries_[next].lruPrev_ = prev;
    } else {
      tail_ = prev;
    }
    entries_[head_].lruPrev_ = i;
    e.lruPrev_ = 0;
    e.lruNext_ = head_;
    head_ = i;
  }

  void MoveToTail(uint32_t i) {
    if (i == tail_) return;
    RemoveFromLru(i);
    LinkAtTail(i);
  }

  void Unpin(K key, bool atHead) {
    const uint32_t eIndex = FindEntry(key, nullptr);
    QORV_ASSERT(eIndex != 0);
    QORV_ASSERT(EntryInLru(eIndex) == false);
    if (staleTime_ != 0) entries_[eIndex].time_u.expiry_ = Now() + staleTime_;
    if (atHead) {
      LinkAtHead(eIndex);
    } else {
      LinkAtTail(eIndex);
    }
    WakeupOneWaiterForLruEntry();
  }

  void WakeupOneWaiterForLruEntry() {
    if (LruWaitListWA* w = waitList_.PopFront()) LruWaitList::PostRestart(w);
  }

  // Points the cursor at the first slot of the first non-empty bucket from b on.
  void AdvanceToBucket(HashTableIterator* it, uint32_t b) const {
    while (b < hashTableSz_ && hashTable_[b] == 0) ++b;
    it->nextHashIndex = b;
    it->nextEntryIndex = b < hashTableSz_ ? hashTable_[b] : 0;
  }

  uint32_t maxElements_ = 0;  // capacity + 1: slot 0 is never used
  uint32_t numElements_ = 0;  // keyed slots
  LruWaitList waitList_;
  uint32_t head_ = 0;  // most recently used listed slot
  uint32_t tail_ = 0;  // least recently used listed slot
  uint32_t staleTime_ = 0;
  uint32_t minPopTime_ = 0;
  F HashFunc_;
  C CompFunc_;
  Entry* entries_ = nullptr;
  uint32_t hashTableSz_ = 0;
  uint32_t* hashTable_ = nullptr;
  FastModulo bucketOf_;  // hash modulo hashTableSz_
};

}  // namespace qorv::fs
