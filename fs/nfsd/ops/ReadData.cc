// What a file server sends for one READ piece, turned into plain bytes in the piece's buffers:
// the block records checked first, the bulk data received straight into a pooled buffer (or
// into cipher buffers and deciphered on a worker into it), every block's checksum verified on
// queue 3 with one re-read, and compressed blocks decompressed on a worker into 8 KiB slots of
// a second buffer. A worker touches only its piece; its result travels in the piece's own
// fields and is applied on queue 3 by the job's completion.
#include <cstring>

#include "fs/common/compress/Compression.h"
#include "fs/common/compress/CompressionType.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/security.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/ReadInternal.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs::read {

namespace {

constexpr uint32_t kBlock = CompressChunkSize;       // 8192
constexpr uint32_t kCipherOverhead = 32;             // IV and tag
constexpr uint32_t kSlotLimit = 0x1E000;             // the last slot of a decompression buffer

using ops::Workers;

// Gives the cipher buffer back.
void FreeCipher(ReadFileRequestHandle* rh) {
  if (rh->cipherBuf != nullptr) ReadWriteBuffer::FreeObject(rh->cipherBuf);
  rh->cipherBuf = nullptr;
  rh->ncvecs = 0;
}

// The bulk bytes a reply must carry for its block records (or its count without them), or
// -1 when the records do not add up: at most 17 of them on the 8 KiB grid from the request's
// offset, compressed ones whole blocks shorter than 8192 bytes, plain ones exactly their part
// of the grid, together exactly count.
int64_t ExpectedBulkBytes(const ReadFileRequest& q, const ReadFileResponse& r, bool* anyCompressed) {
  *anyCompressed = false;
  const uint32_t count = r.count();
  const int nb = r.blockinfo_size();
  if (nb == 0) return count;
  if (nb > RWBuffers::MaxBlocks) return -1;
  uint64_t pos = q.offset();
  uint32_t plain = 0;
  int64_t bytes = 0;
  for (int i = 0; i < nb; ++i) {
    const ReadResponseBlockInfo& b = r.blockinfo(i);
    const uint32_t inBlock = static_cast<uint32_t>(pos % kBlock);
    if (plain >= count) return -1;
    const uint32_t grid = std::min(kBlock - inBlock, count - plain);
    if (b.iscompressed()) {
      if (inBlock != 0 || grid != kBlock || b.length() == 0 || b.length() >= kBlock) return -1;
      *anyCompressed = true;
    } else if (b.length() != grid) {
      return -1;
    }
    plain += grid;
    pos += grid;
    bytes += b.length();
  }
  return plain == count ? bytes : -1;
}

void GetReadCipheredCallBack(void* handle, int code);
void DecipherReadData(void* piece, CompressorScratchMem* scratch);
void ReadDataDeciphered(void* handle, int code);
void DecompressWorker(void* piece, CompressorScratchMem* scratch);
void DecompressCallBack(void* handle, int code);

// The piece ends with NFS3ERR_IO once the rest of its data has been dropped.
void FailPieceIo(ReadFileRequestHandle* rh) {
  FailRead(rh->common, NFS3ERR_IO);
  if (!DrainReplyData(rh, GetReadDataCallBack)) GetReadDataCallBack(rh, 0);
}

// Reads the piece again once its data is dropped, with the buffers its reply showed it needs.
void RereadDrained(void* handle, int) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ResetReadState(rh);
  SendReadMsg(rh, 0);
}
void Reread(ReadFileRequestHandle* rh) {
  if (!DrainReplyData(rh, RereadDrained)) RereadDrained(rh, 0);
}

}  // namespace

bool DrainReplyData(ReadFileRequestHandle* rh, CallbackFunc* then) {
  RpcWorkArea& wa = rh->rpcWA;
  if (wa.context == nullptr || wa.moreToRead == 0) return false;
  RpcCallContext* ctx = wa.context;
  wa.context = nullptr;
  wa.moreToRead = 0;
  wa.callBinding->GetData(ctx, 0, nullptr, then, static_cast<BaseHandle*>(rh), &rh->dataWA);
  return true;
}

