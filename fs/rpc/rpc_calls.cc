// The outstanding-call table, the 100 ms time-out wheel and the one completion path through
// which every work area ends. RPC thread of the owning server only: no locks.
#include <atomic>
#include <cstdint>

#include "fs/common/util/qorv_assert.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_list.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

// One era of the time-out wheel: eras count ticks of this length, so time-outs are rounded down to
// whole multiples of it.
constexpr uint64_t kTickMs = 100;
constexpr int kInlineEvery = 64;

// Completions delivered by direct call, per [instance][queue]; each entry is touched only by
// the owner of that queue.
uint32_t numInlineDispatches[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max];

// Set before any RPC thread starts; read by each when it starts its tick.
std::atomic<bool> g_callTimerDriven{false};

// Two different pairs can share a bucket: callId 5 in epoch 7 and callId 6 in epoch 6 both give
// the sum 12. Lookups therefore compare the full key after choosing the bucket.
uint32_t CallBucket(uint32_t callId, uint32_t epoch) {
  return (callId + epoch) % RpcBinding::CallsTabSize;
}

RpcBindingInstance* InstanceOf(const RpcBinding* b) {
  return RpcBinding::GetInstance(b->iid_, b->serverId_);
}

// Unlinks w from a singly linked list threaded through next_; true when it was there.
bool Unlink(RpcWorkArea** head, RpcWorkArea** tail, RpcWorkArea* w) {
  RpcWorkArea* prev = nullptr;
  for (RpcWorkArea* p = *head; p != nullptr; prev = p, p = p->next_) {
    if (p != w) continue;
    if (prev != nullptr) {
      prev->next_ = p->next_;
    } else {
      *head = p->next_;
    }
    // When w was the only entry, prev is null here, so the tail becomes null together with the
    // head.
    if (*tail == p) *tail = prev;
    p->next_ = nullptr;
    return true;
  }
  return false;
}

}  // namespace

// Stamps the area with the binding's current epoch and pushes it at the head of its bucket. callId
// must be set before and must not change while the area is in the table, because removal computes
// the bucket from it again.
void RpcBinding::SaveCallWA(RpcWorkArea* wa) {
  wa->callEpoch = epoch_;
  RpcWorkArea*& head = InstanceOf(this)->callsTab_[CallBucket(wa->callId, wa->callEpoch)];
  wa->callNext_ = head;
  head = wa;
}

RpcWorkArea* RpcBinding::RetrieveCallWA(uint32_t callId, uint32_t epoch) {
  return InstanceOf(this)->RetrieveCallWA(this, callId, epoch);
}

// Buckets are shared by the bindings of one server, so the binding is compared as well as the call
// id and epoch. A reply that carries an old epoch finds nothing and gets null.
RpcWorkArea* RpcBindingInstance::RetrieveCallWA(RpcBinding* b, uint32_t callId,
                                                uint32_t epoch) {
  return UnlinkIf(&callsTab_[CallBucket(callId, epoch)], &RpcWorkArea::callNext_,
                  [&](RpcWorkArea* w) {
                    return w->callBinding == b && w->callId == callId && w->callEpoch == epoch;
                  });
}

// Uses the epoch stored in the area, not the binding's epoch_, which may have moved on since the
// call was saved. An area that is not in the table is left alone and gives false.
bool RpcBinding::RemoveCallWA(RpcWorkArea* wa) {
  return Unlink(&InstanceOf(this)->callsTab_[CallBucket(wa->callId, wa->callEpoch)],
                &RpcWorkArea::callNext_, wa);
}

