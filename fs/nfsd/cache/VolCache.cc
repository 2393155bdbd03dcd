// The volume cache and the resolution of volume links: the location database names the
// volume's root container, a file server the root's attributes; every caller of the same
// volume meanwhile waits on the one entry.
#include "fs/nfsd/cache/VolCache.h"

#include <cstring>
#include <ctime>

#include "fs/common/topology/topology.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace {

constexpr int kStatusTryAgain = 3;
constexpr int kStatusNoDevice = 19;
constexpr int kStatusNoServer = 30;
constexpr int kStatusStale = 116;
// The shorter delay applies while some database node has not been tried; kRetryMs applies after a
// full round and to a try-again status.
constexpr uint32_t kNextServerMs = 1000;
constexpr uint32_t kRetryMs = 3000;
constexpr uint32_t kSyntheticAge = 5;  // seconds the synthetic times lie in the past

using Handle = VolumeLookupRequestHandle;

// Server calls get the embedded carrier as their argument, not the handle, and its owner pointer
// leads back to the handle.
Handle* OwnerOf(void* carrier) {
  return static_cast<VolLookupCarrier*>(static_cast<BaseHandle*>(carrier))->owner;
}

// The copy is released with free in ~VolEntry. A null stays null, so a missing source cluster name
// remains distinct from an empty one.
char* CopyText(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// A handle that records every argument of a lookup.
Handle* NewHandle(BaseHandle* bh, const AttrMsg* attr, const char* mntname, const char* volname,
                  const CredentialsMsg* creds, CallbackFunc* cb, const ReaddirEnt* dotDot,
                  void* cEntry, uint32_t clusterID, uint32_t cid, uint8_t type) {
  // Everything is copied, since the lookup goes on after the caller has returned. Null strings
  // become empty, while hasDotDot records whether an entry was passed at all. RunAgain relies on
  // these copies to repeat the call.
  Handle* h = Handle::AllocObject(VolumeLookupRequestProcId);
  h->bh = bh;
  if (attr != nullptr) h->attr.CopyFrom(*attr);
  h->mntname = mntname != nullptr ? mntname : "";
  h->volname = volname != nullptr ? volname : "";
  if (creds != nullptr) h->cMsg.CopyFrom(*creds);
  h->cb = cb;
  if (dotDot != nullptr) {
    h->dotDot.CopyFrom(*dotDot);
    h->hasDotDot = true;
  }
  h->cEntry = cEntry;
  h->clusterID = clusterID;
  h->cid = cid;
  h->reqType = type;
  h->carrier.owner = h;
  h->carrier.oncCtx = bh != nullptr ? bh->oncCtx : nullptr;
  MakePartialHandle(clusterID, cid, &h->nfshandle);
  return h;
}

// Calls a caller's completion with the answer its handle describes.
void Answer(Handle* h, VolEntry* e, int code) {
  // The answer lives on the stack, so it is valid only during the callback. The entry is passed on
  // only with code 0. The handle is not freed here; that is left to the function that calls
  // Answer.
  VolLookupAnswer a;
  a.reqType = h->reqType;
  a.vEntry = code == 0 ? e : nullptr;
  a.vEntryOwner = h->vEntryOwner;
  a.clusterID = h->clusterID;
  a.bh = h->bh;
  a.cEntry = h->cEntry;
  h->cb(&a, code);
}

void SendVolLookupToVESK(void* handle, int err);
void SendVolRootGetAttr(void* carrier, int code);
void VolRootAttrRespCallback(void* carrier, int err);

// The (void*, int) forms: a handle that waited for a container binding or a cache slot runs
// the lookup again with what it recorded, and is freed once that run has taken over.
void RunAgain(Handle* h) {
  // A null result means the new run made its own handle and will call the completion later. A
  // non-null result means a cached entry answered at once, so the completion is called here. The
  // old handle can go in both cases.
  VolEntry* e = nullptr;
  const ReaddirEnt* ent = Shareway::CheckAndSendVolumeLookup(
      h->bh, &h->attr, h->mntname.c_str(), h->volname.c_str(), &h->cMsg, h->cb,
      h->hasDotDot ? &h->dotDot : nullptr, h->cEntry, h->clusterID, h->cid, h->reqType, &e);
  if (ent != nullptr) {
    QORV_ASSERT(e->vCallers == nullptr);
    Answer(h, e, 0);
  }
  Handle::FreeObject(h);
}

void GotCBInfoPosted(void* handle, int err) {
  auto* h = static_cast<Handle*>(handle);
  if (err != 0) {
    Answer(h, nullptr, err);
    Handle::FreeObject(h);
    return;
  }
  RunAgain(h);
}

// The container binding is known (or failed); always completes as a callback of its own, so
// that the caller has returned from CheckAndSendVolumeLookup first.
void CheckAndSendVolumeLookupGotCBInfo(void* handle, int err) {
  Handle* h = OwnerOf(handle);
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, GotCBInfoPosted, h, err,
                       GlobalDispatch::GetDispatchId(), &h->gWA);
}

