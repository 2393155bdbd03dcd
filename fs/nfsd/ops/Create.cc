// CREATE: a regular file under a name, by one create request to the file server of the
// directory's container. UNCHECKED and GUARDED carry the call's attributes; EXCLUSIVE carries
// the verifier in the new file's modification and access times, so that a repeated EXCLUSIVE
// create of the same file is recognised as a success. UNCHECKED on a name that exists applies
// the call's attributes (size included) to that file before answering. The new handle lives in
// the call's response object, so that a reply the duplicate-request cache keeps stays whole.
#include <cstring>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/config/Config.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace {

using ops::As;
using ops::ReplyClass;
using H = CreateFileRequestHandle;
using Res = ops::Result<H, CREATE3res, &NFS3Response::create>;

constexpr int kEExist = 17;
constexpr uint32_t kTopBitClear = 0x7FFFFFFF;

uint32_t LittleEndianWord(const char* b) {
  const auto* u = reinterpret_cast<const uint8_t*>(b);
  return u[0] | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

void SendCreateFileResponse(H* h, nfsstat3 status) { Res::Fail(h, status); }

// The success reply from the response's child, its attributes (childAttr, when present) and
// the directory's; a regular file's attributes also enter the data-path cache.
void SendCreateSuccess(H* h, const AttrMsg* childAttr) {
  CREATE3res& res = Res::Of(h);
  res.status = NFS3_OK;
  NFSFileHandle* child = ops::FillCreatedFrom(h, "Create", h->resp, childAttr, &res.resok);
  if (childAttr != nullptr) {
    shareway_->AddFileAttr(child, *childAttr, nullptr, nullptr);
    if (childAttr->type() == FTRegular) shareway_->RemoveFid(child);
    NFSD_TRACE(Debug, h->oncCtx->peer_, "Child name=%s, fid=%u.%u.%u", h->req.name().c_str(),
               child->cid, child->cinum, child->uniq);
  }
  Res::Send(h);
}

// ---- UNCHECKED on an existing name: the call's attributes applied to the file ------------

void ApplyAttrsDone(void* handle, int err);

void SendApplyAttrs(void* handle, int code) {
  auto* h = As<H>(handle);
  NFSFileHandle* child = &h->oncCtx->nfsResp->child;
  ops::SendStep(h, code, child, SendApplyAttrs, ApplyAttrsDone, SetattrSUProc, &h->setReq,
                &h->setResp, &h->rpcWA, BindMaster, h->setReq.mutable_sattr());
}

void ApplyAttrsDone(void* handle, int err) {
  auto* h = As<H>(handle);
  OncRpcContext* c = h->oncCtx;
  const int status = err == 0 ? h->setResp.status() : 0;
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
      // The file as it now is; the directory's attributes from the create's answer.
      SendCreateSuccess(h, h->setResp.has_attr() ? &h->setResp.attr() : nullptr);
      return;
    case ReplyClass::StatusError:
      SendCreateFileResponse(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
      SendCreateFileResponse(h, Shareway::MapErrorToNfsStat3(err));
      return;
    case ReplyClass::Failover:
      break;
  }
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  NFSD_TRACE(Err, c->peer_,
             "Create Response: setattr of the existing file: %s, err=%d, status=%d "
             "[nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(c->nfsResp->child),
             QORV_PEER_ARGS(peer));
  shareway_->TryNextReplica(&c->nfsResp->child, h, SendApplyAttrs, status, true, err);
}

// Starts the setattr of the existing file named by the response; false when there is nothing
// to apply or no file to apply it to.
bool ApplyAttrsToExisting(H* h) {
  SetattrMsg* s = h->setReq.mutable_sattr();
  if (!h->resp.has_child() || Shareway::MapSattr3ToSetattrMsg(&h->inSattr, s, true) == 0) {
    return false;
  }
  NFSFileHandle* child = &h->oncCtx->nfsResp->child;
  MakeFileHandle(h->resp.child(), h->oncCtx->nfsHandle.clusterID, child, 0);
  Shareway::PopulateFidMsg(h->setReq.mutable_node(), child);
  h->setReq.set_needrespattrs(true);
  h->fsBinding = nullptr;  // the binding step checks the file's own container
  SendApplyAttrs(h, 0);
  return true;
}

// ---- The create ---------------------------------------------------------------------------

void CreateFileResponseCallBack(void* handle, int err);

void SendCreateMsg(void* handle, int code) {
  ops::SendHandleRequest<H>(handle, code, CreateProc, BindMaster, SendCreateMsg,
                            CreateFileResponseCallBack);
}

// An EXCLUSIVE create that found a file made with the same verifier: only the seconds count.
bool SameVerifier(const H* h) {
  if (!h->resp.has_child() || !h->resp.has_postchildattr()) return false;
  const AttrMsg& a = h->resp.postchildattr();
  const SetattrMsg& s = h->req.sattr();
  return a.has_atime() && a.has_mtime() && a.mtime().sec() == s.mtime().sec() &&
         a.atime().sec() == s.atime().sec();
}

void CreateFileResponseCallBack(void* handle, int err) {
  auto* h = As<H>(handle);
  OncRpcContext* c = h->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  const int status = err == 0 ? h->resp.status() : 0;
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  const AttrMsg* childAttr = h->resp.has_postchildattr() ? &h->resp.postchildattr() : nullptr;
  if (err == 0 && status == kEExist) {
    if (h->cMode == UNCHECKED) {
      if (!ApplyAttrsToExisting(h)) SendCreateSuccess(h, childAttr);
    } else if (h->cMode == EXCLUSIVE && SameVerifier(h)) {
      SendCreateSuccess(h, childAttr);
    } else {
      SendCreateFileResponse(h, NFS3ERR_EXIST);
    }
    return;
  }
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
      SendCreateSuccess(h, childAttr);
      return;
    case ReplyClass::StatusError:
      // Traced first: the reply's completion may release the handle and the context.
      NFSD_TRACE(Err, c->peer_,
                 "Create Response: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", status,
                 QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
      SendCreateFileResponse(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "Create Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*fh),
             QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    SendCreateFileResponse(h, Shareway::MapErrorToNfsStat3(err));
    return;
  }
  shareway_->TryNextReplica(fh, h, SendCreateMsg, status, true, err);
}

}  // namespace

void Shareway::Create(CREATE3args* args, OncRpcContext* c) {
  auto* h = H::AllocObject(CreateFileRequestProcId);
  h->oncCtx = c;
  if (!ops::TakeDirAndName(h, args->where, "Create", Res::Refuse)) return;
  PopulateFidMsg(h->req.mutable_parent(), &c->nfsHandle);
  h->req.set_name(args->where.name);
  h->req.set_needrespattrs(true);
  h->cMode = args->how.mode;
  SetattrMsg* s = h->req.mutable_sattr();
  if (h->cMode == UNCHECKED || h->cMode == GUARDED) {
    h->inSattr = args->how.obj_attributes;
    MapSattr3ToSetattrMsg(&args->how.obj_attributes, s, true);
    SetUserGroupInfo(&args->how.obj_attributes, s, c);
  } else if (h->cMode == EXCLUSIVE) {
    s->mutable_mtime()->set_sec(LittleEndianWord(args->how.verf) & kTopBitClear);
    s->mutable_mtime()->set_husec(0);
    s->mutable_atime()->set_sec(LittleEndianWord(args->how.verf + 4) & kTopBitClear);
    s->mutable_atime()->set_husec(0);
    if (c->aup != nullptr) {
      s->set_uid(c->aup->aup_uid);
      s->set_gid(c->aup->aup_gid);
    }
  }
  if (ops::RefuseChange(h, c->nfsHandle, args->where.name, CreateFileResponseCallBack)) return;
  if (const int chunk = Config::GetIntOption(Config::ChunkSize, -1); chunk != -1) {
    s->set_chunksize(static_cast<uint64_t>(static_cast<int64_t>(chunk)));
  }
  if (const int comp = Config::GetBooleanOption(Config::Compression, -1); comp != -1) {
    s->set_cancompress(comp == 1);
  }
  SendCreateMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
