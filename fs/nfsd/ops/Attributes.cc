// GETATTR, SETATTR and ACCESS against the file servers, and the attribute fetch of one object
// that other operations share (GetAttrForHandle). The "/qorv" pseudo-root is answered from its
// own attributes; the special attribute files as regular files of their text's length.
#include <cstring>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/SetattrStep.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace {

using ops::ReplyClass;

constexpr uint16_t kSetattrProcSU = SetattrSUProc;  // 125
constexpr uint32_t kRootAccess = ACCESS3_READ | ACCESS3_LOOKUP;

bool IsRoot(const NFSFileHandle& fh) { return (fh.flags & F_QorvClusterRoot) != 0; }

using ops::As;
using ops::ReplySent;
using ops::ResultOf;

// The attributes of a reply record for the call's handle: a special file's as a regular file
// of its text's length (the record and entries are its directory's).
void FillAttributes(OncRpcContext* c, const AttrMsg& attr, const FileACEs* aces, fattr3* out) {
  // An ordinary file needs no collected FileAttr, so null is passed; its reply is filled from the
  // record alone.
  if (!IsSpecialFile(c->nfsHandle)) {
    shareway_->AddFileAttr(&c->nfsHandle, attr, aces, nullptr);
    shareway_->Populatefattr3(&c->nfsHandle, attr, out);
    return;
  }
  FileAttr fa;
  shareway_->AddFileAttr(&c->nfsHandle, attr, aces, &fa);
  // The order matters: this writes the directory's type, size and times, and the next call
  // replaces them with those of the text.
  shareway_->Populatefattr3(&c->nfsHandle, attr, out);
  Shareway::Changefattr3ForSpecialFiles(c->nfsHandle, fa, out);
}

// ---- GETATTR and the attribute fetch ----------------------------------------------------

void GetAttrReply(void* handle, int) {
  // Has the callback form so that GetAttr can post it after setting an error status. The response
  // callback calls it directly.
  auto* h = As<GetAttrRequestHandle>(handle);
  ops::Reply(h, &ResultOf(h).getattr, &h->rpcWA, ReplySent<GetAttrRequestHandle>);
}

void GetAttrResponseCallBack(void* handle, int code) {
  auto* h = As<GetAttrRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  GETATTR3res& res = ResultOf(h).getattr;
  if (code != 0) {
    res.status = Shareway::MapErrorToNfsStat3(code);
    NFSD_TRACE(Debug, c->peer_, "GetAttrResponseCallBack: status=%d", static_cast<int>(res.status));
  } else if (h->resp.has_attr()) {
    res.status = NFS3_OK;
    // The entries in h->aces affect the result only for a special file, whose length depends on
    // them.
    FillAttributes(c, h->resp.attr(), &h->aces, &res.resok.obj_attributes);
  } else {
    // A success never carries attributes that nobody sent.
    const uint64_t peer = ops::PeerOf(h->attrWA.fsBinding);
    NFSD_TRACE(Err, c->peer_,
               "GetAttrResponseCallBack: has_attr = false [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
    res.status = NFS3ERR_SERVERFAULT;
  }
  GetAttrReply(h, 0);
}

// Common end of the fetch, apart from the answers given on the spot in GetAttrForHandle. The work
// area sits in the caller's handle, which the callback may free, so w must not be used after the
// call.
void GetAttrForHandleDone(GetAttrForHandleWA* w, int code) {
  if (code != 0) {
    NFSD_TRACE(Err, w->oncCtx->peer_, "GetAttrForHandle: failed to get attr err %u, [nfsfh=%u.%u.%u.%u.%u]",
               static_cast<unsigned>(code), QORV_FH_ARGS(*w->fh));
  }
  w->cb(w->cbarg, code);
}

void GetAttrForHandleGotResp(void* handle, int err);

// Passes on the result of fetching the entries. The attributes are already in w->resp, so a code
// of 0 means that both are available.
void GetAttrForHandleAcesDone(void* handle, int code) {
  GetAttrForHandleDone(As<GetAttrForHandleWA>(handle), code);
}

// Given to SendStep as its own continuation and to TryNextReplica as the way to start again, with
// all state kept in w.
void GetAttrForHandleSendMsg(void* handle, int code) {
  auto* w = As<GetAttrForHandleWA>(handle);
  ops::SendStep(w, code, w->fh, GetAttrForHandleSendMsg, GetAttrForHandleGotResp, GetattrProc,
                w->req, w->resp, w->wa);
}

void GetAttrForHandleGotResp(void* handle, int err) {
  auto* w = As<GetAttrForHandleWA>(handle);
  // On a transport error the response holds nothing usable, so its status is not read.
  const int status = err == 0 ? w->resp->status() : 0;
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      // A second request is needed before the caller can compute the text's length. A caller that
      // passes no place for the entries gets the attributes alone.
      if (IsSpecialFile(*w->fh) && w->aces != nullptr) {
        // A special file's text shows its directory's entries.
        shareway_->GetFileAces(w->fh, w->oncCtx, w->aces, &w->acesWA, w->wa,
                               GetAttrForHandleAcesDone, static_cast<BaseHandle*>(w));
        return;
      }
      GetAttrForHandleDone(w, 0);
      return;
    case ReplyClass::StatusError:
      // The file server's status is passed on as it came; turning it into an NFS status is left to
      // the caller.
      GetAttrForHandleDone(w, status);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, w->oncCtx->peer_,
             "GetAttrForHandleGotResp: failed to get attr err %u, status %u, [nfsfh=%u.%u.%u.%u.%u]",
             static_cast<unsigned>(err), static_cast<unsigned>(status), QORV_FH_ARGS(*w->fh));
  // The cluster's own errors end the fetch. Other failures continue with TryNextReplica, and the
  // caller's callback is still owed.
  if (IsQorvNFSError(err)) {
    GetAttrForHandleDone(w, err);
    return;
  }
  shareway_->TryNextReplica(w->fh, w, GetAttrForHandleSendMsg, err);
}

