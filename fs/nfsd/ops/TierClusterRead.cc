/*
 * Reads a byte range of one cluster from the one or two fragments that store it. The read is a
 * chain of callbacks on one work area: check the stored form, fetch the fragments in order,
 * compare block checksums, then either finish (a direct read, with the bytes already in the
 * caller's slice) or let a worker decode the staging buffer. A failed fetch or a mismatch goes
 * back to an earlier step by another route, and flags in the work area bound these repeats. A
 * separate part decrypts ciphered payloads on a worker, from buffers that it frees before
 * reporting.
 */
#include "fs/nfsd/ops/TierClusterRead.h"

#include <algorithm>
#include <cstring>

#include "fs/common/compress/CompressionType.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/security.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/ReadInternal.h"

namespace qorv::fs::tier {

namespace {

constexpr int kEio = 5;
constexpr uint32_t kMaxFirstFragBytes = kDataBufferBytes;  // the staging buffer
constexpr uint32_t kStagingWaitMillis = 10;                // the data-buffer pool at its bound
constexpr uint32_t kBlocksPerStripeMiB = 128;

// What a failed fragment read leads to.
enum class FragmentFallback { RetryLater, ViaGateway, WholeFromGateway };
// What a checksum mismatch leads to.
enum class CrcFallback { RereadWithServerCheck, WholeFromGateway, WholeFromGatewayChecked, Fail };

// Picks the next route and records it in the flags. A failure marked retryOnError earns one
// delayed repeat per fragment. After that an EC fragment is tried through the gateway, and if that
// fails too, or the volume is not EC, the whole stored form is read from the gateway.
FragmentFallback OnFragmentFailure(ClusterReadWA* wa) {
  if (wa->retryOnError && wa->readErrRetryCnt == 0) {
    wa->readErrRetryCnt = 1;
    return FragmentFallback::RetryLater;
  }
  if (wa->readFragFromGW || !wa->isEc) {
    wa->readFromGW = true;
    return FragmentFallback::WholeFromGateway;
  }
  wa->readFragFromGW = true;
  return FragmentFallback::ViaGateway;
}

// Each mismatch turns on one more flag and none is turned off during the read, so at most three
// repeats happen before Fail. If a failed fragment has already set readFromGW, the plain gateway
// step is skipped and the checked one comes next.
CrcFallback OnCrcMismatch(ClusterReadWA* wa) {
  if (!wa->checkCrcOnServer) {
    wa->checkCrcOnServer = true;
    return CrcFallback::RereadWithServerCheck;
  }
  if (!wa->readFromGW) {
    wa->readFromGW = true;
    return CrcFallback::WholeFromGateway;
  }
  if (!wa->checkCRConGW) {
    wa->checkCRConGW = true;
    return CrcFallback::WholeFromGatewayChecked;
  }
  return CrcFallback::Fail;
}

// Bytes block b occupies in the stored form.
uint32_t StoredSize(const ClusterRecord& cl, const StoredForm& f, int b) {
  // These sizes are the steps by which the checksum and decode loops walk the stored bytes, so
  // both loops and the length check in ComputeStoredForm must use this one function. An
  // uncompressed block takes a full kTierBlock even when its clen is smaller, except the last
  // valid block of a form whose trailing zeros were not stored.
  const auto& r = cl.brep(b);
  if (r.compressed()) return r.clen();
  if (f.needToFillZeros && b == f.lastValidIdx) return r.clen();
  return kTierBlock;
}

uint8_t* StoredBytes(ClusterReadWA* wa) {
  return wa->direct ? static_cast<uint8_t*>(wa->outIov.iov_base) : wa->staging->data;
}

void Finish(ClusterReadWA* wa, int code);
void FinishWithResult(void* arg, int) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  Finish(wa, wa->result);
}
// Reports a failure found before any I/O through ops->after rather than by calling cb here. The
// code travels in wa->result because FinishWithResult ignores the int it is given.
void FailLater(ClusterReadWA* wa, int code) {
  wa->result = code;
  wa->ops->after(wa, 0, FinishWithResult);
}

void Start(void* arg, int code);
void ReadFirstFragment(void* arg, int code);
void AfterFirstFragment(void* arg, int code);
void ReadLastFragment(void* arg, int code);
void AfterLastFragment(void* arg, int code);
void ReadFromGW(ClusterReadWA* wa);
void GotWholeFromGw(void* arg, int code);
void CheckAndDecode(ClusterReadWA* wa);
void DecodeWorker(void* job, CompressorScratchMem* scratch);
void DecodeDone(void* arg, int code);

void Finish(ClusterReadWA* wa, int code) {
  // The staging buffer goes back before cb runs, since cb may reuse or release the work area. For
  // the same reason callers return right after Finish and do not touch wa again.
  if (wa->staging != nullptr) ReadWriteBuffer::FreeObject(wa->staging);
  wa->staging = nullptr;
  wa->cb(wa->cbarg, code);
}

void Start(void* arg, int) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  // A direct read needs no staging buffer. Otherwise an exhausted pool makes this step schedule
  // itself again every kStagingWaitMillis, and no fetch starts until a buffer is held.
  if (!wa->direct && wa->staging == nullptr) {
    wa->staging = ReadWriteBuffer::AllocObject(0);
    if (wa->staging == nullptr) {
      wa->ops->after(wa, kStagingWaitMillis, Start);
      return;
    }
  }
  // The gateway binding is obtained even though the file servers are tried first, because the
  // fallbacks may need it. A failure to get it ends the read.
  wa->ops->getGwInfo(wa, ReadFirstFragment);
}

