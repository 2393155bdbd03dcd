// Outbound calls: the hand-over of a request to the binding's RPC thread, call ids, the choice
// of a connection, and writing frames with writev (or vmsplice/splice for whole pages).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "fs/common/security/security.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

// Top bit of the caller's procedure id: the call is not to time out. NewCall turns it into
// doNotTimeout_ and strips it before the id is formatted, so 0x8021 becomes procedure 0x21 (33)
// without a time-out.
constexpr uint16_t kNoTimeoutBit = 0x8000;
constexpr uint64_t kSlowSwitchMs = 700;
constexpr uint64_t kSlowXmitMs = 3000;
// Linux takes at most 1024 entries in one sendmsg or writev and fails the whole call beyond that,
// so longer lists must be split.
constexpr int kMaxIovPerCall = 1024;
// Frames and bytes one gathered writev takes at most: enough to fill a socket's buffer.
constexpr int kMaxGather = 64;
constexpr int64_t kGatherBytes = 1 << 20;
// A group that does not fit the pipe whole counts as a failed vmsplice in ConnWriteViaSplice and
// turns zero-copy off for the connection.
constexpr int kPipeSize = 1048576;
constexpr uint16_t kSecurityProgram = 4001;

bool IsHeartbeat(const RpcWorkArea* w) { return w->programId == 2345 && w->procedureId == 33; }

// The flag makes repeated calls harmless: the server is told only on a change. Whether read
// interest is still on goes along, so that changing write interest need not disturb it.
void EnableWriteNotify(RpcBindingConnection* c) {
  if (c->writeNotifyEnabled_) return;
  c->writeNotifyEnabled_ = true;
  RpcBinding* b = c->binding_;
  b->Server()->AddSocketToWrite(c->sock_, !c->readNotifyDisabled_, b->listenPort_);
}

void DisableWriteNotify(RpcBindingConnection* c) {
  if (!c->writeNotifyEnabled_) return;
  c->writeNotifyEnabled_ = false;
  RpcBinding* b = c->binding_;
  b->Server()->RemoveSocketFromWrite(c->sock_, !c->readNotifyDisabled_, b->listenPort_);
}

// Relaxed order is enough here because the address is only printed in traces; nothing else is read
// on the strength of it.
uint32_t IpOf(const RpcBindingConnection* c) { return c->ip_.load(std::memory_order_relaxed); }

// A write that failed with e: 1 when the socket is full (its readiness resumes the frame),
// -e when the connection has been closed for it.
int WriteFailed(RpcBindingConnection* c, int e) {
  // A full socket is not a failure: the frame keeps its place in xmitQ_ and NotifyReadyToWrite
  // picks it up again. Any other error closes the connection, so callers must return at once
  // without touching the frame.
  if (e == EAGAIN || e == EWOULDBLOCK) {
    EnableWriteNotify(c);
    return 1;
  }
  RpcTrace("ntrw: Hard error %d, sock %d\n", e, c->sock_);
  c->CloseConnection(e, false);
  return -e;
}

// n bytes of group g went out, fewer than the group holds: its entries move on past them.
void AdvanceInGroup(RpcWorkArea* wa, RpcWorkArea::IovecGroup& g, int64_t n) {
  // Changes outIov in place, so the entries describe only unsent bytes. With entries of 100 and
  // 200 bytes and n = 150, groupLen drops from 300 to 150, the first entry is passed over and the
  // second starts 50 bytes further on with 150 left.
  g.groupLen -= n;
  while (g.numVec > 0 && n >= static_cast<int64_t>(wa->outIov[g.startVec].iov_len)) {
    n -= static_cast<int64_t>(wa->outIov[g.startVec].iov_len);
    ++g.startVec;
    --g.numVec;
  }
  if (n > 0) {
    struct iovec& v = wa->outIov[g.startVec];
    v.iov_base = static_cast<uint8_t*>(v.iov_base) + n;
    v.iov_len -= static_cast<size_t>(n);
  }
}

// n bytes of the frame went out, fewer than it has left.
void AdvanceFrame(RpcWorkArea* wa, int64_t n) {
  // The caller guarantees that n is less than lenToXmit, so the walk ends inside the last group at
  // the latest. With groups of 100 and 300 bytes and n = 250, the first group is passed, the
  // second advances by 150, and lenToXmit goes from 400 to 150.
  wa->lenToXmit -= n;
  while (n > 0) {
    RpcWorkArea::IovecGroup& g = wa->group[wa->currentGroup];
    if (n < g.groupLen) {
      AdvanceInGroup(wa, g, n);
      return;
    }
    n -= g.groupLen;
    ++wa->currentGroup;
  }
}

