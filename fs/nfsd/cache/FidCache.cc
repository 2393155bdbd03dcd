/*
 * Keeps, per file, which fid stores which chunk, in pages of FidsPerPage consecutive chunks
 * chained on a holder that fidCache_ finds by file handle. A read or write has GetFids cut its
 * byte range into pieces and fill in the fids already known; fids learned later come back through
 * InsertFid one at a time or through AddFid as a page. Pages, holders and requests are taken from
 * recycle pools, so a failed Take leaves the fid uncached or the request unqueued. Fid map
 * requests in flight are kept beside this, with their waiting callers chained on them.
 */
#include "fs/nfsd/cache/FidCache.h"

#include <algorithm>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

namespace {

// Rounds down to a multiple of FidsPerPage: with 100 per page, chunk 250 gives 200. Division
// truncates toward zero, so this holds for indexes from 0 up.
int64_t PageStart(int64_t chunkindex) { return chunkindex / FidsPerPage * FidsPerPage; }

void SetPiece(ChunkInfo* c, int64_t chunkIndex, FidStatus status, uint64_t offset,
              uint32_t count) {
  c->chunkIndex = chunkIndex;
  c->fidSet = status;
  c->cOffset = offset;
  c->cCount = count;
  c->fid.Clear();
}

// The page must be on this holder's list. It is only detached here; giving it back to the pool is
// left to the caller.
void Unlink(FidMapHolder* h, FidMap* page) {
  if (page->prev_ != nullptr) {
    page->prev_->next_ = page->next_;
  } else {
    h->head_ = page->next_;
  }
  if (page->next_ != nullptr) {
    page->next_->prev_ = page->prev_;
  } else {
    h->tail_ = page->prev_;
  }
  page->next_ = nullptr;
  page->prev_ = nullptr;
  --h->num_;
}

}  // namespace

// ---- Pages and holders ------------------------------------------------------------------

void FidMap::ResetFor(int64_t chunkindex) {
  next_ = nullptr;
  prev_ = nullptr;
  bChunk_ = PageStart(chunkindex);
  eChunk_ = bChunk_ + FidsPerPage - 1;
  // A recycled page still holds another file's fids. A cleared one has cid 0, which GetFids takes
  // as a chunk without a fid.
  for (FidMsg& f : fids_) f.Clear();
  NFSD_TRACE(Debug, 0, "Created New Fid page: abs chunkindex: %lu, b=%d, e=%d",
             static_cast<unsigned long>(chunkindex), static_cast<int>(bChunk_),
             static_cast<int>(eChunk_));
}

// Entry i of the reply belongs to chunk bChunk + i. Entries past a full page are dropped and a
// short reply is padded with cleared fids. bChunk is stored unrounded, so it has to be a page
// start already: ModifyInPlace finds pages by comparing exact starts.
void FidMap::ResetFrom(const GetFidMapResponse& reply, int64_t bChunk) {
  next_ = nullptr;
  prev_ = nullptr;
  bChunk_ = bChunk;
  eChunk_ = bChunk + FidsPerPage - 1;
  const int n = std::min(reply.fid_size(), FidsPerPage);
  for (int i = 0; i < FidsPerPage; ++i) {
    if (i < n) {
      fids_[i].CopyFrom(reply.fid(i));
    } else {
      fids_[i].Clear();
    }
  }
}

void FidMap::AddFidToPage(int64_t chunkindex, const FidMsg& fid) {
  QORV_ASSERT(Covers(chunkindex));
  fids_[chunkindex - bChunk_].CopyFrom(fid);
}

// Takes over the page, which must not be on a list yet. A page with the same start is replaced, so
// one start appears once per holder. Pages leave in order of insertion, not of use, since lookups
// don't move them.
void FidMapHolder::AddToList(FidMap* page, RecyclePool<FidMap>* pages) {
  for (FidMap* p = head_; p != nullptr; p = p->next_) {
    if (p->bChunk_ == page->bChunk_) {
      RemoveEntry(p, pages);
      break;
    }
  }
  // Tested after the replacement above: in a full list that has already made room, so no second
  // page is dropped.
  if (num_ >= MaxFidPages_) RemoveEntry(head_, pages);
  page->next_ = nullptr;
  page->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = page;
  } else {
    head_ = page;
  }
  tail_ = page;
  ++num_;
}

