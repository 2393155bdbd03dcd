// Cross-thread post-to-run cost of the dispatcher against a mutex + condition variable +
// std::deque queue, each with one consumer thread that sleeps when it has nothing to do.
//   Throughput: one producer posts a burst of kBurst records and waits until all have run.
//   Latency: one record at a time, until its callback has run.
// Each comes in two forms:
//   back to back: the next burst or record follows at once, while the consumer may still be
//     awake (what a busy server sees);
//   FromIdle: before each burst or record the producer waits until the consumer has gone to
//     sleep, and only the time from the first post to the last callback counts (one
//     post-to-idle cycle per iteration, each costing at least one real wake-up).
// wakeups/iter counts the consumer's wake-ups (condition-variable signals) per iteration.
//
// The producer and both consumers are pinned, the producer to one CPU and both consumers to
// another, so that the two queues are measured on the same pair of CPUs: which two CPUs a
// pair of threads lands on changes cross-thread costs more than anything measured here.
// QORV_BENCH_CPUS="producer,consumer" picks them (default: the last two CPUs the process may
// use). Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
// How long a consumer must have been asleep before a FromIdle iteration posts.
constexpr auto kSettle = std::chrono::microseconds(20);

std::atomic<uint64_t> g_ran{0};
void Count(void*, int) { g_ran.fetch_add(1, std::memory_order_release); }

void WaitFor(uint64_t target) {
  while (g_ran.load(std::memory_order_acquire) < target) {
  }
}

// The CPUs of the producer and of the consumers.
struct Cpus {
  int producer = -1;
  int consumer = -1;
};

const Cpus& BenchCpus() {
  static const Cpus c = [] {
    Cpus r;
    if (const char* env = getenv("QORV_BENCH_CPUS")) {
      if (sscanf(env, "%d,%d", &r.producer, &r.consumer) == 2) return r;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return r;
    for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
      if (!CPU_ISSET(i, &set)) continue;
      if (r.consumer < 0) {
        r.consumer = i;
      } else {
        r.producer = i;
        break;
      }
    }
    return r;
  }();
  return c;
}

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void PinProducer() { PinTo(BenchCpus().producer); }

// The dispatcher's consumer: queue 3 of a benchmark-only instance, running forever.
DispatchThreaded& DispatchConsumer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      PinTo(BenchCpus().consumer);
      GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, kInstance);
      g_Dispatch.Dispatch(true);
    }).detach();
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_IOMgr, kInstance);
  });
  return g_DispThr[kInstance][GlobalDispatch::CpuQ_FS];
}

// The baseline: a locked deque of (callback, argument) and one consumer thread.
class LockedQueue {
 public:
  struct Item {
    CallbackFunc* cb;
    void* arg;
  };
  LockedQueue() {
    std::thread([this] {
      PinTo(BenchCpus().consumer);
      Run();
    }).detach();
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
  // True while the consumer waits on the condition variable.
  bool Sleeping() const { return sleeping_.load(std::memory_order_acquire); }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      while (items_.empty()) {
        sleeping_.store(true, std::memory_order_release);
        cv_.wait(g);
        sleeping_.store(false, std::memory_order_relaxed);
      }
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
  std::atomic<bool> sleeping_{false};
};

LockedQueue& Baseline() {
  static LockedQueue* q = new LockedQueue();  // its thread runs for the whole process
  return *q;
}

// The two queues behind one interface, so that every benchmark body serves both.
struct DispatcherQueue {
  DispatchThreaded& q = DispatchConsumer();
  std::vector<GlobalDispatchWA> recs = std::vector<GlobalDispatchWA>(kBurst);
  void Post(int i) { g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Count, nullptr, 0, 0, &recs[i]); }
  uint64_t Wakeups() const { return q.WakeupCount(); }
  // The consumer has passed its idle test (it sleeps, or is about to).
  bool Idle() const { return !q.InDispatch(); }
};

struct BaselineQueue {
  LockedQueue& q = Baseline();
  void Post(int) { q.Post(&Count, nullptr); }
  uint64_t Wakeups() const { return q.Wakeups(); }
  bool Idle() const { return q.Sleeping(); }
};

template <typename Queue>
void WaitUntilAsleep(const Queue& q) {
  while (!q.Idle()) std::this_thread::yield();
  std::this_thread::sleep_for(kSettle);
}

template <typename Queue>
void Throughput(benchmark::State& state, bool fromIdle) {
  PinProducer();
  Queue q;
  const uint64_t w0 = q.Wakeups();
  for (auto _ : state) {
    if (fromIdle) WaitUntilAsleep(q);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = g_ran.load() + kBurst;
    for (int i = 0; i < kBurst; ++i) q.Post(i);
    WaitFor(target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["wakeups/iter"] =
      benchmark::Counter(double(q.Wakeups() - w0) / double(state.iterations()));
}

template <typename Queue>
void Latency(benchmark::State& state, bool fromIdle) {
  PinProducer();
  Queue q;
  const uint64_t w0 = q.Wakeups();
  for (auto _ : state) {
    if (fromIdle) WaitUntilAsleep(q);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = g_ran.load() + 1;
    q.Post(0);
    WaitFor(target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["wakeups/iter"] =
      benchmark::Counter(double(q.Wakeups() - w0) / double(state.iterations()));
}

void BM_DispatchThroughput(benchmark::State& s) { Throughput<DispatcherQueue>(s, false); }
void BM_LockedDequeThroughput(benchmark::State& s) { Throughput<BaselineQueue>(s, false); }
void BM_DispatchLatency(benchmark::State& s) { Latency<DispatcherQueue>(s, false); }
void BM_LockedDequeLatency(benchmark::State& s) { Latency<BaselineQueue>(s, false); }
void BM_DispatchThroughputFromIdle(benchmark::State& s) { Throughput<DispatcherQueue>(s, true); }
void BM_LockedDequeThroughputFromIdle(benchmark::State& s) { Throughput<BaselineQueue>(s, true); }
void BM_DispatchLatencyFromIdle(benchmark::State& s) { Latency<DispatcherQueue>(s, true); }
void BM_LockedDequeLatencyFromIdle(benchmark::State& s) { Latency<BaselineQueue>(s, true); }

BENCHMARK(BM_DispatchThroughput)->UseManualTime();
BENCHMARK(BM_LockedDequeThroughput)->UseManualTime();
BENCHMARK(BM_DispatchLatency)->UseManualTime();
BENCHMARK(BM_LockedDequeLatency)->UseManualTime();
BENCHMARK(BM_DispatchThroughputFromIdle)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_LockedDequeThroughputFromIdle)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_DispatchLatencyFromIdle)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_LockedDequeLatencyFromIdle)->UseManualTime()->Iterations(2000);

}  // namespace
}  // namespace qorv::fs
