#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/common/compress/CompressionType.h"
#include "fs/common/compress/CompressorScratchMem.h"

namespace qorv::fs {

// Block compressors. Results:
//   Compress    0 compressed (length through retLen, checksum of the compressed
//               bytes through crc; either may be null); -7 the block does not
//               shrink to at most inLen - inLen/8 bytes or does not fit the output
//               vectors (send it plain); ZLIB also a negative zlib status.
//   Decompress  outLen on success; negative on damaged input: -7 corrupt LZF,
//               -52 fewer bytes than outLen (LZ4: not exactly 8192 bytes), ZLIB a
//               negative zlib status, -22 input vectors outside the contract.
// out must have room for 8192 bytes. Input longer than one block (8192 bytes) is
// never compressed: no decoder could restore it.
// Thread-safe as long as every concurrent call has its own scratch.
class BaseCompressor {
 public:
  virtual int Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
                       uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) = 0;
  virtual int Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                         CompressorScratchMem* scratch) = 0;

 protected:
  constexpr BaseCompressor() = default;
  ~BaseCompressor() = default;  // the instances are static and never deleted
};

class LZF final : public BaseCompressor {
 public:
  // The LZF code's own buffer descriptor.
  struct Vec {
    uint8_t* base;
    int32_t len;
  };
  // One more than the number of input (and output) vectors the codec takes.
  static constexpr int MaxNVec = 3;

  constexpr LZF() = default;
  // Writes straight into the first two output vectors (a token may straddle
  // them) and sums the checksum as it goes. REQUIRES: after trimming the vectors
  // to inLen - inLen/8 bytes at most two are left (a fatal assertion otherwise).
  int Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
               uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) override;
  // Takes one or two input vectors of 1..8191 bytes in total; may write up to
  // outLen + 264 bytes (at most 8192) into out.
  int Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                 CompressorScratchMem* scratch) override;
};

class LZ4Compressor final : public BaseCompressor {
 public:
  constexpr LZ4Compressor() = default;
  int Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
               uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) override;
  // The block must decode to exactly 8192 bytes; trailing padding is ignored.
  int Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                 CompressorScratchMem* scratch) override;
};

class ZLIBCompressor final : public BaseCompressor {
 public:
  constexpr ZLIBCompressor() = default;
  // A zlib stream: level 6, window bits 13, memory level 6, all of zlib's
  // memory from the scratch's arena.
  int Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
               uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) override;
  int Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                 CompressorScratchMem* scratch) override;
};

// Dispatch by method code: 0 and 1 LZF, 2 LZ4, 3 ZLIB; any other code gives -22
// and touches nothing. A null scratch means the calling thread's own.
class Compressor {
 public:
  static int Compress(uint32_t compressionType, const uint8_t* in, unsigned inLen,
                      struct iovec* ovec, int nvec, uint16_t* retLen, uint32_t* crc,
                      CompressorScratchMem* scratch);
  static int Decompress(uint32_t compressionType, const struct iovec* ivec, int nvec,
                        uint8_t* out, int outLen, CompressorScratchMem* scratch);
};

// The calling thread's scratch, allocated on its first call and freed by
// FreeScratch when the thread ends.
CompressorScratchMem* CreateCompressScratchMem();
// Destructor of the thread-specific scratch slot.
void FreeScratch(void* scratch);

}  // namespace qorv::fs
