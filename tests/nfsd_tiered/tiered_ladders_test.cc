// The fallback ladders of a purged cluster's read, through libnfs against the simulated file
// servers and tiering gateway: the order of the fetches as the peers saw them (fragment reads,
// re-reads verified on the server, the gateway's fragment and whole-cluster forms), what an
// erasure-coded tier changes, the one-second retry of a failed fragment, checksums, and a scan
// that shows no clusters.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "fs/proto/programs.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_tiered/tiered_read_fixture.h"

namespace qorv::fs::test {
namespace {

using sim::Fault;
using sim::FaultAction;

constexpr int kNfs3ErrIo = 5;
constexpr uint32_t kCluster = 65536;

// One fetch of tier data as a peer received it.
struct TierFetch {
  std::string what;  // "frag", "frag+crc", "gw-frag", "gw", "gw+crc"
  uint64_t timeUs = 0;
};

class TieredLaddersTest : public TieredReadTest {
 protected:
  void TearDown() override {
    {
      sim::Model& m = g_.Cluster().model();
      std::lock_guard<std::mutex> l(m.mu);
      m.editScan = nullptr;
      m.fragmentLblocks.reset();
      g_.Cluster().LocationDbReplies().editContainer = nullptr;
    }
    g_.Cluster().Faults().Clear();
    SetRetryDelayPercent(100);
    TieredReadTest::TearDown();
  }

  // This test's volume gets an erasure-coded tier with the given stripe depth.
  void ErasureCoded(uint64_t stripeDepthMb) {
    sim::Model& m = g_.Cluster().model();
    std::lock_guard<std::mutex> l(m.mu);
    sim::Volume* v = m.VolumeOf(vol_.cid);
    ASSERT_NE(v, nullptr);
    v->ecTier = true;
    v->ecStripeDepthMb = stripeDepthMb;
  }
  void SetLblocks(uint32_t n) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().fragmentLblocks = n;
  }
  // Changes the tier's stored cluster idx of the current chunk (what the scan reports).
  template <class F>
  void EditStored(uint64_t idx, F edit) {
    sim::Model& m = g_.Cluster().model();
    std::lock_guard<std::mutex> l(m.mu);
    sim::Inode* chunk = m.Find(chunk_);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk->purged.count(idx), 1u);
    edit(m.stored[chunk->purged.at(idx)]);
  }

  // The fetches of tier data in arrival order: file-server reads of fragment files ("+crc":
  // the server is asked to verify) and gateway reads in fragment or whole-cluster form.
  std::vector<TierFetch> Fetches() {
    std::vector<TierFetch> out;
    for (const sim::Request& r : g_.Cluster().Record().Find()) {
      if (r.program == kFs && r.procedure == FileReadMCProc) {
        ReadFileRequest q;
        if (!r.As(&q) || (q.fid().cid() == chunk_.cid && q.fid().cinum() == chunk_.cinum &&
                          q.fid().uniq() == chunk_.uniq)) {
          continue;
        }
        out.push_back({q.retryingoncrcfailure() ? "frag+crc" : "frag", r.timeUs});
      } else if (r.program == kGw && r.procedure == kelvgateway::VcdDataReadProc) {
        kelvgateway::VcdDataReadRequest q;
        if (!r.As(&q)) continue;
        const char* what = q.has_objtoken() ? "gw-frag" : q.requirecrccheck() ? "gw+crc" : "gw";
        out.push_back({what, r.timeUs});
      }
    }
    return out;
  }
  std::vector<std::string> FetchNames() {
    std::vector<std::string> names;
    for (const TierFetch& f : Fetches()) names.push_back(f.what);
    return names;
  }
};

using Names = std::vector<std::string>;

struct LadderCase {
  const char* name;
  bool ec;             // the tier is erasure-coded, stripe depth 1 MiB
  uint32_t lblocks;    // what the fragments' servers report (128: a full 1 MiB stripelet)
  int fragmentStatus;  // a definite status of every fragment read, 0: none
  int gatewayStatus;   // the status of the first gateway read, 0: none
  Names fetches;
  bool pause;          // the second fetch waits the one-second retry
};

