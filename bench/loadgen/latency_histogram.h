// A latency histogram for the load generator: nanosecond values in log-linear buckets (64 per
// power of two, so a reported percentile is within 1/64 of the true value), cheap to record
// into on the hot path and mergeable across threads. One per operation per thread; not
// thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace qorv::fs::bench {

class LatencyHistogram {
 public:
  // Values of 2^kMaxBits ns (about 18 minutes) and above land in the last bucket.
  static constexpr int kSubBits = 6;
  static constexpr int kMaxBits = 40;
  static constexpr int kBuckets = (1 << kSubBits) * (kMaxBits - kSubBits + 1);

  void Record(uint64_t ns) {
    ++counts_[Index(ns)];
    ++total_;
  }
  void Merge(const LatencyHistogram& other);
  uint64_t Count() const { return total_; }
  // The value below which the fraction q (0..1) of the recorded values lie, in nanoseconds:
  // the middle of the bucket that holds the ceil(q * Count())-th smallest value; 0 when empty.
  uint64_t Percentile(double q) const;

 private:
  static int Index(uint64_t ns);
  // Lowest value and width of a bucket.
  static uint64_t Low(int index);
  static uint64_t Width(int index);

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

}  // namespace qorv::fs::bench
