// The container-location cache: entries, the two location-database requests with their timing
// and node rotation, the reply that answers every chained caller, and the set-up of bindings
// from a container record.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/common/topology/topology.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace {

constexpr int kStatusRetrySameNode = 3;
constexpr int kStatusNextNode = 30;
constexpr int kStatusUseOldInfo = 11;
constexpr int kStatusNoEntry = 2;
constexpr int kStatusInvalid = 22;
constexpr uint8_t kMaxTries = 255;

#define IP4(ip)                                                                     \
  static_cast<int>(((ip) >> 24) & 0xFF), static_cast<int>(((ip) >> 16) & 0xFF),     \
      static_cast<int>(((ip) >> 8) & 0xFF), static_cast<int>((ip) & 0xFF)

// Ports arrive as 32-bit numbers and are later cast to 16 bits; unchecked, 70000 would silently
// become 4464.
bool UsablePort(int32_t port) { return port > 0 && port <= 0xFFFF; }

// A server the gateway can bind to: 1 to 16 addresses, the first with a port of 16 bits.
bool UsableServer(const Server& s) {
  return s.ips_size() >= 1 && s.ips_size() <= MaxVeskIps && UsablePort(s.ips(0).port());
}

// A record is used only when every list fits what the entry keeps: the master bindable, at
// most 16 addresses per server and a server count that fits the entry's index. A server with
// no address is not eligible (its id is cleared in the entry).
bool ValidRecord(const vesk::ContainerInfo& r) {
  // The master's first address is read without further checks in SetupBinding, so a record without
  // one is refused here.
  if (!UsableServer(r.mserver())) return false;
  // The entry counts its servers in 16 bits; 65536 would be stored as 0.
  if (r.aservers_size() > 0xFFFF) return false;
  for (const Server& s : r.aservers()) {
    if (s.ips_size() > MaxVeskIps) return false;
  }
  return true;
}

// The RPC server that carries the file-server bindings of a container.
int FileServerRpcServer(uint32_t cid) {
  // Spreads containers over the servers above 0, leaving server 0 to the location requests. With 4
  // servers cid 2049 gives 2049 % 3 + 1 = 1. With a single server everything shares server 0.
  const int n = Shareway::numRpcThreads_;
  return n >= 2 ? static_cast<int>(cid % static_cast<uint32_t>(n - 1)) + 1 : 0;
}

// Callers check UsableServer first, since the port is taken from the first address.
RpcBinding* BindFileServer(const Server& s, uint32_t cid, const char* clusterName) {
  uint32_t ips[MaxVeskIps];
  const int n = std::min(s.ips_size(), MaxVeskIps);
  GetIpsFromServer(n, ips, s);
  const int server = FileServerRpcServer(cid);
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][server].load(std::memory_order_relaxed);
  return RpcBinding::GetBindingTo(n, ips, static_cast<uint16_t>(s.ips(0).port()), listenPort, 0,
                                  false, clusterName, ServerKey, false, false, server, 0, 0);
}

// Null is a valid result for an entry without an export or an export without a holder.
const char* ExportClusterName(const Export* e) {
  return e != nullptr && e->cHolder_ != nullptr ? e->cHolder_->name_ : nullptr;
}

uint32_t FirstIp(const LookupReqBaseHandle* h) { return h->numIps > 0 ? h->veskIPs[0] : 0; }

#define VESK_NODE(h) IP4(FirstIp(h)), static_cast<int>((h)->veskPort)

}  // namespace

// Computes the pause before a request. A report within its first kReportQuickTries waits only if
// the previous request went out in the same second. Later reports and all lookups wait
// kLookupSpacingMs when less than 3 seconds have passed. A non-zero retryTime caps the result: it
// can shorten a pause but never adds one.
uint32_t ContainerRequestWaitMs(bool report, uint8_t numTried, time_t sinceLast,
                                uint32_t retryTime) {
  uint32_t wait = 0;
  if (report && numTried <= kReportQuickTries) {
    if (sinceLast <= 0) wait = kReportSpacingMs;  // the same second (or the clock went back)
  } else if (sinceLast < 3) {
    wait = kLookupSpacingMs;
  }
  return retryTime != 0 && wait > retryTime ? retryTime : wait;
}

