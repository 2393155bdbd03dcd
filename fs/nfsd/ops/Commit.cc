// COMMIT: every WRITE already answers FILE_SYNC, so there is nothing to flush; the gateway
// answers alone with the server's write verifier and no attributes. The reply stays in the
// duplicate-request cache like every modifying procedure's.
#include <cstring>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"

namespace qorv::fs {

namespace {

using ops::As;
using ops::ResultOf;
using H = CommitRequestHandle;

void CommitResponseCallBack(void* handle, int) {
  auto* h = As<H>(handle);
  COMMIT3res& res = ResultOf(h).commit;
  // before and after stay absent: no getattr is made.
  if (res.status == NFS3_OK) {
    res.resok.file_wcc = wcc_data{};
    std::memcpy(res.resok.verf, shareway_->WriteVerfCookie_, sizeof res.resok.verf);
  } else {
    res.resfail.file_wcc = wcc_data{};
  }
  ops::Reply(h, &res, &h->rpcWA, ops::ReplySent<H>);
}

}  // namespace

void Shareway::Commit(COMMIT3args* args, OncRpcContext* c) {
  auto* h = H::AllocObject(CommitRequestProcId);
  h->oncCtx = c;
  COMMIT3res& res = ResultOf(h).commit;
  res.status = NFS3_OK;
  if (ExtractFileHandle(args->file, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Commit: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
  } else {
    PopulateFidMsg(h->req.mutable_node(), &c->nfsHandle);
  }
  ops::Post(h, CommitResponseCallBack, 0);
}

}  // namespace qorv::fs
