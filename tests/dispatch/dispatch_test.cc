// Dispatcher behaviour: ordering, pass limits, timers, clock jumps and wake-ups.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/dispatchThr/DispatchThreaded.h"

namespace qorv::fs {
namespace {

using Q = GlobalDispatch::CpuQid;
constexpr auto kDeadline = std::chrono::seconds(60);

// Each test works on instances no other test touches, so leftovers cannot leak between them.
int NewInstance() {
  static std::atomic<int> next{1};
  int i = next.fetch_add(1);
  if (i >= GlobalDispatch::kMaxInstances) ADD_FAILURE() << "out of dispatch instances";
  return i;
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs fn on a fresh thread bound to (instance, qid) and waits for it.
template <typename Fn>
void OnThread(int instance, Q qid, Fn fn) {
  std::thread t([&] {
    GlobalDispatch::SetMyCpuQid(qid, instance);
    fn();
  });
  t.join();
}

// A record that appends its tag to a log when it runs; owner-thread use only.
struct Probe {
  GlobalDispatchWA wa;
  int tag = 0;
  std::vector<int>* log = nullptr;
  static void Run(void* arg, int) {
    auto* p = static_cast<Probe*>(arg);
    p->log->push_back(p->tag);
  }
};

std::vector<std::unique_ptr<Probe>> MakeProbes(int n, std::vector<int>* log, int firstTag = 0) {
  std::vector<std::unique_ptr<Probe>> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(std::make_unique<Probe>());
    v.back()->tag = firstTag + i;
    v.back()->log = log;
  }
  return v;
}

void PostAll(std::vector<std::unique_ptr<Probe>>& probes, Q at) {
  for (auto& p : probes) g_Dispatch.ExecuteAt(at, &Probe::Run, p.get(), 0, 0, &p->wa);
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The wall clock the dispatcher sees in the clock tests.
std::atomic<uint64_t> g_fakeMs{0};
void FakeClock(struct timeval* tv) {
  const uint64_t ms = g_fakeMs.load();
  tv->tv_sec = static_cast<time_t>(ms / 1000);
  tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fakeMs = 100000;
    GlobalDispatch::SetWallClock(&FakeClock);
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, NewInstance());
  }
  void TearDown() override {
    GlobalDispatch::SetWallClock(nullptr);
    GlobalDispatch::SetMyCpuQid(static_cast<Q>(0), 0);
  }
  void AddTimer(Probe* p, uint64_t afterMs) {
    g_Dispatch.AddTimed(afterMs, &Probe::Run, p, 0, 0, &p->wa);
  }
};

// Pokes of the RPC hook, by [instance][server index]; each poke also wakes a waiting owner.
std::atomic<int> g_pokes[GlobalDispatch::kMaxInstances][4];
std::mutex g_pokeMu;
std::condition_variable g_pokeCv;
bool g_poked[GlobalDispatch::kMaxInstances][4];
void CountPoke(int instance, int serverIndex) {
  g_pokes[instance][serverIndex].fetch_add(1);
  std::lock_guard<std::mutex> g(g_pokeMu);
  g_poked[instance][serverIndex] = true;
  g_pokeCv.notify_all();
}

TEST(GlobalDispatch, RpcQueueOfEachServerIndex) {
  const int expected[] = {1, 24, 25, 26};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GlobalDispatch::GetRPCQid(i), expected[i]);
    EXPECT_EQ(GlobalDispatch::RpcServerIndexOf(expected[i]), i);
  }
  EXPECT_EQ(GlobalDispatch::RpcServerIndexOf(GlobalDispatch::CpuQ_FS), -1);
  EXPECT_DEATH(GlobalDispatch::GetRPCQid(4), "GlobalDispatch\\.cc:[0-9]+: assertion failed");
  EXPECT_DEATH(GlobalDispatch::GetRPCQid(-1), "GlobalDispatch\\.cc:[0-9]+: assertion failed");
}

