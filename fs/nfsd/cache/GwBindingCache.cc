// How a file handle becomes the binding of the tiering gateway of its volume: the volume id
// from the container-location entry (the first pass always through the binding acquisition,
// which fills the caller's credentials), the cache of gateway answers, and on a miss the
// location database's procedure 260 with node failover.
#include "fs/nfsd/cache/GwBindingCache.h"

#include <new>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace {

// Answers that keep the request on the node that gave them; kStatusNextNode, like a transport
// error, moves it to another one.
constexpr int kStatusRetrySameNode[] = {2, 3, 11};
constexpr int kStatusNextNode = 30;
constexpr int kEIO = 5;

bool RetriesOnSameNode(int status) {
  for (int s : kStatusRetrySameNode) {
    if (s == status) return true;
  }
  return false;
}

FillGwWA* AsFill(void* wa) { return static_cast<FillGwWA*>(wa); }

// Copies the node's addresses into the work area, so the request no longer reads them from the
// holder. The count is capped at MaxVeskIps, the size of veskIPs.
void UseNode(FillGwWA* w, const VESKHolder& holder, uint8_t idx) {
  const VESKInfo& v = holder.veskInfos_[idx];
  w->veskIdx = idx;
  w->numIps = v.numIps > MaxVeskIps ? MaxVeskIps : v.numIps;
  CopyIps(w->numIps, v.hostIPs, w->veskIPs);
  w->veskPort = v.port;
}

// Serves both the location-database nodes and the gateways themselves. The cluster name comes from
// the export's holder, so e and its cHolder_ must not be null.
RpcBinding* BindTo(uint16_t count, const uint32_t* ips, uint16_t port, const Export* e) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  return RpcBinding::GetBindingTo(count, ips, port, listenPort, 0, false, e->cHolder_->name_,
                                  Shareway::GetKeyTypeForVeskBinding(), false, false, 0, 0, 0);
}

}  // namespace

GwBinding* GwBinding::Create() {
  GwBinding* g = new (std::nothrow) GwBinding();
  if (g == nullptr) return nullptr;
  g->volGwCache = VolGwCache::Create(VolGWTabSize_, {}, {}, VolGWCacheRefreshSecs, 0);
  if (g->volGwCache == nullptr) {
    delete g;
    return nullptr;
  }
  return g;
}

// Each key points at the hash inside its value. The values are therefore collected first, the
// table is deleted while its keys are still readable, and only then are the values freed.
GwBinding::~GwBinding() {
  if (volGwCache == nullptr) return;
  HashTableIterator it;
  volGwCache->InitIterator(&it);
  const uint64_t* key;
  GwBindingInfo* info;
  std::vector<GwBindingInfo*> values;
  while (volGwCache->GetNextKeyValue(&it, &key, &info)) values.push_back(info);
  delete volGwCache;
  for (GwBindingInfo* v : values) delete v;
}

GwBindingInfo* GwBinding::GetGWInfo(const NFSFileHandle* fh, uint32_t volId) {
  const uint64_t key = Key(fh->clusterID, volId);
  return volGwCache->Get(&key);
}

// Without a usable export the error goes through the dispatcher rather than by a direct call,
// which keeps the promise that cb never runs before this returns. Otherwise the fill takes a
// reference on the export, held across all retries and dropped in FinishFillGW, and starts at the
// cluster's current node.
void GwBinding::FillGW(const NFSFileHandle* fh, uint32_t volId, CallbackFunc* cb, void* cbarg,
                       FillGwWA* w) {
  w->fh = fh;
  w->volId = volId;
  w->cb = cb;
  w->cbarg = cbarg;
  w->numTried = 0;
  w->exp = nullptr;
  Export* e = shareway_->GetExport(fh->clusterID);
  if (e == nullptr || e->cHolder_ == nullptr || e->cHolder_->wIndex_ == 0) {
    NFSD_TRACE(Warn, 0, "Export not found for clusterID = %u", fh->clusterID);
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, cbarg, QORV_ERR_STALE,
                         GlobalDispatch::GetDispatchId(), &w->gWA);
    return;
  }
  e->Hold();
  w->exp = e;
  UseNode(w, *e->cHolder_, e->cHolder_->currIndex_);
  w->volGwReq.Clear();
  w->volGwResp.Clear();
  GWLookup(w, 0);
}

