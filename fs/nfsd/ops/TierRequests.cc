/*
 * Sends the four requests behind tiered reads and their read-ahead: cluster scans, fid maps,
 * gateway locations and file advice. Each one runs as a callback chain over its own heap work
 * area: a start function fills the request, a send function issues it, and a completion function
 * ends it or has it sent again. The three file-server requests share one completion rule, while
 * locations first need a gateway binding and have their own failure handling. Responses handed in
 * by the caller are written in place, so they must outlive the request; the caller's callback
 * marks its end.
 */
#include "fs/nfsd/ops/TierRequests.h"

#include <new>

#include "fs/common/util/clock_seam.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/ReadAheadTracker.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/TierCall.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs::tier {

namespace kg = kelvgateway;

namespace {

using call::As;
using call::RetriedElsewhere;

// Each request's work area is freed before its completion runs.
template <class W>
void Finish(W* w, int code) {
  // The callback and its argument live in w, so they are copied out before the delete. The
  // callback may then free the caller's own state, and nothing here touches w afterwards.
  CallbackFunc* cb = w->cb;
  void* arg = w->cbarg;
  delete w;
  cb(arg, code);
}

// One scan of a chunk's clusters.
struct ScanWA : BaseHandle {
  NFSFileHandle fsHandle{};  // the scanned fid's container
  ScanFileClustersRequest req;
  // Owned by the caller and filled in place; deleting the work area leaves it alone.
  ScanFileClustersResponse* resp = nullptr;
  RpcWorkArea rpcWA;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

ScanWA* AsScan(void* h) { return As<ScanWA>(h); }
void FinishScan(ScanWA* s, int code) { Finish(s, code); }

void CompleteScan(void* h, int err);

// Entered with code 0 to send, first from Scan and again as the callback given to SendStep and
// TryNextReplica. A nonzero code means there is no server to go on with, so the scan ends with it.
void SendScanRequest(void* h, int code) {
  ScanWA* s = AsScan(h);
  if (code != 0) {
    FinishScan(s, code);
    return;
  }
  // A resend reuses the same response object, so whatever an earlier answer left in it is dropped
  // first.
  s->resp->Clear();
  ops::SendStep(s, 0, &s->fsHandle, SendScanRequest, CompleteScan, FileClusterScanProc, &s->req,
                s->resp, &s->rpcWA);
}

// The answer of a file-server request (w->fsHandle names its container): success, a
// definite status or an internal code finishes it; a failed transport and statuses 19 and 119
// send it again on another replica through resend.
template <class W>
void CompleteFileServerRequest(W* w, int err, int status, CallbackFunc* resend) {
  // Callers pass status 0 whenever err is set, so both must be 0 for success.
  if (err == 0 && status == 0) {
    Finish(w, 0);
    return;
  }
  const uint64_t peer = ops::PeerOf(w->fsBinding);
  NFSD_TRACE(Err, w->oncCtx->peer_, "err=%d status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             err, status, QORV_FH_ARGS(w->fsHandle), QORV_PEER_ARGS(peer));
  // A definite status goes to the caller as its result code. Retried statuses such as 19 arrive
  // with err 0 and go on to the next replica.
  if (!RetriedElsewhere(err, status)) {
    Finish(w, status);
    return;
  }
  if (IsQorvNFSError(err)) {
    Finish(w, err);
    return;
  }
  // The work area stays alive across the retry: resend gets it back and either sends again or
  // finishes it.
  shareway_->TryNextReplica(&w->fsHandle, w, resend, 0, false, err);
}

void CompleteScan(void* h, int err) {
  ScanWA* s = AsScan(h);
  // The status is read only after a successful transport; otherwise the response holds no answer
  // to judge.
  CompleteFileServerRequest(s, err, err == 0 ? s->resp->status() : 0, SendScanRequest);
}

void Scan(const NFSFileHandle* chunk, OncRpcContext* c, const FidMsg& fid, uint64_t first,
          uint32_t count, ScanFileClustersResponse* out, CallbackFunc* done, void* arg) {
  ScanWA* s = new (std::nothrow) ScanWA();
  QORV_ASSERT(s != nullptr);  // as with the pooled handles, no memory is fatal
  s->oncCtx = c;
  s->resp = out;
  s->cb = done;
  s->cbarg = arg;
  // The fid's own container picks the file server; only the cluster id is taken from the chunk
  // handle.
  MakePartialHandle(chunk->clusterID, fid.cid(), &s->fsHandle);
  *s->req.mutable_fid() = fid;
  s->req.set_idx(first);
  s->req.set_count(count);
  // CheckPieceScan rejects a cluster without block records, and Locate later sends the token of
  // this scan to the gateway.
  s->req.set_includeallblocks(true);
  s->req.set_needvcdlocationtoken(true);
  // The cast settles which address the void pointer carries: that of the BaseHandle part, which
  // need not equal the ScanWA's own.
  SendScanRequest(static_cast<BaseHandle*>(s), 0);
}

// One fid-map request of a read-ahead into the chunks after a file's current one.
struct FidMapWA : BaseHandle {
  NFSFileHandle fsHandle{};  // the file's handle: its primary fid's container
  GetFidMapRequest req;
  GetFidMapResponse* resp = nullptr;
  RpcWorkArea rpcWA;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

FidMapWA* AsFidMap(void* h) { return As<FidMapWA>(h); }

void CompleteFidMap(void* h, int err);

void SendFidMapRequest(void* h, int code) {
  FidMapWA* f = AsFidMap(h);
  if (code != 0) {
    Finish(f, code);
    return;
  }
  f->resp->Clear();
  ops::SendStep(f, 0, &f->fsHandle, SendFidMapRequest, CompleteFidMap, GetFidMapProc, &f->req,
                f->resp, &f->rpcWA);
}

void CompleteFidMap(void* h, int err) {
  FidMapWA* f = AsFidMap(h);
  // Follows the same rule as a scan, with SendFidMapRequest as the way back in.
  CompleteFileServerRequest(f, err, err == 0 ? f->resp->status() : 0, SendFidMapRequest);
}

// One location request to the volume's tiering gateway.
struct LocateWA : BaseHandle {
  NFSFileHandle fsHandle{};
  kg::GetVcdLocationsRequest req;
  kg::GetVcdLocationsResponse* resp = nullptr;
  uint32_t numRetriesOnEagain = 0;
  GetGatewayWA getGWWA;
  // Null means that the gateway must be looked up before the next send.
  RpcBinding* gwBinding = nullptr;
  uint32_t volId = 0;
  RpcWorkArea rpcWA;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

LocateWA* AsLocate(void* h) { return As<LocateWA>(h); }
void FinishGetVcdLoc(LocateWA* l, int code) { Finish(l, code); }

void CompleteGetVcdLoc(void* h, int err);

// Runs twice for a fresh request: the first pass finds no binding and asks GetGWInfo with itself
// as the callback, the second sends on the binding found. A resend that keeps the binding skips
// the lookup.
void SendGetVcdLocReq(void* h, int code) {
  LocateWA* l = AsLocate(h);
  if (code != 0) {
    NFSD_TRACE(Err, l->oncCtx->peer_, "GetGWBinding failed. err: %d", code);
    FinishGetVcdLoc(l, code);
    return;
  }
  if (l->gwBinding == nullptr) {
    // The lookup writes the credentials straight into the request and the binding and volume id
    // into the work area, so l must not be freed before the callback.
    shareway_->GetGWInfo(&l->fsHandle, l, l->req.mutable_creds(), &l->gwBinding, &l->volId,
                         nullptr, nullptr, SendGetVcdLocReq, static_cast<BaseHandle*>(l),
                         &l->getGWWA);
    return;
  }
  l->resp->Clear();
  l->gwBinding->SendRequest(kTierGatewayProgram, kg::GetVcdLocationsProc, &l->req, -1, nullptr, 0,
                            nullptr, RpcBinding::timeoutSeconds_, l->resp, nullptr,
                            CompleteGetVcdLoc, static_cast<BaseHandle*>(l), &l->rpcWA, true);
}

void CompleteGetVcdLoc(void* h, int err) {
  LocateWA* l = AsLocate(h);
  const int status = err == 0 ? l->resp->status() : 0;
  if (err == 0 && status == 0) {
    FinishGetVcdLoc(l, 0);
    return;
  }
  // Transport failures and nonzero statuses both go here, with the send function to try again and
  // the finish function to give up.
  call::AnswerGatewayFailure<LocateWA, SendGetVcdLocReq>(l, l->oncCtx->peer_, err, status,
                                                          FinishGetVcdLoc);
}

void Locate(const NFSFileHandle* chunk, OncRpcContext* c, const ScanFileClustersResponse& scan,
            kg::GetVcdLocationsResponse* out, CallbackFunc* done, void* arg) {
  LocateWA* l = new (std::nothrow) LocateWA();
  QORV_ASSERT(l != nullptr);  // as with the pooled handles, no memory is fatal
  l->oncCtx = c;
  // The handle is copied, and the token and expiry below are copied into the request, so neither
  // chunk nor scan is needed once Locate returns.
  l->fsHandle = *chunk;
  l->resp = out;
  l->cb = done;
  l->cbarg = arg;
  l->req.set_expirytime(scan.vcdtokenexpirytime());
  l->req.set_vcdlocationtoken(scan.vcdlocationtoken());
  SendGetVcdLocReq(static_cast<BaseHandle*>(l), 0);
}

// One advice to a fragment file's server.
struct AdviseWA : BaseHandle {
  NFSFileHandle fsHandle{};  // the advised fid's container
  AdviseFileRequest req;
  // Held here, unlike the other responses, because the caller learns only the result code.
  AdviseFileResponse resp;
  RpcWorkArea rpcWA;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

AdviseWA* AsAdvise(void* h) { return As<AdviseWA>(h); }

void CompleteAdvise(void* h, int err);

void SendAdvise(void* h, int code) {
  AdviseWA* a = AsAdvise(h);
  if (code != 0) {
    Finish(a, code);
    return;
  }
  a->resp.Clear();
  // Of the file-server sends here, only this one passes BindEC.
  ops::SendStep(a, 0, &a->fsHandle, SendAdvise, CompleteAdvise, AdviseFileProc, &a->req, &a->resp,
                &a->rpcWA, BindEC);
}

void CompleteAdvise(void* h, int err) {
  AdviseWA* a = AsAdvise(h);
  CompleteFileServerRequest(a, err, err == 0 ? a->resp.status() : 0, SendAdvise);
}

void Advise(OncRpcContext* c, const NFSFileHandle* fileHandle, const AdviseFileRequest& req,
            CallbackFunc* done, void* arg) {
  AdviseWA* a = new (std::nothrow) AdviseWA();
  QORV_ASSERT(a != nullptr);  // as with the pooled handles, no memory is fatal
  a->oncCtx = c;
  // The server is chosen by the container of fileHandle, not by anything in req, so the two must
  // belong together.
  MakePartialHandle(fileHandle->clusterID, fileHandle->cid, &a->fsHandle);
  a->req = req;
  a->cb = done;
  a->cbarg = arg;
  SendAdvise(static_cast<BaseHandle*>(a), 0);
}

}  // namespace

void FetchChunkFids(OncRpcContext* c, const NFSFileHandle* file, uint64_t nextChunk,
                    GetFidMapResponse* out, CallbackFunc* done, void* arg) {
  FidMapWA* f = new (std::nothrow) FidMapWA();
  QORV_ASSERT(f != nullptr);  // as with the pooled handles, no memory is fatal
  f->oncCtx = c;
  // A copy, so the caller's handle need not outlive the call; out must, until done runs.
  f->fsHandle = *file;
  f->resp = out;
  f->cb = done;
  f->cbarg = arg;
  FidMsg primary;
  Shareway::PopulateFidMsg(&primary, file);
  // nextChunk is the first chunk asked about: the tiered read passes its current chunk index plus
  // one.
  BuildNextChunkFidMapRequest(primary, nextChunk, &f->req);
  SendFidMapRequest(static_cast<BaseHandle*>(f), 0);
}

uint32_t LocationBackoffMillis(uint32_t n) {
  // The Fibonacci number counts seconds: a value of 5 passes 5000 to RetryDelayMillis, whose
  // result is the wait.
  return RetryDelayMillis(
      static_cast<uint32_t>(Shareway::FibbonacciNum(static_cast<unsigned short>(n)) * 1000));
}

// The functions are matched by position, so their order must follow the members of TierFillOps.
TierFillOps ClusterFillOps() { return {Scan, Locate, Advise}; }

}  // namespace qorv::fs::tier