TEST_F(FakeClockTest, SelfPostRunsAfterWhatTheNextPassCollects) {
  const int inst = GlobalDispatch::GetMyInstanceId();
  std::vector<int> log;
  auto p = MakeProbes(4, &log, 2);  // 2 B, 3 timer, 4 posted by another queue, 5 self-post
  // A (tag 1) posts to its own queue, then has another queue post while the pass still runs.
  struct First {
    GlobalDispatchWA wa;
    Probe* self;
    Probe* other;
    int inst;
    std::vector<int>* log;
  } a{{}, p[3].get(), p[2].get(), inst, &log};
  CallbackFunc* aCb = [](void* arg, int) {
    auto* f = static_cast<First*>(arg);
    f->log->push_back(1);
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Probe::Run, f->self, 0, 0, &f->self->wa);
    OnThread(f->inst, GlobalDispatch::CpuQ_DBMain, [f] {
      g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Probe::Run, f->other, 0, 0, &f->other->wa);
    });
  };
  AddTimer(p[1].get(), 0);
  g_fakeMs += 1;
  OnThread(inst, GlobalDispatch::CpuQ_IOMgr, [&] {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, aCb, &a, 0, 0, &a.wa);
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, &Probe::Run, p[0].get(), 0, 0, &p[0]->wa);
  });
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4, 5}));
}

// An RPC pass runs at most 31 callbacks; the rest runs first in the next pass, ahead of
// anything posted later, whichever list the later posts arrive on.
TEST(GlobalDispatch, RpcPassRuns31AndKeepsTheRestInOrder) {
  struct Case {
    Q rpcQueue;
    Q poster;  // 0: a thread that owns no queue, whose list is the one the rest goes back to
  } cases[] = {{GlobalDispatch::CpuQ_Rpc1, GlobalDispatch::CpuQ_FS},
               {GlobalDispatch::CpuQ_Rpc2, static_cast<Q>(0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poster);
    const int inst = NewInstance();
    GlobalDispatch::SetMyCpuQid(c.rpcQueue, inst);
    std::vector<int> log;
    auto first = MakeProbes(40, &log);
    auto later = MakeProbes(5, &log, 40);
    OnThread(inst, c.poster, [&] { PostAll(first, c.rpcQueue); });
    EXPECT_TRUE(g_Dispatch.Dispatch(true));
    EXPECT_EQ(log, Range(0, 31));
    OnThread(inst, c.poster, [&] { PostAll(later, c.rpcQueue); });
    EXPECT_FALSE(g_Dispatch.Dispatch(true));
    EXPECT_EQ(log, Range(0, 45));
  }
}

TEST(GlobalDispatch, NonRpcQueueRunsLongBatchesInOneCall) {
  const int inst = NewInstance();
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Compress1, inst);
  std::vector<int> log;
  auto probes = MakeProbes(100, &log);
  OnThread(inst, GlobalDispatch::CpuQ_FS, [&] { PostAll(probes, GlobalDispatch::CpuQ_Compress1); });
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(log, Range(0, 100));
}

// A timer is due once the clock is strictly past its due time; equal due times keep the
// order in which they were added.
TEST_F(FakeClockTest, TimersRunInDueOrderAndEqualDueTimesInAddedOrder) {
  std::vector<int> log;
  auto p = MakeProbes(6, &log);
  const uint64_t delays[] = {10, 5, 10, 0, 5, 10};
  for (int i = 0; i < 6; ++i) AddTimer(p[i].get(), delays[i]);
  struct Step {
    uint64_t at;
    std::vector<int> ranSoFar;
  } steps[] = {{100000, {}},
               {100001, {3}},
               {100005, {3}},
               {100006, {3, 1, 4}},
               {100010, {3, 1, 4}},
               {100011, {3, 1, 4, 0, 2, 5}}};
  for (const Step& s : steps) {
    g_fakeMs = s.at;
    EXPECT_FALSE(g_Dispatch.Dispatch(false));
    EXPECT_EQ(log, s.ranSoFar) << "at " << s.at;
  }
  struct timeval tv;
  EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&tv, nullptr));
}

