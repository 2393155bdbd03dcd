// A private 48-bit linear congruential generator that yields the same sequence as
// srand48 / lrand48, without their process-wide state.
#pragma once

#include <cstdint>

namespace qorv::fs {

class Rand48 {
 public:
  explicit Rand48(long seed) { Seed(seed); }

  // As srand48: the low 32 bits of `seed` become the high 32 bits of the state.
  void Seed(long seed) { x_ = (static_cast<uint64_t>(static_cast<uint32_t>(seed)) << 16) | 0x330E; }

  // As lrand48: the next value, 0 to 2^31 - 1.
  long Next() {
    x_ = (kA * x_ + kC) & kMask;
    return static_cast<long>(x_ >> 17);
  }

 private:
  static constexpr uint64_t kA = 0x5DEECE66Dull;
  static constexpr uint64_t kC = 0xB;
  static constexpr uint64_t kMask = (1ull << 48) - 1;
  uint64_t x_;
};

}  // namespace qorv::fs