void GetIpsFromServer(int count, uint32_t* ips, const Server& server) {
  // The caller keeps count within both the address list and the array.
  for (int i = 0; i < count; ++i) ips[i] = static_cast<uint32_t>(server.ips(i).host());
}

// ---- Entries ------------------------------------------------------------------------------

CidBindingInfo::~CidBindingInfo() {
  // The entry owns its export reference, the two arrays and the cluster name.
  LoseExportRef();
  CleanBindingInfo();
  free(srcClusterName);
}

void CidBindingInfo::LoseExportRef() {
  if (export_ != nullptr) Export::Release(export_);
  // Clearing the pointer makes a second call harmless.
  export_ = nullptr;
}

void CidBindingInfo::CleanBindingInfo() {
  // Only the arrays are freed; the bindings they point to are left alone. The reset brings size to
  // 0, which the failover code reads as having no servers.
  delete[] bInfo.servers;
  delete[] bInfo.bound;
  bInfo = fs_binding_wrapper{};
}

// A snapshot is served from the entry of its read-write container when the pair is known and that
// entry is cached; otherwise it is looked up under its own cid.
CidBindingInfo* Shareway::GetCidBindingInfo(const NFSFileHandle* fh) {
  NFSFileHandle key;
  if (isSnapShot(fh->cid)) {
    if (const uint32_t rw = getRWCid(fh->clusterID, fh->cid)) {
      MakePartialHandle(fh->clusterID, rw, &key);
      if (CidBindingInfo* e = cidBinding_->Get(&key)) return e;
    }
  }
  MakePartialHandle(fh->clusterID, fh->cid, &key);
  return cidBinding_->Get(&key);
}

namespace {

CidBindingInfo* NewEntry(uint32_t cid, Export* e) {
  auto* entry = new CidBindingInfo();
  MakePartialHandle(e->Id(), cid, &entry->handle);
  // The reference belongs to the entry and is given up by LoseExportRef.
  e->Hold();
  entry->export_ = e;
  return entry;
}

}  // namespace

CidBindingInfo* Shareway::CreateAndCacheCidBindingInfo(uint32_t cid, Export* e) {
  CidBindingInfo* entry = NewEntry(cid, e);
  // Put returns the entry it displaced, which the cache no longer knows, so it is deleted here;
  // null is fine.
  delete cidBinding_->Put(&entry->handle, entry);
  return entry;
}

CidBindingInfo* Shareway::CreateAndCacheCidBindingInfo(uint32_t cid, Export* e,
                                                       CallbackFunc* restartCb, void* cbarg,
                                                       LruWaitListWA* wa) {
  CidBindingInfo* entry = NewEntry(cid, e);
  bool full = false;
  // Sets full when there is no room, and then the new entry was not stored. The restart callback
  // and its argument go along so that the call can be repeated later.
  CidBindingInfo* old = cidBinding_->Put(&entry->handle, entry, false, restartCb, cbarg, &full, wa);
  if (full) {
    delete entry;
    return nullptr;
  }
  delete old;
  return entry;
}

// Fills the cache from a record obtained without a request of this cache. It is only an
// opportunity: a container already cached, a cache without a listed slot or an unusable record
// leaves everything as it was.
void Shareway::CreateAndCacheCidBindingInfo(uint32_t cid, Export* e,
                                            const vesk::ContainerInfo& info,
                                            const char* clusterName) {
  NFSFileHandle key;
  MakePartialHandle(e->Id(), cid, &key);
  if (GetCidBindingInfo(&key) != nullptr || !cidBinding_->HasListedSlot()) return;
  // Checked before the entry is created, or an entry without servers would be left in the cache.
  if (!ValidRecord(info)) return;
  CidBindingInfo* entry = CreateAndCacheCidBindingInfo(cid, e);
  SetupBinding(e->cHolder_, entry, &info, clusterName, nullptr, false, false);
}