// Used when CreateAndAddVolEntry found the cache full. The whole lookup is repeated, because
// another caller may have added the volume in the meantime.
void RestartAfterSlot(void* handle, int) { RunAgain(static_cast<Handle*>(handle)); }

// A caller that waited for the lookup of another.
void WakeupAndRespondToVolLookup(Handle* h, VolEntry* e, int err) {
  Answer(h, e, err);
  Handle::FreeObject(h);
}

// Answers the owner, then every caller detached from the entry (newest first).
void AnswerAll(Handle* owner, Handle* callers, VolEntry* e, int err) {
  // The owner is also in the callers list, at its end, because it was the first to join. If A owns
  // the lookup and B and then C joined, the list is C, B, A: A is answered here, then C and B, and
  // A is only freed when the loop reaches it.
  Answer(owner, e, err);
  for (Handle* c = callers; c != nullptr;) {
    // The next pointer is read first because both branches free c.
    Handle* next = c->next;
    if (c == owner) {
      Handle::FreeObject(c);
    } else {
      WakeupAndRespondToVolLookup(c, e, err);
    }
    c = next;
  }
}

// Ends a lookup that failed: every caller gets code and the entry goes.
void FailLookup(Handle* h, int code) {
  VolEntry* e = h->vEntry;
  Handle* callers = e->vCallers;
  // The list is detached and the entry removed before anyone is answered, so a completion that
  // looks up the same volume again starts afresh instead of joining a finished lookup.
  e->vCallers = nullptr;
  VolCache* cache = shareway_->volCache_;
  cache->AddToLruTail(&e->key);
  delete cache->Remove(&e->key);
  AnswerAll(h, callers, nullptr, code);
}

// Failures found before the getattr also come through here, so they end in VolRootAttrRespCallback
// like a failed request. With err 0 the request is built from the entry's root fid and the
// recorded credentials.
void PopulateVolAttr(Handle* h, int err) {
  VolEntry* e = h->vEntry;
  MakeFileHandle(e->mountedEnt.node(), h->clusterID, &h->volFH, 0);
  h->getReq.Clear();
  h->getReq.mutable_node()->CopyFrom(e->mountedEnt.node());
  h->getReq.mutable_creds()->CopyFrom(h->cMsg);
  h->carrier.fsBinding = nullptr;
  if (err != 0) {
    VolRootAttrRespCallback(&h->carrier, err);
    return;
  }
  SendVolRootGetAttr(&h->carrier, 0);
}

// The form for the dispatch queue, used when the lookup fails before CheckAndSendVolumeLookup has
// returned to its caller.
void PopulateVolAttrPosted(void* handle, int err) { PopulateVolAttr(static_cast<Handle*>(handle), err); }

// Serves as the first send and as the callback given to SendStep and TryNextReplica. It may
// therefore run several times for one lookup, and it takes all its state from the handle.
void SendVolRootGetAttr(void* carrier, int code) {
  Handle* h = OwnerOf(carrier);
  ops::FileServerCall call;
  call.proc = GetattrProc;
  call.req = &h->getReq;
  call.resp = &h->getResp;
  call.wa = &h->getWA;
  call.creds = h->getReq.mutable_creds();
  ops::SendStep(&h->carrier, code, &h->volFH, SendVolRootGetAttr, VolRootAttrRespCallback, call);
}