// A fragment into wa->iov: through the gateway once the file servers are given up, else from
// its file server.
void FetchFragment(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment& frag,
                   const std::string& token, CallbackFunc* then) {
  if (wa->readFragFromGW) {
    // Drops a retry request left by an earlier file-server attempt, so that it does not buy a
    // delayed repeat on the gateway route.
    wa->retryOnError = false;
    wa->ops->readFragmentFromGw(wa, frag, token, wa->iov, wa->iovLen, then);
    return;
  }
  wa->ops->readFragment(wa, frag, token, wa->checkCrcOnServer, wa->iov, wa->iovLen, then);
}

void ReadFirstFragment(void* arg, int code) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  if (code != 0) {
    NFSD_TRACE(Err, wa->peer, "Error in getting gateway binding err: %d", code);
    Finish(wa, code);
    return;
  }
  // In a direct read this is the caller's whole slice, which is longer than the first fragment
  // when a last one follows. A staged read starts at the front of the buffer. A repeat after a
  // mismatch comes through here too and overwrites the earlier bytes.
  wa->iov[0] = wa->direct ? wa->outIov : iovec{wa->staging->data, wa->form.firstFragLen};
  wa->iovLen = 1;
  FetchFragment(wa, wa->frags->firstfrag(), *wa->firstFragAccessToken, AfterFirstFragment);
}

void AfterFirstFragment(void* arg, int code) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  if (code != 0) {
    NFSD_TRACE(Err, wa->peer,
               "Failed to read first fragment. err: %d, retryCount: %d retryOnError: %d", code,
               wa->readErrRetryCnt, wa->retryOnError ? 1 : 0);
    switch (OnFragmentFailure(wa)) {
      case FragmentFallback::RetryLater:
        wa->ops->after(wa, kFragRetryMillis, ReadFirstFragment);
        return;
      case FragmentFallback::ViaGateway:
        // readFragFromGW is now set, so the same step takes the gateway route at once.
        ReadFirstFragment(wa, 0);
        return;
      case FragmentFallback::WholeFromGateway:
        ReadFromGW(wa);
        return;
    }
  }
  if (!wa->form.hasLastFrag) {
    CheckAndDecode(wa);
    return;
  }
  const StoredForm& f = wa->form;
  if (!wa->direct) {
    // The two fragments must lie back to back, because the checksum and decode loops treat the
    // stored form as one run of fragTotal bytes.
    wa->iov[0] = {wa->staging->data + f.firstFragLen, f.lastFragLen};
    wa->iovLen = 1;
  } else {
    int covered = 0;
    // Skips the part of the slice the first fragment filled. With fragments of 100 and 50 bytes
    // and a slice of 150, the target is the slice's base plus 100, 50 bytes long. Covering less
    // than lastFragLen would leave a hole, so that ends the read.
    wa->iovLen = CopyIovUpto(static_cast<int>(f.lastFragLen), &covered, wa->iov, 3, &wa->outIov, 1,
                             static_cast<int>(f.firstFragLen));
    if (wa->iovLen < 1 || static_cast<uint32_t>(covered) != f.lastFragLen) {
      Finish(wa, kEio);
      return;
    }
  }
  // The last fragment gets its own delayed retry. readFragFromGW is left alone, so once the first
  // fragment needed the gateway, the last one goes there directly.
  wa->readErrRetryCnt = 0;
  wa->retryOnError = false;
  ReadLastFragment(wa, 0);
}