// A file on a tier reads back as written; then, with its tokens cached, the read of one purged
// cluster under each failure climbs the ladder in the order shown and still succeeds.
TEST_F(TieredLaddersTest, FragmentFailuresClimbTheLadder) {
  const LadderCase cases[] = {
      {"erasure-coded, stripelet written fully", true, 128, 0, 0, {"frag"}, false},
      // On an erasure-coded tier the fragment through the gateway comes before the whole
      // cluster.
      {"erasure-coded, definite status", true, 128, 20022, 0, {"frag", "gw-frag"}, false},
      {"erasure-coded, definite status, gateway fragment fails", true, 128, 20023, 2,
       {"frag", "gw-frag", "gw"}, false},
      // A stripelet one block short is an EIO like any failed fragment read that was sent: tried
      // once more after a second, then through the gateway.
      {"erasure-coded, stripelet one block short", true, 127, 0, 0, {"frag", "frag", "gw-frag"},
       true},
      {"not erasure-coded, definite status", false, 8, 20022, 0, {"frag", "gw"}, false},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TieredReadTest::SetUp();  // a volume of its own: its tier is looked up afresh
    SetRetryDelayPercent(10);
    if (c.ec) ErasureCoded(1);
    SetLblocks(128);
    const std::string content = Pattern(5 * kCluster, 21);
    const sim::Fid f = Tiered(content, 1, 3);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    ASSERT_TRUE(ReadAll(h, content.size()) == content);
    WaitFills();

    SetLblocks(c.lblocks);
    if (c.fragmentStatus != 0) {
      g_.Cluster().Faults().Add(
          Fault::On(kFs, FileReadMCProc, FaultAction::kStatus, c.fragmentStatus, -1));
    }
    if (c.gatewayStatus != 0) {
      g_.Cluster().Faults().Add(Fault::On(kGw, kelvgateway::VcdDataReadProc,
                                          FaultAction::kStatus, c.gatewayStatus, 1));
    }
    g_.Cluster().Record().Clear();
    const test::ReadReply r = g_.Client()->Read(h, 2 * kCluster + 100, 4000);
    g_.Cluster().Faults().Clear();
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == content.substr(2 * kCluster + 100, 4000));
    const std::vector<TierFetch> got = Fetches();
    EXPECT_EQ(FetchNames(), c.fetches);
    if (c.pause && got.size() >= 2) {
      EXPECT_GE(got[1].timeUs - got[0].timeUs, 90000u) << "1000 ms at 10 %";
    }
    EXPECT_EQ(ChunkReads(), 0u);
  }
}

struct ChecksumCase {
  const char* name;
  size_t size;       // of the file; cluster 1 is purged
  int badBlock;      // the block of cluster 1 whose recorded checksum is wrong
  int status;
  Names fetches;
};

// A checksum that never matches is re-read from the file server with its check, then from the
// gateway without and with the gateway's check, then ends in EIO; a block stored as nothing
// (clen 0) is never checked, whatever checksum its record carries.
TEST_F(TieredLaddersTest, ChecksumMismatchLadder) {
  const ChecksumCase cases[] = {
      {"persistent mismatch", 3 * kCluster, 2, kNfs3ErrIo, {"frag", "frag+crc", "gw", "gw+crc"}},
      {"clen 0 block", kCluster + 3 * 8192 + 100, 6, 0, {"frag"}},
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(c.size, 5);
    const sim::Fid f = Tiered(content, 1, 1);
    EditStored(1, [&](sim::StoredCluster& s) {
      ASSERT_EQ(s.brep[c.badBlock].clen == 0, c.status == 0);
      s.brep[c.badBlock].crc ^= 0x5a5a5a5a;
    });
    g_.Cluster().Record().Clear();
    const test::ReadReply r = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), kCluster, kCluster);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(r.data == content.substr(kCluster));
    }
    EXPECT_EQ(FetchNames(), c.fetches);
    WaitFills();
  }
}

