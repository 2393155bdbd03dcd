// The MNT of a cluster path: the cluster's root container from the location database, the
// root directory's fid from a file server, then (for a directory below the root) the walk on
// the file servers, crossing volume links through the volume cache. The first two steps also
// serve the "/qorv" pseudo-root's LOOKUP and READDIR (GetContainerRoot).
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "fs/common/topology/topology.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/MountProgram.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace {

// These statuses decide who is asked next. kStatusTryAgain repeats the container lookup at the
// same node, kStatusNoServer moves it to another node, and kStatusNoDevice makes a file server
// request go to another replica.
constexpr int kStatusTryAgain = 3;
constexpr int kStatusNoDevice = 19;
constexpr int kStatusNoServer = 30;
constexpr uint32_t kRetryMs = 3000;

template <class H>
H* As(void* handle) {
  return static_cast<H*>(static_cast<BaseHandle*>(handle));
}

// One inline buffer of the context holds two strings: the path still to be walked at the start,
// and the path the client mounted at offset MountPathLen. The first shrinks as links are crossed
// and has to stay shorter than MountPathLen, or it would run into the second, which ReplyMountOk
// still needs for the mount list.
char* WalkPath(OncRpcContext* c) { return reinterpret_cast<char*>(c->bufInline); }
const char* MountPath(OncRpcContext* c) {
  return reinterpret_cast<const char*>(c->bufInline) + MountPathLen;
}

// ---- Replies ------------------------------------------------------------------------------

template <class H>
void MountReplySent(void* handle, int) {
  H* h = As<H>(handle);
  Shareway::FreeOncObject(h->oncCtx);
  H::FreeObject(h);
}

template <class H>
void ReplyMountStatus(H* h, mountstat3 status) {
  h->result = mountres3{};
  h->result.fhs_status = status;
  ops::Reply(h, &h->result, &h->rpcWA, MountReplySent<H>);
}

// The success reply: the mount-list entry and the handle of fid under the export.
template <class H>
void ReplyMountOk(H* h, const FidMsg& fid, uint32_t exportId) {
  OncRpcContext* c = h->oncCtx;
  Shareway::AddMountEntry(c, MountPath(c));
  const bool prepared = Shareway::PopulateMountResponse(fid, exportId, &h->result, c, 0);
  ops::SendPrepared(h, prepared, &h->rpcWA, MountReplySent<H>);
}

// ---- The path walk ------------------------------------------------------------------------

void SendPathWalkMsg(void* handle, int err);
void PathWalkRespCallback(void* handle, int err);

void SendMountResponse(PathWalkRequestHandle* w, const AttrMsg& attr, const FidMsg& fid) {
  if (attr.type() == FTDirectory || attr.type() == FTVolLink) {
    ReplyMountOk(w, fid, w->clusterID);
    return;
  }
  NFSD_TRACE(Info, w->oncCtx->peer_, "PathWalk: path is not directory/volume: %s (type=%d)",
             w->req.path().c_str(), static_cast<int>(attr.type()));
  ReplyMountStatus(w, MNT3ERR_NOTDIR);
}

void ContinuePathWalk(PathWalkRequestHandle* w, const AttrMsg& attr, const FidMsg& fid) {
  // The trail path is read from the last response, which SendPathWalkMsg clears just before it
  // sends the next request. Empty means that the link was the end of the path, so attr and fid are
  // the mount's own result.
  if (w->resp.trailpath().empty()) {
    SendMountResponse(w, attr, fid);
    return;
  }
  // The rest of the path lies in the mounted volume.
  const FidMsg parent = fid;
  // Dropping the binding makes SendPathWalkMsg choose a server again, since the mounted volume may
  // lie on another one than the link. The path buffer was already cut down to the rest by
  // PathWalkOverMounts. The handle and the parent must both name the new start: one serves the
  // choice of server, the other the walk.
  w->fsBinding = nullptr;
  w->req.set_path(WalkPath(w->oncCtx));
  MakeFileHandle(parent, w->clusterID, &w->rootHandle, 0);
  w->req.mutable_parent()->CopyFrom(parent);
  SendPathWalkMsg(w, 0);
}

