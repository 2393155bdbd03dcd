// Inbound call contexts: the pools, the per-socket table, and the hand-over of a complete call
// to its program's queue.
#include "fs/rpc/rpc_call_context.h"

#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_list.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {

// Keeps the inbound call contexts of each server instance from first byte to reuse. A context
// comes off a free list or the heap, is reset and hashed by socket into the server's table, and
// once its call is complete is handed to the program, inline or through a CPU queue. Freed
// contexts and record buffers return to per-[instance][server] lists, guarded together with their
// counts and bounds by one mutex per pair. A caller refused for lack of room leaves a waiting flag
// there, and the next release takes the flag and notifies the server. One link field serves both
// table and free list, so a context must leave the table before it is freed.
RpcCallContext* RpcCallContext::avail[GlobalDispatch::kMaxInstances][4] = {};
std::mutex RpcCallContext::availMutex[GlobalDispatch::kMaxInstances][4];
int RpcCallContext::availCount_[GlobalDispatch::kMaxInstances][4] = {};
int RpcCallContext::allocCount_[GlobalDispatch::kMaxInstances][4] = {};
// Head of the free record buffers, which are chained through their own first bytes and so need no
// separate nodes.
uint8_t* RpcCallContext::recordBuffers_[GlobalDispatch::kMaxInstances][4] = {};
RpcCallContext::Intake RpcCallContext::intake_[GlobalDispatch::kMaxInstances][4] = {};

namespace {

constexpr int kInlineEvery = 64;
// Calls run inline on the caller's own queue, per [instance][queue]; each entry is touched
// only by the owner of that queue.
uint32_t numInlineDispatches[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max];

}  // namespace

// A pooled context comes back with isFree still true and fields left from its last use, so the
// caller must run Reset before using it. The heap allocation is made after the lock is dropped,
// though it is already counted.
RpcCallContext* RpcCallContext::Alloc(int iid, int serverId) {
  {
    std::lock_guard<std::mutex> lock(availMutex[iid][serverId]);
    RpcCallContext* a = avail[iid][serverId];
    if (a != nullptr) {
      QORV_ASSERT(a->isFree);
      avail[iid][serverId] = a->next;
      --availCount_[iid][serverId];
      a->next = nullptr;
      return a;
    }
    ++allocCount_[iid][serverId];
  }
  return new RpcCallContext();
}

// Releases what the context owns, then puts it on the free list of the instance and server stored
// in it. The context must already be out of the socket table, because the list push overwrites
// next.
void RpcCallContext::Free() {
  QORV_ASSERT(isFree == false);
  isFree = true;
  // A decrypted message may carry keys: nothing of it stays behind.
  if (decryptedMsg != nullptr && decryptedMsg != msg && decryptedMsgLen > 0) {
    SecureWipe(decryptedMsg, decryptedMsgLen);
  }
  if (mustFreeMsg) {
    delete[] msg;
    mustFreeMsg = false;
  }
  // Has to come before the locked block below: it takes the same mutex, which is not recursive.
  if (pooledMsg) GiveBackRecordBuffer();
  if (mustFreeDecryptedMsg) {
    delete[] decryptedMsg;
    mustFreeDecryptedMsg = false;
  }
  decryptedMsg = nullptr;
  msg = tmpArea;
  if (hdr.has_sessionkey()) WipeKey(hdr.mutable_sessionkey());
  if (hdr.has_nextsessionkey()) WipeKey(hdr.mutable_nextsessionkey());
  DeleteTicket(&ticket);
  const int iid = iid_;
  const int sid = static_cast<int>(serverId_);
  bool someoneWaits = false;
  {
    std::lock_guard<std::mutex> lock(availMutex[iid][sid]);
    // Undoes CountOncCall, both the binding's in-flight count and the server's. It relies on conn
    // still being set, so conn is cleared only in Reset.
    if (oncCall) {
      if (conn != nullptr) {
        conn->binding_->oncCallsInFlight_.fetch_sub(1, std::memory_order_release);
      }
      Intake& in = intake_[iid][sid];
      --in.calls;
      someoneWaits = in.waiting;
      in.waiting = false;
      oncCall = false;
    }
    next = avail[iid][sid];
    avail[iid][sid] = this;
    ++availCount_[iid][sid];
  }
  // The context may be taken again from here on: only the copies are used.
  RoomFreed(iid, sid, someoneWaits);
}

