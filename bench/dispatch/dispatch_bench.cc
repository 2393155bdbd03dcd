// Cross-thread post-to-run cost of the dispatcher against a mutex + condition variable +
// std::deque queue, each with one consumer thread that sleeps when it has nothing to do.
//   Throughput: one producer posts a burst of kBurst records and waits until all have run.
//   Latency: one record at a time, posted to a sleeping consumer, until its callback has run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/dispatchThr/DispatchThreaded.h"

namespace qorv::fs {
namespace {

constexpr int kBurst = 1024;
constexpr int kInstance = 1;
using Q = GlobalDispatch::CpuQid;

std::atomic<uint64_t> g_ran{0};
void Count(void*, int) { g_ran.fetch_add(1, std::memory_order_release); }

void WaitFor(uint64_t target) {
  while (g_ran.load(std::memory_order_acquire) < target) {
  }
}

// The dispatcher's consumer: queue 3 of a benchmark-only instance, running forever.
void StartDispatchConsumer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, kInstance);
      g_Dispatch.Dispatch(true);
    }).detach();
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_IOMgr, kInstance);
  });
}

// The baseline: a locked deque of (callback, argument) and one consumer thread.
class LockedQueue {
 public:
  struct Item {
    CallbackFunc* cb;
    void* arg;
  };
  LockedQueue() {
    std::thread([this] { Run(); }).detach();
  }
  void Post(CallbackFunc* cb, void* arg) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> g(mu_);
      wasEmpty = items_.empty();
      items_.push_back({cb, arg});
    }
    if (wasEmpty) {
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      cv_.notify_one();
    }
  }
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return !items_.empty(); });
      Item it = items_.front();
      items_.pop_front();
      g.unlock();
      it.cb(it.arg, 0);
      g.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::atomic<uint64_t> wakeups_{0};
};

LockedQueue& Baseline() {
  static LockedQueue* q = new LockedQueue();  // its thread runs for the whole process
  return *q;
}

// Wake-ups of the consumer per iteration: how often it went to sleep and had to be woken.
void ReportWakeups(benchmark::State& state, uint64_t before, uint64_t after) {
  state.counters["wakeups/iter"] =
      benchmark::Counter(double(after - before) / double(state.iterations()));
}

uint64_t DispatchWakeups() { return g_DispThr[kInstance][GlobalDispatch::CpuQ_FS].WakeupCount(); }

void BM_DispatchThroughput(benchmark::State& state) {
  StartDispatchConsumer();
  std::vector<GlobalDispatchWA> recs(kBurst);
  const uint64_t w0 = DispatchWakeups();
  for (auto _ : state) {
    const uint64_t target = g_ran.load() + kBurst;
    for (auto& r : recs) g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Count, nullptr, 0, 0, &r);
    WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ReportWakeups(state, w0, DispatchWakeups());
}

void BM_LockedDequeThroughput(benchmark::State& state) {
  LockedQueue& q = Baseline();
  const uint64_t w0 = q.Wakeups();
  for (auto _ : state) {
    const uint64_t target = g_ran.load() + kBurst;
    for (int i = 0; i < kBurst; ++i) q.Post(&Count, nullptr);
    WaitFor(target);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ReportWakeups(state, w0, q.Wakeups());
}

void BM_DispatchLatency(benchmark::State& state) {
  StartDispatchConsumer();
  GlobalDispatchWA rec;
  const uint64_t w0 = DispatchWakeups();
  for (auto _ : state) {
    const uint64_t target = g_ran.load() + 1;
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Count, nullptr, 0, 0, &rec);
    WaitFor(target);
  }
  ReportWakeups(state, w0, DispatchWakeups());
}

void BM_LockedDequeLatency(benchmark::State& state) {
  LockedQueue& q = Baseline();
  const uint64_t w0 = q.Wakeups();
  for (auto _ : state) {
    const uint64_t target = g_ran.load() + 1;
    q.Post(&Count, nullptr);
    WaitFor(target);
  }
  ReportWakeups(state, w0, q.Wakeups());
}

BENCHMARK(BM_DispatchThroughput)->UseRealTime();
BENCHMARK(BM_LockedDequeThroughput)->UseRealTime();
BENCHMARK(BM_DispatchLatency)->UseRealTime();
BENCHMARK(BM_LockedDequeLatency)->UseRealTime();

}  // namespace
}  // namespace qorv::fs