void ReadLastFragment(void* arg, int) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  FetchFragment(wa, wa->frags->lastfrag(), *wa->lastFragAccessToken, AfterLastFragment);
}

void AfterLastFragment(void* arg, int code) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  if (code == 0) {
    CheckAndDecode(wa);
    return;
  }
  NFSD_TRACE(Err, wa->peer, "Failed to read last fragment. err: %d, retrCount: %d retryOnError: %d",
             code, wa->readErrRetryCnt, wa->retryOnError ? 1 : 0);
  switch (OnFragmentFailure(wa)) {
    case FragmentFallback::RetryLater:
      wa->ops->after(wa, kFragRetryMillis, ReadLastFragment);
      return;
    case FragmentFallback::ViaGateway:
      ReadLastFragment(wa, 0);
      return;
    case FragmentFallback::WholeFromGateway:
      ReadFromGW(wa);
      return;
  }
}

void ReadFromGW(ClusterReadWA* wa) {
  // Fetches all fragTotal bytes again from the start, replacing whatever the fragments delivered.
  // The layout is the same as that of the joined fragments, so CheckAndDecode handles both alike.
  wa->iov[0] = wa->direct ? wa->outIov : iovec{wa->staging->data, wa->form.fragTotal};
  wa->iovLen = 1;
  wa->ops->readWholeFromGw(wa, wa->checkCRConGW, wa->iov, wa->iovLen, GotWholeFromGw);
}

void GotWholeFromGw(void* arg, int code) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  if (code != 0) {
    // No route is left after a failed whole read from the gateway, so its code is the result of
    // the cluster read.
    Finish(wa, code);
    return;
  }
  CheckAndDecode(wa);
}

void CheckAndDecode(ClusterReadWA* wa) {
  uint32_t expected = 0;
  uint32_t computed = 0;
  // Checksums are taken over the bytes as stored, before any decompression, so direct and staged
  // reads share this check and a corrupt block does not reach the decoder.
  if (FirstBadBlock(StoredBytes(wa), *wa->clstInfo, wa->form, &expected, &computed) >= 0) {
    NFSD_TRACE(Err, wa->peer, "expected crc: %u curCrc: %u", expected, computed);
    switch (OnCrcMismatch(wa)) {
      case CrcFallback::RereadWithServerCheck:
        NFSD_TRACE(Err, wa->peer, "CRC mismatch in tierread. Re-read data with crc check");
        // Both fragments are read again, not just the one holding the bad block. checkCrcOnServer
        // is set by now and is passed on to the file servers.
        ReadFirstFragment(wa, 0);
        return;
      case CrcFallback::WholeFromGateway:
        NFSD_TRACE(Err, wa->peer, "CRC mismatch. Read from gateway");
        ReadFromGW(wa);
        return;
      case CrcFallback::WholeFromGatewayChecked:
        NFSD_TRACE(Err, wa->peer, "CRC mismatch. Read from gateway with crc check");
        ReadFromGW(wa);
        return;
      case CrcFallback::Fail:
        Finish(wa, kEio);
        return;
    }
  }
  if (wa->direct) {
    Finish(wa, 0);
    return;
  }
  // The staging buffer and the caller's slice belong to the worker until DecodeDone runs.
  wa->job.owner = wa;
  wa->job.result = 0;
  ops::Workers()->RunWorker(&wa->job, DecodeWorker, DecodeDone, wa, &wa->compWA);
}