// The clock going back by more than 5 s re-bases pending timers to their full delay from the
// pass that notices; a smaller step back leaves them where they were; a step forward makes
// them due at once.
TEST_F(FakeClockTest, ClockJumpsAndPendingTimers) {
  struct Case {
    int64_t jumpMs;
    uint64_t waitAfterJumpMs;  // TimeTillFirstEvent right after the pass that saw the jump
    uint64_t notYetAt;
    uint64_t runsAt;
  } cases[] = {
      {-10000, 3000, 93000, 93001},   // re-based: due 3 s after the new time
      {-4000, 7000, 102999, 103001},  // kept: runs about 4 s late by the new clock
      {-5000, 8000, 102999, 103001},  // exactly 5 s is not more than 5 s
      {+100000, 1, 0, 200000},        // forward: due at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jumpMs);
    std::vector<int> log;
    auto p = MakeProbes(2, &log);
    g_fakeMs = 100000;
    AddTimer(p[0].get(), 3000);
    AddTimer(p[1].get(), 3000);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));  // records the clock reading of this pass
    g_fakeMs = static_cast<uint64_t>(100000 + c.jumpMs);
    EXPECT_FALSE(g_Dispatch.Dispatch(false));
    if (c.notYetAt) {
      EXPECT_TRUE(log.empty());
      struct timeval tv;
      ASSERT_TRUE(g_Dispatch.TimeTillFirstEvent(&tv, nullptr));
      EXPECT_EQ(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000, c.waitAfterJumpMs);
      g_fakeMs = c.notYetAt;
      EXPECT_FALSE(g_Dispatch.Dispatch(false));
      EXPECT_TRUE(log.empty());
      g_fakeMs = c.runsAt;
      EXPECT_FALSE(g_Dispatch.Dispatch(false));
    }
    EXPECT_EQ(log, (std::vector<int>{0, 1}));
  }
}

// One wake-up per idle-to-busy transition: a burst from one source costs one, a busy queue
// is not woken, and a pending wake-up of a sleeping queue absorbs the next source's.
TEST(GlobalDispatch, WakeUpCounts) {
  GlobalDispatch::SetRpcPokeHook(&CountPoke);
  struct Case {
    const char* what;
    Q target;
    std::vector<Q> sources;  // each posts `posts` records, one source after the other
    int posts;
    bool busy;  // the owner has marked itself busy before the posts
    int wakeups;
  } cases[] = {
      {"burst to idle queue", GlobalDispatch::CpuQ_FS, {GlobalDispatch::CpuQ_Rpc}, 100, false, 1},
      {"burst to idle RPC queue", GlobalDispatch::CpuQ_Rpc, {GlobalDispatch::CpuQ_FS}, 100, false, 1},
      {"busy queue", GlobalDispatch::CpuQ_FS, {GlobalDispatch::CpuQ_Rpc}, 5, true, 0},
      {"busy RPC queue", GlobalDispatch::CpuQ_Rpc3, {GlobalDispatch::CpuQ_FS}, 5, true, 0},
      {"two sources, wake-up pending", GlobalDispatch::CpuQ_FS,
       {GlobalDispatch::CpuQ_Rpc, GlobalDispatch::CpuQ_Compress1}, 1, false, 1},
      {"two sources to RPC queue", GlobalDispatch::CpuQ_Rpc2,
       {GlobalDispatch::CpuQ_FS, GlobalDispatch::CpuQ_Compress1}, 1, false, 2},
      {"own queue", GlobalDispatch::CpuQ_FS, {GlobalDispatch::CpuQ_FS}, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int inst = NewInstance();
    DispatchThreaded& q = g_DispThr[inst][c.target];
    std::vector<int> log;
    std::vector<std::vector<std::unique_ptr<Probe>>> probes;
    GlobalDispatch::SetMyCpuQid(c.target, inst);
    if (c.busy) g_Dispatch.MarkInDispatch();
    for (Q src : c.sources) {
      probes.push_back(MakeProbes(c.posts, &log));
      if (src == c.target)
        PostAll(probes.back(), c.target);
      else
        OnThread(inst, src, [&] { PostAll(probes.back(), c.target); });
    }
    EXPECT_EQ(q.WakeupCount(), uint64_t(c.wakeups));
    const int rpcIndex = GlobalDispatch::RpcServerIndexOf(c.target);
    if (rpcIndex >= 0) {
      EXPECT_EQ(g_pokes[inst][rpcIndex].load(), c.wakeups);
    }
    // The owner's next passes run everything and leave the queue idle.
    while (g_Dispatch.Dispatch(false)) {
    }
    EXPECT_EQ(log.size(), c.sources.size() * c.posts);
    EXPECT_FALSE(q.InDispatch());
    if (rpcIndex >= 0) {
      // Idle again, so the next post pokes again. (A non-RPC queue keeps its wake-up pending
      // until it sleeps, which Dispatch(false) never does.)
      auto again = MakeProbes(1, &log);
      OnThread(inst, GlobalDispatch::CpuQ_DBMain, [&] { PostAll(again, c.target); });
      EXPECT_EQ(g_pokes[inst][rpcIndex].load(), c.wakeups + 1);
    }
  }
  GlobalDispatch::SetMyCpuQid(static_cast<Q>(0), 0);
}

// An owner that ran out of work looks on a while before it sleeps, with its queue marked
// busy: posts meanwhile cost no wake-up. Once it sleeps, the next post wakes it, once.
TEST(GlobalDispatch, PostsWhileTheOwnerLooksOnCostNoWakeUp) {
  GlobalDispatch::SetRpcPokeHook(&CountPoke);
  const int inst = NewInstance();
  DispatchThreaded& q = g_DispThr[inst][GlobalDispatch::CpuQ_FS];
  // Long enough that the owner cannot give up its look while the test posts.
  GlobalDispatch::SetIdleSpinNanos(uint64_t{3600} * 1000000000);
  std::atomic<int> ran{0};
  static std::atomic<int>* s_ran;
  s_ran = &ran;
  CallbackFunc* cb = [](void*, int) { s_ran->fetch_add(1); };
  std::thread([inst] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, inst);
    g_Dispatch.Dispatch(true);  // never returns
  }).detach();
  // A post before the owner first runs would find it not yet busy and wake it.
  ASSERT_TRUE(WaitUntil([&] { return q.InDispatch(); }));
  std::vector<GlobalDispatchWA> recs(60);
  const Q sources[] = {GlobalDispatch::CpuQ_Rpc, GlobalDispatch::CpuQ_Compress1,
                       GlobalDispatch::CpuQ_Rpc3};
  for (int burst = 0; burst < 3; ++burst) {
    OnThread(inst, sources[burst], [&] {
      for (int i = 0; i < 20; ++i) {
        g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, nullptr, 0, 0, &recs[burst * 20 + i]);
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == (burst + 1) * 20; }));
    // Between bursts the owner has nothing to do and still counts as busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(q.InDispatch());
  }
  EXPECT_EQ(q.WakeupCount(), 0u);
  // Without the look the owner goes to sleep; a post then costs exactly one wake-up.
  GlobalDispatch::SetIdleSpinNanos(0);
  ASSERT_TRUE(WaitUntil([&] { return !q.InDispatch(); }));
  OnThread(inst, GlobalDispatch::CpuQ_Rpc, [&] {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, nullptr, 0, 0, &recs[0]);
  });
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 61; }));
  EXPECT_EQ(q.WakeupCount(), 1u);
  GlobalDispatch::SetIdleSpinNanos(dispatch_detail::kIdleSpinNanos);
}

