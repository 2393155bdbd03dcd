#include <lz4.h>

#include <algorithm>

#include "fs/common/compress/BlockIo.h"
#include "fs/common/compress/Compressor.h"

namespace qorv::fs {

using compress_detail::DeliverCompressed;
using compress_detail::GatherInput;
using compress_detail::MaxCompressedLen;
using compress_detail::StoreResult;

int LZ4Compressor::Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
                            uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (inLen > static_cast<unsigned>(CompressChunkSize)) return -7;
  const int limit = MaxCompressedLen(inLen);
  const auto* src = reinterpret_cast<const char*>(in);
  if (nvec >= 1 && ovec[0].iov_len >= static_cast<size_t>(limit)) {
    // The first vector holds any acceptable block: compress straight into it, with
    // the limit as capacity so that LZ4 gives up as soon as the block is too long.
    auto* dst = static_cast<uint8_t*>(ovec[0].iov_base);
    int len = LZ4_compress_default(src, reinterpret_cast<char*>(dst), static_cast<int>(inLen),
                                   limit);
    if (len <= 0) return -7;
    return StoreResult(dst, len, retLen, crc);
  }
  uint8_t* buf = scratch->lz4.ioBuf;
  int len = LZ4_compress_default(src, reinterpret_cast<char*>(buf), static_cast<int>(inLen),
                                 sizeof scratch->lz4.ioBuf);
  if (len <= 0 || len > limit) return -7;
  return DeliverCompressed(buf, len, ovec, nvec, retLen, crc);
}

int LZ4Compressor::Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                              CompressorScratchMem* scratch) {
  size_t inLen;
  const uint8_t* in = GatherInput(ivec, nvec, scratch->lz4.ioBuf, &inLen);
  if (in == nullptr) return -22;
  // The partial decoder stops at 8192 bytes, so padding after the block is never
  // read as tokens, and it reads nothing beyond inLen.
  int srcLen = static_cast<int>(std::min<size_t>(inLen, LZ4_MAX_INPUT_SIZE));
  int n = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(in),
                                      reinterpret_cast<char*>(out), srcLen, CompressChunkSize,
                                      CompressChunkSize);
  // Only 8192 bytes exist to report; a larger outLen would claim bytes never written.
  if (n != CompressChunkSize || outLen > CompressChunkSize) return -52;
  return outLen;
}

}  // namespace qorv::fs