// Runs after the pool mutex is released, so the server may call back into the pool. The server
// pointer can be null, in which case nobody is notified.
void RpcCallContext::RoomFreed(int iid, int serverId, bool someoneWaits) {
  if (!someoneWaits) return;
  if (RpcServer* rs = g_Server[iid][serverId].load(std::memory_order_acquire)) {
    rs->IntakeRoomFreed();
  }
}

// A bound of 0 means no limit. With callBound 8, 7 calls in progress give true, while 8 give false
// and set waiting. Nothing is reserved here; the count rises only in CountOncCall.
bool RpcCallContext::OncRoom(int iid, int serverId) {
  std::lock_guard<std::mutex> lock(availMutex[iid][serverId]);
  Intake& in = intake_[iid][serverId];
  if (in.callBound == 0 || in.calls < in.callBound) return true;
  in.waiting = true;
  return false;
}

// Needs conn set, and may run once per use of the context, as the assert checks. Free takes both
// counts back.
void RpcCallContext::CountOncCall() {
  conn->binding_->oncCallsInFlight_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(availMutex[iid_][serverId_]);
  QORV_ASSERT(!oncCall);
  ++intake_[iid_][serverId_].calls;
  oncCall = true;
}

// New bounds apply from the next check on: calls and buffers already out are kept even when above
// the bound, and a waiting intake is not woken.
void RpcCallContext::SetOncBounds(int iid, int serverId, uint32_t calls,
                                  uint32_t recordBuffers) {
  std::lock_guard<std::mutex> lock(availMutex[iid][serverId]);
  intake_[iid][serverId].callBound = calls;
  intake_[iid][serverId].bufferBound = recordBuffers;
}

RpcCallContext::PoolCounts RpcCallContext::Counts(int iid, int serverId) {
  std::lock_guard<std::mutex> lock(availMutex[iid][serverId]);
  const Intake& in = intake_[iid][serverId];
  return {allocCount_[iid][serverId], availCount_[iid][serverId], in.calls, in.buffersMade,
          in.buffersOut};
}

// Drops whichever larger buffer is held and starts again on the built-in tmpArea with no bytes
// received.
void RpcCallContext::ReallocMsgSpace() {
  if (mustFreeMsg) delete[] msg;
  mustFreeMsg = false;
  if (pooledMsg) GiveBackRecordBuffer();
  bytesRecd = 0;
  msg = tmpArea;
}

// On false the context is unchanged and waiting is set, so a later release notifies the server. On
// true msg points to a pooled buffer whose contents are not cleared, and bytes already in tmpArea
// are not copied over.
bool RpcCallContext::TakeRecordBuffer() {
  QORV_ASSERT(!mustFreeMsg && !pooledMsg);
  uint8_t* buf = nullptr;
  {
    std::lock_guard<std::mutex> lock(availMutex[iid_][serverId_]);
    Intake& in = intake_[iid_][serverId_];
    if (in.bufferBound != 0 && in.buffersOut >= in.bufferBound) {
      in.waiting = true;
      return false;
    }
    // Counted before the buffer exists, so that concurrent takers cannot pass the bound while the
    // allocation runs outside the lock.
    ++in.buffersOut;
    buf = recordBuffers_[iid_][serverId_];
    // A free buffer holds the link to the next one in its first bytes.
    if (buf != nullptr) {
      std::memcpy(&recordBuffers_[iid_][serverId_], buf, sizeof buf);
    } else {
      ++in.buffersMade;
    }
  }
  if (buf == nullptr) buf = new uint8_t[MaxONCRecordLen];
  msg = buf;
  pooledMsg = true;
  return true;
}

