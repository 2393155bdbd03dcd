// The geometry of a tiered piece: the clusters it covers, what its scan says (read from the
// file server, or locate), the purged clusters selected and the slices they fill.
#include <gtest/gtest.h>

#include <string>

#include "fs/nfsd/ops/TierGeometry.h"
#include "nfsd_tiered/tiered_fixture.h"

namespace qorv::fs::tier {
namespace {

using kelvgateway::GetVcdLocationsResponse;

// A scan of the clusters listed: letter 'P' purged, 'R' resident, at the index beside it.
ScanFileClustersResponse Scan(std::initializer_list<std::pair<uint64_t, char>> clusters) {
  ScanFileClustersResponse s;
  for (const auto& [idx, kind] : clusters) {
    auto* cl = s.add_clusters();
    cl->set_idx(idx);
    cl->set_purged(kind == 'P');
    // CheckPieceScan turns down a cluster without block records, so each cluster gets one. Its
    // length of 8192 is the largest that check accepts.
    cl->add_brep()->set_clen(8192);
  }
  return s;
}

// The piece ends at off + count, exclusive, and the cluster of its last byte is the last one
// counted. For 131071 and 2 the bytes are 131071, the end of cluster 1, and 131072, the start of
// cluster 2, so first is 1 and the count 2. For 65536 and 65536 the end falls on a boundary and
// cluster 2 is not included.
TEST(TierGeometryTest, ClustersOfPiece) {
  struct Case {
    uint64_t off;
    uint32_t count;
    uint64_t first;
    uint32_t n;
  } cases[] = {
      {65535, 1, 0, 1},       // one byte at the end of cluster 0
      {65536, 65536, 1, 1},   // exactly one cluster
      {32768, 131072, 0, 3},  // half, whole, half
      {0, 131072, 0, 2},
      {131071, 2, 1, 2},
  };
  for (const Case& k : cases) {
    const PieceClusters p = ClustersOfPiece(k.off, k.count);
    EXPECT_EQ(p.first, k.first) << k.off << "+" << k.count;
    EXPECT_EQ(p.count, k.n) << k.off << "+" << k.count;
  }
}

// Only the first slice can start inside its cluster; the later ones start at 0. Each dstOff is the
// sum of the lengths before it, so the slices fill the reply without holes: 32768 + 65536 = 98304
// for the third. The return value is the total laid, which is less than the piece when fewer
// clusters are given than it covers.
TEST(TierGeometryTest, SlicesOfAPieceAcrossThreeClusters) {
  ClusterSlice s[kMaxPieceClusters];
  ASSERT_EQ(LayClusterSlices(32768, 131072, 3, s), 131072u);
  EXPECT_EQ(s[0].inClusterOff, 32768u);
  EXPECT_EQ(s[0].len, 32768u);
  EXPECT_EQ(s[0].dstOff, 0u);
  EXPECT_EQ(s[1].inClusterOff, 0u);
  EXPECT_EQ(s[1].len, 65536u);
  EXPECT_EQ(s[1].dstOff, 32768u);
  EXPECT_EQ(s[2].inClusterOff, 0u);
  EXPECT_EQ(s[2].len, 32768u);
  EXPECT_EQ(s[2].dstOff, 98304u);
  // One cluster of a piece that covers two: a short read up to that cluster's end.
  ASSERT_EQ(LayClusterSlices(40000, 100000, 1, s), 65536u - 40000u);
  EXPECT_EQ(s[0].inClusterOff, 40000u);
  // A piece shorter than its cluster's rest.
  ASSERT_EQ(LayClusterSlices(65535, 1, 1, s), 1u);
  EXPECT_EQ(s[0].inClusterOff, 65535u);
}

// Without locate, retryCount is the number of bytes from off up to the first purged cluster,
// capped at count. With cluster 2 the first purged one and off 32768, that is 2 * 65536 - 32768 =
// 98304. Clusters the scan does not list count as resident, which is why an empty scan gives the
// whole piece. A purged first cluster leaves no prefix to read, so the verdict is locate with 0.
TEST(TierGeometryTest, ScanVerdicts) {
  struct Case {
    const char* name;
    ScanFileClustersResponse scan;
    uint64_t off;
    uint32_t count;
    bool locate;
    uint32_t retry;
  } cases[] = {
      {"no clusters: the whole piece from the file server", Scan({}), 32768, 131072, false, 131072},
      {"resident then purged: the prefix only", Scan({{0, 'R'}, {1, 'P'}, {2, 'P'}}), 32768, 131072,
       false, 32768},
      {"resident prefix of two clusters", Scan({{0, 'R'}, {1, 'R'}, {2, 'P'}}), 32768, 131072,
       false, 98304},
      {"all resident", Scan({{0, 'R'}, {1, 'R'}, {2, 'R'}}), 32768, 131072, false, 131072},
      {"the scan starts later: the clusters before it are resident", Scan({{1, 'P'}}), 0, 131072,
       false, 65536},
      {"a prefix capped at the count", Scan({{0, 'R'}, {1, 'P'}}), 1000, 2000, false, 2000},
      {"purged first: locate", Scan({{0, 'P'}, {1, 'R'}}), 32768, 131072, true, 0},
  };
  for (const Case& k : cases) {
    const ScanVerdict v = JudgeScan(k.scan, k.off, k.count);
    EXPECT_EQ(v.locate, k.locate) << k.name;
    EXPECT_EQ(v.retryCount, k.retry) << k.name;
  }
}

// The selection is an unbroken run of purged clusters that must begin at the piece's first
// cluster. Ending early is no error, since the caller can answer with a short read, but a run of
// length zero gives 5.
TEST(TierGeometryTest, SelectionStopsAtResidentGapOrPieceEnd) {
  struct Case {
    const char* name;
    ScanFileClustersResponse scan;
    uint64_t off;
    uint32_t count;
    int code;
    uint8_t n;
  } cases[] = {
      {"three purged", Scan({{0, 'P'}, {1, 'P'}, {2, 'P'}}), 32768, 131072, 0, 3},
      {"purged then resident: a short read", Scan({{0, 'P'}, {1, 'R'}, {2, 'P'}}), 32768, 131072,
       0, 1},
      {"a gap in the indexes stops before it", Scan({{0, 'P'}, {2, 'P'}}), 32768, 131072, 0, 1},
      {"a cluster past the piece is not taken", Scan({{0, 'P'}, {1, 'P'}}), 0, 65536, 0, 1},
      {"resident first", Scan({{0, 'R'}, {1, 'P'}}), 0, 131072, 5, 0},
      {"not the piece's first cluster", Scan({{1, 'P'}}), 0, 131072, 5, 0},
  };
  for (const Case& k : cases) {
    // Holds an entry for each purged cluster of the scan, including those after a resident one or
    // a gap. So in "purged then resident" the list has two entries while one cluster is taken: a
    // list longer than the selection is accepted.
    const GetVcdLocationsResponse loc = test::LocationsFor(k.scan);
    ClusterFrags f[kMaxPieceClusters];
    // A value no case expects, so the failing cases also show that n is set to 0 on error.
    uint8_t n = 9;
    EXPECT_EQ(SelectPurgedClusters(k.scan, loc, k.off, k.count, f, &n), k.code) << k.name;
    EXPECT_EQ(n, k.n) << k.name;
    // One index serves both lists because the clusters taken lead the scan and are all purged, so
    // no resident cluster shifts the location entries against the records.
    for (uint8_t i = 0; i < n; ++i) {
      // Each cluster taken gets its own location entry and record, in order.
      EXPECT_EQ(f[i].record, &k.scan.clusters(i)) << k.name;
      EXPECT_EQ(f[i].firstFrag, &loc.vcdlocationinfo(i).firstfrag()) << k.name;
      EXPECT_EQ(f[i].lastFrag, nullptr) << k.name;
    }
  }
}

// The clusters chosen must each have a location entry with a first fragment. A missing one fails
// the whole selection with 5 instead of shortening it to the clusters that are located.
TEST(TierGeometryTest, LocationsThatDoNotAddUpAreIoErrors) {
  const ScanFileClustersResponse scan = Scan({{0, 'P'}, {1, 'P'}});
  GetVcdLocationsResponse loc = test::LocationsFor(scan);
  ClusterFrags f[kMaxPieceClusters];
  uint8_t n = 0;
  // A second fragment is handed on with its first.
  *loc.mutable_vcdlocationinfo(1)->mutable_lastfrag() = loc.vcdlocationinfo(1).firstfrag();
  ASSERT_EQ(SelectPurgedClusters(scan, loc, 0, 131072, f, &n), 0);
  // The addresses are compared: the selection points into the response and copies nothing, so the
  // scan and the locations must outlive it unchanged.
  EXPECT_EQ(f[1].lastFrag, &loc.vcdlocationinfo(1).lastfrag());
  // A list shorter than the clusters selected.
  GetVcdLocationsResponse shorter = loc;
  // Leaves one entry for two purged clusters. Cluster 0 could still be served, yet the result is
  // an error with n at 0.
  shorter.mutable_vcdlocationinfo()->RemoveLast();
  EXPECT_EQ(SelectPurgedClusters(scan, shorter, 0, 131072, f, &n), 5);
  EXPECT_EQ(n, 0);
  // An entry without its first fragment.
  GetVcdLocationsResponse noFirst = loc;
  // The list keeps its two entries, so its length fits and only the missing fragment can cause the
  // error.
  noFirst.mutable_vcdlocationinfo(0)->clear_firstfrag();
  EXPECT_EQ(SelectPurgedClusters(scan, noFirst, 0, 131072, f, &n), 5);
}

// Checks a scan response against the clusters asked for, here 0 to 2, before its contents are
// used. Indexes must rise strictly and stay inside the piece, but may start late or skip, as
// JudgeScan and SelectPurgedClusters give such gaps a meaning. Each bad response yields 5.
TEST(TierGeometryTest, PieceScanChecks) {
  const PieceClusters three{0, 3};
  // Changes the length in the single block record that Scan made, to try both sides of the limit:
  // 8192 passes, 8193 does not.
  auto withClen = [](uint32_t clen) {
    ScanFileClustersResponse s = Scan({{0, 'P'}});
    s.mutable_clusters(0)->mutable_brep(0)->set_clen(clen);
    return s;
  };
  ScanFileClustersResponse more = Scan({{0, 'P'}});
  more.set_hasmore(true);
  ScanFileClustersResponse nine = Scan({{0, 'P'}});
  // Scan already added one record, so eight more make nine. A cluster of 65536 bytes has only
  // eight blocks of 8192.
  for (int i = 0; i < 8; ++i) nine.mutable_clusters(0)->add_brep();
  ScanFileClustersResponse none = Scan({{0, 'P'}});
  none.mutable_clusters(0)->clear_brep();
  struct Case {
    const char* name;
    ScanFileClustersResponse scan;
    int code;
  } cases[] = {
      {"rising with a gap", Scan({{0, 'P'}, {2, 'P'}}), 0},
      {"starting later", Scan({{1, 'R'}, {2, 'P'}}), 0},
      {"no clusters", Scan({}), 0},
      {"clen 8192", withClen(8192), 0},
      {"hasmore", more, 5},
      {"an index twice", Scan({{0, 'P'}, {0, 'P'}}), 5},
      {"falling", Scan({{1, 'P'}, {0, 'P'}}), 5},
      {"past the piece", Scan({{3, 'P'}}), 5},
      {"more clusters than asked", Scan({{0, 'P'}, {1, 'P'}, {2, 'P'}, {3, 'P'}}), 5},
      {"nine block records", nine, 5},
      {"no block records", none, 5},
      {"clen 8193", withClen(8193), 5},
  };
  for (const Case& k : cases) EXPECT_EQ(CheckPieceScan(k.scan, three), k.code) << k.name;
}

}  // namespace
}  // namespace qorv::fs::tier
