// Server-side replies in the cluster frame, rejections, ONC replies, bulk-data reads and dropped
// calls. The caller's queue fills the work area; formatting, sending and reading happen on the
// binding's RPC thread.
#include <cerrno>
#include <climits>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {
// A rejection travels as a reply with this program number and the reason in place of the procedure
// id.
constexpr uint16_t kRejectProgram = 1;
constexpr int kErrEpochChanged = 116;
constexpr int kErrSendFailed = 107;
constexpr int kErrTicketExpired = 62;
constexpr int kErrCallFailed = 107;
// What an in-process caller learns of a call its program dropped: what a remote caller sees.
constexpr int kErrDropped = 110;
}  // namespace

// ctx is given up here: it is freed or drained once the reply has been formatted or dropped.
// Encryption is requested for each reply, and NewReply withdraws it on a binding that is not
// secure. Message and vectors are kept by pointer until then.
void RpcBinding::SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                           int sendfileFd, uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                           bool encryptProtobuf, CallbackFunc* replySent, void* arg,
                           RpcWorkArea* wa) {
  wa->programId = static_cast<uint16_t>(ctx->program->programId_);
  wa->procedureId = ctx->procedureId;
  wa->encryptMsg_ = true;
  SendReplyInternal(ctx, reply, nullptr, 0, sendfileFd, sendfileBase, iovlen, iov,
                    encryptProtobuf, replySent, arg, wa);
}

// Common part of cluster and ONC replies. isReply_ makes SendOne skip InitiateCall, so the frame
// must be formatted before it is queued. A reply has no release callback, only replySent.
void RpcBinding::FillReplyWA(RpcWorkArea* wa, RpcCallContext* ctx, int sendfileFd,
                             uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                             CallbackFunc* replySent, void* arg) {
  wa->iid_ = iid_;
  wa->serverId_ = static_cast<uint32_t>(serverId_);
  wa->callBinding = this;
  wa->context = ctx;
  wa->doneCB_ = replySent;
  wa->cbarg_ = arg;
  wa->iovlen = iovlen;
  wa->iov = iov;
  wa->sendfileFd_ = sendfileFd;
  wa->sendfileBaseAddr_ = sendfileFd >= 0 ? sendfileBase : nullptr;
  wa->relCB_ = nullptr;
  wa->isAuthRequest_ = false;
  wa->isReply_ = true;
  wa->responseReceived_ = false;
  wa->offload_ = false;
  wa->err = 0;
  wa->startTime = GlobalDispatch::CurrentTimeMillis();
}

void RpcBinding::SendReplyInternal(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                                   const int8_t* serializedMsg, uint32_t serializedMsgLen,
                                   int sendfileFd, uint8_t* sendfileBase, int iovlen,
                                   struct iovec* iov, bool encryptProtobuf,
                                   CallbackFunc* replySent, void* arg, RpcWorkArea* wa) {
  FillReplyWA(wa, ctx, sendfileFd, sendfileBase, iovlen, iov, replySent, arg);
  wa->replyMsg = const_cast<google::protobuf::MessageLite*>(reply);
  wa->serializedMsg = serializedMsg;
  wa->serializedMsgLen = serializedMsgLen;
  wa->encryptProtobuf_ = encryptProtobuf;
  wa->wasRemembered_ = false;
  // An in-process peer needs no frame: the area goes straight to LocalReply on the caller's
  // thread, which is why the caller's queue is recorded here instead of by the post.
  if (State() == Local) {
    RecordCaller(wa);
    Server()->LocalReply(this, ctx, wa);
    return;
  }
  PostToRpcThread(wa, NewReplyCB, 0);
}

void RpcBinding::NewReplyCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->NewReply(wa);
}

