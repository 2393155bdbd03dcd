// READ of a regular file: the count capped at 128 KiB, the file's data-path attributes (cached,
// or read with a getattr), the range cut into at most three pieces along its chunks and the
// primary fid's first 64 KiB, chunk fids from the fid cache or from coalesced fid-map requests
// of ten chunks, one file-server read per piece in parallel, the end-of-file flag, and a reply
// whose data goes out as the pieces' buffers. Verification and decoding of a piece's data are
// in ReadData.cc.
//
// ".dfs_attributes" is answered from its text (ops/AttrFiles.cc). Pieces whose data lies in
// a tier are read from it (ops/TierRead.cc).
#include <cstring>

#include "fs/common/stats/stats.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/RecyclePool.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/ReadInternal.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace read {

namespace {

using ops::ReplyClass;

constexpr uint32_t kMaxReadCount = 131072;
// One value serves as the request's nchunks, the alignment of a page's first chunk and the limit
// on the fids a reply may bring, so a change here moves all three together.
constexpr uint32_t kFidPageChunks = FidsPerPage;
constexpr int kStatusStale = 116;
constexpr int kStatusPurged = 20023;
// Resident prefixes handed back by tiered reads before "purged" ends the piece.
constexpr uint8_t kMaxTierRounds = 2;
constexpr uint16_t kReadProcMC = FileReadMCProc;  // 122
constexpr uint16_t kReadProcOld = FileReadProc;   // 22
constexpr uint32_t kMaxCompressorType = 3;        // ZLIB

// The outcomes of a fid-map reply without fids.
constexpr int kFidMapHole = -1;
// These two share one int with 0 (a page of fids came) and with the error and status codes that
// GetDataFidMap takes, so a new outcome must stay apart from all of them.
constexpr int kFidMapPastEnd = -2;

// Holes go out from here: never written.
alignas(kPageBytes) const uint8_t kZeros[kDataBufferBytes] = {};

// Message records, made once and used again by every READ.
RecyclePool<ReadPieceMsgs> pieceMsgs;
RecyclePool<ReadAttrMsgs> attrMsgs;

// A record comes back from the pool with the contents of the READ that used it last, so both
// messages are cleared on the way out. Protobuf's Clear keeps the memory of the fields, which is
// what makes the reuse worthwhile.
ReadPieceMsgs* TakePieceMsgs() {
  ReadPieceMsgs* m = pieceMsgs.Take();
  QORV_ASSERT(m != nullptr);
  m->req.Clear();
  m->resp.Clear();
  return m;
}

ReadAttrMsgs* TakeAttrMsgs() {
  ReadAttrMsgs* m = attrMsgs.Take();
  QORV_ASSERT(m != nullptr);
  m->req.Clear();
  m->resp.Clear();
  return m;
}

// Clearing the pointer makes a second call do nothing. The getattr callbacks, the stale restart
// and ReadReplySent can therefore each call this without knowing whether the record is still held.
void GiveAttrMsgs(ReadCommonHandle* r) {
  if (r->attr == nullptr) return;
  attrMsgs.Give(r->attr);
  r->attr = nullptr;
}

// Gives back what the piece still owns. After GatherAllData has moved the buffers to the READ, the
// piece's description is empty and Release returns nothing, so the gathered data outlives the
// piece.
void FreePiece(ReadFileRequestHandle* rh) {
  rh->rwBuffers.Release();
  if (rh->cipherBuf != nullptr) ReadWriteBuffer::FreeObject(rh->cipherBuf);
  rh->cipherBuf = nullptr;
  if (rh->msgs != nullptr) pieceMsgs.Give(rh->msgs);
  rh->msgs = nullptr;
  ReadFileRequestHandle::FreeObject(rh);
}

// Only buffers counted in rwBufsAllocd go back to the pool. A hole's entry points at kZeros with a
// count of 0, so the zero area is never handed to the pool.
void ReleaseGathered(ReadCommonHandle* r) {
  for (RWBuffers& b : r->rwBuffers) b.Release();
}

uint64_t PeerOf(const BaseHandle* h) { return ops::PeerOf(h->fsBinding); }

// ---- Replies ------------------------------------------------------------------------------

// The completion of every READ reply: the context, the buffers, the handles.
void ReadReplySent(void* handle, int err) {
  auto* r = As<ReadCommonHandle>(handle);
  // The trace reads the peer from the context, so it has to come before FreeOncObject. The
  // gathered buffers are held until this completion because the reply's data entries point
  // straight into them.
  NFSD_TRACE(Debug, r->oncCtx->peer_, "Read ReplySent: err=%d", err);
  Shareway::FreeOncObject(r->oncCtx);
  ReleaseGathered(r);
  if (r->readHandle != nullptr) FreePiece(r->readHandle);
  r->readHandle = nullptr;
  GiveAttrMsgs(r);
  ReadCommonHandle::FreeObject(r);
}

// The error reply: the status with the post-op attributes absent.
void SendReadErrorNoAttr(ReadCommonHandle* r) {
  // The status is not set here: the caller must have put it in the result already, through
  // FailRead or directly.
  READ3res& res = ResultOf(r);
  res.resfail.file_attributes.attributes_follow = FALSE;
  ops::Reply(r, &res, &r->rpcWA, ReadReplySent);
}
void SendReadErrorCB(void* handle, int) { SendReadErrorNoAttr(As<ReadCommonHandle>(handle)); }

// ---- Attributes ---------------------------------------------------------------------------

void DoRead(ReadCommonHandle* r);
void ReadGetAttrCallBack(void* handle, int err);

void SendReadGetAttrMsg(void* handle, int code) {
  auto* r = As<ReadCommonHandle>(handle);
  ops::SendStep(r, code, &r->oncCtx->nfsHandle, SendReadGetAttrMsg, ReadGetAttrCallBack,
                GetattrProc, &r->attr->req, &r->attr->resp, &r->rpcWA);
}

// The attribute getattr of either kind: true when it answered with attributes (in r->attr);
// false when the READ was answered or the getattr went on to another replica.
bool AttrReplyUsable(ReadCommonHandle* r, int err, const char* who, CallbackFunc* resend) {
  OncRpcContext* c = r->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  // After a transport error the response holds no answer, so its status is not read; it counts as
  // 0 and the sorting rests on err alone.
  const int status = err == 0 ? r->attr->resp.status() : 0;
  const uint64_t peer = PeerOf(r);
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      if (r->attr->resp.has_attr()) return true;
      NFSD_TRACE(Err, c->peer_,
                 "ReadGetAttrCallBack: has_attr() == false [nfsfh=%u.%u.%u.%u.%u] "
                 "fs=%d.%d.%d.%d:%d",
                 QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
      FailRead(r, NFS3ERR_SERVERFAULT);
      return false;
    case ReplyClass::StatusError:
      NFSD_TRACE(Err, c->peer_, "%s: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", who,
                 status, QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
      FailRead(r, Shareway::MapErrorToNfsStat3(status));
      return false;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_, "%s: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             who, strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*fh),
             QORV_PEER_ARGS(peer));
  // An internal code ends the getattr with a mapped status. What is left goes to TryNextReplica,
  // which carries on through resend and leaves the result's status at NFS3_OK.
  if (IsQorvNFSError(err)) {
    FailRead(r, Shareway::MapErrorToNfsStat3(err));
    return false;
  }
  shareway_->TryNextReplica(fh, r, resend, status, false, err);
  return false;
}

void ReadGetAttrCallBack(void* handle, int err) {
  auto* r = As<ReadCommonHandle>(handle);
  if (!AttrReplyUsable(r, err, "ReadGetAttrCallBack", SendReadGetAttrMsg)) {
    // A false from AttrReplyUsable has two meanings, and the status tells them apart. A recorded
    // failure is answered now; NFS3_OK means another replica is being asked, so the messages must
    // stay with the READ.
    if (ResultOf(r).status != NFS3_OK) {
      GiveAttrMsgs(r);
      SendReadErrorNoAttr(r);
    }
    return;
  }
  const AttrMsg& a = r->attr->resp.attr();
  shareway_->AddFileAttr(&r->oncCtx->nfsHandle, a, nullptr, &r->fAttr);
  r->determineEOF = EofDecided;
  r->isEOF = a.size() <= r->offset + r->readCount;
  GiveAttrMsgs(r);
  DoRead(r);
}

// The start of a READ, and its restart after a stale file id.
void ReadRequestHandler(void* handle, int) {
  auto* r = As<ReadCommonHandle>(handle);
  OncRpcContext* c = r->oncCtx;
  // Both routes lead to DoRead with fAttr filled: at once when the attributes are cached,
  // otherwise from ReadGetAttrCallBack after the reply.
  if (shareway_->GetFileAttr(&c->nfsHandle, &r->fAttr)) {
    DoRead(r);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Read: Attr not found: Doing a GetAttr");
  r->attr = TakeAttrMsgs();
  Shareway::PopulateFidMsg(r->attr->req.mutable_node(), &c->nfsHandle);
  SendReadGetAttrMsg(r, 0);
}

// ---- Pieces -------------------------------------------------------------------------------

void ReadFileResponseCallBack(void* handle, int err);
void SendReadRequests(ReadCommonHandle* r);

// The restart of a piece that waited at the data pool's bound.
void SendReadMsgRestart(void* handle, int) { SendReadMsg(handle, 0); }

// Starts piece i. Whatever happens to it, the piece has to reach GatherAllData once, because that
// function answers the READ when the number of arrivals equals nChunkInfos: a lost piece would
// leave the call without a reply, and one counted twice would answer too early.
void SendReadRequest(ReadCommonHandle* r, int i) {
  OncRpcContext* c = r->oncCtx;
  ChunkInfo& ci = r->chunks[i];
  auto* rh = ReadFileRequestHandle::AllocObject(ReadFileRequestProcId);
  rh->common = r;
  rh->seqId = static_cast<uint8_t>(i);
  rh->oncCtx = c;
  rh->msgs = TakePieceMsgs();
  rh->bufWait.restartCb = SendReadMsgRestart;
  rh->bufWait.cbarg = static_cast<BaseHandle*>(rh);
  Export* e = shareway_->GetExport(c->nfsHandle.clusterID);
  // The failure goes through the piece's own response callback instead of a direct error reply, so
  // the piece is still counted while its siblings are in flight.
  if (e == nullptr) {
    ReadFileResponseCallBack(static_cast<BaseHandle*>(rh), QORV_ERR_STALE);
    return;
  }
  // Every piece counts towards the re-probe of the newer procedures, holes included.
  ops::CountOlderDataProc(e);
  const unsigned po = static_cast<unsigned>(ci.cOffset);
  if (ci.fidSet == FidEOF || ci.fidSet == FidEmpty) {
    if (ci.fidSet == FidEOF) {
      NFSD_TRACE(Debug, c->peer_,
                 "Sending Read (past EOF): o=%u:c=%u (abs o=%lu:c=%lu) (fid=%u.%u.%u)", po,
                 ci.cCount, r->offset, static_cast<unsigned long>(r->count), ci.fid.cid(),
                 ci.fid.cinum(), ci.fid.uniq());
    } else {
      NFSD_TRACE(Debug, c->peer_, "Sending Read (holey): o=%u:c=%u (abs o=%lu:c=%lu)", po,
                 ci.cCount, r->offset, static_cast<unsigned long>(r->count));
    }
    // No request is sent for a hole or a piece past the end. The cleared response with status 0
    // stands in for the file server's answer, and PieceArrived then picks the byte count from
    // fidSet: cCount for a hole, 0 past the end.
    rh->msgs->resp.set_status(0);
    ReadFileResponseCallBack(static_cast<BaseHandle*>(rh), 0);
    return;
  }
  ReadFileRequest& q = rh->msgs->req;
  q.set_needrespattrs(true);
  q.set_isremote(true);
  // The client address fills the upper 32 bits and the uid the lower 32: ClientIp() 2 with uid
  // 1000 gives 0x00000002000003E8. A call without Unix credentials counts as uid 0.
  const uint32_t uid = c->aup != nullptr ? c->aup->aup_uid : 0;
  q.set_clientid((static_cast<uint64_t>(c->ClientIp()) << 32) | uid);
  // Index -1 marks data in the file's primary fid, read with the file's own handle. A chunk has
  // its own fid in the request, while fileHandle gets just the cluster and cid, which serve the
  // binding lookup and the failover.
  if (ci.chunkIndex == -1) {
    Shareway::PopulateFidMsg(q.mutable_fid(), &c->nfsHandle);
    rh->fileHandle = c->nfsHandle;
  } else {
    *q.mutable_fid() = ci.fid;
    MakePartialHandle(c->nfsHandle.clusterID, ci.fid.cid(), &rh->fileHandle);
  }
  q.set_offset(ci.cOffset);
  q.set_count(ci.cCount);
  if (ci.chunkIndex != -1 && TierKnowsPurged(rh)) {
    StartTierRead(rh);  // the token cache knows: the file server would only say purged
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Sending Read: o=%u:c=%u (abs o=%lu:c=%lu) (fid=%u.%u.%u)", po,
             ci.cCount, r->offset, static_cast<unsigned long>(r->count), q.fid().cid(),
             q.fid().cinum(), q.fid().uniq());
  SendReadMsg(static_cast<BaseHandle*>(rh), 0);
}

void SendReadRequests(ReadCommonHandle* r) {
  // Copied because the loop's last test runs after the last send, when r may already have been
  // answered and released.
  const int n = r->nChunkInfos;
  for (int i = 0; i < n; ++i) {
    ChunkInfo& ci = r->chunks[i];
    // Whatever is neither a hole nor past the end has its fid by now. PieceArrived takes a byte
    // count from the reply only for FidSet, so another value left here would make it drop the
    // data.
    if (ci.fidSet != FidEmpty && ci.fidSet != FidEOF) ci.fidSet = FidSet;
  }
  // A piece may complete inside its send (holes, no export): the READ may be answered
  // within the last one, so nothing of it is touched after that.
  for (int i = 0; i < n; ++i) SendReadRequest(r, i);
}

// ---- Chunk fids ---------------------------------------------------------------------------

void GetFidMapResponseCallBack(void* handle, int err);

void SendGetFidMapMsg(void* handle, int code) {
  auto* f = As<GetFidMapRequestHandle>(handle);
  ops::SendStep(f, code, &f->fh, SendGetFidMapMsg, GetFidMapResponseCallBack, GetFidMapProc,
                &f->req, &f->resp, &f->rpcWA);
}

// Fills every waiting READ's pieces that asked for this page: from the page, or with status.
void PopulateFids(GetFidMapRequestHandle* first, const FidMap* page, FidStatus status) {
  // Taken from the READ whose request leads the chain, and copied to each READ that joined it. A
  // caller passing FidError must therefore have run FailRead on first->common before; otherwise
  // the joined READs would go on with status OK and no fids.
  const nfsstat3 remembered = ResultOf(first->common).status;
  const int fidCount = first->resp.fid_size();
  const bool eof = first->resp.eof();
  for (FidMapRequestHandle* h = first; h != nullptr; h = h->next) {
    auto* g = static_cast<GetFidMapRequestHandle*>(h);
    ReadCommonHandle* r = g->common;
    for (int i = 0; i < r->nChunkInfos; ++i) {
      ChunkInfo& ci = r->chunks[i];
      // seqIds ties a piece to the request that fetches its page. With pieces 0 and 1 on one page
      // and piece 2 on the next, seqIds is 0, 0, 2, and the answer with seqNum 0 fills the first
      // two. A piece found in the cache never had its entry set, so the FidSet test has to keep it
      // out.
      if (ci.fidSet == FidSet || r->seqIds[i] != g->seqNum) continue;
      // The count is kept in pieces, not requests, so one page that serves two pieces takes two
      // off.
      --r->nFidsToWaitFor;
      if (page == nullptr) {
        ci.fidSet = status;
        if (status == FidError) ResultOf(r).status = remembered;
        continue;
      }
      // With pages of ten chunks, chunk 23 lies in the page starting at 20 and uses slot 3.
      const int64_t slot = ci.chunkIndex - page->bChunk_;
      ci.fid = page->fids_[slot];
      // If the reply brought three fids and said eof, slots 3 and up lie past the end of the file.
      // Any other slot whose cid is 0 is a hole, which reads as zeros.
      if (slot >= fidCount && eof) {
        ci.fidSet = FidEOF;
      } else {
        ci.fidSet = ci.fid.cid() != 0 ? FidSet : FidEmpty;
      }
    }
  }
}

// Every READ on the chain goes on: still waiting, its pieces, or its error reply.
void DispatchGetFidMapCalls(GetFidMapRequestHandle* first) {
  FidMapRequestHandle* next = nullptr;
  for (FidMapRequestHandle* h = first; h != nullptr; h = next) {
    // Read before FreeObject, which gives back the handle that holds the link. The whole chain is
    // freed here, its first element included, so the callers must not touch their handle
    // afterwards.
    next = h->next;
    auto* g = static_cast<GetFidMapRequestHandle*>(h);
    ReadCommonHandle* r = g->common;
    GetFidMapRequestHandle::FreeObject(g);
    // A READ that spans two pages is passed over until its other request completes, even when this
    // one failed: that request still points at the READ, so answering now would release it too
    // early.
    if (r->nFidsToWaitFor > 0) {
      NFSD_TRACE(Debug, r->oncCtx->peer_, "Read: Wait for more fids: %d", r->nFidsToWaitFor);
      continue;
    }
    if (ResultOf(r).status == NFS3_OK) {
      SendReadRequests(r);
    } else {
      SendReadErrorNoAttr(r);
    }
  }
}

void GetDataFidMap(GetFidMapRequestHandle* f, int outcome) {
  OncRpcContext* c = f->common->oncCtx;
  if (outcome == 0) {
    FidMap* page = shareway_->CreateNewFidPage(f->resp, f->chunkIndex);
    if (page == nullptr) {
      // Must come before PopulateFids, which copies this status to the other READs on the chain.
      FailRead(f->common, NFS3ERR_SERVERFAULT);
      PopulateFids(f, nullptr, FidError);
    } else {
      for (const SnapMapEntry& s : f->resp.snapmap()) {
        shareway_->insertSnapMap(f->fh.clusterID, s.snapcid(), s.rwcid());
      }
      // The waiting READs copy their fids out before AddFid gets the page, so they do not depend
      // on what the cache then does with it.
      PopulateFids(f, page, FidSet);
      shareway_->AddFid(&f->fh, page);
    }
  } else if (outcome == kFidMapHole) {
    PopulateFids(f, nullptr, FidEmpty);
  } else if (outcome == kFidMapPastEnd) {
    PopulateFids(f, nullptr, FidEOF);
  } else {
    const uint64_t peer = PeerOf(f);
    NFSD_TRACE(Err, c->peer_, "GetFidMap GetData: err=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               outcome, QORV_FH_ARGS(f->fh), QORV_PEER_ARGS(peer));
    // For an internal code the callers have already recorded a status. For a file server's status
    // this may be the second FailRead, which changes nothing because the first status stays.
    if (!IsQorvNFSError(outcome)) {
      FailRead(f->common, Shareway::MapErrorToNfsStat3(outcome));
      NFSD_TRACE(Err, c->peer_,
                 "GetFidMap GetData: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", outcome,
                 QORV_FH_ARGS(f->fh), QORV_PEER_ARGS(peer));
    }
    PopulateFids(f, nullptr, FidError);
  }
  DispatchGetFidMapCalls(f);
}

void GetFidMapResponseCallBack(void* handle, int err) {
  auto* f = As<GetFidMapRequestHandle>(handle);
  OncRpcContext* c = f->common->oncCtx;
  const int status = err == 0 ? f->resp.status() : 0;
  const uint64_t peer = PeerOf(f);
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      // The request leaves the in-flight list before its chain is answered. A READ that found it
      // there afterwards would join a chain already dispatched and never get its fids. It also has
      // to happen while f still exists, since GetDataFidMap frees it.
      shareway_->RemoveFidMapReq(f->fReq);
      NFSD_TRACE(Debug, c->peer_, "FidMap fid count=%d", f->resp.fid_size());
      if (f->resp.fid_size() > static_cast<int>(kFidPageChunks)) {
        // More fids than the page asked for: the reply is not used.
        FailRead(f->common, NFS3ERR_IO);
        GetDataFidMap(f, QORV_ERR_SERVERFAULT);
      } else if (f->resp.fid_size() > 0) {
        GetDataFidMap(f, 0);
      } else {
        // A reply without fids speaks for the whole page: past the end with eof, a hole without
        // it. Neither is put in the fid cache, so a later READ asks again.
        GetDataFidMap(f, f->resp.eof() ? kFidMapPastEnd : kFidMapHole);
      }
      return;
    case ReplyClass::StatusError:
      shareway_->RemoveFidMapReq(f->fReq);
      FailRead(f->common, Shareway::MapErrorToNfsStat3(status));
      NFSD_TRACE(Err, c->peer_,
                 "GetFidMap Response: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", status,
                 QORV_FH_ARGS(f->fh), QORV_PEER_ARGS(peer));
      GetDataFidMap(f, status);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "GetFidMap Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(f->fh),
             QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    FailRead(f->common, Shareway::MapErrorToNfsStat3(err));
    shareway_->RemoveFidMapReq(f->fReq);
    GetDataFidMap(f, err);
    return;
  }
  // The request stays on the in-flight list while another replica is tried, so READs that arrive
  // meanwhile can still join it.
  shareway_->TryNextReplica(&f->fh, f, SendGetFidMapMsg, status, false, err);
}

// One fid-map request for the page starting at chunk p, or a place among the callers of an
// equal request in flight.
void CreateFidMapRequest(ReadCommonHandle* r, uint8_t seq, int64_t p) {
  OncRpcContext* c = r->oncCtx;
  auto* f = GetFidMapRequestHandle::AllocObject(GetFidMapRequestProcId);
  f->common = r;
  f->oncCtx = c;
  f->fh = c->nfsHandle;
  f->seqNum = seq;
  f->chunkIndex = p;
  Shareway::PopulateFidMsg(f->req.mutable_primaryfid(), &f->fh);
  f->req.set_chunkindex(static_cast<uint64_t>(p));
  f->req.set_nchunks(kFidPageChunks);
  FidMapReq tmpl;
  tmpl.chunkindex = static_cast<uint64_t>(p);
  tmpl.nchunks = kFidPageChunks;
  tmpl.handle = f->fh;
  // Equal means the same file handle, first chunk and chunk count. The handle f is then never
  // sent: it only holds this READ's place on the chain and is filled and freed together with the
  // request's first handle.
  if (FidMapReq* inFlight = shareway_->GetFidMapReq(tmpl)) {
    NFSD_TRACE(Debug, c->peer_, "GetFidMapRequest: found existing request");
    inFlight->AddCaller(f);
    return;
  }
  // The request was neither listed nor sent, so its failure is delivered here through the same two
  // steps as a reply. That keeps nFidsToWaitFor right when the READ also waits for another page.
  if (!shareway_->CopyAndAddReq(tmpl, f)) {
    FailRead(r, NFS3ERR_SERVERFAULT);
    PopulateFids(f, nullptr, FidError);
    DispatchGetFidMapCalls(f);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "GetFidMapRequest: start=%u, num=%d (fid=%u.%u.%u)",
             static_cast<unsigned>(p), static_cast<int>(kFidPageChunks), f->fh.cid, f->fh.cinum,
             f->fh.uniq);
  SendGetFidMapMsg(static_cast<BaseHandle*>(f), 0);
}

void GetFidMap(ReadCommonHandle* r) {
  OncRpcContext* c = r->oncCtx;
  r->nChunkInfos = static_cast<uint8_t>(shareway_->GetFids(
      &c->nfsHandle, r->offset, r->count, r->fAttr.chunksize, r->chunks,
      ReadCommonHandle::MaxPieces, &r->nFidsInCache, r->fAttr.dataInPrimaryFid, false));
  // Set before any request goes out, because PopulateFids counts it down and may do so inside the
  // first send.
  r->nFidsToWaitFor = static_cast<uint8_t>(r->nChunkInfos - r->nFidsInCache);
  if (r->nFidsToWaitFor == 0) {
    SendReadRequests(r);
    return;
  }
  // The requests are decided first: one may complete inside its send, and the READ may then
  // be answered within the last one.
  struct Want {
    uint8_t seq;
    int64_t page;
  } wants[ReadCommonHandle::MaxPieces];
  int nWants = 0;
  for (int i = 0; i < r->nChunkInfos; ++i) {
    if (r->chunks[i].fidSet == FidSet) continue;
    // Rounds down to the page's first chunk: with ten chunks to a page, 23 gives 20 and 9 gives 0.
    // READs at different offsets thus ask for identical pages and can share a request.
    const int64_t p = (r->chunks[i].chunkIndex / kFidPageChunks) * kFidPageChunks;
    // Comparing with the previous entry is enough, because the pieces run in file order and those
    // of one page are neighbours.
    if (nWants > 0 && wants[nWants - 1].page == p) {
      NFSD_TRACE(Debug, c->peer_, "GetFidMapRequest: Same as prior request: %u",
                 static_cast<unsigned>(p));
      r->seqIds[i] = wants[nWants - 1].seq;
      continue;
    }
    r->seqIds[i] = static_cast<uint8_t>(i);
    wants[nWants++] = {static_cast<uint8_t>(i), p};
  }
  for (int k = 0; k < nWants; ++k) CreateFidMapRequest(r, wants[k].seq, wants[k].page);
}

// ---- Planning -----------------------------------------------------------------------------

void ComposeReadResponse(ReadFileRequestHandle* rh, ReadCommonHandle* r);

void DoRead(ReadCommonHandle* r) {
  const FileAttr& a = r->fAttr;
  // Without bytes to read there are no pieces, so no handle is passed and the reply is composed at
  // once.
  if (r->count == 0) {
    ComposeReadResponse(nullptr, r);
    return;
  }
  // A file without chunks, or a range wholly inside the primary fid's 64 KiB, needs no fid map. At
  // offset 60000 a count of 5536 ends exactly at 65536 and takes this path; 5537 goes through
  // GetFidMap. The sum cannot wrap, since ReadFile has shortened the count.
  if (a.dataInPrimaryFid &&
      (a.chunksize == 0 ||
       (r->offset < PrimaryFidDataBytes && r->offset + r->count <= PrimaryFidDataBytes))) {
    if (r->determineEOF == EofUnknown) r->determineEOF = EofPrimaryFid;
    r->nChunkInfos = static_cast<uint8_t>(Shareway::PopulatePrimaryFidChunkInfos(
        r->offset, r->count, true, r->chunks, ReadCommonHandle::MaxPieces));
    SendReadRequests(r);
    return;
  }
  if (r->determineEOF == EofUnknown) {
    // With chunks of 1048576 bytes, a read of 65536 at offset 0 ends inside a chunk and the last
    // piece's reply settles the end of file. At offset 983040 it ends exactly on the boundary,
    // where a chunk's own end does not tell whether another chunk follows, so GatherAllData asks
    // for the file size.
    const bool endsInChunk = a.chunksize == 0 || (r->offset + r->count) % a.chunksize != 0;
    r->determineEOF = endsInChunk ? EofLastPiece : EofGetattr;
  }
  GetFidMap(r);
}

// ---- The answer for a piece ---------------------------------------------------------------

// A reply with status 0: the piece's bytes, read or made.
void PieceArrived(ReadFileRequestHandle* rh) {
  ReadCommonHandle* r = rh->common;
  const ChunkInfo& ci = r->chunks[rh->seqId];
  const ReadFileResponse& resp = rh->msgs->resp;
  // Stays 0 for a piece past the end of the file, which then takes the path without data below.
  uint32_t count = 0;
  if (ci.fidSet == FidEmpty) {
    count = ci.cCount;
  } else if (ci.fidSet == FidSet) {
    count = resp.count();
    if (count > ci.cCount) {
      // More than asked for: nothing of it is used.
      NFSD_TRACE(Err, r->oncCtx->peer_, "Read: reply count %u above the request's %u [nfsfh=%u.%u.%u.%u.%u]",
                 count, ci.cCount, QORV_FH_ARGS(r->oncCtx->nfsHandle));
      FailRead(r, NFS3ERR_IO);
      // A true return means the drain has taken over and will run the callback itself. Running it
      // here as well would count the piece twice.
      if (!DrainReplyData(rh, GetReadDataCallBack)) GetReadDataCallBack(rh, 0);
      return;
    }
  }
  r->readCount += count;
  if (r->determineEOF == EofPrimaryFid) {
    NFSD_TRACE(Debug, r->oncCtx->peer_, "islastfilelet=%d", resp.islastfilelet() ? 1 : 0);
    r->isEOF = resp.islastfilelet() && resp.eof();
  } else if (r->determineEOF == EofLastPiece && rh->seqId == r->nChunkInfos - 1) {
    // Pieces arrive in any order, so only the one with the highest seqId, the end of the range,
    // may set the flag.
    r->isEOF = ci.fidSet == FidEOF || resp.eof();
  }
  if (ci.fidSet == FidEmpty) {
    RWBuffers& b = rh->rwBuffers;
    // The entry borrows the shared zero area and rwBufsAllocd stays 0, so releasing this piece
    // gives nothing to the pool. The const is cast away only because iovec has no const form.
    b.iovIn[0] = {const_cast<uint8_t*>(kZeros), count};
    b.iovInLen = 1;
    GetReadDataCallBack(rh, 0);
    return;
  }
  if (ci.fidSet != FidSet || count == 0) {
    if (!DrainReplyData(rh, GetReadDataCallBack)) GetReadDataCallBack(rh, 0);
    return;
  }
  ReceivePieceData(rh);
}

void ReadFileResponseCallBack(void* handle, int err) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ReadCommonHandle* r = rh->common;
  OncRpcContext* c = r->oncCtx;
  const ReadFileResponse& resp = rh->msgs->resp;
  // Tested before anything else: when true, the piece is already being sent again through
  // SendReadMsg and must not be completed here.
  if (ops::FallBackToOlderProc(rh, err, rh->readProcId, kReadProcMC, rh->fileHandle, "Read",
                               SendReadMsg, &Export::useMCProc)) {
    return;
  }
  const int status = err == 0 ? resp.status() : 0;
  const uint64_t peer = PeerOf(rh);
  if (err == 0 && status == 0) {
    PieceArrived(rh);
    return;
  }
  // Bulk data that came with an error status is drained first; this function then runs again and
  // sorts the status.
  if (err == 0 && status != 0 && DrainReplyData(rh, ReadFileResponseCallBack)) return;
  if (err == 0 && status == kStatusStale) {
    // The cached fids led to a file that is gone, so they are dropped before the retry looks them
    // up again. The READ restarts once, after its last piece is in; NFS3ERR_STALE reaches the
    // client only if the second try fails this way too.
    shareway_->RemoveFid(&c->nfsHandle);
    r->needEstaleRetry = true;
    FailRead(r, NFS3ERR_STALE);
    GetReadDataCallBack(rh, 0);
    return;
  }
  if (err == 0 && status == kStatusPurged) {
    const ChunkInfo& ci = r->chunks[rh->seqId];
    if (ci.chunkIndex < 0 || ci.cCount == 0 || rh->tierRounds >= kMaxTierRounds) {
      // The file server keeps calling purged what the scans show resident (or data outside
      // any chunk): bounded, then an I/O error.
      NFSD_TRACE(Err, c->peer_,
                 "Read: purged after %d tier rounds [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                 static_cast<int>(rh->tierRounds), QORV_FH_ARGS(rh->fileHandle),
                 QORV_PEER_ARGS(peer));
      FailRead(r, NFS3ERR_IO);
      GetReadDataCallBack(rh, 0);
      return;
    }
    StartTierRead(rh);
    return;
  }
  if (err == 0 && status == static_cast<int>(kStatusTryAgainLater)) {
    NFSD_TRACE(Debug, c->peer_,
               "Read Response: %s, err=%d, status=%d retryCount:%d [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               "try again later", err, status, static_cast<int>(rh->numRetriesOnEmoved),
               QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    // Raised first, so the first wait already uses the number for 1. The piece is not finished:
    // the timer passes the status as its code, which sets this call of GetReadDataCallBack apart
    // from a completion with 0. The timer's work area lies in rh, which must live until it fires.
    ++rh->numRetriesOnEmoved;
    const uint64_t wait =
        Shareway::FibbonacciNum(static_cast<unsigned short>(rh->numRetriesOnEmoved)) * 1000;
    g_Dispatch.AddTimed(RetryDelayMillis(static_cast<uint32_t>(wait)), GetReadDataCallBack,
                        static_cast<BaseHandle*>(rh), static_cast<int>(kStatusTryAgainLater),
                        GlobalDispatch::GetDispatchId(), &rh->gWA);
    return;
  }
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
    case ReplyClass::StatusError:
      FailRead(r, Shareway::MapErrorToNfsStat3(status));
      GetReadDataCallBack(rh, 0);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "Read Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(rh->fileHandle),
             QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    FailRead(r, Shareway::MapErrorToNfsStat3(err));
    GetReadDataCallBack(rh, 0);
    return;
  }
  // The same piece handle goes on: SendReadMsg gives back its buffers and clears the response
  // before the next try.
  shareway_->TryNextReplica(&rh->fileHandle, rh, SendReadMsg, status, false, err);
}

// ---- End of file and the reply ------------------------------------------------------------

// Bytes the reply carries: the pieces in file order up to and including the first short one.
uint32_t ContiguousCount(const ReadCommonHandle* r, int* pieces) {
  uint32_t n = 0;
  int i = 0;
  while (i < r->nChunkInfos) {
    const uint32_t got = r->rwBuffers[i].iovInLen == 0 ? 0 : [&] {
      uint32_t s = 0;
      const RWBuffers& b = r->rwBuffers[i];
      for (int k = 0; k < b.PlainCount(); ++k) s += static_cast<uint32_t>(b.PlainBegin()[k].iov_len);
      return s;
    }();
    n += got;
    ++i;
    // An NFS READ reply is one run of bytes from the offset and cannot show a gap. If two pieces
    // of 65536 were asked for and the first brought 1000, the reply has 1000 bytes and pieces is
    // 1; the second piece's data is dropped.
    if (got < r->chunks[i - 1].cCount) break;
  }
  *pieces = i;
  return n;
}

void ReadGetAttrForEofCB(void* handle, int err);

void SendGetAttrForEofMsg(void* handle, int code) {
  auto* r = As<ReadCommonHandle>(handle);
  ops::SendStep(r, code, &r->oncCtx->nfsHandle, SendGetAttrForEofMsg, ReadGetAttrForEofCB,
                GetattrProc, &r->attr->req, &r->attr->resp, &r->rpcWA);
}

void ReadGetAttrForEofCB(void* handle, int err) {
  auto* r = As<ReadCommonHandle>(handle);
  if (AttrReplyUsable(r, err, "ReadGetAttrForEofCB", SendGetAttrForEofMsg)) {
    int pieces = 0;
    // Measured against the bytes the reply will carry, not those that arrived. With size 70000,
    // offset 4464 and 65536 contiguous bytes, the sum is 70000 and the flag is set; one byte less
    // leaves it clear.
    r->isEOF = r->attr->resp.attr().size() <= r->offset + ContiguousCount(r, &pieces);
  } else if (ResultOf(r).status == NFS3_OK) {
    return;  // on to another replica
  }
  r->determineEOF = EofDecided;
  GiveAttrMsgs(r);
  ReadFileRequestHandle* rh = r->readHandle;
  // Ownership passes back to ComposeReadResponse, which may free the piece. A pointer left here
  // would let ReadReplySent free it a second time.
  r->readHandle = nullptr;
  ComposeReadResponse(rh, r);
}

// Everything gathered is dropped and the READ starts again from its attributes.
void RestartAfterStale(ReadCommonHandle* r) {
  OncRpcContext* c = r->oncCtx;
  // FailRead writes only over NFS3_OK, so the stale status has to go or the second try would be
  // answered with it.
  ResultOf(r).status = NFS3_OK;
  // ComposeReadResponse restarts only while this is 0, which limits a READ to one restart.
  ++r->numEstaleRetries;
  for (ChunkInfo& ci : r->chunks) ci = ChunkInfo();
  ReleaseGathered(r);
  std::memset(r->outIov, 0, sizeof r->outIov);
  std::memset(r->seqIds, 0, sizeof r->seqIds);
  r->nChunkInfos = 0;
  r->nFidsToWaitFor = 0;
  r->nFidsInCache = 0;
  r->iovOutLen = 0;
  // GatherAllData counts this up to the new nChunkInfos; a leftover value would answer the READ
  // before its pieces had arrived.
  r->numGetDataRecvd = 0;
  r->readCount = 0;
  r->fsBinding = nullptr;
  GiveAttrMsgs(r);
  NFSD_TRACE(Err, c->peer_, "Read retry %d for  [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             r->numEstaleRetries, QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(uint64_t{0}));
  ops::Post(r, ReadRequestHandler, 0);
}

void ComposeReadResponse(ReadFileRequestHandle* rh, ReadCommonHandle* r) {
  OncRpcContext* c = r->oncCtx;
  READ3res& res = ResultOf(r);
  // Reached only after the last piece has been gathered, so no piece in flight still points at the
  // READ when its state is reset.
  if (r->needEstaleRetry && r->numEstaleRetries == 0) {
    if (rh != nullptr) FreePiece(rh);
    RestartAfterStale(r);
    return;
  }
  r->readHandle = rh;  // released with the reply
  if (res.status != NFS3_OK) {
    SendReadErrorNoAttr(r);
    return;
  }
  int pieces = 0;
  const uint32_t count = ContiguousCount(r, &pieces);
  res.resok.file_attributes.attributes_follow = FALSE;
  res.resok.count = count;
  res.resok.eof = r->isEOF ? TRUE : FALSE;
  res.resok.data.data_len = count;
  // The encoder gets only the length. The bytes follow as separate entries straight from the
  // pieces' buffers, so they are not copied into the reply.
  res.resok.data.data_val = nullptr;
  if (count == 0) {
    ops::Reply(r, &res, &r->rpcWA, ReadReplySent);
    return;
  }
  // XDR fills opaque data up to a multiple of four: a count of 10 gets 2 bytes, a count of 8 none.
  // The outer remainder turns the 4 that the inner part gives for 8 into 0.
  const uint32_t pad = (4 - count % 4) % 4;
  if (!ops::KeepPrepared(r, OncRpc::PrepareRPCMessage(c, &res, count + pad, nullptr, 0, false),
                         ReadReplySent)) {
    return;
  }
  int n = 0;
  // The prepared header goes first, and the data entries must follow in file order.
  r->outIov[n++] = c->iov;
  for (int i = 0; i < pieces; ++i) {
    const RWBuffers& b = r->rwBuffers[i];
    for (int k = 0; k < b.PlainCount(); ++k) {
      // Keeps one entry of outIov free for the pad that may follow the data.
      QORV_ASSERT(n < ReadCommonHandle::MaxOutIovs - 1);
      if (b.PlainBegin()[k].iov_len != 0) r->outIov[n++] = b.PlainBegin()[k];
    }
  }
  // The pad comes from the zero area: nothing is written into the pieces' buffers.
  if (pad != 0) r->outIov[n++] = {const_cast<uint8_t*>(kZeros), pad};
  r->iovOutLen = static_cast<uint8_t>(n);
  Stats* st = StatsOf(0);
  StatsAdd(st->nfs.outReadResp, 1);
  StatsAdd(st->nfs.outReadDataResp, count + pad);
  NFSD_TRACE(Debug, c->peer_, "Read Response (r)%d, off=%lu, count=%d", pieces, r->offset,
             static_cast<int>(count + pad));
  // The entries and the buffers behind them belong to r until the send completes; ReadReplySent
  // then releases both.
  c->oncBinding->SendONCReply(c->ctx, sendFileFd_, cacheBase_, n, r->outIov, ReadReplySent,
                              static_cast<BaseHandle*>(r), &r->rpcWA);
}

}  // namespace

// The result lives in the call's response object, so a status recorded by one piece is seen by the
// others and by the reply.
READ3res& ResultOf(const ReadCommonHandle* r) { return r->oncCtx->nfsResp->res_u.read; }

// The first failure wins: if one piece records NFS3ERR_IO and a later one NFS3ERR_STALE, the
// client gets NFS3ERR_IO.
void FailRead(ReadCommonHandle* r, nfsstat3 status) {
  READ3res& res = ResultOf(r);
  if (res.status == NFS3_OK) res.status = status;
}

// The piece's send step, entered again after the binding lookup, after a wait for buffers, on
// failover and after a refused procedure. Each entry must therefore cope with what an earlier try
// left in the handle. A code other than 0 goes straight to the response callback.
void SendReadMsg(void* handle, int code) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  if (code != 0) {
    ReadFileResponseCallBack(rh, code);
    return;
  }
  ReadFileRequest& q = rh->msgs->req;
  if (rh->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&rh->fileHandle, SendReadMsg, rh, q.mutable_creds(), nullptr, 0);
    return;
  }
  // Whatever an earlier try held goes back first.
  rh->rwBuffers.Release();
  if (rh->cipherBuf != nullptr) ReadWriteBuffer::FreeObject(rh->cipherBuf);
  rh->cipherBuf = nullptr;
  // Looked up again, because the export may have gone while the piece waited for a binding or for
  // buffers.
  Export* e = shareway_->GetExport(rh->fileHandle.clusterID);
  if (e == nullptr) {
    ReadFileResponseCallBack(rh, QORV_ERR_STALE);
    return;
  }
  // The receive buffer, and those the last reply of this piece showed it needs.
  const uint32_t want = 1 + rh->extraBuffers;
  ReadWriteBuffer* got[RWBuffers::MaxBuffers + 1] = {};
  // Zeroed so that a value other than 0 after a failed AllocObjects means the piece was queued. In
  // that case the restart callback owns the next step and nothing may complete the piece here.
  rh->bufWait.count = 0;
  if (!ReadWriteBuffer::AllocObjects(want, got, &rh->bufWait)) {
    if (rh->bufWait.count != 0) return;  // queued: SendReadMsgRestart follows
    ReadFileResponseCallBack(rh, QORV_ERR_SERVERFAULT);
    return;
  }
  // The description has room for MaxBuffers, three, so extraBuffers must not exceed 2.
  for (uint32_t i = 0; i < want; ++i) rh->rwBuffers.buffers[i] = got[i];
  rh->rwBuffers.rwBufsAllocd = static_cast<uint8_t>(want);
  q.set_isremote(true);
  if (e->useMCProc) {
    rh->readProcId = kReadProcMC;
    q.set_maxcompressortype(kMaxCompressorType);
  } else {
    rh->readProcId = kReadProcOld;
    // The request message is kept between tries, so a value set for the newer procedure would
    // otherwise go out with the older one.
    q.clear_maxcompressortype();
  }
  q.set_isnorecallforecvolume(true);
  rh->msgs->resp.Clear();
  rh->rpcWA.context = nullptr;
  rh->fsBinding->SendRequest(kFileServerProgram, rh->readProcId, &q, -1, nullptr, 0, nullptr,
                             RpcBinding::timeoutSeconds_, &rh->msgs->resp, nullptr,
                             ReadFileResponseCallBack, static_cast<BaseHandle*>(rh), &rh->rpcWA,
                             true);
}