void ResetReadState(ReadFileRequestHandle* rh) {
  rh->rwBuffers.Release();
  FreeCipher(rh);
  ReadFileResponse& resp = rh->msgs->resp;
  rh->common->readCount -= resp.count();
  resp.Clear();
  rh->compressed = false;
  rh->decipherErr = 0;
  rh->decompressErr = 0;
  rh->decompressIdx = -1;
}

void ReceivePieceData(ReadFileRequestHandle* rh) {
  ReadCommonHandle* r = rh->common;
  OncRpcContext* c = r->oncCtx;
  const ReadFileRequest& q = rh->msgs->req;
  const ReadFileResponse& resp = rh->msgs->resp;
  bool anyCompressed = false;
  const int64_t bulk = ExpectedBulkBytes(q, resp, &anyCompressed);
  const bool encrypted = resp.has_encryptedlength();
  if (bulk < 0 || bulk > kDataBufferBytes ||
      (encrypted && uint64_t{resp.encryptedlength()} != uint64_t(bulk) + kCipherOverhead)) {
    NFSD_TRACE(Err, c->peer_,
               "Read: reply does not add up: count %u, %d blocks, encrypted length %u "
               "[nfsfh=%u.%u.%u.%u.%u]",
               resp.count(), resp.blockinfo_size(), resp.encryptedlength(),
               QORV_FH_ARGS(rh->fileHandle));
    FailPieceIo(rh);
    return;
  }
  const uint64_t onWire = encrypted ? resp.encryptedlength() : uint64_t(bulk);
  if (rh->rpcWA.context == nullptr || rh->rpcWA.moreToRead < onWire) {
    // Announced but not delivered: nothing of it may go out from pool memory.
    NFSD_TRACE(Warn, c->peer_, "Read: %lu of %lu data bytes delivered [nfsfh=%u.%u.%u.%u.%u]",
               static_cast<unsigned long>(rh->rpcWA.context == nullptr ? 0 : rh->rpcWA.moreToRead),
               static_cast<unsigned long>(onWire), QORV_FH_ARGS(rh->fileHandle));
    if (rh->numRereadsOnBadData++ == 0) {
      Reread(rh);
    } else {
      FailPieceIo(rh);
    }
    return;
  }

  // The buffers this reply needs: the receive buffer (taken at the send), a decompression
  // buffer, a cipher buffer. All at once, or the piece is read again once the pool gives them.
  RWBuffers& b = rh->rwBuffers;
  const uint8_t need = static_cast<uint8_t>(1 + (anyCompressed ? 1 : 0) + (encrypted ? 1 : 0));
  rh->extraBuffers = static_cast<uint8_t>(need - 1);
  if (b.rwBufsAllocd < need) {
    ReadWriteBuffer* got[RWBuffers::MaxBuffers] = {};
    const uint32_t missing = need - b.rwBufsAllocd;
    if (!ReadWriteBuffer::AllocObjects(missing, got, nullptr)) {
      Reread(rh);
      return;
    }
    for (uint32_t k = 0; k < missing; ++k) b.buffers[b.rwBufsAllocd++] = got[k];
  }
  if (encrypted) {
    rh->cipherBuf = b.buffers[--b.rwBufsAllocd];
    b.buffers[b.rwBufsAllocd] = nullptr;
  }

  uint8_t* recv = b.BufferPointer(0);
  b.iovIn[0] = {recv, static_cast<size_t>(bulk)};
  b.iovInLen = 1;
  b.unCmprsIovStart = 0;
  b.blkIovLen = 0;
  rh->compressed = false;
  size_t place = 0;
  uint32_t slotAt = 0;
  for (int i = 0; i < resp.blockinfo_size(); ++i) {
    const ReadResponseBlockInfo& bi = resp.blockinfo(i);
    const uint32_t len = bi.length();
    NFSD_TRACE(Debug, c->peer_, "off %lu count %d  %d clen %d iscompressed:%d ",
               static_cast<unsigned long>(q.offset()), static_cast<int>(resp.count()), i,
               static_cast<int>(len), bi.iscompressed() ? 1 : 0);
    b.blkIov[i] = {recv + place, len};
    if (bi.iscompressed()) {
      rh->compressed = true;
      QORV_ASSERT(slotAt <= kSlotLimit);
      b.iovIn[1 + i] = {b.BufferPointer(1) + slotAt, kBlock};
      slotAt += kBlock;
    } else {
      b.iovIn[1 + i] = {recv + place, len};
    }
    place += len;
  }
  b.blkIovLen = static_cast<uint8_t>(resp.blockinfo_size());
  if (rh->compressed) {
    b.unCmprsIovStart = 1;
    b.iovInLen = static_cast<uint8_t>(1 + resp.blockinfo_size());
  }
  NFSD_TRACE(Debug, c->peer_, "GetData: len=%d", b.iovInLen);

  RpcCallContext* ctx = rh->rpcWA.context;
  RpcBinding* binding = rh->rpcWA.callBinding;
  rh->rpcWA.context = nullptr;
  rh->rpcWA.moreToRead = 0;
  if (!encrypted) {
    binding->GetData(ctx, 1, b.iovIn, GetReadDataCallBack, static_cast<BaseHandle*>(rh),
                     &rh->dataWA);
    return;
  }
  const uint32_t e = resp.encryptedlength();
  rh->cvec[0] = {rh->cipherBuf->data, std::min<size_t>(e, kDataBufferBytes)};
  rh->ncvecs = 1;
  if (e > kDataBufferBytes) rh->cvec[rh->ncvecs++] = {rh->cipherIVSpill, e - kDataBufferBytes};
  binding->GetData(ctx, rh->ncvecs, rh->cvec, GetReadCipheredCallBack,
                   static_cast<BaseHandle*>(rh), &rh->dataWA);
}

