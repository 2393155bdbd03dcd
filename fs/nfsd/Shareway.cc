/*
 * Builds and frees the object that holds the NFS server's caches, and lists the calls being worked
 * on. Create allocates the object and runs Build, which makes the caches, prefills the record
 * pools and sets the write verifier and the attributes of a built-in directory. If a step of Build
 * fails, Create deletes the object, so the destructor also has to cope with caches that were not
 * made. Records come from pools that free them, except for a few kinds that the destructor frees
 * itself.
 */
#include "fs/nfsd/Shareway.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "fs/nfsd/NfsProcedures.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/config/Config.h"
#include "fs/nfsd/ops/TierRequests.h"

namespace qorv::fs {

// Null until RegisterNFSProgram stores the result of Create.
Shareway* shareway_ = nullptr;

namespace {

constexpr uint32_t kFidMapReqsMade = 64;  // chunk-fid requests in flight before any grows
// Read and search for everyone, write for no one.
constexpr uint32_t kDirectoryMode = 0555;
// By Unix convention an empty directory has two links: its name in the parent and its own "."
// entry.
constexpr uint32_t kDirectoryLinks = 2;

}  // namespace

Shareway* Shareway::Create() {
  // The nothrow form turns a failed allocation of the object into a null result, which callers
  // must check just as for a failed Build.
  Shareway* s = new (std::nothrow) Shareway();
  if (s == nullptr) return nullptr;
  if (!s->Build()) {
    delete s;
    return nullptr;
  }
  return s;
}

bool Shareway::Build() {
  // The two periods are set first because cidBinding_ and volCache_ are created with them below.
  cidCacheRefreshSecs_ = DefaultCidCacheRefreshSecs;
  volCacheRefreshSecs_ = DefaultVolCacheRefreshSecs;
  // The caches of this build, in the order the server makes them.
  veskInfoCache_ = VESKInfoCache::Create(VESKTabSize, {}, {});
  fileAttrCache_ = FileAttrCache::Create(FileAttrTabSize, {}, {}, 0, 0);
  cidBinding_ = NFSHandleBindingCache::Create(NFSBindingTabSize, {}, {}, cidCacheRefreshSecs_, 0);
  recentFailedServers_ = RecentFailedServerCache::Create(
      RecentFailedServerTabSize, {}, {}, DefaultRecentFailedServersRefreshSecs, 0);
  fidCache_ = FidCache::Create(FidCacheTabSize, {}, {}, FidCacheStaleTime_, 0);
  snapCidRwMap_ = snapRWMap::Create(snapMapSize, {}, {});
  fidMapReqCache_ = FidMapReqCache::Create(FidMapReqTabSize, {}, {});
  uidGidCache_ = UidGidCache::Create(UidGidTabSize, {}, {}, DefaultUidGidCacheRefreshSecs, 0);
  // Size and both timeouts of this cache can be configured; the constants here are only the
  // fallbacks.
  drCache_ = CreateDrCache(
      static_cast<uint32_t>(Config::GetIntOption(Config::DrCacheSize, DrCacheSizeDef_)),
      static_cast<uint32_t>(Config::GetIntOption(Config::DrCacheTimeout, StaleTimeDef_)),
      static_cast<float>(Config::GetDoubleOption(Config::DrCacheTimeoutOpt, StaleTimeOptDef_)));
  fhAttrCache_ = FHAttrCache::Create(AttrCacheSizeDef_, {}, {}, AttrCacheStaleSecs, 0);
  fhNameAttrCache_ = FHNameAttrCache::Create(AttrCacheSizeDef_, {}, {}, AttrCacheStaleSecs, 0);
  fhMtimeCache_ =
      InvalidatedFHMtimeCache::Create(MtimeCacheSizeDef_, {}, {}, MtimeCacheStaleSecs, 0);
  volCache_ = VolCache::Create(VolCacheTabSize, {}, {}, volCacheRefreshSecs_, 0);
  raTrackerCache_ = ReadAheadTracker::Create();
  vcdTokenCache_ = VcdTokenCache::Create();
  gwBindingCache_ = GwBinding::Create();
  // The check waits until all the pointers have been assigned. After a failure each one is
  // therefore either null or a live cache, and the destructor can handle both. A new cache belongs
  // in this list and in the destructor.
  if (veskInfoCache_ == nullptr || fileAttrCache_ == nullptr || cidBinding_ == nullptr ||
      recentFailedServers_ == nullptr || snapCidRwMap_ == nullptr || fidCache_ == nullptr ||
      fidMapReqCache_ == nullptr || uidGidCache_ == nullptr || drCache_ == nullptr ||
      fhAttrCache_ == nullptr || fhNameAttrCache_ == nullptr || fhMtimeCache_ == nullptr ||
      volCache_ == nullptr || raTrackerCache_ == nullptr || vcdTokenCache_ == nullptr ||
      gwBindingCache_ == nullptr) {
    return false;
  }
  // Comes after the null check because it dereferences the cache.
  vcdTokenCache_->SetFillOps(tier::ClusterFillOps());
  // A full cache takes its new record before it hands the displaced one back: one more than
  // the capacity. Every holder may hold all its pages.
  if (!fileAttrRecords_.Prefill(FileAttrTabSize + 1) ||
      !fidHolders_.Prefill(FidCacheTabSize + 1) ||
      !fidPages_.Prefill((FidCacheTabSize + 1) * MaxFidPages_) ||
      !fidMapReqs_.Prefill(kFidMapReqsMade) || !attrInfos_.Prefill(AttrCacheSizeDef_ + 1) ||
      !attrMtimes_.Prefill(MtimeCacheSizeDef_ + 1) ||
      !failedServers_.Prefill(RecentFailedServerTabSize + 1)) {
    return false;
  }

  const time_t now = time(nullptr);
  // NFS version 3 clients compare the write verifier between replies; a changed value tells them
  // that the server restarted and that uncommitted writes must be sent again. The start time
  // supplies that change. WriteVerfCookie_ must not be larger than the 8 bytes of this value, or
  // the copy would read past it.
  const uint64_t verifier = static_cast<uint64_t>(now);
  memcpy(WriteVerfCookie_, &verifier, sizeof WriteVerfCookie_);
  SlashQorvRootFid_.set_cid(SlashQorvRootFidPart);
  SlashQorvRootFid_.set_cinum(SlashQorvRootFidPart);
  SlashQorvRootFid_.set_uniq(SlashQorvRootFidPart);
  slashQorvAttrs_.set_type(FTDirectory);
  slashQorvAttrs_.set_mode(kDirectoryMode);
  slashQorvAttrs_.set_nlink(kDirectoryLinks);
  // The directory has no stored time, so its modification time is the moment this object was
  // built.
  slashQorvAttrs_.mutable_mtime()->set_sec(static_cast<uint32_t>(now));
  slashQorvAttrs_.mutable_mtime()->set_husec(0);
  clusterDefs_ = &clDefsObj;
  userMode = false;
  return true;
}

// Also runs on an object whose Build failed. Deleting a null cache does nothing, but the blocks
// that walk or clear a cache first need their own null test.
Shareway::~Shareway() {
  // The record pools free every record, wherever it was held.
  delete veskInfoCache_;
  // Binding entries are deleted one by one, while the table still exists to be walked; deleting
  // the table first would lose the pointers to them.
  if (cidBinding_ != nullptr) {
    HashTableIterator it;
    cidBinding_->InitIterator(&it);
    const NFSFileHandle* key;
    CidBindingInfo* entry;
    while (cidBinding_->GetNextKeyValue(&it, &key, &entry)) delete entry;
    delete cidBinding_;
  }
  delete recentFailedServers_;  // its records live in failedServers_
  delete snapCidRwMap_;
  if (uidGidCache_ != nullptr) {
    // Must run while uidGidCache_ still exists, since it works on the lists held there.
    RefreshGidCache();  // the cache owns its lists
    delete uidGidCache_;
  }
  // Responses kept by the duplicate-request cache live in respHandles' slots.
  delete drCache_;
  delete fileAttrCache_;
  delete fidCache_;
  delete fidMapReqCache_;
  delete raTrackerCache_;
  delete vcdTokenCache_;
  delete fhAttrCache_;
  delete fhNameAttrCache_;
  delete fhMtimeCache_;
  delete gwBindingCache_;
  if (volCache_ != nullptr) {
    HashTableIterator it;
    volCache_->InitIterator(&it);
    const VolKey* key;
    VolEntry* entry;
    // The entries are gathered first and deleted after the walk, so the iterator does not move
    // over freed ones.
    std::vector<VolEntry*> entries;
    while (volCache_->GetNextKeyValue(&it, &key, &entry)) entries.push_back(entry);
    for (VolEntry* e : entries) delete e;
    delete volCache_;
  }
}

// Adds one entry for each context on the working list, with client and procedure name. A datagram
// call is shown with a zero address and port 0; a connection call whose binding is gone has a zero
// address but keeps its port.
void Shareway::DumpInProgressOps(NFSDumpThreadInfoResponse* resp) {
  for (OncRpcContext* c = oncHandles.FirstWorking(); c != nullptr;
       c = HandlePool<OncRpcContext>::NextWorking(c)) {
    // A datagram call has no connection to name.
    const uint32_t ip = c->IsUdp() || c->oncBinding == nullptr ? 0 : c->ClientIp();
    const int port = c->IsUdp() ? 0 : c->clientPort;
    NFSInProgressOp* op = resp->add_opinprogress();
    char text[32];
    // The highest byte is printed first: 0x0A000105 gives 10, 0, 1 and 5. The longest possible
    // text, with a signed port of 11 characters, takes 27 characters and the terminator, so it
    // fits in 32.
    snprintf(text, sizeof text, "%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF, port);
    op->set_clientip(text);
    // A procedure number without a name leaves the type unset, but the entry stays in the
    // response.
    if (const char* name = NfsProcName(static_cast<uint32_t>(c->reqMsg.rm_call.cb_proc))) {
      op->set_optype(name);
    }
  }
}

}  // namespace qorv::fs
