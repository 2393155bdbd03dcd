#pragma once
// Sample 8 KiB blocks for the compressor tests, from fixed seeds.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qorv::fs::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Words from a small vocabulary with random numbers between them: compresses like text.
inline Bytes TextLike(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"file ", "block ", "the ", "cluster ", "server ",
                                       "gateway ", "read ", "write ", "\n", "0x"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    std::string w = kWords[rng() % 10];
    if (rng() % 4 == 0) w += std::to_string(rng() % 100000) + " ";
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// randomLen random bytes, then zeros: the compressed size grows with randomLen.
inline Bytes RandomThenZeros(size_t n, size_t randomLen, uint32_t seed) {
  Bytes b = RandomBytes(randomLen, seed);
  b.resize(n, 0);
  return b;
}

struct Sample {
  const char* name;
  Bytes data;
};

// Compressible blocks of a full 8 KiB block.
inline std::vector<Sample> CompressibleBlocks() {
  return {
      {"zeros", Bytes(8192, 0)},
      {"equal", Bytes(8192, 0xA5)},
      {"text", TextLike(8192, 1)},
      {"halfRandom", RandomThenZeros(8192, 4096, 2)},
      {"shortPeriod", [] {
         Bytes b(8192);
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i % 7);
         return b;
       }()},
  };
}

// The checksum as defined: each byte XORed in at bit 8 * (position mod 4).
inline uint32_t ReferenceCrc(const uint8_t* b, int off, int len) {
  uint32_t crc = 0;
  for (int p = off; p < off + len; ++p) crc ^= static_cast<uint32_t>(b[p]) << (8 * (p % 4));
  return crc;
}

}  // namespace qorv::fs::testing