// The thread an owner has just woken often waits for the owner's own CPU. A look-on must give
// way to it: two threads of equal real-time priority on one CPU never preempt each other, so
// the waiting thread runs during the look-on only if the look-on yields.
TEST(GlobalDispatch, LookOnGivesWayToAThreadWaitingForItsCpu) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs";
  int cpu = -1;
  for (int c = CPU_SETSIZE - 1; c >= 0 && cpu < 0; --c) {
    if (CPU_ISSET(c, &allowed)) cpu = c;
  }
  // The test thread itself stays off that CPU, so that it can start the second thread.
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  struct Restore {
    cpu_set_t set;
    ~Restore() {
      sched_setaffinity(0, sizeof set, &set);
      GlobalDispatch::SetIdleSpinNanos(dispatch_detail::kIdleSpinNanos);
    }
  } restore{allowed};
  ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);

  // Real-time threads of priority 1 pinned to the CPU; false when this host refuses them.
  auto startPinned = [&one](pthread_t* t, void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param prio = {};
    prio.sched_priority = 1;
    pthread_attr_setschedparam(&attr, &prio);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    const int rc = pthread_create(t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
  };
  struct Shared {
    std::atomic<bool> looking{false};
    std::atomic<bool> posted{false};
    std::atomic<int> found{-1};
  } sh;
  // A budget far beyond the test's run: without a yield the look-on would end only by it.
  GlobalDispatch::SetIdleSpinNanos(uint64_t{5} * 1000000000);
  pthread_t owner;
  if (!startPinned(&owner, [](void* a) -> void* {
        auto* s = static_cast<Shared*>(a);
        IdleSpin spin;
        s->looking.store(true);
        s->found.store(spin.Run([s] { return s->posted.load(); }) ? 1 : 0);
        return nullptr;
      }, &sh)) {
    GTEST_SKIP() << "real-time threads refused on this host";
  }
  // The owner is joined whatever happens: it uses this frame.
  EXPECT_TRUE(WaitUntil([&] { return sh.looking.load(); }));
  // Runnable on the owner's CPU from here on, behind the owner.
  pthread_t poster;
  const bool started = startPinned(&poster, [](void* a) -> void* {
    static_cast<Shared*>(a)->posted.store(true);
    return nullptr;
  }, &sh);
  EXPECT_TRUE(started);
  if (!started) sh.posted.store(true);
  pthread_join(owner, nullptr);
  if (started) pthread_join(poster, nullptr);
  EXPECT_EQ(sh.found.load(), 1) << "the look-on kept the CPU for its whole budget";
}

