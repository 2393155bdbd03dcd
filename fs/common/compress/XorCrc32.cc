#include "fs/common/compress/XorCrc32.h"

#include <bit>
#include <cstring>

namespace qorv::fs {

static_assert(std::endian::native == std::endian::little,
              "the checksum folds native words as little-endian");

namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint32_t XorCrc32::ComputeUnalign(const uint8_t* b, int off, int len) {
  if (len <= 0) return 0;
  const uint8_t* p = b + off;
  uint32_t crc = 0;

  // Head: single bytes until the stream position is a multiple of 4.
  for (unsigned shift = (static_cast<unsigned>(off) & 3) * 8; shift != 0 && len > 0;
       shift = (shift + 8) & 31, --len) {
    crc ^= static_cast<uint32_t>(*p++) << shift;
  }

  // One word step brings a 4-aligned address to 8-byte alignment for the loop.
  if (len >= 4 && (reinterpret_cast<uintptr_t>(p) & 7) == 4) {
    crc ^= Load32(p);
    p += 4;
    len -= 4;
  }
  // Four independent lanes keep the XORs from waiting on each other.
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (; len >= 32; p += 32, len -= 32) {
    a0 ^= Load64(p);
    a1 ^= Load64(p + 8);
    a2 ^= Load64(p + 16);
    a3 ^= Load64(p + 24);
  }
  for (; len >= 8; p += 8, len -= 8) a0 ^= Load64(p);
  uint64_t acc = a0 ^ a1 ^ a2 ^ a3;
  crc ^= static_cast<uint32_t>(acc) ^ static_cast<uint32_t>(acc >> 32);
  if (len >= 4) {
    crc ^= Load32(p);
    p += 4;
    len -= 4;
  }

  // Tail: up to three bytes at shifts 0, 8 and 16.
  for (unsigned shift = 0; len > 0; shift += 8, --len) {
    crc ^= static_cast<uint32_t>(*p++) << shift;
  }
  return crc;
}

}  // namespace qorv::fs
