// The LRU template on a fake cache clock: replacement order against a reference model,
// lifetimes, pins with waiting callers and their posted restarts, the reserve-then-fill
// protocol, both walks, the refused capacities and preconditions, and that nothing allocates
// after construction.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "nfsd_cache/alloc_counter.h"

namespace qorv::fs {
namespace {

struct Item {
  uint64_t key;
  int value;
};
using Cache = LRU<const uint64_t*, Item*, KeyFn<Uint64PtrHash>, KeyFn<Uint64PtrEq>>;

time_t fakeNow = 1000000;
time_t FakeClock() { return fakeNow; }

class LruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
    fakeNow = 1000000;
    SetCacheClock(FakeClock);
    for (uint64_t k = 0; k < kItems; ++k) items_[k] = {k, static_cast<int>(k)};
  }
  void TearDown() override {
    while (g_Dispatch.Dispatch(false)) {
    }
    SetCacheClock(nullptr);
  }

  std::unique_ptr<Cache> Make(uint32_t capacity, uint32_t stale, float minPop = 0) {
    return std::unique_ptr<Cache>(Cache::Create(capacity, {}, {}, stale, minPop));
  }
  Item* I(uint64_t k) { return &items_[k]; }
  const uint64_t* K(uint64_t k) { return &items_[k].key; }
  // An equal key at another address: the cache compares keys, not pointers.
  const uint64_t* Probe(uint64_t k) {
    probe_ = k;
    return &probe_;
  }

  static constexpr uint64_t kItems = 64;
  Item items_[kItems];
  uint64_t probe_ = 0;
};

// The bucket of a key is its hash modulo the bucket count, however it is computed.
TEST(FastModuloTest, EqualsTheRemainder) {
  std::mt19937_64 rng(3);
  const uint64_t edges[] = {0, 1, 2, 0xffffffff, 0x100000000, ~uint64_t{0}, ~uint64_t{0} - 1};
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{157}, uint64_t{1229},
                     uint64_t{737281}, uint64_t{40265327}, uint64_t{0xffffffff},
                     uint64_t{0x100000001}, rng(), ~uint64_t{0}}) {
    const FastModulo mod(d);
    for (uint64_t x : edges) ASSERT_EQ(mod.Of(x), x % d) << x << " mod " << d;
    for (uint64_t x : {d - 1, d, d + 1, 2 * d - 1}) ASSERT_EQ(mod.Of(x), x % d) << x << " mod " << d;
    for (int i = 0; i < 20000; ++i) {
      const uint64_t x = rng();
      ASSERT_EQ(mod.Of(x), x % d) << x << " mod " << d;
    }
  }
}

TEST_F(LruTest, CapacitiesOutsideTheSlotIndexesAreRefused) {
  EXPECT_EQ(Make(0, 0), nullptr);
  EXPECT_EQ(Make(kLruMaxCapacity + 1, 0), nullptr);
  auto one = Make(1, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Capacity(), 1u);
  auto c = Make(128, 3600);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->BucketCount(), 157u);
}

// Put, Get and Remove against a reference: a list in recency order with the capacity bound.
TEST_F(LruTest, ReplacementFollowsAReferenceModel) {
  constexpr uint32_t kCap = 8;
  auto c = Make(kCap, 0);
  std::list<uint64_t> model;  // most recent first
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t k = rng() % 20;
    const auto at = std::find(model.begin(), model.end(), k);
    switch (rng() % 3) {
      case 0: {  // Put: the displaced value is the model's least recent, or the old value
        Item* got = c->Put(K(k), I(k));
        Item* want = nullptr;
        if (at != model.end()) {
          want = I(k);
          model.erase(at);
        } else if (model.size() == kCap) {
          want = I(model.back());
          model.pop_back();
        }
        model.push_front(k);
        ASSERT_EQ(got, want) << "step " << step;
        break;
      }
      case 1: {
        Item* got = c->Get(Probe(k));
        ASSERT_EQ(got, at != model.end() ? I(k) : nullptr) << "step " << step;
        if (at != model.end()) model.splice(model.begin(), model, at);
        break;
      }
      default: {
        Item* got = c->Remove(Probe(k));
        ASSERT_EQ(got, at != model.end() ? I(k) : nullptr) << "step " << step;
        if (at != model.end()) model.erase(at);
      }
    }
    ASSERT_EQ(c->NumElements(), model.size());
  }
  // The list walk sees the model's order.
  LRUIterator it;
  c->InitIterator(&it);
  const uint64_t* key;
  Item* value;
  for (uint64_t k : model) {
    ASSERT_TRUE(c->GetNextKeyValue(&it, &key, &value));
    EXPECT_EQ(*key, k);
  }
  EXPECT_FALSE(c->GetNextKeyValue(&it, &key, &value));
}