// Frames that may share one writev: formatted already (a call is formatted for its connection
// when it starts), with nothing left for the zero-copy pipe.
bool Gatherable(const RpcWorkArea* wa, bool vmSplice) {
  // A request on its first transmission has no entries yet: SendOne must run InitiateCall on it
  // first. Replies were formatted before they were queued, so they pass this test.
  if (wa->firsttimeXmit_ && !wa->isReply_) return false;
  for (int i = wa->currentGroup; i < wa->totalGroups; ++i) {
    if (wa->group[i].canSplice && vmSplice) return false;
  }
  return true;
}

// The entries a frame has left to write.
int VecsLeft(const RpcWorkArea* wa) {
  int n = 0;
  for (int i = wa->currentGroup; i < wa->totalGroups; ++i) n += wa->group[i].numVec;
  return n;
}

}  // namespace

// On a failed binding both callbacks run on the caller's own thread before this returns, release
// first. Otherwise the request, the vectors and wa are kept by pointer and used later, on the RPC
// thread for a remote peer, so they must outlive this call.
void RpcBinding::SendRequest(uint16_t programId, uint16_t procedureId,
                             const google::protobuf::MessageLite* request, int sendfileFd,
                             uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                             uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                             CallbackFunc* releaseCB, CallbackFunc* doneCB, void* arg,
                             RpcWorkArea* wa, bool encryptProtobuf) {
  ConnectState st = State();
  if (st == Failed || st == Unusable) {
    if (releaseCB != nullptr) releaseCB(arg, 71);
    doneCB(arg, 71);
    return;
  }
  FillRequest(programId, procedureId, request, sendfileFd, sendfileBase, iovlen, iov,
              timeoutSeconds, reply, releaseCB, doneCB, arg, wa, encryptProtobuf);
  if (st == Local) {
    RecordCaller(wa);
    Server()->LocalRequest(this, wa);
    return;
  }
  // Stamped before the post: NewCall measures the hand-over from it, and FinishXmit the whole time
  // until the frame was written.
  wa->startTime = GlobalDispatch::CurrentTimeMillis();
  PostToRpcThread(wa, NewCallCB, 0);
}

void RpcBinding::FillRequest(uint16_t programId, uint16_t procedureId,
                             const google::protobuf::MessageLite* request, int sendfileFd,
                             uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                             uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                             CallbackFunc* releaseCB, CallbackFunc* doneCB, void* arg,
                             RpcWorkArea* wa, bool encryptProtobuf) {
  // Still carries kNoTimeoutBit at this point; NewCall splits it off.
  wa->procedureId = procedureId;
  wa->sendfileFd_ = sendfileFd;
  wa->sendfileBaseAddr_ = sendfileFd >= 0 ? sendfileBase : nullptr;
  wa->relCB_ = releaseCB;
  wa->doneCB_ = doneCB;
  wa->cbarg_ = arg;
  wa->requestMsg = request;
  wa->programId = programId;
  wa->replyMsg = reply;
  wa->iovlen = iovlen;
  wa->iov = iov;
  wa->iid_ = iid_;
  wa->callBinding = this;
  wa->encryptProtobuf_ = encryptProtobuf;
  // Every call starts asking for encryption; NewCall keeps it only on a secure binding, so a
  // work area reused from a plain binding is not sent in the clear on a secure one.
  wa->encryptMsg_ = true;
  wa->serverId_ = static_cast<uint32_t>(serverId_);
  wa->timeoutMillis_ = static_cast<uint32_t>(timeoutSeconds * 1000u);
  wa->wasRemembered_ = false;
  wa->isAuthRequest_ = false;
  wa->spliced_ = false;
  wa->offload_ = false;
  // A work area may come from an earlier call, so the old result, context and connection are
  // cleared; XmitOnAnyConnection would otherwise take a leftover conn as the target of an
  // authentication request.
  wa->err = 0;
  wa->context = nullptr;
  wa->conn = nullptr;
}

