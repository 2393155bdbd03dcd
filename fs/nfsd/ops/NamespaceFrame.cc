/*
 * Carries the steps shared by NFS calls that change a directory, from decoding their handles to
 * sorting the file server's answer. An entry first decodes its handle into the call's context,
 * where the later steps read it, and may then refuse a change to an object the gateway serves
 * itself. When an answer arrives, NamespaceResponse picks success, a mapped status, a final error
 * or another try. FillCreated builds the reply of a creation and brings the cached directory
 * attributes up to date on the way.
 */
#include "fs/nfsd/ops/NamespaceFrame.h"

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/QorvNFSErrors.h"

namespace qorv::fs::ops {

namespace {

constexpr int kErrNoSys = 38;

}  // namespace

// The match is exact and case-sensitive. The name must not be null, which is why RefuseChange
// tests for null first.
bool IsSpecialName(const char* name) {
  return std::strcmp(name, ".dfs_attributes") == 0 || std::strcmp(name, ".tier_attributes") == 0;
}

bool IsGatewayObject(const NFSFileHandle& fh) {
  return (fh.flags & (F_QorvClusterRoot | F_DfsAttrsFile | F_TierAttrsFile)) != 0;
}

// The handle's oncCtx must be set before this runs, since both the decoded handle and the trace
// peer live there.
bool TakeHandle(BaseHandle* h, const nfs_fh3& wire, const char* op,
                void (*refuse)(BaseHandle*, nfsstat3)) {
  OncRpcContext* c = h->oncCtx;
  if (ExtractFileHandle(wire, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "%s: Bad file handle", op);
    refuse(h, NFS3ERR_BADHANDLE);
    return false;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  return true;
}

bool TakeDirAndName(BaseHandle* h, const diropargs3& where, const char* op,
                    void (*refuse)(BaseHandle*, nfsstat3)) {
  OncRpcContext* c = h->oncCtx;
  // The handle is checked before the name, so a call with both wrong gets NFS3ERR_BADHANDLE.
  // TakeHandle has already refused the call at this point; refusing again would answer it twice.
  if (!TakeHandle(h, where.dir, op, refuse)) return false;
  if (where.name == nullptr) {
    NFSD_TRACE(Info, c->peer_, "%s: NULL name", op);
    refuse(h, NFS3ERR_INVAL);
    return false;
  }
  return true;
}

// Unlike TakeHandle this sends nothing: the caller must refuse the call with the returned status.
nfsstat3 TakeTwoHandles(OncRpcContext* c, const nfs_fh3& first, const nfs_fh3& second,
                        NFSFileHandle* target, const char* badFirstLine,
                        const char* badSecondLine) {
  if (ExtractFileHandle(first, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "%s", badFirstLine);
    return NFS3ERR_BADHANDLE;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  if (ExtractFileHandle(second, target) != 0) {
    NFSD_TRACE(Info, c->peer_, "%s", badSecondLine);
    return NFS3ERR_BADHANDLE;
  }
  if (IsGatewayObject(c->nfsHandle) || IsGatewayObject(*target)) {
    NFSD_TRACE(Info, c->peer_, "target handle refused [nfsfh=%u.%u.%u.%u.%u]",
               QORV_FH_ARGS(*target));
    return NFS3ERR_PERM;
  }
  // Runs only once both handles are decoded. For example, clusterID 4 in the first and 7 in the
  // second gives NFS3ERR_XDEV.
  if (target->clusterID != c->nfsHandle.clusterID) {
    NFSD_TRACE(Info, c->peer_, "target in another export [nfsfh=%u.%u.%u.%u.%u]",
               QORV_FH_ARGS(*target));
    return NFS3ERR_XDEV;
  }
  return NFS3_OK;
}

bool RefuseChange(BaseHandle* h, const NFSFileHandle& dir, const char* name, CallbackFunc* respCb) {
  // A null name means there is no name to check, so only the directory decides.
  if (!IsGatewayObject(dir) && (name == nullptr || !IsSpecialName(name))) return false;
  Post(h, respCb, QORV_ERR_EPERM);
  return true;
}

void RefreshDirAttr(const NFSFileHandle* dir, const AttrMsg* post) {
  if (post != nullptr) {
    shareway_->UpdateCachedAttr(dir, *post);
  } else {
    // Without fresh attributes the cached ones may predate the change, so they are dropped rather
    // than kept.
    shareway_->RemoveCachedAttrInfo(nullptr, nullptr, dir);
  }
}

NFSFileHandle* FillCreated(BaseHandle* h, const char* op, const CreatedParts& parts,
                           post_op_fh3* obj, post_op_attr* objAttr, wcc_data* dirWcc) {
  OncRpcContext* c = h->oncCtx;
  const NFSFileHandle* dir = &c->nfsHandle;
  NFSFileHandle* child = &c->nfsResp->child;
  const uint64_t peer = PeerOf(h->fsBinding);
  RefreshDirAttr(dir, parts.postDir);
  if (parts.child != nullptr) {
    // The file server's child id carries no cluster, so the new handle takes the directory's
    // clusterID. This must come before Populatefattr3 below, which is given the child handle.
    MakeFileHandle(*parts.child, dir->clusterID, child, 0);
    obj->handle_follows = TRUE;
    FillWireHandle(*child, &obj->handle);
  } else {
    *child = NFSFileHandle{};
    obj->handle_follows = FALSE;
    NFSD_TRACE(Warn, c->peer_,
               "%s Response: has_child = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", op,
               QORV_FH_ARGS(*dir), QORV_PEER_ARGS(peer));
  }
  if (parts.childAttr != nullptr) {
    objAttr->attributes_follow = TRUE;
    shareway_->Populatefattr3(child, *parts.childAttr, &objAttr->attributes);
  } else {
    objAttr->attributes_follow = FALSE;
    NFSD_TRACE(Warn, c->peer_,
               "%s Response: has_postchildattr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               op, QORV_FH_ARGS(*dir), QORV_PEER_ARGS(peer));
  }
  // The default instances only give the reference parameters something to bind to; the flags
  // passed beside them say whether the attributes are real.
  shareway_->PopulateWccData(
      dir, parts.preDir != nullptr,
      parts.preDir != nullptr ? *parts.preDir : AttrWeakMsg::default_instance(),
      parts.postDir != nullptr,
      parts.postDir != nullptr ? *parts.postDir : AttrMsg::default_instance(), dirWcc, nullptr);
  return child;
}

void NamespaceResponse(BaseHandle* h, int err, int status, const NamespaceOp& op) {
  OncRpcContext* c = h->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  const OpTexts& t = op.texts;
  // Status 3 counts as a reason to fail over only for a change; for a read it goes to statusReply.
  switch (Classify(err, status, !t.anyReplica)) {
    case ReplyClass::Success:
      op.success(h);
      return;
    case ReplyClass::StatusError:
      // Traced first: the reply's completion may release the handle and the context.
      NFSD_TRACE(Debug, c->peer_, "%s: status=%d", t.statusLine, status);
      op.statusReply(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  const uint64_t peer = PeerOf(h->fsBinding);
  NFSD_TRACE(Err, c->peer_,
             "%s Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", t.name,
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*fh),
             QORV_PEER_ARGS(peer));
  // With noSysIsFinal, err 38 ends here and maps to NFS3ERR_IO. A status of 19 or 119 comes with
  // err 0, so it passes on to the retry below.
  if (IsQorvNFSError(err) || (t.noSysIsFinal && err == kErrNoSys)) {
    op.fail(h, Shareway::MapErrorToNfsStat3(err));
    return;
  }
  if (t.anyReplica) {
    shareway_->TryNextReplica(fh, h, op.send, err);
  } else {
    shareway_->TryNextReplica(fh, h, op.send, status, true, err);
  }
}

}  // namespace qorv::fs::ops
