// How a call on a file handle gets its file server: the master or a replica from the
// container-location cache, or a location-database request that the call starts or joins; the
// export rule of the client and the credentials the cluster sees; and what a file-server error
// does to the cache (failover to the next replica, servers marked failed for an hour).
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace {

constexpr int kStatusRetryLater = 119;
constexpr int kErrNoSuchProc = 38;
constexpr int kErrTimedOut = 110;

// Answers the call later with code, through a lookup handle that carries it (nothing is sent).
void PostError(LookupReqBaseHandle* h, int code) {
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, Shareway::DispatchErrorCB, h, code,
                       GlobalDispatch::GetDispatchId(), &h->gWA);
}

void FillCaller(LookupReqBaseHandle* h, NFSFileHandle* fh, CallbackFunc* cb, BaseHandle* bh,
                void* arg, CredentialsMsg* cMsg, SetattrMsg* sMsg, uint32_t flags) {
  // Stores all that is needed to answer or restart the call. It clears next and cbInfo, so it has
  // to run before the handle is chained or tied to an entry. A handle whose cbInfo stays null
  // carries an error without touching the cache entry.
  h->callBack = cb;
  h->next = nullptr;
  h->cbInfo = nullptr;
  h->baseHandle = bh;
  h->fh = fh;
  h->cMsg = cMsg;
  h->arg = arg;
  h->sMsg = sMsg;
  h->flags = static_cast<uint8_t>(flags);
}

// The rule that admits the client: an exact address first, else the first mask match.
const ExportInfo* RuleOf(const Export* e, uint32_t host) {
  // Two passes are needed so that an exact address wins even when a wider mask stands earlier in
  // the list.
  for (const ExportInfo* r = e->expInfo_; r != nullptr; r = r->next) {
    if (r->ipAddr == host) return r;
  }
  for (const ExportInfo* r = e->expInfo_; r != nullptr; r = r->next) {
    if (r->Matches(host)) return r;
  }
  return nullptr;
}

}  // namespace

void Shareway::GetBindingAndCall(NFSFileHandle* fh, CallbackFunc* cb, BaseHandle* bh,
                                 CredentialsMsg* cMsg, SetattrMsg* sMsg, uint32_t flags) {
  // The base handle doubles as the callback's argument.
  GetBindingAndCall(fh, cb, bh, bh, cMsg, sMsg, flags);
}