namespace {

// Moves the matching areas out of the table into a new chain that reuses callNext_. Whoever walks
// the result must read callNext_ before completing an area. The order is by bucket, not by time of
// issue.
template <typename Pred>
RpcWorkArea* RetrieveWhere(RpcBindingInstance* rbi, Pred pred) {
  RpcWorkArea* out = nullptr;
  RpcWorkArea* outTail = nullptr;
  for (auto& head : rbi->callsTab_) {
    for (RpcWorkArea** pp = &head; *pp != nullptr;) {
      RpcWorkArea* w = *pp;
      if (!pred(w)) {
        pp = &w->callNext_;
        continue;
      }
      *pp = w->callNext_;
      w->callNext_ = nullptr;
      if (outTail != nullptr) {
        outTail->callNext_ = w;
      } else {
        out = w;
      }
      outTail = w;
    }
  }
  return out;
}

}  // namespace

RpcWorkArea* RpcBinding::RetrieveAllCallWA() {
  return RetrieveWhere(InstanceOf(this), [this](RpcWorkArea* w) { return w->callBinding == this; });
}

// Takes only calls whose frame went out completely on conn and that wait for the answer. Calls
// still queued or being transmitted stay in the table, since they can go over another connection.
RpcWorkArea* RpcBinding::RetrieveAllPendingCallWA(Connection* conn) {
  return RetrieveWhere(InstanceOf(this), [this, conn](RpcWorkArea* w) {
    return w->callBinding == this && w->conn == conn &&
           w->state_ == RpcWorkArea::WaitingForReply;
  });
}

// ---- Time-out wheel -------------------------------------------------------------------------

void RpcBindingInstance::RememberWA(RpcWorkArea* wa, bool doNotTimeout) {
  wa->state_ = RpcWorkArea::WaitingToXmit;
  if (doNotTimeout || (wa->callBinding != nullptr && wa->callBinding->doNotTimeout_)) {
    // With the flag false ForgetWA does nothing, so completion needs no special case for areas
    // without a time-out.
    wa->wasRemembered_ = false;
    return;
  }
  wa->wasRemembered_ = true;
  // With rpcStartEra_ at 1000 and a time-out of 250 ms the era is 1002. The ticks for 1000, 1001
  // and 1002 have to run, so the area expires 200 to 300 ms from now.
  wa->timeoutEra_ = rpcStartEra_ + wa->timeoutMillis_ / kTickMs;
  const uint64_t slot = wa->timeoutEra_ % WheelSlots;
  wa->runningNext_ = nullptr;
  wa->runningPrev_ = runningTail_[slot];
  if (runningTail_[slot] != nullptr) {
    runningTail_[slot]->runningNext_ = wa;
  } else {
    runningHead_[slot] = wa;
  }
  runningTail_[slot] = wa;
}

// Does nothing for an area that is not on the wheel, so it may be called twice. The slot is
// derived again from timeoutEra_, which must stay unchanged while the area is linked.
void RpcBindingInstance::ForgetWA(RpcWorkArea* wa) {
  if (!wa->wasRemembered_) return;
  wa->wasRemembered_ = false;
  const uint64_t slot = wa->timeoutEra_ % WheelSlots;
  if (wa->runningPrev_ != nullptr) {
    wa->runningPrev_->runningNext_ = wa->runningNext_;
  } else {
    runningHead_[slot] = wa->runningNext_;
  }
  if (wa->runningNext_ != nullptr) {
    wa->runningNext_->runningPrev_ = wa->runningPrev_;
  } else {
    runningTail_[slot] = wa->runningPrev_;
  }
  wa->runningNext_ = wa->runningPrev_ = nullptr;
}

// Holds areas whose time-out passed while a worker was still parsing their reply. They are off the
// wheel by then, and DoCallAllCBs takes them out of this list.
void RpcBindingInstance::AddToDispatchList(RpcWorkArea* w) {
  QORV_ASSERT(!w->inDispatchList_);
  w->inDispatchList_ = true;
  w->dispNext_ = nullptr;
  w->dispPrev_ = inDispatchListTail_;
  if (inDispatchListTail_ != nullptr) {
    inDispatchListTail_->dispNext_ = w;
  } else {
    inDispatchListHead_ = w;
  }
  inDispatchListTail_ = w;
}