// Runs directly for the first attempt and as the timer's callback for each retry, hence the unused
// int. The response is cleared each time so that no field of an earlier answer survives.
void GwBinding::GWLookup(void* wa, int) {
  FillGwWA* w = AsFill(wa);
  RpcBinding* b = BindTo(w->numIps, w->veskIPs, w->veskPort, w->exp);
  if (b == nullptr) {
    // Handled like a failed request: GWLookupDone moves to another node and sets the timer, so
    // this does not recurse.
    GWLookupDone(w, kEIO);
    return;
  }
  w->volGwReq.set_volumeid(static_cast<int32_t>(w->volId));
  w->volGwReq.set_needectierprops(true);
  w->volGwResp.Clear();
  b->SendRequest(kVeskProgram, vesk::VolumeTierGatewayProc, &w->volGwReq, -1, nullptr, 0,
                 nullptr, RpcBinding::timeoutSeconds_, &w->volGwResp, nullptr, GWLookupDone, w,
                 &w->rpcWA, true);
}

// Sorts the outcome three ways. A status that asks for no retry, success included, ends the fill
// and becomes its result; QORV_ERR_STALE ends it as an error; anything else arms the timer for
// another GWLookup. There is no limit on attempts.
void GwBinding::GWLookupDone(void* wa, int err) {
  FillGwWA* w = AsFill(wa);
  GwBinding* self = shareway_->gwBindingCache_;
  // The response counts only when the call itself succeeded; after a transport error the 0 is just
  // for the trace.
  const int status = err == 0 ? w->volGwResp.status() : 0;
  if (err == 0 && status != kStatusNextNode && !RetriesOnSameNode(status)) {
    self->FinishFillGW(w, status);
    return;
  }
  const uint32_t ip = w->numIps > 0 ? w->veskIPs[0] : 0;
  NFSD_TRACE(Warn, 0, "GwLookup:  err=%d, status=%d  vesk=%d.%d.%d.%d:%d", err, status,
             static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
             static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF),
             static_cast<int>(w->veskPort));
  if (err == QORV_ERR_STALE) {
    self->FinishFillGW(w, QORV_ERR_STALE);
    return;
  }
  uint32_t delay = kRetryDelayMs;
  // With three nodes, the first two moves wait 1000 ms and the third and later ones 3000 ms. A
  // retry on the same node waits 3000 ms and leaves numTried alone.
  if (err != 0 || status == kStatusNextNode) {
    VESKHolder* holder = w->exp->cHolder_;
    UseNode(w, *holder, holder->MoveOnFrom(w->veskIdx));
    ++w->numTried;
    if (w->numTried < holder->wIndex_) delay = kNextNodeDelayMs;
  }
  g_Dispatch.AddTimed(RetryDelayMillis(delay), GWLookup, w, 0, GlobalDispatch::GetDispatchId(),
                      &w->gWA);
}

// Ends the fill on every path that holds an export. On success it builds the gateway binding and
// caches it before calling back, because LookupGW finds the result by reading the cache again.
void GwBinding::FinishFillGW(FillGwWA* w, int err) {
  if (err == 0) {
    const vesk::GatewayInfo& gi = w->volGwResp.gatewayinfo();
    const int n = gi.serveraddresses_size();
    if (n == 0 || n > MaxVeskIps || !gi.has_port() || gi.port() <= 0 || gi.port() > 65535) {
      // Nothing to bind to: the caller is told, nothing is cached.
      NFSD_TRACE(Err, 0, "GwLookup: volume %u: %d gateway addresses, port %d", w->volId, n,
                 static_cast<int>(gi.port()));
      err = kEIO;
    } else {
      uint32_t ips[MaxVeskIps];
      for (int i = 0; i < n; ++i) ips[i] = static_cast<uint32_t>(gi.serveraddresses(i).host());
      RpcBinding* b = BindTo(static_cast<uint16_t>(n), ips, static_cast<uint16_t>(gi.port()),
                             w->exp);
      GwBindingInfo* info = b == nullptr ? nullptr : new (std::nothrow) GwBindingInfo();
      if (info == nullptr) {
        err = kEIO;
      } else {
        info->isEc = w->volGwResp.isectier();
        info->ecStripeDepthMB = w->volGwResp.ecstripedepthmb();
        info->gwBinding = b;
        // Must be set before Put, which receives its address as the key. Cluster 2 and volume 7
        // give 0x200000007.
        info->hash = Key(w->fh->clusterID, w->volId);
        // Put returns the value it displaced, which is owned here and freed at once.
        delete volGwCache->Put(&info->hash, info);
      }
    }
  }
  w->volGwReq.Clear();
  w->volGwResp.Clear();
  // The export is released before the callback, and w is not touched after it, since the callback
  // may start another fill in the same work area.
  Export::Release(w->exp);
  w->exp = nullptr;
  w->cb(w->cbarg, err);
}