// False when the pool has no page left; the list is then unchanged.
bool FidMapHolder::CreateOrAdd(int64_t chunkindex, const FidMsg& fid,
                               RecyclePool<FidMap>* pages) {
  if (ModifyInPlace(chunkindex, fid)) return true;
  FidMap* page = pages->Take();
  if (page == nullptr) return false;
  page->ResetFor(chunkindex);
  page->AddFidToPage(chunkindex, fid);
  AddToList(page, pages);
  return true;
}

bool FidMapHolder::ModifyInPlace(int64_t chunkindex, const FidMsg& fid) {
  const int64_t start = PageStart(chunkindex);
  for (FidMap* p = head_; p != nullptr; p = p->next_) {
    if (p->bChunk_ == start) {
      p->fids_[chunkindex - start].CopyFrom(fid);
      return true;
    }
  }
  return false;
}

// True says only that a page covers the index. The fid copied out may still be empty (cid 0).
bool FidMapHolder::GetFidMsg(int64_t index, FidMsg* out) const {
  for (const FidMap* p = head_; p != nullptr; p = p->next_) {
    if (p->Covers(index)) {
      out->CopyFrom(p->fids_[index - p->bChunk_]);
      return true;
    }
  }
  return false;
}

void FidMapHolder::RemoveEntry(FidMap* page, RecyclePool<FidMap>* pages) {
  Unlink(this, page);
  pages->Give(page);
}

void FidMapHolder::Clear(RecyclePool<FidMap>* pages) {
  while (head_ != nullptr) RemoveEntry(head_, pages);
}

// Appends, so callers stay in order of arrival. The link is inside the handle, which can therefore
// wait on one request at a time.
void FidMapReq::AddCaller(FidMapRequestHandle* h) {
  h->next = nullptr;
  h->fReq = this;
  if (tail_ != nullptr) {
    tail_->next = h;
  } else {
    callers_ = h;
  }
  tail_ = h;
}

// ---- The server's fid caches ----------------------------------------------------------

FidMap* Shareway::CreateNewFidPage(int64_t chunkindex) {
  FidMap* page = fidPages_.Take();
  if (page != nullptr) page->ResetFor(chunkindex);
  return page;
}

FidMap* Shareway::CreateNewFidPage(const GetFidMapResponse& reply, int64_t bChunk) {
  FidMap* page = fidPages_.Take();
  if (page != nullptr) page->ResetFrom(reply, bChunk);
  return page;
}

void Shareway::FreeFidPage(FidMap* page) { fidPages_.Give(page); }

FidMapHolder* Shareway::ValidHolder(const NFSFileHandle* fh) { return fidCache_->Get(fh); }

// Owns the page from the call on: without a free holder it goes back to the pool, so the caller
// must not touch it after a null return.
FidMapHolder* Shareway::NewHolder(const NFSFileHandle* fh, FidMap* page) {
  FidMapHolder* h = fidHolders_.Take();
  if (h == nullptr) {
    fidPages_.Give(page);
    return nullptr;
  }
  page->next_ = nullptr;
  page->prev_ = nullptr;
  h->head_ = page;
  h->tail_ = page;
  h->num_ = 1;
  h->lastMtimeUpdated_ = 0;
  h->writeReqId_ = 0;
  h->timeUpdatedWriteReqId_ = 0;
  // The cache key points into the holder itself, so the handle is filled before Put and must stay
  // unchanged while the holder is cached.
  h->handle.CopyFrom(fh);
  // A holder of the file that expired is overwritten here and handed back.
  if (FidMapHolder* old = fidCache_->Put(&h->handle, h)) FreeHolder(old);
  return h;
}

