#pragma once

#include <cstdint>

namespace qorv::fs {

// Method codes of a compressed block. The wire enumeration of file compression
// uses the same numbers, so they never change.
namespace CompressionType {
enum {
  OLD_LZF = 0,  // blocks written before the method byte existed; decoded as LZF
  LZF = 1,
  LZ4 = 2,
  ZLIB = 3,
  OFF = 31,  // stored uncompressed; the compressors reject it
  DefaultCompressionType = LZF,
  MaxVal = ZLIB,
};
}  // namespace CompressionType

// Uncompressed size of one file block.
inline constexpr int CompressChunkSize = 8192;

// Printed names by method code 0..3; the last entry is for every other code.
extern const char* const CompressionNames[5];

// The printed name of a method code: "default", "lzf", "lz4", "zlib", else "unknown".
const char* CompressionName(uint8_t compressionType);

}  // namespace qorv::fs