void Shareway::RemoveCidBindingFromLru(CidBindingInfo* entry) {
  // Being off the list is how an entry is pinned. Both this and AddCidBindingInfoToLruHead test
  // the state first, so repeating either is harmless.
  if (cidBinding_->EntryInLru(&entry->handle)) cidBinding_->RemoveFromLru(&entry->handle);
}

void Shareway::AddCidBindingInfoToLruHead(CidBindingInfo* entry) {
  if (!cidBinding_->EntryInLru(&entry->handle)) cidBinding_->AddToLruHead(&entry->handle);
}

void Shareway::RemoveAndReleaseCidBindingInfo(CidBindingInfo* entry) {
  // A pinned entry is listed again before it is removed. The pointer is dead after this method.
  if (!cidBinding_->EntryInLru(&entry->handle)) cidBinding_->AddToLruTail(&entry->handle);
  delete cidBinding_->Remove(&entry->handle);
}

void Shareway::RepointCidBindings() {
  HashTableIterator it;
  cidBinding_->InitIterator(&it);
  const NFSFileHandle* key;
  CidBindingInfo* entry;
  while (cidBinding_->GetNextKeyValue(&it, &key, &entry)) {
    Export* old = entry->export_;
    entry->export_ = RepointExport(old);
  }
}

bool Shareway::RecentlyFailed(uint64_t serverId) {
  return recentFailedServers_->Get(&serverId) != nullptr;
}

// ---- Requests -----------------------------------------------------------------------------

ContainerLookupRequestHandle* Shareway::CreateContainerLookupReq(uint32_t cid) {
  auto* h = ContainerLookupRequestHandle::AllocObject(ContainerLookupRequestProcId);
  h->reqType = LookupRequestType;
  h->req.add_containerid(static_cast<int32_t>(cid));
  Security::GetSecurityInstance()->AddRootCredentials(h->req.mutable_creds());
  h->req.set_needsrcclusternames(true);
  // The export is attached only once a request is about to be sent; a handle that just carries an
  // error may go without.
  h->export_ = nullptr;
  return h;
}

ContainerFailRequestHandle* Shareway::CreateContainerFailureReq(CidBindingInfo* cbInfo,
                                                                uint32_t, uint32_t cid) {
  auto* h = ContainerFailRequestHandle::AllocObject(ContainerFailRequestProcId);
  h->reqType = ReportRequestType;
  h->req.set_containerid(static_cast<int32_t>(cid));
  Security::GetSecurityInstance()->AddRootCredentials(h->req.mutable_creds());
  IPAddress* fs = h->req.mutable_fileserver();
  // The report names the failed master by address and port, so it has to be built while the entry
  // still holds the old record.
  fs->set_host(static_cast<int32_t>(cbInfo->bInfo.masterIP));
  fs->set_port(cbInfo->bInfo.masterPort);
  h->req.set_needsrcclusternames(true);
  h->export_ = nullptr;
  return h;
}

// Schedules the request instead of sending it, which spaces out the load on the location servers.
// h->cbInfo must be set: the time of the last request is kept per entry, so lookups and reports
// for one container share the spacing.
void Shareway::SendContainerMsgTimed(LookupReqBaseHandle* h, int, uint32_t retryTime) {
  const bool report = h->reqType == ReportRequestType;
  const uint32_t wait = ContainerRequestWaitMs(report, h->numTried,
                                               CacheClockNow() - h->cbInfo->lastReqTime, retryTime);
  if (report) {
    NFSD_TRACE(Debug, 0, "Sending Failure Report cid=%u.%u (sleep=%d)", h->fh->clusterID,
               h->fh->cid, static_cast<int>(wait));
  } else {
    NFSD_TRACE(Debug, 0, "Sending VESK Lookup for cid=%u.%u (sleep=%d) ip= vesk=%d.%d.%d.%d:%d",
               h->fh->clusterID, h->fh->cid, static_cast<int>(wait), VESK_NODE(h));
  }
  g_Dispatch.AddTimed(RetryDelayMillis(wait), report ? ReportContainerFailure : SendContainerLookupMsg,
                      h, 0, GlobalDispatch::GetDispatchId(), &h->gWA);
}