// ---- SETATTR --------------------------------------------------------------------------

void SetAttrReply(SetAttrRequestHandle* h) {
  ops::Reply(h, &ResultOf(h).setattr, &h->rpcWA, ReplySent<SetAttrRequestHandle>);
}
// Adapter with the callback signature, for replies that are posted instead of sent in place.
void SetAttrReplyCB(void* handle, int) { SetAttrReply(As<SetAttrRequestHandle>(handle)); }

// SETATTR's weak cache consistency data: after from attr, before (the NOT_SYNC reply) from the
// same record's size and times.
void SetAttrWcc(SetAttrRequestHandle* h, bool hasAttr, const AttrMsg& attr, wcc_data* wcc,
                bool includeBefore) {
  // Writes one or both halves of wcc. A caller that leaves includeBefore false must set
  // before.attributes_follow itself, as the successful replies do.
  const NFSFileHandle& fh = h->oncCtx->nfsHandle;
  if (includeBefore) {
    AttrWeakMsg before;
    before.set_size(attr.size());
    if (attr.has_mtime()) *before.mutable_mtime() = attr.mtime();
    if (attr.has_ctime()) *before.mutable_ctime() = attr.ctime();
    // This call marks after as absent, so it has to come before the block below, which fills that
    // half. In the other order the attributes would be lost from the reply.
    shareway_->PopulateWccData(&fh, true, before, false, attr, wcc, nullptr);
  }
  if (hasAttr) {
    wcc->after.attributes_follow = TRUE;
    shareway_->Populatefattr3(&fh, attr, &wcc->after.attributes);
  } else {
    wcc->after.attributes_follow = FALSE;
    const uint64_t peer = ops::PeerOf(h->fsBinding);
    NFSD_TRACE(Err, h->oncCtx->peer_,
               "Attributes (after) not found [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(fh), QORV_PEER_ARGS(peer));
  }
}

void SendSetAttrError(SetAttrRequestHandle* h, nfsstat3 status) {
  SETATTR3res& res = ResultOf(h).setattr;
  res.status = status;
  // An empty value clears both attributes_follow flags, so the error reply carries neither half.
  res.resfail.obj_wcc = wcc_data{};
  SetAttrReply(h);
}

void SetAttrResponseCallBack(void* handle, int err);

// Starts the change and is also its restart point after a binding fetch, a fallback or a change of
// replica.
void SendSetAttrMsg(void* handle, int code) {
  ops::SendSetattrStep(As<SetAttrRequestHandle>(handle), code, SendSetAttrMsg,
                       SetAttrResponseCallBack);
}

void SetAttrResponseCallBack(void* handle, int err) {
  auto* h = As<SetAttrRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  SETATTR3res& res = ResultOf(h).setattr;
  // This callback also runs when nothing was sent: SetAttr posts it with 0 for a special file and
  // with QORV_ERR_EPERM for the root. It must therefore work with an untouched response and
  // without a file server.
  const int status = err == 0 ? h->resp.status() : 0;
  // Has to precede the classification, since a true result means that the handle has been taken
  // over and no reply is due from here.
  if (ops::FallBackToOlderProc(h, err, h->setattrProcId, kSetattrProcSU, *fh, "Setattr",
                               SendSetAttrMsg)) {
    return;
  }
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
      res.status = NFS3_OK;
      res.resok.obj_wcc.before.attributes_follow = FALSE;
      SetAttrWcc(h, h->resp.has_attr(), h->resp.attr(), &res.resok.obj_wcc, false);
      // A new size makes the cached file map outdated, so it is removed as well. inSattr is the
      // copy of the client's request made in SetAttr; a change of mode or times alone keeps the
      // map.
      if (h->inSattr.size.set_it) {
        NFSD_TRACE(Debug, c->peer_, "Removing FidMap in cache: size changed");
        shareway_->RemoveFid(fh);
      }
      // Happens before the reply, so that a GETATTR sent after it is not answered from the old
      // record.
      shareway_->RemoveCachedAttrInfo(nullptr, nullptr, fh);
      SetAttrReply(h);
      return;
    case ReplyClass::StatusError:
      NFSD_TRACE(Debug, c->peer_,
                 "SetAttrResponseCallBack: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
                 "fs=%d.%d.%d.%d:%d",
                 strerror(status), err, status, QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
      SendSetAttrError(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  // err can be 0 here, when the status alone asked for another replica. The trace and the test for
  // final errors apply to a real error only, and both values are handed to TryNextReplica.
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_,
               "SetAttrResponseCallBack: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               strerror(err), err, status, QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
    if (IsQorvNFSError(err)) {
      SendSetAttrError(h, Shareway::MapErrorToNfsStat3(err));
      return;
    }
  }
  shareway_->TryNextReplica(fh, h, SendSetAttrMsg, status, true, err);
}

void GuardCheckRespCallBack(void* handle, int err);

// Reads the attributes first when there is a guard to compare or nothing to set.
void SetAttrHandler(void* handle, int code) {
  auto* h = As<SetAttrRequestHandle>(handle);
  NFSFileHandle* fh = &h->oncCtx->nfsHandle;
  // Without a guard and with at least one attribute, the change goes out at once. With a guard the
  // current ctime is needed first; with nothing to set, the attributes are fetched just for the
  // reply.
  if (!h->guardCheck && h->numSet > 0) {
    SendSetAttrMsg(h, code);
    return;
  }
  // SendStep can return to this function, so the node is filled on the first pass only.
  if (!h->guardReq.has_node()) Shareway::PopulateFidMsg(h->guardReq.mutable_node(), fh);
  // The guard is read with BindMaster, the same binding the change itself uses, so the ctime
  // compared is that of the server that will carry out the change.
  ops::SendStep(h, code, fh, SetAttrHandler, GuardCheckRespCallBack, GetattrProc, &h->guardReq,
                &h->guardResp, &h->rpcWA, BindMaster);
}

// Second stage of a SETATTR that had to read first. It ends in one of four ways: an error reply, a
// plain OK, the change being sent, or NFS3ERR_NOT_SYNC. Failures that are not final restart the
// read through SetAttrHandler.
void GuardCheckRespCallBack(void* handle, int err) {
  auto* h = As<SetAttrRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  const int status = err == 0 ? h->guardResp.status() : 0;
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
      break;
    case ReplyClass::StatusError:
      SendSetAttrError(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover: {
      const uint64_t peer = ops::PeerOf(h->fsBinding);
      NFSD_TRACE(Err, c->peer_,
                 "GuardCheckRespCallBack: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
                 "fs=%d.%d.%d.%d:%d",
                 strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*fh),
                 QORV_PEER_ARGS(peer));
      if (IsQorvNFSError(err)) {
        SendSetAttrError(h, Shareway::MapErrorToNfsStat3(err));
        return;
      }
      shareway_->TryNextReplica(fh, h, SetAttrHandler, status, true, err);
      return;
    }
  }
  SETATTR3res& res = ResultOf(h).setattr;
  const bool hasAttr = h->guardResp.has_attr();
  const AttrMsg& attr = h->guardResp.attr();
  // Nothing was requested, so the fetched attributes go into an OK reply and no change is sent.
  if (h->numSet == 0) {
    res.status = NFS3_OK;
    res.resok.obj_wcc.before.attributes_follow = FALSE;
    SetAttrWcc(h, hasAttr, attr, &res.resok.obj_wcc, false);
    SetAttrReply(h);
    return;
  }
  if (!hasAttr) {
    // Nothing to compare the guard with.
    const uint64_t peer = ops::PeerOf(h->fsBinding);
    NFSD_TRACE(Err, c->peer_,
               "GuardCheckRespCallBack: has_attr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
    SendSetAttrError(h, NFS3ERR_SERVERFAULT);
    return;
  }
  nfstime3 ctime{};
  // A record without a ctime is compared as time zero.
  if (attr.has_ctime()) Shareway::PopulateNfsTime3(attr.ctime(), &ctime);
  // The comparison is made in NFS units, after the same conversion that produced the ctime in
  // earlier replies. A stored 5 s and 12 units was shown as 5 s and 1200000 ns, so a client that
  // returns it unchanged matches exactly.
  if (ctime.seconds == h->guardTime.seconds && ctime.nseconds == h->guardTime.nseconds) {
    SendSetAttrMsg(h, 0);
    return;
  }
  // The refusal carries the current attributes in both halves, so the client can see what its
  // guard failed against.
  res.status = NFS3ERR_NOT_SYNC;
  SetAttrWcc(h, true, attr, &res.resfail.obj_wcc, true);
  SetAttrReply(h);
}

// ---- ACCESS ---------------------------------------------------------------------------

void AccessReply(AccessRequestHandle* h) {
  ops::Reply(h, &ResultOf(h).access, &h->rpcWA, ReplySent<AccessRequestHandle>);
}
// Callback form of AccessReply, needed for posting the bad-handle reply.
void AccessReplyCB(void* handle, int) { AccessReply(As<AccessRequestHandle>(handle)); }

// "/qorv" may be read and looked up in, whatever was asked.
void ReadOnlyAccessResp(void* handle, int) {
  auto* h = As<AccessRequestHandle>(handle);
  ACCESS3res& res = ResultOf(h).access;
  // No file server is asked; the attributes come from the stored record of the pseudo-root.
  res.status = NFS3_OK;
  res.resok.access = kRootAccess;
  res.resok.obj_attributes.attributes_follow = TRUE;
  shareway_->Populatefattr3(&h->oncCtx->nfsHandle, shareway_->slashQorvAttrs_,
                            &res.resok.obj_attributes.attributes);
  AccessReply(h);
}

// Builds the successful reply from h->resp. For a special file it must wait until h->aces is
// filled, as FillAttributes computes the length from it.
void PopulateOncAccessResp(AccessRequestHandle* h) {
  OncRpcContext* c = h->oncCtx;
  ACCESS3res& res = ResultOf(h).access;
  res.status = NFS3_OK;
  if (h->resp.has_access()) {
    res.resok.access = h->resp.access();
  } else {
    // If the server sent no access bits, none are granted, though the reply is still NFS3_OK.
    res.resok.access = 0;
    NFSD_TRACE(Debug, c->peer_, "AccessResponseCallback: has_access = false");
  }
  if (h->resp.has_attr()) {
    res.resok.obj_attributes.attributes_follow = TRUE;
    FillAttributes(c, h->resp.attr(), &h->aces, &res.resok.obj_attributes.attributes);
  } else {
    res.resok.obj_attributes.attributes_follow = FALSE;
    const uint64_t peer = ops::PeerOf(h->fsBinding);
    NFSD_TRACE(Err, c->peer_,
               "AccessResponseCallback: has_attr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
  }
}

void AccessResponseCallBack(void* handle, int err);

void AccessGetFileAcesDone(void* handle, int code) {
  auto* h = As<AccessRequestHandle>(handle);
  ACCESS3res& res = ResultOf(h).access;
  // The access answer has already arrived, but without the entries the file's length would be
  // wrong, so the whole reply becomes an error.
  if (code != 0) {
    res.status = Shareway::MapErrorToNfsStat3(code);
    res.resfail.obj_attributes.attributes_follow = FALSE;
  } else {
    PopulateOncAccessResp(h);
  }
  AccessReply(h);
}

// First step and restart point of ACCESS. Unlike the SETATTR steps it does not ask for the master.
void SendAccessMsg(void* handle, int code) {
  auto* h = As<AccessRequestHandle>(handle);
  ops::SendStep(h, code, &h->oncCtx->nfsHandle, SendAccessMsg, AccessResponseCallBack,
                PermissionProc, &h->req, &h->resp, &h->rpcWA);
}

void AccessResponseCallBack(void* handle, int err) {
  auto* h = As<AccessRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  ACCESS3res& res = ResultOf(h).access;
  const int status = err == 0 ? h->resp.status() : 0;
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      // The reply is put off until the directory's entries are there; AccessGetFileAcesDone then
      // completes it from the response kept in the handle.
      if (IsSpecialFile(c->nfsHandle)) {
        shareway_->GetFileAces(&c->nfsHandle, c, &h->aces, &h->acesWA, &h->rpcWA,
                               AccessGetFileAcesDone, static_cast<BaseHandle*>(h));
        return;
      }
      PopulateOncAccessResp(h);
      AccessReply(h);
      return;
    case ReplyClass::StatusError:
      res.status = Shareway::MapErrorToNfsStat3(status);
      res.resfail.obj_attributes.attributes_follow = FALSE;
      NFSD_TRACE(Debug, c->peer_, "AccessResponseCallback: status=%d", status);
      AccessReply(h);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  NFSD_TRACE(Err, c->peer_,
             "AccessResponseCallback: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
             "fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(c->nfsHandle),
             QORV_PEER_ARGS(peer));
  // A final error is answered here, without attributes. Other failures fall through and are sent
  // again by SendAccessMsg.
  if (IsQorvNFSError(err)) {
    res.status = Shareway::MapErrorToNfsStat3(err);
    res.resfail.obj_attributes.attributes_follow = FALSE;
    AccessReply(h);
    return;
  }
  shareway_->TryNextReplica(&c->nfsHandle, h, SendAccessMsg, err);
}

}  // namespace

// Shared by SETATTR and the ".dfs_attributes" update. self is called again once the binding and
// credentials are there, and respCb gets the answer. The caller must have filled the node and
// attributes of h->req.
void ops::SendSetattrStep(SetAttrRequestHandle* h, int code, CallbackFunc* self,
                          CallbackFunc* respCb) {
  NFSFileHandle* fh = &h->oncCtx->nfsHandle;
  // A failed preparation goes to the response callback, so each operation handles its errors in
  // one place.
  if (code != 0) {
    respCb(static_cast<BaseHandle*>(h), code);
    return;
  }
  // Both conditions are needed. After a guard check the binding may exist already, but that read
  // used guardReq, so the credentials of h->req are still empty and must be made before sending.
  if (h->fsBinding == nullptr || !h->req.creds().has_uid()) {
    shareway_->GetBindingAndCall(fh, self, h, h->req.mutable_creds(), h->req.mutable_sattr(),
                                 BindMaster);
    return;
  }
  Export* e = shareway_->GetExport(fh->clusterID);
  // The export is looked up again on each pass and may be gone since the binding was made; the
  // handle then counts as stale.
  if (e == nullptr) {
    respCb(static_cast<BaseHandle*>(h), QORV_ERR_STALE);
    return;
  }
  // The procedure chosen is remembered because the response callback passes it to
  // FallBackToOlderProc, which has to know what was sent.
  h->setattrProcId = ops::ChooseSUProc(e, SetattrSUProc, SetattrProc);
  // The handle is used again for retries, so an earlier answer must not show through in the new
  // one.
  h->resp.Clear();
  h->fsBinding->SendRequest(kFileServerProgram, h->setattrProcId, &h->req, -1, nullptr, 0,
                            nullptr, RpcBinding::timeoutSeconds_, &h->resp, nullptr, respCb,
                            static_cast<BaseHandle*>(h), &h->rpcWA, true);
}

// ---- Entries --------------------------------------------------------------------------

void Shareway::GetAttr(GETATTR3args* args, OncRpcContext* c) {
  auto* h = GetAttrRequestHandle::AllocObject(GetAttrRequestProcId);
  h->oncCtx = c;
  GETATTR3res& res = ResultOf(h).getattr;
  if (ExtractFileHandle(args->object, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "GetAttr: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    // The status is set first, since the posted callback only sends the result it finds.
    ops::Post(h, GetAttrReply, 0);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  // The callback may run before this call returns, as it does for the root or a cache hit, and it
  // leads to the handle being freed. Nothing may follow that uses h.
  shareway_->GetAttrForHandle(&c->nfsHandle, c, &h->req, &h->resp, &h->aces, &h->rpcWA,
                              GetAttrResponseCallBack, static_cast<BaseHandle*>(h), &h->attrWA);
}

// Fetches one object's attributes into resp and ends with cb(arg, code). The pointers are stored,
// not copied, so fh, req, resp, aces and both work areas must live until then. cb may be called
// before this function returns.
void Shareway::GetAttrForHandle(NFSFileHandle* fh, OncRpcContext* c, GetattrRequest* req,
                                GetattrResponse* resp, FileACEs* aces, RpcWorkArea* wa,
                                CallbackFunc* cb, void* arg, GetAttrForHandleWA* w) {
  req->Clear();
  resp->Clear();
  // Prepares the response for the answers given below without a server, which only have to fill in
  // the attributes.
  resp->set_status(0);
  resp->mutable_attr();
  // The work area may have been used before; clearing the binding makes the fetch start without an
  // old server.
  w->fsBinding = nullptr;
  w->oncCtx = c;
  w->fh = fh;
  w->cb = cb;
  w->cbarg = arg;
  w->req = req;
  w->resp = resp;
  w->aces = aces;
  w->wa = wa;
  if (IsRoot(*fh)) {
    resp->mutable_attr()->CopyFrom(slashQorvAttrs_);
    cb(arg, 0);
    return;
  }
  // The lookup attributes answer only the caller whose listing filled them: the credentials
  // the cluster would see are made first, and the request keeps them. A special file's record
  // would be its directory's, without the text's length: never from there.
  if (!IsSpecialFile(*fh) && fhAttrCache_->NumElements() > 0) {
    const Export* e = GetExport(fh->clusterID);
    CredentialsMsg* creds = req->mutable_creds();
    // A missing export or a refused rule is not reported here. The cache is just skipped, and the
    // normal send deals with the request.
    if (e != nullptr && ApplyExportRule(e, creds, nullptr, w, false) == 0) {
      if (const AttrInfo* rec = CheckAttrInfoCache(nullptr, nullptr, fh, *creds)) {
        resp->mutable_attr()->CopyFrom(rec->childAttr_);
        cb(arg, 0);
        return;
      }
    }
  }
  PopulateFidMsg(req->mutable_node(), fh);
  req->set_fromnfs(true);
  GetAttrForHandleSendMsg(static_cast<BaseHandle*>(w), 0);
}

// Checks the handle, settles the special cases, and then copies what the later steps need from
// args into h. The work continues in SetAttrHandler, which decides whether to read first.
void Shareway::SetAttr(SETATTR3args* args, OncRpcContext* c) {
  auto* h = SetAttrRequestHandle::AllocObject(SetAttrRequestProcId);
  h->oncCtx = c;
  SETATTR3res& res = ResultOf(h).setattr;
  if (ExtractFileHandle(args->object, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "SetAttr: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    ops::Post(h, SetAttrReplyCB, 0);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  if (IsSpecialFile(c->nfsHandle)) {
    // Nothing to set: the reply is NFS3_OK without wcc data.
    ops::Post(h, SetAttrResponseCallBack, 0);
    return;
  }
  if (IsRoot(c->nfsHandle)) {
    // The pseudo-root cannot be changed. Posting the error to the normal response callback reuses
    // its mapping and reply.
    ops::Post(h, SetAttrResponseCallBack, QORV_ERR_EPERM);
    return;
  }
  // The response callback looks at the requested size again, after this function has returned, so
  // the request is copied into the handle.
  h->inSattr = args->new_attributes;
  h->guardCheck = args->guard.check != 0;
  h->guardTime = args->guard.obj_ctime;
  PopulateFidMsg(h->req.mutable_node(), &c->nfsHandle);
  h->req.set_needrespattrs(true);
  // The size is included, so truncating a file counts as a change. A result of 0 leads
  // SetAttrHandler to fetch attributes only.
  h->numSet = MapSattr3ToSetattrMsg(&args->new_attributes, h->req.mutable_sattr(), true);
  SetAttrHandler(static_cast<BaseHandle*>(h), 0);
}

// The client's requested bits are passed to the file server as they are, and the server's answer
// is returned. Attributes are requested too, because the reply carries them.
void Shareway::Access(ACCESS3args* args, OncRpcContext* c) {
  auto* h = AccessRequestHandle::AllocObject(AccessRequestProcId);
  h->oncCtx = c;
  ACCESS3res& res = ResultOf(h).access;
  if (ExtractFileHandle(args->object, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Access: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    ops::Post(h, AccessReplyCB, 0);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  h->req.set_access(args->access);
  h->req.set_needrespattrs(true);
  h->mask = args->access;
  // Tested before the node is filled in, as the root is answered locally and no request is needed.
  if (IsRoot(c->nfsHandle)) {
    ops::Post(h, ReadOnlyAccessResp, 0);
    return;
  }
  PopulateFidMsg(h->req.mutable_fid(), &c->nfsHandle);
  SendAccessMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
