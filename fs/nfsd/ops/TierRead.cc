// The tiered read of one READ piece: the read-ahead tracker's step, the token cache (a hit
// reads the clusters at once), on a miss a detached fill of the group and a scan of exactly the
// piece's clusters, then the gateway's locations and one cluster read per consecutive purged
// cluster into the piece's data buffer. A piece whose start the scan shows resident hands its
// leading resident bytes back to the file-server read. A read-ahead window that runs past the
// chunk's end goes on into the next chunk before the piece completes.
#include <algorithm>
#include <new>

#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/ReadAheadTracker.h"
#include "fs/nfsd/cache/TokenCache.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/ReadInternal.h"
#include "fs/nfsd/ops/TierFetches.h"
#include "fs/nfsd/ops/TierGeometry.h"
#include "fs/nfsd/ops/TierRequests.h"

namespace qorv::fs {

namespace tier {

namespace kg = kelvgateway;

struct TierRdWA {
  ReadFileRequestHandle* rh = nullptr;
  uint32_t respCount = 0;       // bytes delivered at the start of the data buffer
  uint32_t retryReadCount = 0;  // or: leading bytes to read from the file server
  uint64_t cOffset = 0;
  uint32_t cCount = 0;  // the piece, cut at the file's end once the scan tells it
  PieceClusters pc;
  NFSFileHandle fsHandle{};  // the chunk handle
  ScanFileClustersResponse scanResp;
  kg::GetVcdLocationsResponse vcdLocResp;
  bool fromCache = false;
  ClusterFrags clusters[kMaxPieceClusters];
  ClusterSlice slices[kMaxPieceClusters];
  uint8_t clusterCnt = 0;
  uint8_t gaurd = 0;  // cluster reads outstanding, plus one while they are being started
  RAWindow ra;
  int svdErr = 0;
  int outcome = 0;         // the tiered read's own result, delivered once read-ahead went out
  int64_t nextChunk = -1;  // a read-ahead into the next chunk: its index
  FidMsg raFid;            // and its fid
  GetFidMapResponse fidMapResp;
  FetchContext fetch;
  ClusterReadWA readClusterWA[kMaxPieceClusters];
};

}  // namespace tier

namespace read {

namespace {

using tier::TierRdWA;

constexpr int kEio = 5;

TierRdWA* AsTier(void* arg) { return static_cast<TierRdWA*>(arg); }

uint64_t PieceFileOffset(const ReadCommonHandle* r, const ChunkInfo& ci) {
  return static_cast<uint64_t>(ci.chunkIndex) * r->fAttr.chunksize + ci.cOffset;
}

// The tiered read's outcome becomes the piece's; exactly once per tiered read.
void DeliverTierRead(TierRdWA* t) {
  const int err = t->outcome;
  ReadFileRequestHandle* rh = t->rh;
  ReadCommonHandle* r = rh->common;
  const ChunkInfo& ci = r->chunks[rh->seqId];
  const uint32_t delivered = t->respCount;
  const uint32_t retry = t->retryReadCount;
  const uint64_t fileSize = t->scanResp.has_filesize() ? t->scanResp.filesize() : UINT64_MAX;
  rh->trWA = nullptr;
  delete t;
  if (err != 0) {
    NFSD_TRACE(Err, r->oncCtx->peer_, "Tier read failed: err %d [nfsfh=%u.%u.%u.%u.%u]", err,
               QORV_FH_ARGS(r->oncCtx->nfsHandle));
    FailRead(r, Shareway::MapErrorToNfsStat3(err));
    GatherAllData(rh);
    return;
  }
  if (retry != 0) {
    // The leading bytes are resident: the file server serves them, the rest of this READ is
    // not read in this call.
    ++rh->tierRounds;
    rh->msgs->req.set_count(retry);
    ResetReadState(rh);
    SendReadMsg(rh, 0);
    return;
  }
  RWBuffers& b = rh->rwBuffers;
  b.iovIn[0] = {b.BufferPointer(0), delivered};
  b.iovInLen = 1;
  b.unCmprsIovStart = 0;
  b.blkIovLen = 0;
  rh->compressed = false;
  r->readCount += delivered;
  if (r->determineEOF == EofLastPiece && rh->seqId == r->nChunkInfos - 1) {
    r->isEOF = PieceFileOffset(r, ci) + delivered >= fileSize;
  }
  GetReadDataCallBack(rh, 0);
}

uint64_t ClustersPerChunk(const TierRdWA* t) {
  return t->rh->common->fAttr.chunksize / tier::kClusterBytes;
}

// Read-ahead moves on into the next chunk, whose fid is t->raFid: the current chunk's tracker
// stops, the next one's starts with its first 2048 clusters counted as prefetched, and every
// group of the next chunk is filled (the first 2048 clusters advised). Read-ahead into the
// chunk after it waits for a reader there.
void ReadAheadNextChunk(TierRdWA* t) {
  OncRpcContext* c = t->rh->oncCtx;
  if (t->raFid.cid() == 0) {
    // The fid cache says no chunk exists there: nothing to read ahead.
    DeliverTierRead(t);
    return;
  }
  NFSFileHandle next{};
  MakeFileHandle(t->raFid, c->nfsHandle.clusterID, &next, 0);
  const uint64_t perChunk = ClustersPerChunk(t);
  const RAWindow w = shareway_->raTrackerCache_->EnterNextChunk(&t->fsHandle, &next, perChunk);
  t->fsHandle = next;
  LaunchReadAheadWindow(shareway_->vcdTokenCache_, c, &t->fsHandle, w, perChunk);
  DeliverTierRead(t);
}

// The answer of the fid-map request for the chunks after the current one. Read-ahead is only
// a prefetch: whatever the answer, the tiered read delivers its own outcome.
void FinishFetchFidsForChunks(void* arg, int err) {
  TierRdWA* t = AsTier(arg);
  OncRpcContext* c = t->rh->oncCtx;
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_,
               "FinishFetchFidsForChunks: read-ahead ends, err=%d chunk=%lld "
               "[nfsfh=%u.%u.%u.%u.%u]",
               err, static_cast<long long>(t->nextChunk), QORV_FH_ARGS(c->nfsHandle));
    DeliverTierRead(t);
    return;
  }
  if (!AcceptNextChunkFids(shareway_, &c->nfsHandle, static_cast<uint64_t>(t->nextChunk),
                           t->fidMapResp, &t->raFid)) {
    NFSD_TRACE(Debug, c->peer_, "No fid for chunk %lld: read-ahead ends",
               static_cast<long long>(t->nextChunk));
    DeliverTierRead(t);
    return;
  }
  ReadAheadNextChunk(t);
}

// The tiered read ends with err. Read-ahead goes out before the piece completes: the fills
// run detached, but a window that runs past the chunk's end first needs the next chunk's fid,
// from the fid cache or a fid-map request, and the piece completes after it.
void FinishTierRead(TierRdWA* t, int err) {
  t->outcome = err;
  ReadCommonHandle* r = t->rh->common;
  OncRpcContext* c = r->oncCtx;
  const uint64_t perChunk = ClustersPerChunk(t);
  const bool needsNext =
      t->ra.count != 0 && perChunk != 0 &&
      LaunchReadAheadWindow(shareway_->vcdTokenCache_, c, &t->fsHandle, t->ra, perChunk);
  if (!needsNext || err != 0) {
    DeliverTierRead(t);
    return;
  }
  t->nextChunk = r->chunks[t->rh->seqId].chunkIndex + 1;
  if (shareway_->GetFidMsg(&c->nfsHandle, t->nextChunk, &t->raFid)) {
    ReadAheadNextChunk(t);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Read-ahead asks the fids of chunks %lld.. (fid=%u.%u.%u)",
             static_cast<long long>(t->nextChunk), c->nfsHandle.cid, c->nfsHandle.cinum,
             c->nfsHandle.uniq);
  tier::FetchChunkFids(c, &c->nfsHandle, static_cast<uint64_t>(t->nextChunk), &t->fidMapResp,
                       FinishFetchFidsForChunks, t);
}

void CompleteTierRead(void* arg, int err) {
  TierRdWA* t = AsTier(arg);
  if (err != 0) t->svdErr = err;
  if (--t->gaurd != 0) return;
  if (t->svdErr == 0) {
    uint32_t n = 0;
    for (uint8_t i = 0; i < t->clusterCnt; ++i) n += t->slices[i].len;
    t->respCount = std::min<uint32_t>(n, t->cCount);
  }
  FinishTierRead(t, t->svdErr);
}

// The piece's end within the file, once a scan tells the file's size: the tier's zero fill
// past the end is never handed out as data.
void CutAtFileEnd(TierRdWA* t) {
  if (!t->scanResp.has_filesize()) return;
  ReadCommonHandle* r = t->rh->common;
  const uint64_t at = PieceFileOffset(r, r->chunks[t->rh->seqId]);
  const uint64_t size = t->scanResp.filesize();
  if (at >= size) {
    t->cCount = 0;
  } else if (size - at < t->cCount) {
    t->cCount = static_cast<uint32_t>(size - at);
  }
}

void ReadClusters(void* arg, int err) {
  TierRdWA* t = AsTier(arg);
  OncRpcContext* c = t->rh->oncCtx;
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_, "GetVcdLocations for fid:%u.%u.%u failed. err: %d",
               t->fetch.chunkFid.cid(), t->fetch.chunkFid.cinum(), t->fetch.chunkFid.uniq(), err);
    FinishTierRead(t, err);
    return;
  }
  if (!t->fromCache && CheckLocationReply(t->scanResp, t->vcdLocResp) != 0) {
    FinishTierRead(t, kEio);
    return;
  }
  CutAtFileEnd(t);
  if (t->cCount == 0) {
    FinishTierRead(t, 0);  // past the file's end: nothing
    return;
  }
  if (tier::SelectPurgedClusters(t->scanResp, t->vcdLocResp, t->cOffset, t->cCount, t->clusters,
                                 &t->clusterCnt) != 0 ||
      t->clusterCnt == 0) {
    FinishTierRead(t, kEio);
    return;
  }
  tier::LayClusterSlices(t->cOffset, t->cCount, t->clusterCnt, t->slices);
  t->fetch.accessExpiry = t->vcdLocResp.accesstokenexpirytime();
  t->fetch.locExpiry = t->scanResp.vcdtokenexpirytime();
  t->fetch.locToken = &t->scanResp.vcdlocationtoken();
  t->gaurd = static_cast<uint8_t>(t->clusterCnt + 1);
  uint8_t* base = t->rh->rwBuffers.BufferPointer(0);
  for (uint8_t i = 0; i < t->clusterCnt; ++i) {
    tier::ClusterReadWA* w = &t->readClusterWA[i];
    w->user = &t->fetch;
    w->peer = c->peer_;
    const tier::ClusterSlice& s = t->slices[i];
    // The cluster's location entry: the i-th purged cluster's, as the selection took them.
    ReadClusterFromFrags(w, tier::TierFetchOps(), *t->clusters[i].record,
                         t->vcdLocResp.vcdlocationinfo(i), t->vcdLocResp, s.inClusterOff, s.len,
                         iovec{base + s.dstOff, s.len}, CompleteTierRead, t);
  }
  CompleteTierRead(t, 0);  // the extra count: completes even when every read is done
}

