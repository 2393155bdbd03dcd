// The NFS server's cache and pool costs beside their usual standard-library stand-ins, in one
// run:
//   LRU Get and Put (a file-handle keyed cache with a lifetime, as the attribute and fid
//   caches are) against std::unordered_map<handle, list iterator> + std::list of entries, with
//   the same lifetime check and move-to-front on a hit and eviction of the least recent entry
//   on a miss (map node freed and a new one inserted, list node reused);
//   pool take/return of a request-handle slot and of a 128 KiB data buffer against new/delete
//   of the same storage, and a typed handle's AllocObject/FreeObject against new/delete of
//   the same type (its construction is paid on both sides).
// Each benchmark walks its keys in a fixed random order and reads the value each Get returns;
// Arg is the number of entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <memory>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"

namespace qorv::fs {
namespace {

constexpr uint32_t kLifetime = 3600;

struct Value {
  NFSFileHandle key;
  uint64_t payload;
};
using HandleLru = LRU<const NFSFileHandle*, Value*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;

// The baseline.
struct HandleHashStd {
  size_t operator()(const NFSFileHandle& h) const { return NFSHandleHash(&h); }
};
struct HandleEqStd {
  bool operator()(const NFSFileHandle& a, const NFSFileHandle& b) const {
    return NFSHandleEq(&a, &b);
  }
};
class MapListLru {
 public:
  explicit MapListLru(size_t capacity) : capacity_(capacity) { map_.reserve(capacity); }
  Value* Get(const NFSFileHandle& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    if (CacheClockNow() > it->second->expiry) return nullptr;
    list_.splice(list_.begin(), list_, it->second);
    return it->second->value;
  }
  Value* Put(const NFSFileHandle& k, Value* v) {
    const time_t expiry = CacheClockNow() + kLifetime;
    auto it = map_.find(k);
    if (it != map_.end()) {
      Value* old = it->second->value;
      it->second->value = v;
      it->second->expiry = expiry;
      list_.splice(list_.begin(), list_, it->second);
      return old;
    }
    Value* old = nullptr;
    if (list_.size() == capacity_) {
      auto last = std::prev(list_.end());
      old = last->value;
      map_.erase(last->key);
      *last = {k, v, expiry};
      list_.splice(list_.begin(), list_, last);
    } else {
      list_.push_front({k, v, expiry});
    }
    map_.emplace(k, list_.begin());
    return old;
  }

 private:
  struct Entry {
    NFSFileHandle key;
    Value* value;
    time_t expiry;
  };
  size_t capacity_;
  std::list<Entry> list_;
  std::unordered_map<NFSFileHandle, std::list<Entry>::iterator, HandleHashStd, HandleEqStd> map_;
};

// 2 x n distinct values (the second half misses and displaces), a random walk of indexes, and
// for Get the walk's keys as copies in a request's own memory (as a handle decoded from a call
// is), read in sequence.
struct Workload {
  static constexpr size_t kWalk = 1 << 16;
  explicit Workload(size_t n) : values(2 * n), order(kWalk), probes(kWalk) {
    for (size_t i = 0; i < values.size(); ++i) {
      MakeFileHandle(static_cast<uint32_t>(2049 + i % 7), static_cast<uint32_t>(i),
                     static_cast<uint32_t>(i * 13), 0x9ad3dc00, &values[i].key, 0);
      values[i].payload = i;
    }
    std::mt19937 rng(42);
    for (size_t i = 0; i < kWalk; ++i) {
      order[i] = static_cast<uint32_t>(rng() % n);
      probes[i] = values[order[i]].key;
    }
  }
  std::vector<Value> values;
  std::vector<uint32_t> order;
  std::vector<NFSFileHandle> probes;
};

// The LRU behind the baseline's interface; the key it stores is the value's own.
class LruAdapter {
 public:
  explicit LruAdapter(size_t capacity)
      : c_(HandleLru::Create(static_cast<uint32_t>(capacity), {}, {}, kLifetime, 0)) {}
  Value* Get(const NFSFileHandle& k) { return c_->Get(&k); }
  Value* Put(const NFSFileHandle& k, Value* v) { return c_->Put(&k, v); }