// Runs on the RPC thread: checks that the call's connection epoch is still current, picks the key,
// formats the reply, lets the context go, and only then queues the frame. A reply that cannot be
// sent still completes through its callbacks with an error.
void RpcBinding::NewReply(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  RpcServer* rs = Server();
  wa->encryptMsg_ = wa->encryptMsg_ && secure_ != 0;
  if (State() == Local) {
    rs->LocalReply(this, ctx, wa);
    return;
  }
  wa->timeoutMillis_ = static_cast<uint64_t>(timeoutSeconds_) * 1000;
  GetInstance(iid_, serverId_)->RememberWA(wa, ctx->doNotTimeout);
  if (epoch_ != ctx->bindingEpoch) {
    // The connection the call came on is gone.
    if (rs->TraceAbove(0)) {
      RpcTrace("Epoch mistmach: Dropping reply (to be sent), seqno %lld binding epoch %u epoch %u ",
               static_cast<long long>(ctx->sequenceNo), ctx->bindingEpoch, epoch_);
    }
    // The area lets go of the context before it is freed or drained, so callbacks run afterwards
    // cannot reach it through wa.
    wa->context = nullptr;
    ConsumeStaleOrFreeContext(ctx);
    CallAllCBs(wa, kErrEpochChanged);
    return;
  }
  const Key* key = nullptr;
  if (wa->encryptMsg_) {
    // The reply to an authentication request is encrypted with the user key of the ticket
    // obtained, other replies with the session key. If the key is missing, the reply is dropped,
    // not sent in plain form.
    if (ctx->isAuthRequest) {
      key = ticketObtained_ != nullptr && ticketObtained_->has_userkey()
                ? &ticketObtained_->userkey()
                : nullptr;
    } else {
      key = sessionKey_;
    }
    if (key == nullptr) {
      if (rs->TraceAbove(0)) {
        RpcTrace("Null key: Dropping reply (to be sent), seqno %lld binding epoch %u epoch %u ",
                 static_cast<long long>(ctx->sequenceNo), ctx->bindingEpoch, epoch_);
      }
      wa->context = nullptr;
      ConsumeStaleOrFreeContext(ctx);
      CallAllCBs(wa, kErrEpochChanged);
      return;
    }
  }
  bool closeConnections = false;
  // Call id, sequence number, connection id and the peer's epoch are taken from the call, so that
  // the peer can match the reply to it. Zero-copy is off for replies formatted here.
  int64_t rc = FormatMsg(wa, false, ctx->doNotTimeout, false, false, key, wa->programId,
                         wa->procedureId, ctx->callId, ctx->peerEpoch, ctx->sequenceNo,
                         ctx->connId, wa->replyMsg, wa->serializedMsg, wa->serializedMsgLen,
                         wa->iovlen, wa->iov, &closeConnections, false);
  wa->seqNo = ctx->sequenceNo;
  wa->callId = ctx->callId;
  if (rs->TraceAbove(3) && !(wa->programId == 2345 && wa->procedureId == 33)) {
    uint64_t peer = GetPeer();
    RpcTrace("<Rpc %d.%d.%d.%d:%d %d.%d e:%d seq:%lld callId %u  connId %u len:%d\n",
             QORV_IP4(static_cast<uint32_t>(peer >> 32)), port_, wa->programId, wa->procedureId,
             ctx->peerEpoch, static_cast<long long>(ctx->sequenceNo), ctx->callId, ctx->connId,
             static_cast<int>(rc));
  }
  wa->context = nullptr;
  // Copied now because the trace further down comes after callbacks that could affect the ticket.
  const uint32_t ticketUid = ticketObtained_ != nullptr && ticketObtained_->has_usercreds()
                                 ? ticketObtained_->usercreds().uid()
                                 : 0;
  ConsumeStaleOrFreeContext(ctx);
  const ConnectState st = State();
  if (rc >= 0 && st != Failed && st != Unusable) {
    RpcStatsAdd(iid_, RpcCounter::bytesSent, static_cast<uint64_t>(rc));
    if (st == Connecting) {
      // While the binding is connecting, replies line up in arrival order in a list of their own,
      // chead_ to ctail_, and not in the transmit queue.
      wa->next_ = nullptr;
      if (ctail_ != nullptr) {
        ctail_->next_ = wa;
      } else {
        chead_ = wa;
      }
      ctail_ = wa;
    } else {
      XmitOnAnyConnection(wa, false);
    }
    return;
  }
  // Formatting worked but the binding has failed meanwhile, so the positive length must be
  // replaced by an error before it reaches the callbacks.
  if (rc >= 0) rc = -kErrSendFailed;
  CallAllCBs(wa, static_cast<int>(rc));
  if (closeConnections) {
    if (rs->TraceAbove(0)) {
      uint64_t peer = GetPeer();
      RpcTrace("Closing the binding %d.%d.%d.%d:%d as ticket obtained for user %d got expired\n",
               QORV_IP4(static_cast<uint32_t>(peer >> 32)), port_, ticketUid);
    }
    CloseAllConnections(kErrTicketExpired);
  }
}