void FindOffloadedClusters(void* arg, int err) {
  TierRdWA* t = AsTier(arg);
  OncRpcContext* c = t->rh->oncCtx;
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_, "Scan clusters failed. Fid:%u.%u.%u off:%llu len:%u err: %d",
               t->fetch.chunkFid.cid(), t->fetch.chunkFid.cinum(), t->fetch.chunkFid.uniq(),
               static_cast<unsigned long long>(t->cOffset), t->cCount, err);
    FinishTierRead(t, err);
    return;
  }
  if (tier::CheckPieceScan(t->scanResp, t->pc) != 0) {
    FinishTierRead(t, kEio);
    return;
  }
  if (t->scanResp.clusters_size() > 0) {
    NFSD_TRACE(Debug, c->peer_, "firstClst:%u respFirstClst:%u", static_cast<unsigned>(t->pc.first),
               static_cast<unsigned>(t->scanResp.clusters(0).idx()));
  }
  const tier::ScanVerdict v = tier::JudgeScan(t->scanResp, t->cOffset, t->cCount);
  if (!v.locate) {
    t->retryReadCount = v.retryCount;
    FinishTierRead(t, 0);
    return;
  }
  tier::ClusterFillOps().locate(&t->fsHandle, c, t->scanResp, &t->vcdLocResp, ReadClusters, t);
}

}  // namespace

