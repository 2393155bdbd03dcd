/*
 * Keeps scan and location replies for groups of 64 clusters, by chunk and user, and builds them in
 * the background. A fill is a chain of callbacks: FillTokenInfo sends the scan, GetVcdLocations
 * checks it and asks for locations, CacheTokenInfo checks those and stores the entry, and
 * FinishFillTokenInfo ends the chain on success and failure alike. A stored entry is reached
 * through the LRU by its own key and through its group list, and the keys live inside the entry,
 * so it must leave both before it is freed. A write drops stored entries and marks running fills.
 */
#include "fs/nfsd/cache/TokenCache.h"

#include <algorithm>
#include <new>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"

namespace qorv::fs {

namespace {

constexpr int kEio = 5;
constexpr uint32_t kMaxBlocksPerCluster = 8;
constexpr uint32_t kBlockBytes = 8192;
constexpr uint32_t kMaxTokenCount = 3;  // a piece spans at most three clusters' worth here

// The key's offset is the index of the group's first cluster, not a byte offset: cluster 130 gives
// 130 & ~63 = 128, so clusters 128 to 191 share one key for a chunk and user.
FileOffset KeyOf(const NFSFileHandle* chunk, uint64_t cluster, uint32_t uid) {
  FileOffset k;
  k.fh = *chunk;
  k.offset = TokenGroupOf(cluster);
  k.uid = uid;
  return k;
}

}  // namespace

TokenInfo::~TokenInfo() {
  delete scanResp;
  delete vcdLocResp;
}

uint32_t TokenUidOf(const OncRpcContext* c) {
  // A call without AUTH_UNIX is served as the anonymous user: it must not share root's tokens.
  return c->aup != nullptr ? c->aup->aup_uid : kAnonymousId;
}

// A scan with no clusters passes. With first 64, the indexes 64, 65, 67 fail at the third cluster,
// where want is 66; a repeated index fails the same way.
int CheckScanReply(const ScanFileClustersResponse& scan, uint64_t first, uint32_t count) {
  if (scan.hasmore() || static_cast<uint32_t>(scan.clusters_size()) > count) return kEio;
  uint64_t want = first;
  for (const auto& cl : scan.clusters()) {
    if (cl.idx() != want++) return kEio;
    if (cl.brep_size() < 1 || static_cast<uint32_t>(cl.brep_size()) > kMaxBlocksPerCluster) {
      return kEio;
    }
    for (const auto& b : cl.brep()) {
      if (b.clen() > kBlockBytes) return kEio;
    }
  }
  return 0;
}

// Only the numbers are compared, and surplus entries pass. GetTokenInfo pairs the n-th purged
// cluster with the n-th location entry, so a shorter reply would leave the last purged clusters
// without one.
int CheckLocationReply(const ScanFileClustersResponse& scan,
                       const kelvgateway::GetVcdLocationsResponse& loc) {
  int purged = 0;
  for (const auto& cl : scan.clusters()) purged += cl.purged() ? 1 : 0;
  return loc.vcdlocationinfo_size() < purged ? kEio : 0;
}

// The table holds pointers into loc, so loc must outlive it. Two fragments of one fid at offset
// 1000, length 500, and offset 4000, length 200, give one element with the range 1000 to 4200; the
// gap between them is included.
int CollectUniqFids(const kelvgateway::GetVcdLocationsResponse& loc, UniqFid* table, int max) {
  int n = 0;
  auto add = [&](const kelvgateway::VcdLocationFragment& f) {
    const FidMsg& fid = f.fid();
    int i = 0;
    while (i < n && !(table[i].fid->cid() == fid.cid() && table[i].fid->cinum() == fid.cinum() &&
                      table[i].fid->uniq() == fid.uniq())) {
      ++i;
    }
    if (i == n) {
      // A full table turns away new fids, but fragments of a fid already in it still widen that
      // fid's range.
      if (n == max) return;
      // The range starts inverted, so the min and max below take the first fragment's bounds
      // unchanged.
      table[n++] = {&fid, UINT64_MAX, 0};
    }
    table[i].minOff = std::min(table[i].minOff, f.offset());
    table[i].maxOff = std::max(table[i].maxOff, f.offset() + f.length());
  };
  for (const auto& e : loc.vcdlocationinfo()) {
    if (e.has_firstfrag()) add(e.firstfrag());
    if (e.has_lastfrag()) add(e.lastfrag());
  }
  return n;
}

// One fill of one key: the scan, then the locations, then the entry.
struct VcdTokenCache::Fill {
  VcdTokenCache* owner = nullptr;
  OncRpcContext* ctx = nullptr;  // one reference held until the fill ends
  TokenInfo* info = nullptr;     // the new value; null once the cache took it
  ScanFileClustersResponse* scan = nullptr;
  kelvgateway::GetVcdLocationsResponse* loc = nullptr;
  FidMsg fid;
  bool skipAdvise = true;
  bool overwritten = false;  // a WRITE touched the group meanwhile: the replies are stale
  Fill* next = nullptr;      // the running fills
  Fill* prev = nullptr;
};

// One advice request in flight.
struct VcdTokenCache::Advice {
  VcdTokenCache* owner = nullptr;
  OncRpcContext* ctx = nullptr;  // one reference held until the advice ends
  NFSFileHandle fileHandle{};
  AdviseFileRequest req;
};

VcdTokenCache* VcdTokenCache::Create(uint32_t capacity) {
  auto* t = new (std::nothrow) VcdTokenCache();
  if (t == nullptr) return nullptr;
  t->tokenCache_ = TokenCache::Create(capacity, {}, {}, TokenCacheRefreshSecs, 0);
  t->fillTable_ = TokenFillTable::Create(capacity, {}, {});
  t->groups_ = GroupTable::Create(capacity, {}, {});
  if (t->tokenCache_ == nullptr || t->fillTable_ == nullptr || t->groups_ == nullptr) {
    // The destructor copes with a partly built cache: it walks tokenCache_ only if that exists,
    // and deleting a null table does nothing.
    delete t;
    return nullptr;
  }
  return t;
}

VcdTokenCache::~VcdTokenCache() {
  if (tokenCache_ != nullptr) {
    LRUIterator it;
    tokenCache_->InitIterator(&it);
    const FileOffset* k;
    TokenInfo* v;
    while (tokenCache_->GetNextKeyValue(&it, &k, &v)) delete v;
  }
  delete tokenCache_;
  delete fillTable_;
  delete groups_;
}

TokenInfo* VcdTokenCache::ValidEntry(const NFSFileHandle* chunk, uint64_t cluster, uint32_t uid) {
  const FileOffset k = KeyOf(chunk, cluster, uid);
  TokenInfo* t = tokenCache_->Get(&k);
  return t != nullptr && t->scanResp != nullptr ? t : nullptr;
}

int VcdTokenCache::GetTokenInfo(const NFSFileHandle* chunk, uint64_t first, uint32_t count,
                                uint32_t uid, ScanFileClustersResponse* scanOut,
                                kelvgateway::GetVcdLocationsResponse* locOut) {
  scanOut->Clear();
  locOut->Clear();
  const TokenInfo* t = ValidEntry(chunk, first, uid);
  // With t non-null both replies are there, because CacheTokenInfo sets the two pointers together
  // before it stores the entry.
  if (t == nullptr || count < 1 || count > kMaxTokenCount) return 2;
  const ScanFileClustersResponse& s = *t->scanResp;
  const kelvgateway::GetVcdLocationsResponse& l = *t->vcdLocResp;
  scanOut->set_status(0);
  scanOut->set_hasmore(false);
  scanOut->set_hasvcds(s.hasvcds());
  scanOut->set_vcdtokenexpirytime(s.vcdtokenexpirytime());
  scanOut->set_vcdlocationtoken(s.vcdlocationtoken());
  scanOut->set_filesize(s.filesize());
  if (s.has_primaryfid()) *scanOut->mutable_primaryfid() = s.primaryfid();
  if (s.has_fileletfid()) *scanOut->mutable_fileletfid() = s.fileletfid();
  locOut->set_status(0);
  locOut->set_accesstokenexpirytime(l.accesstokenexpirytime());
  locOut->set_wiresecurityenabled(l.wiresecurityenabled());
  *locOut->mutable_stripeletaccesstokens() = l.stripeletaccesstokens();

  uint64_t want = first;
  uint32_t taken = 0;
  // If clusters 0, 2 and 3 are purged and 1 is not, a request for 2 and 3 reaches cluster 2 with v
  // = 1 and cluster 3 with v = 2. That is why v must also advance over purged clusters that are
  // not copied.
  int v = 0;  // the location entry of the cluster looked at: purged clusters only have one
  for (const auto& cl : s.clusters()) {
    if (taken == count) break;
    if (cl.idx() == want && cl.purged() && v < l.vcdlocationinfo_size()) {
      *scanOut->add_clusters() = cl;
      *locOut->add_vcdlocationinfo() = l.vcdlocationinfo(v);
      ++want;
      ++taken;
    }
    if (cl.purged()) ++v;
  }
  // A cluster that is missing or not purged stops want from advancing, so taken stays short. The
  // same happens when the range runs past the group's last cluster. The partly filled replies are
  // then cleared.
  if (taken == count) return 0;
  scanOut->Clear();
  locOut->Clear();
  return 2;
}

bool VcdTokenCache::IsPurged(const NFSFileHandle* chunk, uint64_t first, uint32_t count,
                             uint32_t uid) {
  const TokenInfo* t = ValidEntry(chunk, first, uid);
  if (t == nullptr || count == 0) return false;
  uint64_t want = first;
  for (const auto& cl : t->scanResp->clusters()) {
    // Clusters before first are skipped here; after a match the next index must follow, or the
    // loop runs out and the answer is false.
    if (cl.idx() != want) continue;
    if (!cl.purged()) return false;
    ++want;
    if (--count == 0) return true;
  }
  return false;
}

void VcdTokenCache::Unlink(TokenInfo* t) {
  // An entry with a predecessor is not the head, so the group table needs no change.
  if (t->groupPrev != nullptr) {
    t->groupPrev->groupNext = t->groupNext;
  } else if (t->groupNext != nullptr) {
    // The list's head moves on; the table keys it by the new head's own group key.
    groups_->Remove(&t->groupKey);
    // The table stores a pointer to the head's groupKey. Without this new insertion it would point
    // into the entry that is about to be freed.
    groups_->Insert(&t->groupNext->groupKey, t->groupNext);
  } else {
    groups_->Remove(&t->groupKey);
  }
  if (t->groupNext != nullptr) t->groupNext->groupPrev = t->groupPrev;
  t->groupNext = t->groupPrev = nullptr;
}

// The entry must be out of tokenCache_ already, since the LRU's key pointer leads into it. Cache
// passes what Put handed back, and DropWrittenRange calls Remove first.
void VcdTokenCache::FreeEntry(TokenInfo* t) {
  Unlink(t);
  delete t;
}

void VcdTokenCache::Cache(TokenInfo* value) {
  value->groupKey = value->key;
  value->groupKey.uid = 0;
  TokenInfo* old = tokenCache_->Put(value->tokenKey, value);
  // The old entry is freed before the group's head is looked up, because it may itself be that
  // head; a head fetched earlier could be a freed entry.
  if (old != nullptr) FreeEntry(old);
  TokenInfo* head = groups_->Lookup(&value->groupKey);
  value->groupPrev = nullptr;
  value->groupNext = nullptr;
  if (head != nullptr) {
    // Insert after the head: the table's key stays the head's.
    value->groupNext = head->groupNext;
    value->groupPrev = head;
    if (head->groupNext != nullptr) head->groupNext->groupPrev = value;
    head->groupNext = value;
  } else {
    groups_->Insert(&value->groupKey, value);
  }
}

void VcdTokenCache::DropWrittenRange(const NFSFileHandle* chunk, uint64_t firstCluster,
                                     uint64_t lastCluster) {
  // The walk starts at the group's first cluster: clusters 100 to 130 visit groups 64 and 128, and
  // 192 ends it.
  for (uint64_t g = TokenGroupOf(firstCluster); g <= lastCluster; g += ClustersPerTokenGroup) {
    const FileOffset k = KeyOf(chunk, g, 0);
    // Each pass frees the list's head, and Unlink makes the next entry the head or removes the
    // key, which ends the loop.
    while (TokenInfo* t = groups_->Lookup(&k)) {
      TokenInfo* removed = tokenCache_->Remove(t->tokenKey);
      QORV_ASSERT(removed == t);
      FreeEntry(t);
    }
  }
  // A fill under way may have scanned before this write: what it brings must not be cached.
  for (Fill* f = running_; f != nullptr; f = f->next) {
    const FileOffset& k = f->info->key;
    // Two ranges overlap when each starts before the other ends. For a write of 100 to 130, group
    // 64 matches since 128 > 100 and 64 <= 130.
    if (NFSHandleEq(&k.fh, chunk) && k.offset + ClustersPerTokenGroup > firstCluster &&
        k.offset <= lastCluster) {
      // The fill is only marked, not freed, because a request in flight still holds it as its
      // callback argument.
      f->overwritten = true;
    }
  }
}

void VcdTokenCache::FillTokenInfo(OncRpcContext* c, const NFSFileHandle* chunk, uint64_t cluster,
                                  bool skipAdvice) {
  const FileOffset k = KeyOf(chunk, cluster, TokenUidOf(c));
  // One fill per key runs at a time. A second call returns here even if it wants advice; the
  // running fill keeps the skipAdvice it was started with.
  if (fillTable_->Lookup(&k) != 0) return;
  if (TokenInfo* t = ValidEntry(chunk, cluster, k.uid)) {
    // In an entry, skipAdvise true means the advice is still owed. Clearing it after sending keeps
    // later reads from advising the same fragments again.
    if (skipAdvice || !t->skipAdvise) return;
    DoNfsAdviseFile(t, c);
    t->skipAdvise = false;
    return;
  }
  if (ops_.scan == nullptr) return;
  Fill* f = new (std::nothrow) Fill();
  if (f != nullptr) {
    f->scan = new (std::nothrow) ScanFileClustersResponse();
    f->loc = new (std::nothrow) kelvgateway::GetVcdLocationsResponse();
    f->info = new (std::nothrow) TokenInfo();
  }
  if (f == nullptr || f->scan == nullptr || f->loc == nullptr || f->info == nullptr) {
    // A fill is only a prefetch: without memory the reads take the miss path.
    if (f != nullptr) {
      delete f->scan;
      delete f->loc;
      delete f->info;
    }
    delete f;
    return;
  }
  f->owner = this;
  f->ctx = c;
  // Pairs with FreeOncObject in FinishFillTokenInfo; the call itself may be finished long before
  // the replies arrive.
  ++c->ref;
  ++fillsRunning_;
  f->next = running_;
  if (running_ != nullptr) running_->prev = f;
  running_ = f;
  f->skipAdvise = skipAdvice;
  f->info->key = k;
  // The table's key points into f->info, so the key is set before this and must be removed before
  // info is deleted.
  fillTable_->Insert(f->info->tokenKey, 1);
  f->fid.set_cid(chunk->cid);
  f->fid.set_cinum(chunk->cinum);
  f->fid.set_uniq(chunk->uniq);
  ops_.scan(&f->info->key.fh, c, f->fid, k.offset, ClustersPerTokenGroup, f->scan, GetVcdLocations,
            f);
}

void VcdTokenCache::GetVcdLocations(void* arg, int code) {
  Fill* f = static_cast<Fill*>(arg);
  const FileOffset& k = f->info->key;
  // The request's own error takes precedence; the reply's status is read only if the request
  // succeeded.
  if (code == 0 && f->scan->status() != 0) code = f->scan->status();
  if (code == 0) code = CheckScanReply(*f->scan, k.offset, ClustersPerTokenGroup);
  if (code != 0) {
    NFSD_TRACE(Err, f->ctx->peer_, "Scan clusters failed. Fid:%u.%u.%u off:%llu err: %d",
               f->fid.cid(), f->fid.cinum(), f->fid.uniq(),
               static_cast<unsigned long long>(k.offset), code);
    FinishFillTokenInfo(f);
    return;
  }
  bool anyPurged = false;
  for (const auto& cl : f->scan->clusters()) anyPurged = anyPurged || cl.purged();
  // A group without purged clusters needs no locations, and no entry is stored for it, so a later
  // FillTokenInfo scans it again.
  if (!anyPurged) {
    FinishFillTokenInfo(f);
    return;
  }
  f->owner->ops_.locate(&f->info->key.fh, f->ctx, *f->scan, f->loc, CacheTokenInfo, f);
}

void VcdTokenCache::CacheTokenInfo(void* arg, int code) {
  Fill* f = static_cast<Fill*>(arg);
  VcdTokenCache* self = f->owner;
  TokenInfo* t = f->info;
  if (code == 0 && f->loc->status() != 0) code = f->loc->status();
  if (code == 0) code = CheckLocationReply(*f->scan, *f->loc);
  // A write made the replies outdated although nothing failed, so the fill ends without an error
  // trace.
  if (code == 0 && f->overwritten) {
    FinishFillTokenInfo(f);
    return;
  }
  if (code != 0) {
    NFSD_TRACE(Err, f->ctx->peer_, "GetVcdLocations failed. Fid:%u.%u.%u off:%llu err: %d",
               f->fid.cid(), f->fid.cinum(), f->fid.uniq(),
               static_cast<unsigned long long>(t->key.offset), code);
    FinishFillTokenInfo(f);
    return;
  }
  t->scanResp = f->scan;
  t->vcdLocResp = f->loc;
  t->skipAdvise = f->skipAdvise;
  // The entry owns both replies from here on. The pointers are cleared so that FinishFillTokenInfo
  // does not delete them.
  f->scan = nullptr;
  f->loc = nullptr;
  f->info = nullptr;
  // This has to happen here, as FinishFillTokenInfo skips the table once info is null. A key left
  // behind would make FillTokenInfo return early for this group.
  self->fillTable_->Remove(t->tokenKey);
  self->Cache(t);
  // The advice uses f->ctx, so it is sent before the fill drops its reference.
  if (!f->skipAdvise) self->DoNfsAdviseFile(t, f->ctx);
  FinishFillTokenInfo(f);
}

void VcdTokenCache::FinishFillTokenInfo(Fill* f) {
  delete f->scan;
  delete f->loc;
  // A remaining info was not cached. Its key leaves the fill table first, because that key is
  // stored inside info.
  if (f->info != nullptr) {
    f->owner->fillTable_->Remove(f->info->tokenKey);
    delete f->info;
  }
  --f->owner->fillsRunning_;
  if (f->prev != nullptr) f->prev->next = f->next;
  if (f->next != nullptr) f->next->prev = f->prev;
  if (f->owner->running_ == f) f->owner->running_ = f->next;
  Shareway::FreeOncObject(f->ctx);
  delete f;
}

void VcdTokenCache::DoNfsAdviseFile(const TokenInfo* entry, OncRpcContext* c) {
  if (entry->vcdLocResp == nullptr) return;
  UniqFid fids[MaxAdviseFids];
  const int n = CollectUniqFids(*entry->vcdLocResp, fids, MaxAdviseFids);
  for (int i = 0; i < n; ++i) {
    // A range of 1000 to 4200 spans 3200 bytes and is raised to 524288; a longer span is kept as
    // it is.
    const uint64_t len = std::max(fids[i].maxOff - fids[i].minOff, MinAdviseBytes);
    AdviseFile(c, &entry->key.fh, *fids[i].fid, fids[i].minOff, len);
  }
}

void VcdTokenCache::AdviseFile(OncRpcContext* c, const NFSFileHandle* chunk, const FidMsg& fid,
                               uint64_t offset, uint64_t length) {
  if (ops_.advise == nullptr) return;
  Advice* a = new (std::nothrow) Advice();
  if (a == nullptr) return;  // advice never changes a reply
  a->owner = this;
  a->ctx = c;
  // The advice needs a reference of its own, because the fill that sent it ends without waiting
  // for it.
  ++c->ref;
  ++advicesRunning_;
  MakeFileHandle(fid, chunk->clusterID, &a->fileHandle, 0);
  NFSD_TRACE(Debug, c->peer_, "AdviseCalled: [nfsfh=%u.%u.%u.%u.%u] start:%lu len:%lu",
             QORV_FH_ARGS(a->fileHandle), static_cast<unsigned long>(offset),
             static_cast<unsigned long>(length));
  AdviseFileRequest& q = a->req;
  *q.mutable_fid() = fid;
  q.set_type(ADVISE_FILE_WILLNEED);
  q.set_offset(offset);
  q.set_count(length);
  shareway_->PopulateCredentials(q.mutable_creds(), c);
  ops_.advise(c, &a->fileHandle, q, FinishAdviseFile, a);
}

void VcdTokenCache::FinishAdviseFile(void* arg, int code) {
  Advice* a = static_cast<Advice*>(arg);
  if (code != 0) NFSD_TRACE(Err, a->ctx->peer_, "Advise file failed with err: %d", code);
  NFSD_TRACE(Debug, a->ctx->peer_, "AdviseFinished: err:%d [nfsfh=%u.%u.%u.%u.%u]", code,
             QORV_FH_ARGS(a->fileHandle));
  // The owner and the context are reached through a, so it is deleted last.
  --a->owner->advicesRunning_;
  Shareway::FreeOncObject(a->ctx);
  delete a;
}

}  // namespace qorv::fs
