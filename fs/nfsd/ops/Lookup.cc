// LOOKUP: a name in a directory, from the file server that holds the directory (procedure 8),
// from a recent listing's attributes, as a special attribute file, or, in the "/qorv"
// pseudo-root, as the root directory of a cluster. A volume link resolves to the root of the
// volume it mounts.
#include <cstdio>
#include <cstring>

#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::ReplyClass;

// Bounds the "/qorv/<name>" path that HandleSlashQorvLookup builds on its stack, terminating NUL
// included. The fixed part takes 6 bytes, so a name of up to 2041 characters fits.
constexpr size_t kQorvNameLen = 2048;
// These two names are matched whole and in exact case by Shareway::Lookup before a request is
// made, so outside the pseudo-root a directory entry with such a name is not reached by LOOKUP.
constexpr char kDfsAttrs[] = ".dfs_attributes";
constexpr char kTierAttrs[] = ".tier_attributes";

LookupRequestHandle* As(void* handle) {
  return static_cast<LookupRequestHandle*>(static_cast<BaseHandle*>(handle));
}

LOOKUP3res& ResultOf(LookupRequestHandle* h) { return h->oncCtx->nfsResp->res_u.lookup; }

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

void LookupReplySent(void* handle, int) {
  LookupRequestHandle* h = As(handle);
  // The context goes first because it is reached through the handle. Both have to live until this
  // point, as the reply is encoded from the response that the context holds.
  Shareway::FreeOncObject(h->oncCtx);
  LookupRequestHandle::FreeObject(h);
}

void SendLookupResponse(LookupRequestHandle* h) {
  ops::Reply(h, &ResultOf(h), &h->rpcWA, LookupReplySent);
}
void SendLookupResponseCB(void* handle, int) { SendLookupResponse(As(handle)); }

// An error reply; the directory's attributes only when given.
void SendLookupRespError(LookupRequestHandle* h, nfsstat3 status, const AttrMsg* dirAttr,
                         const NFSFileHandle* dirFh) {
  LOOKUP3res& res = ResultOf(h);
  res.status = status;
  res.resfail.dir_attributes.attributes_follow = dirAttr != nullptr ? TRUE : FALSE;
  if (dirAttr != nullptr) {
    shareway_->Populatefattr3(dirFh, *dirAttr, &res.resfail.dir_attributes.attributes);
  }
  SendLookupResponse(h);
}

// The directory's handle as the client knows it.
const NFSFileHandle* DirHandle(LookupRequestHandle* h) {
  // In a "/qorv" lookup SendRootLookupMsg overwrites the context's handle with the cluster root's,
  // so the pseudo-root's handle has to come from savedParent.
  return h->slashQorv ? &h->savedParent : &h->oncCtx->nfsHandle;
}