bool TierKnowsPurged(ReadFileRequestHandle* rh) {
  ReadCommonHandle* r = rh->common;
  const ChunkInfo& ci = r->chunks[rh->seqId];
  if (ci.chunkIndex < 0 || ci.fidSet != FidSet || ci.cCount == 0) return false;
  NFSFileHandle chunk{};
  MakeFileHandle(ci.fid, r->oncCtx->nfsHandle.clusterID, &chunk, 0);
  const tier::PieceClusters pc = tier::ClustersOfPiece(ci.cOffset, ci.cCount);
  return shareway_->vcdTokenCache_->IsPurged(&chunk, pc.first, pc.count,
                                             TokenUidOf(r->oncCtx));
}

void StartTierRead(ReadFileRequestHandle* rh) {
  ReadCommonHandle* r = rh->common;
  OncRpcContext* c = r->oncCtx;
  const ChunkInfo& ci = r->chunks[rh->seqId];
  QORV_ASSERT(ci.cCount != 0);
  QORV_ASSERT(rh->trWA == nullptr);
  if (rh->rwBuffers.rwBufsAllocd == 0) {
    ReadWriteBuffer* got[1] = {};
    if (!ReadWriteBuffer::AllocObjects(1, got, nullptr)) {
      SendReadMsg(rh, 0);  // the file-server read waits at the pool's bound
      return;
    }
    rh->rwBuffers.buffers[0] = got[0];
    rh->rwBuffers.rwBufsAllocd = 1;
  }
  TierRdWA* t = new (std::nothrow) TierRdWA();
  QORV_ASSERT(t != nullptr);  // as with the pooled handles, no memory is fatal
  rh->trWA = t;
  t->rh = rh;
  t->cOffset = ci.cOffset;
  t->cCount = ci.cCount;
  t->pc = tier::ClustersOfPiece(ci.cOffset, ci.cCount);
  NFSD_TRACE(Debug, c->peer_, "Tier read for offset: %llu count: %u",
             static_cast<unsigned long long>(ci.cOffset), ci.cCount);
  MakeFileHandle(ci.fid, c->nfsHandle.clusterID, &t->fsHandle, 0);
  t->fetch.ctx = c;
  t->fetch.nfsHandle = &c->nfsHandle;
  t->fetch.chunkFid = ci.fid;
  t->ra = shareway_->raTrackerCache_->Step(&t->fsHandle, t->pc.first, t->pc.count);
  VcdTokenCache* tokens = shareway_->vcdTokenCache_;
  if (tokens->GetTokenInfo(&t->fsHandle, t->pc.first, t->pc.count, TokenUidOf(c), &t->scanResp,
                           &t->vcdLocResp) == 0) {
    t->fromCache = true;
    ReadClusters(t, 0);
    return;
  }
  tokens->FillTokenInfo(c, &t->fsHandle, t->pc.first, true);
  tier::ClusterFillOps().scan(&t->fsHandle, c, ci.fid, t->pc.first, t->pc.count, &t->scanResp,
                              FindOffloadedClusters, t);
}

}  // namespace read

}  // namespace qorv::fs