// On a worker: reads the cluster read's inputs, writes the slice and the job's result only.
void DecodeWorker(void* job, CompressorScratchMem* scratch) {
  auto* j = static_cast<ClusterReadWA::DecodeJob*>(job);
  const ClusterReadWA* wa = j->owner;
  j->result = DecodeClusterRange(wa->staging->data, *wa->clstInfo, wa->form, wa->offset, wa->len,
                                 static_cast<uint8_t*>(wa->outIov.iov_base), scratch);
}

void DecodeDone(void* arg, int) {
  auto* wa = static_cast<ClusterReadWA*>(arg);
  if (wa->job.result != 0)
    NFSD_TRACE(Err, wa->peer, "tier read: cluster %lu does not decode",
               static_cast<unsigned long>(wa->clstInfo->idx()));
  Finish(wa, wa->job.result);
}

// On a worker: the payload's own record only.
void DecryptWorker(void* arg, CompressorScratchMem*) {
  auto* p = static_cast<CipheredPayload*>(arg);
  size_t want = 0;
  for (int i = 0; i < p->outLen; ++i) want += p->out[i].iov_len;
  // The length is compared with the overhead first because the subtraction is unsigned and would
  // wrap for a shorter payload. The output must then match the plain text exactly, which is
  // settled before Decrypt writes anything.
  if (p->encryptLen < CipheredPayload::OverheadBytes ||
      p->encryptLen - CipheredPayload::OverheadBytes != want) {
    p->result = kEio;
    return;
  }
  int plainLen = 0;
  p->result = Security::Decrypt(p->key, p->cipher, p->nCipher, p->out, p->outLen, &plainLen);
  // A successful decryption of another length would leave part of the output unfilled, so it
  // counts as an error.
  if (p->result == 0 && static_cast<size_t>(plainLen) != want) p->result = kEio;
}

void DecryptDone(void* arg, int) {
  auto* p = static_cast<CipheredPayload*>(arg);
  // The cipher buffers are returned before cb, which may release p.
  FreeCipheredBufs(p);
  p->cb(p->cbarg, p->result);
}

}  // namespace

// Prepares p for the caller to fill its cipher pieces before DecryptCipheredPayload. Only the
// pointers key and out are kept, so both must outlive the decryption. On any failure nCipher is 0,
// which makes FreeCipheredBufs do nothing.
int AllocCipheredBufs(CipheredPayload* p, const Key* key, uint32_t encryptLen,
                      const struct iovec* out, int outLen) {
  p->key = key;
  p->encryptLen = encryptLen;
  p->out = out;
  p->outLen = outLen;
  p->nCipher = 0;
  if (encryptLen <= CipheredPayload::OverheadBytes || encryptLen > CipheredPayload::MaxBytes) {
    return kEio;
  }
  // Rounds up: a payload of kDataBufferBytes + 1 takes two buffers, and the loop below gives the
  // first kDataBufferBytes and the second 1 byte.
  const uint32_t n = (encryptLen + kDataBufferBytes - 1) / kDataBufferBytes;
  if (!ReadWriteBuffer::AllocObjects(n, p->bufs, nullptr)) return 12;
  uint32_t left = encryptLen;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t take = std::min(left, kDataBufferBytes);
    p->cipher[i] = {p->bufs[i]->data, take};
    left -= take;
  }
  p->nCipher = static_cast<int>(n);
  return 0;
}

void FreeCipheredBufs(CipheredPayload* p) {
  for (int i = 0; i < p->nCipher; ++i) {
    ReadWriteBuffer::FreeObject(p->bufs[i]);
    p->bufs[i] = nullptr;
  }
  // With the count at 0 a second call frees nothing.
  p->nCipher = 0;
}

// Needs a successful AllocCipheredBufs and filled cipher pieces. The worker uses p until cb runs,
// and length errors also arrive through cb.
void DecryptCipheredPayload(CipheredPayload* p, CallbackFunc* cb, void* cbarg) {
  p->cb = cb;
  p->cbarg = cbarg;
  p->result = 0;
  ops::Workers()->RunWorker(p, DecryptWorker, DecryptDone, p, &p->compWA);
}

