/*
 * Splits a read piece along 64 KiB cluster boundaries and decides from a scan which bytes come
 * from the file server and which from the tier. A new scan goes through CheckPieceScan first,
 * since JudgeScan relies on indexes that rise within the piece. When JudgeScan asks for locations,
 * SelectPurgedClusters pairs scan entries with location entries, and LayClusterSlices turns the
 * number taken into buffer ranges.
 */
#include "fs/nfsd/ops/TierGeometry.h"

#include <algorithm>

namespace qorv::fs::tier {

namespace {

constexpr int kEio = 5;
constexpr uint32_t kClusterShift = 16;
constexpr uint64_t kCluster = uint64_t{1} << kClusterShift;
constexpr int kMaxBlockRecords = 8;
constexpr uint32_t kMaxClen = 8192;

uint32_t InClusterOff(uint64_t off) { return static_cast<uint32_t>(off % kCluster); }

// The bytes of the piece from its start to the end of cluster idx, at most count.
uint32_t BytesThrough(uint64_t idx, uint64_t first, uint64_t off, uint32_t count) {
  // idx must not be below first. With off 70000, first 1 and idx 1 the in-cluster offset is 4464,
  // so n is 65536 - 4464 = 61072.
  const uint64_t n = (idx - first + 1) * kCluster - InClusterOff(off);
  return static_cast<uint32_t>(std::min<uint64_t>(count, n));
}

}  // namespace

PieceClusters ClustersOfPiece(uint64_t off, uint32_t count) {
  PieceClusters p;
  p.first = off >> kClusterShift;
  // The last byte, not the end, picks the last cluster: off 65536 with count 65536 stays in
  // cluster 1. A count of 0 still covers one cluster.
  const uint64_t last = (off + (count == 0 ? 0 : count - 1)) >> kClusterShift;
  p.count = static_cast<uint32_t>(last - p.first + 1);
  return p;
}

int CheckPieceScan(const ScanFileClustersResponse& scan, const PieceClusters& clusters) {
  if (scan.hasmore() || static_cast<uint32_t>(scan.clusters_size()) > clusters.count) return kEio;
  uint64_t lowest = clusters.first;
  for (const auto& cl : scan.clusters()) {
    if (cl.idx() < lowest || cl.idx() > clusters.Last()) return kEio;
    // Moving the bound past this index rejects duplicates and falling indexes, while jumps pass.
    lowest = cl.idx() + 1;
    if (cl.brep_size() < 1 || cl.brep_size() > kMaxBlockRecords) return kEio;
    for (const auto& b : cl.brep()) {
      if (b.clen() > kMaxClen) return kEio;
    }
  }
  return 0;
}

ScanVerdict JudgeScan(const ScanFileClustersResponse& scan, uint64_t off, uint32_t count) {
  ScanVerdict v;
  const PieceClusters p = ClustersOfPiece(off, count);
  if (scan.clusters_size() == 0) {
    // An empty scan means that the whole piece is resident.
    v.retryCount = count;
    return v;
  }
  const auto& head = scan.clusters(0);
  if (head.idx() != p.first) {
    // Clusters the scan leaves out before its first are resident.
    v.retryCount = BytesThrough(head.idx() - 1, p.first, off, count);
    return v;
  }
  if (head.purged()) {
    v.locate = true;
    return v;
  }
  // The resident prefix: up to the cluster before the first purged one.
  const uint64_t end = (off + count) >> kClusterShift;
  // k ends at the last listed resident cluster before a purged one. With off 0, count 131072,
  // cluster 0 resident and cluster 1 purged, k stays 0 and retryCount is 65536.
  uint64_t k = head.idx();
  for (int i = 1; i < scan.clusters_size(); ++i) {
    const auto& cl = scan.clusters(i);
    if (cl.purged() || cl.idx() > end) break;
    k = cl.idx();
  }
  v.retryCount = BytesThrough(k, p.first, off, count);
  return v;
}

int SelectPurgedClusters(const ScanFileClustersResponse& scan,
                         const kelvgateway::GetVcdLocationsResponse& loc, uint64_t off,
                         uint32_t count, ClusterFrags out[kMaxPieceClusters], uint8_t* n) {
  *n = 0;
  const PieceClusters p = ClustersOfPiece(off, count);
  if (scan.clusters_size() == 0 || scan.clusters(0).idx() != p.first || !scan.clusters(0).purged()) {
    return kEio;
  }
  uint8_t taken = 0;
  for (int i = 0; i < scan.clusters_size() && taken < kMaxPieceClusters; ++i) {
    const auto& cl = scan.clusters(i);
    if (!cl.purged() || cl.idx() > p.Last()) break;
    if (i > 0 && cl.idx() != scan.clusters(i - 1).idx() + 1) break;  // a gap: stop before it
    // Scan entry i and location entry i describe the same cluster, which holds because the walk
    // starts at 0 and stops at the first resident entry.
    if (i >= loc.vcdlocationinfo_size() || !loc.vcdlocationinfo(i).has_firstfrag()) return kEio;
    const auto& e = loc.vcdlocationinfo(i);
    // These point into loc and scan, so both messages must stay alive and unchanged while out is
    // used.
    out[taken].firstFrag = &e.firstfrag();
    out[taken].lastFrag = e.has_lastfrag() ? &e.lastfrag() : nullptr;
    out[taken].record = &cl;
    ++taken;
  }
  *n = taken;
  return 0;
}

uint32_t LayClusterSlices(uint64_t off, uint32_t count, uint8_t n,
                          ClusterSlice out[kMaxPieceClusters]) {
  // n must be at least 1. With off 70000, count 131072 and n 2 the total is 126608: 61072 bytes
  // from offset 4464 of the first cluster, then 65536 landing at dstOff 61072.
  uint32_t remaining =
      static_cast<uint32_t>(std::min<uint64_t>(count, n * kCluster - InClusterOff(off)));
  const uint32_t total = remaining;
  uint32_t dst = 0;
  for (uint8_t i = 0; i < n && i < kMaxPieceClusters; ++i) {
    const uint32_t at = i == 0 ? InClusterOff(off) : 0;
    const uint32_t len = std::min<uint32_t>(remaining, static_cast<uint32_t>(kCluster - at));
    out[i] = {at, len, dst};
    dst += len;
    remaining -= len;
  }
  return total;
}

}  // namespace qorv::fs::tier