// Used on paths that skip PostToRpcThread, which hands srcCpuQid_ to the dispatcher itself. It
// also replaces the binding's iid_ in the area with the calling thread's instance.
void RpcBinding::RecordCaller(RpcWorkArea* wa) {
  wa->srcCpuQid_ = static_cast<uint16_t>(GlobalDispatch::GetMyQid());
  wa->iid_ = static_cast<uint8_t>(GlobalDispatch::GetMyInstanceId());
}

// status reaches cb as its second argument. Once posted, wa belongs to the RPC thread, which may
// finish it before this returns, so the poster must not touch it again.
void RpcBinding::PostToRpcThread(RpcWorkArea* wa, CallbackFunc* cb, int status) {
  // The post uses the area's own record and never allocates.
  g_Dispatch.SaveCpuQidAndExecuteAt(static_cast<uint16_t>(RpcQid()), &wa->srcCpuQid_, cb, wa,
                                    status, GlobalDispatch::GetDispatchId(), &wa->globalWA);
}

void RpcBinding::NewCallCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  wa->callBinding->NewCall(wa);
}

void RpcBinding::NewCall(RpcWorkArea* wa) {
  wa->encryptMsg_ = wa->encryptMsg_ && secure_ != 0;
  uint64_t now = GlobalDispatch::CurrentTimeMillis();
  // Written as a sum because the times are unsigned and taken on two threads: if now were slightly
  // behind startTime, a subtraction would wrap to a huge delay.
  if (now > wa->startTime + kSlowSwitchMs) {
    uint64_t peer = GetPeer();
    RpcTrace("SendRequest context switch to RPC thread for %u.%u to %d.%d.%d.%d:%d took %llu "
             "msec\n",
             wa->programId, wa->procedureId, QORV_IP4(static_cast<uint32_t>(peer >> 32)), port_,
             static_cast<unsigned long long>(now - wa->startTime));
  }
  wa->isReply_ = false;
  wa->responseReceived_ = false;
  // The bit has to be read before the next line clears it. RememberWA then gets the flag, so the
  // area is already registered with the right time-out rule when connecting begins.
  wa->doNotTimeout_ = (wa->procedureId & kNoTimeoutBit) != 0;
  wa->procedureId = static_cast<uint16_t>(wa->procedureId & ~kNoTimeoutBit);
  GetInstance(iid_, serverId_)->RememberWA(wa, wa->doNotTimeout_);
  wa->callId = ++nextCallId_;
  ConnectToPeer(wa, 0);
}

void RpcBinding::StartCall(RpcWorkArea* wa) {
  wa->isReply_ = false;
  RpcStatsAdd(iid_, RpcCounter::callsMade, 1);
  RpcServer* rs = Server();
  if (rs->TraceAbove(3) && !IsHeartbeat(wa)) {
    uint64_t peer = GetPeer();
    RpcTrace(">Rpc %d.%d.%d.%d:%d %d.%d e:%d callid:%lld, in pkt %p\n",
             QORV_IP4(static_cast<uint32_t>(peer >> 32)), port_, wa->programId, wa->procedureId,
             epoch_, static_cast<long long>(wa->callId), static_cast<void*>(wa));
  }
  XmitOnAnyConnection(wa, false);
}

