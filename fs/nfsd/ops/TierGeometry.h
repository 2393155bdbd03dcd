// The geometry of a tiered READ piece: which 64 KiB clusters of its chunk it covers, how many
// of its leading bytes the file server still holds (a scan whose start is resident), which
// consecutive purged clusters are read from the tier, and where each cluster's bytes land in
// the piece's data buffer. Offsets and cluster indexes are relative to the chunk.
//
// Pure functions: no queue, no state.
#pragma once

#include <cstdint>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"

namespace qorv::fs::tier {

constexpr uint32_t kMaxPieceClusters = 3;

// The clusters a piece of count bytes (1 to 131072) at chunk offset off covers.
struct PieceClusters {
  uint64_t first = 0;
  uint32_t count = 0;  // 1 to 3
  uint64_t Last() const { return first + count - 1; }
};
PieceClusters ClustersOfPiece(uint64_t off, uint32_t count);

// Checks the scan of a piece's clusters before anything reads it: hasmore clear, at most
// clusters.count clusters whose indexes rise strictly within the piece (a first index above
// clusters.first means the clusters before it are resident; a later jump is a gap), each
// with 1 to 8 block records of clen at most 8192. 0, or 5 (EIO).
int CheckPieceScan(const ScanFileClustersResponse& scan, const PieceClusters& clusters);

// What a checked scan of the piece's clusters says, before any location request.
struct ScanVerdict {
  bool locate = false;       // the first cluster is purged: ask for locations and read it
  uint32_t retryCount = 0;   // else: the leading bytes to read from the file server
};
ScanVerdict JudgeScan(const ScanFileClustersResponse& scan, uint64_t off, uint32_t count);

// Where a selected cluster's stored bytes lie.
struct ClusterFrags {
  const kelvgateway::VcdLocationFragment* firstFrag = nullptr;
  const kelvgateway::VcdLocationFragment* lastFrag = nullptr;  // null: one fragment
  const ScanFileClustersResponse_Cluster* record = nullptr;
};

// The purged clusters to read, in order: from the scan's first cluster (which must be the
// piece's first, purged) up to the first that is not purged, leaves a gap, or lies past the
// piece. 0 with *n set (1 to 3), or 5 when the scan does not start at the piece's first
// cluster, its first is resident, or the location list has no entry with a first fragment
// for a cluster taken.
int SelectPurgedClusters(const ScanFileClustersResponse& scan,
                         const kelvgateway::GetVcdLocationsResponse& loc, uint64_t off,
                         uint32_t count, ClusterFrags out[kMaxPieceClusters], uint8_t* n);

// One selected cluster's share of the piece: the in-cluster range read and where it lands in
// the piece's data buffer.
struct ClusterSlice {
  uint64_t inClusterOff = 0;
  uint32_t len = 0;
  uint32_t dstOff = 0;
};
// The slices of n consecutive clusters from the piece's first; returns the bytes they hold:
// min(count, n x 65536 - off mod 65536).
uint32_t LayClusterSlices(uint64_t off, uint32_t count, uint8_t n,
                          ClusterSlice out[kMaxPieceClusters]);

}  // namespace qorv::fs::tier