// w must be in the list: for an unlinked area both links are null, and the code below would empty
// the whole list. DoCallAllCBs checks inDispatchList_ first.
void RpcBindingInstance::RemoveFromDispatchList(RpcWorkArea* w) {
  if (w->dispPrev_ != nullptr) {
    w->dispPrev_->dispNext_ = w->dispNext_;
  } else {
    inDispatchListHead_ = w->dispNext_;
  }
  if (w->dispNext_ != nullptr) {
    w->dispNext_->dispPrev_ = w->dispPrev_;
  } else {
    inDispatchListTail_ = w->dispPrev_;
  }
  w->dispNext_ = w->dispPrev_ = nullptr;
  w->inDispatchList_ = false;
}

// With driven true, StartCallTimer queues no timer event, and the wheel stands still until its
// tick is called from elsewhere.
void RpcBinding::SetCallTimerDriven(bool driven) {
  g_callTimerDriven.store(driven, std::memory_order_relaxed);
}

void RpcBinding::StartCallTimer(int serverId) {
  RpcBindingInstance* rbi = EnsureInstance(GlobalDispatch::GetMyInstanceId(), serverId);
  // A second start must not queue another event, or two chains of ticks would run and time-outs
  // would expire twice as fast.
  if (rbi->timerRunning_) return;
  rbi->timerRunning_ = true;
  if (!g_callTimerDriven.load(std::memory_order_relaxed)) rbi->KickTimer();
}

// Each event uses the same callTimerWA_, so the next one may be queued only after the previous one
// has been delivered. RunCallTimer keeps to this by rearming from inside the callback.
void RpcBindingInstance::KickTimer() {
  g_Dispatch.AddTimed(kTickMs, RunCallTimerCB, &callTimerWA_, 0, 0, &callTimerWA_.wa);
}

void RpcBindingInstance::RunCallTimerCB(void* arg, int) {
  static_cast<CallTimerWA*>(arg)->rbi->RunCallTimer();
}

void RpcBindingInstance::RunCallTimer() {
  Tick();
  KickTimer();
}

