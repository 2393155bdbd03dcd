/*
 * Manages the buffers of a work area and the iovec arithmetic for sending a frame. The expected
 * order is ReserveIovs, StartOutIovs, one AppendOutIov per vector, then SaveOutIovs before sending
 * consumes the layout; RestoreOutIovs rewinds it for a resend. The free functions below split,
 * measure, copy and trim iovec lists without touching a work area.
 */
#include "fs/rpc/rpc_work_area.h"

#include <algorithm>
#include <cstring>

#include "fs/rpc/rpc_iov.h"

namespace qorv::fs {

RpcWorkArea* RpcWorkArea::avail_[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max] = {};

void RpcWorkArea::FreeMsgArea() {
  if (mustFreeMsg_) {
    delete[] msg;
    mustFreeMsg_ = false;
  }
  msg = tmpArea;
}

void RpcWorkArea::FreeIovs() {
  // One flag covers all four arrays, so they must be allocated and freed together.
  if (mustFreeIovs_) {
    delete[] outIov;
    delete[] saveOutIov;
    delete[] group;
    delete[] saveGroup;
    mustFreeIovs_ = false;
  }
  outIov = tmpOutIov;
  saveOutIov = tmpSaveOutIov;
  group = tmpGroup;
  saveGroup = saveTmpGroup;
}

void RpcWorkArea::ReserveIovs(int n) {
  // Any earlier layout is lost here. 33 entries stay inline, 34 go to the heap.
  FreeIovs();
  if (n <= InlineIovs) return;
  outIov = new struct iovec[n];
  saveOutIov = new struct iovec[n];
  group = new IovecGroup[n];
  saveGroup = new IovecGroup[n];
  mustFreeIovs_ = true;
}

void RpcWorkArea::StartOutIovs() {
  outIovLen = 0;
  totalGroups = 1;
  currentGroup = 0;
  group[0] = IovecGroup{};
}

void RpcWorkArea::AppendOutIov(const struct iovec& v, bool splice) {
  IovecGroup* g = &group[totalGroups - 1];
  // A new group starts when the kind changes or the group is full: 1025 written vectors give
  // groups of 1024 and 1. An empty group takes the kind of its first vector.
  if (g->numVec != 0 && (g->canSplice != splice || g->numVec == MaxGroupVecs)) {
    g = &group[totalGroups++];
    *g = IovecGroup{};
  }
  if (g->numVec == 0) {
    g->startVec = outIovLen;
    g->canSplice = splice;
  }
  outIov[outIovLen++] = v;
  g->numVec += 1;
  g->groupLen += static_cast<int64_t>(v.iov_len);
}

void RpcWorkArea::SaveOutIovs() {
  saveOutIovLen = outIovLen;
  std::memcpy(saveOutIov, outIov, sizeof(struct iovec) * outIovLen);
  saveTotalGroups = totalGroups;
  std::memcpy(saveGroup, group, sizeof(IovecGroup) * totalGroups);
}

void RpcWorkArea::RestoreOutIovs() {
  currentGroup = 0;
  outIovLen = saveOutIovLen;
  std::memcpy(outIov, saveOutIov, sizeof(struct iovec) * saveOutIovLen);
  totalGroups = saveTotalGroups;
  std::memcpy(group, saveGroup, sizeof(IovecGroup) * saveTotalGroups);
  lenToXmit = 0;
  // Recomputed from the restored groups, since no copy of it is saved.
  for (int i = 0; i < totalGroups; ++i) lenToXmit += group[i].groupLen;
}

// Cuts a range so that whole pages stand alone. With 4096-byte pages, 10000 bytes at page offset
// 1000 become 3096, 4096 and 2808. For 5000 bytes there the middle piece is empty, yet still
// counted.
int SplitVec(void* base, size_t len, struct iovec out[3]) {
  auto b = reinterpret_cast<uintptr_t>(base);
  auto* p = static_cast<uint8_t*>(base);
  if (len <= kPageSize) {
    out[0] = {base, len};
    return 1;
  }
  if (b % kPageSize != 0) {
    size_t head = kPageSize - b % kPageSize;
    if (head >= len) {
      out[0] = {base, len};
      return 1;
    }
    size_t rest = len - head;
    size_t whole = rest / kPageSize * kPageSize;
    out[0] = {p, head};
    out[1] = {p + head, whole};
    if (rest % kPageSize == 0) return 2;
    out[2] = {p + head + whole, rest - whole};
    return 3;
  }
  if (len % kPageSize == 0) {
    out[0] = {base, len};
    return 1;
  }
  size_t whole = len / kPageSize * kPageSize;
  out[0] = {p, whole};
  out[1] = {p + whole, len - whole};
  return 2;
}

int64_t ComputeLenFromVecs(const struct iovec* v, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<int64_t>(v[i].iov_len);
  return sum;
}

int64_t CopyIovecs(const struct iovec* src, int nsrc, const struct iovec* dst, int ndst) {
  int64_t copied = 0;
  int si = 0;
  int di = 0;
  size_t soff = 0;
  size_t doff = 0;
  // Each pass finishes at least one entry, so empty entries cannot stall the loop. Sources of 5
  // and 3 bytes into 4 and 10 copy 4, 1 and 3.
  while (si < nsrc && di < ndst) {
    const size_t n = std::min(src[si].iov_len - soff, dst[di].iov_len - doff);
    if (n > 0) {
      std::memcpy(static_cast<uint8_t*>(dst[di].iov_base) + doff,
                  static_cast<const uint8_t*>(src[si].iov_base) + soff, n);
    }
    copied += static_cast<int64_t>(n);
    soff += n;
    doff += n;
    if (soff == src[si].iov_len) {
      ++si;
      soff = 0;
    }
    if (doff == dst[di].iov_len) {
      ++di;
      doff = 0;
    }
  }
  return copied;
}

// Trims the list in place to len bytes. Three entries of 100 with len 150 return 2, the second cut
// to 50; with len 400 they return 3 and fitted is 300.
int FitIovecs(struct iovec* v, int n, uint64_t len, uint64_t* fitted) {
  uint64_t left = len;
  *fitted = 0;
  if (len == 0) return 0;
  for (int i = 0; i < n; ++i) {
    if (left <= v[i].iov_len) {
      v[i].iov_len = left;
      *fitted = len;
      return i + 1;
    }
    left -= v[i].iov_len;
  }
  *fitted = len - left;
  return n;
}

}  // namespace qorv::fs
