// The inbound state machine: turns the bytes of one socket into calls for programs, replies for
// waiting callers and bulk data, applying the frame checks in their order and closing the
// connection with the code of the first check that fails. ONC records on the ONC port are read
// by the same machine. RPC event thread of the server that owns the socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

using S = RpcCallContext::States;
// Size of the buffer inside a context. It decides in HaveTotalLen how much of a frame is read at
// once, and it is also the largest piece in which unwanted data is dropped.
constexpr uint32_t kInline = RpcCallContext::TmpAreaLen;
// Most entries given to one readv, and the size of the array on the stack. Longer lists are read
// in rounds through ReadingData.
constexpr int kMaxReadv = 1024;
// Program number of a reply that reports a refusal instead of a result. EncryptionMatches lets
// such a reply come unencrypted on a secure binding, and DeliverReply ends its call with 38.
constexpr uint32_t kRejectProgram = 1;
constexpr uint32_t kRejectAuthn = 3;
constexpr uint32_t kOncMaxLen = RpcCallContext::MaxONCRecordLen;
// Six 4-byte words. OncHeader reads the last of them at offset 20, so a shorter record would be
// parsed past its end.
constexpr uint32_t kOncMinLen = 24;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsWrite = 7;

uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

// program_proc holds the program in its upper 16 bits and the procedure in the lower 16, here 2345
// and 33. Calls that match are left out of the arrival traces.
bool IsHeartbeat(uint32_t programProc) { return programProc == ((2345u << 16) | 33u); }

uint32_t PeerIp(const RpcServer* rs, int sock) {
  uint32_t ip = 0;
  uint16_t port = 0;
  rs->PeerOf(sock, &ip, &port);
  return ip;
}

}  // namespace

// Reads towards dataSize bytes, with bytesRecd keeping the progress between calls. Returns 1 when
// all are there, with bytesRecd back at 0 and the state moved on; 0 when more must arrive; -1 at
// end of stream; and the negated errno on failure. If 11 bytes are wanted and 4 arrive, the result
// is 0 and the next call asks for 7 at buffer + 4.
int RpcServer::ReadAndChangeState(int sock, RpcCallContext* ctx, uint8_t* buffer,
                                  uint32_t dataSize, uint32_t nextState) {
  // A target already reached would ask for 0 bytes, and the 0 that read returns would be taken for
  // end of stream. A state with nothing to read must therefore be skipped by the caller.
  QORV_ASSERT(dataSize > ctx->bytesRecd);
  const uint32_t ask = dataSize - ctx->bytesRecd;
  ssize_t n;
  do {
    n = read(sock, buffer + ctx->bytesRecd, ask);
  } while (n < 0 && errno == EINTR);  // the edge is not reported again: never stop on EINTR
  // Saved before the trace call, which may change errno.
  int e = errno;
  if (TraceAbove(5)) RpcTrace("read(%d) ask %d, ret %d, errno %d\n", sock, ask, static_cast<int>(n), n < 0 ? e : 0);
  if (n == 0) return -1;
  if (n < 0) return e == EAGAIN || e == EWOULDBLOCK ? 0 : -e;
  ctx->bytesRecd += static_cast<uint32_t>(n);
  if (ctx->bytesRecd < dataSize) return 0;
  if (TraceAbove(5)) RpcTrace("state %d ---> %d\n", ctx->state, nextState);
  ctx->bytesRecd = 0;
  ctx->state = static_cast<S>(nextState);
  return 1;
}

// Scatter read for bulk data. It resumes at entry iovIdx of wa's list, bytesReadInIov bytes into
// that entry. The results mean the same as in ReadAndChangeState, except that 1 may stand for one
// finished batch of entries and not for all the data. bytesRecd is left standing, because
// ReadingData still has to subtract it from dataLen.
int RpcServer::ReadvAndChangeState(int sock, RpcCallContext* ctx, RpcWorkArea* wa,
                                   uint32_t dataSize, uint32_t nextState) {
  const uint32_t mtr = dataSize - ctx->bytesRecd;
  const int cnt = wa->iovlen - wa->iovIdx < kMaxReadv ? wa->iovlen - wa->iovIdx : kMaxReadv;
  struct iovec list[kMaxReadv];
  // Works on a copy, so trimming the first entry does not alter the list in wa. The position is
  // kept in iovIdx and bytesReadInIov alone.
  for (int i = 0; i < cnt; ++i) list[i] = wa->iov[wa->iovIdx + i];
  if (cnt > 0 && wa->bytesReadInIov > 0) {
    list[0].iov_base = static_cast<uint8_t*>(list[0].iov_base) + wa->bytesReadInIov;
    list[0].iov_len -= static_cast<size_t>(wa->bytesReadInIov);
  }
  if (ComputeLenFromVecs(list, cnt) == 0) {
    // Nothing to read into: readv would return 0, which means end of stream.
    wa->iovIdx += cnt;
    wa->bytesReadInIov = 0;
    ctx->state = static_cast<S>(nextState);
    return 1;
  }
  ssize_t n;
  do {
    n = readv(sock, list, cnt);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  if (TraceAbove(5)) RpcTrace("readv(%d) mtr %d, ret %d, errno %d\n", sock, mtr, static_cast<int>(n), n < 0 ? e : 0);
  if (n == 0) return -1;
  if (n < 0) return e == EAGAIN || e == EWOULDBLOCK ? 0 : -e;
  ctx->bytesRecd += static_cast<uint32_t>(n);
  if (static_cast<uint64_t>(n) >= mtr) {
    wa->iovIdx += cnt;
    wa->bytesReadInIov = 0;
    ctx->state = static_cast<S>(nextState);
    return 1;
  }
  // Finds the entry where a short read stopped. With entries of 100, 200 and 300 bytes and n =
  // 250, the first is used up, left is 150 and i is 1, so iovIdx advances by 1 and bytesReadInIov
  // becomes 150.
  int64_t left = n;
  int i = 0;
  while (i < cnt && left >= static_cast<int64_t>(list[i].iov_len)) {
    left -= static_cast<int64_t>(list[i].iov_len);
    ++i;
  }
  // The old offset belonged to an entry that is now full. When i is 0 the offset must stay and
  // grow, because list[0] was shortened by it before the read.
  if (i > 0) wa->bytesReadInIov = 0;
  wa->iovIdx += i;
  // The batch is full although the frame has more data. ReadingData then either starts the next
  // batch or treats the remainder as surplus.
  if (i == cnt) {
    ctx->state = static_cast<S>(nextState);
    return 1;
  }
  wa->bytesReadInIov += static_cast<int>(left);
  return 0;
}

// Removes the context first, then closes through the connection, or takes the socket off the
// listen set if no connection is known for it. The result is always -1, so a caller can return it
// directly. The callers here do not touch ctx afterwards.
int RpcServer::CloseSocket(int sock, RpcCallContext* ctx, int err) {
  // The close code of every refusal, for whoever watches the trace.
  if (TraceAbove(2)) RpcTrace("Closing sock %d, err %d\n", sock, err);
  if (ctx != nullptr) RemoveContextForSocket(sock);
  if (RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, sock)) {
    c->CloseConnection(err, false);
  } else {
    RemoveSocketFromListen(sock);
  }
  return -1;
}