// Stands in for a root whose server answered with the stale status. The unsigned time is set back:
// at second 1000, mtime and ctime become 995, while atime stays 0.
void SyntheticRootAttr(AttrMsg* a) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr)) - kSyntheticAge;
  a->Clear();
  a->set_type(FTVolLink);
  a->set_mode(0777);
  a->set_nlink(2);
  a->set_uid(0);
  a->set_gid(0);
  a->set_size(0);
  a->mutable_atime()->set_sec(0);
  a->mutable_atime()->set_husec(0);
  a->mutable_mtime()->set_sec(now);
  a->mutable_mtime()->set_husec(0);
  a->mutable_ctime()->set_sec(now);
  a->mutable_ctime()->set_husec(0);
}

void VolRootAttrRespCallback(void* carrier, int err) {
  Handle* h = OwnerOf(carrier);
  VolEntry* e = h->vEntry;
  // The reply's status counts only when the request itself succeeded; otherwise 0 is used, and err
  // decides.
  const int status = err == 0 ? h->getResp.status() : 0;
  NFSD_TRACE(Debug, 0, "Recvd GetAttr Resp for VolRoot: %s", h->volname.c_str());
  if (err != 0 || status == kStatusNoDevice) {
    const uint64_t peer = ops::PeerOf(h->carrier.fsBinding);
    NFSD_TRACE(Err, 0, "VolRootAttr Response: %s, err=%d, status=%d fs=%d.%d.%d.%d:%d",
               strerror(err != 0 ? err : status), err, status, QORV_PEER_ARGS(peer));
    // A code that IsQorvNFSError accepts ends the lookup. Other errors and the no-device status go
    // on to another replica, which sends the getattr again through SendVolRootGetAttr.
    if (IsQorvNFSError(err)) {
      FailLookup(h, err);
      return;
    }
    shareway_->TryNextReplica(&h->volFH, &h->carrier, SendVolRootGetAttr, status, false, err);
    return;
  }
  if (status != 0 && status != kStatusStale) {
    // Only a root that answered can be mounted: nothing made up is cached.
    NFSD_TRACE(Err, 0, "VolRootAttr Response: volname=%s, %s, status=%d", h->volname.c_str(),
               strerror(status), status);
    FailLookup(h, status);
    return;
  }
  Handle* callers = e->vCallers;
  // An entry without callers counts as complete, so the list is emptied before the answers go out.
  // A lookup made from a completion then finds a usable entry.
  e->vCallers = nullptr;
  AttrMsg* attr = e->mountedEnt.mutable_attr();
  if (status == kStatusStale) {
    SyntheticRootAttr(attr);
  } else if (h->getResp.has_attr()) {
    attr->CopyFrom(h->getResp.attr());
  } else {
    // The entry may hold attributes from an earlier lookup, which must not pass for this reply's.
    attr->Clear();
  }
  // Puts the entry back on the LRU list, which it left while handles were pointing at it.
  shareway_->volCache_->AddToLruHead(&e->key);
  AnswerAll(h, callers, e, 0);
}