// Places a frame in a connection's slot (xmitQ_) or in the binding's queue. An authentication
// request goes to its own connection, any other frame lines up behind a non-empty queue, and only
// with an empty queue is a free connection looked for. A slot holds one frame at a time.
void RpcBinding::XmitOnAnyConnection(RpcWorkArea* wa, bool atHead) {
  RpcServer* rs = Server();
  wa->next_ = nullptr;
  wa->sendfileHdrSent_ = false;
  // Makes SendOne format a request again for whichever connection it lands on; sequence number,
  // key and connection id belong to the connection, so an earlier formatting cannot be reused.
  wa->firsttimeXmit_ = true;
  const int n = NumIps();

  if (wa->isAuthRequest_) {
    // The connection the authentication was started for, while it still waits for it.
    auto* target = static_cast<Connection*>(wa->conn);
    // The remembered connection may have moved on since. Another slot still authenticating then
    // takes its place, and if there is none the request goes on below like an ordinary frame.
    if (target == nullptr || target->connectState_ != Authenticating) {
      target = nullptr;
      for (int i = 0; i < n; ++i) {
        if (Slot(i).connectState_ == Authenticating) target = &Slot(i);
      }
    }
    if (target != nullptr) {
      // An authentication frame bypasses the queue and takes the slot directly, so a frame already
      // there would be lost.
      QORV_ASSERT(target->xmitQ_ == nullptr);
      wa->state_ = RpcWorkArea::Xmitting;
      wa->conn = target;
      target->xmitQ_ = wa;
      if (rs->TraceAbove(4)) {
        RpcTrace(">>> xmit to %d.%d.%d.%d:%d, %d.%d\n", QORV_IP4(IpOf(target)), port_,
                 wa->programId, wa->procedureId);
      }
      target->SendOneRequest(wa);
      return;
    }
  }

  // A waiting frame means newcomers must not overtake it, even if a connection has just become
  // free. The tail is valid whenever the head is, because whoever takes the last frame clears
  // both.
  if (xmitHead_ != nullptr) {
    wa->state_ = RpcWorkArea::WaitingToXmit;
    if (atHead) {
      wa->next_ = xmitHead_;
      xmitHead_ = wa;
    } else {
      xmitTail_->next_ = wa;
      xmitTail_ = wa;
    }
    return;
  }

  auto usable = [](const Connection& c) { return c.connectState_ == Connected && c.xmitQ_ == nullptr; };
  // Every slot is looked at once, from the cursor on; the cursor moves past the one chosen.
  auto roundRobin = [&](auto pred) -> Connection* {
    // Callers check n > 0 first, since the remainder by zero is undefined. With n = 3 and the
    // cursor at 2, slots 2, 0 and 1 are tried; if slot 0 is chosen, the cursor becomes 1.
    const int start = nextXmitPeer_ % n;
    for (int k = 0; k < n; ++k) {
      const int i = (start + k) % n;
      if (pred(Slot(i))) {
        nextXmitPeer_ = static_cast<uint8_t>((i + 1) % n);
        return &Slot(i);
      }
    }
    return nullptr;
  };
  Connection* chosen = nullptr;
  int freeConnected = 0;
  for (int i = 0; i < n; ++i) {
    if (usable(Slot(i))) {
      ++freeConnected;
      chosen = &Slot(i);
    }
  }
  // A single free connection is taken as it is and leaves the cursor alone. With none or several,
  // the search below decides.
  if (freeConnected != 1) {
    chosen = nullptr;
    if (n > 0 && wa->isReply_ && secure_) {
      // A reply on a secure binding prefers a connection that has already sent a frame or knows
      // its peer's id. Only replies of kSecurityProgram or unencrypted ones may fall back to other
      // connections, including one still authenticating; the rest wait in the queue.
      chosen = roundRobin(
          [&](const Connection& c) { return usable(c) && (c.sentRequest_ || c.knowPeerId_); });
      if (chosen == nullptr && (wa->programId == kSecurityProgram || !wa->encryptMsg_)) {
        chosen = roundRobin([](const Connection& c) {
          return c.xmitQ_ == nullptr &&
                 (c.connectState_ == Connected || c.connectState_ == Authenticating);
        });
      }
    } else if (n > 0) {
      chosen = roundRobin(usable);
    }
  }
  if (chosen == nullptr) {
    wa->state_ = RpcWorkArea::WaitingToXmit;
    // The queue was found empty above, so this frame is both its head and its tail.
    xmitHead_ = xmitTail_ = wa;
    return;
  }
  wa->conn = chosen;
  wa->state_ = RpcWorkArea::Xmitting;
  chosen->xmitQ_ = wa;
  if (rs->TraceAbove(4)) {
    RpcTrace(">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", QORV_IP4(IpOf(chosen)), port_,
             static_cast<void*>(wa));
  }
  // Only a binding of one connection waits: the frames of several go out in turn, each on
  // the next free connection.
  if (n == 1 && chosen->connectState_ == Connected && rs->DeferringWrites()) {
    // The frame already holds the slot, so frames arriving before the deferred write line up in
    // the queue, where SendGathered can take the replies among them along in one call.
    rs->DeferWrite(chosen);
    return;
  }
  chosen->NotifyReadyToWrite(0);
}