// Copies into ctx what later steps need from the parsed header. A request must also name a
// registered program; if it does not, the socket is already closed with 38 when this returns
// false, and the caller may only return. The separate argument changes nothing but the trace text.
bool RpcServer::AfterHeader(RpcCallContext* ctx, int sock, bool separate) {
  const RpcHeader& h = ctx->hdr;
  ctx->program = nullptr;
  ctx->procedureId = static_cast<uint16_t>(h.program_proc() & 0xFFFF);
  ctx->doNotTimeout = h.has_donottimeout() && h.donottimeout();
  if (h.request()) {
    ctx->program = LookupProgram(h.program_proc() >> 16);
    if (ctx->program == nullptr) {
      RpcTrace(separate ? "prog: %d, proc %d, RpcProgram not found.\n"
                        : "prog: %d, proc %d, RpcProgram not found\n",
               static_cast<int>(h.program_proc() >> 16), ctx->procedureId);
      CloseSocket(sock, ctx, 38);
      return false;
    }
  }
  ctx->sequenceNo = h.sequence();
  ctx->callId = h.callid();
  ctx->flags = h.has_flags() ? h.flags() : 0;
  return true;
}

// A socket counts as hung up if it is the one in hupSock_ or if its connection carries the mark.
// Before a connection exists, hupSock_ is the only source.
bool RpcServer::PeerHungUp(int sock) {
  if (sock == hupSock_) return true;
  RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, sock);
  return c != nullptr && c->peerHungUp_;
}

// Lets ReadFrames take what it can before acting on a hang-up, so frames sent ahead of the peer's
// close are still handled. A nonzero result means the socket has been closed already, and nothing
// more is done to it here.
int RpcServer::DataArrived(int sock, uint16_t srcPort) {
  const int r = ReadFrames(sock, srcPort);
  if (r != 0 || !PeerHungUp(sock)) return r;
  // Held back by a bound: what the peer sent before its half-close is read when the socket is
  // resumed, and the connection closes then. A reset peer is gone: nothing of it is kept.
  if (IsHeldBack(sock) && !(hupIsReset_ && sock == hupSock_)) return 0;
  // The peer has closed its end and everything it sent has been taken, except data that a
  // program or caller still has to read: the connection closes once that is done.
  for (RpcCallContext* c = ctxTab_[static_cast<uint32_t>(sock) % ContextTabSize]; c != nullptr;
       c = c->next) {
    if (c->sock == sock && c->state == S::WaitingForDataRead) return 0;
  }
  // Done separately, because the null context passed to CloseSocket makes it skip this step.
  RemoveContextForSocket(sock);
  return CloseSocket(sock, nullptr, 104);
}