// ---- Shareway's resolution ---------------------------------------------------------------

namespace {

GetGatewayWA* AsGet(void* wa) { return static_cast<GetGatewayWA*>(wa); }

void LookupGW(void* wa, int err);

// Runs twice in a normal resolution. The first pass has credsUpdated false and goes to the binding
// acquisition even when the entry is already cached; the acquisition calls back here, and the
// second pass takes the volume id from the entry.
void GetVolIdFromCidBindingInfo(void* wa, int err) {
  GetGatewayWA* w = AsGet(wa);
  if (err != 0) {
    NFSD_TRACE(Err, 0, "GetVolId: err: %d  [nfsfh=%u.%u.%u.%u.%u]", err, QORV_FH_ARGS(*w->fh));
    w->cb(w->cbarg, err);
    return;
  }
  const CidBindingInfo* entry = shareway_->GetCidBindingInfo(w->fh);
  if (entry != nullptr && w->credsUpdated) {
    w->volId = entry->volId;
    if (w->retVolId != nullptr) *w->retVolId = w->volId;
    LookupGW(w, 0);
    return;
  }
  if (w->credsUpdated) {
    // The entry went between the acquisition and here: the container is not known.
    LookupGW(w, QORV_ERR_STALE);
    return;
  }
  w->credsUpdated = true;
  shareway_->GetBindingAndCall(w->fh, GetVolIdFromCidBindingInfo, w->bh, w, w->creds, nullptr,
                               0);
}

// Entered with the volume id known, and again as the callback of its own FillGW. That second entry
// normally hits the cache and delivers the outputs; a failed fill arrives as err and goes straight
// to the caller.
void LookupGW(void* wa, int err) {
  GetGatewayWA* w = AsGet(wa);
  if (err != 0) {
    NFSD_TRACE(Err, 0, "LookupGW: err: %d  [nfsfh=%u.%u.%u.%u.%u]", err, QORV_FH_ARGS(*w->fh));
    w->cb(w->cbarg, err);
    return;
  }
  GwBinding* cache = shareway_->gwBindingCache_;
  if (const GwBindingInfo* info = cache->GetGWInfo(w->fh, w->volId)) {
    if (w->binding != nullptr) *w->binding = info->gwBinding;
    if (w->isEc != nullptr) *w->isEc = info->isEc;
    if (w->stripeDepth != nullptr) *w->stripeDepth = info->ecStripeDepthMB;
    w->cb(w->cbarg, 0);
    return;
  }
  cache->FillGW(w->fh, w->volId, LookupGW, w, &w->fillGwWA);
}

}  // namespace

void Shareway::GetGWInfo(NFSFileHandle* fh, BaseHandle* bh, CredentialsMsg* creds,
                         RpcBinding** binding, uint32_t* retVolId, bool* isEc,
                         uint64_t* stripeDepth, CallbackFunc* cb, void* cbarg, GetGatewayWA* w) {
  w->fh = fh;
  w->bh = bh;
  w->creds = creds;
  w->binding = binding;
  w->retVolId = retVolId;
  w->isEc = isEc;
  w->stripeDepth = stripeDepth;
  w->cb = cb;
  w->cbarg = cbarg;
  w->volId = 0;
  w->credsUpdated = false;
  // A failed resolution thus leaves a null binding. The other outputs are written only as they
  // become known, so retVolId may be set even though the gateway lookup then fails.
  if (binding != nullptr) *binding = nullptr;
  GetVolIdFromCidBindingInfo(w, 0);
}

}  // namespace qorv::fs
