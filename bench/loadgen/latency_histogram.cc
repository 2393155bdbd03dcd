/*
 * Maps nanosecond values to log-linear bucket numbers and back. Merging adds counts bucket by
 * bucket, and a percentile walks the counts upward to its rank, then answers with the middle of
 * that bucket.
 */
#include "bench/loadgen/latency_histogram.h"

#include <cmath>

namespace qorv::fs::bench {

namespace {
constexpr uint64_t kSub = uint64_t{1} << LatencyHistogram::kSubBits;
}

// Below 2^kSubBits each value has its own bucket; above, a power of two 2^m splits into kSub
// buckets of width 2^(m - kSubBits).
int LatencyHistogram::Index(uint64_t ns) {
  if (ns < kSub) return static_cast<int>(ns);
  const int msb = 63 - __builtin_clzll(ns);
  // Index 2239, the last, is also the regular bucket for values just under 2^40, so larger values
  // share it.
  if (msb >= kMaxBits) return kBuckets - 1;
  const int shift = msb - kSubBits;
  const uint64_t mantissa = ns >> shift;  // in [kSub, 2 * kSub)
  // For 1000: msb 9, shift 3, mantissa 125, so 64 + 192 + 61 = 317; Low(317) returns 125 << 3 =
  // 1000.
  return static_cast<int>(kSub + static_cast<uint64_t>(shift) * kSub + (mantissa - kSub));
}

uint64_t LatencyHistogram::Low(int index) {
  if (index < static_cast<int>(kSub)) return static_cast<uint64_t>(index);
  const int shift = (index - static_cast<int>(kSub)) / static_cast<int>(kSub);
  const uint64_t mantissa = kSub + static_cast<uint64_t>(index) % kSub;
  return mantissa << shift;
}

uint64_t LatencyHistogram::Width(int index) {
  if (index < static_cast<int>(kSub)) return 1;
  return uint64_t{1} << ((index - static_cast<int>(kSub)) / static_cast<int>(kSub));
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
}

uint64_t LatencyHistogram::Percentile(double q) const {
  if (total_ == 0) return 0;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
  // With q = 0, rank 0 would stop the walk at bucket 0 even when that is empty.
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return Low(i) + Width(i) / 2;
  }
  return Low(kBuckets - 1);
}

}  // namespace qorv::fs::bench