// Answers cb at once when the entry has a usable binding. Otherwise the call joins a running
// location request or starts one, and cb runs when the reply or an error arrives. fh, bh, cMsg and
// sMsg are kept by pointer, so they must outlive the wait.
void Shareway::GetBindingAndCall(NFSFileHandle* fh, CallbackFunc* cb, BaseHandle* bh, void* arg,
                                 CredentialsMsg* cMsg, SetattrMsg* sMsg, uint32_t flags) {
  CidBindingInfo* entry = GetCidBindingInfo(fh);
  const bool needsMaster = NeedsMaster(flags);
  const time_t now = CacheClockNow();
  LookupReqBaseHandle* h = nullptr;
  RpcBinding* use = nullptr;
  if (entry != nullptr) {
    // Erasure-coded calls fail at once for kECFailFastSecs after a reply without a master, instead
    // of asking again each time.
    if (IsEC(flags) && entry->lastVeskReqFailError != 0 &&
        now - entry->lastVeskReqFailTime <= kECFailFastSecs) {
      cb(arg, entry->lastVeskReqFailError);
      return;
    }
    if (needsMaster) {
      if (entry->MasterFailed()) {
        // Starts the window in which calls that do not need the master are steered to it as well,
        // and prepares a failure report in place of a plain lookup.
        entry->lastMstrFailTime = now;
        h = CreateContainerFailureReq(entry, fh->clusterID, fh->cid);
      } else if (!entry->RequestInFlight() && entry->bInfo.master != nullptr) {
        use = entry->bInfo.master;
      }
    } else if (!entry->RequestInFlight()) {
      // Shortly after a master failure reads use the master's binding too; outside that window the
      // current replica serves them. When the chosen pointer is null, GetNextReplica binds a later
      // replica.
      const bool afterReport = entry->lastMstrFailTime != 0 &&
                               now - entry->lastMstrFailTime <= kMasterFailWindowSecs;
      use = afterReport ? entry->bInfo.master : entry->bInfo.binding;
      if (use == nullptr && (use = GetNextReplica(entry)) != nullptr) {
        NFSD_TRACE(Debug, bh->oncCtx != nullptr ? bh->oncCtx->peer_ : 0,
                   "using Replica's RpcBinding");
      }
    }
    if (use != nullptr) {
      NFSD_TRACE(Debug, bh->oncCtx != nullptr ? bh->oncCtx->peer_ : 0,
                 "using existing RpcBinding");
      bh->fsBinding = use;
      // A cached binding does not excuse the client from the export rule, so it is checked on each
      // call.
      const int rc = CheckExportsAndRootSquash(entry, fh->clusterID, cMsg, sMsg, bh, needsMaster);
      if (rc == 0) {
        cb(arg, 0);
        return;
      }
      // The refusal travels through a lookup handle whose cbInfo is null, which leaves the entry
      // and its bindings alone for other clients.
      h = CreateContainerLookupReq(fh->cid);
      FillCaller(h, fh, cb, bh, arg, cMsg, sMsg, flags);
      PostError(h, rc);
      return;
    }
  }
  // h is already set only when a master failure has to be reported.
  if (h == nullptr) h = CreateContainerLookupReq(fh->cid);
  FillCaller(h, fh, cb, bh, arg, cMsg, sMsg, flags);

  if (entry != nullptr) {
    const int rc = CheckExportsAndRootSquash(entry, fh->clusterID, cMsg, sMsg, bh, needsMaster);
    if (rc != 0) {
      PostError(h, rc);
      return;
    }
    // A running report answers lookups as well, so both kinds of call wait for it. The new caller
    // becomes the head of the chain and nothing more is sent.
    if (entry->rCallers != nullptr) {
      NFSD_TRACE(Debug, 0, "VESK%s: Found an existing caller (report): %u.%u", h->type(),
                 fh->clusterID, fh->cid);
      h->next = entry->rCallers;
      entry->rCallers = h;
      return;
    }
    // A report does not wait for a plain lookup, because only its own request tells the location
    // database about the failed master.
    if (h->reqType == LookupRequestType && entry->lCallers != nullptr) {
      NFSD_TRACE(Debug, 0, "VESK%s: Found an existing caller (lookup): %u.%u", h->type(),
                 fh->clusterID, fh->cid);
      h->next = entry->lCallers;
      entry->lCallers = h;
      return;
    }
  }

  Export* e = GetExport(fh->clusterID);
  if (e == nullptr) {
    NFSD_TRACE(Err, 0, "VESK Info not found clusterID: %u [nfsfh=%u.%u.%u.%u.%u]",
               fh->clusterID, static_cast<unsigned>(fh->flags), fh->clusterID, fh->cid,
               fh->cinum, fh->uniq);
    PostError(h, QORV_ERR_STALE);
    return;
  }
  // The reply handler reaches the location servers through h->export_, so the request takes its
  // own reference.
  e->Hold();
  h->export_ = e;
  bool created = false;
  if (entry == nullptr) {
    // When the cache has no room, h is handed over as the argument of the restart callback. The
    // void* overload then repeats the whole call from the fields FillCaller stored, so h must not
    // be touched after a null result.
    entry = CreateAndCacheCidBindingInfo(fh->cid, e, GetBindingAndCall, h, &h->lruWaitListWA);
    if (entry == nullptr) {
      NFSD_TRACE(Debug, 0, "Could not alloc cache entry for clusterId %u, handle [nfsfh=%u.%u.%u.%u.%u]",
                 fh->clusterID, static_cast<unsigned>(fh->flags), fh->clusterID, fh->cid,
                 fh->cinum, fh->uniq);
      return;
    }
    created = true;
  }
  // For a new entry this is the first check; an existing one passed the same check above.
  const int rc = CheckExportsAndRootSquash(entry, fh->clusterID, cMsg, sMsg, bh, needsMaster);
  if (rc != 0) {
    // An entry made for a refused call would stay pinned with nothing to fill it.
    if (created) h->cbInfo = entry;
    PostError(h, rc);
    return;
  }
  // The first attempt goes to the holder's current node; ContainerRequestCallback moves on from
  // there after a failure.
  h->UseNode(*e->cHolder_, e->cHolder_->currIndex_);
  h->cbInfo = entry;
  // Off the LRU list the entry cannot be evicted while the request points at it.
  // ContainerRequestCallback or DispatchError lists it again.
  RemoveCidBindingFromLru(entry);
  // The sender is the first member of its chain, and later callers are put in front of it. A
  // non-empty chain also tells others that a request is running.
  if (h->reqType == ReportRequestType) {
    entry->rCallers = h;
  } else {
    entry->lCallers = h;
  }
  SendContainerMsgTimed(h, 0, 0);
}

