/*
 * Routes callbacks to per-instance, per-queue dispatchers, using records that the caller supplies.
 * The calling thread's identity, set by SetMyCpuQid, selects the instance for a post and the queue
 * for timed work and for running events, so it has to be set before those calls. Process-wide
 * hooks for poking and tracing are kept in atomics.
 */
#include "fs/rpc/dispatch/GlobalDispatch.h"

#include <atomic>
#include <cstdio>

#include "fs/common/util/qorv_assert.h"
#include "fs/common/util/qorv_time.h"
#include "fs/rpc/dispatch/dispatch_internal.h"
#include "fs/rpc/dispatchThr/DispatchThreaded.h"

namespace qorv::fs {

namespace {

std::atomic<RpcPokeFn> g_pokeHook{nullptr};
std::atomic<RpcTraceFn> g_traceHook{nullptr};

// The position is the RPC server index and the value is its queue; GetRPCQid and RpcServerIndexOf
// both read this order.
constexpr int kRpcQids[] = {GlobalDispatch::CpuQ_Rpc, GlobalDispatch::CpuQ_Rpc1,
                            GlobalDispatch::CpuQ_Rpc2, GlobalDispatch::CpuQ_Rpc3};

// The line is a parameter because __LINE__ used here would name this helper instead of the posting
// method.
void StampPost(GlobalDispatchWA* wa, int line) {
  wa->dbgInfo.stackValid = 1;
  wa->dbgInfo.lockInfoValid = 0;
  wa->dbgInfo.lineno = static_cast<uint32_t>(line);
  wa->dbgInfo.fileName = __FILE__;
  wa->childDbgInfo.stackValid = 0;
}

// Records the posting thread's instance and queue, not the target's. The timing fields are left to
// AddTimed.
void FillRecord(GlobalDispatchWA* wa, CallbackFunc* cb, void* arg, int err, uint64_t dispId) {
  wa->next = nullptr;
  wa->cb = cb;
  wa->arg = arg;
  wa->err = err;
  wa->iid = static_cast<uint16_t>(GlobalDispatch::GetMyInstanceId());
  wa->qid = static_cast<uint16_t>(GlobalDispatch::GetMyQid());
  wa->dispatchId = dispId;
}

// Appends a filled record to queue atQid of the caller's instance; returns the caller's queue.
int Post(int atQid, GlobalDispatchWA* wa) {
  QORV_ASSERT(atQid >= 0 && atQid < GlobalDispatch::CpuQ_Max);
  const auto myQid = GlobalDispatch::GetMyQid();
  // The instance comes from the calling thread, so a post stays within its own instance. Fill the
  // record first, as another thread may take it from here on.
  g_DispThr[GlobalDispatch::GetMyInstanceId()][atQid].EventAdd(
      myQid, static_cast<GlobalDispatch::CpuQid>(atQid), wa, wa);
  return myQid;
}

DispatchThreaded& MyQueue() {
  return g_DispThr[GlobalDispatch::GetMyInstanceId()][GlobalDispatch::GetMyQid()];
}

}  // namespace

namespace dispatch_detail {

void PokeRpc(int instance, int serverIndex) {
  // The hook is loaded once, so the pointer tested is the one called even if it is replaced
  // meanwhile.
  if (RpcPokeFn fn = g_pokeHook.load(std::memory_order_acquire)) fn(instance, serverIndex);
}

// An installed hook receives the bare line. Otherwise it goes to stderr with a time stamp and no
// added newline, so the text must bring its own.
void TraceLine(int instance, const char* line) {
  if (RpcTraceFn fn = g_traceHook.load(std::memory_order_acquire)) {
    fn(instance, line);
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char stamp[kTimeStampLen + 1];
  // An empty stamp keeps fprintf from reading an unset buffer when formatting yields nothing.
  if (FormatTimeStamp(stamp, sizeof stamp, tv) == 0) stamp[0] = '\0';
  fprintf(stderr, "%s %s", stamp, line);
}

}  // namespace dispatch_detail

GlobalDispatch g_Dispatch;

GlobalDispatch::GlobalDispatch() {
  for (int i = 0; i < kMaxInstances; ++i)
    for (auto& q : g_DispThr[i]) q.SetInstance(i);
}

void GlobalDispatch::SetMyCpuQid(CpuQid qid, int instance) {
  QORV_ASSERT(qid >= 0 && qid < CpuQ_Max);
  QORV_ASSERT(instance >= 0 && instance < kMaxInstances);
  // Queue in the low 32 bits, instance in the high 32: queue 3 of instance 2 gives 0x200000003.
  // The instance is widened before the shift, which would be undefined on a 32-bit int.
  dispatch_detail::tlsCpuQ = static_cast<uint64_t>(qid) | (static_cast<uint64_t>(instance) << 32);
}

int GlobalDispatch::ExecuteAt(CpuQid atQid, CallbackFunc* cb, void* arg, int err,
                              uint64_t dispId, GlobalDispatchWA* wa) {
  StampPost(wa, __LINE__);
  FillRecord(wa, cb, arg, err, dispId);
  return Post(atQid, wa);
}

// Saves the caller's queue before posting, so the callback can already rely on it. Unlike
// ExecuteAt, this leaves the record's debug stamp untouched.
int GlobalDispatch::SaveCpuQidAndExecuteAt(uint16_t atQid, uint16_t* saveCpuQidp,
                                           CallbackFunc* cb, void* arg, int err,
                                           uint64_t dispId, GlobalDispatchWA* wa) {
  *saveCpuQidp = static_cast<uint16_t>(GetMyQid());
  FillRecord(wa, cb, arg, err, dispId);
  return Post(atQid, wa);
}

void GlobalDispatch::AddTimed(uint64_t afterMilliSecs, CallbackFunc* cb, void* arg, int err,
                              uint64_t dispId, GlobalDispatchWA* wa) {
  StampPost(wa, __LINE__);
  FillRecord(wa, cb, arg, err, dispId);
  wa->dispatchAfter = afterMilliSecs;
  // An absolute due time: at clock 10000 a delay of 250 gives 10250. It is set before the record
  // reaches the caller's own queue.
  wa->dispatchTime = CurrentTimeMillis() + afterMilliSecs;
  MyQueue().InsertTimed(wa);
}

bool GlobalDispatch::Dispatch(bool forever) { return MyQueue().Dispatch(GetMyQid(), forever); }

bool GlobalDispatch::TimeTillFirstEvent(struct timeval* sleepTv, struct timeval* currentTime) {
  return MyQueue().TimeTillFirstEvent(sleepTv, currentTime);
}

void GlobalDispatch::MarkInDispatch() { MyQueue().MarkInDispatch(); }

bool GlobalDispatch::WorkWaiting() { return MyQueue().WorkWaiting(); }

// Rounds down to whole milliseconds: 5 s and 1999 us give 5001. A non-null tv receives the same
// reading at full precision.
uint64_t GlobalDispatch::CurrentTimeMillis(struct timeval* tv) {
  struct timeval now;
  WallClockNow(&now);
  if (tv) *tv = now;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

int GlobalDispatch::GetRPCQid(int serverIndex) {
  QORV_ASSERT(serverIndex >= 0 && serverIndex < 4);
  return kRpcQids[serverIndex];
}

int GlobalDispatch::RpcServerIndexOf(int qid) {
  for (int i = 0; i < 4; ++i)
    if (kRpcQids[i] == qid) return i;
  // Not an RPC queue; GetRPCQid does not accept this value.
  return -1;
}

void GlobalDispatch::SetRpcPokeHook(RpcPokeFn fn) {
  // Release pairs with the acquire load in PokeRpc; storing null turns the hook off.
  g_pokeHook.store(fn, std::memory_order_release);
}

void GlobalDispatch::SetRpcTraceHook(RpcTraceFn fn) {
  g_traceHook.store(fn, std::memory_order_release);
}

void GlobalDispatch::RpcTraceLine(const char* line) {
  dispatch_detail::TraceLine(GetMyInstanceId(), line);
}

// The qualified name reaches the namespace function; unqualified, this member would call itself.
void GlobalDispatch::SetWallClock(WallClockFn fn) { ::qorv::fs::SetWallClock(fn); }

}  // namespace qorv::fs
