/*
 * Compresses and restores single blocks of at most CompressChunkSize bytes with zlib, without
 * touching the heap. Each call resets a MemInfo over the caller's scratch arena, hands it to zlib
 * through the stream's callbacks, runs the whole block in one step and ends the stream. The arena,
 * the bookkeeping and ioBuf share one ZLIBScratchMem, so two calls must not use the same scratch
 * at once.
 */
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "fs/common/compress/BlockIo.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/util/qorv_assert.h"

// Allocations are rounded so that every block zlib gets is aligned for its structs.
static constexpr uint64_t kAllocAlign = 16;

void MemInfo::Reset(uint8_t* arena, int32_t len) {
  scratch_ = curr_ = arena;
  numAllocs_ = numFrees_ = 0;
  len_ = left_ = len;
}

void MemInfo::AssertBalanced() const { QORV_ASSERT(numAllocs_ == numFrees_); }

void* MemInfo::DumbAlloc(void* opaque, unsigned items, unsigned size) {
  auto* mi = static_cast<MemInfo*>(opaque);
  // The 64-bit product of two 32-bit values cannot overflow, even with the rounding added. A
  // request for 1 item of 20 bytes gives 35 & ~15 = 32.
  uint64_t want = (uint64_t{items} * size + kAllocAlign - 1) & ~uint64_t{kAllocAlign - 1};
  if (want > static_cast<uint64_t>(mi->left_)) return Z_NULL;
  void* p = mi->curr_;
  mi->curr_ += want;
  mi->left_ -= static_cast<int32_t>(want);
  ++mi->numAllocs_;
  return p;
}

// Freeing only counts and checks that the address lies in the handed-out part; the space comes
// back at the next Reset.
void MemInfo::DumbFree(void* opaque, void* address) {
  auto* mi = static_cast<MemInfo*>(opaque);
  auto* p = static_cast<uint8_t*>(address);
  QORV_ASSERT(mi->numFrees_ < mi->numAllocs_ && p >= mi->scratch_ && p < mi->curr_);
  ++mi->numFrees_;
}

namespace qorv::fs {

using compress_detail::DeliverCompressed;
using compress_detail::GatherInput;
using compress_detail::MaxCompressedLen;

namespace {

// Larger window bits or memory level enlarge deflate's buffers, which must still fit the arena, or
// deflateInit2 fails.
constexpr int kLevel = 6;
constexpr int kWindowBits = 13;
constexpr int kMemLevel = 6;

static_assert(sizeof(uInt) == sizeof(unsigned));

// Must run before deflateInit2 or inflateInit, since both already allocate through these
// callbacks.
void SetUpStream(z_stream* s, MemInfo* mi) {
  s->zalloc = MemInfo::DumbAlloc;
  s->zfree = MemInfo::DumbFree;
  s->opaque = mi;
}

}  // namespace

int ZLIBCompressor::Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
                             uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (inLen > static_cast<unsigned>(CompressChunkSize)) return -7;
  ZLIBScratchMem& z = scratch->zlib;
  z.mi.Reset(z.scratch, sizeof z.scratch);

  z_stream s{};
  s.next_in = const_cast<Bytef*>(in);  // zlib never writes its input
  s.avail_in = inLen;
  s.next_out = z.ioBuf;
  s.avail_out = sizeof z.ioBuf;
  SetUpStream(&s, &z.mi);
  int rc = deflateInit2(&s, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  rc = deflate(&s, Z_FINISH);
  // With Z_FINISH, Z_OK means ioBuf filled up before the stream ended, so it is reported as
  // Z_BUF_ERROR.
  if (rc != Z_STREAM_END) {
    deflateEnd(&s);
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  int len = static_cast<int>(s.total_out);
  rc = deflateEnd(&s);
  z.mi.AssertBalanced();
  if (rc != Z_OK) return rc;
  if (len > MaxCompressedLen(inLen)) return -7;
  return DeliverCompressed(z.ioBuf, len, ovec, nvec, retLen, crc);
}

int ZLIBCompressor::Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                               CompressorScratchMem* scratch) {
  ZLIBScratchMem& z = scratch->zlib;
  size_t inLen;
  // Gathered input goes to ioBuf, outside the arena, so inflate's allocations cannot overwrite it.
  const uint8_t* in = GatherInput(ivec, nvec, z.ioBuf, &inLen);
  if (in == nullptr) return -22;
  z.mi.Reset(z.scratch, sizeof z.scratch);

  z_stream s{};
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = static_cast<uInt>(std::min<size_t>(inLen, UINT_MAX));
  s.next_out = out;
  s.avail_out = CompressChunkSize;
  SetUpStream(&s, &z.mi);
  int rc = inflateInit(&s);
  if (rc != Z_OK) return rc;
  rc = inflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) {
    bool inputLeft = s.avail_in != 0;
    inflateEnd(&s);
    // Z_BUF_ERROR is held back because inflate returns it both for cut input and for full output.
    if (rc < 0 && rc != Z_BUF_ERROR) return rc;
    // A dictionary request, or a stream that stopped short: with input left the
    // output space ran out, without it the stream was cut.
    return (rc == Z_NEED_DICT || !inputLeft) ? Z_DATA_ERROR : Z_BUF_ERROR;
  }
  int produced = static_cast<int>(s.total_out);
  rc = inflateEnd(&s);
  if (rc != Z_OK) return rc;
  // A longer block is fine: 8192 bytes produced for an outLen of 5000 returns 5000, while 4000
  // produced returns -52.
  if (produced < outLen) return -52;
  z.mi.AssertBalanced();
  return outLen;
}

}  // namespace qorv::fs