void GatherAllData(ReadFileRequestHandle* rh) {
  ReadCommonHandle* r = rh->common;
  OncRpcContext* c = r->oncCtx;
  ++r->numGetDataRecvd;
  NFSD_TRACE(Debug, c->peer_, "GatherAllData seqId(%d) (r)%d (s)%d (de)%d", rh->seqId,
             r->numGetDataRecvd, r->nChunkInfos, r->determineEOF);
  // The copy and the Clear together move ownership. Without the Clear, FreePiece would return
  // buffers to the pool that the READ still needs for its reply.
  r->rwBuffers[rh->seqId] = rh->rwBuffers;
  rh->rwBuffers.Clear();
  // After a failure the data counts as absent, but the buffers stay listed so that ReleaseGathered
  // can still return them.
  if (ResultOf(r).status != NFS3_OK) r->rwBuffers[rh->seqId].iovInLen = 0;
  if (r->numGetDataRecvd < r->nChunkInfos) {
    NFSD_TRACE(Debug, c->peer_, "Waiting (r)%d != (s)%d", r->numGetDataRecvd, r->nChunkInfos);
    FreePiece(rh);
    return;
  }
  // The extra getattr is made only when the size alone can settle the end of file and there will
  // be data to report; a failed READ or one about to restart skips it.
  if (r->determineEOF != EofGetattr || ResultOf(r).status != NFS3_OK || r->needEstaleRetry) {
    ComposeReadResponse(rh, r);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Need GetAttr: off=%lu, count=%lu (eof determination)", r->offset,
             static_cast<unsigned long>(r->count));
  // Parks the last piece's handle while the getattr runs; ReadGetAttrForEofCB takes it back for
  // the reply.
  r->readHandle = rh;
  r->fsBinding = nullptr;
  r->attr = TakeAttrMsgs();
  Shareway::PopulateFidMsg(r->attr->req.mutable_node(), &c->nfsHandle);
  SendGetAttrForEofMsg(r, 0);
}

}  // namespace read