// Builds the reply of the current status from a child and the directory's attributes.
void PopulateLookupResponse(LookupRequestHandle* h, bool hasChild, const FidMsg& child,
                            bool hasChildAttr, const AttrMsg& childAttr, bool hasParentAttr,
                            const AttrMsg& parentAttr) {
  // The caller sets res.status first, because the status decides here which arm of the result is
  // filled. Where hasParentAttr is false, parentAttr is a mere filler that is not read, so callers
  // pass whatever AttrMsg they have at hand.
  OncRpcContext* c = h->oncCtx;
  LOOKUP3res& res = ResultOf(h);
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  post_op_attr* dir = res.status == NFS3_OK ? &res.resok.dir_attributes
                                            : &res.resfail.dir_attributes;
  dir->attributes_follow = hasParentAttr ? TRUE : FALSE;
  if (hasParentAttr) {
    shareway_->Populatefattr3(DirHandle(h), parentAttr, &dir->attributes);
  } else {
    NFSD_TRACE(Err, c->peer_,
               "LookupResponse: hasParentAttr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
  }
  if (res.status != NFS3_OK) return;
  NFSFileHandle* object = &c->nfsResp->child;
  if (hasChild) {
    // The server's own child attributes decide whether the new handle gets F_QorvTable. An answer
    // from the listing cache comes without a server response, and then the type is taken from
    // childAttr.
    const bool table = h->resp.has_childattr() ? h->resp.childattr().type() == FTKvstore
                                               : childAttr.type() == FTKvstore;
    // The child takes its cluster from the context's handle. For a "/qorv" lookup that handle is
    // by now the cluster root's, so the client gets a handle in the cluster it named.
    MakeFileHandle(child, c->nfsHandle.clusterID, object, table ? F_QorvTable : 0);
    // The result points at nfsResp->child instead of holding a copy, so a local handle would not
    // do here: the bytes must last until the reply is encoded.
    res.resok.object.data.data_len = NFSFileHandle::Size;
    res.resok.object.data.data_val = reinterpret_cast<char*>(object);
  }
  // A volume link that resolves to its own directory is never returned.
  if (h->resp.has_childattr() && h->resp.childattr().type() == FTVolLink &&
      SameFid(child, h->req.parent())) {
    // The status turns into an error after the success arm was filled. The reply is now encoded
    // from the error arm, whose directory flag nothing above has set.
    res.status = NFS3ERR_NOENT;
    res.resfail.dir_attributes.attributes_follow = FALSE;
    return;
  }
  res.resok.obj_attributes.attributes_follow = hasChildAttr ? TRUE : FALSE;
  if (hasChildAttr) {
    shareway_->Populatefattr3(object, childAttr, &res.resok.obj_attributes.attributes);
    shareway_->AddFileAttr(object, childAttr, nullptr, nullptr);
  } else {
    NFSD_TRACE(Err, c->peer_,
               "LookupResponse: hasChildAttr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
  }
  if (h->resp.has_snapmap()) {
    shareway_->insertSnapMap(c->nfsHandle.clusterID, h->resp.snapmap().snapcid(),
                             h->resp.snapmap().rwcid());
  }
}

// The directory's attributes of a reply: "/qorv"'s for a lookup there.
const AttrMsg* ParentAttrOf(LookupRequestHandle* h) {
  // A cluster root is looked up as "." in itself, so the server's parent attributes would describe
  // the cluster root and not the "/qorv" directory the client asked in.
  if (h->slashQorv) return &shareway_->slashQorvAttrs_;
  return h->resp.has_parentattr() ? &h->resp.parentattr() : nullptr;
}

// Counts one of the volume lookups (or the callback that started them) as done; the last
// builds the reply.
void VolLookupDone(LookupRequestHandle* h) {
  // The count starts at 0 with a target of 2 or 1, both set in LookupRespCallBack. The call that
  // makes the two equal sends the reply, after which h may no longer be touched.
  if (++h->numVolResps != h->numVolLookups) return;
  LOOKUP3res& res = ResultOf(h);
  const AttrMsg* parent = ParentAttrOf(h);
  if (h->volCode != 0) {
    res.status = Shareway::MapErrorToNfsStat3(h->volCode);
    PopulateLookupResponse(h, false, h->volFid, false, h->volAttr, parent != nullptr,
                           parent != nullptr ? *parent : h->volAttr);
  } else {
    res.status = NFS3_OK;
    PopulateLookupResponse(h, true, h->volFid, true, h->volAttr, parent != nullptr,
                           parent != nullptr ? *parent : h->volAttr);
  }
  SendLookupResponse(h);
}

void PopulateLookupResponseVol(void* answer, int code) {
  auto* a = static_cast<VolLookupAnswer*>(answer);
  LookupRequestHandle* h = As(a->bh);
  // Kept in the handle rather than used at once: if this runs while CheckAndSendVolumeLookup is
  // still on the stack, LookupRespCallBack is the one that completes the count, and the reply is
  // built from these fields.
  h->volCode = code;
  if (code == 0) {
    h->volFid.CopyFrom(a->vEntry->mountedEnt.node());
    h->volAttr.CopyFrom(a->vEntry->mountedEnt.attr());
  }
  VolLookupDone(h);
}

void LookupRespCallBack(void* handle, int err);

void SendLookupMsg(void* handle, int code) {
  LookupRequestHandle* h = As(handle);
  ops::SendStep(h, code, &h->oncCtx->nfsHandle, SendLookupMsg, LookupRespCallBack, LookupProc,
                &h->req, &h->resp, &h->rpcWA);
}

void LookupRespCallBack(void* handle, int err) {
  LookupRequestHandle* h = As(handle);
  OncRpcContext* c = h->oncCtx;
  LOOKUP3res& res = ResultOf(h);
  // The response holds a status only if the call itself succeeded, so after a failed call this
  // reads as 0 and err alone decides.
  const int status = err == 0 ? h->resp.status() : 0;
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      res.status = NFS3_OK;
      break;
    case ReplyClass::StatusError:
      if (status != 2 && status != 13) {
        NFSD_TRACE(Err, c->peer_,
                   "LookupRespCallback: name=%s status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                   h->req.name().c_str(), status, QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
      }
      res.status = Shareway::MapErrorToNfsStat3(status);
      break;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      NFSD_TRACE(Err, c->peer_,
                 "LookupRespCallback: %s, name=%s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
                 "fs=%d.%d.%d.%d:%d",
                 strerror(err != 0 ? err : status), h->req.name().c_str(), err, status,
                 QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
      if (IsQorvNFSError(err)) {
        SendLookupRespError(h, Shareway::MapErrorToNfsStat3(err), nullptr, nullptr);
        return;
      }
      shareway_->TryNextReplica(&c->nfsHandle, h, SendLookupMsg, err);
      return;
  }
  // The client is given the root of the mounted volume, not the link, so the reply waits for that
  // root. This needs both the link's attributes, for the volume's name, and its fid; with either
  // missing the answer is passed on as it came.
  if (res.status == NFS3_OK && h->resp.has_childattr() && h->resp.has_child() &&
      h->resp.childattr().type() == FTVolLink) {
    // One count for this callback, so that an answer that comes at once cannot reply early.
    h->numVolLookups = 2;
    h->numVolResps = 0;
    const ReaddirEnt* root = Shareway::CheckAndSendVolumeLookup(
        h, &h->resp.childattr(), h->req.name().c_str(), h->resp.childattr().volname().c_str(),
        h->req.mutable_creds(), PopulateLookupResponseVol, nullptr, nullptr,
        c->nfsHandle.clusterID, h->resp.child().cid(), VolForLookup, nullptr);
    if (root != nullptr) {
      // The root was known already and no answer will follow, so the target drops from 2 to 1 and
      // the call below completes the count by itself. Otherwise that call makes it 1 of 2 and the
      // reply waits for PopulateLookupResponseVol, or goes out at once if that has already run.
      --h->numVolLookups;
      h->volCode = 0;
      h->volFid.CopyFrom(root->node());
      h->volAttr.CopyFrom(root->attr());
    }
    VolLookupDone(h);
    return;
  }
  const AttrMsg* parent = ParentAttrOf(h);
  PopulateLookupResponse(h, h->resp.has_child(), h->resp.child(), h->resp.has_childattr(),
                         h->resp.childattr(), parent != nullptr,
                         parent != nullptr ? *parent : h->resp.childattr());
  SendLookupResponse(h);
}

// ---- Special names ------------------------------------------------------------------------

void SpecialFileLookupResponse(void* handle, int) {
  LookupRequestHandle* h = As(handle);
  LOOKUP3res& res = ResultOf(h);
  res.status = NFS3_OK;
  res.resok.obj_attributes.attributes_follow = FALSE;
  res.resok.dir_attributes.attributes_follow = FALSE;
  SendLookupResponse(h);
}

void SpecialFileLookup(LookupRequestHandle* h, uint8_t flag) {
  OncRpcContext* c = h->oncCtx;
  const NFSFileHandle& dir = c->nfsHandle;
  NFSFileHandle* object = &c->nfsResp->child;
  // The special file has no fid of its own: its handle is the directory's fid and cluster with the
  // flag added, and the flag is what tells the two apart.
  MakeFileHandle(dir.cid, dir.cinum, dir.uniq, dir.clusterID, object, flag);
  LOOKUP3res& res = ResultOf(h);
  res.resok.object.data.data_len = NFSFileHandle::Size;
  res.resok.object.data.data_val = reinterpret_cast<char*>(object);
  ops::Post(h, SpecialFileLookupResponse, 0);
}

// ---- "/qorv" ------------------------------------------------------------------------------

void SendRootLookupMsg(LookupRequestHandle* h) {
  OncRpcContext* c = h->oncCtx;
  const VESKHolder* holder = h->export_->cHolder_;
  // The binding step reaches the cluster through its root's handle.
  MakeFileHandle(holder->rootFid_, holder->clusterID_, &c->nfsHandle, 0);
  h->req.mutable_parent()->CopyFrom(holder->rootFid_);
  // Asking for "." in the root makes the root itself the child of the reply, with its attributes,
  // so LookupRespCallBack can serve this case too.
  h->req.set_name(".");
  h->req.set_needrespattrs(true);
  SendLookupMsg(h, 0);
}

void SendRootLookupMsgCB(void* rootHandle, int code) {
  auto* r = static_cast<RootRequestHandle*>(static_cast<BaseHandle*>(rootHandle));
  // GetContainerRoot passed the lookup handle along as dirEntry. The root handle r is freed by its
  // owner after this returns, so no pointer to it is kept.
  LookupRequestHandle* h = As(r->dirEntry);
  if (code != 0) {
    SendLookupRespError(h, NFS3ERR_NOENT, &shareway_->slashQorvAttrs_, &h->savedParent);
    return;
  }
  SendRootLookupMsg(h);
}

void SlashQorvNoEnt(void* handle, int) {
  LookupRequestHandle* h = As(handle);
  SendLookupRespError(h, NFS3ERR_NOENT, &shareway_->slashQorvAttrs_, &h->oncCtx->nfsHandle);
}

void HandleSlashQorvLookup(const char* name, LookupRequestHandle* h) {
  OncRpcContext* c = h->oncCtx;
  char path[kQorvNameLen];
  const int n = snprintf(path, sizeof path, "%s/%s", "/qorv", name);
  Export* e = nullptr;
  // snprintf returns the length it wanted, so n >= sizeof path means the path was cut. A cut path
  // is not compared, because it could match a mount path the client did not name; e stays null and
  // the answer is NFS3ERR_NOENT.
  if (n > 0 && static_cast<size_t>(n) < sizeof path) {
    for (Export* x = Shareway::GetQorvClusters(); x != nullptr; x = x->next_) {
      if (strcmp(x->MountPath(), path) == 0) {
        e = x;
        break;
      }
    }
  }
  if (e == nullptr || e->cHolder_ == nullptr) {
    ops::Post(h, SlashQorvNoEnt, 0);
    return;
  }
  h->slashQorv = true;
  e->Hold();
  h->export_ = e;
  h->savedParent = c->nfsHandle;
  if (Shareway::IsRootFidUsable(e->cHolder_)) {
    SendRootLookupMsg(h);
    return;
  }
  Shareway::GetContainerRoot(h, e, static_cast<BaseHandle*>(h), SendRootLookupMsgCB);
}

}  // namespace

// Whichever path is taken, the handle passes to the callbacks when this returns, and
// LookupReplySent frees it with the context once a reply has been sent.
void Shareway::Lookup(LOOKUP3args* args, OncRpcContext* c) {
  auto* h = LookupRequestHandle::AllocObject(LookupRequestProcId);
  h->oncCtx = c;
  LOOKUP3res& res = ResultOf(h);
  if (ExtractFileHandle(args->what.dir, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Lookup: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    res.resfail.dir_attributes.attributes_follow = FALSE;
    ops::Post(h, SendLookupResponseCB, 0);
    return;
  }
  const char* name = args->what.name;
  if (name == nullptr) {
    NFSD_TRACE(Info, c->peer_, "Lookup: NULL name");
    res.status = NFS3ERR_INVAL;
    res.resfail.dir_attributes.attributes_follow = FALSE;
    ops::Post(h, SendLookupResponseCB, 0);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Lookup: %s", name);
  // Decided before the parent fid is filled in, because "/qorv" is not a directory on a file
  // server; its entries are the exports.
  if ((c->nfsHandle.flags & F_QorvClusterRoot) != 0) {
    HandleSlashQorvLookup(name, h);
    return;
  }
  PopulateFidMsg(h->req.mutable_parent(), &c->nfsHandle);
  if (strcmp(name, kDfsAttrs) == 0) {
    SpecialFileLookup(h, F_DfsAttrsFile);
    return;
  }
  if (strcmp(name, kTierAttrs) == 0) {
    SpecialFileLookup(h, F_TierAttrsFile);
    return;
  }
  h->req.set_name(name);
  h->req.set_needrespattrs(true);
  // A recent listing answers only its own caller: the credentials the cluster would see are
  // made first, and the request keeps them.
  if (shareway_->fhNameAttrCache_->NumElements() > 0) {
    const Export* e = shareway_->GetExport(c->nfsHandle.clusterID);
    CredentialsMsg* creds = h->req.mutable_creds();
    if (e != nullptr && shareway_->ApplyExportRule(e, creds, nullptr, h, false) == 0) {
      const AttrInfo* child = shareway_->CheckAttrInfoCache(&c->nfsHandle, name, nullptr, *creds);
      // The parent is found through the child's entry. Both must be present, since a hit replies
      // without asking a server and needs the directory's attributes too.
      const AttrInfo* parent =
          child != nullptr
              ? shareway_->CheckAttrInfoCache(nullptr, nullptr, &child->lParams_.parent_, *creds)
              : nullptr;
      if (child != nullptr && parent != nullptr) {
        NFSD_TRACE(Debug, c->peer_, "Lookup: Cache hit from Readdir: %s", name);
        res.status = NFS3_OK;
        FidMsg fid;
        PopulateFidMsg(&fid, &child->child_);
        // Copied out of the cache first, so that the values do not depend on the cached entries
        // while PopulateLookupResponse calls AddFileAttr.
        const AttrMsg childAttr = child->childAttr_;
        const AttrMsg parentAttr = parent->childAttr_;
        PopulateLookupResponse(h, true, fid, true, childAttr, true, parentAttr);
        SendLookupResponse(h);
        return;
      }
    }
  }
  SendLookupMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
