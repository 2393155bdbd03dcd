// In-process calls: a call made through a binding in state Local reaches its program on the
// caller's queue without a socket, and the program's answer comes back the same way. The
// caller's work area and the served side's reply work area meet in one call context.
#include <google/protobuf/message_lite.h>

#include <string>

#include "fs/common/util/qorv_assert.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

constexpr uint64_t kMaxLocalMsgLen = 0xFFFFFE;
constexpr uint64_t kMaxLocalDataLen = 0xFFFFFF;
constexpr int kErrNotServed = 38;
constexpr int kErrBadReply = -2;
constexpr uint16_t kRejectProgram = 1;
constexpr uint16_t kNoTimeoutBit = 0x8000;

// The buffer for a message of len bytes: the inline area, or a heap buffer the context owns.
uint8_t* MessageBuffer(RpcCallContext* ctx, uint64_t len) {
  if (len > static_cast<uint64_t>(RpcCallContext::TmpAreaLen)) {
    ctx->msg = new uint8_t[len];
    ctx->mustFreeMsg = true;
  } else {
    ctx->msg = ctx->tmpArea;
  }
  return ctx->msg;
}

// The served side's reply message into the caller's, as a reply over the wire would arrive.
int CopyReply(google::protobuf::MessageLite* to, const google::protobuf::MessageLite& from) {
  to->Clear();
  if (to->GetTypeName() == from.GetTypeName()) {
    to->CheckTypeAndMergeFrom(from);
    return 0;
  }
  // Another message type of the same wire form: through its bytes.
  std::string bytes;
  if (!from.IsInitialized() || !from.SerializeToString(&bytes) ||
      ParseFromBuffer(to, bytes.data(), bytes.size()) != 0) {
    return kErrBadReply;
  }
  return 0;
}

}  // namespace

int RpcServer::FlattenMsgIntoContext(RpcCallContext* ctx,
                                     const google::protobuf::MessageLite* protoMsg, int iovlen,
                                     const struct iovec* iov) {
  const uint64_t d = static_cast<uint64_t>(ComputeLenFromVecs(iov, iovlen));
  if (protoMsg != nullptr) {
    const uint64_t l = protoMsg->ByteSizeLong();
    if (l > kMaxLocalMsgLen) {
      RpcTrace("localrpc: msglen %d too large\n", static_cast<int>(l));
      return -3;
    }
    // The cached-size writer does not check required fields itself.
    if (!protoMsg->IsInitialized()) {
      RpcTrace("localrpc: body serialize failed\n");
      return -2;
    }
    uint8_t* buf = MessageBuffer(ctx, l);
    protoMsg->SerializeWithCachedSizesToArray(buf);
    ctx->msgLen = static_cast<uint32_t>(l);
    // The iovecs are bulk data: the program pulls them with GetData, nothing is copied now.
    ctx->dataLen = static_cast<uint32_t>(d);
    ctx->state = d > 0 ? RpcCallContext::WaitingForDataRead : RpcCallContext::HaveRequest;
  } else {
    if (d > kMaxLocalDataLen) {
      RpcTrace("localrpc: iov data len %d too large\n", static_cast<int>(d));
      return -4;
    }
    // Without a message object the iovecs are the message.
    uint8_t* buf = MessageBuffer(ctx, d);
    const struct iovec whole = {buf, d};
    CopyIovecs(iov, iovlen, &whole, 1);
    ctx->msgLen = static_cast<uint32_t>(d);
    ctx->dataLen = 0;
    ctx->state = RpcCallContext::HaveRequest;
  }
  ctx->decryptedMsg = ctx->msg;
  ctx->decryptedMsgLen = ctx->msgLen;
  return 0;
}

void RpcServer::LocalRequest(RpcBinding* binding, RpcWorkArea* wa) {
  RpcCallContext* ctx = RpcCallContext::Alloc(binding->iid_, binding->serverId_);
  ctx->Reset(binding->iid_, binding->serverId_, -1);
  ctx->program = LookupProgram(wa->programId);
  if (ctx->program == nullptr ||
      FlattenMsgIntoContext(ctx, wa->requestMsg, wa->iovlen, wa->iov) != 0) {
    ctx->Free();
    RpcBinding::CallAllCBs(wa, kErrNotServed);
    return;
  }
  // An in-process call never times out; the bit has no meaning past this point.
  ctx->procedureId = static_cast<uint16_t>(wa->procedureId & ~kNoTimeoutBit);
  wa->procedureId = ctx->procedureId;
  if (TraceAbove(3)) {
    RpcTrace(">LRpc %d.%d.%d.%d:%d %d.%d len:%d dlen:%d\n", QORV_IP4(binding->LowestPeerIp()),
             binding->port_, wa->programId, wa->procedureId, ctx->msgLen, ctx->dataLen);
  }
  RpcBindingConnection* conn = &binding->Slot(0);
  ctx->localWA = wa;
  ctx->conn = conn;
  ctx->hdr.set_request(true);
  ctx->bindingEpoch = binding->epoch_;
  ctx->peerEpoch = binding->epoch_;
  wa->context = ctx;
  // The caller's area is the request side; a data read tells it from the reply side by this.
  wa->isReply_ = false;
  wa->state_ = RpcWorkArea::WaitingForReply;
  RpcStatsAdd(iid_, RpcCounter::localCallsRecd, 1);
  DispatchNewCall(ctx, conn);
}

void RpcServer::LocalReply(RpcBinding* binding, RpcCallContext* ctx, RpcWorkArea* rpcWA) {
  RpcWorkArea* iwa = ctx->localWA;
  iwa->moreToRead = 0;
  if (TraceAbove(3)) {
    RpcTrace(">Lreply %d.%d.%d.%d:%d %d.%d\n", QORV_IP4(binding->LowestPeerIp()), binding->port_,
             iwa->programId, iwa->procedureId);
  }
  int err = 0;
  int servedErr = 0;
  if (rpcWA->programId == kRejectProgram) {
    // A refusal reaches the caller as one from a remote peer does.
    err = kErrNotServed;
  } else if (rpcWA->replyMsg != nullptr) {
    if (iwa->replyMsg != nullptr) err = CopyReply(iwa->replyMsg, *rpcWA->replyMsg);
    servedErr = err;
    if (err == 0 && rpcWA->iovlen != 0) {
      // The reply has data: both sides wait for the caller's GetData, which copies it, frees
      // the context and completes rpcWA.
      iwa->context = ctx;
      ctx->localWA = rpcWA;
      ctx->state = RpcCallContext::WaitingForDataRead;
      ctx->dataLen = static_cast<uint32_t>(ComputeLenFromVecs(rpcWA->iov, rpcWA->iovlen));
      ctx->hdr.set_request(false);
      iwa->err = 0;
      iwa->moreToRead = 1;
      rpcWA->isReply_ = true;
      rpcWA->callerWA = iwa;
      RpcBinding::CallAllCBs(iwa, 0);
      return;
    }
  } else {
    QORV_ASSERT(rpcWA->iovlen == 1);
    if (iwa->replyMsg != nullptr &&
        ParseFromBuffer(iwa->replyMsg, rpcWA->iov[0].iov_base, rpcWA->iov[0].iov_len) != 0) {
      RpcTrace("local reply: parse from IOV failed\n");
      err = kErrBadReply;
    }
    servedErr = err;
  }
  iwa->context = nullptr;
  RpcBinding::CallAllCBs(iwa, err);
  ctx->Free();
  RpcBinding::CallAllCBs(rpcWA, servedErr);
}

}  // namespace qorv::fs