struct ClosedCase {
  const char* name;
  int closes;          // fragment reads whose connection is closed (3: every replica's)
  int lookupFailures;  // container lookups answered 5 after that
  Names fetches;
};

// A fragment's file server that closes the connection: the read moves to the next replica at
// once. When every replica closes and the container's lookup then fails, the fragment read
// fails after it was sent, and is tried once more a second later; when that fails as well, the
// whole cluster comes from the gateway. Each time the read succeeds.
TEST_F(TieredLaddersTest, ClosedFragmentConnection) {
  const ClosedCase cases[] = {
      {"one replica closes", 1, 0, {"frag", "frag"}},
      {"every replica closes, lookup fails once", 3, 1, {"frag", "frag", "frag", "frag"}},
      {"every replica closes, lookup fails twice", 3, 2, {"frag", "frag", "frag", "gw"}},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TieredReadTest::SetUp();  // no container of the tier remembered
    SetRetryDelayPercent(10);
    const std::string content = Pattern(3 * kCluster, 17);
    const sim::Fid f = Tiered(content, 1, 1);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    ASSERT_EQ(g_.Client()->Read(h, kCluster, kCluster).status, 0);
    WaitFills();
    g_.Cluster().Faults().Add(
        Fault::On(kFs, FileReadMCProc, FaultAction::kClose, 0, c.closes));
    if (c.lookupFailures != 0) {
      g_.Cluster().Faults().Add(Fault::On(kVeskProgram, vesk::ContainerLookupProc,
                                          FaultAction::kStatus, 5, c.lookupFailures));
    }
    g_.Cluster().Record().Clear();
    const test::ReadReply r = g_.Client()->Read(h, kCluster, kCluster);
    g_.Cluster().Faults().Clear();
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == content.substr(kCluster, kCluster));
    EXPECT_EQ(FetchNames(), c.fetches);
    const auto reads = Asked(kFs, FileReadMCProc);
    if (c.lookupFailures == 0) {
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_NE(reads[1].peer, reads[0].peer) << "the next replica";
      continue;
    }
    // The failed lookup, then the fragment's retry a second later (at 10 %) with a lookup of
    // its own.
    const auto lookups = Asked(kVeskProgram, vesk::ContainerLookupProc);
    ASSERT_GE(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].status, 5);
    EXPECT_GE(lookups[1].timeUs - lookups[0].timeUs, 90000u);
    if (c.lookupFailures == 1) {
      EXPECT_GT(reads.back().timeUs, lookups[1].timeUs);
      EXPECT_EQ(reads.back().status, 0);
    } else {
      EXPECT_EQ(lookups[1].status, 5);
    }
  }
}