void Shareway::GetBindingAndCall(void* handle, int) {
  auto* h = static_cast<LookupReqBaseHandle*>(handle);
  // The repeated call allocates a handle of its own, so the parked one is freed afterwards.
  shareway_->GetBindingAndCall(h->fh, h->callBack, h->baseHandle, h->arg, h->cMsg, h->sMsg,
                               h->flags);
  FreeLookupHandle(h);
}

// ---- The export rule ----------------------------------------------------------------------

int Shareway::CheckExportsAndRootSquash(CidBindingInfo* cbInfo, uint32_t clusterID,
                                        CredentialsMsg* cMsg, SetattrMsg* sMsg, BaseHandle* bh,
                                        bool write) {
  // An entry can outlive its export; a deleted one is replaced by the current export of the
  // cluster before any rule is read.
  if (cbInfo->export_ == nullptr || cbInfo->export_->deleted_) {
    const int rc = RefreshExportInfo(cbInfo, clusterID);
    if (rc != 0) return rc;
  }
  QORV_ASSERT(cbInfo->export_ != nullptr);
  return ApplyExportRule(cbInfo->export_, cMsg, sMsg, bh, write);
}

// Finds the client's rule, then fills the credentials the cluster will see. An export without
// rules, or without one that matches, answers stale. A call without an RPC context counts as host
// 0.
int Shareway::ApplyExportRule(const Export* e, CredentialsMsg* cMsg, SetattrMsg* sMsg,
                              BaseHandle* bh, bool write) {
  OncRpcContext* c = bh->oncCtx;
  const uint32_t host = c != nullptr ? c->ClientIp() : 0;
  if (e->expInfo_ == nullptr) return QORV_ERR_STALE;
  const ExportInfo* rule = RuleOf(e, host);
  if (rule == nullptr) return QORV_ERR_STALE;
  // Tested before the shortcut below, so a repeated check still refuses writes to a read-only
  // export.
  if (write && (rule->flags & ExportReadOnly) != 0) return QORV_ERR_ROFS;
  if (cMsg->has_uid()) return 0;  // filled by an earlier check of this call
  // A caller without an AUTH_UNIX identity is nobody in particular: never root.
  const bool noIdentity = c == nullptr || c->aup == nullptr;
  // Under root squash uid 0 is mapped to the rule's ids while uid 1000 keeps its own; under
  // all-squash both are mapped.
  const bool squash = noIdentity || (rule->flags & ExportAllSquash) != 0 ||
                      ((rule->flags & ExportRootSquash) != 0 && c->aup->aup_uid == 0);
  if (squash) {
    PopulateCredentials(cMsg, static_cast<int>(rule->id_uid), static_cast<int>(rule->id_gid),
                        host);
    // The ownership the call wants to set has to follow the squashed identity as well.
    SetUserGroupInfo(sMsg, rule->id_uid, rule->id_gid);
  } else {
    PopulateCredentials(cMsg, c);
  }
  return 0;
}

int Shareway::RefreshExportInfo(CidBindingInfo* cbInfo, uint32_t clusterID) {
  Export* e = GetExport(clusterID);
  if (e == nullptr) return QORV_ERR_STALE;
  cbInfo->LoseExportRef();
  e->Hold();
  cbInfo->export_ = e;
  return 0;
}

void Shareway::SetUserGroupInfo(SetattrMsg* sMsg, uint32_t uid, uint32_t gid) {
  if (sMsg == nullptr) return;
  // Only fields the client asked to set are rewritten; adding one would turn another change into a
  // change of owner.
  if (sMsg->has_uid()) sMsg->set_uid(uid);
  if (sMsg->has_gid()) sMsg->set_gid(gid);
}

bool Shareway::IsLocalBinding(const NFSFileHandle* fh, uint32_t flags) {
  CidBindingInfo* entry = GetCidBindingInfo(fh);
  // While a request is running the bindings may be about to change, so the answer is no.
  if (entry == nullptr || entry->RequestInFlight()) return false;
  RpcBinding* b = nullptr;
  if (NeedsMaster(flags)) {
    b = entry->bInfo.master;
  } else {
    // GetNextReplica may advance the entry's index and bind a replica, so this query can change
    // the entry.
    b = entry->bInfo.binding != nullptr ? entry->bInfo.binding : GetNextReplica(entry);
  }
  // The peer runs on this host: its first address is local and no external addressing.
  return b != nullptr && (b->Flags() & 2) == 0 && b->peerLocal_;
}

// ---- Failover -----------------------------------------------------------------------------