// Moves the socket's context from state to state until the bytes run out, data waits for its
// reader, or the connection closes. In the switch, continue goes round at once with the state
// already changed, while break leads to the common test of r at the bottom: above 0 goes round, 0
// waits for the next event, below 0 closes. The context is looked up anew in each round, because a
// state may have detached or freed it.
int RpcServer::ReadFrames(int sock, uint16_t srcPort) {
  // portONC_ of 0 means there is no ONC port, so a srcPort of 0 must not match it.
  const bool onc = portONC_ != 0 && srcPort == portONC_;
  for (;;) {
    RpcCallContext* ctx = LookupContext(sock);
    if (ctx == nullptr) {
      // A new record of an ONC socket waits while the calls in flight are at their bound.
      if (onc && !RpcCallContext::OncRoom(iid_, serverId_)) {
        // No context has been created yet, so a resumed socket comes back to this same test.
        HoldBack(sock);
        return 0;
      }
      ctx = CreateContext(sock);
    }
    int r = 1;
    switch (ctx->state) {
      case S::Init:
        ctx->bytesRecd = 0;
        ctx->state = onc ? S::ReadingONCLen : S::ReadingTotalLen;
        continue;

      case S::ReadingTotalLen: {
        // The prefix length, 11 or 15, must be known before anything is read. A socket with a
        // connection follows its binding; one without follows the cluster-wide flag. Only the
        // prefix is read at first, and the rest stays in the socket until its place has been
        // chosen.
        if (!ctx->isSecure) {
          RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, sock);
          ctx->conn = c;
          ctx->isSecure = c != nullptr ? c->binding_->secure_ != 0
                                       : partOfSecureCluster.load(std::memory_order_relaxed);
        }
        r = ReadAndChangeState(sock, ctx, ctx->msg, rpcframe::PrefixLen(ctx->isSecure),
                               S::HaveTotalLen);
        break;
      }

      case S::HaveTotalLen: {
        const bool secure = ctx->isSecure;
        const rpcframe::Prefix p = rpcframe::DecodePrefix(ctx->msg, secure);
        const rpcframe::PrefixVerdict v = rpcframe::CheckPrefix(p, secure);
        if (v == rpcframe::PrefixVerdict::WakeUp) {
          // A wake-up carries nothing to dispatch, but its whole prefix has been taken off the
          // stream. One that comes while poked_ is clear counts as a false poke. The context is
          // then reused for the next frame.
          if (!poked_.load(std::memory_order_relaxed)) RpcStatsAdd(iid_, RpcCounter::falsePokes, 1);
          ClearPoked();
          ctx->state = S::Init;
          continue;
        }
        uint32_t ip = 0;
        uint16_t port = 0;
        if (v != rpcframe::PrefixVerdict::Ok || TraceAbove(4)) PeerOf(sock, &ip, &port);
        if (v == rpcframe::PrefixVerdict::BadTotalLen) {
          RpcTrace("totalLen bad, %d, received from %d.%d.%d.%d:%d\n", static_cast<int>(p.totalLen),
                   QORV_IP4(ip), port);
          return CloseSocket(sock, ctx, 7);
        }
        if (v == rpcframe::PrefixVerdict::BadHdrLen) {
          RpcTrace("hdrlen bad, %d, received from %d.%d.%d.%d:%d\n", p.hdrLen, QORV_IP4(ip), port);
          return CloseSocket(sock, ctx, 7);
        }
        if (v == rpcframe::PrefixVerdict::BadLengths) {
          RpcTrace("lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from "
                   "%d.%d.%d.%d:%d\n",
                   static_cast<int>(p.totalLen), p.ticketLen, p.hdrLen, p.msgLen, QORV_IP4(ip),
                   port);
          return CloseSocket(sock, ctx, 7);
        }
        if (TraceAbove(4)) {
          RpcTrace("*** Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from "
                   "%d.%d.%d.%d:%d\n",
                   static_cast<int>(p.totalLen), p.ticketLen, p.hdrLen, p.msgLen, QORV_IP4(ip),
                   port);
        }
        ctx->fromSecureConnection = secure && p.encrypted;
        // Neither cast loses bits: DecodePrefix builds ticketLen from two bytes, and CheckPrefix
        // has limited hdrLen to 150.
        ctx->ticketLen = static_cast<uint16_t>(p.ticketLen);
        ctx->hdrLen = static_cast<uint16_t>(p.hdrLen);
        ctx->msgLen = p.msgLen;
        ctx->hdrXor = p.hdrXor;
        ctx->msgXor = p.msgXor;
        // From here on totalLen counts only the bytes after the prefix. A plain frame with 107 on
        // the wire keeps 107 - 7 = 100; with a 20-byte header, a 50-byte message and no ticket, 30
        // bytes of data follow.
        ctx->totalLen = p.totalLen - rpcframe::PrefixRest(secure);
        ctx->msg = ctx->tmpArea;
        ctx->bytesRecd = 0;
        const uint32_t head = uint32_t{ctx->ticketLen} + ctx->hdrLen + ctx->msgLen;
        // Three ways to read on. A frame that fits tmpArea is read whole, data included. If only
        // ticket, header and message fit, those are read together and the data stays in the
        // socket. Otherwise ticket and header are read first, and HaveHdr finds room for the
        // message.
        if (ctx->totalLen <= kInline) {
          ctx->state = S::ReadingWholeMsg;
        } else if (head <= kInline) {
          ctx->state = S::ReadingHdrAndRequest;
        } else {
          const uint32_t th = uint32_t{ctx->ticketLen} + ctx->hdrLen;
          // A long ticket can exceed tmpArea by itself. mustFreeMsg records that msg is now a heap
          // buffer.
          if (th > kInline) {
            ctx->msg = new uint8_t[th];
            ctx->mustFreeMsg = true;
          }
          ctx->state = S::ReadingHdr;
        }
        continue;
      }

      case S::ReadingWholeMsg:
        r = ReadAndChangeState(sock, ctx, ctx->msg, ctx->totalLen, S::HaveWholeMsg);
        break;
      case S::ReadingHdrAndRequest:
        r = ReadAndChangeState(sock, ctx, ctx->msg,
                               uint32_t{ctx->ticketLen} + ctx->hdrLen + ctx->msgLen,
                               S::HaveHdrAndRequest);
        break;
      case S::ReadingHdr:
        r = ReadAndChangeState(sock, ctx, ctx->msg, uint32_t{ctx->ticketLen} + ctx->hdrLen,
                               S::HaveHdr);
        break;

      case S::HaveWholeMsg:
      case S::HaveHdrAndRequest: {
        // An invalid header closes the connection, but a failed authentication is answered with a
        // rejection. The rest of the frame has to be read off first, or its bytes would be taken
        // for the next prefix.
        if (!ValidateRpcHeader(ctx, sock)) {
          if (!ctx->authnFailure) return CloseSocket(sock, ctx, 14);
          // In HaveWholeMsg the data came in with the header, so nothing is left in the socket to
          // skip.
          const uint32_t rest =
              ctx->state == S::HaveHdrAndRequest
                  ? ctx->totalLen - ctx->ticketLen - ctx->hdrLen - ctx->msgLen
                  : 0;
          ctx->dataLen = rest;
          ctx->bytesRecd = 0;
          ctx->state = rest != 0 ? S::AuthnFailed : S::AuthnFailedRejectCall;
          continue;
        }
        if (!AfterHeader(ctx, sock, false)) return -1;
        // msg points into tmpArea on both of these paths, so moving it on to the message loses no
        // heap pointer.
        ctx->msg += ctx->ticketLen + ctx->hdrLen;
        r = HandleFrame(ctx, sock, srcPort);
        if (r <= 0) return r;
        continue;
      }

      case S::HaveHdr: {
        if (!ValidateRpcHeader(ctx, sock)) {
          if (!ctx->authnFailure) return CloseSocket(sock, ctx, 14);
          // The message has not been read yet on this path, so it is counted with the data to be
          // dropped.
          ctx->dataLen = ctx->totalLen - ctx->ticketLen - ctx->hdrLen;
          ctx->ReallocMsgSpace();
          ctx->state = ctx->dataLen != 0 ? S::AuthnFailed : S::AuthnFailedRejectCall;
          continue;
        }
        if (!AfterHeader(ctx, sock, true)) return -1;
        ctx->ReallocMsgSpace();
        if (ctx->msgLen > kInline) {
          ctx->msg = new uint8_t[ctx->msgLen];
          ctx->mustFreeMsg = true;
        }
        // An empty message must bypass ReadingRequest, since ReadAndChangeState asserts that there
        // is something left to read.
        ctx->state = ctx->msgLen != 0 ? S::ReadingRequest : S::HaveRequest;
        continue;
      }

      case S::ReadingRequest:
        r = ReadAndChangeState(sock, ctx, ctx->msg, ctx->msgLen, S::HaveRequest);
        break;

      case S::HaveRequest:
        r = HandleFrame(ctx, sock, srcPort);
        if (r <= 0) return r;
        continue;

      // The data belongs to a program or caller that has not asked for it yet. No later frame on
      // this socket is looked at until that is settled.
      case S::WaitingForDataRead:
        return 0;

      case S::InitiatedDataRead:
        ctx->state = S::DataReadStarted;
        continue;

      case S::DataReadStarted: {
        RpcBindingConnection* c = ctx->conn;
        RpcWorkArea* wa = c != nullptr ? c->getdataWA_ : nullptr;
        // Without a work area on the connection there is no place to put the data, and the next
        // frame cannot be reached past it, so the connection closes with 110.
        if (wa == nullptr) {
          if (TraceAbove(0)) {
            RpcTrace("in DataReadStarted, dataWA not found, closing socket, ctx %p\n",
                     static_cast<void*>(ctx));
          }
          if (c != nullptr) {
            c->CloseConnection(110, false);
            return -1;
          }
          return CloseSocket(sock, ctx, 110);
        }
        if (TraceAbove(5)) RpcTrace("GetData: asking for %d\n", ctx->dataLen);
        r = ReadvAndChangeState(sock, ctx, wa, ctx->dataLen, S::ReadingData);
        if (r < 0) {
          RpcTrace("Getdata: socket closed\n");
          return CloseSocket(sock, ctx, ReadCloseCode(sock, r));
        }
        if (r == 0) {
          // The transfer is waiting for more bytes. The option asks the kernel to acknowledge at
          // once instead of delaying, and it is set again each time because the kernel does not
          // keep it permanently.
          int one = 1;
          setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
          return 0;
        }
        continue;
      }

      case S::ReadingData: {
        RpcBindingConnection* c = ctx->conn;
        RpcWorkArea* wa = c != nullptr ? c->getdataWA_ : nullptr;
        if (wa == nullptr) {
          if (ctx->dataLen != 0) {
            ctx->ReallocMsgSpace();
            ctx->state = S::ConsumeStale;
          } else {
            DisassociateContextFromSocket(ctx);
            ctx->Free();
          }
          continue;
        }
        QORV_ASSERT(wa->iovIdx <= wa->iovlen);
        if (wa->iovIdx < wa->iovlen) {
          // A batch is full but entries remain. dataLen is cut to what is still unread and the
          // count restarts: 5,000,000 bytes of data, less 1024 entries of 4096 bytes (4,194,304),
          // leaves 805,696 for the next round.
          ctx->dataLen -= ctx->bytesRecd;
          ctx->bytesRecd = 0;
          ctx->state = S::DataReadStarted;
          continue;
        }
        if (TraceAbove(5)) RpcTrace("GetData: got %d\n", ctx->dataLen);
        // Data beyond what the reader's buffers hold is read and dropped, never taken for
        // the next frame.
        const uint32_t surplus = ctx->dataLen - ctx->bytesRecd;
        DisassociateContextFromSocket(ctx);
        // Taken now, because hdr belongs to ctx, which may be freed two lines further on.
        const bool isRequest = ctx->hdr.request();
        c->ClearReadDataMode();
        // A reply's context is finished once its data has been delivered. A request's context is
        // left for the call it belongs to.
        if (!isRequest) ctx->Free();
        if (surplus != 0) {
          // The old context is detached, so another one has to carry the remainder. With 1000
          // bytes of data and buffers for 600, it drops 400 before the next prefix is read.
          RpcCallContext* rest = LookupOrCreateContext(sock);
          rest->dataLen = surplus;
          rest->state = S::ConsumeStale;
        }
        // Comes last because the callbacks may end the call; wa is not used after this.
        RpcBinding::CallAllCBs(wa, 0);
        continue;
      }

      case S::ConsumeStale:
      case S::AuthnFailed: {
        // Drops data piece by piece, reading over the same buffer. msgLen is borrowed for the size
        // of the piece, which the follow-up state subtracts from dataLen. The transitions into
        // these two states check that dataLen is not 0, as the read requires.
        const uint32_t n = ctx->dataLen < kInline ? ctx->dataLen : kInline;
        ctx->msgLen = n;
        r = ReadAndChangeState(sock, ctx, ctx->msg, n,
                               ctx->state == S::ConsumeStale ? S::ConsumedOneStaleSegment
                                                             : S::AuthnFailedConsumeMore);
        break;
      }
      case S::ConsumedOneStaleSegment:
        ctx->dataLen -= ctx->msgLen;
        if (ctx->dataLen == 0) {
          // The frame is now off the socket entirely, so the next round begins with a new context
          // at a prefix.
          DisassociateContextFromSocket(ctx);
          ctx->Free();
        } else {
          ctx->ReallocMsgSpace();
          ctx->state = S::ConsumeStale;
        }
        continue;
      case S::AuthnFailedConsumeMore:
        ctx->dataLen -= ctx->msgLen;
        ctx->state = ctx->dataLen != 0 ? S::AuthnFailed : S::AuthnFailedRejectCall;
        continue;

      case S::AuthnFailedRejectCall: {
        // By now the refused frame has been read to its end, so the connection can stay open.
        // Detaching the context lets the next frame start on another one while this one goes to
        // RejectCall.
        DisassociateContextFromSocket(ctx);
        RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, sock);
        if (c == nullptr) {
          // Authentication can fail on the first frame of a socket, before it has a connection.
          // The rejection needs one to travel on.
          c = RpcBinding::CreateAnon(sock, PeerIp(this, sock), srcPort, serverId_, false);
        }
        ctx->conn = c;
        RpcBinding* b = c->binding_;
        ctx->bindingEpoch = b->epoch_;
        ctx->peerEpoch = RpcBinding::GetInstance(iid_, serverId_)->NewEpoch();
        b->RejectCall(ctx, static_cast<int>(kRejectAuthn), false);
        continue;
      }

      case S::ReadingONCLen:
        r = ReadAndChangeState(sock, ctx, ctx->msg, 4, S::HaveONCLen);
        break;

      case S::HaveONCLen: {
        // The top bit marks the last fragment of a record and the other 31 bits give the length:
        // 0x80000064 is a complete record of 100 bytes.
        const uint32_t mark = GetBE32(ctx->msg);
        const uint32_t len = mark & 0x7FFFFFFF;
        ctx->totalLen = len;
        if ((mark & 0x80000000u) == 0) {
          // Fragments are never joined, and a record is never dispatched half-read.
          RpcTrace("*****ONC: record fragments are not supported, len %d\n", len);
          return CloseSocket(sock, ctx, 7);
        }
        if (len > kOncMaxLen) {
          RpcTrace("*****ONC: total Len too long, %d\n", len);
          return CloseSocket(sock, ctx, 7);
        }
        if (len < kOncMinLen) {
          RpcTrace("*****ONC: total Len too short, %d\n", len);
          return CloseSocket(sock, ctx, 29);
        }
        ctx->mustFreeMsg = false;
        // The first read takes no more than tmpArea holds. OncHeader then decides from the call's
        // words whether the rest is fetched as well or left in the socket.
        ctx->hdrLen = static_cast<uint16_t>(len < kInline ? len : kInline);
        ctx->msgLen = ctx->hdrLen;
        ctx->msg = ctx->tmpArea;
        ctx->state = S::ReadingONCHeader;
        continue;
      }

      case S::ReadingONCHeader:
        r = ReadAndChangeState(sock, ctx, ctx->msg, ctx->msgLen, S::HaveONCHeader);
        break;

      case S::HaveONCHeader:
        r = OncHeader(ctx, sock);
        if (r <= 0) return r;
        continue;

      default:
        // A state without a case above, such as HaveONCPacket, belongs to a context already
        // detached from its socket. Meeting one here ends the process.
        RpcTrace("Data not handled yet\n");
        std::exit(1);
    }
    if (r < 0) return CloseSocket(sock, ctx, ReadCloseCode(sock, r));
    if (r == 0) return 0;
  }
}

