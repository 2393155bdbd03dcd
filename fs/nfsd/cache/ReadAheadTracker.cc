/*
 * Turns forward reads of a chunk into prefetch windows. Step counts reads inside and outside the
 * chunk's window and, after enough hits, returns the range beyond it. LaunchReadAheadWindow makes
 * token fills of that range and reports when to go on in the next chunk, whose fid
 * AcceptNextChunkFids can supply; EnterNextChunk then stops the old tracker and starts another.
 * The cache holds bare pointers, so trackers are freed here.
 */
#include "fs/nfsd/cache/ReadAheadTracker.h"

#include <algorithm>
#include <new>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/TokenCache.h"

namespace qorv::fs {

namespace {

// Reads at or before this cluster start their first window at cluster 0.
constexpr uint64_t kWindowLead = 16;

}  // namespace

ReadAheadTracker* ReadAheadTracker::Create(uint32_t capacity) {
  auto* t = new (std::nothrow) ReadAheadTracker();
  if (t == nullptr) return nullptr;
  t->cache_ = RATrackerCache::Create(capacity, {}, {}, RATrackerStaleTime_, 0);
  if (t->cache_ == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

ReadAheadTracker::~ReadAheadTracker() {
  if (cache_ == nullptr) return;
  LRUIterator it;
  // Store lists every tracker, so this walk reaches them all, expired ones included.
  cache_->InitIterator(&it);
  const NFSFileHandle* k;
  RATracker* v;
  while (cache_->GetNextKeyValue(&it, &k, &v)) delete v;
  delete cache_;
}

void ReadAheadTracker::Store(RATracker* t) {
  // Put swaps in the new key pointer before the old tracker, which holds the old key, is freed.
  // After an in-place reset it returns t itself, which must survive.
  RATracker* old = cache_->Put(&t->handle_, t);
  if (old != nullptr && old != t) delete old;
}

RATracker* ReadAheadTracker::Reset(const NFSFileHandle* chunk, uint64_t firstClst, RATracker* t) {
  if (t == nullptr) {
    t = new (std::nothrow) RATracker();
    if (t == nullptr) return nullptr;  // no read-ahead without memory, reads go on
  }
  *t = RATracker();
  t->raStart = firstClst > kWindowLead ? firstClst - kWindowLead : 0;
  t->handle_ = *chunk;
  Store(t);
  return t;
}

RAWindow ReadAheadTracker::Step(const NFSFileHandle* chunk, uint64_t firstClst,
                                uint32_t numClusters) {
  // Get does not extend the lifetime: 180 seconds run from the last Reset.
  RATracker* t = cache_->Get(chunk);
  if (t == nullptr) {
    Reset(chunk, firstClst, nullptr);
    return {};
  }
  if (t->stopRA) return {};
  // The end is strict: with window 0 to 31, 8 clusters from 24 count as a miss.
  if (firstClst >= t->raStart && firstClst + numClusters < t->raStart + t->raSize) {
    ++t->numFalls;
  } else {
    ++t->numMisses;
  }
  if (t->numMisses > t->raSize) {
    Reset(chunk, firstClst, t);
    return {};
  }
  // Size 32 needs 2 hits, size 2048 needs 128.
  if (t->numFalls < t->raSize / 16) return {};
  const uint32_t next = std::min(2 * t->raSize, MaxRAWindowClusters);
  // From start 0 and size 32 this gives 64 clusters from 32; the next move gives 128 from 96, so
  // windows join without gaps.
  const RAWindow w{t->raStart + t->raSize + t->raOffset, next};
  t->raStart += t->raSize;
  t->raSize = next;
  t->numFalls = 0;
  t->numMisses = 0;
  return w;
}

RAWindow ReadAheadTracker::EnterNextChunk(const NFSFileHandle* chunk, const NFSFileHandle* next,
                                          uint64_t clustersPerChunk) {
  if (RATracker* cur = cache_->Get(chunk)) cur->stopRA = true;
  RATracker* t = Reset(next, 0, nullptr);
  if (t != nullptr) t->raOffset = MaxRAWindowClusters;
  // One short of the chunk, so launching this window never asks for a further chunk.
  return {0, clustersPerChunk > 0 ? clustersPerChunk - 1 : 0};
}

bool LaunchReadAheadWindow(VcdTokenCache* tokens, OncRpcContext* c, const NFSFileHandle* chunk,
                           RAWindow w, uint64_t clustersPerChunk) {
  if (w.count == 0) return false;
  if (w.start > clustersPerChunk) return true;
  bool nextChunk = false;
  for (uint64_t i = 0;;) {
    tokens->FillTokenInfo(c, chunk, w.start + i, i > MaxRAWindowClusters - 1);
    i += ClustersPerTokenGroup;
    if (i >= w.count) break;
    // Tests where the next group starts: 128 clusters from 96 in a chunk of 150 fill at 96, then
    // stop at 160.
    if (w.start + i > clustersPerChunk) {
      nextChunk = true;
      break;
    }
  }
  NFSD_TRACE(Debug, c->peer_, "TriggerRA for fid:%u.%u.%u off:%llu len:%llu needsNestFid:%s",
             chunk->cid, chunk->cinum, chunk->uniq, static_cast<unsigned long long>(w.start),
             static_cast<unsigned long long>(w.count), nextChunk ? "true" : "false");
  return nextChunk;
}

void BuildNextChunkFidMapRequest(const FidMsg& primaryFid, uint64_t nextChunk,
                                 GetFidMapRequest* req) {
  *req->mutable_primaryfid() = primaryFid;
  req->set_chunkindex(nextChunk);
  req->set_nchunks(RAFidMapChunks);
}

bool AcceptNextChunkFids(Shareway* s, const NFSFileHandle* file, uint64_t nextChunk,
                         const GetFidMapResponse& resp, FidMsg* raFid) {
  // More fids than were asked for: the reply is not used.
  if (resp.fid_size() == 0 || resp.fid_size() > static_cast<int>(RAFidMapChunks)) return false;
  // Position gives the chunk: three fids for nextChunk 7 go to 7, 8 and 9.
  for (int i = 0; i < resp.fid_size(); ++i) {
    s->InsertFid(file, static_cast<int64_t>(nextChunk) + i, resp.fid(i));
  }
  *raFid = resp.fid(0);
  return true;
}

}  // namespace qorv::fs