// Expires the areas of one slot, choosing by state how to detach each from its queue or connection
// before it ends with a time-out. The loop reads the slot's head afresh each time, so a case has
// to get t off the slot or it would be met again.
void RpcBindingInstance::Tick() {
  const uint64_t n = rpcStartEra_;
  // Advanced before the walk: an area remembered by a callback with a time-out under 100 ms then
  // lands in the next slot, not in the one being emptied.
  rpcStartEra_ = n + 1;
  const uint64_t slot = n % WheelSlots;
  while (RpcWorkArea* t = runningHead_[slot]) {
    // Eras that differ by a multiple of WheelSlots share a slot, so the era itself is compared: an
    // area due a full turn later has to stay.
    if (t->timeoutEra_ >= n + 1) break;
    RpcBinding* b = t->callBinding;
    auto* conn = static_cast<RpcBindingConnection*>(t->conn);
    switch (t->state_) {
      case RpcWorkArea::Invalid:
        QORV_ASSERT(0);
        break;
      case RpcWorkArea::WaitingToXmit:
        // An area waiting to transmit is either on the connect-wait list or in the transmit queue,
        // both linked through next_. Calls on the connect-wait list are not in the outstanding
        // table, and for them RemoveCallWA finds nothing.
        if (!Unlink(&b->chead_, &b->ctail_, t)) Unlink(&b->xmitHead_, &b->xmitTail_, t);
        if (!t->isReply_) b->RemoveCallWA(t);
        RpcBinding::TimeoutCall(t);
        break;
      case RpcWorkArea::Xmitting:
        QORV_ASSERT(conn->xmitQ_ == t);
        // Cleared before the close, because CloseConnection would otherwise take the timed-out
        // frame for one to be sent again on another connection.
        conn->xmitQ_ = nullptr;
        if (!t->isReply_) b->RemoveCallWA(t);
        // The rest of the frame can no longer be sent on this connection. Closed before the
        // caller gets its buffers back: the kernel lets go of pages lent to it on the close.
        conn->CloseConnection(110, false);
        RpcBinding::TimeoutCall(t);
        break;
      case RpcWorkArea::WaitingForReply: {
        QORV_ASSERT(!t->isReply_);
        b->RemoveCallWA(t);
        if (b->NumIps() > 1) {
          uint32_t ip = conn != nullptr ? conn->ip_.load(std::memory_order_relaxed) : 0;
          RpcTrace("Timing out request %u.%u sent to %u.%u.%u.%u:%u\n", t->programId,
                   t->procedureId, QORV_IP4(ip), b->port_);
          RpcTrace("Other ips are:");
          for (int i = 0; i < b->NumIps(); ++i) {
            RpcTraceRaw(" %u.%u.%u.%u:%u", QORV_IP4(b->Slot(i).ip_.load()), b->port_);
          }
          RpcTraceRaw("\n");
        }
        // Pages lent to the zero-copy path may still sit unacknowledged in the socket: the
        // connection goes before the caller may reuse them.
        if (t->spliced_ && conn != nullptr && conn->sock_ >= 0) conn->CloseConnection(110, false);
        RpcBinding::TimeoutCall(t);
        break;
      }
      case RpcWorkArea::InDispatch:
        // A worker is using the area's reply object, so it cannot be completed now. It moves from
        // the wheel to the dispatch list, and DeserializeCB completes it with the result of the
        // parse.
        QORV_ASSERT(t->atCompression_);
        ForgetWA(t);
        AddToDispatchList(t);
        break;
      // TimeoutCall is not used here: CloseConnection completes the reader itself, and a second
      // completion would follow otherwise.
      case RpcWorkArea::InDataRead:
        QORV_ASSERT(conn->getdataWA_ == t);
        QORV_ASSERT(conn->readDataMode_);
        if (!t->isReply_) b->RemoveCallWA(t);
        // The rest of the data can no longer be told from the next frame: the connection goes,
        // ending the read with 110 and leaving a call's context to its program.
        conn->CloseConnection(110, false);
        break;
    }
  }
  RecycleSessionKeys();
}

// ---- Completion ---------------------------------------------------------------------------

void RpcBinding::CallAllCBs(RpcWorkArea* w, int status) {
  if (!w->offload_) {
    DoCallAllCBs(w, status);
    return;
  }
  // A parse already running completes the area itself.
  if (w->atCompression_) return;
  QORV_ASSERT((w->state_ == RpcWorkArea::InDispatch) || (!w->isReply_ && w->responseReceived_));
  // A failed call has no reply to parse, so the second stage runs directly on this thread.
  if (status != 0) {
    DeserializeCB(w, status);
    return;
  }
  OffloadDeserialize(w);
}

// The parse request lives inside the work area, and its buffer belongs to the call context. Both
// must stay alive until DeserializeCB runs, which is why CallAllCBs returns early while
// atCompression_ is set.
void RpcBinding::OffloadDeserialize(RpcWorkArea* w) {
  QORV_ASSERT(w->offload_);
  RpcCallContext* ctx = w->context;
  CompressionWA& c = w->cWA;
  c.err = 0;
  c.cbQid = GlobalDispatch::GetMyQid();
  c.buf = ctx->decryptedMsg;
  c.buflen = ctx->decryptedMsgLen;
  c.msgObj = w->replyMsg;
  c.cb = DeserializeCB;
  c.cbarg = w;
  w->atCompression_ = true;
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(w->compressionQid_), DoDeserialize, &c,
                       0, 0, &c.globWA);
}

void RpcBinding::DoDeserialize(void* arg, int) {
  // On the worker: only the message bytes and the reply object are touched here.
  auto* c = static_cast<CompressionWA*>(arg);
  // Any parse failure is reported as 71, whatever value the parser returned.
  const int status = ParseFromBuffer(c->msgObj, c->buf, c->buflen) == 0 ? 0 : 71;
  c->err = status;
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(c->cbQid), c->cb, c->cbarg, status, 0,
                       &c->globWA);
}