bool Shareway::RemoveBinding(RpcBinding* b, const NFSFileHandle* fh, int retryStatus,
                             bool master, int err) {
  // Takes a failed binding out of use and returns whether the replica list is exhausted. With 3
  // replicas, index 2 gives true and index 1 false. Without an entry or servers it returns false.
  CidBindingInfo* entry = GetCidBindingInfo(fh);
  if (entry == nullptr || entry->bInfo.size == 0) return false;
  fs_binding_wrapper& bi = entry->bInfo;
  const bool triedAll = bi.idx + 1 >= bi.size;
  if (b != nullptr && b == bi.binding) bi.binding = nullptr;
  // The mark makes the next call that needs the master send a failure report.
  if (retryStatus != kStatusRetryLater && master) entry->requestType |= MasterFailedBit;
  // These outcomes give up the binding but do not condemn the server, so it is not put on the
  // failed list.
  if (err == 0 || err == kErrNoSuchProc || err == kErrTimedOut) return triedAll;

  // The server whose binding failed: the master, or the replica the binding was made for.
  uint64_t failed = 0;
  const bool isMaster = master || (b != nullptr && b == bi.master);
  for (uint16_t j = 0; j < bi.size && failed == 0; ++j) {
    const Server& s = bi.servers[j];
    if (isMaster) {
      // The master is kept by address and port, not by slot, so its server id is found by
      // comparing the first address.
      if (s.ips_size() > 0 && static_cast<uint32_t>(s.ips(0).host()) == bi.masterIP &&
          s.ips(0).port() == bi.masterPort) {
        failed = s.serverid();
      }
    } else if (b != nullptr && bi.bound[j] == b) {
      // bound remembers which slot a binding was made for, even after idx has moved on.
      failed = s.serverid();
    }
  }
  PurgeServerFromCidCache(failed);
  return triedAll;
}

bool Shareway::TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb, bool hardMount,
                              void* arg, int retryStatus, bool master, int err) {
  // Has to come before the pointer is cleared, as it identifies the failed server by it.
  const bool done = RemoveBinding(bh->fsBinding, fh, retryStatus, master, err);
  bh->fsBinding = nullptr;
  // Only a soft mount gives up, and only after its last replica; true means that cb will run
  // again.
  if (!hardMount && done) return false;
  // The master asked for patience, so the same call is repeated after a delay; other failures are
  // retried without one.
  if (retryStatus == kStatusRetryLater && master) {
    g_Dispatch.AddTimed(RetryDelayMillis(kMaster119RetryMs), cb, arg, 0,
                        GlobalDispatch::GetDispatchId(), &bh->gWA);
    return true;
  }
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, arg, 0, GlobalDispatch::GetDispatchId(),
                       &bh->gWA);
  return true;
}

bool Shareway::TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb, int err) {
  return TryNextReplica(fh, bh, cb, true, bh, 0, false, err);
}

bool Shareway::TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb,
                              int retryStatus, bool master, int err) {
  return TryNextReplica(fh, bh, cb, true, bh, retryStatus, master, err);
}

void Shareway::PurgeServerFromCidCache(uint64_t serverId) {
  // Cleared slots carry id 0, so it can never name a server to purge.
  if (serverId == 0) return;
  if (!RecentlyFailed(serverId)) {
    FailedServer* f = failedServers_.Take();
    // With the pool empty the failure is not remembered, yet the entries below are still purged.
    if (f != nullptr) {
      f->serverId = serverId;
      if (FailedServer* old = recentFailedServers_->Put(&f->serverId, f)) failedServers_.Give(old);
    }
  }
  HashTableIterator it;
  cidBinding_->InitIterator(&it);
  const NFSFileHandle* key;
  CidBindingInfo* entry;
  while (cidBinding_->GetNextKeyValue(&it, &key, &entry)) {
    fs_binding_wrapper& b = entry->bInfo;
    // Entries without a server list, such as those waiting for their first reply, have nothing to
    // purge.
    if (entry->export_ == nullptr || b.size == 0) continue;
    for (uint16_t j = 0; j < b.size; ++j) {
      Server& s = b.servers[j];
      if (s.serverid() != serverId) continue;
      // An id of 0 makes GetNextReplica pass over the slot.
      s.set_serverid(0);
      if (j == b.idx) b.binding = nullptr;
      if (s.ips_size() > 0 && static_cast<uint32_t>(s.ips(0).host()) == b.masterIP &&
          s.ips(0).port() == b.masterPort) {
        // The failed server is also this container's master, so the next call that needs the
        // master reports it.
        entry->requestType |= MasterFailedBit;
      }
      break;
    }
  }
}

}  // namespace qorv::fs
