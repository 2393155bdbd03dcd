// The fids of the chunks that hold a file's data, kept between calls: per file a FidMapHolder
// of up to five pages of ten chunk fids (Shareway::fidCache_, 1024 files, 60 seconds, not
// renewed by use), with the file's WRITE counter and the bookkeeping of the last
// modification-time push; and the chunk-fid requests in flight (Shareway::fidMapReqCache_), so
// that equal requests of concurrent calls share one answer. Also how a byte range is cut into
// chunk descriptions (Shareway::GetFids, Shareway::PopulatePrimaryFidChunkInfos).
#pragma once

#include <ctime>
#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/HashTable.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/nfsd/cache/RecyclePool.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"

namespace qorv::fs {

struct FidMapRequestHandle;

// Fids per page, pages per file, the life of a holder, and the spacing of pushes.
constexpr int FidsPerPage = 10;
constexpr int MaxFidPages_ = 5;
constexpr uint32_t FidCacheStaleTime_ = 60;
constexpr time_t MtimeUpdateInterval = 2;
constexpr uint32_t FidCacheTabSize = 1024;
constexpr uint32_t FidMapReqTabSize = 17;
// Bytes at the start of a file that live in its primary fid when the file says so.
constexpr uint64_t PrimaryFidDataBytes = 65536;

// One page: the fids of chunks bChunk_ .. bChunk_ + 9. A fid with cid 0 means no chunk exists
// there.
struct FidMap {
  FidMap* next_ = nullptr;
  FidMap* prev_ = nullptr;
  int64_t bChunk_ = 0;  // a multiple of 10 for every page made here
  int64_t eChunk_ = 0;  // bChunk_ + 9
  FidMsg fids_[FidsPerPage];

  // Covers chunkindex's ten-aligned range with cleared fids (traced at DEBUG).
  void ResetFor(int64_t chunkindex);
  // Covers bChunk.. with the reply's fids in slots 0, 1, ... (at most ten), the rest cleared.
  void ResetFrom(const GetFidMapResponse& reply, int64_t bChunk);
  // Stores fid in chunkindex's slot. REQUIRES: the page covers chunkindex.
  void AddFidToPage(int64_t chunkindex, const FidMsg& fid);
  bool Covers(int64_t index) const { return bChunk_ <= index && index <= eChunk_; }
};

// The cached value of one file; pages run from the oldest (head_) to the newest (tail_).
struct FidMapHolder {
  FidMap* tail_ = nullptr;
  FidMap* head_ = nullptr;
  int num_ = 0;                    // pages held, at most MaxFidPages_
  time_t lastMtimeUpdated_ = 0;    // when the modification time was last pushed
  uint32_t writeReqId_ = 0;        // per-file WRITE counter
  uint32_t timeUpdatedWriteReqId_ = 0;  // the WRITE of the last push
  NFSFileHandle handle{};          // the key

  // Appends page as the newest, first dropping a held page of the same range and, at five
  // pages, the oldest. Dropped pages go back to pages.
  void AddToList(FidMap* page, RecyclePool<FidMap>* pages);
  // Stores fid in the page of chunkindex's range, making that page when none is held.
  // False only when memory ran out for a new page.
  bool CreateOrAdd(int64_t chunkindex, const FidMsg& fid, RecyclePool<FidMap>* pages);
  // Stores fid in the held page that starts at chunkindex's range; false when there is none.
  bool ModifyInPlace(int64_t chunkindex, const FidMsg& fid);
  // The fid of chunk index from the oldest page that covers it; false when none does.
  bool GetFidMsg(int64_t index, FidMsg* out) const;
  // Unlinks page and gives it back to pages.
  void RemoveEntry(FidMap* page, RecyclePool<FidMap>* pages);
  // Gives every page back; the holder is then empty.
  void Clear(RecyclePool<FidMap>* pages);
};

// A chunk-fid request in flight, the key and value of fidMapReqCache_. Callers wait in a list
// through their handles' next links; the table holds its own copy of the first caller's
// template.
struct FidMapReq {
  uint64_t chunkindex = 0;  // first chunk asked for (ten-aligned)
  uint32_t nchunks = 0;
  NFSFileHandle handle{};
  FidMapRequestHandle* callers_ = nullptr;
  FidMapRequestHandle* tail_ = nullptr;

  // Appends a caller that waits for this request's answer.
  void AddCaller(FidMapRequestHandle* h);
};

enum FidStatus : uint8_t {
  FidNotSet = 0,  // to be fetched
  FidSet = 1,
  FidEmpty = 2,   // the cache says no chunk exists there
  FidEOF = 3,
  FidDfsAttrs = 4,
  FidTierAttrs = 5,
  FidError = 6,
};

// One piece of a READ or WRITE range: a part of one chunk, or of the primary fid.
struct ChunkInfo {
  int64_t chunkIndex = 0;  // -1: data in the primary fid
  FidStatus fidSet = FidNotSet;
  uint64_t cOffset = 0;    // offset in the chunk (in the file for primary-fid data)
  uint32_t cCount = 0;     // bytes of this piece
  FidMsg fid;
};

using FidCache =
    LRU<const NFSFileHandle*, FidMapHolder*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;
using FidMapReqCache = HashTable<FidMapReq*, FidMapReq*, KeyFn<FidMapReqHash>, KeyFn<FidMapReqEq>>;

}  // namespace qorv::fs