// Swaps the ticket in use for the cluster's ServerKey one, but only if the lookup succeeds and
// yields a user key. Otherwise the old ticket stays and the new object is deleted, so exactly one
// of the two survives.
void UseDefaultTicket(RpcBinding* b) {
  if (b->clusterName_ == nullptr || b->keyType_ == ServerKey) return;
  auto* tk = new TicketAndKey();
  if (Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, b->clusterName_,
                                                                 tk) == 0 &&
      tk->has_userkey()) {
    DeleteTicketAndKey(&b->ticketAndKeyToUse_);
    b->ticketAndKeyToUse_ = tk;
  } else {
    DeleteTicketAndKey(&tk);
  }
}

// Formats a request for this connection and returns its length in bytes. A negative result means
// the call has ended and its callbacks have run, so the caller must not use wa any more.
int64_t RpcBindingConnection::InitiateCall(RpcWorkArea* wa) {
  RpcBinding* b = binding_;
  wa->seqNo = ++sequence_;
  const Key* key = nullptr;
  if (wa->encryptMsg_) {
    // Until a frame has gone out on this connection the user key of the ticket encrypts;
    // FinishXmit sets sentRequest_, and from then on the session key is used.
    if (sentRequest_) {
      key = b->sessionKey_;
    } else {
      if (b->ticketAndKeyToUse_ == nullptr) b->InitTicketAndKey(false);
      if (b->ticketAndKeyToUse_ == nullptr || !b->ticketAndKeyToUse_->has_userkey()) {
        UseDefaultTicket(b);
      }
      if (b->ticketAndKeyToUse_ != nullptr && b->ticketAndKeyToUse_->has_userkey()) {
        key = &b->ticketAndKeyToUse_->userkey();
      }
    }
    if (key == nullptr) {
      // The slot is emptied before the callbacks and the close, so neither finds the ended call
      // there. An encrypted call without a key fails here rather than going out in plain form.
      xmitQ_ = nullptr;
      b->RemoveCallWA(wa);
      RpcBinding::CallAllCBs(wa, 20020);
      CloseConnection(20020, false);
      return -20020;
    }
  }
  bool closeConnections = false;
  int64_t rc = b->FormatMsg(wa, true, wa->doNotTimeout_, wa->isAuthRequest_, !sentRequest_, key,
                            wa->programId, wa->procedureId, wa->callId, b->epoch_, wa->seqNo,
                            myConnId_, wa->requestMsg, nullptr, 0, wa->iovlen, wa->iov,
                            &closeConnections, doVmSplice_);
  if (rc < 0) {
    // Here the connection stays open: only this message could not be formatted, and nothing of it
    // reached the socket.
    xmitQ_ = nullptr;
    b->RemoveCallWA(wa);
    RpcBinding::CallAllCBs(wa, static_cast<int>(-rc));
    return rc;
  }
  RpcStatsAdd(b->iid_, RpcCounter::bytesSent, static_cast<uint64_t>(rc));
  return rc;
}