void RpcCallContext::GiveBackRecordBuffer() {
  uint8_t* buf = msg;
  msg = tmpArea;
  pooledMsg = false;
  const int iid = iid_;
  const int sid = static_cast<int>(serverId_);
  bool someoneWaits = false;
  {
    std::lock_guard<std::mutex> lock(availMutex[iid][sid]);
    // Copies only a pointer's width: the old head goes into the start of the buffer, overwriting
    // message bytes there.
    std::memcpy(buf, &recordBuffers_[iid][sid], sizeof buf);
    recordBuffers_[iid][sid] = buf;
    Intake& in = intake_[iid][sid];
    --in.buffersOut;
    // Read and cleared under the lock, so one refusal leads to one notification even if several
    // buffers or calls are released at once.
    someoneWaits = in.waiting;
    in.waiting = false;
  }
  RoomFreed(iid, sid, someoneWaits);
}

// Overwrites pointers without releasing what they refer to, so it is meant for a context that is
// new or has been through Free. It also clears isFree, which Free asserts on.
void RpcCallContext::Reset(int iid, int serverId, int s) {
  mustFreeMsg = false;
  mustFreeDecryptedMsg = false;
  pooledMsg = false;
  msg = tmpArea;
  decryptedMsg = nullptr;
  decryptedMsgLen = 0;
  bytesRecd = 0;
  state = Init;
  doNotTimeout = false;
  isFree = false;
  knowsSessionKey = false;
  isSecure = false;
  fromSecureConnection = false;
  isAuthRequest = false;
  authnFailure = false;
  // Credentials never outlive the call they came with.
  validCreds = false;
  creds.Clear();
  ticket = nullptr;
  conn = nullptr;
  localWA = nullptr;
  program = nullptr;
  keyType = ServerKey;
  peerInfo_ = 0;
  peerIp_ = 0;
  peerPort_ = 0;
  natIp_ = 0;
  oncCall = false;
  iid_ = static_cast<uint8_t>(iid);
  serverId_ = static_cast<uint32_t>(serverId);
  capabilities_ = 0;
  flags = 0;
  sock = s;
  dataLen = 0;
  ticketLen = 0;
  hdrLen = 0;
  msgLen = 0;
  connId = 0;
  callId = 0;
  hdr.Clear();
  next = nullptr;
}

// The cast to unsigned keeps the bucket index in range even for a negative socket.
RpcCallContext* RpcServer::LookupContext(int sock) {
  for (RpcCallContext* c = ctxTab_[static_cast<uint32_t>(sock) % ContextTabSize]; c != nullptr;
       c = c->next) {
    if (c->sock == sock) return c;
  }
  return nullptr;
}

// Does not look for an existing entry; LookupOrCreateContext does that first. Reset must precede
// the linking, since it clears next.
RpcCallContext* RpcServer::CreateContext(int sock) {
  RpcCallContext*& head = ctxTab_[static_cast<uint32_t>(sock) % ContextTabSize];
  RpcCallContext* c = RpcCallContext::Alloc(iid_, serverId_);
  c->Reset(iid_, serverId_, sock);
  c->next = head;
  head = c;
  return c;
}

RpcCallContext* RpcServer::LookupOrCreateContext(int sock) {
  RpcCallContext* c = LookupContext(sock);
  return c != nullptr ? c : CreateContext(sock);
}

// Unlinks without freeing and leaves ctx->sock as it was. A context with a negative socket is
// taken as not in the table, while any other must be found there.
void RpcServer::DisassociateContextFromSocket(RpcCallContext* ctx) {
  if (ctx->sock < 0) return;
  bool found = Unlink(&ctxTab_[static_cast<uint32_t>(ctx->sock) % ContextTabSize],
                      &RpcCallContext::next, ctx);
  QORV_ASSERT(found);
}