TEST(GlobalDispatch, UnboundPosterUsesInstanceZeroAndList0) {
  std::vector<int> log;
  auto p = MakeProbes(1, &log);
  std::thread([&] { PostAll(p, GlobalDispatch::CpuQ_FS); }).join();
  EXPECT_EQ(p[0]->wa.iid, 0);
  EXPECT_EQ(p[0]->wa.qid, 0);
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(log, std::vector<int>{0});
  GlobalDispatch::SetMyCpuQid(static_cast<Q>(0), 0);
}

// Many threads post to one queue at once: every record runs exactly once and records of
// one source run in posting order. The owner sleeps and is woken as it really is: on its
// condition variable, or (RPC queue) through the poke hook.
TEST(GlobalDispatch, ConcurrentPostersKeepPerSourceOrderNothingLostOrDoubled) {
  GlobalDispatch::SetRpcPokeHook(&CountPoke);
  constexpr int kPerSource = 20000;
  const Q sources[] = {GlobalDispatch::CpuQ_IOMgr1, GlobalDispatch::CpuQ_IOMgr,
                       GlobalDispatch::CpuQ_DBMain, GlobalDispatch::CpuQ_Compress2,
                       GlobalDispatch::CpuQ_SysCalls, GlobalDispatch::CpuQ_Rpc3};
  constexpr int kSources = 6;
  for (Q target : {GlobalDispatch::CpuQ_FS, GlobalDispatch::CpuQ_Rpc1}) {
    SCOPED_TRACE(target);
    const int inst = NewInstance();
    struct Rec {
      GlobalDispatchWA wa;
      int src;
      int seq;
    };
    struct Sink {
      std::vector<int> nextSeq = std::vector<int>(kSources, 0);
      int outOfOrder = 0;
      int ran = 0;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } sink;
    static Sink* s_sink;
    s_sink = &sink;
    CallbackFunc* cb = [](void* arg, int) {
      auto* r = static_cast<Rec*>(arg);
      Sink& k = *s_sink;
      if (k.nextSeq[r->src] != r->seq) ++k.outOfOrder;
      k.nextSeq[r->src] = r->seq + 1;
      if (++k.ran == kSources * kPerSource) {
        std::lock_guard<std::mutex> g(k.mu);
        k.done = true;
        k.cv.notify_all();
      }
    };
    std::vector<Rec> recs(kSources * kPerSource);
    const int rpcIndex = GlobalDispatch::RpcServerIndexOf(target);
    std::atomic<bool> stop{false};
    std::thread owner([target, inst, rpcIndex, &stop] {
      GlobalDispatch::SetMyCpuQid(target, inst);
      if (rpcIndex < 0) {
        g_Dispatch.Dispatch(true);  // never returns; stopped by a callback below
        return;
      }
      while (!stop.load()) {
        if (g_Dispatch.Dispatch(true)) continue;
        std::unique_lock<std::mutex> g(g_pokeMu);
        g_pokeCv.wait(g, [&] { return g_poked[inst][rpcIndex] || stop.load(); });
        g_poked[inst][rpcIndex] = false;
        g.unlock();
        g_Dispatch.MarkInDispatch();
      }
    });
    std::vector<std::thread> posters;
    for (int s = 0; s < kSources; ++s) {
      posters.emplace_back([&, s] {
        GlobalDispatch::SetMyCpuQid(sources[s], inst);
        for (int i = 0; i < kPerSource; ++i) {
          Rec& r = recs[s * kPerSource + i];
          r.src = s;
          r.seq = i;
          g_Dispatch.ExecuteAt(target, cb, &r, 0, 0, &r.wa);
        }
      });
    }
    for (auto& t : posters) t.join();
    {
      std::unique_lock<std::mutex> g(sink.mu);
      ASSERT_TRUE(sink.cv.wait_for(g, kDeadline, [&] { return sink.done; }));
    }
    // A non-RPC owner never leaves Dispatch(true): it stays asleep on its own instance.
    if (rpcIndex >= 0) {
      stop = true;
      {
        std::lock_guard<std::mutex> g(g_pokeMu);
        g_pokeCv.notify_all();
      }
      owner.join();
    } else {
      owner.detach();
    }
    EXPECT_EQ(sink.outOfOrder, 0);
    EXPECT_EQ(sink.ran, kSources * kPerSource);
    EXPECT_EQ(sink.nextSeq, std::vector<int>(kSources, kPerSource));
  }
}

