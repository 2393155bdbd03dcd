// FSSTAT: space figures from the location database, not a file server. First the volume of the
// handle's container (its quota, or the cluster's figures the lookup carries); a volume that is
// not found gives the cluster's own totals. One node of the cluster at a time, moving on to the
// next after a failure, 3 s apart; both requests of a call share one count of tries. Every
// answer starts from a fixed template, which stands whenever the location database gives
// nothing better. Figures are computed signed and never go below 0.
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace {

using ops::As;
using H = FsstatRequestHandle;
using Result = ops::Result<H, FSSTAT3res, &NFS3Response::fsstat>;

constexpr int kStatusNoEnt = 2;
constexpr int kStatusTryAgain = 3;
constexpr int kStatusNoServer = 30;
constexpr uint32_t kRetryMs = 3000;
constexpr uint64_t kTemplateBytes = 0x1900000000;  // tbytes, fbytes, abytes and tfiles
constexpr uint64_t kTemplateFiles = 0xC80000000;   // ffiles and afiles
constexpr int64_t kMaxMb = int64_t{1} << 43;       // so that the bytes fit in 63 bits

FSSTAT3res MakeTemplate() {
  FSSTAT3res r{};
  r.status = NFS3_OK;
  FSSTAT3resok& ok = r.resok;
  ok.obj_attributes.attributes_follow = FALSE;
  ok.tbytes = ok.fbytes = ok.abytes = ok.tfiles = kTemplateBytes;
  ok.ffiles = ok.afiles = kTemplateFiles;
  ok.invarsec = 0;
  return r;
}
const FSSTAT3res fsstat3Res_ = MakeTemplate();

FSSTAT3res& Res(H* h) { return Result::Of(h); }

// MiB to bytes; below 0 is 0.
uint64_t Bytes(int64_t mb) {
  if (mb <= 0) return 0;
  return static_cast<uint64_t>(mb < kMaxMb ? mb : kMaxMb) << 20;
}
int64_t Signed(uint64_t mb) { return mb < static_cast<uint64_t>(kMaxMb) ? mb : kMaxMb; }

void FsstatReply(H* h) { Result::Send(h); }

uint64_t NodePeer(const H* h) {
  const uint32_t ip = h->numIps > 0 ? h->veskIPs[0] : 0;
  return (uint64_t{ip} << 32) | h->veskPort;
}

// The two requests, each with its procedure and completion.
struct Step {
  const char* name;  // "FsstatVolumeLookupDone": the trace lines' prefix
  CallbackFunc* send;
  CallbackFunc* done;
};

void Send(H* h, uint16_t proc, const google::protobuf::MessageLite* req,
          google::protobuf::MessageLite* resp, CallbackFunc* done) {
  RpcBinding* b = ops::VeskBinding(h->numIps, h->veskIPs, h->veskPort, h->export_->cHolder_->name_);
  resp->Clear();
  b->SendRequest(kVeskProgram, proc, req, -1, nullptr, 0, nullptr, RpcBinding::timeoutSeconds_,
                 resp, nullptr, done, static_cast<BaseHandle*>(h), &h->rpcWA, true);
}

void FsstatVolumeLookupDone(void* handle, int err);
void FsstatGetClusterInfoDone(void* handle, int err);

void FsstatVolumeLookup(void* handle, int) {
  auto* h = As<H>(handle);
  Send(h, vesk::VolumeLookupProc, &h->volReq, &h->volResp, FsstatVolumeLookupDone);
}

void FsstatGetClusterInfo(void* handle, int) {
  auto* h = As<H>(handle);
  Send(h, vesk::ClusterInfoProc, &h->req, &h->resp, FsstatGetClusterInfoDone);
}

const Step kVolumeStep{"FsstatVolumeLookupDone", FsstatVolumeLookup, FsstatVolumeLookupDone};
const Step kClusterStep{"FsstatGetClusterInfoDone", FsstatGetClusterInfo, FsstatGetClusterInfoDone};

void Retry(H* h, const Step& step) {
  g_Dispatch.AddTimed(RetryDelayMillis(kRetryMs), step.send, static_cast<BaseHandle*>(h), 0,
                      GlobalDispatch::GetDispatchId(), &h->gWA);
}

// The rules both completions share for what is not an answer. True when the call goes on
// (retried or replied) without the response being read.
bool NotAnAnswer(H* h, int err, int status, const Step& step) {
  const uint64_t trace = h->oncCtx->peer_;
  const NFSFileHandle& fh = h->oncCtx->nfsHandle;
  const uint64_t peer = NodePeer(h);
  if (err == 0 && status != kStatusTryAgain && status != kStatusNoServer) return false;
  NFSD_TRACE(Err, trace, "%s: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] vesk=%d.%d.%d.%d:%d",
             step.name, strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(fh),
             QORV_PEER_ARGS(peer));
  if (err == QORV_ERR_STALE) {
    Result::Fail(h, NFS3ERR_STALE);
    return true;
  }
  if (err == 0 && status == kStatusTryAgain) {  // the same node, again, without a limit
    Retry(h, step);
    return true;
  }
  VESKHolder* holder = h->export_->cHolder_;
  UseVeskNode(h, *holder, holder->MoveOnFrom(h->veskIdx));
  ++h->numTried;
  if (h->numTried <= holder->wIndex_) {
    Retry(h, step);
  } else {
    FsstatReply(h);  // every node tried: the template
  }
  return true;
}

// Another status than 0: the template.
bool Refused(H* h, int status, const Step& step) {
  if (status == 0) return false;
  NFSD_TRACE(Warn, h->oncCtx->peer_, "%s: %s, status=%d [nfsfh=%u.%u.%u.%u.%u] vesk=%d.%d.%d.%d:%d",
             step.name, strerror(status), status, QORV_FH_ARGS(h->oncCtx->nfsHandle),
             QORV_PEER_ARGS(NodePeer(h)));
  FsstatReply(h);
  return true;
}

void FsstatVolumeLookupDone(void* handle, int err) {
  auto* h = As<H>(handle);
  const int status = err == 0 ? h->volResp.status() : 0;
  if (NotAnAnswer(h, err, status, kVolumeStep)) return;
  if (status == kStatusNoEnt) {
    NFSD_TRACE(Info, h->oncCtx->peer_,
               "FsstatVolumeLookupDone: RPC returned ENOENT %s, status=%d "
               "[nfsfh=%u.%u.%u.%u.%u] vesk=%d.%d.%d.%d:%d",
               strerror(status), status, QORV_FH_ARGS(h->oncCtx->nfsHandle),
               QORV_PEER_ARGS(NodePeer(h)));
    h->req.set_diskusageonly(true);
    h->req.clear_columnsadd();
    h->req.clear_iptype();
    h->req.set_columns(0);
    FsstatGetClusterInfo(h, 0);
    return;
  }
  if (Refused(h, status, kVolumeStep)) return;
  const vesk::VolumeLookupResponse& r = h->volResp;
  FSSTAT3resok& ok = Res(h).resok;
  const vesk::VolumeInfo& v = r.volinfo();
  if (v.volproperties().volumequotasizemb() != 0) {
    const int64_t quota = v.volquota().volumequotasizemb();
    const int64_t used = v.volquota().volumeusedsizemb();
    ok.tbytes = Bytes(quota);
    ok.fbytes = ok.abytes = Bytes(quota - (used < quota ? used : quota));
  } else {
    ok.tbytes = Bytes(Signed(r.clustercapacitysizemb()));
    ok.fbytes = ok.abytes = Bytes(Signed(r.clusterfreesizemb()));
  }
  FsstatReply(h);
}

void FsstatGetClusterInfoDone(void* handle, int err) {
  auto* h = As<H>(handle);
  const int status = err == 0 ? h->resp.status() : 0;
  if (NotAnAnswer(h, err, status, kClusterStep) || Refused(h, status, kClusterStep)) return;
  FSSTAT3resok& ok = Res(h).resok;
  const int64_t capacity = Signed(h->resp.clustercapacitysizemb());
  ok.tbytes = Bytes(capacity);
  ok.fbytes = Bytes(Signed(h->resp.clusterfreesizemb()));
  ok.abytes = Bytes(capacity - Signed(h->resp.clusteroccupiedsizemb()));
  FsstatReply(h);
}

}  // namespace