// Compares how the frame came with what the binding demands; it only traces, and the caller
// closes. A plain binding takes no encrypted frame. A secure one takes a single kind of
// unencrypted frame, a reply under kRejectProgram. An encrypted header over a plain message passes
// only if OffersPlainMessages agrees.
bool RpcServer::EncryptionMatches(const RpcCallContext* ctx, const RpcBinding* b,
                                  uint32_t peerIp) const {
  const RpcHeader& h = ctx->hdr;
  const bool encrypted = ctx->isSecure && ctx->fromSecureConnection;
  const bool isRequest = h.request();
  const int prog = static_cast<int>(h.program_proc() >> 16);
  const int proc = static_cast<int>(h.program_proc() & 0xFFFF);
  if (!b->secure_ && encrypted) {
    RpcTrace("Received encrypted message on non-secure binding from %d.%d.%d.%d:%d. Closing "
             "connection\n",
             QORV_IP4(peerIp), b->port_);
    return false;
  }
  if (b->secure_ && !encrypted && isRequest) {
    RpcTrace("Received an unencrypted request (%d.%d) on secure binding from %d.%d.%d.%d:%d. "
             "Closing connection\n",
             prog, proc, QORV_IP4(peerIp), b->port_);
    return false;
  }
  if (b->secure_ && !encrypted && !isRequest && prog != static_cast<int>(kRejectProgram)) {
    RpcTrace("Received an unencrypted response for %d.%d on secure binding from %d.%d.%d.%d:%d. "
             "Closing connection\n",
             prog, proc, QORV_IP4(peerIp), b->port_);
    return false;
  }
  if (b->secure_ && encrypted && (ctx->flags & rpcframe::kFlagPlainMessage) != 0 &&
      !b->OffersPlainMessages()) {
    // A message may travel plain under an encrypted header only towards an end that offered
    // to take it so in the capability exchange; requests and replies alike.
    RpcTrace("Received an unencrypted message in the %s for %d.%d on secure binding from "
             "%d.%d.%d.%d:%d. Closing connection\n",
             isRequest ? "request" : "response", prog, proc, QORV_IP4(peerIp), b->port_);
    return false;
  }
  return true;
}