// Derives the layout from the block records and tests it against the fragment lengths, so that
// later loops can rely on it. Take uncompressed blocks with clen kTierBlock, 100 and 0:
// lenWithExtraZeros is 3 * kTierBlock. If the fragments hold only kTierBlock + 100 bytes,
// needToFillZeros is set, lastValidIdx is 1, and the stored sum matches.
int ComputeStoredForm(const ClusterRecord& cl, const kelvgateway::VcdLocationInfo& loc,
                      StoredForm* f) {
  *f = StoredForm();
  const int n = cl.brep_size();
  if (n < 1 || n > static_cast<int>(kMaxClusterBlocks) || !loc.has_firstfrag()) return kEio;
  f->nBlocks = static_cast<uint8_t>(n);
  bool lastValidFound = false;
  for (int b = n - 1; b >= 0; --b) {
    const auto& r = cl.brep(b);
    if (r.clen() > kTierBlock) return kEio;
    // A compressed block must have shrunk and cannot be empty. It follows that the blocks after
    // lastValidIdx are uncompressed with clen 0, which is why they can be rebuilt as zeros.
    if (r.compressed() && (r.clen() == 0 || r.clen() == kTierBlock)) return kEio;
    // The loop runs from the end, so the first block with a nonzero clen is the last one holding
    // data.
    if (!lastValidFound && r.clen() != 0) {
      f->lastValidIdx = static_cast<uint8_t>(b);
      lastValidFound = true;
    }
    f->lenWithExtraZeros += r.compressed() ? r.clen() : kTierBlock;
    f->isCompressed = f->isCompressed || r.compressed();
  }
  f->firstFragLen = loc.firstfrag().length();
  f->hasLastFrag = loc.has_lastfrag();
  f->lastFragLen = f->hasLastFrag ? loc.lastfrag().length() : 0;
  if (f->firstFragLen > kMaxFirstFragBytes || f->lastFragLen > kClusterBytes) return kEio;
  f->fragTotal = f->firstFragLen + f->lastFragLen;
  f->needToFillZeros = f->lenWithExtraZeros != f->fragTotal;
  if (!f->needToFillZeros) return 0;
  // Stored only up to lastValidIdx: the fragments must hold exactly those bytes.
  if (!lastValidFound) return kEio;
  uint32_t stored = 0;
  // StoredSize reads needToFillZeros and lastValidIdx from the form, so both have to be set before
  // this sum.
  for (int b = 0; b <= f->lastValidIdx; ++b) stored += StoredSize(cl, *f, b);
  return stored == f->fragTotal ? 0 : kEio;
}

// Direct means the stored bytes are exactly the answer: uncompressed, and requested from 0 for
// fragTotal bytes. If 3 * kTierBlock is requested but only kTierBlock + 100 is stored, the read is
// staged so that the zeros can be added.
bool IsDirectRead(const StoredForm& f, uint64_t off, uint32_t len, bool* partialRead) {
  if (off == 0 && len == f.fragTotal) {
    *partialRead = false;
    return !f.isCompressed;
  }
  *partialRead = true;
  return false;
}

int FirstBadBlock(const uint8_t* stored, const ClusterRecord& cl, const StoredForm& f,
                  uint32_t* expected, uint32_t* computed) {
  uint32_t p = 0;
  for (int b = 0; b < f.BlocksStored(); ++b) {
    const auto& r = cl.brep(b);
    // A block with clen 0 has no data to check, but p still moves past any space it occupies. For
    // other blocks the checksum covers clen bytes, which can be fewer than the block's stored
    // size.
    if (r.clen() != 0) {
      if (p + r.clen() > f.fragTotal) return b;  // cannot happen for a form that adds up
      const uint32_t crc = XorCrc32::ComputeUnalign(stored + p, 0, static_cast<int>(r.clen()));
      if (crc != r.crc()) {
        *expected = r.crc();
        *computed = crc;
        return b;
      }
    }
    p += StoredSize(cl, f, b);
  }
  return -1;
}

