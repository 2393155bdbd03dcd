#include "fs/nfsd/DrCache.h"

#include <algorithm>
#include <cstring>

#include "fs/nfsd/NfsProcedures.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"

namespace qorv::fs {

namespace {

// What is read here is dropped, so every drain may share it, even several at once.
alignas(4096) uint8_t drainBuffer_[kDrainBufferBytes];

// The WRITE's handle, for the line of a failed drain; nothing is traced for a bad one.
void KeepWriteHandle(OncRpcContext* c, const nfs_fh3& fh) {
  if (fh.data.data_len == NFSFileHandle::Size && fh.data.data_val != nullptr) {
    memcpy(&c->nfsHandle, fh.data.data_val, NFSFileHandle::Size);
  } else {
    memset(&c->nfsHandle, 0, sizeof c->nfsHandle);
  }
}

// Releases the call's resources without a reply; the handle and the context go with it.
void ReleaseWithoutReply(TempHandle* h) {
  OncRpcContext* c = h->oncCtx;
  if (c->IsUdp() || c->ctx == nullptr) {
    OncRpc::FreeTempArea(h, 0);
    return;
  }
  RpcCallContext* ctx = c->ctx;
  c->ctx = nullptr;
  c->oncBinding->ReleaseResources(ctx, OncRpc::FreeTempArea, h, &h->rpcWA);
}

}  // namespace

DrCache* CreateDrCache(uint32_t size, uint32_t staleSecs, float minPopFraction) {
  return DrCache::Create(size, {}, {}, staleSecs, minPopFraction);
}

int Shareway::CheckDRC(OncResponse* resp, OncResponse** cached, OncRpcContext* c,
                       bool replace) {
  int outcome = 0;
  c->drCacheEntry_ =
      drCache_->PopLRU(&resp->oncKey_, resp, &outcome, cached, replace, nullptr, nullptr);
  return outcome;
}

void Shareway::PopulateDRC(OncRpcContext* c) {
  drCache_->PopulateEntry(c->drCacheEntry_, c->nfsResp);
}

void Shareway::AbandonDRC(OncRpcContext* c) {
  // The call's entry is still in progress and holds the call's response under its key.
  OncResponse* r = drCache_->Remove(&c->nfsResp->oncKey_);
  QORV_ASSERT(r == c->nfsResp);
}

void DrainSocketAndFreeContexts(OncRpcContext* c, OncResponse* newResp, const Nfs3Args* args,
                                uint32_t proc, OncResponse* cached) {
  ReleaseResponse(newResp);
  TempHandle* h = TempHandle::AllocObject(TempProcId);
  h->oncCtx = c;
  h->proc = static_cast<uint8_t>(proc);
  if (cached != nullptr) {
    LendResponse(cached);
    h->nfsResp = cached;
  }
  // The rest of a WRITE record is still in the socket; the next record starts after it. The
  // record's own remainder says how much, whatever data_len the call claims.
  if (proc == NFSPROC3_WRITE && !c->IsUdp() && c->ctx != nullptr && c->ctx->dataLen != 0) {
    KeepWriteHandle(c, args->write.file);
    h->iov.iov_base = drainBuffer_;
    h->iov.iov_len = std::min<uint64_t>(c->ctx->dataLen, kDrainBufferBytes);
    c->oncBinding->GetData(c->ctx, 1, &h->iov, SendONCResponse, h, &h->rpcWA);
    return;
  }
  SendONCResponse(h, 0);
}

void SendONCResponse(void* handle, int err) {
  auto* h = static_cast<TempHandle*>(handle);
  OncRpcContext* c = h->oncCtx;
  if (err != 0) {
    const NFSFileHandle& fh = c->nfsHandle;
    NFSD_TRACE(Err, c->peer_,
               "Write: GetData err=%d (req NFS client to retry) [nfsfh=%u.%u.%u.%u.%u]", err,
               static_cast<unsigned>(fh.flags), fh.clusterID, fh.cid, fh.cinum, fh.uniq);
    ReleaseWithoutReply(h);
    return;
  }
  OncResponse* r = h->nfsResp;
  void* result = r != nullptr ? r->GetResult(r->nfsProc_) : nullptr;
  if (result == nullptr) {
    ReleaseWithoutReply(h);
    return;
  }
  c->xdr_encode_result = nfsProcTable[r->nfsProc_].encodeResult;
  OncRpc::ReplyOnc(h, result);
}

}  // namespace qorv::fs