void VolLookupResponseToPathWalk(void* answer, int err) {
  auto* a = static_cast<VolLookupAnswer*>(answer);
  auto* w = static_cast<PathWalkRequestHandle*>(a->bh);
  if (err != 0) {
    const uint64_t peer = ops::PeerOf(w->fsBinding);
    NFSD_TRACE(Err, w->oncCtx->peer_, "Volume lookup faled for PathWalk: %s, err=%d fs=%d.%d.%d.%d:%d",
               strerror(err), err, QORV_PEER_ARGS(peer));
    ReplyMountStatus(w, MNT3ERR_SERVERFAULT);
    return;
  }
  ContinuePathWalk(w, a->vEntry->mountedEnt.attr(), a->vEntry->mountedEnt.node());
}

// The walk stopped at a volume link: the link is resolved and the walk goes on behind it.
// 0 when it goes on; otherwise the status to reply with.
int PathWalkOverMounts(PathWalkRequestHandle* w) {
  OncRpcContext* c = w->oncCtx;
  const uint64_t peer = ops::PeerOf(w->fsBinding);
  char* walk = WalkPath(c);
  if (!w->resp.has_child() || !w->resp.has_childattr()) {
    NFSD_TRACE(Err, c->peer_, "PathWalk: no child fid/attr for: %s fs=%d.%d.%d.%d:%d", walk,
               QORV_PEER_ARGS(peer));
    return MNT3ERR_PERM;
  }
  const std::string& trail = w->resp.trailpath();
  if (!trail.empty()) {
    // With walk = "a/vol/b/c" and a trail of "b/c", the buffer is cut to "a/vol/", the trailing
    // slash goes, and the text after the last remaining slash, "vol", is the link's name.
    // Afterwards the buffer holds "b/c", the path for the next request.
    char* at = strstr(walk, trail.c_str());
    if (at == nullptr) {
      NFSD_TRACE(Err, c->peer_, "Couldn't find %s in %s to continue PathWalk", trail.c_str(), walk);
      return MNT3ERR_PERM;
    }
    *at = '\0';
  }
  if (trail.size() >= MountPathLen) return MNT3ERR_NAMETOOLONG;
  // The link's name: the last component of what was walked.
  std::string walked = walk;
  while (!walked.empty() && walked.back() == '/') walked.pop_back();
  const size_t slash = walked.rfind('/');
  w->mntent_ = slash == std::string::npos ? walked : walked.substr(slash + 1);
  // Done after walked has been copied, since this overwrites the part that was walked. An empty
  // trail copies just its NUL and leaves an empty path.
  memcpy(walk, trail.c_str(), trail.size() + 1);
  w->volname_ = w->resp.childattr().volname();
  NFSD_TRACE(Debug, c->peer_, "PathWalk: vollink: %s, name=%s", w->mntent_.c_str(),
             w->volname_.c_str());
  const ReaddirEnt* root = Shareway::CheckAndSendVolumeLookup(
      w, &w->resp.childattr(), w->mntent_.c_str(), w->volname_.c_str(), w->req.mutable_creds(),
      VolLookupResponseToPathWalk, nullptr, nullptr, w->clusterID, w->resp.child().cid(),
      VolForPathWalk, nullptr);
  // A root that is already known continues the walk right here; a null one means that
  // VolLookupResponseToPathWalk will do so later, or send the error reply. Either way w may be
  // answered and freed by another step, so the caller must not use it after 0.
  if (root != nullptr) {
    const AttrMsg attr = root->attr();
    const FidMsg fid = root->node();
    ContinuePathWalk(w, attr, fid);
  }
  return 0;
}

void SendPathWalkMsg(void* handle, int err) {
  auto* w = As<PathWalkRequestHandle>(handle);
  if (err != 0) {
    PathWalkRespCallback(w, err);
    return;
  }
  // The walk runs with the gateway's own identity; its group list is set once per request.
  CredentialsMsg* creds = w->req.mutable_creds();
  if (!creds->has_uid()) {
    creds->set_uid(getuid());
    creds->add_gids(getgid());
  }
  // The function runs twice for a request without a binding: first it asks for one and names
  // itself as the callback, and on the second call it sends. A failed binding comes back as err
  // and is handled like a failed call.
  if (w->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&w->rootHandle, SendPathWalkMsg, w, creds, nullptr, 0);
    return;
  }
  w->resp.Clear();
  w->fsBinding->SendRequest(kFileServerProgram, PathWalkProc, &w->req, -1, nullptr, 0, nullptr,
                            RpcBinding::timeoutSeconds_, &w->resp, nullptr, PathWalkRespCallback,
                            static_cast<BaseHandle*>(w), &w->rpcWA, true);
}