// The holder must have left the cache already, because its key goes with it. Its pages are
// released first, as they are reachable only through its list.
void Shareway::FreeHolder(FidMapHolder* h) {
  h->Clear(&fidPages_);
  fidHolders_.Give(h);
}

void Shareway::InsertFid(const NFSFileHandle* fh, int64_t chunkindex, const FidMsg& fid) {
  // A negative index such as -1 would round to page start 0 and address the entry before the
  // array.
  if (chunkindex < 0) return;  // the primary fid's data has no chunk
  if (FidMapHolder* h = ValidHolder(fh)) {
    h->CreateOrAdd(chunkindex, fid, &fidPages_);
    return;
  }
  FidMap* page = CreateNewFidPage(chunkindex);
  if (page == nullptr) return;
  page->AddFidToPage(chunkindex, fid);
  NewHolder(fh, page);
}

void Shareway::AddFid(const NFSFileHandle* fh, FidMap* page) {
  if (FidMapHolder* h = ValidHolder(fh)) {
    h->AddToList(page, &fidPages_);
    return;
  }
  NewHolder(fh, page);
}

bool Shareway::GetFidMsg(const NFSFileHandle* fh, int64_t index, FidMsg* out) {
  const FidMapHolder* h = ValidHolder(fh);
  return h != nullptr && h->GetFidMsg(index, out);
}

// Returns the number of pieces written, at most nCinfos; a range needing more is cut short. With 1
// MiB chunks and data in the primary fid, 1000 KiB at offset 60 KiB become 4 KiB at index -1, 960
// KiB in chunk 0 from 64 KiB, and 36 KiB in chunk 1 from 0. Offsets inside chunks thus count from
// the start of the file, not from the end of the primary data.
int Shareway::GetFids(const NFSFileHandle* fh, uint64_t offset, uint32_t count,
                      uint64_t chunksize, ChunkInfo* cInfo, int nCinfos, uint8_t* nFound,
                      bool dataInPrimaryFid, bool write) {
  *nFound = 0;
  const FidMapHolder* h = ValidHolder(fh);
  int n = 0;
  if (nCinfos <= 0) return 0;
  if (dataInPrimaryFid && offset < PrimaryFidDataBytes) {
    // A range that ends below 64 KiB belongs to PopulatePrimaryFidChunkInfos; here it is
    // taken whole rather than leaving a count that wrapped below zero.
    const uint32_t primary =
        static_cast<uint32_t>(std::min<uint64_t>(count, PrimaryFidDataBytes - offset));
    SetPiece(&cInfo[n++], -1, FidSet, offset, primary);
    ++*nFound;
    offset += primary;
    count -= primary;
  }
  const int firstChunk = n;
  if (count > 0 && n < nCinfos) {
    // Without a chunk size there is nothing to divide by: the whole rest becomes chunk 0, at its
    // file offset.
    if (chunksize == 0) {
      SetPiece(&cInfo[n++], 0, FidNotSet, offset, count);
    } else {
      int64_t index = static_cast<int64_t>(offset / chunksize);
      uint64_t inChunk = offset % chunksize;
      while (count > 0 && n < nCinfos) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(count, chunksize - inChunk));
        SetPiece(&cInfo[n++], index, FidNotSet, inChunk, piece);
        count -= piece;
        ++index;
        inChunk = 0;
      }
    }
  }
  // Starts after the primary piece, which is already set and counted.
  for (int i = firstChunk; i < n && h != nullptr; ++i) {
    ChunkInfo& c = cInfo[i];
    for (const FidMap* p = h->head_; p != nullptr; p = p->next_) {
      if (!p->Covers(c.chunkIndex)) continue;
      c.fid.CopyFrom(p->fids_[c.chunkIndex - p->bChunk_]);
      if (c.fid.cid() != 0) {
        c.fidSet = FidSet;
        ++*nFound;
        break;
      }
      // The page is cached but the chunk has no fid. A read gets FidEmpty, distinct from an
      // uncached page; a write keeps FidNotSet, as if the page were missing.
      if (!write) {
        c.fidSet = FidEmpty;
        break;
      }
    }
  }
  return n;
}