// Takes a frame whose header and message are in memory through the checks on its connection, peer
// identity, encryption, replay and epoch, then hands it to DispatchNewCall or DeliverReply.
// Returns 1 when the next frame may be read, 0 when this frame's data waits in the socket for its
// reader, and -1 when the connection has been closed.
int RpcServer::HandleFrame(RpcCallContext* ctx, int sock, uint16_t srcPort) {
  if (!ValidateRequest(ctx, sock, srcPort)) return CloseSocket(sock, ctx, 14);
  RpcStatsAdd(iid_, RpcCounter::bytesRecd, uint64_t{ctx->totalLen} + 13);
  const RpcHeader& h = ctx->hdr;
  // Cannot wrap below zero, because CheckPrefix has confirmed that the three parts fit into the
  // frame.
  const uint32_t moreToRead = ctx->totalLen - ctx->ticketLen - ctx->hdrLen - ctx->msgLen;
  const bool whole = ctx->totalLen <= kInline;  // the data, if any, sits in tmpArea

  RpcBindingConnection* conn = ctx->conn;
  if (conn == nullptr) conn = RpcBinding::LookupConnection(iid_, serverId_, sock);
  if (conn == nullptr) {
    // Only a header that gives both a port and an address can be matched to an existing binding.
    // Otherwise the connection is anonymous and known by the socket's own peer address.
    if (h.has_port() && h.ipaddr_size() > 0) {
      conn = RpcBinding::FindExistingOrCreateAnon(h, sock, srcPort, ctx->keyType, serverId_);
    } else {
      conn = RpcBinding::CreateAnon(sock, PeerIp(this, sock), srcPort, serverId_, false);
    }
  }
  if (conn == nullptr) {
    uint32_t ip = PeerIp(this, sock);
    RpcTrace("Unable to obtain binding for request from %d.%d.%d.%d:%d. Closing connection\n",
             QORV_IP4(ip), h.port());
    return CloseSocket(sock, ctx, 72);
  }
  ctx->conn = conn;
  RpcBinding* b = conn->binding_;
  const uint64_t peer = conn->GetPeer();
  const uint32_t peerIp = static_cast<uint32_t>(peer >> 32);

  // Peer identity of a binding that knows its peer.
  if (b->Flags() != 0 && h.has_myid() && b->peerId_ != 0 && h.myid() != 0 && !b->IsAnon() &&
      b->peerId_ != h.myid()) {
    // Reached only when both sides have an id: 0 on either side, or an anonymous binding, skips
    // the comparison.
    RpcTrace("%u:%u peerid in binding %llu doesn't match hdr id %llu \n", peerIp, b->port_,
             static_cast<unsigned long long>(b->peerId_), static_cast<unsigned long long>(h.myid()));
    CloseSocket(sock, ctx, 11);
    b->RemoveIP(conn);
    return -1;
  }

  // Encryption must match the binding.
  const bool encrypted = ctx->isSecure && ctx->fromSecureConnection;
  const bool isRequest = h.request();
  const int prog = static_cast<int>(h.program_proc() >> 16);
  const int proc = static_cast<int>(h.program_proc() & 0xFFFF);
  if (!EncryptionMatches(ctx, b, peerIp)) return CloseSocket(sock, ctx, 14);
  if (IsReplayAttack(ctx)) return CloseSocket(sock, ctx, 14);
  ctx->connId = h.has_connid() ? h.connid() : 0;

  // A refusal of authentication concerns the whole binding and not one call, so all its
  // connections are closed. The waiting call is not looked up here.
  if (!isRequest && prog == static_cast<int>(kRejectProgram) && proc == static_cast<int>(kRejectAuthn)) {
    RemoveContextForSocket(sock);
    b->CloseAllConnections(20021);
    return -1;
  }
  if (b->secure_) {
    if (ctx->knowsSessionKey) conn->MarkAuthenticated();
    // Placed ahead of the epoch test, so even a reply that is then dropped as outdated has had its
    // key looked at.
    if (!isRequest) ReceiveAnnouncedKey(b, h);
  }
  // A reply from another epoch of the binding must not complete a present call. Only the frame is
  // dropped and the connection stays open, so any data still in the socket has to be consumed too.
  if (!isRequest && h.epoch() != b->epoch_) {
    if (TraceAbove(0)) {
      RpcTrace("Dropping reply, seqno %lld binding epoch %u hdr epoch %u connid %u sock %d",
               static_cast<long long>(ctx->sequenceNo), b->epoch_, h.epoch(), ctx->connId, sock);
    }
    if (moreToRead == 0 || whole) {
      DisassociateContextFromSocket(ctx);
      ctx->Free();
      return 1;
    }
    ctx->ReallocMsgSpace();
    ctx->dataLen = moreToRead;
    ctx->state = S::ConsumeStale;
    return 1;
  }
  // Decided on the socket's own peer: the addresses a header advertises are only claims.
  if (isRequest && ctx->program->loopbackOnly_ && !IsLoopback(conn->peerIp_) &&
      !(b->secure_ && encrypted)) {
    // Encrypted requests on a secure binding are exempt from the local-caller rule. The program
    // pointer is set by now, since AfterHeader refuses a request without one.
    RpcTrace("Refusing program %d from %d.%d.%d.%d: not a local caller. Closing connection\n",
             prog, QORV_IP4(conn->peerIp_));
    return CloseSocket(sock, ctx, 13);
  }

  RpcWorkArea* wa = nullptr;
  if (!isRequest) {
    ctx->bindingEpoch = h.epoch();
    wa = b->RetrieveCallWA(ctx->callId, h.epoch());
    if (wa == nullptr) {
      // Timed out, failed or of an older epoch: read and drop, data included.
      if (moreToRead != 0 && !whole) {
        ctx->ReallocMsgSpace();
        ctx->dataLen = moreToRead;
        ctx->state = S::ConsumeStale;
        return 1;
      }
      DisassociateContextFromSocket(ctx);
      ctx->Free();
      return 1;
    }
    // Finding the call by its id is not enough: the sequence number must agree too, and on a
    // secure connection the connId as well.
    if (wa->seqNo != ctx->sequenceNo || (ctx->isSecure && wa->connId != ctx->connId) ||
        wa->callId != ctx->callId) {
      RpcTrace("Wrong call, closing connection\n");
      auto* xc = static_cast<RpcBindingConnection*>(wa->conn);
      // Unhooked before the close, so that xmitQ_ no longer points to a call that is completed
      // below with 107.
      if (wa->state_ == RpcWorkArea::Xmitting && xc != nullptr && xc->xmitQ_ == wa) {
        xc->xmitQ_ = nullptr;
      }
      CloseSocket(sock, ctx, 14);
      // Out of the outstanding table already: it must still end.
      RpcBinding::CallAllCBs(wa, 107);
      return -1;
    }
  }

  // Data placement: in memory or none, or still in the socket (which is not read further
  // until the data has been read or released).
  const bool dataInSocket = moreToRead != 0 && !whole;
  // A detached context can live on with its call while the next frame starts on another. With data
  // still in the socket the context stays attached, and its state makes ReadFrames stop there.
  if (!dataInSocket) {
    DisassociateContextFromSocket(ctx);
  } else {
    ctx->state = S::WaitingForDataRead;
    ctx->myConnId = conn->myConnId_;
    conn->readDataMode_ = true;
    conn->callContext_ = ctx;
  }
  ctx->dataLen = moreToRead;
  ctx->capabilities_ = h.has_capabilities() ? h.capabilities() : 0;
  if (TraceAbove(2)) {
    RpcTrace("%d.%d.%d.%d:%d seenrequests %llu seenreplies %llu handshake %llu ctx_cap %u "
             "bind_cap %u disable encryption %u \n",
             QORV_IP4(peerIp), b->port_, static_cast<unsigned long long>(conn->seenRequests_),
             static_cast<unsigned long long>(conn->seenReplies_),
             static_cast<unsigned long long>(conn->handshake_), ctx->capabilities_,
             b->peerCapabilities_, ctx->flags & rpcframe::kFlagPlainMessage);
  }

  if (isRequest) {
    RpcStatsAdd(iid_, RpcCounter::callsRecd, 1);
    ctx->bindingEpoch = b->epoch_;
    ctx->peerEpoch = h.epoch();
    conn->updateCounters(ctx->capabilities_, true);
    if (TraceAbove(2) && !IsHeartbeat(h.program_proc())) {
      RpcTrace(">RequestArrived%d.%d.%d.%d:%d %d.%d peerEpoch:%d seq:%lld callid: %u len:%d "
               "mtr:%d\n",
               QORV_IP4(peerIp), b->port_, prog, proc, ctx->peerEpoch,
               static_cast<long long>(ctx->sequenceNo), ctx->callId, ctx->totalLen, moreToRead);
    }
    DispatchNewCall(ctx, conn);
    // Uses the value computed before the dispatch, because the call may already have run and
    // released ctx.
    return dataInSocket ? 0 : 1;
  }

  return DeliverReply(ctx, wa, conn, moreToRead) ? 1 : 0;
}

