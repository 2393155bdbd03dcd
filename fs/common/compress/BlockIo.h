#pragma once

// Steps shared by the compressors (internal to fs/common/compress).

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace qorv::fs::compress_detail {

// A block counts as compressible only at this compressed length or below.
inline int MaxCompressedLen(unsigned inLen) {
  int n = static_cast<int>(inLen);
  return n - (n >> 3);
}

// Hands a block that was compressed into a scratch buffer to the caller: copies
// it into the output vectors in order and stores its length and checksum.
// Returns 0, or -7 when the vectors cannot hold it.
int DeliverCompressed(const uint8_t* block, int len, struct iovec* ovec, int nvec,
                      uint16_t* retLen, uint32_t* crc);
// Stores the length and checksum of a compressed block that is in place; returns 0.
int StoreResult(const uint8_t* block, int len, uint16_t* retLen, uint32_t* crc);

// The compressed input of a decode: the first vector itself when it is the only
// one or longer than any compressed block, else the vectors gathered into
// gatherBuf (at most 8192 bytes). Returns null for an empty or missing first
// vector.
const uint8_t* GatherInput(const struct iovec* ivec, int nvec, uint8_t* gatherBuf,
                           size_t* len);

}  // namespace qorv::fs::compress_detail