namespace {

// Location requests go out through RPC server 0.
RpcBinding* BindNode(const LookupReqBaseHandle* h) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  return RpcBinding::GetBindingTo(h->numIps, h->veskIPs, h->veskPort, listenPort, 0, false,
                                  Shareway::GetClusterNameForHandle(h),
                                  Shareway::GetKeyTypeForVeskBinding(), false, false, 0, 0, 0);
}

}  // namespace

void Shareway::SendContainerLookupMsg(void* handle, int) {
  // The callback argument was stored as a base pointer, so it is cast back to the base first; a
  // direct cast from void* to the derived type could give a wrong address.
  auto* h = static_cast<ContainerLookupRequestHandle*>(static_cast<LookupReqBaseHandle*>(handle));
  // Stamped at the actual send and not when scheduled, so the next pause is measured from here.
  h->cbInfo->lastReqTime = CacheClockNow();
  // The handle is reused for each retry, and an old status must not be read as the new answer.
  h->resp.Clear();
  BindNode(h)->SendRequest(kVeskProgram, vesk::ContainerLookupProc, &h->req, -1, nullptr, 0,
                           nullptr, RpcBinding::timeoutSeconds_, &h->resp, nullptr,
                           ContainerRequestCallback, handle, &h->wa, true);
}

void Shareway::ReportContainerFailure(void* handle, int) {
  // The same two-step cast as for the lookup.
  auto* h = static_cast<ContainerFailRequestHandle*>(static_cast<LookupReqBaseHandle*>(handle));
  h->cbInfo->lastReqTime = CacheClockNow();
  h->resp.Clear();
  BindNode(h)->SendRequest(kVeskProgram, vesk::ContainerOnFileServerFailProc, &h->req, -1,
                           nullptr, 0, nullptr, RpcBinding::timeoutSeconds_, &h->resp, nullptr,
                           ContainerRequestCallback, handle, &h->wa, true);
}

const char* Shareway::GetClusterNameForHandle(const LookupReqBaseHandle* h) {
  return ExportClusterName(h->export_);
}

// ---- Replies ------------------------------------------------------------------------------

