#pragma once

#include <cstdint>

// Working memory of one compress or decompress call. Each thread (or pool work
// item) owns one; nothing in it survives a call, so the block path never
// allocates.

// LZF: hash table of input offsets, cleared at the start of every compress.
typedef uint16_t LZF_STATE[8192];

struct LZ4ScratchMem {
  uint8_t scratch[16384];  // reserved for the LZ4 compressor's context (unused)
  uint8_t ioBuf[16384];    // compressed output, or gathered compressed input
};

// Bump allocator over the zlib arena: zlib's memory for one stream, never
// reused within a call and reset at the start of every call.
struct MemInfo {
  uint8_t* scratch_;   // start of the arena
  uint8_t* curr_;      // next free byte
  int32_t numAllocs_;
  int32_t numFrees_;
  int32_t len_;        // arena size
  int32_t left_;       // bytes still free

  void Reset(uint8_t* arena, int32_t len);
  // Every block zlib took has been given back (a fatal assertion otherwise).
  void AssertBalanced() const;
  // zlib's allocation and release functions; opaque is the MemInfo. An
  // exhausted arena returns null, which zlib reports as a memory error.
  static void* DumbAlloc(void* opaque, unsigned items, unsigned size);
  static void DumbFree(void* opaque, void* address);
};

struct ZLIBScratchMem {
  MemInfo mi;
  uint8_t scratch[71680];  // the arena: holds a deflate stream (window bits 13,
                           // memory level 6) or an inflate stream with a 32 KiB window
  uint8_t ioBuf[9216];     // compressed output, or gathered compressed input
};

union CompressorScratchMem {
  LZF_STATE lzfState;
  LZ4ScratchMem lz4;
  ZLIBScratchMem zlib;
};

static_assert(sizeof(MemInfo) == 32);
static_assert(sizeof(LZ4ScratchMem) == 32768);
static_assert(sizeof(ZLIBScratchMem) == 80928);
static_assert(sizeof(CompressorScratchMem) == 80928);

namespace qorv::fs {
using ::CompressorScratchMem;
}  // namespace qorv::fs