// Returns 0 when the slot is free again, which includes a request that failed formatting; 1 when
// the rest waits for the socket; a negative error when the connection was closed.
int RpcBindingConnection::SendOne(RpcWorkArea* wa) {
  if (wa->firsttimeXmit_ && !wa->isReply_) {
    if (InitiateCall(wa) < 0) return 0;
  }
  wa->firsttimeXmit_ = false;
  wa->conn = this;
  wa->connId = myConnId_;

  for (;;) {
    // One pass over the groups from currentGroup.
    int64_t passTotal = 0;
    bool continueSending = false;
    while (wa->currentGroup < wa->totalGroups) {
      RpcWorkArea::IovecGroup& g = wa->group[wa->currentGroup];
      int64_t n;
      // A frame written with several system calls (head and zero-copy data) tells the socket
      // that more follows, so that its head does not go out as a packet of its own; its last
      // part pushes it all.
      const bool more = wa->currentGroup + 1 < wa->totalGroups;
      if (g.canSplice && doVmSplice_) {
        bool fallback = false;
        n = ConnWriteViaSplice(wa, more, &fallback);
        if (fallback) {
          // Zero-copy is off for this connection now: the group goes again through writev.
          g.canSplice = false;
          continue;
        }
      } else {
        // A group of 3000 entries goes out as 1024, 1024 and 952. Each piece but the last looks
        // like a partial write, so the next one follows on the next write notification.
        int cnt = g.numVec < kMaxIovPerCall ? g.numVec : kMaxIovPerCall;
        struct msghdr m = {};
        m.msg_iov = wa->outIov + g.startVec;
        m.msg_iovlen = static_cast<size_t>(cnt);
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const int flags = MSG_NOSIGNAL | (more || cnt < g.numVec ? MSG_MORE : 0);
        do {
          n = sendmsg(sock_, &m, flags);
        } while (n < 0 && errno == EINTR);
      }
      if (n < 0) {
        // Bytes sent earlier in this pass must be booked before the error is handled. The pass
        // therefore ends, lenToXmit is lowered, and the next pass meets the error again with
        // nothing pending.
        if (passTotal > 0) {
          continueSending = true;
          break;
        }
        return WriteFailed(this, errno);
      }
      passTotal += n;
      if (n == g.groupLen) {
        ++wa->currentGroup;
        continue;
      }
      // Part of the group went out: resume inside the first entry not fully written.
      AdvanceInGroup(wa, g, n);
      // Data already in the pipe must go on through the pipe, or later bytes would overtake it. A
      // group begun with sendmsg stays with sendmsg.
      g.canSplice = g.justSplice && doVmSplice_;
      break;
    }
    if (passTotal == wa->lenToXmit) {
      // The slot is cleared first because FinishXmit may run callbacks that start another send or
      // recycle wa; wa is not used after it.
      xmitQ_ = nullptr;
      FinishXmit(wa);
      return 0;
    }
    wa->lenToXmit -= passTotal;
    if (continueSending) continue;
    EnableWriteNotify(this);
    return 1;
  }
}

// Ends the write, not always the call: a reply is complete and its callbacks run, while a request
// moves to WaitingForReply and stays outstanding.
void RpcBindingConnection::FinishXmit(RpcWorkArea* wa) {
  RpcBinding* b = binding_;
  RpcServer* rs = b->Server();
  uint64_t now = GlobalDispatch::CurrentTimeMillis();
  if (now > wa->startTime + kSlowXmitMs) {
    RpcTrace("xmit to %d.%d.%d.%d:%d for %d %u.%u took %llu msec\n", QORV_IP4(IpOf(this)),
             b->port_, wa->isReply_ ? 0 : 1, wa->programId, wa->procedureId,
             static_cast<unsigned long long>(now - wa->startTime));
  }
  sentRequest_ = true;
  if (wa->isReply_) {
    if (rs->TraceAbove(2)) {
      RpcTrace("<Reply Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld callId: %u peerconnId: %u on "
               "sock %d\n",
               QORV_IP4(IpOf(this)), b->port_, wa->programId, wa->procedureId,
               static_cast<long long>(wa->seqNo), wa->callId, wa->connId, sock_);
    }
    RpcBinding::CallAllCBs(wa, 0);
    return;
  }
  wa->state_ = RpcWorkArea::WaitingForReply;
  if (rs->TraceAbove(2)) {
    RpcTrace("<Request Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld callId: %u connid: %u sock %d "
             "epoch %u\n",
             QORV_IP4(IpOf(this)), b->port_, wa->programId, wa->procedureId,
             static_cast<long long>(wa->seqNo), wa->callId, wa->connId, sock_, b->epoch_);
  }
  // A reply that came in while the frame was still being written is delivered now.
  if (wa->responseReceived_) RpcBinding::CallAllCBs(wa, wa->err);
}

