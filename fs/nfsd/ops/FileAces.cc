// The access-control entries of a directory: its extended attribute "ace", a serialized
// FileACEs, read from the file server for the special attribute files' attributes and text.
#include <cstring>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::ReplyClass;

constexpr int kErrNoSuchProc = 38;
constexpr int kStatusNoEntry = 2;
constexpr int kEIO = 5;

uint64_t TraceIdOf(const GetFileAcesHandleWA* w) {
  return w->oncCtx != nullptr ? w->oncCtx->peer_ : 0;
}

void GetFileAcesDone(GetFileAcesHandleWA* w, int code) {
  if (code == 0 && w->xattrResp.has_value()) {
    // A value that does not parse must not read as "no entries".
    if (!w->aces->ParseFromString(w->xattrResp.value())) {
      w->aces->Clear();
      code = kEIO;
    }
  }
  w->xattrReq.Clear();
  w->xattrResp.Clear();
  w->cb(w->cbarg, code);
}

void GetFileAcesGotXAttrResp(void* handle, int err);

void GetFileAcesSendXAttrMsg(void* handle, int code) {
  auto* w = ops::As<GetFileAcesHandleWA>(handle);
  ops::FileServerCall call;
  call.proc = GetXAttrProc;
  call.req = &w->xattrReq;
  call.resp = &w->xattrResp;
  call.wa = w->wa;
  call.creds = w->xattrReq.mutable_creds();
  ops::SendStep(w, code, w->fh, GetFileAcesSendXAttrMsg, GetFileAcesGotXAttrResp, call);
}

void GetFileAcesGotXAttrResp(void* handle, int err) {
  auto* w = ops::As<GetFileAcesHandleWA>(handle);
  if (err == kErrNoSuchProc) {
    GetFileAcesDone(w, 0);  // a file server without extended attributes: no entries
    return;
  }
  const int status = err == 0 ? w->xattrResp.status() : 0;
  if (err == 0 && (status == kStatusNoEntry || status == kErrNoSuchProc)) {
    w->xattrResp.clear_value();
    GetFileAcesDone(w, 0);
    return;
  }
  const uint64_t peer = ops::PeerOf(w->fsBinding);
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      GetFileAcesDone(w, 0);
      return;
    case ReplyClass::StatusError:
      NFSD_TRACE(Err, TraceIdOf(w),
                 "GetFileAcesGotXAttrResp: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                 status, QORV_FH_ARGS(*w->fh), QORV_PEER_ARGS(peer));
      GetFileAcesDone(w, status);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, TraceIdOf(w),
             "GetFileAcesGotXAttrResp: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
             "fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*w->fh),
             QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    GetFileAcesDone(w, err);
    return;
  }
  shareway_->TryNextReplica(w->fh, w, GetFileAcesSendXAttrMsg, err);
}

}  // namespace

void Shareway::GetFileAces(NFSFileHandle* fh, OncRpcContext* c, FileACEs* aces,
                           GetFileAcesHandleWA* w, RpcWorkArea* rpcWA, CallbackFunc* cb,
                           void* arg) {
  w->oncCtx = c;
  // The binding step runs again (the container is cached by now) so that the request
  // carries the caller's credentials.
  w->fsBinding = nullptr;
  w->fh = fh;
  w->aces = aces;
  w->wa = rpcWA;
  w->cb = cb;
  w->cbarg = arg;
  w->xattrReq.Clear();
  w->xattrResp.Clear();
  aces->Clear();
  w->xattrReq.set_name("ace");
  PopulateFidMsg(w->xattrReq.mutable_node(), fh);
  GetFileAcesSendXAttrMsg(static_cast<BaseHandle*>(w), 0);
}

}  // namespace qorv::fs