// Walks the stored blocks, skipping those before off, and writes exactly len bytes on success. For
// off = kTierBlock - 10 and len = 30, block 0 gives its last 10 bytes (s = kTierBlock - 10) and
// block 1 its first 20 (s = 0, e = 20).
int DecodeClusterRange(const uint8_t* stored, const ClusterRecord& cl, const StoredForm& f,
                       uint64_t off, uint32_t len, uint8_t* out, CompressorScratchMem* scratch) {
  if (off + len > kClusterBytes) return kEio;
  const uint32_t type =
      cl.has_ctype() ? static_cast<uint32_t>(cl.ctype()) : uint32_t{CompressionType::OLD_LZF};
  const uint64_t end = off + len;
  uint64_t p = 0;
  uint32_t remaining = len;
  uint32_t written = 0;
  uint8_t block[kTierBlock];
  for (int b = 0; b < f.BlocksStored() && remaining > 0; ++b) {
    const uint64_t bStart = uint64_t(b) * kTierBlock;
    const uint32_t size = StoredSize(cl, f, b);
    if (p + size > f.fragTotal) return kEio;
    if (bStart + kTierBlock > off) {
      const uint32_t s = static_cast<uint32_t>(off > bStart ? off - bStart : 0);
      const uint32_t e =
          static_cast<uint32_t>(end < bStart + kTierBlock ? end - bStart : kTierBlock);
      const uint32_t part = e - s;
      const auto& r = cl.brep(b);
      if (r.compressed()) {
        const iovec in{const_cast<uint8_t*>(stored + p), r.clen()};
        // Decompression yields a full block, so it may write straight to the output only when the
        // whole block is wanted. A partial block goes through the local buffer, or it would
        // overrun the caller's slice.
        uint8_t* dst = part == kTierBlock ? out + written : block;
        if (Compressor::Decompress(type, &in, 1, dst, kTierBlock, scratch) !=
            static_cast<int>(kTierBlock)) {
          return kEio;
        }
        if (dst == block) memcpy(out + written, block + s, part);
      } else {
        // In the last stored block of a zero-filled cluster only its clen bytes are stored.
        const uint32_t have = (f.needToFillZeros && b == f.lastValidIdx) ? r.clen() : kTierBlock;
        // Only the stored bytes are copied and the rest is zeroed. With clen 100, s = 60 and part
        // = 80, 40 bytes are copied and 40 cleared. Testing s < have first keeps the unsigned
        // difference from wrapping.
        const uint32_t copy = s < have ? std::min(part, have - s) : 0;
        memcpy(out + written, stored + p + s, copy);
        memset(out + written + copy, 0, part - copy);
      }
      written += part;
      remaining -= part;
    }
    p += size;
  }
  if (remaining == 0) return 0;
  // Bytes still missing here lie past the stored blocks. Only a form whose trailing zeros were
  // left out can supply them; for any other form the request reaches beyond the cluster's data.
  if (!f.needToFillZeros || remaining > (kMaxClusterBlocks - f.lastValidIdx) * kTierBlock) {
    return kEio;
  }
  memset(out + written, 0, remaining);
  return 0;
}

// Builds target pieces that point into src's memory, without copying data. From one 100-byte piece
// with skip 60, copyLen 30 gives 30 bytes at offset 60, while copyLen 50 gives only 40. The caller
// must compare covered with copyLen to notice a shortfall.
int CopyIovUpto(int copyLen, int* covered, struct iovec* target, int cap, const struct iovec* src,
                int srcCount, int skip) {
  *covered = 0;
  if (cap <= 0 || copyLen <= 0 || skip < 0) return 0;
  int i = 0;
  size_t toSkip = static_cast<size_t>(skip);
  while (i < srcCount && toSkip >= src[i].iov_len) toSkip -= src[i++].iov_len;
  if (i == srcCount) return 0;
  int n = 0;
  size_t left = static_cast<size_t>(copyLen);
  for (; i < srcCount && n < cap && left > 0; ++i) {
    // toSkip is nonzero for the first piece only, where the skip ends inside it.
    const size_t take = std::min(left, src[i].iov_len - toSkip);
    target[n++] = {static_cast<uint8_t*>(src[i].iov_base) + toSkip, take};
    left -= take;
    toSkip = 0;
  }
  *covered = copyLen - static_cast<int>(left);
  return n;
}