void RpcServer::RemoveContextForSocket(int sock) {
  if (sock < 0) return;
  RpcCallContext* c = UnlinkIf(&ctxTab_[static_cast<uint32_t>(sock) % ContextTabSize],
                               &RpcCallContext::next,
                               [sock](RpcCallContext* x) { return x->sock == sock; });
  if (c == nullptr) return;
  // Marks the context as out of the table, so a later DisassociateContextFromSocket returns early
  // instead of failing its assert.
  c->sock = -1;
  // A call whose data was still to come belongs to its program, which ends it with its reply
  // or release; a reply waiting for its caller's read is ended by that read.
  const bool dataRead = c->state == RpcCallContext::InitiatedDataRead ||
                        c->state == RpcCallContext::DataReadStarted ||
                        c->state == RpcCallContext::ReadingData;
  // These contexts are still in use elsewhere, so they are only marked failed; freeing them here
  // would put them back in the pool under their user.
  if (c->state == RpcCallContext::WaitingForDataRead || (dataRead && c->hdr.request())) {
    c->state = RpcCallContext::CallFailed;
  } else {
    c->Free();
  }
}

// Expects ctx->program and the decrypted message to be set already. Copies the caller's identity
// from the binding and connection into the context, then hands the call over; ctx is not touched
// after that.
void RpcServer::DispatchNewCall(RpcCallContext* ctx, RpcBindingConnection* conn) {
  ctx->conn = conn;
  RpcBinding* b = conn->binding_;
  if (b->secure_) {
    ctx->creds.Clear();
    ctx->validCreds = false;
    if (b->ticketObtained_ != nullptr && b->ticketObtained_->has_usercreds()) {
      ctx->creds.CopyFrom(b->ticketObtained_->usercreds());
      ctx->validCreds = true;
    }
  } else {
    ctx->validCreds = false;
  }
  // The key type of a ticket that came with this frame is the one it proves; otherwise the
  // binding's.
  if (ctx->ticket == nullptr) ctx->keyType = b->keyType_;
  ctx->allowImpersonation = !b->secure_ || b->allowImpersonation_;
  ctx->impersonationScoped = b->secure_ && b->impersonationScoped_;
  ctx->isTenantUser_ = b->isTenantUser_ != 0;
  // The caller is who the socket is connected to, not what the binding's addresses say; an
  // in-process call (no socket) comes from this host, the binding's own address.
  const uint32_t ip =
      conn->sock_ >= 0 ? conn->peerIp_ : static_cast<uint32_t>(conn->GetPeer() >> 32);
  ctx->peerIp_ = ip;
  ctx->peerPort_ = conn->peerPort_;
  ctx->peerInfo_ = (uint64_t{ip} << 32) | b->port_;
  ctx->natIp_ = b->natIp_;
  if (TraceAbove(3)) {
    RpcTrace(">NewCall: %d.%d.%d.%d:%d c %p pro %p %d.%d e:%d seq:%lld len:%d\n", QORV_IP4(ip),
             b->port_, static_cast<void*>(ctx), static_cast<void*>(ctx->program),
             ctx->program->programId_, ctx->procedureId, ctx->peerEpoch,
             static_cast<long long>(ctx->sequenceNo), ctx->totalLen);
  }
  if (ctx->program->dispatchFunc_ != nullptr) {
    ctx->program->dispatchFunc_(b, ctx);
    return;
  }
  const int q = ctx->program->CpuQ(ctx->procedureId);
  // Inline running is possible only when this thread already serves the target queue, and never
  // for CpuQ_Rpc.
  if (q != GlobalDispatch::CpuQ_Rpc && q == GlobalDispatch::GetMyQid()) {
    // Counts 1 to 63 run inline and the 64th goes through the queue, then the cycle repeats.
    // Wrapping of the 32-bit counter does not disturb it, as 64 divides 2^32.
    if (++numInlineDispatches[iid_][q] % kInlineEvery != 0) {
      DefaultNewCallDispatcher(ctx, 0);
      return;
    }
  }
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(q), DefaultNewCallDispatcher, ctx, 0,
                       0, &ctx->globalWA);
}

// Reads the binding through ctx->conn when it runs, possibly later on another thread, so conn must
// stay valid until then.
void RpcServer::DefaultNewCallDispatcher(void* arg, int) {
  auto* ctx = static_cast<RpcCallContext*>(arg);
  ctx->program->RequestArrived(ctx->conn->binding_, ctx, ctx->procedureId, ctx->decryptedMsgLen,
                               ctx->decryptedMsg);
}

}  // namespace qorv::fs