namespace {

void GetReadCipheredCallBack(void* handle, int code) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ReadCommonHandle* r = rh->common;
  if (code != 0) {
    const uint64_t peer = ops::PeerOf(rh->fsBinding);
    NFSD_TRACE(Warn, r->oncCtx->peer_,
               "Read: GetData err=%d (retrying) [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", code,
               QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    FreeCipher(rh);
    ResetReadState(rh);
    SendReadMsg(rh, 0);
    return;
  }
  if (ResultOf(r).status != NFS3_OK) {
    FreeCipher(rh);
    GatherAllData(rh);
    return;
  }
  // The piece belongs to the worker until ReadDataDeciphered runs.
  Workers()->RunWorker(static_cast<BaseHandle*>(rh), DecipherReadData, ReadDataDeciphered,
                       static_cast<BaseHandle*>(rh), &rh->compWA);
}

// On a worker: the piece's own fields only.
void DecipherReadData(void* piece, CompressorScratchMem*) {
  auto* rh = As<ReadFileRequestHandle>(piece);
  const ReadFileResponse& resp = rh->msgs->resp;
  int plainLen = 0;
  rh->decipherErr = Security::Decrypt(&resp.datakey(), rh->cvec, rh->ncvecs, rh->rwBuffers.iovIn,
                                      1, &plainLen);
  if (rh->decipherErr == 0 && uint64_t(plainLen) != rh->rwBuffers.iovIn[0].iov_len) {
    rh->decipherErr = 5;
  }
}

void ReadDataDeciphered(void* handle, int) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ReadCommonHandle* r = rh->common;
  FreeCipher(rh);
  if (rh->decipherErr == 0) {
    GetReadDataCallBack(rh, 0);
    return;
  }
  const uint64_t peer = ops::PeerOf(rh->fsBinding);
  NFSD_TRACE(Err, r->oncCtx->peer_,
             "Read: decipher err=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", rh->decipherErr,
             QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
  // One more read; a second failure is an I/O error, not a loop.
  if (rh->numRereadsOnBadData++ == 0) {
    ResetReadState(rh);
    SendReadMsg(rh, 0);
    return;
  }
  FailRead(r, NFS3ERR_IO);
  GatherAllData(rh);
}

// On a worker: each compressed block into its slot; the first failure is kept in the piece.
void DecompressWorker(void* piece, CompressorScratchMem* scratch) {
  auto* rh = As<ReadFileRequestHandle>(piece);
  const ReadFileResponse& resp = rh->msgs->resp;
  RWBuffers& b = rh->rwBuffers;
  for (int i = 0; i < resp.blockinfo_size(); ++i) {
    const ReadResponseBlockInfo& bi = resp.blockinfo(i);
    if (!bi.iscompressed()) continue;
    const uint32_t type = bi.has_compressortype() ? bi.compressortype()
                                                  : static_cast<uint32_t>(CompressionType::OLD_LZF);
    const struct iovec& out = b.iovIn[b.unCmprsIovStart + i];
    const int rc = Compressor::Decompress(type, &b.blkIov[i], 1, static_cast<uint8_t*>(out.iov_base),
                                          static_cast<int>(out.iov_len), scratch);
    if (rc != static_cast<int>(out.iov_len)) {
      rh->decompressErr = rc < 0 ? rc : -52;
      rh->decompressIdx = i;
      return;
    }
  }
}

void DecompressCallBack(void* handle, int) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ReadCommonHandle* r = rh->common;
  if (rh->decompressErr != 0) {
    NFSD_TRACE(Err, r->oncCtx->peer_, "Decompress error: %d, idx=%d [nfsfh=%u.%u.%u.%u.%u]",
               rh->decompressErr, rh->decompressIdx, QORV_FH_ARGS(rh->fileHandle));
    FailRead(r, NFS3ERR_IO);
  }
  GatherAllData(rh);
}

}  // namespace