// On an erasure-coded tier, a fragment container the location database names no master for
// fails the fragment reads of that container at once for the next 299 s: no lookup and no
// fragment read, the cluster comes through the gateway; later the container is looked up again.
TEST_F(TieredLaddersTest, FragmentContainerWithoutMasterFailsFast) {
  ErasureCoded(1);
  SetLblocks(128);  // full stripelets: a fragment read that is sent succeeds
  const std::string content = Pattern(4 * kCluster, 29);
  const sim::Fid f = Tiered(content, 1, 3);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  uint32_t fragCid = 0;
  {
    sim::Model& m = g_.Cluster().model();
    std::lock_guard<std::mutex> l(m.mu);
    const sim::Inode* chunk = m.Find(chunk_);
    ASSERT_NE(chunk, nullptr);
    fragCid = m.stored.at(chunk->purged.at(1)).first.fid.cid;
    for (uint64_t idx = 2; idx <= 3; ++idx) {
      ASSERT_EQ(m.stored.at(chunk->purged.at(idx)).first.fid.cid, fragCid) << "one container";
    }
    g_.Cluster().LocationDbReplies().editContainer = [fragCid](vesk::ContainerInfo* c) {
      if (static_cast<uint32_t>(c->containerid()) == fragCid) c->clear_mserver();
    };
  }
  auto lookupsOfFragments = [&] {
    size_t n = 0;
    for (const sim::Request& r : Asked(kVeskProgram, vesk::ContainerLookupProc)) {
      vesk::ContainerLookupRequest q;
      if (!r.As(&q)) continue;
      for (int32_t cid : q.containerid()) n += static_cast<uint32_t>(cid) == fragCid;
    }
    return n;
  };
  auto readCluster = [&](uint64_t idx) {
    const test::ReadReply r = g_.Client()->Read(h, idx * kCluster, kCluster);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == content.substr(idx * kCluster, kCluster)) << "cluster " << idx;
  };
  readCluster(1);
  WaitFills();
  EXPECT_GE(lookupsOfFragments(), 1u);
  EXPECT_EQ(Asked(kFs, FileReadMCProc).size() - 1, 0u) << "only the chunk read was sent";

  // Within the window: straight to the gateway.
  g_.Cluster().Record().Clear();
  readCluster(2);
  EXPECT_EQ(lookupsOfFragments(), 0u);
  EXPECT_EQ(FetchNames(), (Names{"gw-frag"}));

  // After it: the container is looked up again (and found with a master this time).
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().LocationDbReplies().editContainer = nullptr;
  }
  g_.Cluster().Record().Clear();
  SpecialGateway::Advance(300);
  readCluster(3);
  EXPECT_EQ(lookupsOfFragments(), 1u);
  EXPECT_EQ(FetchNames(), (Names{"frag"}));
}

// The file server calls a piece purged, and the piece's scan then shows no clusters at all
// (recalled meanwhile): the whole piece is read from the file server again, and nothing goes
// to the tier.
TEST_F(TieredLaddersTest, ScanWithNoClustersReadsThePieceFromTheFileServer) {
  const std::string content = Pattern(5 * kCluster, 29);
  const sim::Fid f = g_.Cluster().MakeFile(vol_, "resident", content, 0666, 0, 0);
  chunk_ = g_.Cluster().ChunkOf(f, 0);
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().editScan = [](const ScanFileClustersRequest&,
                                       ScanFileClustersResponse* r) { r->clear_clusters(); };
  }
  Fault purged = Fault::On(kFs, FileReadMCProc, FaultAction::kStatus, 20023, 1);
  purged.file = sim::RequestKey{true, chunk_.cid, chunk_.cinum, chunk_.uniq};
  g_.Cluster().Faults().Add(purged);
  g_.Cluster().Record().Clear();
  // Chunk clusters 1 to 3: half, whole, half.
  const uint64_t at = kCluster + 32768;
  const test::ReadReply r = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), at, kPiece);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.count, kPiece);
  EXPECT_TRUE(r.data == content.substr(at, kPiece));
  const auto reads = Asked(kFs, FileReadMCProc);
  ASSERT_EQ(reads.size(), 2u) << "the piece, called purged, then the piece again";
  ReadFileRequest first, again;
  ASSERT_TRUE(reads[0].As(&first) && reads[1].As(&again));
  EXPECT_EQ(again.offset(), first.offset());
  EXPECT_EQ(again.count(), first.count());
  EXPECT_EQ(reads[1].status, 0);
  size_t pieceScans = 0;
  for (const sim::Request& s : Asked(kFs, FileClusterScanProc)) {
    ScanFileClustersRequest q;
    if (s.As(&q) && q.count() == 3) ++pieceScans;
  }
  EXPECT_EQ(pieceScans, 1u) << "a scan of exactly the piece's three clusters";
  EXPECT_EQ(Asked(kGw, kelvgateway::GetVcdLocationsProc).size(), 0u);
  EXPECT_TRUE(Fetches().empty());
}

}  // namespace
}  // namespace qorv::fs::test
