/*
 * Calls and answers cross between two kinds of threads here. An inbound call is wrapped in a work
 * area by Dispatch on the RPC thread, queued on a list shared by the whole process, and taken by a
 * dispatch thread, which runs the program's handler. The answer goes the other way: SendReply and
 * RejectCall post a callback to the RPC queue of the binding's server and sleep until Wakeup. Work
 * areas serve both directions and are recycled through one free list. A server is created, set up
 * and run on its own thread, while its starter waits for the listening result.
 */
#include "fs/rpc/rpc_thr.h"

#include <cstdlib>
#include <cstring>

#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_program.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

std::mutex RpcThrWorkArea::availM_;
std::atomic<RpcThrWorkArea*> RpcThrWorkArea::availWA_{nullptr};

std::atomic<int> RpcThr::numRpcThrServers_{0};
std::atomic<RpcServer*> RpcThr::rpcThrServers[RpcThr::MaxServers] = {};
pthread_mutex_t RpcThr::dispMtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t RpcThr::dispCond = PTHREAD_COND_INITIALIZER;
RpcThrWorkArea* RpcThr::dispHead = nullptr;
RpcThrWorkArea* RpcThr::dispTail = nullptr;
int RpcThr::dispThreadAvail = 0;

// ---- Work areas -------------------------------------------------------------------------------

RpcThrWorkArea* RpcThrWorkArea::AllocateWorkArea() {
  RpcThrWorkArea* area = nullptr;
  if (availWA_.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard<std::mutex> lock(availM_);
    // Read again under the lock, because another thread may have taken the last area since the
    // test above; null then falls through to new.
    area = availWA_.load(std::memory_order_relaxed);
    if (area != nullptr) availWA_.store(area->next_, std::memory_order_relaxed);
  }
  if (area == nullptr) area = new RpcThrWorkArea();
  // The free list and the call list share next_. A stale link here would lead FetchNewCall from
  // the call list into the free list.
  area->next_ = nullptr;
  area->binding = nullptr;
  RpcWorkArea& wa = area->rpcWA;
  // Whatever an earlier use left on the heap goes now, not with the flags.
  wa.FreeMsgArea();
  wa.FreeIovs();
  wa.justSplice = false;
  wa.iid_ = 0;
  wa.serverId_ = 0;
  wa.encryptProtobuf_ = true;
  wa.encryptMsg_ = true;
  wa.sendfileHdrSent_ = false;
  wa.firsttimeXmit_ = false;
  wa.isReply_ = false;
  wa.wasRemembered_ = false;
  wa.doNotTimeout_ = false;
  wa.responseReceived_ = false;
  wa.isAuthRequest_ = false;
  wa.offload_ = false;
  wa.atCompression_ = false;
  wa.inDispatchList_ = false;
  wa.context = nullptr;
  wa.replyMsg = nullptr;
  wa.iov = nullptr;
  wa.iovlen = 0;
  wa.err = 0;
  return area;
}

void RpcThrWorkArea::FreeWorkArea(RpcThrWorkArea* area) {
  std::lock_guard<std::mutex> lock(availM_);
  // Nothing is reset at this point: heap memory the area still holds stays with it until
  // AllocateWorkArea hands it out again.
  area->next_ = availWA_.load(std::memory_order_relaxed);
  availWA_.store(area, std::memory_order_relaxed);
}

int RpcThrWorkArea::ScheduleOnServerThreadAndWait(CallbackFunc* cb) {
  {
    // A reused area still has ready_ true from its last wait. It must be cleared before the post,
    // since clearing it afterwards could erase a Wakeup that had already come and leave this
    // thread waiting for good.
    std::lock_guard<std::mutex> lock(mtx_);
    ready_ = false;
  }
  const int q = GlobalDispatch::GetRPCQid(binding->serverId_);
  // The post uses the area's own globalWA_, so an area can carry just one posted callback at a
  // time.
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(q), cb, this, 0, 0, &globalWA_);
  std::unique_lock<std::mutex> lock(mtx_);
  // The predicate covers a Wakeup that ran before this wait began as well as spurious wake-ups.
  cond_.wait(lock, [this] { return ready_; });
  return rpcWA.err;
}

void RpcThrWorkArea::Wakeup(int err) {
  // Stored before ready_ is set under the lock, so a waiter that sees ready_ also sees this
  // status.
  rpcWA.err = err;
  std::lock_guard<std::mutex> lock(mtx_);
  ready_ = true;
  // Under the lock: once it is released the waiter may reuse the area.
  cond_.notify_one();
}