void Shareway::ContainerRequestCallback(void* handle, int err) {
  // Handles the end of either request. A node failure or a retry status sends the same handle
  // again, with all callers still waiting on the entry. Any other status ends the request: the
  // chain is detached, the entry updated, and each caller is answered and its handle freed.
  auto* h = static_cast<LookupReqBaseHandle*>(handle);
  Shareway* s = shareway_;
  CidBindingInfo* entry = h->cbInfo;
  VESKHolder* holder = h->export_->cHolder_;
  const int status = h->status();
  const uint32_t cid = h->fh->cid;

  if (err != 0 || status == kStatusNextNode) {
    // Moves on from the node this request used, which need not be the holder's current one by now.
    h->UseNode(*holder, holder->MoveOnFrom(h->veskIdx));
    // Stops at 255: the count is passed on in 8 bits, and a wrap to 0 would bring back the short
    // spacing of the first report tries.
    if (h->numTried < kMaxTries) ++h->numTried;
    // While the count is below the holder's wIndex_ the pause is capped, so a dead node is passed
    // quickly; after that the full spacing applies.
    const uint32_t retry = h->numTried < holder->wIndex_ ? kNextNodeCapMs : 0;
    NFSD_TRACE(Warn, 0,
               "VESK%s call failed (trying next in chain): cid=%u, err=%d, status=%d "
               "vesk=%d.%d.%d.%d:%d",
               h->type(), cid, err, status, VESK_NODE(h));
    SendContainerMsgTimed(h, 0, retry);
    return;
  }
  // The node answered, so neither the node nor the try count changes.
  if (status == kStatusRetrySameNode) {
    NFSD_TRACE(Warn, 0,
               "VESK%s call failed (retrying): cid=%u, err=%d, status=%d vesk=%d.%d.%d.%d:%d",
               h->type(), cid, err, status, VESK_NODE(h));
    SendContainerMsgTimed(h, 0, 0);
    return;
  }
  // File-server bindings use the server key, so the ticket must be there before they are made.
  // GotServerTicket enters this method again with the reply still in h, and the second pass
  // continues below.
  if (!holder->hasServerTicket_) {
    GetServerTicket(holder, &h->sKeyReqWa, GotServerTicket, h);
    return;
  }

  const bool report = h->reqType == ReportRequestType;
  LookupReqBaseHandle* callers;
  if (report) {
    // The chain is detached before any caller is answered, since a callback may start a new
    // request on the same entry. An empty chain also marks this kind of request as finished.
    callers = entry->rCallers;
    entry->rCallers = nullptr;
    // The report has been delivered, so the master it complained about no longer blocks the entry.
    entry->requestType &= static_cast<uint8_t>(~MasterFailedBit);
  } else {
    callers = entry->lCallers;
    entry->lCallers = nullptr;
  }
  // The snapshot's own request ended: its pair no longer speaks for it.
  if (s->getRWCid(h->fh->clusterID, cid) != 0) s->removeSnapMap(h->fh->clusterID, cid);

  const vesk::ContainerInfo* record = nullptr;
  bool useOldInfo = false;
  int fail = 0;
  if (status == 0) {
    // A successful reply replaces the old locations, even when the new record turns out to be
    // unusable.
    entry->CleanBindingInfo();
    if (h->has_container() && h->container().has_mserver()) {
      record = &h->container();
      if (record->aservers_size() == 0) {
        NFSD_TRACE(Err, 0,
                   "VESK%s failed: cid=%u, No active servers: (sz=%d) vesk=%d.%d.%d.%d:%d",
                   h->type(), cid, record->aservers_size(), VESK_NODE(h));
        // A master alone is not enough: replicas are chosen from the active servers.
        fail = QORV_ERR_SERVERFAULT;
      } else if (!ValidRecord(*record)) {
        NFSD_TRACE(Err, 0, "VESK%s failed: cid=%u, unusable server addresses vesk=%d.%d.%d.%d:%d",
                   h->type(), cid, VESK_NODE(h));
        fail = QORV_ERR_SERVERFAULT;
      }
    } else {
      NFSD_TRACE(Err, 0, "VESK%s failed: cid=%u, No Master (has_container=%d) vesk=%d.%d.%d.%d:%d",
                 h->type(), cid, h->has_container() ? 1 : 0, VESK_NODE(h));
      if (IsEC(h->flags)) {
        // Read by GetBindingAndCall, which repeats this error to erasure-coded calls for a short
        // time without asking again.
        entry->lastVeskReqFailError = QORV_ERR_SERVERFAULT;
        entry->lastVeskReqFailTime = CacheClockNow();
      }
      fail = QORV_ERR_SERVERFAULT;
    }
  } else if (status == kStatusUseOldInfo) {
    NFSD_TRACE(Warn, 0, "VESK%s failed (will retry): cid=%u, status=%d vesk=%d.%d.%d.%d:%d",
               h->type(), cid, status, VESK_NODE(h));
    // The entry keeps its bindings and record stays null; SetupBinding returns before it would
    // read it.
    useOldInfo = true;
  } else {
    // The container is gone: so is a volume mounted on it, and a cluster root in it.
    if (status == kStatusNoEntry) s->RemoveVolEntryForRootCid(h->fh->clusterID, cid);
    NFSD_TRACE(Err, 0, "VESK%s failed: cid=%u, status=%d vesk=%d.%d.%d.%d:%d", h->type(), cid,
               status, VESK_NODE(h));
    // A container that does not exist or is not valid makes the client's handle stale; other
    // statuses are reported as a server fault.
    fail = status == kStatusNoEntry || status == kStatusInvalid ? QORV_ERR_STALE
                                                                : QORV_ERR_SERVERFAULT;
  }
  if (fail != 0) {
    s->DispatchError(callers, entry, fail);
    return;
  }

  // A request of the other kind may still be running on this entry and needs it pinned.
  if (!entry->RequestInFlight()) s->AddCidBindingInfoToLruHead(entry);
  RpcBinding* master = nullptr;
  RpcBinding* replica = s->SetupBinding(holder, entry, record, h->srcClusterName(), &master,
                                        useOldInfo, report);
  for (LookupReqBaseHandle* c = callers; c != nullptr;) {
    // next is read first, because the handle is freed in this round.
    LookupReqBaseHandle* next = c->next;
    // Callers with different needs can share a chain, so each gets the binding its own flags ask
    // for.
    c->baseHandle->fsBinding = NeedsMaster(c->flags) ? master : replica;
    c->callBack(c->arg, 0);
    FreeLookupHandle(c);
    c = next;
  }
}