TEST_F(LruTest, FreeSlotsAreUsedFirstAndARemovedSlotIsReused) {
  auto c = Make(3, 0);
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(c->Put(K(k), I(k)), nullptr);
  EXPECT_EQ(c->Remove(K(1)), I(1));
  EXPECT_EQ(c->Remove(K(1)), nullptr);
  EXPECT_EQ(c->Put(K(5), I(5)), nullptr);  // takes the removed slot
  EXPECT_EQ(c->Put(K(6), I(6)), I(0));     // then the least recent
}

TEST_F(LruTest, ExpiredEntriesReadAsAbsentButStay) {
  auto c = Make(4, 10);
  c->Put(K(1), I(1));
  fakeNow += 10;
  EXPECT_EQ(c->Get(K(1)), I(1));  // the last valid second
  fakeNow += 1;
  EXPECT_EQ(c->Get(K(1)), nullptr);
  EXPECT_EQ(c->NumElements(), 1u);
  EXPECT_EQ(c->Put(K(1), I(2)), I(1));  // the stale value comes back to its owner
  EXPECT_EQ(c->Get(K(1)), I(2));        // with a fresh lifetime
  fakeNow += 10;
  EXPECT_EQ(c->Get(K(1)), I(2));
  // Use does not renew: only Put and unpinning do.
  fakeNow += 1;
  EXPECT_EQ(c->Get(K(1)), nullptr);
}

TEST_F(LruTest, PinnedEntriesAreNeverDisplacedAndIgnoreExpiry) {
  auto c = Make(2, 10);
  c->Put(K(1), I(1), false, nullptr, nullptr, nullptr, nullptr);  // pinned at once
  EXPECT_FALSE(c->EntryInLru(K(1)));
  c->Put(K(2), I(2));
  EXPECT_EQ(c->Put(K(3), I(3)), I(2));
  EXPECT_EQ(c->Put(K(4), I(4)), I(3));
  fakeNow += 100;
  EXPECT_EQ(c->Get(K(1)), I(1));
  c->AddToLruTail(K(1));  // the next to go, with a fresh lifetime
  EXPECT_TRUE(c->EntryInLru(K(1)));
  EXPECT_EQ(c->Get(Probe(1)), I(1));
  EXPECT_EQ(c->Put(K(5), I(5)), I(4));  // the Get made 1 the most recent
}

int restarts[4];
void Restart(void* arg, int err) {
  EXPECT_EQ(err, 0);
  ++restarts[reinterpret_cast<intptr_t>(arg)];
}

