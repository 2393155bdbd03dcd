#pragma once
// Event queues: every thread that does work owns one queue of its instance; work moves between
// threads by posting a callback with a caller-owned work record. Posting never allocates.
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fs/common/util/qorv_time.h"
#include "fs/common/util/spinlock.h"

namespace qorv::fs {

// Every callback of the system: err is 0 or an errno-style code.
using CallbackFunc = void(void* arg, int err);

// Wakes the RPC event thread of (instance, serverIndex 0..3); installed by the RPC runtime.
using RpcPokeFn = void (*)(int instance, int serverIndex);
// Writes one line (no time prefix, ends with '\n') to the RPC trace stream of the instance.
using RpcTraceFn = void (*)(int instance, const char* line);

// Diagnostic stamp of a post. Written only by the record's owner; nothing reads it.
struct WADebugInfo {
  uint32_t stackValid : 1 = 0;
  uint32_t lockInfoValid : 1 = 0;
  uint32_t spare : 30 = 0;
  uint32_t lineno = 0;
  const char* fileName = nullptr;
  void** lockOwner = nullptr;
};
static_assert(sizeof(WADebugInfo) == 24);

// The work record a poster embeds in its own object. Between the post and the start of its
// callback the record belongs to the target queue and must not be touched; once the callback
// has started it is the poster's again (a callback may re-post its own record).
struct GlobalDispatchWA {
  WADebugInfo dbgInfo;
  WADebugInfo childDbgInfo;
  GlobalDispatchWA* next = nullptr;  // link in whichever list holds the record
  CallbackFunc* cb = nullptr;
  void* arg = nullptr;
  int32_t err = 0;
  uint16_t iid = 0;            // instance of the posting thread
  uint16_t qid = 0;            // queue of the posting thread
  uint64_t dispatchId = 0;     // made current (GetDispatchId) while the callback runs
  uint64_t dispatchTime = 0;   // timers: due time, wall-clock milliseconds
  uint64_t dispatchAfter = 0;  // timers: the delay given to AddTimed
};
static_assert(sizeof(GlobalDispatchWA) == 104);
static_assert(offsetof(GlobalDispatchWA, next) == 48);
static_assert(offsetof(GlobalDispatchWA, err) == 72);
static_assert(offsetof(GlobalDispatchWA, iid) == 76);
static_assert(offsetof(GlobalDispatchWA, qid) == 78);
static_assert(offsetof(GlobalDispatchWA, dispatchId) == 80);
static_assert(offsetof(GlobalDispatchWA, dispatchAfter) == 96);

namespace dispatch_detail {
// qid | (instance << 32) of the calling thread; 0 (queue 0 of instance 0) when unbound.
inline thread_local uint64_t tlsCpuQ = 0;
// Dispatch id of the callback the thread is running.
inline thread_local uint64_t tlsDispatchId = 0;
// An owner that ran out of work looks on for more a while before it sleeps (IdleSpin): this
// long while work keeps coming within that time, longer than a client's turn-around between a
// reply and its next call on a loopback connection ...
inline constexpr uint64_t kIdleSpinNanos = 500000;
// ... and this long once an idle spell has outlasted it, so that an idle process that only
// wakes for its timers barely spins.
inline constexpr uint64_t kShortIdleSpinNanos = 50000;
// The long look-on in force (GlobalDispatch::SetIdleSpinNanos).
inline std::atomic<uint64_t> idleSpinNanos{kIdleSpinNanos};
}  // namespace dispatch_detail

// Stateless facade through which every subsystem posts (g_Dispatch). All operations act on
// the calling thread's instance.
class GlobalDispatch {
 public:
  enum CpuQid {
    CpuQ_Min = 1,
    CpuQ_Rpc = 1,
    CpuQ_IOMgr1 = 2,
    CpuQ_FS = 3,
    CpuQ_IOMgr = 4,
    CpuQ_DBMain = 5,
    CpuQ_DBHelper1 = 6,
    CpuQ_DBHelper2 = 7,
    CpuQ_DBHelper3 = 8,
    CpuQ_DBFlush1 = 9,
    CpuQ_DBFlush2 = 10,
    CpuQ_DBFlush3 = 11,
    CpuQ_DBFlush4 = 12,
    CpuQ_DBFlush5 = 13,
    CpuQ_DBFlush6 = 14,
    CpuQ_DBFlushMax = 14,
    CpuQ_Compress1 = 15,
    CpuQ_Compress2 = 16,
    CpuQ_Compress3 = 17,
    CpuQ_Compress4 = 18,
    CpuQ_Compress5 = 19,
    CpuQ_CompressMax = 19,
    CpuQ_SysCalls = 20,
    CpuQ_SysCalls1 = 21,
    CpuQ_SysCalls2 = 22,
    CpuQ_SysCallsMAX = 22,
    CpuQ_ExtInstance = 23,  // source id reserved for posts from another instance
    CpuQ_Rpc1 = 24,
    CpuQ_Rpc2 = 25,
    CpuQ_Rpc3 = 26,
    CpuQ_Max = 27,          // size of the per-instance table
  };
  using RpcPokeFn = ::qorv::fs::RpcPokeFn;
  using RpcTraceFn = ::qorv::fs::RpcTraceFn;

  static constexpr int kMaxInstances = 32;
  static constexpr uint64_t CpuQidMask = 0xFFFF;
  // Replaces the long look-on (dispatch_detail::kIdleSpinNanos; the short one is at most it,
  // 0: none); a look-on under way ends by the new budget. For tests.
  static void SetIdleSpinNanos(uint64_t ns) {
    dispatch_detail::idleSpinNanos.store(ns, std::memory_order_relaxed);
  }