// Two sleeping queues: queue 3 hops to a worker queue and back through the saved queue id,
// then sleeps until a timer of its own is due. The dispatch id travels with the chain.
TEST(GlobalDispatch, SleepingQueuesRoundTripAndWakeForTimers) {
  const int inst = NewInstance();
  struct Chain {
    GlobalDispatchWA wa;
    uint16_t replyQ = 0;
    int workerQ = 0;
    int timerQ = 0;
    uint64_t armedAt = 0;
    uint64_t ranAt = 0;
    std::vector<uint64_t> ids;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } chain;
  for (Q q : {GlobalDispatch::CpuQ_FS, GlobalDispatch::CpuQ_Compress3}) {
    std::thread([q, inst] {
      GlobalDispatch::SetMyCpuQid(q, inst);
      g_Dispatch.Dispatch(true);
    }).detach();
  }
  CallbackFunc* onTimer = [](void* arg, int) {
    auto* c = static_cast<Chain*>(arg);
    c->ranAt = GlobalDispatch::CurrentTimeMillis();
    c->timerQ = GlobalDispatch::GetMyQid();
    c->ids.push_back(GlobalDispatch::GetDispatchId());
    std::lock_guard<std::mutex> g(c->mu);
    c->done = true;
    c->cv.notify_all();
  };
  static CallbackFunc* s_onTimer = onTimer;
  CallbackFunc* onReply = [](void* arg, int err) {
    auto* c = static_cast<Chain*>(arg);
    c->ids.push_back(GlobalDispatch::GetDispatchId());
    c->armedAt = GlobalDispatch::CurrentTimeMillis();
    g_Dispatch.AddTimed(20, s_onTimer, c, err, GlobalDispatch::GetDispatchId(), &c->wa);
  };
  static CallbackFunc* s_onReply = onReply;
  CallbackFunc* onWorker = [](void* arg, int) {
    auto* c = static_cast<Chain*>(arg);
    c->workerQ = GlobalDispatch::GetMyQid();
    g_Dispatch.ExecuteAt(static_cast<Q>(c->replyQ), s_onReply, c, 0,
                         GlobalDispatch::GetDispatchId(), &c->wa);
  };
  static CallbackFunc* s_onWorker = onWorker;
  CallbackFunc* start = [](void* arg, int) {
    auto* c = static_cast<Chain*>(arg);
    c->ids.push_back(GlobalDispatch::GetDispatchId());
    g_Dispatch.SaveCpuQidAndExecuteAt(GlobalDispatch::CpuQ_Compress3, &c->replyQ, s_onWorker,
                                      c, 0, GlobalDispatch::GetDispatchId(), &c->wa);
  };
  OnThread(inst, static_cast<Q>(0),
           [&] { g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, start, &chain, 0, 77, &chain.wa); });
  std::unique_lock<std::mutex> g(chain.mu);
  ASSERT_TRUE(chain.cv.wait_for(g, kDeadline, [&] { return chain.done; }));
  EXPECT_EQ(chain.replyQ, GlobalDispatch::CpuQ_FS);
  EXPECT_EQ(chain.workerQ, GlobalDispatch::CpuQ_Compress3);
  EXPECT_EQ(chain.timerQ, GlobalDispatch::CpuQ_FS);
  EXPECT_GT(chain.ranAt, chain.armedAt + 20);
  EXPECT_EQ(chain.ids, (std::vector<uint64_t>{77, 77, 77}));
}

}  // namespace
}  // namespace qorv::fs