// Needs a frame in xmitQ_ that is Gatherable and has at most kMaxIovPerCall entries, which
// NotifyReadyToWrite checks; the array v is not bounded again for that first frame.
int RpcBindingConnection::SendGathered() {
  RpcBinding* b = binding_;
  struct iovec v[kMaxIovPerCall];
  RpcWorkArea* areas[kMaxGather];
  int nv = 0;
  int na = 0;
  int64_t total = 0;
  auto add = [&](RpcWorkArea* w) {
    for (int g = w->currentGroup; g < w->totalGroups; ++g) {
      const RpcWorkArea::IovecGroup& grp = w->group[g];
      for (int i = 0; i < grp.numVec; ++i) v[nv++] = w->outIov[grp.startVec + i];
    }
    total += w->lenToXmit;
    areas[na++] = w;
  };
  // The frame in the slot, then the replies queued behind it, while they fit one call.
  add(xmitQ_);
  // The size is tested before a frame is added, so the last one may pass the limit: at 900 KiB a
  // reply of 300 KiB still joins, and the gathering stops at 1200 KiB.
  for (RpcWorkArea* w = b->xmitHead_; w != nullptr && na < kMaxGather && total < kGatherBytes;
       w = w->next_) {
    // Stops at the first unsuitable frame instead of skipping it, which keeps the queue's order.
    // Frames are only looked at here; they leave the queue once the write has reached them.
    if (!w->isReply_ || !Gatherable(w, doVmSplice_) || nv + VecsLeft(w) > kMaxIovPerCall) break;
    add(w);
  }
  ssize_t n;
  do {
    n = writev(sock_, v, nv);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WriteFailed(this, errno);
  // What went out: whole frames are done, the first one cut short takes the slot.
  RpcWorkArea* done[kMaxGather];
  int nd = 0;
  int64_t left = n;
  // With frames of 100, 200 and 300 bytes and 250 written, the first is done, the second takes the
  // slot with 50 bytes left, and the third stays at the head of the queue. Had 300 been written,
  // the loop would end with an empty slot.
  for (int i = 0; i < na && (i == 0 || left > 0); ++i) {
    RpcWorkArea* w = areas[i];
    if (i > 0) {
      b->xmitHead_ = w->next_;
      if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
      w->next_ = nullptr;
      w->state_ = RpcWorkArea::Xmitting;
      xmitQ_ = w;
    }
    w->firsttimeXmit_ = false;
    w->conn = this;
    w->connId = myConnId_;
    if (left < w->lenToXmit) {
      AdvanceFrame(w, left);
      left = 0;
      break;
    }
    left -= w->lenToXmit;
    xmitQ_ = nullptr;
    done[nd++] = w;
  }
  if (n < total) EnableWriteNotify(this);
  // Callbacks run last, after slot, queue and write interest are settled, because they may send
  // again or close the connection. Only local values are used afterwards.
  for (int i = 0; i < nd; ++i) FinishXmit(done[i]);
  return n < total ? 1 : 0;
}

int RpcBindingConnection::SendOneRequest(RpcWorkArea* wa) {
  int rc = SendOne(wa);
  if (rc == 0) {
    xmitQ_ = nullptr;
    DisableWriteNotify(this);
  }
  return rc;
}

// Sends until the socket is full or nothing is left: first the frame in the slot, then the head of
// the binding's queue. It runs on a socket event and also directly from XmitOnAnyConnection with
// status 0.
void RpcBindingConnection::NotifyReadyToWrite(int status) {
  RpcBinding* b = binding_;
  RpcServer* rs = b->Server();
  switch (connectState_) {
    case RpcBinding::Connected: {
      if (xmitQ_ == nullptr && b->xmitHead_ == nullptr) {
        RpcTrace("\t*********** spurious write wakeup ***********\n");
      }
      for (;;) {
        if (xmitQ_ != nullptr) {
          // A request not yet formatted, a frame with zero-copy groups left or one with too many
          // entries goes through SendOne alone.
          const bool gather = Gatherable(xmitQ_, doVmSplice_) && VecsLeft(xmitQ_) <= kMaxIovPerCall;
          if ((gather ? SendGathered() : SendOne(xmitQ_)) != 0) return;
          // A completion run at once may have closed the connection.
          if (connectState_ != RpcBinding::Connected) return;
          continue;
        }
        RpcWorkArea* next = b->xmitHead_;
        if (next == nullptr) break;
        b->xmitHead_ = next->next_;
        if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
        next->next_ = nullptr;
        next->state_ = RpcWorkArea::Xmitting;
        next->conn = this;
        xmitQ_ = next;
        if (rs->TraceAbove(4)) {
          RpcTrace(">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", QORV_IP4(IpOf(this)), b->port_,
                   static_cast<void*>(next));
        }
      }
        // Reached only when slot and queue are both empty; a frame cut short returns above and
        // keeps its write interest.
        DisableWriteNotify(this);
      return;
    }
    case RpcBinding::Connecting:
      // For a non-blocking connect, writability means that the attempt has ended, well or badly;
      // status carries the outcome on.
      NotifyConnected(status);
      return;
    case RpcBinding::Authenticating:
      if (xmitQ_ != nullptr) {
        SendOneRequest(xmitQ_);
      } else {
        RpcTrace("\t*********** spurious write wakeup in authenticating state ***********\n");
      }
      return;
    default:
      CloseConnection(107, false);
      return;
  }
}

int RpcBindingConnection::CreatePipes() {
  // Zero marks a pipe end as not open. The descriptors are stored only after both steps below
  // succeed, so a failure leaves no half-made pair.
  if (pipeFd_[0] != 0 || pipeFd_[1] != 0) return 0;
  RpcBinding* b = binding_;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) {
    doVmSplice_ = false;
    RpcTrace("INFO:Unable to open pipes for vmsplice err = %d %d.%d.%d.%d:%d", errno,
             QORV_IP4(IpOf(this)), b->port_);
    return -1;
  }
  if (fcntl(fds[1], F_SETPIPE_SZ, kPipeSize) < 0) {
    RpcTrace("INFO:Unable to set F_SETPIPE_SZ  vmsplice %d err = %d   %d.%d.%d.%d:%d", fds[1],
             errno, QORV_IP4(IpOf(this)), b->port_);
    doVmSplice_ = false;
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  pipeFd_[0] = fds[0];
  pipeFd_[1] = fds[1];
  return 0;
}

void RpcBindingConnection::ClosePipes() {
  if (pipeFd_[0] != 0) close(pipeFd_[0]);
  if (pipeFd_[1] != 0) close(pipeFd_[1]);
  // Zeroing lets a second call do nothing and keeps a reused descriptor number from being closed
  // by mistake.
  pipeFd_[0] = pipeFd_[1] = 0;
}

int64_t RpcBindingConnection::ConnWriteViaSplice(RpcWorkArea* wa, bool more,
                                                 bool* continueSending) {
  // *continueSending set: zero-copy failed and is off; nothing of the group reached the
  // socket through this call and the caller sends the group again with writev.
  RpcBinding* b = binding_;
  RpcServer* rs = b->Server();
  RpcWorkArea::IovecGroup& g = wa->group[wa->currentGroup];
  if (CreatePipes() != 0) {
    *continueSending = true;
    return 0;
  }
  // The whole group enters the pipe once; justSplice records that, so a resumed group only moves
  // on from pipe to socket. The pipe refers to the pages rather than copying them, so their
  // contents must not change until they are sent.
  if (!g.justSplice) {
    ssize_t moved = vmsplice(pipeFd_[1], wa->outIov + g.startVec,
                             static_cast<unsigned long>(g.numVec),
                             SPLICE_F_NONBLOCK | SPLICE_F_GIFT);
    if (moved < 0 || moved < g.groupLen) {
      int e = errno;
      // Closing the pipe discards whatever part of the group it had taken; otherwise those bytes
      // would be sent once from the pipe and again through writev.
      ClosePipes();
      doVmSplice_ = false;
      if (rs->TraceAbove(2)) {
        RpcTrace("INFO:Error in vmsplicing the data %d  %d %lld%d.%d.%d.%d:%d", e, g.numVec,
                 static_cast<long long>(g.groupLen), QORV_IP4(IpOf(this)), b->port_);
      }
      *continueSending = true;
      return 0;
    }
    g.justSplice = true;
    wa->spliced_ = true;
  }
  // groupLen shrinks with each partial write, so it equals what the pipe still holds of this
  // group.
  ssize_t n = splice(pipeFd_[0], nullptr, sock_, nullptr, static_cast<size_t>(g.groupLen),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
  if (n >= 0) {
    RpcStatsAdd(b->iid_, RpcCounter::splicedBytes, static_cast<uint64_t>(n));
    return n;
  }
  int e = errno;
  // The negative result with errno still set lets SendOne wait for the socket; the data stays in
  // the pipe.
  if (e == EAGAIN) return n;
  if (rs->TraceAbove(2)) {
    RpcTrace("INFO:Error in splice %d %d %p %d %d.%d.%d.%d:%d", e, pipeFd_[0],
             static_cast<void*>(wa), static_cast<int>(n), QORV_IP4(IpOf(this)), b->port_);
  }
  // Dropping the pipe loses nothing: AdvanceInGroup moved the entries along with each partial
  // splice, so they still describe exactly the unsent bytes.
  doVmSplice_ = false;
  ClosePipes();
  *continueSending = true;
  errno = e;
  return n;
}

}  // namespace qorv::fs