void PathWalkRespCallback(void* handle, int err) {
  auto* w = As<PathWalkRequestHandle>(handle);
  OncRpcContext* c = w->oncCtx;
  const uint64_t peer = ops::PeerOf(w->fsBinding);
  const int status = err == 0 ? w->resp.status() : 0;
  // A failed call and kStatusNoDevice say nothing about the path, so another replica is tried. An
  // err that IsQorvNFSError recognises is final instead.
  if (err != 0 || status == kStatusNoDevice) {
    NFSD_TRACE(Err, c->peer_, "Error from fs server: %s, path=%s, err=%d, status=%d fs=%d.%d.%d.%d:%d",
               strerror(err != 0 ? err : status), w->req.path().c_str(), err, status,
               QORV_PEER_ARGS(peer));
    if (IsQorvNFSError(err)) {
      ReplyMountStatus(w, MNT3ERR_SERVERFAULT);
      return;
    }
    shareway_->TryNextReplica(&w->rootHandle, w, SendPathWalkMsg, err);
    return;
  }
  if (status != 0) {
    NFSD_TRACE(Err, c->peer_, "Error from fs server: path=%s, status=%d fs=%d.%d.%d.%d:%d",
               w->req.path().c_str(), status, QORV_PEER_ARGS(peer));
    ReplyMountStatus(w, MNT3ERR_NOENT);
    return;
  }
  switch (w->resp.pstatus()) {
    case WalkDone:
      if (w->resp.has_childattr() && w->resp.has_child()) {
        const AttrMsg attr = w->resp.childattr();
        const FidMsg fid = w->resp.child();
        SendMountResponse(w, attr, fid);
        return;
      }
      NFSD_TRACE(Err, c->peer_, "PathWalk %s status has_childattr == false fs=%d.%d.%d.%d:%d",
                 w->req.path().c_str(), QORV_PEER_ARGS(peer));
      ReplyMountStatus(w, MNT3ERR_NOTDIR);
      return;
    case WalkAbortedAtVolLink: {
      const int st = PathWalkOverMounts(w);
      if (st == 0) return;
      if (st == MNT3ERR_NAMETOOLONG) {
        NFSD_TRACE(Info, c->peer_, "PathWalk: trail path too long: %d characters",
                   static_cast<int>(w->resp.trailpath().size()));
        ReplyMountStatus(w, MNT3ERR_NAMETOOLONG);
        return;
      }
      break;
    }
    default:
      break;
  }
  NFSD_TRACE(Info, c->peer_, "PathWalk status from server: path=%s, status=%d fs=%d.%d.%d.%d:%d",
             w->req.path().c_str(), static_cast<int>(w->resp.pstatus()), QORV_PEER_ARGS(peer));
  ReplyMountStatus(w, MNT3ERR_PERM);
}

void PathWalk(RootRequestHandle* r) {
  // The caller frees r as soon as this returns, perhaps before an answer is in, so whatever the
  // walk needs is copied to w: the context, which w's reply will free, the export's id and the
  // root handle.
  auto* w = PathWalkRequestHandle::AllocObject(PathWalkRequestProcId);
  w->oncCtx = r->oncCtx;
  const VESKHolder* holder = r->export_->cHolder_;
  w->req.mutable_parent()->CopyFrom(holder->rootFid_);
  w->req.set_path(WalkPath(r->oncCtx));
  w->req.set_needrespattrs(true);
  w->clusterID = r->export_->Id();
  MakeFileHandle(holder->rootFid_, w->clusterID, &w->rootHandle, 0);
  SendPathWalkMsg(w, 0);
}

// ---- The root fid -------------------------------------------------------------------------

void SendGetRootMsg(void* handle, int err);
void FSResponseCallback(void* handle, int err);

bool IsDirEntryCaller(const RootRequestHandle* r) { return r->dirEntry != nullptr; }