// Completes the waiting call wa with this reply. A rejection is not parsed and gives 38, a long
// reply is left to a worker, and any other is parsed here, giving 71 if that fails. Returns true
// when the socket can be read on, and false when the reply's data is still in it for the caller.
bool RpcServer::DeliverReply(RpcCallContext* ctx, RpcWorkArea* wa, RpcBindingConnection* conn,
                             uint32_t moreToRead) {
  const RpcHeader& h = ctx->hdr;
  RpcBinding* b = conn->binding_;
  const int prog = static_cast<int>(h.program_proc() >> 16);
  const int proc = static_cast<int>(h.program_proc() & 0xFFFF);
  if (TraceAbove(2) && !IsHeartbeat(h.program_proc())) {
    RpcTrace(">ReplyArrived %d.%d.%d.%d:%d %d.%d peerEpoch:%d seq:%lld callid: %u len:%d "
             "mtr:%d\n",
             QORV_IP4(static_cast<uint32_t>(conn->GetPeer() >> 32)), b->port_, prog, proc,
             h.epoch(), static_cast<long long>(ctx->sequenceNo), ctx->callId, ctx->totalLen,
             moreToRead);
  }
  const bool rejected = prog == static_cast<int>(kRejectProgram);
  int status = rejected ? 38 : 0;
  // Before the context may go back to its pool.
  conn->updateCounters(ctx->capabilities_, false);
  wa->context = ctx;
  // Starts out as a failure; the branches that succeed or pass the parse on clear it.
  wa->err = 71;
  wa->offload_ = false;
  if (!rejected && wa->replyMsg != nullptr && compressionThreads_ > 0 &&
      minLenForDeserialization_ > 0 && ctx->msgLen >= minLenForDeserialization_) {
    // A long reply is parsed on a worker; the context stays with wa until it is back.
    compressionQid_ = (compressionQid_ + 1) % static_cast<uint32_t>(compressionThreads_);
    wa->offload_ = true;
    // The queues take turns: with 4 threads, compressionQid_ runs 0, 1, 2, 3 and then 0 again,
    // added to the first compression queue.
    wa->compressionQid_ = GlobalDispatch::CpuQ_Compress1 + compressionQid_;
    // The status a reply that overtook its own transmission is completed with: the parse
    // decides the outcome.
    wa->err = 0;
    if (TraceAbove(5)) {
      RpcTrace("%d.%d.%d.%d:%d Deserialize %d.%d at cpu %d wa %p  protohdr size %d\n",
               QORV_IP4(static_cast<uint32_t>(conn->GetPeer() >> 32)), b->port_, prog, proc,
               wa->compressionQid_, static_cast<void*>(wa), ctx->hdrLen);
    }
  } else {
    if (!rejected) {
      // A call without a replyMsg has nothing to parse, so the arrival of the reply is enough for
      // success.
      if (wa->replyMsg == nullptr ||
          ParseFromBuffer(wa->replyMsg, ctx->decryptedMsg, ctx->decryptedMsgLen) == 0) {
        wa->err = 0;
      } else {
        status = 71;
      }
    }
    if (status != 0 && moreToRead != 0) {
      // A caller told of a failure does not read the reply's data: it is dropped here, so
      // that the socket reads on past it.
      if (ctx->state == S::WaitingForDataRead) {
        conn->ClearReadDataMode();
        ctx->ReallocMsgSpace();
        ctx->state = S::ConsumeStale;
      } else {
        ctx->Free();
      }
      moreToRead = 0;
      wa->context = nullptr;
    } else if (moreToRead == 0) {
      // The message has been parsed and no data follows, so the context can go back now. If data
      // does follow, wa keeps the context, because the data is still reached through it.
      ctx->Free();
      wa->context = nullptr;
    }
  }
  wa->conn = conn;
  wa->moreToRead = moreToRead;
  // Decided before the completion, which may run at once and end the context.
  const bool readOn = moreToRead == 0 || ctx->state != S::WaitingForDataRead;
  if (wa->state_ == RpcWorkArea::WaitingForReply) {
    // Changed before the callbacks run, so the call no longer counts as waiting for a reply during
    // them.
    wa->state_ = RpcWorkArea::InDispatch;
    RpcBinding::CallAllCBs(wa, status);
  } else {
    // Its frame is still being written: the send path completes it when the frame is out.
    wa->responseReceived_ = true;
    // The later completion takes its status from wa->err, so 38 has to replace the 71 set above.
    if (rejected) wa->err = 38;
  }
  return readOn;
}