void RpcBinding::DeserializeCB(void* arg, int status) {
  auto* w = static_cast<RpcWorkArea*>(arg);
  // After a good parse with data still to read, the context stays with the area for the caller's
  // later read. Otherwise it is given up here.
  if (w->context != nullptr && (w->moreToRead == 0 || status != 0)) {
    // A caller told of a failure does not read the reply's data: it is dropped here.
    w->callBinding->ConsumeStaleOrFreeContext(w->context);
    w->context = nullptr;
    w->moreToRead = 0;
  }
  RpcServer* rs = g_Server[GlobalDispatch::GetMyInstanceId()][w->serverId_].load(
      std::memory_order_acquire);
  if (rs != nullptr && rs->TraceAbove(5)) {
    RpcTrace(" Deserialization done: (%d.%d) err %d w %p\n", w->programId, w->procedureId,
             status, static_cast<void*>(w));
  }
  // Cleared before the last stage, so that the area no longer counts as waiting for a worker.
  w->offload_ = false;
  w->atCompression_ = false;
  DoCallAllCBs(w, status);
}

// Frees the buffers, takes the area off the wheel or the dispatch list and delivers the callback
// on the queue that issued the call. The callback may reuse the area, so w is not touched once it
// has been called or queued.
void RpcBinding::DoCallAllCBs(RpcWorkArea* w, int status) {
  w->FreeMsgArea();
  w->FreeIovs();
  RpcBindingInstance* rbi = GetInstance(GlobalDispatch::GetMyInstanceId(), w->serverId_);
  if (rbi != nullptr) {
    if (w->inDispatchList_) {
      rbi->RemoveFromDispatchList(w);
    } else {
      rbi->ForgetWA(w);
    }
  }
  CallbackFunc* cb = w->doneCB_;
  const int q = w->srcCpuQid_;
  const int iid = GlobalDispatch::GetMyInstanceId();
  w->state_ = RpcWorkArea::Invalid;
  // Cleared so that a repeated completion finds no callback and delivers nothing.
  w->doneCB_ = nullptr;
  if (cb == nullptr) return;
  const int me = GlobalDispatch::GetMyQid();
  // Direct calls are made only on the caller's own queue and never for CpuQ_Rpc, so those
  // callbacks do not run in the middle of the connection code that completes them.
  if (q == me && q != GlobalDispatch::CpuQ_Rpc) {
    // Completions 64, 128 and so on go through the queue. A chain of callbacks that each complete
    // another call directly thus unwinds after at most 63 levels.
    if (++numInlineDispatches[iid][q] % kInlineEvery != 0) {
      cb(w->cbarg_, status);
      return;
    }
  }
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(q), cb, w->cbarg_, status, 0,
                       &w->globalWA);
}

// ---- Retired session keys -----------------------------------------------------------------

void RpcBindingInstance::AddSeesionKey(SessionKeyHolder* skh) {
  skh->next = nullptr;
  if (skhTail_ != nullptr) {
    skhTail_->next = skh;
  } else {
    skhHead_ = skh;
  }
  skhTail_ = skh;
}

void RpcBindingInstance::RecycleSessionKeys() {
  // A key retired in era 1000 is deleted once the era reaches 10000 with the default delay. Until
  // then it stays usable for holders of the old key.
  while (skhHead_ != nullptr && skhHead_->curTime + RecycleTimeout100Millis <= rpcStartEra_) {
    SessionKeyHolder* h = skhHead_;
    skhHead_ = h->next;
    DeleteKey(&h->k1);
    DeleteKey(&h->k2);
    DeleteKey(&h->k3);
    FreeSessionKeyHolder(h, serverId_);
  }
  if (skhHead_ == nullptr) skhTail_ = nullptr;
}

// Counted in ticks: 9000 times 100 ms is 15 minutes.
uint32_t RecycleTimeout100Millis = 9000;

}  // namespace qorv::fs