// Two kinds of request share the root steps. A MNT is answered with status, and its context is
// freed after the reply. A caller with dirEntry gets code through its callback and keeps its own
// context, so here just r is freed; the callback has to be done with r on return.
void RootFailed(RootRequestHandle* r, int code, mountstat3 status) {
  if (IsDirEntryCaller(r)) {
    r->dirEntCB(r, code);
    RootRequestHandle::FreeObject(r);
    return;
  }
  ReplyMountStatus(r, status);
}

void SendGetRootMsg(void* handle, int err) {
  auto* r = As<RootRequestHandle>(handle);
  if (err != 0) {
    FSResponseCallback(r, err);
    return;
  }
  if (r->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&r->partialHandle, SendGetRootMsg, r, r->req.mutable_creds(),
                                 nullptr, 0);
    return;
  }
  r->resp.Clear();
  r->fsBinding->SendRequest(kFileServerProgram, GetRootProc, &r->req, -1, nullptr, 0, nullptr,
                            RpcBinding::timeoutSeconds_, &r->resp, nullptr, FSResponseCallback,
                            static_cast<BaseHandle*>(r), &r->rpcWA, true);
}

void FSResponseCallback(void* handle, int err) {
  auto* r = As<RootRequestHandle>(handle);
  const uint64_t trace = r->oncCtx != nullptr ? r->oncCtx->peer_ : 0;
  const uint64_t peer = ops::PeerOf(r->fsBinding);
  const int status = err == 0 ? r->resp.status() : 0;
  if (err != 0 || status == kStatusNoDevice) {
    NFSD_TRACE(Err, trace, "Error from fs server: %s, err=%d status=%d fs=%d.%d.%d.%d:%d",
               strerror(err != 0 ? err : status), err, status, QORV_PEER_ARGS(peer));
    if (IsQorvNFSError(err)) {
      RootFailed(r, err, MNT3ERR_SERVERFAULT);
      return;
    }
    // True means that the retry has taken r over and will call back, so r may not be used or freed
    // here. False leaves r to this function, which reports the failure.
    if (shareway_->TryNextReplica(&r->partialHandle, r, SendGetRootMsg, false, r, 0, false, err)) {
      return;
    }
    NFSD_TRACE(Err, trace, "Failing %s request after trying all replicas",
               IsDirEntryCaller(r) ? "lookup" : "mount");
    RootFailed(r, err != 0 ? err : status, MNT3ERR_IO);
    return;
  }
  if (status != 0 || !r->resp.has_fid()) {
    NFSD_TRACE(Err, trace, "Error from fs server: status=%d fs=%d.%d.%d.%d:%d", status,
               QORV_PEER_ARGS(peer));
    RootFailed(r, status != 0 ? status : QORV_ERR_SERVERFAULT, MNT3ERR_SERVERFAULT);
    return;
  }
  VESKHolder* holder = r->export_->cHolder_;
  // Stored in the holder that the export's requests share, so later ones can start from it while
  // IsRootFidUsable accepts it. This must come before the callback, since SendRootLookupMsgCB
  // reads the root from the holder and not from r.
  holder->rootFid_.CopyFrom(r->resp.fid());
  holder->rootFidLastRefreshed_ = static_cast<uint32_t>(time(nullptr));
  if (IsDirEntryCaller(r)) {
    r->dirEntCB(r, 0);
    RootRequestHandle::FreeObject(r);
    return;
  }
  // A MNT of the cluster root is finished here, and r is freed when its reply has been sent. A
  // deeper path hands its context to PathWalk, so r is then freed alone.
  if (!r->isSubDirMount) {
    ReplyMountOk(r, holder->rootFid_, r->export_->Id());
    return;
  }
  PathWalk(r);
  RootRequestHandle::FreeObject(r);
}

// ---- The root container -------------------------------------------------------------------

void VESKResponseCallback(void* handle, int err);

void SendContainerRootLookup(void* handle, int) {
  auto* h = As<ContainerRootLookupHandle>(handle);
  // The binding is chosen anew on each send, so that a retry after UseVeskNode goes to the node it
  // selected.
  RpcBinding* b =
      ops::VeskBinding(h->numIps, h->veskIPs, h->veskPort, h->export_->cHolder_->name_);
  h->resp.Clear();
  b->SendRequest(kVeskProgram, vesk::ContainerRootLookupProc, &h->req, -1, nullptr, 0, nullptr,
                 RpcBinding::timeoutSeconds_, &h->resp, nullptr, VESKResponseCallback,
                 static_cast<BaseHandle*>(h), &h->rpcWA, true);
}

