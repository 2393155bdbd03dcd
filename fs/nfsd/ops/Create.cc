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
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace {

using ops::As;
using ops::ReplyClass;
using ops::ResultOf;
using H = CreateFileRequestHandle;

constexpr int kEExist = 17;
constexpr uint32_t kTopBitClear = 0x7FFFFFFF;

// The names of the special attribute files: never made, removed or renamed through NFS.
bool IsSpecialName(const char* name) {
  return std::strcmp(name, ".dfs_attributes") == 0 || std::strcmp(name, ".tier_attributes") == 0;
}

uint32_t LittleEndianWord(const char* b) {
  const auto* u = reinterpret_cast<const uint8_t*>(b);
  return u[0] | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

void CreateReply(H* h) {
  ops::Reply(h, &ResultOf(h).create, &h->rpcWA, ops::ReplySent<H>);
}
void CreateReplyCB(void* handle, int) { CreateReply(As<H>(handle)); }

void SendCreateFileResponse(H* h, nfsstat3 status) {
  CREATE3res& res = ResultOf(h).create;
  res.status = status;
  res.resfail.dir_wcc = wcc_data{};
  CreateReply(h);
}

// The success reply from the response's child, its attributes (childAttr, when present) and
// the directory's.
void SendCreateSuccess(H* h, const AttrMsg* childAttr) {
  OncRpcContext* c = h->oncCtx;
  const NFSFileHandle* dir = &c->nfsHandle;
  NFSFileHandle* child = &c->nfsResp->child;
  CREATE3res& res = ResultOf(h).create;
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  res.status = NFS3_OK;
  if (h->resp.has_child()) {
    MakeFileHandle(h->resp.child(), dir->clusterID, child, 0);
    res.resok.obj.handle_follows = TRUE;
    FillWireHandle(*child, &res.resok.obj.handle);
  } else {
    *child = NFSFileHandle{};
    res.resok.obj.handle_follows = FALSE;
    NFSD_TRACE(Warn, c->peer_,
               "Create Response: has_child = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(*dir), QORV_PEER_ARGS(peer));
  }
  if (childAttr != nullptr) {
    res.resok.obj_attributes.attributes_follow = TRUE;
    shareway_->Populatefattr3(child, *childAttr, &res.resok.obj_attributes.attributes);
    shareway_->AddFileAttr(child, *childAttr, nullptr, nullptr);
    if (childAttr->type() == FTRegular) shareway_->RemoveFid(child);
    NFSD_TRACE(Debug, c->peer_, "Child name=%s, fid=%u.%u.%u", h->req.name().c_str(), child->cid,
               child->cinum, child->uniq);
  } else {
    res.resok.obj_attributes.attributes_follow = FALSE;
    NFSD_TRACE(Warn, c->peer_,
               "Create Response: has_postchildattr = false [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(*dir), QORV_PEER_ARGS(peer));
  }
  if (h->resp.has_postparentattr()) {
    shareway_->UpdateCachedAttr(dir, h->resp.postparentattr());
  } else {
    shareway_->RemoveCachedAttrInfo(nullptr, nullptr, dir);
  }
  shareway_->PopulateWccData(child, h->resp.has_preparentattr(), h->resp.preparentattr(),
                             h->resp.has_postparentattr(), h->resp.postparentattr(),
                             &res.resok.dir_wcc, dir);
  CreateReply(h);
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
  auto* h = As<H>(handle);
  ops::SendStep(h, code, &h->oncCtx->nfsHandle, SendCreateMsg, CreateFileResponseCallBack,
                CreateProc, &h->req, &h->resp, &h->rpcWA, BindMaster, h->req.mutable_sattr());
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
  CREATE3res& res = ResultOf(h).create;
  if (ExtractFileHandle(args->where.dir, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Create: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    res.resfail.dir_wcc = wcc_data{};
    ops::Post(h, CreateReplyCB, 0);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  if (args->where.name == nullptr) {
    NFSD_TRACE(Info, c->peer_, "Create: NULL name");
    res.status = NFS3ERR_INVAL;
    res.resfail.dir_wcc = wcc_data{};
    ops::Post(h, CreateReplyCB, 0);
    return;
  }
  if (IsSpecialName(args->where.name)) {
    NFSD_TRACE(Info, c->peer_, "Create: %s refused", args->where.name);
    res.status = NFS3ERR_PERM;
    res.resfail.dir_wcc = wcc_data{};
    ops::Post(h, CreateReplyCB, 0);
    return;
  }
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
  if (c->nfsHandle.flags == F_QorvClusterRoot) {
    ops::Post(h, CreateFileResponseCallBack, QORV_ERR_EPERM);
    return;
  }
  if (const int chunk = Config::GetIntOption(Config::ChunkSize, -1); chunk != -1) {
    s->set_chunksize(static_cast<uint64_t>(static_cast<int64_t>(chunk)));
  }
  if (const int comp = Config::GetBooleanOption(Config::Compression, -1); comp != -1) {
    s->set_cancompress(comp == 1);
  }
  SendCreateMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