void VolumeLookupCallback(void* handle, int err) {
  auto* h = static_cast<Handle*>(handle);
  VESKHolder* holder = h->export_->cHolder_;
  const int status = err == 0 ? h->resp.status() : 0;
  // These outcomes are retried, not reported to the callers. A try-again status asks the same node
  // again; a failed request or a no-server status moves to another node first.
  if (err != 0 || status == kStatusTryAgain || status == kStatusNoServer) {
    const uint64_t peer = VeskNodePeer(h);
    NFSD_TRACE(Err, 0, "VESKVolLookup call failed: volname=%s, err=%d, status=%d vesk=%d.%d.%d.%d:%d",
               h->volname.c_str(), err, status, QORV_PEER_ARGS(peer));
    uint32_t delay = kRetryMs;
    if (err != 0 || status == kStatusNoServer) {
      UseVeskNode(h, *holder, holder->MoveOnFrom(h->veskIdx));
      ++h->numTried;
      // With three nodes, the first two failures ask for a delay of 1000 ms and the third for 3000
      // ms.
      if (h->numTried < holder->wIndex_) delay = kNextServerMs;
    }
    g_Dispatch.AddTimed(RetryDelayMillis(delay), SendVolLookupToVESK, h, 0,
                        GlobalDispatch::GetDispatchId(), &h->gWA);
    return;
  }
  NFSD_TRACE(Debug, 0, "VolLookup Resp Recvd for: %s, err=%d", h->volname.c_str(), status);
  if (status != 0) {
    // Every caller waiting on the entry has to hear of the failure, so it takes the common path
    // and does not answer only this handle.
    PopulateVolAttr(h, QORV_ERR_SERVERFAULT);
    return;
  }
  const vesk::ContainerInfo* root = nullptr;
  const char* srcCluster = nullptr;
  if (h->resp.mirrorcontainers_size() > 0) {
    Topology::SortMirrorContainers(&h->resp, holder->myTopology_, holder->myTopologyLen_);
  }
  if (h->resp.mirrorcontainers_size() > 0) {
    // Index 0 is read after the sort, so it is the container that the sort by client topology put
    // first. srcCluster points into the reply and is used before the reply is cleared.
    root = &h->resp.mirrorcontainers(0);
    if (h->resp.mirrorvolprops_size() > 0 && h->resp.mirrorvolprops(0).has_mirrorinfo() &&
        h->resp.mirrorvolprops(0).mirrorinfo().has_srcclustername()) {
      srcCluster = h->resp.mirrorvolprops(0).mirrorinfo().srcclustername().c_str();
    }
  } else {
    if (!h->resp.has_container()) {
      const uint64_t peer = VeskNodePeer(h);
      NFSD_TRACE(Err, 0, "VESKVolLookup call failed: volname=%s, has_container == false vesk=%d.%d.%d.%d:%d",
                 h->volname.c_str(), QORV_PEER_ARGS(peer));
      PopulateVolAttr(h, QORV_ERR_SERVERFAULT);
      return;
    }
    root = &h->resp.container();
    if (h->resp.has_srcclustername()) srcCluster = h->resp.srcclustername().c_str();
  }
  const bool isMirror = h->resp.has_ismirror() && h->resp.ismirror();
  // The root needs both a master and at least one server in aservers; without either the lookup
  // fails.
  if (!root->has_mserver() || root->aservers_size() == 0) {
    const uint64_t peer = VeskNodePeer(h);
    if (!root->has_mserver()) {
      NFSD_TRACE(Err, 0, "VESKVolLookup call failed: volname=%s, No Master vesk=%d.%d.%d.%d:%d",
                 h->volname.c_str(), QORV_PEER_ARGS(peer));
    } else {
      NFSD_TRACE(Err, 0, "VESKVolLookup call failed: volname=%s, aservers_size = %d vesk=%d.%d.%d.%d:%d",
                 h->volname.c_str(), root->aservers_size(), QORV_PEER_ARGS(peer));
    }
    PopulateVolAttr(h, QORV_ERR_SERVERFAULT);
    return;
  }
  if (h->resp.has_clienttopo()) {
    Shareway::SetClientTopology(holder, h->resp.clienttopo());
    NFSD_TRACE(Info, 0, "cluster %s : Setting myTopology to %s", holder->name_, holder->myTopology_);
  }
  const uint32_t rootCid = static_cast<uint32_t>(root->containerid());
  FidMsg* node = h->vEntry->mountedEnt.mutable_node();
  // Only the container id comes from the reply; the other two parts are fixed, so container 2049
  // gives the root fid 2049.16.2.
  node->set_cid(rootCid);
  node->set_cinum(16);
  node->set_uniq(2);
  // The binding is cached before the getattr is sent, since that request goes to a server of this
  // container.
  shareway_->CreateAndCacheCidBindingInfo(rootCid, h->export_, *root, srcCluster);
  NFSFileHandle ph;
  MakePartialHandle(h->clusterID, rootCid, &ph);
  // CheckAndSendVolumeLookup reads this flag later for volume links inside this container: a link
  // of the default type then leads to a mirror.
  if (CidBindingInfo* b = shareway_->GetCidBindingInfo(&ph)) b->isMirror = isMirror;
  PopulateVolAttr(h, 0);
}