void RpcBinding::ConsumeStaleOrFreeContext(RpcCallContext* ctx) {
  // A context still in its socket's table holds the unread rest of its frame there: that is
  // drained, or the socket would read it as the next frame.
  if (ctx->state == RpcCallContext::WaitingForDataRead && ctx->sock >= 0) {
    RpcBindingConnection* c = ctx->conn;
    // Read mode is cleared only if the connection is still reading for this very context; by now
    // it may be serving another one.
    if (c != nullptr && c->readDataMode_ && c->callContext_ == ctx) c->ClearReadDataMode();
    ctx->ReallocMsgSpace();
    // The state has to change before DataArrived is called, since it tells the reader to throw the
    // remaining bytes away. The caller must treat ctx as gone in either case.
    ctx->state = RpcCallContext::ConsumeStale;
    Server()->DataArrived(ctx->sock, listenPort_);
    return;
  }
  ctx->Free();
}

// Needs no work area from the caller: one is taken from the free list of the calling thread's
// instance and queue, or made if that list is empty. RejectedCall returns it after the send, also
// when the send failed.
void RpcBinding::RejectCall(RpcCallContext* ctx, int reason, bool encrypt) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  const int q = GlobalDispatch::GetMyQid();
  RpcWorkArea* wa = RpcWorkArea::avail_[iid][q];
  if (wa != nullptr) {
    RpcWorkArea::avail_[iid][q] = wa->next_;
    wa->next_ = nullptr;
  } else {
    wa = new RpcWorkArea();
  }
  // A recycled area still carries the flags of its last use; a stale mustFreeMsg_ or mustFreeIovs_
  // would mark memory it no longer owns.
  wa->mustFreeMsg_ = false;
  wa->mustFreeIovs_ = false;
  wa->offload_ = false;
  wa->atCompression_ = false;
  wa->inDispatchList_ = false;
  wa->encryptMsg_ = encrypt;
  // Placeholders: FillReplyWA sets the binding's own instance and server, and SendReplyInternal
  // sets encryptProtobuf_ to false.
  wa->iid_ = 0;
  wa->serverId_ = 0;
  wa->srcCpuQid_ = static_cast<uint16_t>(q);
  wa->encryptProtobuf_ = true;
  wa->programId = kRejectProgram;
  wa->procedureId = static_cast<uint16_t>(reason);
  // ConsumeStaleOrFreeContext drains only a context in WaitingForDataRead; one with a read under
  // way would be freed while the connection still uses it.
  QORV_ASSERT(ctx->state != RpcCallContext::InitiatedDataRead);
  // wa is passed twice, as callback argument and as work area, which is how RejectedCall gets back
  // the area it has to recycle.
  SendReplyInternal(ctx, nullptr, nullptr, 0, -1, nullptr, 0, nullptr, false, RejectedCall, wa,
                    wa);
}