// Every piece lies in the primary fid (index -1) and is known without the cache. With
// dataInPrimaryFid the range is split at 64 KiB: 10 KiB at offset 60 KiB give 4 KiB and 6 KiB.
// Otherwise it stays one piece.
int Shareway::PopulatePrimaryFidChunkInfos(uint64_t offset, uint32_t count,
                                           bool dataInPrimaryFid, ChunkInfo* cInfo,
                                           int nCinfos) {
  int n = 0;
  if (nCinfos <= 0) return 0;
  if (dataInPrimaryFid && offset < PrimaryFidDataBytes) {
    const uint64_t end = std::min<uint64_t>(offset + count, PrimaryFidDataBytes);
    const auto first = static_cast<uint32_t>(end - offset);
    SetPiece(&cInfo[n++], -1, FidSet, offset, first);
    offset = end;
    count -= first;
  }
  if (count > 0 && n < nCinfos) SetPiece(&cInfo[n++], -1, FidSet, offset, count);
  return n;
}

void Shareway::RemoveFid(const NFSFileHandle* fh) {
  if (FidMapHolder* h = fidCache_->Remove(fh)) FreeHolder(h);
}

// Numbers the writes of a cached file from 1; 0 means the file has no holder. The count restarts
// with a new holder.
uint32_t Shareway::IncrementWriteReqId(const NFSFileHandle* fh) {
  FidMapHolder* h = ValidHolder(fh);
  if (h == nullptr) return 0;
  return ++h->writeReqId_;
}

// A true answer for a cached file also records the update, so asking again at once gives false.
// With an interval of 10 and a last update at second 100, second 111 is the first to pass. A write
// numbered at or below the recorded one needs none, and an uncached file gets true each time.
bool Shareway::NeedsMtimeUpdate(const NFSFileHandle* fh, uint32_t reqId) {
  FidMapHolder* h = ValidHolder(fh);
  if (h == nullptr) return true;
  const time_t now = CacheClockNow();
  if (h->timeUpdatedWriteReqId_ >= reqId || now <= h->lastMtimeUpdated_ + MtimeUpdateInterval) {
    return false;
  }
  h->lastMtimeUpdated_ = now;
  h->timeUpdatedWriteReqId_ = reqId;
  return true;
}

void Shareway::SetTimeUpdatedWriteReqId(const NFSFileHandle* fh, uint32_t reqId) {
  FidMapHolder* h = ValidHolder(fh);
  if (h == nullptr) return;
  h->timeUpdatedWriteReqId_ = reqId;
  h->lastMtimeUpdated_ = CacheClockNow();
}

// Copies the template, which need not outlive the call. On false nothing was queued and the handle
// still belongs to the caller.
bool Shareway::CopyAndAddReq(const FidMapReq& tmpl, FidMapRequestHandle* first) {
  // An equal request in flight would lose its callers: the caller asks GetFidMapReq first.
  QORV_ASSERT(GetFidMapReq(tmpl) == nullptr);
  FidMapReq* r = fidMapReqs_.Take();
  if (r == nullptr) return false;
  r->chunkindex = tmpl.chunkindex;
  r->nchunks = tmpl.nchunks;
  r->handle = tmpl.handle;
  r->callers_ = nullptr;
  r->tail_ = nullptr;
  r->AddCaller(first);
  // The request is its own key, so its fields are filled in before it enters the table.
  fidMapReqCache_->Insert(r, r);
  return true;
}

FidMapReq* Shareway::GetFidMapReq(const FidMapReq& tmpl) {
  return fidMapReqCache_->Lookup(const_cast<FidMapReq*>(&tmpl));
}

// The callers are neither answered nor unlinked here. Take the chain off first: once back in the
// pool, the request can be reused and its chain reset.
void Shareway::RemoveFidMapReq(FidMapReq* req) {
  if (FidMapReq* r = fidMapReqCache_->Remove(req)) fidMapReqs_.Give(r);
}

}  // namespace qorv::fs