// A root handle that takes over from the lookup handle.
RootRequestHandle* TakeOver(ContainerRootLookupHandle* h) {
  auto* r = RootRequestHandle::AllocObject(RootRequestReqProcId);
  r->oncCtx = h->oncCtx;
  r->export_ = h->export_;
  r->export_->Hold();
  r->isSubDirMount = h->isSubDirMount;
  r->dirEntry = h->dirEntry;
  r->dirEntCB = h->dirEntCB;
  r->bh = h->bh;
  r->numIps = h->numIps;
  CopyIps(h->numIps, h->veskIPs, r->ips);
  r->port = h->veskPort;
  return r;
}

void RootLookupFailed(ContainerRootLookupHandle* h, int code, mountstat3 status) {
  // The callback expects a RootRequestHandle, as the cast in SendRootLookupMsgCB shows, so one is
  // made even though no root was requested, and is freed right after the call.
  if (h->dirEntry != nullptr) {
    RootRequestHandle* r = TakeOver(h);
    r->dirEntCB(r, code);
    RootRequestHandle::FreeObject(r);
    ContainerRootLookupHandle::FreeObject(h);
    return;
  }
  ReplyMountStatus(h, status);
}

mountstat3 MountStatusOf(int status) {
  switch (status) {
    case 2:
      return MNT3ERR_NOENT;
    case 5:
      return MNT3ERR_IO;
    case 22:
      return MNT3ERR_INVAL;
    default:
      return MNT3ERR_SERVERFAULT;
  }
}

void VESKResponseCallback(void* handle, int err) {
  auto* h = As<ContainerRootLookupHandle>(handle);
  VESKHolder* holder = h->export_->cHolder_;
  const uint64_t trace = h->oncCtx != nullptr ? h->oncCtx->peer_ : 0;
  const uint64_t peer = VeskNodePeer(h);
  const int status = err == 0 ? h->resp.status() : 0;
  const char* rootPath = h->req.rootpath().c_str();
  if (err != 0 || status == kStatusNoServer || status == kStatusTryAgain) {
    NFSD_TRACE(Err, trace, "Error from server for path=%s, %s, err=%d, status=%d vesk=%d.%d.%d.%d:%d",
               rootPath, strerror(err != 0 ? err : status), err, status, QORV_PEER_ARGS(peer));
    // The same node is asked again after the delay, without counting towards numTried.
    if (err == 0 && status == kStatusTryAgain) {
      g_Dispatch.AddTimed(RetryDelayMillis(kRetryMs), SendContainerRootLookup,
                          static_cast<BaseHandle*>(h), 0, GlobalDispatch::GetDispatchId(),
                          &h->gWA);
      return;
    }
    UseVeskNode(h, *holder, holder->MoveOnFrom(h->veskIdx));
    ++h->numTried;
    // wIndex_ bounds the tries: with wIndex_ = 3, counts of 1, 2 and 3 schedule another send and 4
    // gives up. The handle must stay alive between the sends, as the timer refers to it.
    if (h->numTried <= holder->wIndex_) {
      g_Dispatch.AddTimed(RetryDelayMillis(kRetryMs), SendContainerRootLookup,
                          static_cast<BaseHandle*>(h), 0, GlobalDispatch::GetDispatchId(),
                          &h->gWA);
      return;
    }
    RootLookupFailed(h, err != 0 ? err : kStatusNoServer, MNT3ERR_SERVERFAULT);
    return;
  }
  if (status != 0) {
    NFSD_TRACE(Err, trace, "ContainerRootLookup failed for %s, status=%d vesk=%d.%d.%d.%d:%d",
               rootPath, status, QORV_PEER_ARGS(peer));
    RootLookupFailed(h, status, MountStatusOf(status));
    return;
  }
  if (h->resp.has_clienttopo()) {
    Shareway::SetClientTopology(holder, h->resp.clienttopo());
    NFSD_TRACE(Info, trace, "Cluster %s, Setting myTopology to %s", holder->name_,
               holder->myTopology_);
  }
  // Another request may have stored the root meanwhile, and StartRootLookup comes here on purpose
  // when a MNT finds it known. A successful response is then made up in r, so that
  // FSResponseCallback ends the request in the usual way without a file server being asked for the
  // root.
  if (Shareway::IsRootFidUsable(holder)) {
    RootRequestHandle* r = TakeOver(h);
    ContainerRootLookupHandle::FreeObject(h);
    r->resp.set_status(0);
    r->resp.mutable_fid()->CopyFrom(holder->rootFid_);
    FSResponseCallback(r, 0);
    return;
  }
  const vesk::ContainerInfo* root = nullptr;
  // The first mirror after the sort is preferred, and the size is checked again because the sort
  // works on the response itself. If no mirror is left, the response's container is used; with
  // neither, the lookup fails.
  if (h->req.wantmirror() && h->resp.mirrorcontainers_size() > 0) {
    Topology::SortMirrorContainers(&h->resp, holder->myTopology_, holder->myTopologyLen_);
    if (h->resp.mirrorcontainers_size() > 0) root = &h->resp.mirrorcontainers(0);
  }
  if (root == nullptr && h->resp.has_container()) root = &h->resp.container();
  if (root == nullptr) {
    NFSD_TRACE(Err, trace, "ContainerRootLookup for %s: no container vesk=%d.%d.%d.%d:%d", rootPath,
               QORV_PEER_ARGS(peer));
    RootLookupFailed(h, QORV_ERR_SERVERFAULT, MNT3ERR_SERVERFAULT);
    return;
  }
  RootRequestHandle* r = TakeOver(h);
  // root points into h->resp, so the id has to be read out before h is freed.
  const uint32_t cid = static_cast<uint32_t>(root->containerid());
  r->req.set_cid(cid);
  MakePartialHandle(r->export_->Id(), cid, &r->partialHandle);
  ContainerRootLookupHandle::FreeObject(h);
  SendGetRootMsg(r, 0);
}