TEST_F(LruTest, EveryUnpinPostsOneRestartToTheOldestWaiter) {
  auto c = Make(2, 3600);
  for (uint64_t k : {1, 2}) c->Put(K(k), I(k), false, nullptr, nullptr, nullptr, nullptr);
  LruWaitListWA wa[3];
  for (intptr_t w = 0; w < 3; ++w) {
    bool full = false;
    EXPECT_EQ(c->Put(K(10 + w), I(10 + w), true, Restart, reinterpret_cast<void*>(w), &full,
                     &wa[w]),
              nullptr);
    EXPECT_TRUE(full);
  }
  EXPECT_EQ(c->Get(K(10)), nullptr);  // nothing was stored for the waiters
  for (int& r : restarts) r = 0;

  c->AddToLruHead(K(1));
  EXPECT_EQ(restarts[0], 0) << "the restart ran inside the unpinning call";
  while (g_Dispatch.Dispatch(false)) {
  }
  EXPECT_EQ(restarts[0], 1);
  EXPECT_EQ(restarts[1], 0);

  c->RemoveFromLru(K(1));
  c->AddToLruTail(K(1));
  c->AddToLruHead(K(2));
  while (g_Dispatch.Dispatch(false)) {
  }
  EXPECT_EQ(restarts[0], 1);
  EXPECT_EQ(restarts[1], 1);
  EXPECT_EQ(restarts[2], 1);

  // The restarted caller retries from the start and now finds a listed slot.
  bool full = true;
  EXPECT_EQ(c->Put(K(10), I(10), true, Restart, nullptr, &full, &wa[0]), I(1));
  EXPECT_FALSE(full);
}

TEST_F(LruTest, UpdateStaleTimeShiftsListedEntriesInSignedArithmetic) {
  auto c = Make(4, 3600);
  c->Put(K(1), I(1));  // expires at t0 + 3600
  c->Put(K(2), I(2), false, nullptr, nullptr, nullptr, nullptr);  // pinned: keeps t0 + 3600
  fakeNow += 30;
  c->Put(K(3), I(3));  // expires at t0 + 3630
  c->UpdateStaleTime(60);
  EXPECT_EQ(c->StaleTime(), 60u);
  fakeNow += 30;  // t0 + 60: 1's last second
  EXPECT_EQ(c->Get(K(1)), I(1));
  fakeNow += 1;
  EXPECT_EQ(c->Get(K(1)), nullptr);
  EXPECT_EQ(c->Get(K(3)), I(3));
  fakeNow += 30;  // t0 + 91: past 3's t0 + 90
  EXPECT_EQ(c->Get(K(3)), nullptr);
  c->AddToLruHead(K(2));  // unpinning restarts it under the new lifetime
  fakeNow += 60;
  EXPECT_EQ(c->Get(K(2)), I(2));

  c->UpdateStaleTime(3600);  // and back: later again
  fakeNow += 1000;
  EXPECT_EQ(c->Get(K(2)), I(2));
}