// Only the presence of a ticket matters here. The callback runs before the method returns, on
// success and on failure, so the caller must not use the handle afterwards.
int Shareway::GetServerTicket(VESKHolder* holder, ServerKeyReqToVESKWA*, CallbackFunc* cb,
                              void* cbarg) {
  RefreshUserTickets();
  TicketAndKey tk;
  const int r =
      Security::GetSecurityInstance()->GetTicketAndKeyForCluster(ServerKey, holder->name_, &tk);
  if (r != 0) {
    NFSD_TRACE(Err, 0, "Error %d in getting server ticket for cluster %s in nfs client mode", r,
               holder->name_);
  }
  // The key was copied out only as part of the result, so it is wiped and not left in freed
  // memory.
  if (tk.has_userkey()) WipeKey(tk.mutable_userkey());
  cb(cbarg, r);
  return r;
}

void Shareway::GotServerTicket(void* handle, int err) {
  auto* h = static_cast<LookupReqBaseHandle*>(handle);
  if (err != 0) {
    NFSD_TRACE(Err, 0, "Error in getting server ticket: %d", err);
    // A non-zero error takes the next-node path, so the location request is sent again and the
    // ticket is tried again with its reply.
    ContainerRequestCallback(h, err);
    return;
  }
  // Set before the second pass, which would otherwise ask for the ticket again without end.
  h->export_->cHolder_->hasServerTicket_ = true;
  ContainerRequestCallback(h, 0);
}

// Answers a whole chain with one error. The entry is settled first, because a callback may look
// the same container up again. cbInfo may be null for a handle that never belonged to an entry.
void Shareway::DispatchError(LookupReqBaseHandle* h, CidBindingInfo* cbInfo, int code) {
  if (cbInfo != nullptr && !cbInfo->RequestInFlight()) {
    // Only the carrier of a request lets its entry go; any other outcome unpins it. An entry
    // that records a reply without master stays for the erasure-coded fail-fast window, which
    // would otherwise never outlive the failed lookup.
    if (h != nullptr && h->cbInfo == cbInfo && cbInfo->lastVeskReqFailError == 0) {
      RemoveAndReleaseCidBindingInfo(cbInfo);
    } else {
      AddCidBindingInfoToLruHead(cbInfo);
    }
  }
  for (LookupReqBaseHandle* c = h; c != nullptr;) {
    LookupReqBaseHandle* next = c->next;
    // The callback gets its own argument and no binding is set for it.
    c->callBack(c->arg, code);
    FreeLookupHandle(c);
    c = next;
  }
}

void Shareway::DispatchErrorCB(void* handle, int err) {
  auto* h = static_cast<LookupReqBaseHandle*>(handle);
  // Serves a single handle that was never sent. With a null cbInfo the cache is left alone; a new
  // entry made for a refused call is removed.
  shareway_->DispatchError(h, h->cbInfo, err);
}

// ---- Bindings -----------------------------------------------------------------------------