void GetReadDataCallBack(void* handle, int code) {
  auto* rh = As<ReadFileRequestHandle>(handle);
  ReadCommonHandle* r = rh->common;
  OncRpcContext* c = r->oncCtx;
  if (ResultOf(r).status != NFS3_OK) {
    GatherAllData(rh);
    return;
  }
  const uint64_t peer = ops::PeerOf(rh->fsBinding);
  if (code != 0) {
    NFSD_TRACE(Warn, c->peer_,
               "Read: GetData err=%d (retrying) [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d", code,
               QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    ResetReadState(rh);
    SendReadMsg(rh, 0);
    return;
  }
  const ReadFileResponse& resp = rh->msgs->resp;
  const RWBuffers& b = rh->rwBuffers;
  for (int i = 0; i < b.blkIovLen; ++i) {
    const ReadResponseBlockInfo& bi = resp.blockinfo(i);
    // Block 0 starts where the request's offset lies in its 8 KiB block; only that position
    // modulo 4 places its bytes in the checksum's words.
    const int align = i == 0 ? static_cast<int>(rh->msgs->req.offset() % kBlock) & 3 : 0;
    const auto* at = static_cast<const uint8_t*>(b.blkIov[i].iov_base);
    const uint32_t crc =
        XorCrc32::ComputeUnalign(at - align, align, static_cast<int>(b.blkIov[i].iov_len));
    if (crc == bi.crc()) continue;
    NFSD_TRACE(Err, c->peer_,
               "Read: CRC FAILURE on%s block %d, bad crc %x, expect %x eof(%d) len(%d) "
               "[nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               bi.iscompressed() ? " Compressed" : "", i, crc, bi.crc(), resp.eof() ? 1 : 0,
               static_cast<int>(bi.length()), QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    NFSD_TRACE(Err, c->peer_,
               "Read: CRC FAILURE chunk %u.%u off %ld len %d [nfsfh=%u.%u.%u.%u.%u] "
               "fs=%d.%d.%d.%d:%d",
               rh->msgs->req.fid().cid(), rh->msgs->req.fid().cinum(),
               static_cast<long>(rh->msgs->req.offset()), static_cast<int>(resp.count()),
               QORV_FH_ARGS(rh->fileHandle), QORV_PEER_ARGS(peer));
    if (rh->numRetriesOnCrcError == 0) {
      rh->numRetriesOnCrcError = 1;
      rh->msgs->req.set_retryingoncrcfailure(true);
      ResetReadState(rh);
      SendReadMsg(rh, 0);
      return;
    }
    NFSD_TRACE(Err, c->peer_, "Read: Giving up after %d CRCError retries [nfsfh=%u.%u.%u.%u.%u]",
               1, QORV_FH_ARGS(rh->fileHandle));
    FailRead(r, NFS3ERR_IO);
    GatherAllData(rh);
    return;
  }
  if (rh->compressed) {
    Workers()->RunWorker(static_cast<BaseHandle*>(rh), DecompressWorker, DecompressCallBack,
                         static_cast<BaseHandle*>(rh), &rh->compWA);
    return;
  }
  GatherAllData(rh);
}

}  // namespace qorv::fs::read