// Starts the root lookup; a MNT whose cluster root is known answers without asking.
void StartRootLookup(ContainerRootLookupHandle* h, bool mount) {
  const VESKHolder* holder = h->export_->cHolder_;
  h->req.set_rootpath(shareway_->clusterDefs_->clusterrootname());
  h->req.set_wantmirror(true);
  // An export with no holder, or with a holder that has no nodes (wIndex_ is 0), has nobody to
  // ask.
  if (holder == nullptr || holder->wIndex_ == 0) {
    RootLookupFailed(h, QORV_ERR_STALE, MNT3ERR_SERVERFAULT);
    return;
  }
  if (Shareway::ClientTopologyDue(holder)) h->req.set_wantclienttopo(true);
  // The shortcut is for a MNT; LOOKUP checks the fid itself before it calls GetContainerRoot. No
  // node is chosen or asked in this case.
  if (mount && Shareway::IsRootFidUsable(holder)) {
    h->resp.set_status(0);
    VESKResponseCallback(h, 0);
    return;
  }
  UseVeskNode(h, *holder, holder->currIndex_);
  SendContainerRootLookup(h, 0);
}

void PostedRootLookup(void* handle, int) {
  StartRootLookup(As<ContainerRootLookupHandle>(handle), false);
}

}  // namespace

void Shareway::MountClusterPath(OncRpcContext* c, Export* e, bool subDirMount) {
  auto* h = ContainerRootLookupHandle::AllocObject(ContainerRootLookupReqProcId);
  h->oncCtx = c;
  h->export_ = e;
  e->Hold();
  h->isSubDirMount = subDirMount;
  StartRootLookup(h, true);
}

// dirEntCB gets a RootRequestHandle and a code; on 0 the export's holder has the root fid. The
// context stays the caller's and serves just the traces here.
void Shareway::GetContainerRoot(BaseHandle* bh, Export* e, void* dirEntry,
                                CallbackFunc* dirEntCB) {
  auto* h = ContainerRootLookupHandle::AllocObject(ContainerRootLookupReqProcId);
  h->oncCtx = bh->oncCtx;
  h->export_ = e;
  e->Hold();
  h->bh = bh;
  // Must not be null: a null dirEntry is what marks a MNT, and the caller's request would then be
  // answered with a mount status.
  h->dirEntry = dirEntry;
  h->dirEntCB = dirEntCB;
  // The caller is answered after it has returned.
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, PostedRootLookup, static_cast<BaseHandle*>(h), 0,
                       GlobalDispatch::GetDispatchId(), &h->gWA);
}

}  // namespace qorv::fs
