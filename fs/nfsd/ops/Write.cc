// WRITE of a regular file: the rest of the call's data pulled from the connection behind what
// came with the call, the file's data-path attributes (cached, or read with a getattr), the
// range cut into at most three pieces along its chunks and the primary fid's first 64 KiB, one
// shared allocation per missing chunk, each piece encoded once (WriteEncoding.h) and sent in
// parallel to its master, one restart after a stale file id, the modification-time fix-up and
// set-user-id clearing, and a FILE_SYNC reply with the server's write verifier.
//
// A WRITE whose data does not add up is refused before anything is written: data_len above
// 131072 or unequal to count gets NFS3ERR_INVAL, a record carrying fewer bytes than data_len
// GARBAGE_ARGS; the rest of the record is read first, so that the connection's next record is
// read right.
//
// Ownership: the WRITE (WriteCommonHandle) holds the data and the context until its reply has
// gone; each piece (WriteFileRequestHandle) holds its encoding until its answer; the last piece
// answered carries the fix-up and is released with the reply.
#include <cstring>

#include "fs/common/stats/stats.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/TokenCache.h"
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"

namespace qorv::fs {

namespace {

using ops::As;
using ops::ReplyClass;
using W = WriteCommonHandle;
using P = WriteFileRequestHandle;

constexpr uint64_t kMaxWriteData = 131072;  // FSINFO's wtmax: one receive buffer
constexpr uint64_t kPrimaryBytes = PrimaryFidDataBytes;
constexpr int kEExist = 17;
constexpr int kStatusStale = 116;
constexpr int kStatusNoDevice = 19;
constexpr int kStatusTryAgainLater = 20022;
constexpr uint16_t kWriteProcMC = FileWriteMCProc;  // 123
constexpr uint16_t kWriteProcOld = FileWriteProc;   // 23
constexpr uint32_t kSetUidBits = 0x800 | 0x400;     // set-user-id, set-group-id

WRITE3res& ResultOf(W* w) { return w->oncCtx->nfsResp->res_u.write; }

// A piece's or an allocation's error: the WRITE answers with the last one set.
void SetStatus(W* w, nfsstat3 status) { ResultOf(w).status = status; }

uint64_t PeerOf(const BaseHandle* h) { return ops::PeerOf(h->fsBinding); }

void FreePiece(P* rh) {
  ops::ReleaseWriteEncoding(&rh->enc);
  if (rh->srh != nullptr) SetAttrRequestHandle::FreeObject(rh->srh);
  rh->srh = nullptr;
  P::FreeObject(rh);
}

// ---- Replies ------------------------------------------------------------------------------

// The completion of every WRITE reply: the context, the data, the handles.
void WriteReplySent(void* handle, int err) {
  W* w = As<W>(handle);
  NFSD_TRACE(Debug, w->oncCtx->peer_, "Write ReplySent: err=%d", err);
  Shareway::FreeOncObject(w->oncCtx);
  w->rwBuffers.Release();
  if (w->lastPiece != nullptr) FreePiece(w->lastPiece);
  W::FreeObject(w);
}

// The reply without wcc attributes: an error, or the answer to a WRITE of no data (count 0,
// UNSTABLE, a zero verifier).
void SendWriteNoAttr(W* w) {
  WRITE3res& res = ResultOf(w);
  if (res.status == NFS3_OK) {
    res.resok = WRITE3resok{};
  } else {
    res.resfail.file_wcc = wcc_data{};
  }
  NFSD_TRACE(Debug, w->oncCtx->peer_, "Write Response: status=%d", static_cast<int>(res.status));
  ops::Reply(w, &res, &w->rpcWA, WriteReplySent);
}

// The data is given back first: nothing more is sent.
void FinishEarly(W* w) {
  w->rwBuffers.Release();
  SendWriteNoAttr(w);
}

// The data cannot be read from the connection: no reply, the client retransmits.
void GiveUpWrite(W* w, int err) {
  OncRpcContext* c = w->oncCtx;
  NFSD_TRACE(Err, c->peer_,
             "Write: GetData err=%d (req NFS client to retry) [nfsfh=%u.%u.%u.%u.%u]", err,
             QORV_FH_ARGS(c->nfsHandle));
  w->rwBuffers.Release();
  W::FreeObject(w);
  OncRpc::GiveUp(c);
}

void EarlyReplyCB(void* handle, int err) {
  W* w = As<W>(handle);
  if (err != 0) {
    GiveUpWrite(w, err);
    return;
  }
  SendWriteNoAttr(w);
}

void GarbageArgsCB(void* handle, int err) {
  W* w = As<W>(handle);
  OncRpcContext* c = w->oncCtx;
  if (err != 0) {
    GiveUpWrite(w, err);
    return;
  }
  W::FreeObject(w);
  OncRpc::ReportRpcError(c, OncGarbageArgs);
}

// Reads what is left of the record into the small drain target (the runtime drops what does
// not fit), then then(w, code); posted at once when nothing is left.
void DrainThen(W* w, CallbackFunc* then) {
  OncRpcContext* c = w->oncCtx;
  if (c->IsUdp() || c->ctx == nullptr || c->ctx->dataLen == 0) {
    ops::Post(w, then, 0);
    return;
  }
  w->drainIov = {w->drain, sizeof w->drain};
  c->oncBinding->GetData(c->ctx, 1, &w->drainIov, then, w, &w->errWA);
}

// ---- Attributes ---------------------------------------------------------------------------

void CheckAndGetFidMap(W* w);
void WriteGetAttrCallBack(void* handle, int err);
void SendWriteRequests(W* w);
void WriteSpecialFile(W* w);
void SendSetMtimeMsg(void* handle, int code);

// The fix-up setattr of the call's handle, carried by the WRITE's last piece handle; it goes to
// the primary fid's container, not the chunk's.
SetattrRequest& NewFixUpSetattr(P* rh) {
  rh->fsBinding = nullptr;
  rh->srh = SetAttrRequestHandle::AllocObject(SetAttrRequestProcId);
  rh->srh->oncCtx = rh->oncCtx;
  SetattrRequest& q = rh->srh->req;
  Shareway::PopulateFidMsg(q.mutable_node(), &rh->oncCtx->nfsHandle);
  return q;
}

void SendWriteGetAttrMsg(void* handle, int code) {
  W* w = As<W>(handle);
  ops::SendStep(w, code, &w->oncCtx->nfsHandle, SendWriteGetAttrMsg, WriteGetAttrCallBack,
                GetattrProc, &w->attrReq, &w->attrResp, &w->rpcWA, BindMaster);
}

void WriteGetAttrCallBack(void* handle, int err) {
  W* w = As<W>(handle);
  OncRpcContext* c = w->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  const int status = err == 0 ? w->attrResp.status() : 0;
  const uint64_t peer = PeerOf(w);
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      if (!w->attrResp.has_attr()) {
        NFSD_TRACE(Warn, c->peer_,
                   "Write: GetAttrCallBack: has_attr() == false [nfsfh=%u.%u.%u.%u.%u] "
                   "fs=%d.%d.%d.%d:%d",
                   QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
        SetStatus(w, NFS3ERR_SERVERFAULT);
        FinishEarly(w);
        return;
      }
      shareway_->AddFileAttr(fh, w->attrResp.attr(), nullptr, &w->fAttr);
      CheckAndGetFidMap(w);
      return;
    case ReplyClass::StatusError:
      NFSD_TRACE(Err, c->peer_,
                 "Write: GetAttrCallBack: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                 status, QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
      SetStatus(w, Shareway::MapErrorToNfsStat3(status));
      FinishEarly(w);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "Write: GetAttr Response: err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             err, status, QORV_FH_ARGS(*fh), QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    SetStatus(w, Shareway::MapErrorToNfsStat3(err));
    FinishEarly(w);
    return;
  }
  shareway_->TryNextReplica(fh, w, SendWriteGetAttrMsg, status, true, err);
}

// The start of a WRITE once its data is in, and its restart after a stale file id.
void StartWrite(W* w) {
  OncRpcContext* c = w->oncCtx;
  w->writeReqId = shareway_->IncrementWriteReqId(&c->nfsHandle);
  if (IsSpecialFile(c->nfsHandle)) {
    WriteSpecialFile(w);
    return;
  }
  if (shareway_->GetFileAttr(&c->nfsHandle, &w->fAttr)) {
    CheckAndGetFidMap(w);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Write: Attr not found: Doing a GetAttr");
  w->attrReq.Clear();
  Shareway::PopulateFidMsg(w->attrReq.mutable_node(), &c->nfsHandle);
  w->fsBinding = nullptr;
  SendWriteGetAttrMsg(static_cast<BaseHandle*>(w), 0);
}
void StartWriteCB(void* handle, int) { StartWrite(As<W>(handle)); }

// ---- Special attribute files ----------------------------------------------------------------

// WRITE of ".dfs_attributes" or ".tier_attributes" (handle flags 1 and 8): the text goes to
// the special files' steps (ops/AttrFiles.cc), which read it before they return; the reply
// counts every byte taken, FILE_SYNC, without wcc data.

// A written special file changes its directory: the fix-up setattr moves the directory's
// modification time to the server's time before the reply (never throttled: the special
// handle has no fid holder). Its handle rides the WRITE as the last piece.
void SpecialFileReply(void* handle, int) {
  W* w = As<W>(handle);
  if (ResultOf(w).status != NFS3_OK) {
    SendWriteNoAttr(w);
    return;
  }
  OncRpcContext* c = w->oncCtx;
  P* rh = P::AllocObject(WriteFileRequestProcId);
  rh->common = w;
  rh->oncCtx = c;
  w->lastPiece = rh;
  SetattrRequest& q = NewFixUpSetattr(rh);
  q.set_needrespattrs(false);
  q.mutable_sattr()->set_setservermtime(true);
  NFSD_TRACE(Debug, c->peer_, " sending out setattr(mtime) for: [nfsfh=%u.%u.%u.%u.%u]",
             QORV_FH_ARGS(c->nfsHandle));
  SendSetMtimeMsg(static_cast<BaseHandle*>(rh), 0);
}

// The reply to a special-file WRITE: every byte taken, FILE_SYNC, no wcc data (the file's
// attributes are made up from the directory's). The directory's cached attributes are stale.
void SendSpecialFileReply(W* w) {
  WRITE3res& res = ResultOf(w);
  res.resok = WRITE3resok{};
  res.resok.count = static_cast<count3>(w->dataLength);
  res.resok.committed = FILE_SYNC;
  std::memcpy(res.resok.verf, shareway_->WriteVerfCookie_, sizeof res.resok.verf);
  shareway_->RemoveCachedAttrInfo(nullptr, nullptr, &w->oncCtx->nfsHandle);
  NFSFileHandle dir = w->oncCtx->nfsHandle;
  dir.flags &= static_cast<uint8_t>(~kSpecialFileFlags);
  shareway_->RemoveCachedAttrInfo(nullptr, nullptr, &dir);
  ops::Reply(w, &res, &w->rpcWA, WriteReplySent);
}

void SpecialFileWritten(void* handle, int code) {
  W* w = As<W>(handle);
  if (code != 0) {
    NFSD_TRACE(Err, w->oncCtx->peer_, "Write Response: %s, err=%d [nfsfh=%u.%u.%u.%u.%u]",
               strerror(code < 90000 ? code : 22), code, QORV_FH_ARGS(w->oncCtx->nfsHandle));
    SetStatus(w, Shareway::MapErrorToNfsStat3(code));
  }
  ops::Post(w, SpecialFileReply, 0);
}

void WriteSpecialFile(W* w) {
  const struct iovec& data = w->rwBuffers.iovIn[0];
  shareway_->WriteSpecialFile(w->oncCtx, static_cast<const uint8_t*>(data.iov_base),
                              static_cast<uint32_t>(w->dataLength), SpecialFileWritten,
                              static_cast<BaseHandle*>(w));
}

// ---- The data -----------------------------------------------------------------------------

// The data is in: the first entry starts at the data's first byte again and holds exactly
// data_len bytes (the pad cut).
void WriteRequestHandler(void* handle, int code) {
  W* w = As<W>(handle);
  if (code != 0) {
    GiveUpWrite(w, code);
    return;
  }
  OncRpcContext* c = w->oncCtx;
  RWBuffers& b = w->rwBuffers;
  uint8_t* base =
      b.savedZerothBuffer != nullptr ? b.savedZerothBuffer : c->partialDataBuf;
  b.iovIn[0] = {base, static_cast<size_t>(w->dataLength)};
  b.iovInLen = 1;
  StartWrite(w);
}

void AllocateWriteBuffers(W* w);
void WriteBuffersRestart(void* handle, int) { AllocateWriteBuffers(As<W>(handle)); }

// The receive buffer behind the bytes that came with the call, and the read of the rest.
void AllocateWriteBuffers(W* w) {
  OncRpcContext* c = w->oncCtx;
  RWBuffers& b = w->rwBuffers;
  ReadWriteBuffer* buf = nullptr;
  w->bufWait.restartCb = WriteBuffersRestart;
  w->bufWait.cbarg = static_cast<BaseHandle*>(w);
  if (!ReadWriteBuffer::AllocObjects(1, &buf, &w->bufWait)) {
    if (w->bufWait.count != 0) return;  // queued: WriteBuffersRestart follows
    SetStatus(w, NFS3ERR_SERVERFAULT);
    DrainThen(w, EarlyReplyCB);
    return;
  }
  b.buffers[0] = buf;
  b.rwBufsAllocd = 1;
  b.savedZerothBuffer = buf->data;
  const uint32_t have = static_cast<uint32_t>(
      c->partialDataLen < w->dataLength ? c->partialDataLen : w->dataLength);
  if (have != 0) std::memcpy(buf->data, c->partialDataBuf, have);
  b.iovIn[0] = {buf->data + have, w->toRead};
  b.iovInLen = 1;
  NFSD_TRACE(Debug, c->peer_, "#Buffers: #iovs=%d, #nbufs=%d", 1, 1);
  if (w->toRead == 0 || c->ctx == nullptr) {
    // Everything came with the call; a cache file still wants it in a pool buffer.
    DrainThen(w, WriteRequestHandler);
    return;
  }
  c->oncBinding->GetData(c->ctx, 1, b.iovIn, WriteRequestHandler, static_cast<BaseHandle*>(w),
                         &w->errWA);
}

// ---- Chunk allocations --------------------------------------------------------------------

void AllocateFidCallBack(void* handle, int err);

void SendAllocateFidMsg(void* handle, int code) {
  auto* a = As<AllocateFidHandle>(handle);
  ops::SendStep(a, code, &a->fh, SendAllocateFidMsg, AllocateFidCallBack, AllocateFidProc,
                &a->req, &a->resp, &a->rpcWA, BindMaster);
}

// Every WRITE on the chain goes on: still waiting, its pieces, or its error reply.
void DispatchAllocateFidCalls(AllocateFidHandle* first) {
  FidMapRequestHandle* next = nullptr;
  for (FidMapRequestHandle* h = first; h != nullptr; h = next) {
    next = h->next;
    auto* a = static_cast<AllocateFidHandle*>(h);
    W* w = a->common;
    AllocateFidHandle::FreeObject(a);
    if (w->nFidsToWaitFor > 0) {
      NFSD_TRACE(Debug, w->oncCtx->peer_, "Write: Wait for more fids: %d", w->nFidsToWaitFor);
      continue;
    }
    if (ResultOf(w).status == NFS3_OK) {
      SendWriteRequests(w);
    } else {
      FinishEarly(w);
    }
  }
}

// Every waiting WRITE gets the chunk's fid, or the status.
void PopulateAllocatedFid(AllocateFidHandle* first, const FidMsg* fid, nfsstat3 status) {
  for (FidMapRequestHandle* h = first; h != nullptr; h = h->next) {
    auto* a = static_cast<AllocateFidHandle*>(h);
    W* w = a->common;
    ChunkInfo& ci = w->chunks[a->seqNum];
    if (fid != nullptr) {
      ci.fid = *fid;
      ci.fidSet = FidSet;
    } else {
      SetStatus(w, status);
    }
    --w->nFidsToWaitFor;
  }
}

void AllocateFidCallBack(void* handle, int err) {
  auto* a = As<AllocateFidHandle>(handle);
  OncRpcContext* c = a->oncCtx;
  const int status = err == 0 ? a->resp.status() : 0;
  const uint64_t peer = PeerOf(a);
  if (err == 0 && (status == 0 || status == kEExist)) {
    // EEXIST: the chunk is there already, and the answer names it.
    shareway_->RemoveFidMapReq(a->fReq);
    if (!a->resp.has_fid() || a->resp.fid().cid() == 0) {
      NFSD_TRACE(Err, c->peer_,
                 "Write AllocateFidCallBack: no fid, status=%d [nfsfh=%u.%u.%u.%u.%u] "
                 "fs=%d.%d.%d.%d:%d",
                 status, QORV_FH_ARGS(a->fh), QORV_PEER_ARGS(peer));
      PopulateAllocatedFid(a, nullptr, NFS3ERR_SERVERFAULT);
    } else {
      shareway_->InsertFid(&a->fh, static_cast<int64_t>(a->req.chunkindex()), a->resp.fid());
      PopulateAllocatedFid(a, &a->resp.fid(), NFS3_OK);
    }
    DispatchAllocateFidCalls(a);
    return;
  }
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
    case ReplyClass::StatusError:
      shareway_->RemoveFidMapReq(a->fReq);
      NFSD_TRACE(Err, c->peer_,
                 "Write AllocateFidCallBack: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                 status, QORV_FH_ARGS(a->fh), QORV_PEER_ARGS(peer));
      PopulateAllocatedFid(a, nullptr, Shareway::MapErrorToNfsStat3(status));
      DispatchAllocateFidCalls(a);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "AllocateFidCallBack Resp: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
             "fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(a->fh),
             QORV_PEER_ARGS(peer));
  if (IsQorvNFSError(err)) {
    shareway_->RemoveFidMapReq(a->fReq);
    PopulateAllocatedFid(a, nullptr, Shareway::MapErrorToNfsStat3(err));
    DispatchAllocateFidCalls(a);
    return;
  }
  // The request stays in flight: its waiters keep waiting.
  shareway_->TryNextReplica(&a->fh, a, SendAllocateFidMsg, status, true, err);
}

// One allocation for piece i's chunk, or a place among the waiters of an equal one in flight.
void CreateAllocFidHandle(W* w, int i) {
  OncRpcContext* c = w->oncCtx;
  const ChunkInfo& ci = w->chunks[i];
  auto* a = AllocateFidHandle::AllocObject(AllocateFidProcId);
  a->common = w;
  a->oncCtx = c;
  a->fh = c->nfsHandle;
  a->seqNum = static_cast<uint8_t>(i);
  Shareway::PopulateFidMsg(a->req.mutable_primaryfid(), &a->fh);
  a->req.set_chunkindex(static_cast<uint64_t>(ci.chunkIndex));
  FidMapReq tmpl;
  tmpl.chunkindex = static_cast<uint64_t>(ci.chunkIndex);
  tmpl.nchunks = 1;
  tmpl.handle = a->fh;
  if (FidMapReq* inFlight = shareway_->GetFidMapReq(tmpl)) {
    NFSD_TRACE(Debug, c->peer_, "AllocateFid: found existing request");
    inFlight->AddCaller(a);
    return;
  }
  if (!shareway_->CopyAndAddReq(tmpl, a)) {
    PopulateAllocatedFid(a, nullptr, NFS3ERR_SERVERFAULT);
    DispatchAllocateFidCalls(a);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "AllocateFid: start=%d, num=%u (fid=%u.%u.%u)",
             static_cast<int>(ci.chunkIndex), 1u, a->fh.cid, a->fh.cinum, a->fh.uniq);
  SendAllocateFidMsg(static_cast<BaseHandle*>(a), 0);
}

// ---- Pieces -------------------------------------------------------------------------------

void CheckAndGetFidMap(W* w) {
  OncRpcContext* c = w->oncCtx;
  const FileAttr& a = w->fAttr;
  const uint64_t off = w->offset;
  const auto len = static_cast<uint32_t>(w->dataLength);
  const bool inFirst = off < kPrimaryBytes && off + len <= kPrimaryBytes;
  if (a.dataInPrimaryFid && (a.chunksize == 0 || inFirst)) {
    w->primaryFidOnly = 1;
    w->writesPrimaryFid = true;
    w->nChunkInfos = static_cast<uint8_t>(Shareway::PopulatePrimaryFidChunkInfos(
        off, len, true, w->chunks, W::MaxPieces));
    SendWriteRequests(w);
    return;
  }
  w->writesPrimaryFid = a.dataInPrimaryFid && off < kPrimaryBytes;
  w->nChunkInfos = static_cast<uint8_t>(
      shareway_->GetFids(&c->nfsHandle, off, len, a.chunksize, w->chunks, W::MaxPieces,
                         &w->nFidsInCache, a.dataInPrimaryFid, true));
  w->nFidsToWaitFor = static_cast<uint8_t>(w->nChunkInfos - w->nFidsInCache);
  if (w->nFidsToWaitFor == 0) {
    SendWriteRequests(w);
    return;
  }
  // The pieces to allocate are decided first: an allocation may complete inside its send,
  // and the WRITE may then be answered within the last one.
  int missing[W::MaxPieces];
  int n = 0;
  for (int i = 0; i < w->nChunkInfos; ++i) {
    if (w->chunks[i].fidSet != FidSet) missing[n++] = i;
  }
  for (int k = 0; k < n; ++k) CreateAllocFidHandle(w, missing[k]);
}

void WriteResponseCallBack(void* handle, int err);
void GetBindingToCipherAndCompressData(void* handle, int code);

void SendWriteRequest(W* w, int i) {
  OncRpcContext* c = w->oncCtx;
  const ChunkInfo& ci = w->chunks[i];
  const ops::PieceSlice& s = w->slices[i];
  P* rh = P::AllocObject(WriteFileRequestProcId);
  rh->seqId = static_cast<uint8_t>(i);
  rh->common = w;
  rh->oncCtx = c;
  WriteFileRequest& q = rh->req;
  q.set_needrespattrs(true);
  q.set_count(ci.cCount);
  q.set_offset(ci.cOffset);
  if (ci.chunkIndex == -1) {
    Shareway::PopulateFidMsg(q.mutable_fid(), &c->nfsHandle);
    rh->fileHandle = c->nfsHandle;
  } else {
    *q.mutable_fid() = ci.fid;
    MakePartialHandle(c->nfsHandle.clusterID, ci.fid.cid(), &rh->fileHandle);
  }
  ops::WriteEncoding& e = rh->enc;
  e.compressorType = w->fAttr.compressorType;
  e.compressable = s.compressable;
  e.iovIn = s.iovIn;
  e.req = &q;
  if (ci.cCount == 0) {
    rh->resp.set_status(0);
    rh->resp.set_islastfilelet(true);  // nothing written: nothing to fix
    WriteResponseCallBack(static_cast<BaseHandle*>(rh), 0);
    return;
  }
  Export* ex = shareway_->GetExport(c->nfsHandle.clusterID);
  if (ex == nullptr) {
    WriteResponseCallBack(static_cast<BaseHandle*>(rh), QORV_ERR_STALE);
    return;
  }
  const VESKHolder* cl = ex->cHolder_;
  e.cipherData = cl != nullptr && cl->isSecurityOn_ && cl->isDataSeurityOn_ &&
                 w->fAttr.wireSecurityEnabled;
  GetBindingToCipherAndCompressData(static_cast<BaseHandle*>(rh), 0);
}

void SendWriteRequests(W* w) {
  const int n = w->nChunkInfos;
  for (int i = 0; i < n; ++i) {
    w->slices[i].cOffset = w->chunks[i].cOffset;
    w->slices[i].cCount = w->chunks[i].cCount;
  }
  ops::SetupChunkBuffers(static_cast<const uint8_t*>(w->rwBuffers.iovIn[0].iov_base),
                         w->fAttr.compressed, w->slices, n);
  // A piece may complete inside its send: nothing of the WRITE is touched after the last.
  for (int i = 0; i < n; ++i) SendWriteRequest(w, i);
}

void EncodePiece(P* rh);
void EncodingDone(void* handle, int code);
void WriteToFileServer(P* rh);

void EncodeRestart(void* handle, int) { EncodePiece(As<P>(handle)); }

// The buffers the encoding needs, taken here when the pool had none at once (the restart after
// a wait at its bound gets those set aside for it); the encoding then uses them.
void WaitForEncodingBuffers(P* rh) {
  ops::WriteEncoding& e = rh->enc;
  const bool comp = e.compressable && e.numCompBufs == 0;
  const int ciphers =
      e.cipherData && e.numCipherVecs == 0
          ? static_cast<int>((e.req->count() + kDataBufferBytes - 1) / kDataBufferBytes)
          : 0;
  const uint32_t want = (comp ? 1 : 0) + static_cast<uint32_t>(ciphers);
  ReadWriteBuffer* got[1 + ops::kMaxCipherBufs] = {};
  rh->bufWait.restartCb = EncodeRestart;
  rh->bufWait.cbarg = static_cast<BaseHandle*>(rh);
  if (!ReadWriteBuffer::AllocObjects(want, got, &rh->bufWait)) {
    if (rh->bufWait.count != 0) return;  // queued: EncodeRestart follows
    WriteResponseCallBack(static_cast<BaseHandle*>(rh), 5);
    return;
  }
  uint32_t k = 0;
  if (comp) {
    e.compBufs[0] = got[k++];
    e.numCompBufs = 1;
  }
  for (int j = 0; j < ciphers; ++j) e.cipherBufs[j] = got[k++];
  e.numCipherVecs = ciphers;
  EncodePiece(rh);
}

void EncodePiece(P* rh) {
  if (rh->bufWait.reserved != 0) {
    WaitForEncodingBuffers(rh);  // the restart: the buffers set aside
    return;
  }
  const int rc = ops::StartWriteEncoding(&rh->enc, ops::Workers(), EncodingDone,
                                         static_cast<BaseHandle*>(rh));
  if (rc == 12) WaitForEncodingBuffers(rh);
}

// The binding of the piece (the encoding needs to know where the piece goes), then the
// encoding, once.
void GetBindingToCipherAndCompressData(void* handle, int code) {
  P* rh = As<P>(handle);
  if (code != 0) {
    WriteResponseCallBack(rh, code);
    return;
  }
  if (rh->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&rh->fileHandle, GetBindingToCipherAndCompressData, rh,
                                 rh->req.mutable_creds(), nullptr, BindMaster);
    return;
  }
  EncodePiece(rh);
}

void EncodingDone(void* handle, int code) {
  P* rh = As<P>(handle);
  rh->encoded = true;
  if (code != 0) {
    // Nothing of a piece whose payload could not be enciphered is sent.
    WriteResponseCallBack(rh, code);
    return;
  }
  WriteToFileServer(rh);
}

void SendWriteMsg(void* handle, int code);

void WriteToFileServer(P* rh) {
  Export* e = shareway_->GetExport(rh->fileHandle.clusterID);
  if (e == nullptr) {
    SendWriteMsg(rh, QORV_ERR_STALE);
    return;
  }
  ops::CountOlderDataProc(e);
  SendWriteMsg(rh, 0);
}

// (Re-)sends the piece's encoded request, unchanged, through the binding step when it has no
// binding (after a failover).
void SendWriteMsg(void* handle, int code) {
  P* rh = As<P>(handle);
  if (code != 0) {
    WriteResponseCallBack(rh, code);
    return;
  }
  if (rh->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&rh->fileHandle, SendWriteMsg, rh, rh->req.mutable_creds(),
                                 nullptr, BindMaster);
    return;
  }
  OncRpcContext* c = rh->oncCtx;
  int n = 0;
  const struct iovec* iov = ops::SendVectors(rh->enc, &n);
  Export* e = shareway_->GetExport(rh->fileHandle.clusterID);
  if (e == nullptr) {
    WriteResponseCallBack(rh, QORV_ERR_STALE);
    return;
  }
  rh->writeProcId = e->useMCProc ? kWriteProcMC : kWriteProcOld;
  const FidMsg& f = rh->req.fid();
  NFSD_TRACE(Debug, c->peer_, "Write: (%s) offset=%lu, count=%lu (fid=%u.%u.%u) len=%d",
             ops::CompressStatusName(rh->enc.compStatus),
             static_cast<unsigned long>(rh->req.offset()),
             static_cast<unsigned long>(rh->req.count()), f.cid(), f.cinum(), f.uniq(), n);
  rh->req.set_isremote(true);
  // Tier tokens of the written clusters describe data this write replaces: every user's go.
  NFSFileHandle chunk{};
  MakeFileHandle(f, rh->fileHandle.clusterID, &chunk, 0);
  shareway_->vcdTokenCache_->DropWrittenBytes(&chunk, rh->req.offset(), rh->req.count());
  rh->resp.Clear();
  rh->fsBinding->SendRequest(kFileServerProgram, rh->writeProcId, &rh->req, sendFileFd_,
                             cacheBase_, n, const_cast<struct iovec*>(iov),
                             RpcBinding::timeoutSeconds_, &rh->resp, nullptr,
                             WriteResponseCallBack, static_cast<BaseHandle*>(rh), &rh->rpcWA,
                             true);
}

// ---- The answers --------------------------------------------------------------------------

void AllAnswered(W* w, P* rh);

// A piece is finished: answered with a status (answered), or ended by an error code.
void PieceFinished(P* rh, bool answered) {
  W* w = rh->common;
  OncRpcContext* c = w->oncCtx;
  ++w->numResponses;
  ops::ReleaseWriteEncoding(&rh->enc);
  if (answered) {
    const WriteFileResponse& r = rh->resp;
    const uint32_t cCount = w->chunks[rh->seqId].cCount;
    const uint32_t count = r.count() < cCount ? r.count() : cCount;
    w->pieceCount[rh->seqId] = count;
    Stats* st = StatsOf(0);
    StatsAdd(st->nfs.outWriteResp, 1);
    StatsAdd(st->nfs.outWriteDataResp, count);
    const int status = r.status();
    if (status == kStatusStale) {
      shareway_->RemoveFid(&c->nfsHandle);
      if (!w->needEstaleRetry && rh->fsBinding != nullptr) {
        shareway_->RemoveBinding(rh->fsBinding, &rh->fileHandle, kStatusNoDevice, true,
                                 kStatusNoDevice);
        rh->fsBinding = nullptr;
      }
      w->needEstaleRetry = true;
    }
    if (status != 0) {
      SetStatus(w, Shareway::MapErrorToNfsStat3(status));
      NFSD_TRACE(Err, c->peer_, "Write failed: status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
                 status, QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(PeerOf(rh)));
    } else {
      shareway_->AddFileAttr(&c->nfsHandle, r.postopattr(), nullptr, nullptr);
      if (!w->writesPrimaryFid && !r.islastfilelet()) {
        w->setMtimeOnPrimaryFid = true;
        NFSD_TRACE(Debug, c->peer_,
                   "Need to update mtime on primary: (o=%llu,c=%llu) p=%d, lastfilelet=%d "
                   "[nfsfh=%u.%u.%u.%u.%u]",
                   static_cast<unsigned long long>(w->offset),
                   static_cast<unsigned long long>(w->count), w->writesPrimaryFid ? 1 : 0,
                   r.islastfilelet() ? 1 : 0, QORV_FH_ARGS(c->nfsHandle));
      }
      if (r.has_postopattr() && (r.postopattr().mode() & kSetUidBits) != 0) {
        w->clearSetUidBits = true;
        w->curFileMode = r.postopattr().mode();
      }
    }
  }
  if (w->numResponses < w->nChunkInfos) {
    NFSD_TRACE(Debug, c->peer_, "WriteResponseCallBack: Waiting (r)%d != (s)%d",
               w->numResponses, w->nChunkInfos);
    FreePiece(rh);
    return;
  }
  AllAnswered(w, rh);
}

void WriteResponseCallBack(void* handle, int err) {
  P* rh = As<P>(handle);
  W* w = rh->common;
  OncRpcContext* c = w->oncCtx;
  const int status = err == 0 ? rh->resp.status() : 0;
  const uint64_t peer = PeerOf(rh);
  if (ops::FallBackToOlderProc(rh, err, rh->writeProcId, kWriteProcMC, rh->fileHandle, "Write",
                               SendWriteMsg, &Export::useMCProc)) {
    return;
  }
  const char* what = strerror(err != 0 ? err : status);
  if (err == 2 || err == 5 || err == 17 || err == 22 || err == 39 || IsQorvNFSError(err)) {
    NFSD_TRACE(Err, c->peer_,
               "Write Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               what, err, status, QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    SetStatus(w, Shareway::MapErrorToNfsStat3(err));
    PieceFinished(rh, false);
    return;
  }
  if (ops::Classify(err, status, true) == ReplyClass::Failover) {
    NFSD_TRACE(Warn, c->peer_,
               "Write Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               what, err, status, QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    shareway_->TryNextReplica(&rh->fileHandle, rh, SendWriteMsg, status, true, err);
    return;
  }
  if (status == kStatusTryAgainLater) {
    NFSD_TRACE(Info, c->peer_,
               "Write Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               "try again later", err, status, QORV_FH_ARGS(rh->fileHandle),
               QORV_PEER_ARGS(peer));
    ++rh->numRetriesOnEmoved;
    const uint64_t wait =
        Shareway::FibbonacciNum(static_cast<unsigned short>(rh->numRetriesOnEmoved)) * 1000;
    g_Dispatch.AddTimed(RetryDelayMillis(static_cast<uint32_t>(wait)), SendWriteMsg,
                        static_cast<BaseHandle*>(rh), 0, GlobalDispatch::GetDispatchId(),
                        &rh->gWA);
    return;
  }
  PieceFinished(rh, true);
}

// Bytes the reply counts: the pieces in file order up to and including the first short one.
uint32_t ContiguousCount(const W* w) {
  uint32_t n = 0;
  for (int i = 0; i < w->nChunkInfos; ++i) {
    n += w->pieceCount[i];
    if (w->pieceCount[i] < w->chunks[i].cCount) break;
  }
  return n;
}

// Everything of the pieces is forgotten and the WRITE runs again from its attributes, with the
// data it still holds and a new write request id.
void RestartAfterStale(W* w) {
  OncRpcContext* c = w->oncCtx;
  ResultOf(w).status = NFS3_OK;
  ++w->numEstaleRetries;
  for (ChunkInfo& ci : w->chunks) ci = ChunkInfo();
  for (ops::PieceSlice& s : w->slices) s = ops::PieceSlice();
  std::memset(w->pieceCount, 0, sizeof w->pieceCount);
  w->writesPrimaryFid = false;
  w->setMtimeOnPrimaryFid = false;
  w->clearSetUidBits = false;
  w->nChunkInfos = 0;
  w->nFidsToWaitFor = 0;
  w->nFidsInCache = 0;
  w->numResponses = 0;
  w->primaryFidOnly = 0;
  w->writtenCount = 0;
  w->fsBinding = nullptr;
  NFSD_TRACE(Err, c->peer_, "Write retry %d for  [nfsfh=%u.%u.%u.%u.%u]", w->numEstaleRetries,
             QORV_FH_ARGS(c->nfsHandle));
  ops::Post(w, StartWriteCB, 0);
}

void SendWriteReply(W* w, P* rh, const AttrMsg* setattrAttr);

void AllAnswered(W* w, P* rh) {
  OncRpcContext* c = w->oncCtx;
  if (w->needEstaleRetry && w->numEstaleRetries == 0) {
    FreePiece(rh);
    RestartAfterStale(w);
    return;
  }
  w->writtenCount = ContiguousCount(w);
  w->rwBuffers.Release();
  w->lastPiece = rh;
  if (ResultOf(w).status != NFS3_OK) {
    SendWriteNoAttr(w);
    return;
  }
  // A WRITE that began before the file had a fid holder (id 0) takes its id from the holder its
  // allocations made, so that it is throttled like the WRITEs after it and not left out.
  if (w->writeReqId == 0) w->writeReqId = shareway_->IncrementWriteReqId(&c->nfsHandle);
  bool push = false;
  if (w->setMtimeOnPrimaryFid) push = shareway_->NeedsMtimeUpdate(&c->nfsHandle, w->writeReqId);
  if (!push && !w->clearSetUidBits) {
    // The file server set the file's times itself: later pushes are measured from now.
    if (!w->setMtimeOnPrimaryFid) shareway_->SetTimeUpdatedWriteReqId(&c->nfsHandle, w->writeReqId);
    SendWriteReply(w, rh, nullptr);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, " sending out setattr(mtime) (o=%llu,c=%llu) for: [nfsfh=%u.%u.%u.%u.%u]",
             static_cast<unsigned long long>(w->offset), static_cast<unsigned long long>(w->count),
             QORV_FH_ARGS(c->nfsHandle));
  SetattrRequest& q = NewFixUpSetattr(rh);
  q.set_needrespattrs(true);
  SetattrMsg* s = q.mutable_sattr();
  if (w->setMtimeOnPrimaryFid) s->set_setservermtime(true);
  if (w->clearSetUidBits) {
    s->set_setserverctime(true);
    s->set_mode(w->curFileMode & ~kSetUidBits);
  }
  SendSetMtimeMsg(static_cast<BaseHandle*>(rh), 0);
}

// ---- The fix-up and the reply -------------------------------------------------------------

void SetMtimeResponseCallBack(void* handle, int err);

void SendSetMtimeMsg(void* handle, int code) {
  P* rh = As<P>(handle);
  if (code != 0) {
    SetMtimeResponseCallBack(rh, code);
    return;
  }
  OncRpcContext* c = rh->oncCtx;
  SetAttrRequestHandle* srh = rh->srh;
  if (rh->fsBinding == nullptr) {
    shareway_->GetBindingAndCall(&c->nfsHandle, SendSetMtimeMsg, rh, srh->req.mutable_creds(),
                                 srh->req.mutable_sattr(), BindMaster);
    return;
  }
  Export* e = shareway_->GetExport(c->nfsHandle.clusterID);
  if (e == nullptr) {
    SetMtimeResponseCallBack(rh, QORV_ERR_STALE);
    return;
  }
  srh->setattrProcId = ops::ChooseSUProc(e, SetattrSUProc, SetattrProc);
  srh->resp.Clear();
  rh->fsBinding->SendRequest(kFileServerProgram, srh->setattrProcId, &srh->req, -1, nullptr, 0,
                             nullptr, RpcBinding::timeoutSeconds_, &srh->resp, nullptr,
                             SetMtimeResponseCallBack, static_cast<BaseHandle*>(rh), &rh->rpcWA,
                             true);
}

void SetMtimeResponseCallBack(void* handle, int err) {
  P* rh = As<P>(handle);
  W* w = rh->common;
  OncRpcContext* c = w->oncCtx;
  SetAttrRequestHandle* srh = rh->srh;
  const int status = err == 0 ? srh->resp.status() : 0;
  if (ops::FallBackToOlderProc(rh, err, srh->setattrProcId, SetattrSUProc, c->nfsHandle,
                               "Setattr", SendSetMtimeMsg)) {
    return;
  }
  if (ops::Classify(err, status, true) == ReplyClass::Failover || err != 0) {
    NFSD_TRACE(Err, c->peer_,
               "SetMtimePrimaryFidCallBack: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(c->nfsHandle),
               QORV_PEER_ARGS(PeerOf(rh)));
    if (IsQorvNFSError(err)) {
      SetStatus(w, Shareway::MapErrorToNfsStat3(err));
      SetAttrRequestHandle::FreeObject(srh);
      rh->srh = nullptr;
      SendWriteNoAttr(w);
      return;
    }
    shareway_->TryNextReplica(&c->nfsHandle, rh, SendSetMtimeMsg, status, true, err);
    return;
  }
  if (status != 0) {
    // A refused fix-up does not fail the WRITE; a set-user-id bit left standing is worth a line.
    if (w->clearSetUidBits) {
      NFSD_TRACE(Err, c->peer_,
                 "Write: clearing set-user-id bits refused: status=%d mode=%o "
                 "[nfsfh=%u.%u.%u.%u.%u]",
                 status, w->curFileMode, QORV_FH_ARGS(c->nfsHandle));
    } else {
      NFSD_TRACE(Info, c->peer_, "Write: mtime update refused: status=%d [nfsfh=%u.%u.%u.%u.%u]",
                 status, QORV_FH_ARGS(c->nfsHandle));
    }
  }
  if (IsSpecialFile(c->nfsHandle)) {
    SetAttrRequestHandle::FreeObject(srh);
    rh->srh = nullptr;
    SendSpecialFileReply(w);
    return;
  }
  SendWriteReply(w, rh, srh->resp.has_attr() ? &srh->resp.attr() : nullptr);
}

// The successful reply: wcc from the last-answered piece (after from the fix-up's answer when
// it has attributes), the contiguous count, FILE_SYNC and the verifier.
void SendWriteReply(W* w, P* rh, const AttrMsg* setattrAttr) {
  OncRpcContext* c = w->oncCtx;
  WRITE3res& res = ResultOf(w);
  const WriteFileResponse& r = rh->resp;
  const bool hasAfter = setattrAttr != nullptr || r.has_postopattr();
  const AttrMsg& after = setattrAttr != nullptr ? *setattrAttr : r.postopattr();
  shareway_->PopulateWccData(&c->nfsHandle, r.has_preopattr(), r.preopattr(), hasAfter, after,
                             &res.resok.file_wcc, nullptr);
  res.resok.count = w->writtenCount;
  res.resok.committed = FILE_SYNC;
  std::memcpy(res.resok.verf, shareway_->WriteVerfCookie_, sizeof res.resok.verf);
  shareway_->RemoveCachedAttrInfo(nullptr, nullptr, &c->nfsHandle);
  if (r.postopattr().has_mtime()) {
    AttrMtime m;
    m.child_ = c->nfsHandle;
    m.mtime = r.postopattr().mtime();
    shareway_->CacheAttrMtime(&c->nfsHandle, m);
  }
  if (rh->srh != nullptr) SetAttrRequestHandle::FreeObject(rh->srh);
  rh->srh = nullptr;
  NFSD_TRACE(Debug, c->peer_, "Sent Write Response: status=%d", static_cast<int>(res.status));
  ops::Reply(w, &res, &w->rpcWA, WriteReplySent);
}

}  // namespace

void Shareway::Write(WRITE3args* args, OncRpcContext* c) {
  W* w = W::AllocObject(WriteCommonProcId);
  w->oncCtx = c;
  WRITE3res& res = ResultOf(w);
  res.status = NFS3_OK;
  if (ExtractFileHandle(args->file, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Write: Bad file handle");
    res.status = NFS3ERR_BADHANDLE;
    DrainThen(w, EarlyReplyCB);
    return;
  }
  w->offset = args->offset;
  w->count = args->count;
  w->dataLength = args->data.data_len;
  // The data is followed by its XDR pad to a multiple of 4.
  const uint64_t total = (w->dataLength + 3) & ~uint64_t{3};
  w->padLen = static_cast<uint8_t>(total - w->dataLength);
  Stats* st = StatsOf(0);
  StatsAdd(st->nfs.inWriteReq, 1);
  StatsAdd(st->nfs.inWriteDataReq, total);
  LogFileHandle(c->nfsHandle, c->peer_);
  NFSD_TRACE(Debug, c->peer_, "Write: offset=%lu, count=%lu (data_len=%lu)",
             static_cast<unsigned long>(w->offset), static_cast<unsigned long>(w->count),
             static_cast<unsigned long>(total));
  if (w->dataLength > kMaxWriteData || w->dataLength != w->count) {
    NFSD_TRACE(Info, c->peer_, "Write: data_len=%lu with count=%lu refused",
               static_cast<unsigned long>(w->dataLength), static_cast<unsigned long>(w->count));
    res.status = NFS3ERR_INVAL;
    DrainThen(w, EarlyReplyCB);
    return;
  }
  const bool inSocket = !c->IsUdp() && c->ctx != nullptr;
  const uint64_t inRecord = c->partialDataLen + (inSocket ? c->ctx->dataLen : 0);
  if (inRecord < w->dataLength) {
    NFSD_TRACE(Err, c->peer_, "Write: the record carries %lu of data_len=%lu bytes",
               static_cast<unsigned long>(inRecord), static_cast<unsigned long>(w->dataLength));
    DrainThen(w, GarbageArgsCB);
    return;
  }
  if (total == 0) {
    DrainThen(w, EarlyReplyCB);
    return;
  }
  if ((c->nfsHandle.flags & F_QorvClusterRoot) != 0) {
    res.status = NFS3ERR_ISDIR;
    DrainThen(w, EarlyReplyCB);
    return;
  }
  if (c->partialDataLen >= w->dataLength && sendFileFd_ == -1) {
    // All of it came with the call: it stays in the context's receive area.
    DrainThen(w, WriteRequestHandler);
    return;
  }
  w->toRead = c->partialDataLen >= total ? 0 : static_cast<uint32_t>(total - c->partialDataLen);
  AllocateWriteBuffers(w);
}

}  // namespace qorv::fs