void Shareway::ReadFile(READ3args* args, OncRpcContext* c) {
  using namespace read;
  auto* r = ReadCommonHandle::AllocObject(ReadCommonProcId);
  r->oncCtx = c;
  READ3res& res = ResultOf(r);
  // Has to be set before anything can fail, because FailRead records a status only over NFS3_OK.
  res.status = NFS3_OK;
  if (ExtractFileHandle(args->file, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Read: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    ops::Post(r, SendReadErrorCB, 0);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  if ((c->nfsHandle.flags & F_QorvClusterRoot) != 0) {
    res.status = NFS3ERR_ISDIR;
    ops::Post(r, SendReadErrorCB, 0);
    return;
  }
  if ((c->nfsHandle.flags & F_DfsAttrsFile) != 0) {
    // The READ's own handle is dropped here, and the context goes on alone to ReadDfsAttributes
    // with the client's uncapped count.
    ReadCommonHandle::FreeObject(r);
    ReadDfsAttributes(args->offset, args->count, c);
    return;
  }
  r->offset = args->offset;
  // A request for 200000 bytes is served as 131072. NFS lets a READ return less than was asked,
  // and the client reads on from there.
  r->count = args->count > kMaxReadCount ? kMaxReadCount : args->count;
  // A range that would pass the largest offset ends there.
  if (r->offset > UINT64_MAX - r->count) r->count = static_cast<uint32_t>(UINT64_MAX - r->offset);
  NFSD_TRACE(Debug, c->peer_, "Read: offset=%lu, count=%lu", r->offset,
             static_cast<unsigned long>(r->count));
  Stats* st = StatsOf(0);
  StatsAdd(st->nfs.inReadReqs, 1);
  StatsAdd(st->nfs.inReadDataReq, r->count);
  ReadRequestHandler(static_cast<BaseHandle*>(r), 0);
}

}  // namespace qorv::fs
