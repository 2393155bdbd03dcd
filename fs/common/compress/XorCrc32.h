#pragma once

#include <cstdint>

namespace qorv::fs {

// Position-aware XOR checksum of compressed blocks: each byte is XORed into a
// 32-bit word at bit 8 * (position mod 4). At position 0 this is the XOR of the
// little-endian 32-bit words, the last one zero-padded. Checksums of consecutive
// pieces combine by XOR when each is taken at its own position.
class XorCrc32 {
 public:
  // The contribution of b[off] .. b[off + len - 1], each at its position counted
  // from b. For a piece at position k of a longer stream pass the piece's address
  // minus k and off = k; only off mod 4 affects the result. len <= 0 gives 0.
  static uint32_t ComputeUnalign(const uint8_t* b, int off, int len);

  // The checksum of bytes that stood at position 0 moved to position pos: moving a
  // piece by whole bytes only rotates its 32-bit word.
  static uint32_t AtPosition(uint32_t crcAtZero, uint64_t pos) {
    unsigned s = (pos & 3) * 8;
    return s == 0 ? crcAtZero : (crcAtZero << s) | (crcAtZero >> (32 - s));
  }
};

}  // namespace qorv::fs
