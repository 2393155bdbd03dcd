#include "fs/nfsd/cache/LRU.h"

namespace qorv::fs {

namespace {

// The cache's own rule, kept as it is because bucket counts follow from it: 2, 3 and 5 are
// the only even numbers and multiples of 3 or 5 that pass; every other number up to 48 passes
// (1 included); above that a multiple of 7 fails and odd divisors from 9 up are tried.
bool PassesPrimeRule(uint32_t n) {
  if (n % 2 == 0) return n == 2;
  if (n % 3 == 0) return n == 3;
  if (n % 5 == 0) return n == 5;
  if (n <= 48) return true;
  if (n % 7 == 0) return false;
  for (uint64_t d = 9; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace

uint32_t LruBucketCount(uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(static_cast<double>(capacity) * 1.2);
  if (n == 0) return 0;
  while (!PassesPrimeRule(n)) ++n;
  return n;
}

}  // namespace qorv::fs