// A record that fits, or a WRITE, passes through once. A longer call passes twice: first its words
// are checked and it moves to a pooled buffer, then pooledMsg is set, the checks are skipped and
// it is dispatched. Returns 1 to read on, 0 when the socket is held back or data waits in it, and
// -1 after a close.
int RpcServer::OncHeader(RpcCallContext* ctx, int sock) {
  const uint32_t len = ctx->totalLen;
  if (!ctx->pooledMsg) {
    const uint8_t* m = ctx->msg;
    const uint32_t msgType = GetBE32(m + 4);
    const uint32_t rpcVers = GetBE32(m + 8);
    const uint32_t prog = GetBE32(m + 12);
    const uint32_t vers = GetBE32(m + 16);
    const uint32_t proc = GetBE32(m + 20);
    if (TraceAbove(4)) {
      RpcTrace("ONC: len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len, msgType, rpcVers,
               prog, proc);
    }
    // In ONC RPC, message type 0 is a call and 1 a reply. Only calls of RPC version 2 are taken on
    // this port.
    if (msgType != 0 || rpcVers != 2) {
      RpcTrace("***ONC bad call, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len,
               msgType, rpcVers, prog, proc);
      return CloseSocket(sock, ctx, 38);
    }
    ctx->program = LookupProgram(prog);
    if (ctx->program == nullptr) {
      RpcTrace("***ONC prog not found, len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", len,
               msgType, rpcVers, prog, proc);
      return CloseSocket(sock, ctx, 38);
    }
    ctx->procedureId = static_cast<uint16_t>(proc & 0xFFFF);
    const bool isWrite = prog == kNfsProgram && vers == 3 && proc == kNfsWrite;
    if (len > ctx->msgLen && !isWrite) {
      // Any other call longer than the inline area is taken whole; only a WRITE leaves its
      // data in the socket for the program's GetData. With every buffer out, the socket waits
      // here, in this state, for one to come back.
      if (!ctx->TakeRecordBuffer()) {
        HoldBack(sock);
        return 0;
      }
      // The bytes already read are carried over and counted in bytesRecd, so ReadingONCHeader
      // fetches only the rest. If 400 bytes of a 2000-byte record are in, the next read asks for
      // 1600 at msg + 400.
      std::memcpy(ctx->msg, ctx->tmpArea, ctx->msgLen);
      ctx->bytesRecd = ctx->msgLen;
      ctx->msgLen = len;
      ctx->state = S::ReadingONCHeader;
      return 1;
    }
  }
  // 0 when the record is completely in memory; for a long WRITE, the bytes still in the socket.
  ctx->dataLen = len - ctx->msgLen;
  RpcBindingConnection* conn = RpcBinding::LookupConnection(iid_, serverId_, sock);
  if (conn == nullptr) {
    conn = RpcBinding::CreateAnon(sock, PeerIp(this, sock), portONC_, serverId_, true);
  }
  ctx->hdr.Clear();
  // An ONC record brings no RpcHeader, yet ReadingData asks hdr whether the context is a request.
  // Without this mark it would free the context of a call still in progress.
  ctx->hdr.set_request(true);
  ctx->bindingEpoch = conn->binding_->epoch_;
  ctx->conn = conn;
  const bool dataInSocket = ctx->dataLen != 0;
  if (!dataInSocket) {
    ctx->state = S::HaveONCPacket;
    // With the record complete, the socket can start the next one on another context while this
    // call runs.
    DisassociateContextFromSocket(ctx);
  } else {
    ctx->state = S::WaitingForDataRead;
    ctx->myConnId = conn->myConnId_;
    conn->readDataMode_ = true;
    conn->callContext_ = ctx;
  }
  // ONC records are not decrypted here, so the program gets the bytes as they were read.
  ctx->decryptedMsg = ctx->msg;
  ctx->decryptedMsgLen = ctx->msgLen;
  // Has to precede the dispatch, because the call may be over by the time that returns.
  ctx->CountOncCall();
  DispatchNewCall(ctx, conn);
  return dataInSocket ? 0 : 1;
}

}  // namespace qorv::fs