void SendVolLookupToVESK(void* handle, int) {
  auto* h = static_cast<Handle*>(handle);
  RpcBinding* b =
      ops::VeskBinding(h->numIps, h->veskIPs, h->veskPort, h->export_->cHolder_->name_);
  // The handle is reused for each retry, so what an earlier reply left is cleared. The binding is
  // also fetched anew, because UseVeskNode may have changed the address.
  h->resp.Clear();
  b->SendRequest(kVeskProgram, vesk::ContainerRootLookupProc, &h->req, -1, nullptr, 0, nullptr,
                 RpcBinding::timeoutSeconds_, &h->resp, nullptr, VolumeLookupCallback, h,
                 &h->rpcWA, true);
}

}  // namespace

// The key's strings are freed here and not by the key, because CheckAndSendVolumeLookup builds a
// key on the stack with borrowed strings.
VolEntry::~VolEntry() {
  free(key.volname_);
  free(key.srcClusterName_);
}

// The seconds are widened before multiplying, as present-day times in milliseconds do not fit in
// 32 bits. With sec 12 and husec 3456 the result is 12000 + 345 = 12345.
uint64_t VolLinkTimeMillis(const AttrMsg& attr) {
  return uint64_t{attr.mtime().sec()} * 1000 + attr.mtime().husec() / 10;
}

// A cid of 0 means that no root is known, and a limit of 0 turns ageing off. With a limit of 300
// and a refresh at 1000, the fid is usable up to and including 1300.
bool Shareway::IsRootFidUsable(const VESKHolder* holder) {
  if (holder == nullptr || holder->rootFid_.cid() == 0) return false;
  const uint32_t limit = shareway_->volCacheRefreshSecs_;
  if (limit == 0) return true;
  return static_cast<uint32_t>(time(nullptr)) - holder->rootFidLastRefreshed_ <= limit;
}

bool Shareway::ClientTopologyDue(const VESKHolder* holder) {
  if (holder->myTopology_ == nullptr) return true;
  const uint32_t refresh = shareway_->cidCacheRefreshSecs_;
  // With a refresh time of 0 the topology is requested only while none is known.
  return refresh != 0 &&
         static_cast<uint32_t>(time(nullptr)) - holder->myTopologyLastRefreshed_ > refresh;
}

void Shareway::SetClientTopology(VESKHolder* holder, const std::string& topo) {
  // The time is set even if the text is unchanged; otherwise ClientTopologyDue would stay true and
  // each new lookup would ask again.
  holder->myTopologyLastRefreshed_ = static_cast<uint32_t>(time(nullptr));
  if (holder->myTopology_ != nullptr &&
      static_cast<size_t>(holder->myTopologyLen_) == topo.size() &&
      memcmp(holder->myTopology_, topo.data(), topo.size()) == 0) {
    return;
  }
  free(holder->myTopology_);
  holder->myTopology_ = strndup(topo.data(), topo.size());
  holder->myTopologyLen_ = static_cast<int>(topo.size());
}

VolEntry* Shareway::GetVolEntry(const VolKey& key) { return volCache_->Get(&key); }

void Shareway::RemoveVolEntry(const VolKey& key, bool) {
  VolEntry* e = volCache_->Get(&key);
  if (e == nullptr) return;
  // Callers' handles still point at an entry under lookup, so it is only marked. The next
  // CheckAndSendVolumeLookup after completion sees the mark and removes it.
  if (e->vCallers != nullptr) {
    e->deleted = true;
    return;
  }
  delete volCache_->Remove(&e->key);
}

void Shareway::RemoveVolEntryForRootCid(uint32_t clusterId, uint32_t cid) {
  LRUIterator it;
  volCache_->InitIterator(&it);
  const VolKey* key;
  VolEntry* e;
  while (volCache_->GetNextKeyValue(&it, &key, &e)) {
    if (key->clusterID_ == clusterId && e->mountedEnt.node().cid() == cid) {
      // The trace comes before the removal, which can free the key and its name. For the same
      // reason the loop ends without touching the iterator again.
      NFSD_TRACE(Info, 0, "Removed volcache entry volname %s, clusterId %u", key->volname_,
                 clusterId);
      RemoveVolEntry(*key, false);
      break;
    }
  }
  for (Export* list : {firstExport_, qorvClusters_}) {
    for (Export* x = list; x != nullptr; x = x->next_) {
      VESKHolder* h = x->cHolder_;
      if (h != nullptr && h->rootFid_.cid() == cid && h->clusterID_ == clusterId &&
          IsRootFidUsable(h)) {
        NFSD_TRACE(Info, 0, "Removed export entry cid %u, clusterId %u", cid, clusterId);
        // A refresh time of 0 makes the root fid look decades old, so IsRootFidUsable rejects it
        // when a refresh limit is set.
        h->rootFidLastRefreshed_ = 0;
      }
    }
  }
}