 private:
  std::unique_ptr<HandleLru> c_;
};

template <class Cache>
void BM_Get(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Workload w(n);
  Cache c(n);
  for (size_t i = 0; i < n; ++i) c.Put(w.values[i].key, &w.values[i]);
  size_t at = 0;
  for (auto _ : state) {
    // Every caller reads the value it got; the LRU's keys live in their values, so the lookup
    // has already brought it in, while the baseline's key sits in its own node.
    const Value* v = c.Get(w.probes[at++ & (Workload::kWalk - 1)]);
    benchmark::DoNotOptimize(v != nullptr ? v->payload : 0);
  }
  state.SetItemsProcessed(state.iterations());
}

// Puts alternate between a present key (overwrite) and an absent one (displacement).
template <class Cache>
void BM_Put(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Workload w(n);
  Cache c(n);
  for (size_t i = 0; i < n; ++i) c.Put(w.values[i].key, &w.values[i]);
  size_t at = 0;
  for (auto _ : state) {
    Value& v = w.values[w.order[at & (Workload::kWalk - 1)] + (at & 1) * n];
    ++at;
    benchmark::DoNotOptimize(c.Put(v.key, &v));
  }
  state.SetItemsProcessed(state.iterations());
}

// Takes and returns a burst of objects each iteration (a call holds a few at once).
constexpr int kBurst = 4;

template <class T, class Take, class Give>
void Burst(benchmark::State& state, Take take, Give give) {
  T* held[kBurst];
  for (auto _ : state) {
    for (auto& h : held) h = take();
    benchmark::DoNotOptimize(held);
    for (auto* h : held) give(h);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void SetUpRequestPool() {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
  requestHandles.Init(0, true, nullptr, 64);
}

void BM_PoolRequestSlot(benchmark::State& state) {
  SetUpRequestPool();
  Burst<RequestHandle>(state, [] { return requestHandles.GetBuffer(); },
                       [](RequestHandle* h) { requestHandles.FreeBuffer(h); });
}

void BM_NewDeleteRequestSlot(benchmark::State& state) {
  Burst<RequestHandle>(state, [] { return new RequestHandle; }, [](RequestHandle* h) { delete h; });
}

void BM_PoolDataBuffer(benchmark::State& state) {
  dataHandles.Init(0, false, nullptr, 16);
  Burst<ReadWriteBuffer>(state, [] { return ReadWriteBuffer::AllocObject(0); },
                         [](ReadWriteBuffer* b) { ReadWriteBuffer::FreeObject(b); });
}

void BM_NewDeleteDataBuffer(benchmark::State& state) {
  Burst<ReadWriteBuffer>(state, [] { return new ReadWriteBuffer; },
                         [](ReadWriteBuffer* b) { delete b; });
}

void BM_AllocObjectTempHandle(benchmark::State& state) {
  SetUpRequestPool();
  Burst<TempHandle>(state, [] { return TempHandle::AllocObject(TempProcId); },
                    [](TempHandle* h) { TempHandle::FreeObject(h); });
}

void BM_NewDeleteTempHandle(benchmark::State& state) {
  Burst<TempHandle>(state, [] { return new TempHandle; }, [](TempHandle* h) { delete h; });
}

BENCHMARK_TEMPLATE(BM_Get, LruAdapter)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_Get, MapListLru)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_Put, LruAdapter)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_Put, MapListLru)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PoolRequestSlot);
BENCHMARK(BM_NewDeleteRequestSlot);
BENCHMARK(BM_PoolDataBuffer);
BENCHMARK(BM_NewDeleteDataBuffer);
BENCHMARK(BM_AllocObjectTempHandle);
BENCHMARK(BM_NewDeleteTempHandle);

}  // namespace
}  // namespace qorv::fs