  GlobalDispatch();
  GlobalDispatch(const GlobalDispatch&) = delete;
  GlobalDispatch& operator=(const GlobalDispatch&) = delete;

  // Binds the calling thread to queue (instance, qid). Once per thread, before it posts or
  // dispatches. A thread that owns no queue but must know its instance binds to queue 0.
  static void SetMyCpuQid(CpuQid qid, int instance);
  static CpuQid GetMyQid() {
    return static_cast<CpuQid>(dispatch_detail::tlsCpuQ & CpuQidMask);
  }
  static int GetMyInstanceId() { return static_cast<int>(dispatch_detail::tlsCpuQ >> 32); }
  // The dispatch id of the running callback (0 outside callbacks); pass it on to new posts.
  static uint64_t GetDispatchId() { return dispatch_detail::tlsDispatchId; }

  // Posts cb(arg, err) to queue atQid of the caller's instance; wa is filled and owned by the
  // queue until cb starts. Never fails, never allocates, callable from any thread. Returns the
  // caller's queue id.
  int ExecuteAt(CpuQid atQid, CallbackFunc* cb, void* arg, int err, uint64_t dispId,
                GlobalDispatchWA* wa);
  // As ExecuteAt, and stores the caller's queue id in *saveCpuQidp so that a completion can be
  // posted back there; leaves wa's diagnostic stamps untouched.
  int SaveCpuQidAndExecuteAt(uint16_t atQid, uint16_t* saveCpuQidp, CallbackFunc* cb, void* arg,
                             int err, uint64_t dispId, GlobalDispatchWA* wa);
  // Runs cb(arg, err) on the caller's own queue once the wall clock has passed now +
  // afterMilliSecs. Timers cannot be cancelled; equal due times run in the order added.
  void AddTimed(uint64_t afterMilliSecs, CallbackFunc* cb, void* arg, int err, uint64_t dispId,
                GlobalDispatchWA* wa);

  // Runs the caller's own queue. An RPC queue (1, 24, 25, 26) runs one pass and returns
  // whether work may still be pending. Any other queue never returns when forever is true
  // (it sleeps when idle); with forever false it returns false once it finds itself idle.
  bool Dispatch(bool forever);
  // False when the caller's queue has no timer; otherwise true and *sleepTv = the time until
  // the earliest timer (1 ms when it is already due). *currentTime, when given, receives the
  // clock reading used.
  bool TimeTillFirstEvent(struct timeval* sleepTv, struct timeval* currentTime);
  // Marks the caller's queue busy so that posters stop waking it (RPC thread after its wait).
  void MarkInDispatch();
  // True when the caller's queue holds records that a pass would collect now (inbound or
  // posted to itself; not timers). Takes no lock; for an owner deciding whether to sleep.
  bool WorkWaiting();

  // Wall-clock milliseconds, the only clock of the dispatcher; *tv receives the reading.
  static uint64_t CurrentTimeMillis(struct timeval* tv = nullptr);
  // RPC server index 0..3 -> queue 1, 24, 25, 26; any other index is a fatal assertion.
  static int GetRPCQid(int serverIndex);
  // -1 when qid is not an RPC queue.
  static int RpcServerIndexOf(int qid);

  static void SetRpcPokeHook(RpcPokeFn fn);
  static void SetRpcTraceHook(RpcTraceFn fn);
  // Writes one line (ending with '\n') to the RPC trace stream of the caller's instance, for
  // layers below the RPC runtime that must log there (the security layer's ticket checks).
  static void RpcTraceLine(const char* line);
  // Replaces the wall clock (nullptr restores gettimeofday). For tests.
  static void SetWallClock(WallClockFn fn);
};

extern GlobalDispatch g_Dispatch;

// The look-on of one owner before it sleeps: work that arrives meanwhile costs the poster no
// wake-up and the owner no sleep, provided the owner keeps its queue marked busy while it looks.
// Owner only.
class IdleSpin {
 public:
  // Calls poll until it returns true (then true) or the look-on has passed (false).
  template <typename Poll>
  bool Run(Poll poll);

 private:
  static uint64_t NowNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  }
  uint64_t lastStart_ = 0;
  bool lastFound_ = true;  // the last look-on ended with work
};

template <typename Poll>
bool IdleSpin::Run(Poll poll) {
  const uint64_t start = NowNs();
  const uint64_t full = dispatch_detail::idleSpinNanos.load(std::memory_order_relaxed);
  // Short after an idle spell longer than the full look-on, until work comes within one again.
  const bool longSpin = lastFound_ || start - lastStart_ < full;
  lastStart_ = start;
  const uint64_t shortSpin = std::min(full, dispatch_detail::kShortIdleSpinNanos);
  do {
    // The clock is read every few polls only: a poll is far cheaper than the budget.
    for (int i = 0; i < 16; ++i) {
      if (poll()) {
        lastFound_ = true;
        return true;
      }
      CpuRelax();
    }
    // The thread this owner has just woken is often queued on this very CPU (the kernel puts
    // a wakee beside its waker): without a yield it would wait out the whole look-on, while
    // the look-on waits for the work that thread is to post.
    sched_yield();
  } while (NowNs() - start <
           (longSpin ? dispatch_detail::idleSpinNanos.load(std::memory_order_relaxed) : shortSpin));
  lastFound_ = false;
  return false;
}

}  // namespace qorv::fs