void RpcBinding::RejectedCall(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  // Buffers are released before the area joins the free list, because RejectCall clears the
  // ownership flags on reuse and would leak them.
  wa->FreeMsgArea();
  wa->FreeIovs();
  const int iid = GlobalDispatch::GetMyInstanceId();
  const int q = GlobalDispatch::GetMyQid();
  wa->next_ = RpcWorkArea::avail_[iid][q];
  RpcWorkArea::avail_[iid][q] = wa;
}

// ---- ONC replies ----------------------------------------------------------------------------

void RpcBinding::SendONCReply(RpcCallContext* ctx, int sendfileFd, uint8_t* sendfileBase,
                              int iovlen, struct iovec* iov, CallbackFunc* replySent, void* arg,
                              RpcWorkArea* wa) {
  // The caller's vectors already form the complete reply, so FormatMsg is not involved: the frame
  // is built here on the caller's thread, and the RPC thread only checks and sends it.
  RpcServer* rs = Server();
  if (rs != nullptr && rs->TraceAbove(3)) {
    RpcTrace("Sending reply, seq %lld, callid %d\n", static_cast<long long>(ctx->sequenceNo),
             static_cast<int>(ctx->callId));
  }
  // The caller's vectors are copied, never changed: a partial write advances the copies.
  wa->FreeMsgArea();
  wa->ReserveIovs(iovlen);
  wa->StartOutIovs();
  int64_t total = 0;
  for (int i = 0; i < iovlen; ++i) {
    wa->AppendOutIov(iov[i], false);
    total += static_cast<int64_t>(iov[i].iov_len);
  }
  wa->SaveOutIovs();
  wa->lenToXmit = total;
  wa->totalLen = static_cast<uint32_t>(total);
  FillReplyWA(wa, ctx, sendfileFd, sendfileBase, iovlen, iov, replySent, arg);
  wa->spliced_ = false;
  wa->seqNo = ctx->sequenceNo;
  wa->callId = ctx->callId;
  wa->programId = 0;  // ONC program numbers do not fit the cluster frame's 16 bits
  wa->procedureId = ctx->procedureId;
  // A reply longer than the frame counters can carry fails instead of going out cut short.
  const int status = total > INT_MAX ? -EOVERFLOW : 0;
  // The overflow status travels with the post instead of being reported here, so the context is
  // still released and the callback still runs from the RPC thread.
  PostToRpcThread(wa, OncReplyCB, status);
}

void RpcBinding::OncReplyCB(void* arg, int status) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->OncReply(wa, status);
}

void RpcBinding::OncReply(RpcWorkArea* wa, int status) {
  RpcCallContext* ctx = wa->context;
  wa->timeoutMillis_ = static_cast<uint64_t>(timeoutSeconds_) * 1000;
  GetInstance(iid_, serverId_)->RememberWA(wa, false);
  const ConnectState st = State();
  // Only a good status is replaced, so an overflow found earlier reaches the callback unchanged.
  // The epoch must be compared before the context is let go below.
  if (status == 0 && (st == Failed || st == Unusable || epoch_ != ctx->bindingEpoch)) {
    status = -kErrSendFailed;
  }
  // The reply no longer needs the call; a WRITE answered without reading its data has that
  // data drained first, so the next record starts where it should.
  wa->context = nullptr;
  ConsumeStaleOrFreeContext(ctx);
  if (status != 0) {
    CallAllCBs(wa, status);
    return;
  }
  RpcStatsAdd(iid_, RpcCounter::bytesSent, wa->totalLen);
  // The state is read afresh, so a change made while the context was being drained counts.
  if (State() == Connecting) {
    wa->next_ = nullptr;
    if (ctail_ != nullptr) {
      ctail_->next_ = wa;
    } else {
      chead_ = wa;
    }
    ctail_ = wa;
    return;
  }
  XmitOnAnyConnection(wa, false);
}

