/*
 * Turns the plain bytes of one WRITE piece into a list of send vectors plus matching block infos
 * in its request. StartWriteEncoding takes buffers and a key, then has EncodeWritePiece run on the
 * pool or inline; that walks the clusters, and CipherWorker afterwards enciphers the finished
 * vector list as one payload. EncodingDone returns unused output buffers before reporting the
 * result. All steps share the WriteEncoding record, whose vectors point into the WRITE's data, the
 * pool buffers or the record itself, so these must outlive the send.
 */
#include "fs/nfsd/ops/WriteEncoding.h"

#include <algorithm>

#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/nfsd/ObjectPools.h"

namespace qorv::fs::ops {

namespace {

constexpr uint32_t kBufBytes = kDataBufferBytes;

uint32_t TypeOf(uint8_t compressorType) {
  return compressorType >= 1 && compressorType <= 3 ? compressorType : 1;
}

// Indexes are taken in ascending order, so i is at most the current size and appending yields
// entry i. A reused entry is cleared first, otherwise flags of an earlier attempt, such as
// compressfailed, would survive into this one.
WriteRequestBlockInfo* BlockAt(WriteFileRequest* req, int i) {
  if (i < req->blockinfo_size()) {
    WriteRequestBlockInfo* b = req->mutable_blockinfo(i);
    b->Clear();
    return b;
  }
  return req->add_blockinfo();
}

// One cluster, or the part of one that the piece covers, from block index *i on. Returns 0, or
// the compressor's refusal of a block (the caller then does the cluster again plain).
int AddOneClusterToWriteReq(WriteEncoding* e, const uint8_t* data, uint64_t pos, uint32_t length,
                            int* i, CompressorScratchMem* scratch, bool canCompress) {
  WriteFileRequest* req = e->req;
  const uint32_t type = TypeOf(e->compressorType);
  while (length > 0) {
    // Ends the block at the next 8 KiB boundary of the chunk, not of the piece: at pos 61440,
    // 61440 % 8192 is 4096, so at most 4096 bytes are taken.
    const uint32_t n = std::min<uint32_t>(length, kWriteBlockBytes - pos % kWriteBlockBytes);
    WriteRequestBlockInfo* b = BlockAt(req, *i);
    bool compressed = false;
    const int at = e->totalCompressedLen;
    const int buf = at / static_cast<int>(kBufBytes);
    // Only full blocks are compressed. Once the packed output has filled the buffers held, later
    // blocks go plain instead of failing.
    if (n == kWriteBlockBytes && canCompress && buf < e->numCompBufs) {
      const uint32_t off = static_cast<uint32_t>(at) % kBufBytes;
      struct iovec out[2] = {{e->compBufs[buf]->data + off, kBufBytes - off}, {}};
      int nvec = 1;
      // Compressed blocks are packed back to back, so one may start near the end of a buffer and
      // run on into the next.
      if (buf + 1 < e->numCompBufs) out[nvec++] = {e->compBufs[buf + 1]->data, kBufBytes};
      uint16_t clen = 0;
      uint32_t crc = 0;
      const int rc = Compressor::Compress(type, data, n, out, nvec, &clen, &crc, scratch);
      if (rc != 0) return rc;
      b->set_iscompressed(true);
      b->set_length(clen);
      b->set_crc(crc);
      // The compressed bytes, split where the output buffer ends.
      const size_t first = std::min<size_t>(clen, out[0].iov_len);
      e->sndIov[e->sndIovLen++] = {out[0].iov_base, first};
      if (first < clen) e->sndIov[e->sndIovLen++] = {out[1].iov_base, clen - first};
      e->totalCompressedLen += clen;
      compressed = true;
    }
    if (!compressed) {
      // Plain bytes are sent from the WRITE's own buffer; the checksum counts them at their
      // offset inside the 8 KiB block.
      b->set_iscompressed(false);
      b->set_length(n);
      b->set_crc(XorCrc32::AtPosition(XorCrc32::ComputeUnalign(data, 0, static_cast<int>(n)),
                                      pos % kWriteBlockBytes));
      e->sndIov[e->sndIovLen++] = {const_cast<uint8_t*>(data), n};
    }
    pos += n;
    data += n;
    length -= n;
    ++*i;
  }
  req->set_compressortype(type);
  return 0;
}

// The whole payload, enciphered into the cipher buffers (and the spill area for the IV and tag
// beyond them).
void CipherWorker(WriteEncoding* e) {
  // The length is summed from the send vectors, after compression, because the cipher runs over
  // what would have been sent rather than over the plain bytes.
  int len = 0;
  for (int k = 0; k < e->sndIovLen; ++k) len += static_cast<int>(e->sndIov[k].iov_len);
  const int total = Security::GetEncryptedSize(len);
  int room = total;
  e->ncvecs = 0;
  for (int k = 0; k < e->numCipherVecs && room > 0; ++k) {
    const int n = std::min(room, static_cast<int>(kBufBytes));
    e->cvec[e->ncvecs++] = {e->cipherBufs[k]->data, static_cast<size_t>(n)};
    room -= n;
  }
  if (room > 0) {
    if (room > static_cast<int>(sizeof e->cipherIVSpill)) {
      e->result = 5;  // the buffers do not hold the payload: never send a part of it
      e->ncvecs = 0;
      return;
    }
    // This vector points into the record itself, so the record must stay in place until the send
    // is over.
    e->cvec[e->ncvecs++] = {e->cipherIVSpill, static_cast<size_t>(room)};
  }
  int written = 0;
  const int rc = Security::Encrypt(&e->req->datakey(), e->sndIov, e->sndIovLen, e->cvec,
                                   e->ncvecs, &written);
  if (rc != 0 || written != total) {
    // Nothing of the piece goes out: the plain bytes must not travel in its place.
    e->result = 5;
    // With cipherData set, SendVectors hands out cvec, so a zero count leaves nothing to send.
    e->ncvecs = 0;
    return;
  }
  e->req->set_encryptedlength(static_cast<uint32_t>(written));
}

void EncodingDone(void* arg, int) {
  auto* e = static_cast<WriteEncoding*>(arg);
  // Lowering the count and nulling the pointers keeps ReleaseWriteEncoding from freeing these
  // buffers a second time. The callback comes last, and the record is not touched after it.
  for (int k = e->compBufsInUse; k < e->numCompBufs; ++k) {
    ReadWriteBuffer::FreeObject(e->compBufs[k]);
    e->compBufs[k] = nullptr;
  }
  e->numCompBufs = e->compBufsInUse;
  e->done(e->doneArg, e->result);
}

void FreeBuffers(ReadWriteBuffer** bufs, int* n) {
  for (int k = 0; k < *n; ++k) {
    ReadWriteBuffer::FreeObject(bufs[k]);
    bufs[k] = nullptr;
  }
  *n = 0;
}

}  // namespace

// The table is indexed by value and must keep the order of CompressStatus.
const char* CompressStatusName(uint8_t s) {
  static const char* const kNames[] = {"uncompressed", "compressed", "compress_failed",
                                       "compress_useless", "compress_mixed"};
  return s < 5 ? kNames[s] : "?";
}

void SetupChunkBuffers(const uint8_t* data, bool fileCompressed, PieceSlice* pieces, int n) {
  bool flag = fileCompressed;
  const uint8_t* p = data;
  for (int k = 0; k < n; ++k) {
    PieceSlice& s = pieces[k];
    // The sum is the offset of the piece's last byte: offset 0 with 65536 bytes ends at 65535 and
    // fails, one byte more passes. For an empty piece at offset 0 the subtraction wraps round, but
    // the size test still rejects it.
    if (flag && (s.cOffset + s.cCount - 1 < kWriteClusterBytes || s.cCount < kWriteBlockBytes)) {
      flag = false;
    }
    s.compressable = flag;
    s.iovIn = {const_cast<uint8_t*>(p), s.cCount};
    p += s.cCount;
  }
}

void EncodeWritePiece(void* arg, CompressorScratchMem* scratch) {
  auto* e = static_cast<WriteEncoding*>(arg);
  e->sndIovLen = 0;
  e->totalCompressedLen = 0;
  e->result = 0;
  uint64_t pos = e->req->offset();
  const auto* data = static_cast<const uint8_t*>(e->iovIn.iov_base);
  uint32_t rest = static_cast<uint32_t>(e->iovIn.iov_len);
  int block = 0;
  while (rest > 0) {
    // Cuts at cluster boundaries of the chunk. A piece at offset 61440 with 73728 bytes gives
    // 4096, then 65536, then 4096; only the middle part is a whole cluster and may be compressed.
    const uint32_t len = std::min<uint32_t>(rest, kWriteClusterBytes - pos % kWriteClusterBytes);
    if (len == kWriteClusterBytes) {
      const int firstBlock = block;
      const int savedLen = e->totalCompressedLen;
      const int savedIov = e->sndIovLen;
      // The position is tested again here because the piece's flag looks only at where the piece
      // ends; a piece may still begin in the chunk's first cluster.
      if (AddOneClusterToWriteReq(e, data, pos, len, &block, scratch,
                                  e->compressable && pos >= kWriteClusterBytes) != 0) {
        // Rewinding the output length, vector count and block index drops the blocks already
        // compressed. The plain pass then overwrites the same block infos, and it cannot be
        // refused since it never calls the compressor.
        e->totalCompressedLen = savedLen;
        e->sndIovLen = savedIov;
        block = firstBlock;
        AddOneClusterToWriteReq(e, data, pos, len, &block, scratch, false);
        for (int k = firstBlock; k < block; ++k) {
          e->req->mutable_blockinfo(k)->set_compressfailed(true);
        }
      }
    } else {
      AddOneClusterToWriteReq(e, data, pos, len, &block, scratch, false);
    }
    data += len;
    pos += len;
    rest -= len;
  }
  // Block infos of an earlier encoding beyond this one's blocks would describe nothing.
  if (e->req->blockinfo_size() > block) {
    e->req->mutable_blockinfo()->DeleteSubrange(block, e->req->blockinfo_size() - block);
  }
  // Rounds up to whole buffers: no compressed bytes give 0, so EncodingDone returns every output
  // buffer, while a single byte keeps one.
  e->compBufsInUse =
      static_cast<int>((static_cast<uint32_t>(e->totalCompressedLen) + kBufBytes - 1) / kBufBytes);
  e->compStatus = kCompressMixed;
  if (e->cipherData) CipherWorker(e);
}

// Buffers and a key already held are kept, so a repeated start does not take them twice.
int StartWriteEncoding(WriteEncoding* e, Compression* pool, CallbackFunc* done, void* doneArg) {
  e->done = done;
  e->doneArg = doneArg;
  e->compStatus = kUncompressed;
  if (e->compressable && e->numCompBufs == 0) {
    e->compBufs[0] = ReadWriteBuffer::AllocObject(0);
    if (e->compBufs[0] == nullptr) return 12;
    e->numCompBufs = 1;
  }
  if (e->cipherData && e->numCipherVecs == 0) {
    const int n = static_cast<int>((e->req->count() + kBufBytes - 1) / kBufBytes);
    for (int k = 0; k < n && k < kMaxCipherBufs; ++k) {
      e->cipherBufs[k] = ReadWriteBuffer::AllocObject(0);
      if (e->cipherBufs[k] == nullptr) {
        // Both sets go back, so a return of 12 leaves the record holding no buffers.
        FreeBuffers(e->cipherBufs, &e->numCipherVecs);
        FreeBuffers(e->compBufs, &e->numCompBufs);
        return 12;
      }
      ++e->numCipherVecs;
    }
    // A key of the piece's own, never a binding's session key; its resends reuse it.
    if (!e->req->has_datakey()) Security::GenerateRandomKey(e->req->mutable_datakey());
  }
  if (e->compressable || e->cipherData) {
    pool->RunWorker(e, EncodeWritePiece, EncodingDone, e, &e->compWA);
  } else {
    // On this path done runs before StartWriteEncoding returns, so the caller must have its own
    // state ready before the call.
    EncodeWritePiece(e, &localztab);
    EncodingDone(e, 0);
  }
  return 0;
}

void ReleaseWriteEncoding(WriteEncoding* e) {
  FreeBuffers(e->compBufs, &e->numCompBufs);
  FreeBuffers(e->cipherBufs, &e->numCipherVecs);
  e->compBufsInUse = 0;
  e->ncvecs = 0;
  // The test matters because mutable_datakey would create a key where none exists. The wipe
  // precedes the clear, as clearing a protobuf field does not promise to erase its bytes.
  if (e->req != nullptr && e->req->has_datakey()) {
    WipeKey(e->req->mutable_datakey());
    e->req->clear_datakey();
  }
}

}  // namespace qorv::fs::ops
