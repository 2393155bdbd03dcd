#pragma once
// I/O-vector helpers of the frame writer and the send path.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace qorv::fs {

constexpr uintptr_t kPageSize = 4096;

// Splits one buffer into at most three vectors so that the middle one starts on a page
// boundary and holds whole pages; returns the count (1 to 3).
int SplitVec(void* base, size_t len, struct iovec out[3]);
// Sum of the vector lengths.
int64_t ComputeLenFromVecs(const struct iovec* v, int n);
// Copies the bytes of src in order into dst until one of them runs out; returns the count.
int64_t CopyIovecs(const struct iovec* src, int nsrc, const struct iovec* dst, int ndst);
// Fits v to len bytes: the entry in which len ends is shortened and the count returned covers
// it (later entries are dropped). *fitted receives the bytes the fitted entries hold, which is
// less than len when the entries are too short.
int FitIovecs(struct iovec* v, int n, uint64_t len, uint64_t* fitted);

}  // namespace qorv::fs