// ---- Bulk data ------------------------------------------------------------------------------

void RpcBinding::GetData(RpcCallContext* ctx, int iovlen, struct iovec* iov,
                         CallbackFunc* dataRecd, void* arg, RpcWorkArea* wa) {
  wa->iid_ = iid_;
  wa->serverId_ = static_cast<uint32_t>(serverId_);
  wa->callBinding = this;
  wa->relCB_ = nullptr;
  wa->doneCB_ = dataRecd;
  wa->cbarg_ = arg;
  wa->wasRemembered_ = false;
  wa->offload_ = false;
  wa->isReply_ = true;  // never in the outstanding-call table
  wa->context = ctx;
  wa->iov = iov;
  wa->iovlen = iovlen;
  // The reading position starts at the first byte of the first vector; iov is the destination the
  // data is scattered into.
  wa->iovIdx = 0;
  wa->bytesReadInIov = 0;
  wa->conn = ctx->conn;
  // The binding's own RPC thread reads at once; any other queue hands the read over to it.
  if (State() == Local || GlobalDispatch::GetMyQid() == RpcQid()) {
    RecordCaller(wa);
    GetDataStart(wa);
    return;
  }
  PostToRpcThread(wa, GetDataCB, 0);
}

void RpcBinding::GetDataCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->GetDataStart(wa);
}

// Where the data comes from depends on the context's state: it may lie behind the message, in the
// other side's vectors for an in-process call, or still in the socket. Only the socket case
// finishes later; the others run the callbacks before returning.
void RpcBinding::GetDataStart(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  RpcServer* rs = Server();
  wa->timeoutMillis_ = static_cast<uint64_t>(timeoutSeconds_) * 1000;
  GetInstance(iid_, serverId_)->RememberWA(wa, ctx->doNotTimeout);
  uint64_t fitted = 0;
  switch (ctx->state) {
    case RpcCallContext::CallFailed:
      if (rs->TraceAbove(1)) {
        RpcTraceRaw("ctx %p, state CallFailed, sock %d\n", static_cast<void*>(ctx), ctx->sock);
      }
      // A call's context stays with its program, whose reply or release ends it.
      if (!ctx->hdr.request()) {
        wa->context = nullptr;
        ctx->Free();
      }
      CallAllCBs(wa, kErrCallFailed);
      return;

    case RpcCallContext::HaveWholeMsg: {
      // The data came in with the message and sits right after it.
      const struct iovec src = {ctx->msg + ctx->msgLen, ctx->dataLen};
      wa->iovlen = FitIovecs(wa->iov, wa->iovlen, ctx->dataLen, &fitted);
      CopyIovecs(&src, 1, wa->iov, wa->iovlen);
      // Freed only after the copy, as the source bytes lie in ctx->msg. A context that belongs to
      // a received reply ends with its data, while a call's context is still needed for the
      // program's answer.
      if (!ctx->hdr.request()) {
        wa->context = nullptr;
        ctx->Free();
      }
      CallAllCBs(wa, 0);
      return;
    }

    case RpcCallContext::WaitingForDataRead: {
      if (State() == Local) {
        // In-process: the data is in the other side's iovecs.
        RpcWorkArea* src = ctx->localWA;
        wa->iovlen = FitIovecs(wa->iov, wa->iovlen, ctx->dataLen, &fitted);
        CopyIovecs(src->iov, src->iovlen, wa->iov, wa->iovlen);
        // Marks the data as taken. A second GetData on the same call then finds state HaveRequest
        // with dataLen 0, falls to the default case and completes at once with status 0.
        ctx->dataLen = 0;
        if (src->isReply_) {
          // The caller read the served side's reply data: both are done with the context.
          wa->context = nullptr;
          ctx->Free();
          // The serving side's reply is completed only now, because its vectors were the source of
          // the copy and had to stay valid until here.
          CallAllCBs(src, 0);
        } else {
          ctx->state = RpcCallContext::HaveRequest;
        }
        CallAllCBs(wa, 0);
        return;
      }
      if (epoch_ == ctx->bindingEpoch && State() == Connected) {
        Connection* conn = ctx->conn;
        QORV_ASSERT(conn->callContext_ == ctx);
        QORV_ASSERT(conn->readDataMode_);
        // A connection has one pending read at most; a second would overwrite the first one's work
        // area.
        QORV_ASSERT(conn->getdataWA_ == 0);
        wa->iovlen = FitIovecs(wa->iov, wa->iovlen, ctx->dataLen, &fitted);
        // State and work area are in place before DataArrived is called, as it may start reading
        // at once. The callbacks run when the read ends, not here.
        ctx->state = RpcCallContext::InitiatedDataRead;
        wa->state_ = RpcWorkArea::InDataRead;
        conn->getdataWA_ = wa;
        rs->DataArrived(ctx->sock, listenPort_);
        return;
      }
      if (rs->TraceAbove(1)) {
        RpcTraceRaw("ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
                    static_cast<void*>(ctx), ctx->bindingEpoch, epoch_,
                    static_cast<int>(State()));
      }
      if (ctx->hdr.request()) {
        // The program ends the call; its socket is left without the context.
        rs->RemoveContextForSocket(ctx->sock);
      } else {
        wa->context = nullptr;
        ConsumeStaleOrFreeContext(ctx);
      }
      CallAllCBs(wa, kErrEpochChanged);
      return;
    }

    default:
      // A call whose whole frame is in its message has nothing more to read.
      if (ctx->dataLen == 0) {
        CallAllCBs(wa, 0);
        return;
      }
      // This state has its own case above, so the check cannot hold here: unread data in an
      // unexpected state stops the program instead of being ignored.
      QORV_ASSERT(ctx->state == RpcCallContext::WaitingForDataRead);
  }
}