// ---- Servers ----------------------------------------------------------------------------------

int RpcThr::Initialize(int port, const char* clusterName, int numThreads, void* jvm,
                       bool populateHostNames, bool forceDisableVmSplice, int numRpcThreads,
                       bool isClient, uint64_t myHostId) {
  if (numRpcThreads <= 0) return 0;
  const int n = numRpcThreads < MaxServers ? numRpcThreads : MaxServers;
  int result = 0;
  // With numRpcThreads 6, n is 4 and the order is 3, 2, 1, 0, so the last value stored in result
  // is that of index 0.
  for (int index = n - 1; index >= 0; --index) {
    result = InternalInitialize(index, port, clusterName, numThreads, jvm, 0, nullptr,
                                populateHostNames, forceDisableVmSplice, isClient, myHostId);
  }
  return result;
}

int RpcThr::InternalInitialize(int index, int port, const char* clusterName, int numThreads,
                               void* jvm, int, const int*, bool populateHostNames,
                               bool forceDisableVmSplice, bool, uint64_t myHostId) {
  if (rpcThrServers[index].load(std::memory_order_acquire) != nullptr) return port;
  // Held until this function returns, including the wait for the new thread. The server thread
  // must therefore not take or free a work area before it reports ready, or both threads would
  // block.
  std::lock_guard<std::mutex> startLock(RpcThrWorkArea::availM_);
  if (rpcThrServers[index].load(std::memory_order_acquire) != nullptr) return port;
  numRpcThrServers_.fetch_add(1, std::memory_order_relaxed);

  StartupArg a;
  a.rsIdx = index;
  a.listenPort = static_cast<uint16_t>(port);
  a.clusterName = clusterName != nullptr ? strdup(clusterName) : nullptr;
  a.populateHostNames = populateHostNames;
  a.forceDisableVmSplice = forceDisableVmSplice;
  a.myHostId = myHostId;
  pthread_t tid;
  pthread_create(&tid, nullptr, &RpcThr::ServerThread, &a);
  int createdPort = 0;
  {
    std::unique_lock<std::mutex> lock(a.m);
    a.c.wait(lock, [&a] { return a.ready; });
    createdPort = a.createdPort;
  }
  if (createdPort <= 0) {
    // After a failed listen the thread deletes its server and returns, so the join is short. A
    // listening server stays in Run, hence the detach below.
    pthread_join(tid, nullptr);
    return createdPort;
  }
  pthread_detach(tid);
  rpcThrServers[index].load(std::memory_order_acquire)->Poke();
  // These threads serve the common list, not this server alone: two servers started with
  // numThreads 8 give 16 threads taking calls from either.
  for (int i = 0; i < numThreads; ++i) {
    pthread_t dt;
    pthread_create(&dt, nullptr, &RpcThr::DispatchThread, jvm);
    pthread_detach(dt);
  }
  return createdPort;
}

void* RpcThr::ServerThread(void* arg) {
  auto* a = static_cast<StartupArg*>(arg);
  const int index = a->rsIdx;
  auto* rs = new RpcServer();
  rs->RpcServerInit(false, a->clusterName, a->populateHostNames, nullptr, 0, index, nullptr, 0,
                    0, false, a->myHostId);
  free(a->clusterName);
  a->clusterName = nullptr;
  if (a->forceDisableVmSplice) rs->DisableVmSpliceForced();
  const int port = rs->ListenOn(a->listenPort, false);
  // Published only once it listens, and before ready is set, so the starter can load the pointer
  // without a null check. The release store pairs with the acquire loads of the other threads.
  if (port > 0) rpcThrServers[index].store(rs, std::memory_order_release);
  {
    // The record lives on the starter's stack: it is not touched after this.
    std::lock_guard<std::mutex> lock(a->m);
    a->ready = true;
    a->createdPort = port;
    a->c.notify_one();
  }
  if (port <= 0) {
    delete rs;
    return nullptr;
  }
  rs->Run(true);
  return nullptr;
}

int RpcThr::ExportProgram(RpcProgram* program) {
  RpcServer* rs = rpcThrServers[0].load(std::memory_order_acquire);
  if (rs == nullptr) return 0;
  // Set before the export, because a call can arrive as soon as the program can be looked up.
  program->dispatchFunc_ = &RpcThr::Dispatch;
  return rs->ExportProgram(program, GlobalDispatch::CpuQ_Rpc) ? 1 : 0;
}

// ---- Calls ------------------------------------------------------------------------------------