TEST_F(LruTest, PopLruReportsEveryOutcome) {
  auto noLife = Make(4, 0);
  int flags = -1;
  Item* ret = I(0);
  EXPECT_EQ(noLife->PopLRU(K(1), I(1), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_UnSupportedOp);
  EXPECT_EQ(ret, nullptr);

  auto c = Make(2, 62, 0.5f);
  EXPECT_EQ(c->MinPopTime(), 31u);
  void* slot = c->PopLRU(K(1), I(1), &flags, &ret, false, nullptr, nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ret, nullptr);
  EXPECT_EQ(c->PopLRU(Probe(1), I(9), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_AddedToWaitQ);  // still being produced: nothing reserved

  fakeNow += 40;  // produced slowly: kept for the whole lifetime
  c->PopulateEntry(slot, I(1));
  fakeNow += 62;
  EXPECT_EQ(c->PopLRU(Probe(1), I(9), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_Filled);
  EXPECT_EQ(ret, I(1));

  void* other = c->PopLRU(K(2), I(2), &flags, &ret, false, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(c->PopLRU(K(3), I(3), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_NoSpaceInLRU);  // one valid, one being filled

  fakeNow += 1;  // 1 expired: its own slot is taken over and its value handed back
  void* again = c->PopLRU(Probe(1), I(7), &flags, &ret, false, nullptr, nullptr);
  EXPECT_EQ(again, slot);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ret, I(1));
  c->PopulateEntry(again, I(7));

  // Produced 3 s after its reservation (below the 31 s minimum): valid for this second only.
  fakeNow += 2;
  c->PopulateEntry(other, I(2));
  EXPECT_EQ(c->PopLRU(K(2), I(2), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_Filled);
  fakeNow += 1;
  EXPECT_EQ(c->PopLRU(K(2), I(8), &flags, &ret, false, nullptr, nullptr), other);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ret, I(2));

  // replace takes a valid entry over as well.
  c->PopulateEntry(other, I(8));
  EXPECT_EQ(c->PopLRU(K(2), I(5), &flags, &ret, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(flags, Entry_Filled);
  EXPECT_EQ(c->PopLRU(K(2), I(5), &flags, &ret, true, nullptr, nullptr), other);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ret, I(8));
}

TEST_F(LruTest, BothWalksAllowRemovingTheEntryJustReturned) {
  auto c = Make(8, 0);
  for (uint64_t k = 1; k <= 6; ++k) c->Put(K(k), I(k));
  c->RemoveFromLru(K(3));  // pinned: only the bucket walk sees it

  LRUIterator lit;
  c->InitIterator(&lit);
  const uint64_t* key;
  Item* value;
  std::vector<uint64_t> seen;
  while (c->GetNextKeyValue(&lit, &key, &value)) {
    seen.push_back(*key);
    if (*key % 2 == 0) c->Remove(key);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{6, 5, 4, 2, 1}));

  HashTableIterator hit;
  c->InitIterator(&hit);
  std::set<uint64_t> all;
  while (c->GetNextKeyValue(&hit, &key, &value)) {
    EXPECT_EQ(value->key, *key);
    all.insert(*key);
    if (*key != 3) c->Remove(key);
  }
  EXPECT_EQ(all, (std::set<uint64_t>{1, 3, 5}));
  EXPECT_EQ(c->NumElements(), 1u);
}

TEST_F(LruTest, NothingAllocatesAfterConstruction) {
  auto c = Make(16, 5, 0.5f);
  auto p = Make(4, 5, 0.5f);
  const uint64_t before = test::AllocationCount();
  for (int round = 0; round < 200; ++round) {
    for (uint64_t k = 0; k < 40; ++k) {
      c->Put(K(k), I(k));
      c->Get(Probe(k / 2));
      if (k % 5 == 0) c->Remove(Probe(k / 3));
    }
    c->RemoveFromLru(K(39));
    c->AddToLruHead(K(39));
    c->UpdateStaleTime(round % 2 == 0 ? 7 : 5);
    LRUIterator it;
    c->InitIterator(&it);
    const uint64_t* key;
    Item* value;
    while (c->GetNextKeyValue(&it, &key, &value)) {
    }
    int flags;
    Item* ret;
    if (void* s = p->PopLRU(K(round % 8), I(0), &flags, &ret, false, nullptr, nullptr)) {
      p->PopulateEntry(s, I(0));
    }
    ++fakeNow;
  }
  EXPECT_EQ(test::AllocationCount(), before);
}

TEST_F(LruTest, BrokenPreconditionsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = Make(2, 0);
  c->Put(K(1), I(1), false, nullptr, nullptr, nullptr, nullptr);
  c->Put(K(2), I(2));
  EXPECT_DEATH(c->Remove(K(1)), "assertion failed: EntryInLru\\(eIndex\\) == true");
  EXPECT_DEATH(c->Put(K(1), I(1)), "assertion failed: EntryInLru\\(eIndex\\) == true");
  EXPECT_DEATH(c->RemoveFromLru(K(9)), "assertion failed: eIndex != 0");
  EXPECT_DEATH(c->AddToLruHead(K(2)), "assertion failed: EntryInLru\\(eIndex\\) == false");
  c->RemoveFromLru(K(2));
  EXPECT_DEATH(c->Put(K(3), I(3)), "assertion failed: isCacheFull != nullptr");
}

}  // namespace
}  // namespace qorv::fs
