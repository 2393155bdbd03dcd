/*
 * Routes block compression and decompression to a codec by method code, and holds the buffer steps
 * around the codecs. A call without a scratch borrows one that is created once per thread and
 * freed by the thread-specific slot's destructor. The helpers gather split input into one
 * contiguous block and scatter a finished block over the output vectors, recording its length and
 * checksum.
 */
#include "fs/common/compress/Compressor.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/common/compress/BlockIo.h"
#include "fs/common/compress/XorCrc32.h"

namespace qorv::fs {

const char* const CompressionNames[5] = {"default", "lzf", "lz4", "zlib", "unknown"};

const char* CompressionName(uint8_t compressionType) {
  return CompressionNames[compressionType <= CompressionType::MaxVal ? compressionType : 4];
}

namespace {

// Constant initialization makes the codecs usable even from other files' static constructors.
constinit LZF lzfCompressor;
constinit LZ4Compressor lz4Compressor;
constinit ZLIBCompressor zlibCompressor;

// Indexed by method code; codes 0 and 1 share the LZF codec, so old blocks decode like new ones.
BaseCompressor* const compressors[CompressionType::MaxVal + 1] = {
    &lzfCompressor, &lzfCompressor, &lz4Compressor, &zlibCompressor};

pthread_key_t scratchKey;
pthread_once_t scratchKeyOnce = PTHREAD_ONCE_INIT;

void CreateScratchKey() { pthread_key_create(&scratchKey, FreeScratch); }

}  // namespace

int Compressor::Compress(uint32_t compressionType, const uint8_t* in, unsigned inLen,
                         struct iovec* ovec, int nvec, uint16_t* retLen, uint32_t* crc,
                         CompressorScratchMem* scratch) {
  // Must precede the table lookup: the table ends at MaxVal, and OFF (31) would index past it.
  if (compressionType > CompressionType::MaxVal) return -22;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  return compressors[compressionType]->Compress(in, inLen, ovec, nvec, retLen, crc, scratch);
}

int Compressor::Decompress(uint32_t compressionType, const struct iovec* ivec, int nvec,
                           uint8_t* out, int outLen, CompressorScratchMem* scratch) {
  if (compressionType > CompressionType::MaxVal) return -22;
  if (scratch == nullptr) scratch = CreateCompressScratchMem();
  return compressors[compressionType]->Decompress(ivec, nvec, out, outLen, scratch);
}

CompressorScratchMem* CreateCompressScratchMem() {
  pthread_once(&scratchKeyOnce, CreateScratchKey);
  auto* mem = static_cast<CompressorScratchMem*>(pthread_getspecific(scratchKey));
  if (mem != nullptr) return mem;
  mem = new CompressorScratchMem;
  int rc = pthread_setspecific(scratchKey, mem);
  // The new scratch is still returned and usable, but the slot stays empty, so this thread's next
  // call allocates another.
  if (rc != 0) {
    std::printf("pthread_setspecific failed %d, errno %d. Leaking memory\n", rc, errno);
  }
  return mem;
}

void FreeScratch(void* scratch) { delete static_cast<CompressorScratchMem*>(scratch); }

namespace compress_detail {

int DeliverCompressed(const uint8_t* block, int len, struct iovec* ovec, int nvec,
                      uint16_t* retLen, uint32_t* crc) {
  int done = 0;
  for (int i = 0; i < nvec && done < len; ++i) {
    // A block of 5000 bytes over two 4096-byte vectors is copied as 4096 and then 904.
    size_t n = std::min(ovec[i].iov_len, static_cast<size_t>(len - done));
    if (n != 0) std::memcpy(ovec[i].iov_base, block + done, n);
    done += static_cast<int>(n);
  }
  // On this path the vectors may already hold part of the block, while retLen and crc are left
  // unset.
  if (done < len || nvec <= 0) return -7;
  return StoreResult(block, len, retLen, crc);
}

int StoreResult(const uint8_t* block, int len, uint16_t* retLen, uint32_t* crc) {
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(len);
  if (crc != nullptr) *crc = XorCrc32::ComputeUnalign(block, 0, len);
  return 0;
}

const uint8_t* GatherInput(const struct iovec* ivec, int nvec, uint8_t* gatherBuf,
                           size_t* len) {
  // len is not written here, so the caller must test for null before reading it.
  if (nvec < 1 || ivec[0].iov_len == 0) return nullptr;
  // A full 8192-byte block compresses to at most 8192 - 1024 = 7168 bytes, so a longer first
  // vector already holds it all. The result then points into the caller's memory, not gatherBuf.
  if (nvec == 1 || ivec[0].iov_len > 7168) {
    *len = ivec[0].iov_len;
    return static_cast<const uint8_t*>(ivec[0].iov_base);
  }
  size_t done = 0;
  for (int i = 0; i < nvec && done < CompressChunkSize; ++i) {
    // Capping by the space left keeps the copy inside gatherBuf; input past 8192 bytes is ignored.
    size_t n = std::min(ivec[i].iov_len, CompressChunkSize - done);
    if (n != 0) std::memcpy(gatherBuf + done, ivec[i].iov_base, n);
    done += n;
  }
  *len = done;
  return gatherBuf;
}

}  // namespace compress_detail

}  // namespace qorv::fs