void RpcThr::Dispatch(RpcBinding* binding, RpcCallContext* ctx) {
  RpcThrWorkArea* area = RpcThrWorkArea::AllocateWorkArea();
  area->binding = binding;
  area->rpcWA.context = ctx;
  pthread_mutex_lock(&dispMtx);
  if (dispTail != nullptr) {
    dispTail->next_ = area;
  } else {
    dispHead = area;
  }
  dispTail = area;
  // Without a waiting thread no signal is needed: FetchNewCall tests dispHead under the same mutex
  // before it sleeps, so the call is found later.
  if (dispThreadAvail > 0) pthread_cond_signal(&dispCond);
  pthread_mutex_unlock(&dispMtx);
}

RpcThrWorkArea* RpcThr::FetchNewCall() {
  pthread_mutex_lock(&dispMtx);
  ++dispThreadAvail;
  while (dispHead == nullptr) pthread_cond_wait(&dispCond, &dispMtx);
  RpcThrWorkArea* area = dispHead;
  dispHead = area->next_;
  // If the last call left dispTail behind, the next Dispatch would link its area to a removed one
  // and dispHead would stay null.
  if (dispHead == nullptr) dispTail = nullptr;
  area->next_ = nullptr;
  --dispThreadAvail;
  pthread_mutex_unlock(&dispMtx);
  return area;
}

void* RpcThr::DispatchThread(void* jvm) {
  for (;;) {
    RpcThrWorkArea* area = FetchNewCall();
    RpcCallContext* ctx = area->rpcWA.context;
    RpcBinding* binding = area->binding;
    // Context and binding were copied out first, since another thread may take and reset the area
    // as soon as it is back on the list.
    RpcThrWorkArea::FreeWorkArea(area);
    RpcProgram* program = ctx->program;
    if (jvm != nullptr) {
      program->RequestArrived(jvm, binding, ctx, ctx->procedureId, ctx->decryptedMsgLen,
                              ctx->decryptedMsg);
    } else {
      program->RequestArrived(binding, ctx, ctx->procedureId, ctx->decryptedMsgLen,
                              ctx->decryptedMsg);
    }
  }
  return nullptr;
}

// ---- Blocking answers -------------------------------------------------------------------------

int RpcThr::SendReply(RpcBinding* binding, RpcCallContext* ctx,
                      const google::protobuf::MessageLite* reply, int iovlen, struct iovec* iov) {
  RpcThrWorkArea* area = RpcThrWorkArea::AllocateWorkArea();
  area->binding = binding;
  area->rpcWA.iov = iov;
  area->rpcWA.iovlen = iovlen;
  area->rpcWA.replyMsg = const_cast<google::protobuf::MessageLite*>(reply);
  area->rpcWA.context = ctx;
  // The area must outlive the send, because StartReply passes its rpcWA to the binding; it is
  // freed only after ReplySent has ended the wait.
  const int status = area->ScheduleOnServerThreadAndWait(StartReply);
  RpcThrWorkArea::FreeWorkArea(area);
  return status;
}

void RpcThr::StartReply(void* arg, int) {
  auto* area = static_cast<RpcThrWorkArea*>(arg);
  RpcWorkArea& wa = area->rpcWA;
  area->binding->SendReply(wa.context, wa.replyMsg, -1, nullptr, wa.iovlen, wa.iov, true,
                           ReplySent, area, &wa);
}

void RpcThr::ReplySent(void* arg, int err) { static_cast<RpcThrWorkArea*>(arg)->Wakeup(err); }

void RpcThr::RejectCall(RpcBinding* binding, RpcCallContext* ctx, int reason) {
  RpcThrWorkArea* area = RpcThrWorkArea::AllocateWorkArea();
  area->binding = binding;
  area->rpcWA.context = ctx;
  // procedureId carries the reason to StartReject and keeps 16 bits of it.
  area->rpcWA.procedureId = static_cast<uint16_t>(reason);
  area->ScheduleOnServerThreadAndWait(StartReject);
  RpcThrWorkArea::FreeWorkArea(area);
}

// The binding's rejection keeps its work areas on a list of the calling queue and ends them
// there: on a thread that owns no queue nothing would ever run that end.
void RpcThr::StartReject(void* arg, int) {
  auto* area = static_cast<RpcThrWorkArea*>(arg);
  area->binding->RejectCall(area->rpcWA.context, area->rpcWA.procedureId, true);
  // Unlike StartReply, this ends the wait as soon as the binding's RejectCall returns, with a
  // fixed status of 0, which is why RejectCall above ignores the result.
  area->Wakeup(0);
}

}  // namespace qorv::fs
