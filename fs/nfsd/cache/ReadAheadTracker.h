// Read-ahead of tiered chunks (Shareway::raTrackerCache_): one tracker per chunk handle watches
// which clusters its tiered reads touch. While reads keep falling inside the tracker's window
// the window moves ahead and doubles, up to 2048 clusters; each move arms a read-ahead window,
// which the tiered read turns into token fills (and advice) of the groups it covers. A window
// that runs past the chunk's end continues into the next chunk, whose fid the read-ahead finds
// in the fid cache or asks the primary fid's file server for (ten chunks at a time).
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/fileserver.pb.h"

namespace qorv::fs {

class VcdTokenCache;
struct OncRpcContext;

constexpr uint32_t RATrackerTabSize_ = 1024;
constexpr uint32_t RATrackerStaleTime_ = 180;
constexpr uint32_t MaxRAWindowClusters = 2048;
// Chunks the fid-map request of a read-ahead into the next chunk asks for.
constexpr uint32_t RAFidMapChunks = 10;

struct RATracker {
  static constexpr uint32_t initialJump = 32;

  uint64_t raStart = 0;   // first cluster of the window
  uint64_t raOffset = 0;  // clusters past a window start already prefetched (2048 in a chunk
                          // entered by read-ahead)
  uint32_t raSize = initialJump;  // window size in clusters, 32 to 2048
  uint32_t numFalls = 0;          // reads inside the window since the last move
  uint32_t numMisses = 0;         // reads outside it
  NFSFileHandle handle_{};        // the chunk handle: the cache's key pointer points here
  bool stopRA = false;            // read-ahead of this chunk has moved on to the next chunk
};

// What one tracker step asks for: fills of count clusters from start (count 0: nothing).
struct RAWindow {
  uint64_t start = 0;
  uint64_t count = 0;
};

class ReadAheadTracker {
 public:
  using RATrackerCache =
      LRU<const NFSFileHandle*, RATracker*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;

  // An empty tracker cache; null when memory is short.
  static ReadAheadTracker* Create(uint32_t capacity = RATrackerTabSize_);
  ~ReadAheadTracker();
  ReadAheadTracker(const ReadAheadTracker&) = delete;
  ReadAheadTracker& operator=(const ReadAheadTracker&) = delete;

  // A tiered read of numClusters clusters from firstClst of the chunk: updates the chunk's
  // tracker (creating it at the first read or after 180 idle seconds) and returns the window
  // to prefetch, empty when this read arms none.
  RAWindow Step(const NFSFileHandle* chunk, uint64_t firstClst, uint32_t numClusters);

  // Read-ahead moves from chunk into next: chunk's tracker is frozen and next gets a fresh one
  // whose first 2048 clusters count as prefetched. Returns the window of the whole next chunk
  // (clusters 0 to clustersPerChunk - 2).
  RAWindow EnterNextChunk(const NFSFileHandle* chunk, const NFSFileHandle* next,
                          uint64_t clustersPerChunk);

  // The chunk's valid tracker, or null.
  const RATracker* Find(const NFSFileHandle* chunk) { return cache_->Get(chunk); }

 private:
  ReadAheadTracker() = default;
  // A fresh tracker for chunk with the window around firstClst; the one it replaces is freed.
  RATracker* Reset(const NFSFileHandle* chunk, uint64_t firstClst, RATracker* t);
  void Store(RATracker* t);

  RATrackerCache* cache_ = nullptr;
};

// The token fills of a read-ahead window inside a chunk of clustersPerChunk clusters: one
// FillTokenInfo per 64 clusters from the window's start, advising only the first 2048. True
// when the window runs past the chunk's end, so read-ahead must go on in the next chunk.
bool LaunchReadAheadWindow(VcdTokenCache* tokens, OncRpcContext* c, const NFSFileHandle* chunk,
                           RAWindow w, uint64_t clustersPerChunk);

// The fid-map request of a read-ahead into chunk nextChunk of the file primaryFid.
void BuildNextChunkFidMapRequest(const FidMsg& primaryFid, uint64_t nextChunk,
                                 GetFidMapRequest* req);

class Shareway;
// A successful fid-map reply of that request: every returned fid enters the file's fid cache
// (chunk nextChunk + position) and *raFid becomes the first. False when the reply holds none,
// or more than the request asked for (then nothing is stored).
bool AcceptNextChunkFids(Shareway* s, const NFSFileHandle* file, uint64_t nextChunk,
                         const GetFidMapResponse& resp, FidMsg* raFid);

}  // namespace qorv::fs