void Shareway::Fsstat(FSSTAT3args* args, OncRpcContext* c) {
  auto* h = H::AllocObject(FsstatRequestProcId);
  h->oncCtx = c;
  if (!ops::TakeHandle(h, args->fsroot, "Fsstat", Result::Refuse)) return;
  Res(h) = fsstat3Res_;
  if ((c->nfsHandle.flags & F_QorvClusterRoot) != 0) {
    ops::Post(h, Result::SendCB, 0);
    return;
  }
  Export* e = shareway_->GetExport(c->nfsHandle.clusterID);
  if (e == nullptr || e->cHolder_ == nullptr || e->cHolder_->wIndex_ == 0) {
    NFSD_TRACE(Warn, c->peer_, "Export not found for clusterID = %u", c->nfsHandle.clusterID);
    ops::Post(h, FsstatVolumeLookupDone, QORV_ERR_STALE);
    return;
  }
  h->export_ = e;
  e->Hold();
  UseVeskNode(h, *e->cHolder_, e->cHolder_->currIndex_);
  h->volReq.set_needclusterinfo(true);
  h->volReq.set_rootcid(static_cast<int32_t>(c->nfsHandle.cid));
  shareway_->PopulateCredentials(h->req.mutable_creds(), c);
  FsstatVolumeLookup(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
