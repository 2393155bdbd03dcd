// The management program (31) on the management port: an administrator's tool asks the server
// to read its exports and cluster configuration again, to forget its cached group lists, or
// to list the NFS calls in progress. Only callers on this host (or, on a secure cluster, ones
// that proved a ticket) are served; the RPC runtime refuses the others.
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/UidGidCache.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {

namespace {

constexpr int kErrInvalid = 22;

// Replies of this program are sealed like every other on a secure cluster.
void PrepareReplyArea(RpcWorkArea* wa) {
  wa->mustFreeMsg_ = false;
  wa->encryptMsg_ = true;
  wa->encryptProtobuf_ = true;
}

}  // namespace

NFSMgmtProgram::NFSMgmtProgram() : RpcProgram(kProgramId) { loopbackOnly_ = true; }

void NFSMgmtProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx,
                                    uint16_t procedureId, uint32_t msgLen, void* msg) {
  switch (procedureId) {
    case NFSMgmtProc:
      Shareway::ServeRefresh(binding, ctx, msgLen, msg);
      return;
    case NFSInfoThreadsProc:
      Shareway::DumpThreadInfo(binding, ctx, msgLen, msg);
      return;
    default:
      NFSD_TRACE(Err, 0, "NFSMgmtProgram:: unknown procid: %d", static_cast<int>(procedureId));
      binding->RejectCall(ctx);
  }
}

void Shareway::ServeRefresh(RpcBinding* binding, RpcCallContext* ctx, uint32_t msgLen,
                            void* msg) {
  NFSMgmtReqHandle* h = NFSMgmtReqHandle::AllocObject(NFSMgmtReqProcId);
  PrepareReplyArea(&h->rpcWA);
  if (ParseFromBuffer(&h->req, msg, msgLen) != 0) {
    NFSD_TRACE(Err, 0, "Refresh : error in parsing message");
    h->resp.set_status(kErrInvalid);
  } else {
    h->resp.set_status(0);
    if (h->req.has_refreshexports() && h->req.refreshexports()) {
      NFSD_LOG(Info, "Recieved command to refresh from exports/qorv-clusters.conf");
      RefreshExports();
      RecordExportsFileTime();
    }
    if (h->req.has_refreshgidcache() && h->req.refreshgidcache()) {
      NFSD_LOG(Info, "Recieved command to refresh Gid cache");
      shareway_->RefreshGidCache();
    }
  }
  binding->SendReply(ctx, &h->resp, -1, nullptr, 0, nullptr, true, NFSMgmtResponseSent, h,
                     &h->rpcWA);
}

void Shareway::DumpThreadInfo(RpcBinding* binding, RpcCallContext* ctx, uint32_t, void*) {
  NFSDumpThreadInfoReqHandle* h = NFSDumpThreadInfoReqHandle::AllocObject(NFSDumpThreadInfoProcId);
  PrepareReplyArea(&h->rpcWA);
  h->resp.set_status(0);
  DumpInProgressOps(&h->resp);
  binding->SendReply(ctx, &h->resp, -1, nullptr, 0, nullptr, true, NFSDumpThreadInfoResponseSent,
                     h, &h->rpcWA);
}

void Shareway::NFSMgmtResponseSent(void* arg, int) {
  NFSMgmtReqHandle::FreeObject(static_cast<NFSMgmtReqHandle*>(arg));
}

void Shareway::NFSDumpThreadInfoResponseSent(void* arg, int) {
  NFSDumpThreadInfoReqHandle::FreeObject(static_cast<NFSDumpThreadInfoReqHandle*>(arg));
}

void Shareway::RefreshGidCache() {
  LRUIterator it;
  uidGidCache_->InitIterator(&it);
  const uint32_t* uid = nullptr;
  GidsListType* list = nullptr;
  while (uidGidCache_->GetNextKeyValue(&it, &uid, &list)) delete uidGidCache_->Remove(uid);
}

}  // namespace qorv::fs