int CheckStripelet(uint64_t peer, const FidMsg& fid, bool isEc, uint64_t stripeDepthMiB,
                   uint32_t lblocks) {
  if (!isEc) return 0;
  // A stripe depth of 8 MiB needs 8 * 128 = 1024 blocks, so 1023 is refused. The check applies to
  // EC volumes only.
  const uint64_t expected = stripeDepthMiB * kBlocksPerStripeMiB;
  if (lblocks >= expected) return 0;
  NFSD_TRACE(Err, peer, "Stripelet %u.%u.%u is not written fully. exp %lu lblks %u", fid.cid(),
             fid.cinum(), fid.uniq(), static_cast<unsigned long>(expected), lblocks);
  return kEio;
}

const std::string* FragmentToken(const kelvgateway::GetVcdLocationsResponse& tokens,
                                 const kelvgateway::VcdLocationFragment& frag) {
  // The index comes from the reply, so it is checked before use. The result points into tokens and
  // is valid only as long as that reply.
  if (frag.tokenidx() >= static_cast<uint32_t>(tokens.stripeletaccesstokens_size())) {
    return nullptr;
  }
  return &tokens.stripeletaccesstokens(static_cast<int>(frag.tokenidx()));
}

// Keeps pointers to ops, cl, frags and tokens, so all must live until cb. wa->peer must be set
// beforehand, as it is used here but not assigned.
void ReadClusterFromFrags(ClusterReadWA* wa, const ClusterFetchOps* ops, const ClusterRecord& cl,
                          const kelvgateway::VcdLocationInfo& frags,
                          const kelvgateway::GetVcdLocationsResponse& tokens, uint64_t offset,
                          uint32_t len, struct iovec out, CallbackFunc* cb, void* cbarg) {
  wa->ops = ops;
  wa->clstInfo = &cl;
  wa->frags = &frags;
  wa->offset = offset;
  wa->len = len;
  wa->outIov = out;
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->staging = nullptr;
  wa->readErrRetryCnt = 0;
  // Clears the route flags so that a reused work area starts again with the file servers.
  wa->checkCrcOnServer = wa->checkCRConGW = wa->readFromGW = wa->readFragFromGW = false;
  wa->retryOnError = wa->isEc = false;
  wa->stripeDepth = 0;
  wa->result = 0;
  NFSD_TRACE(Debug, wa->peer, "read cluster from cv/ec off: %llu len:%u",
             static_cast<unsigned long long>(offset), len);

  int rc = ComputeStoredForm(cl, frags, &wa->form);
  if (rc == 0) {
    wa->firstFragAccessToken = FragmentToken(tokens, frags.firstfrag());
    wa->lastFragAccessToken =
        frags.has_lastfrag() ? FragmentToken(tokens, frags.lastfrag()) : nullptr;
    if (wa->firstFragAccessToken == nullptr ||
        (frags.has_lastfrag() && wa->lastFragAccessToken == nullptr)) {
      rc = kEio;  // a token index outside the reply's tokens
    }
  }
  // Checked before Start, because a direct read uses out's own length and the decoder writes len
  // bytes to it.
  if (rc == 0 && (len == 0 || offset + len > kClusterBytes || out.iov_len != len)) rc = kEio;
  if (rc != 0) {
    NFSD_TRACE(Err, wa->peer, "tier read: cluster %lu: stored form or tokens do not add up",
               static_cast<unsigned long>(cl.idx()));
    FailLater(wa, rc);
    return;
  }
  const StoredForm& f = wa->form;
  NFSD_TRACE(Debug, wa->peer,
             "off:%llu len:%u lenWEZ:%u lastValidIdx:%u fragTotalLen:%u firstFragLen: %u "
             "compressed:%d",
             static_cast<unsigned long long>(offset), len, f.lenWithExtraZeros, f.lastValidIdx,
             f.fragTotal, f.firstFragLen, f.isCompressed ? 1 : 0);
  wa->direct = IsDirectRead(f, offset, len, &wa->partialRead);
  Start(wa, 0);
}

}  // namespace qorv::fs::tier