// ---- Dropped calls --------------------------------------------------------------------------

void RpcBinding::ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* arg,
                                  RpcWorkArea* wa) {
  // Ends a call without an answer. It is marked as a reply so that it is not treated as an
  // outstanding request, and the context is left alone until the RPC thread runs
  // ReleaseResourcesInternal.
  wa->iid_ = iid_;
  wa->serverId_ = static_cast<uint32_t>(serverId_);
  wa->callBinding = this;
  wa->context = ctx;
  wa->doneCB_ = cb;
  wa->cbarg_ = arg;
  wa->relCB_ = nullptr;
  wa->replyMsg = nullptr;
  wa->wasRemembered_ = false;
  wa->offload_ = false;
  wa->isReply_ = true;
  PostToRpcThread(wa, ReleaseResourcesCB, 0);
}

void RpcBinding::ReleaseResourcesCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->ReleaseResourcesInternal(wa);
}

void RpcBinding::ReleaseResourcesInternal(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  wa->context = nullptr;
  if (State() == Local) {
    // Nobody would ever answer the in-process side, which has no time-out of its own.
    RpcWorkArea* other = ctx->localWA;
    // Read before any callback runs, because the other side may reuse its area as soon as it is
    // completed.
    const bool otherIsReply = other->isReply_;
    // A waiting request must not keep a pointer to the context freed on the next line.
    if (!otherIsReply) other->context = nullptr;
    ctx->Free();
    // If the other side is a reply whose data was never fetched, it counts as delivered and
    // completes with 0; a caller still waiting for an answer gets kErrDropped.
    CallAllCBs(other, otherIsReply ? 0 : kErrDropped);
    CallAllCBs(wa, 0);
    return;
  }
  // Compared first, since ctx may already be freed after the next line.
  const bool sameEpoch = epoch_ == ctx->bindingEpoch;
  ConsumeStaleOrFreeContext(ctx);
  CallAllCBs(wa, sameEpoch ? 0 : kErrEpochChanged);
}

}  // namespace qorv::fs