RpcBinding* Shareway::SetupBinding(VESKHolder* holder, CidBindingInfo* cbInfo,
                                   const vesk::ContainerInfo* record, const char* clusterName,
                                   RpcBinding** master, bool useOldInfo, bool reportResponse) {
  // Replaces the entry's server list with the record's, binds the first usable replica and the
  // master, and returns the replica. The caller has passed the record through ValidRecord, unless
  // useOldInfo is set.
  fs_binding_wrapper& b = cbInfo->bInfo;
  // The old master serves both kinds of caller here, and record may be null.
  if (useOldInfo) {
    if (master != nullptr) *master = b.master;
    return b.master;
  }
  // Sorting changes the order of the servers, so it works on a copy and leaves the reply
  // untouched.
  vesk::ContainerInfo sorted(*record);
  Topology::SortActiveServers(&sorted, holder->myTopology_, holder->myTopologyLen_);
  if (clusterName != nullptr && clusterName[0] != '\0') {
    free(cbInfo->srcClusterName);
    cbInfo->srcClusterName = strdup(clusterName);
  }
  // For a snapshot the entry records the volume it was taken from.
  cbInfo->volId = static_cast<uint32_t>(IsSnapCid(static_cast<uint32_t>(sorted.containerid()))
                                            ? sorted.rwvolumeid()
                                            : sorted.volumeid());
  delete[] b.servers;
  delete[] b.bound;
  b.size = static_cast<uint16_t>(sorted.aservers_size());
  b.idx = 0;
  b.binding = nullptr;
  b.cid = cbInfo->handle.cid;
  b.servers = new Server[b.size];
  // The parentheses set all slots to null; RemoveBinding compares them with a failed binding
  // before most have been bound.
  b.bound = new RpcBinding*[b.size]();
  const Server& m = sorted.mserver();
  const char* cluster = ExportClusterName(cbInfo->export_);

  // The list of failed servers is respected only if it leaves a choice. If servers 7 and 9 are
  // both on it, reachable stays false and 7 is tried anyway.
  bool reachable = false;
  for (const Server& srv : sorted.aservers()) {
    if (!RecentlyFailed(srv.serverid())) reachable = true;
  }
  bool masterFailed = false;
  for (uint16_t j = 0; j < b.size; ++j) {
    Server& srv = b.servers[j];
    srv.CopyFrom(sorted.aservers(j));
    bool eligible = srv.serverid() != 0 && UsableServer(srv);
    // A recently failed replica is passed over, but the master stays eligible as a replica and is
    // only noted as failed.
    if (eligible && reachable && RecentlyFailed(srv.serverid())) {
      if (srv.serverid() == m.serverid()) {
        masterFailed = true;
      } else {
        eligible = false;
      }
    }
    if (!eligible) {
      // The slot stays, so indexes match the sorted record, and id 0 keeps it from being chosen.
      srv.set_serverid(0);
      continue;
    }
    // Only the first eligible server is bound now; GetNextReplica binds later ones when needed. If
    // slot 0 is ineligible and slot 1 is fine, idx becomes 1.
    if (b.binding == nullptr) {
      b.binding = BindFileServer(srv, b.cid, cluster);
      b.bound[j] = b.binding;
      b.idx = j;
    }
  }
  b.master = BindFileServer(m, b.cid, cluster);
  b.masterIP = static_cast<uint32_t>(m.ips(0).host());
  b.masterPort = static_cast<uint16_t>(m.ips(0).port());
  // A lookup that still names a recently failed master marks the entry, so the next call needing
  // the master sends a report. The answer to a report is taken at its word, or reports would
  // follow each other.
  if (masterFailed && !reportResponse) {
    cbInfo->requestType |= MasterFailedBit;
    if (master != nullptr) *master = nullptr;
  } else if (master != nullptr) {
    *master = b.master;
  }
  return b.binding;
}

// Moves forward only, starting after the current slot. With 3 servers, idx 0 and slot 1 cleared,
// it binds slot 2; the next call returns null.
RpcBinding* Shareway::GetNextReplica(CidBindingInfo* cbInfo) {
  fs_binding_wrapper& b = cbInfo->bInfo;
  if (cbInfo->export_ == nullptr || b.size == 0) return nullptr;
  const char* cluster = ExportClusterName(cbInfo->export_);
  uint16_t i = b.idx;
  while (i + 1 < b.size) {
    ++i;
    if (b.servers[i].serverid() == 0) continue;
    b.idx = i;
    b.binding = BindFileServer(b.servers[i], b.cid, cluster);
    b.bound[i] = b.binding;
    return b.binding;
  }
  // Leaves the index on the last slot, so RemoveBinding sees the list as exhausted.
  b.idx = i;
  return nullptr;
}

}  // namespace qorv::fs