VolEntry* Shareway::CreateAndAddVolEntry(const char* volname, const char* srcClusterName,
                                         uint32_t clusterID, bool mirror, uint64_t linkTime,
                                         CallbackFunc* restartCb, void* restartArg,
                                         LruWaitListWA* wa) {
  auto* e = new VolEntry();
  // The cache's key pointer leads into the entry, so the entry needs its own copies of the names,
  // whatever happens to the caller's strings.
  e->key.clusterID_ = clusterID;
  e->key.volname_ = CopyText(volname);
  e->key.srcClusterName_ = CopyText(srcClusterName);
  e->key.mirror_ = mirror;
  e->volLinkMTimeMilliSec = linkTime;
  bool full = false;
  VolEntry* old = volCache_->Put(&e->key, e, false, restartCb, restartArg, &full, wa);
  // A full cache did not take the entry. Null tells the caller to leave restartArg and wa alone
  // until restartCb runs.
  if (full) {
    delete e;
    return nullptr;
  }
  delete old;
  return e;
}

// A non-null result is the answer itself, and cb is not called; retVEntry is set only then. Null
// means that cb gets the answer later.
const ReaddirEnt* Shareway::CheckAndSendVolumeLookup(BaseHandle* bh, const AttrMsg* attr,
                                                     const char* mntname, const char* volname,
                                                     CredentialsMsg* creds, CallbackFunc* cb,
                                                     const ReaddirEnt* dotDot, void* cEntry,
                                                     uint32_t clusterID, uint32_t cid,
                                                     uint8_t type, VolEntry** retVEntry) {
  Shareway* s = shareway_;
  NFSFileHandle ph;
  MakePartialHandle(clusterID, cid, &ph);
  CidBindingInfo* cbInfo = s->GetCidBindingInfo(&ph);
  // The binding of the link's container comes first, because the key below needs its mirror flag
  // and source cluster name.
  if (cbInfo == nullptr) {
    Handle* h = NewHandle(bh, attr, mntname, volname, creds, cb, dotDot, cEntry, clusterID, cid,
                          type);
    s->GetBindingAndCall(&h->nfshandle, CheckAndSendVolumeLookupGotCBInfo, &h->carrier,
                         &h->carrier, &h->cMsg, nullptr, 0);
    return nullptr;
  }

  VolKey key;
  key.clusterID_ = clusterID;
  key.volname_ = const_cast<char*>(volname != nullptr ? volname : "");
  // A writable link leads to the read-write volume even from inside a mirror, and a mirror link
  // leads to a mirror. Other types follow the container that holds the link.
  switch (attr->has_vollinkattr() ? attr->vollinkattr().type() : VolLinkAttrTypeDefault) {
    case VolLinkAttrTypeWritable:
      break;
    case VolLinkAttrTypeMirror:
      key.mirror_ = true;
      key.srcClusterName_ = cbInfo->srcClusterName;
      break;
    default:
      if (cbInfo->isMirror) {
        key.mirror_ = true;
        key.srcClusterName_ = cbInfo->srcClusterName;
      }
      break;
  }
  const uint64_t linkTime = VolLinkTimeMillis(*attr);

  VolEntry* e = s->GetVolEntry(key);
  if (e != nullptr && e->vCallers == nullptr) {
    // A different modification time means the link has changed since the entry was made, so the
    // entry is dropped and e becomes null, which leads to a full lookup below.
    if (e->deleted || e->volLinkMTimeMilliSec != linkTime) {
      delete s->volCache_->Remove(&e->key);
      e = nullptr;
    } else {
      if (dotDot != nullptr && e->mntsParentEnt.name().empty()) e->mntsParentEnt.CopyFrom(*dotDot);
      NFSD_TRACE(Debug, 0, "Vol MntPoint: Found in Cache: %s", mntname);
      NFSFileHandle rootFH;
      MakeFileHandle(e->mountedEnt.node(), clusterID, &rootFH, 0);
      const CredentialsMsg none;
      // The root's attributes are taken from the attribute cache, not from the entry, whose copy
      // may be older. Without a record the code falls through with e still set.
      if (const AttrInfo* rec =
              s->CheckAttrInfoCache(nullptr, nullptr, &rootFH, creds != nullptr ? *creds : none)) {
        e->mountedEnt.mutable_attr()->CopyFrom(rec->childAttr_);
        if (retVEntry != nullptr) *retVEntry = e;
        return &e->mountedEnt;
      }
    }
  }

  NFSD_TRACE(Debug, 0, "Vol MntPoint: Need Lookup: %s", mntname);
  Handle* h = NewHandle(bh, attr, mntname, volname, creds, cb, dotDot, cEntry, clusterID, cid,
                        type);
  h->req.set_rootpath(h->volname);
  if (key.mirror_) {
    if (key.srcClusterName_ != nullptr) {
      h->srcClusterName = key.srcClusterName_;
      h->hasSrcCluster = true;
      h->req.set_srcclustername(h->srcClusterName);
    }
    h->req.set_wantmirror(true);
    NFSD_TRACE(Debug, 0, "Need Mirror: srcClusterName=%s %u.%u ",
               key.srcClusterName_ != nullptr ? key.srcClusterName_ : "", clusterID, cid);
  }
  if (e != nullptr) {
    // A lookup of this volume is under way. The handle only joins the list and is answered by
    // AnswerAll; it sends no request and vEntryOwner is not set.
    if (e->vCallers != nullptr) {
      h->vEntry = e;
      h->next = e->vCallers;
      e->vCallers = h;
      NFSD_TRACE(Debug, 0, "Vol MntPoint: Lookup: %s, found caller", mntname);
      return nullptr;
    }
    // A valid entry whose root's attributes are not cached: only the root getattr.
    h->vEntryOwner = true;
    h->vEntry = e;
    e->vCallers = h;
    // Off the LRU list, the entry cannot be evicted while the handle points at it.
    s->volCache_->RemoveFromLru(&e->key);
    PopulateVolAttr(h, 0);
    return nullptr;
  }

  e = s->CreateAndAddVolEntry(h->volname.c_str(), h->hasSrcCluster ? h->srcClusterName.c_str() : nullptr,
                              clusterID, key.mirror_, linkTime, RestartAfterSlot, h,
                              &h->lruWaitListWA);
  // The handle now belongs to the cache's wait list and must not be freed here; RestartAfterSlot
  // repeats the lookup and frees it.
  if (e == nullptr) {
    NFSD_TRACE(Debug, 0,
               "Could not alloc cache entry for vol %s, srccluster %s, clusterId %u, needMirror %u. "
               "Waiting for entry",
               h->volname.c_str(), h->srcClusterName.c_str(), clusterID,
               static_cast<unsigned>(key.mirror_));
    return nullptr;
  }
  h->vEntryOwner = true;
  h->vEntry = e;
  // A non-empty caller list marks the entry as under lookup, so later callers join it, and
  // RemoveVolEntry only marks it.
  e->vCallers = h;
  Export* x = s->GetExport(clusterID);
  if (x == nullptr || x->cHolder_ == nullptr || x->cHolder_->wIndex_ == 0) {
    // Without a database node to ask, the lookup fails. The failure is posted, not called
    // directly, so that cb runs after this function has returned null.
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, PopulateVolAttrPosted, h, QORV_ERR_STALE,
                         GlobalDispatch::GetDispatchId(), &h->gWA);
    return nullptr;
  }
  // The handle uses the export and its holder across retries, so it takes a hold before the first
  // request.
  x->Hold();
  h->export_ = x;
  VESKHolder* holder = x->cHolder_;
  UseVeskNode(h, *holder, holder->currIndex_);
  if (ClientTopologyDue(holder)) h->req.set_wantclienttopo(true);
  SendVolLookupToVESK(h, 0);
  return nullptr;
}

}  // namespace qorv::fs
