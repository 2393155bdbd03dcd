// The token cache filled with the real cluster requests, against the simulated file servers and
// tiering gateway: the scan of a 64-cluster group, the gateway's locations through the volume's
// gateway binding (status 11 resent on the same binding after the back-off), the advice of
// the fragment files, all seen in the peers' record.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/ops/TierRequests.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_attrfiles/attrfile_gateway.h"
#include "nfsd_tiered/tiered_read_fixture.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::Handle;
using test::SpecialGateway;

constexpr uint32_t kFs = 28;
constexpr uint32_t kGw = 38;

class FillRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    const sim::Fid vol = g_.AddTierVolume("tier");
    std::string content(5 * 65536, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 8192);
    file_ = g_.Cluster().MakeFile(vol, "data", content);
    chunk_ = g_.Cluster().ChunkOf(file_, 0);
    ASSERT_FALSE(chunk_.IsZero());
    sim::PurgeOptions o;
    o.twoFragments = true;
    ASSERT_EQ(g_.Cluster().Purge(file_, 0, 1, 2, o), 2);  // clusters 1 and 2

    const Handle h = g_.HandleOf(file_, Exp::Rw);
    memset(static_cast<void*>(&ctx_), 0, sizeof ctx_);
    memcpy(&ctx_.nfsHandle, h.data(), sizeof ctx_.nfsHandle);
    ctx_.peer_ = uint64_t{0x7F000001} << 32;
    ctx_.clientPort = 700;
    ctx_.udpFD = -1;
    ctx_.ref = 1;  // the test's
    memset(&aup_, 0, sizeof aup_);
    ctx_.aup = &aup_;
    FidMsg fid;
    fid.set_cid(chunk_.cid);
    fid.set_cinum(chunk_.cinum);
    fid.set_uniq(chunk_.uniq);
    MakeFileHandle(fid, ctx_.nfsHandle.clusterID, &chunkFh_, 0);
    g_.Cluster().Record().Clear();
  }
  void TearDown() override { g_.ExpectIdle(); }

  // Fills the group of cluster 0 and waits for the fill and its advice to end.
  void FillAndWait(bool skipAdvice) {
    g_.Q3().OnQueue3(
        [&] { shareway_->vcdTokenCache_->FillTokenInfo(&ctx_, &chunkFh_, 0, skipAdvice); });
    ASSERT_TRUE(test::TokenWorkEnded(g_)) << "the fill did not end";
    EXPECT_EQ(ctx_.ref, 1u) << "a fill or an advice kept its reference";
  }
  // The token cache's answer for clusters first..first+count-1 of the chunk.
  int Tokens(uint64_t first, uint32_t count, ScanFileClustersResponse* scan,
             kelvgateway::GetVcdLocationsResponse* loc) {
    int code = -1;
    g_.Q3().OnQueue3([&] {
      code = shareway_->vcdTokenCache_->GetTokenInfo(&chunkFh_, first, count, 0, scan, loc);
    });
    return code;
  }
  std::vector<sim::Request> Asked(uint32_t program, int proc) {
    return g_.Cluster().Record().Find({"", program, proc});
  }
  void GatewayAnswers(int status, int times) {
    g_.Cluster().Faults().Add(sim::Fault::On(kGw, kelvgateway::GetVcdLocationsProc,
                                             sim::FaultAction::kStatus, status, times));
  }

  SpecialGateway& g_ = SpecialGateway::Get();
  sim::Fid file_;
  sim::Fid chunk_;
  OncRpcContext ctx_;
  struct authunix_parms aup_;
  NFSFileHandle chunkFh_{};
};

TEST_F(FillRequestsTest, ScanLocationsAndAdviceFillTheGroup) {
  FillAndWait(false);
  const auto scans = Asked(kFs, FileClusterScanProc);
  ASSERT_EQ(scans.size(), 1u);
  ScanFileClustersRequest sq;
  ASSERT_TRUE(sq.ParseFromString(scans[0].msg));
  EXPECT_EQ(sq.idx(), 0u);
  EXPECT_EQ(sq.count(), 64u);
  EXPECT_TRUE(sq.includeallblocks());
  EXPECT_TRUE(sq.needvcdlocationtoken());
  EXPECT_EQ(sq.fid().cinum(), chunk_.cinum);
  EXPECT_TRUE(sq.has_creds());

  const auto locs = Asked(kGw, kelvgateway::GetVcdLocationsProc);
  ASSERT_EQ(locs.size(), 1u);
  kelvgateway::GetVcdLocationsRequest lq;
  ASSERT_TRUE(lq.ParseFromString(locs[0].msg));
  EXPECT_FALSE(lq.vcdlocationtoken().empty());
  EXPECT_NE(lq.expirytime(), 0u);

  ScanFileClustersResponse scan;
  kelvgateway::GetVcdLocationsResponse loc;
  ASSERT_EQ(Tokens(1, 2, &scan, &loc), 0);
  ASSERT_EQ(scan.clusters_size(), 2);
  EXPECT_EQ(scan.clusters(0).idx(), 1u);
  ASSERT_EQ(loc.vcdlocationinfo_size(), 2);
  EXPECT_TRUE(loc.vcdlocationinfo(0).has_lastfrag());
  EXPECT_EQ(Tokens(0, 1, &scan, &loc), 2) << "cluster 0 is resident";

  // One advice per fragment file (the simulated tier keeps each fragment in a file of its
  // own: two clusters of two fragments), from its start over at least 512 KiB.
  const auto advices = Asked(kFs, AdviseFileProc);
  ASSERT_EQ(advices.size(), 4u);
  std::set<uint32_t> fids;
  for (const sim::Request& r : advices) {
    AdviseFileRequest aq;
    ASSERT_TRUE(aq.ParseFromString(r.msg));
    EXPECT_EQ(aq.type(), ADVISE_FILE_WILLNEED);
    EXPECT_EQ(aq.offset(), 0u);
    EXPECT_EQ(aq.count(), 524288u);
    EXPECT_EQ(r.status, 0) << "the advice reached the fragment file's server";
    fids.insert(aq.fid().cinum());
  }
  EXPECT_EQ(fids.size(), 4u);
  // A second fill of the cached group asks nothing.
  g_.Cluster().Record().Clear();
  FillAndWait(false);
  EXPECT_EQ(g_.Cluster().Record().Find({}).size(), 0u);
}

TEST_F(FillRequestsTest, GatewayStatus11IsResentOnTheSameBindingAfterTheBackOff) {
  g_.Reset(10);  // back-off delays at a tenth: 100 ms, 100 ms
  GatewayAnswers(11, 2);
  FillAndWait(true);
  const auto locs = Asked(kGw, kelvgateway::GetVcdLocationsProc);
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[0].status, 11);
  EXPECT_EQ(locs[1].status, 11);
  EXPECT_EQ(locs[2].status, 0);
  for (size_t i = 1; i < locs.size(); ++i) {
    EXPECT_EQ(locs[i].conn, locs[0].conn) << "resend " << i << " on another connection";
    EXPECT_GE(locs[i].timeUs - locs[i - 1].timeUs, 90000u) << "resend " << i;
  }
  // The binding was looked up once.
  EXPECT_EQ(g_.Count(2345, vesk::VolumeTierGatewayProc), 1u);
  ScanFileClustersResponse scan;
  kelvgateway::GetVcdLocationsResponse loc;
  EXPECT_EQ(Tokens(1, 1, &scan, &loc), 0);
  EXPECT_EQ(Asked(kFs, AdviseFileProc).size(), 0u) << "advice skipped";
}

TEST_F(FillRequestsTest, ALostGatewayConnectionIsRetriedAfterTheBackOff) {
  g_.Reset(10);
  g_.Cluster().Faults().Add(
      sim::Fault::On(kGw, kelvgateway::GetVcdLocationsProc, sim::FaultAction::kClose));
  FillAndWait(true);
  const auto locs = Asked(kGw, kelvgateway::GetVcdLocationsProc);
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_GE(locs[1].timeUs - locs[0].timeUs, 90000u);
  ScanFileClustersResponse scan;
  kelvgateway::GetVcdLocationsResponse loc;
  EXPECT_EQ(Tokens(1, 2, &scan, &loc), 0);
}

TEST_F(FillRequestsTest, DefiniteFailuresCacheNothing) {
  struct Case {
    const char* name;
    uint32_t program;
    int proc;
    int status;
    size_t locationRequests;
  } cases[] = {
      {"scan refused", kFs, FileClusterScanProc, 13, 0},
      {"locations refused", kGw, kelvgateway::GetVcdLocationsProc, 2, 1},
  };
  for (const Case& k : cases) {
    g_.Reset();
    g_.Cluster().Record().Clear();
    g_.Cluster().Faults().Add(
        sim::Fault::On(k.program, k.proc, sim::FaultAction::kStatus, k.status));
    FillAndWait(true);
    EXPECT_EQ(Asked(kGw, kelvgateway::GetVcdLocationsProc).size(), k.locationRequests) << k.name;
    ScanFileClustersResponse scan;
    kelvgateway::GetVcdLocationsResponse loc;
    EXPECT_EQ(Tokens(1, 1, &scan, &loc), 2) << k.name;
  }
}

// A scan or an advice answered 19 or lost goes to another replica of its container.
TEST_F(FillRequestsTest, ScanOrAdviceAnswered19OrLostMovesToAnotherReplica) {
  struct Case {
    const char* name;
    int proc;
    sim::FaultAction action;
    int value;
    size_t advices;  // sent in all: four fragment files, one of them twice when it is the advice
  } cases[] = {
      {"scan: status 19", FileClusterScanProc, sim::FaultAction::kStatus, 19, 4},
      {"scan: connection closed", FileClusterScanProc, sim::FaultAction::kClose, 0, 4},
      {"advice: status 19", AdviseFileProc, sim::FaultAction::kStatus, 19, 5},
      {"advice: connection closed", AdviseFileProc, sim::FaultAction::kClose, 0, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_.Reset();
    g_.Q3().OnQueue3([&] { shareway_->vcdTokenCache_->DropWrittenRange(&chunkFh_, 0, 63); });
    g_.Cluster().Record().Clear();
    g_.Cluster().Faults().Add(sim::Fault::On(kFs, k.proc, k.action, k.value));
    FillAndWait(false);
    // The first request met the fault; the same request went again, to another server.
    const auto sent = Asked(kFs, k.proc);
    ASSERT_GE(sent.size(), 2u);
    std::vector<std::string> peers;
    for (const sim::Request& r : sent) {
      if (r.msg == sent[0].msg) peers.push_back(r.peer);
    }
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_NE(peers[0], peers[1]);
    EXPECT_EQ(Asked(kFs, FileClusterScanProc).size(), k.proc == FileClusterScanProc ? 2u : 1u);
    EXPECT_EQ(Asked(kFs, AdviseFileProc).size(), k.advices);
    ScanFileClustersResponse scan;
    kelvgateway::GetVcdLocationsResponse loc;
    EXPECT_EQ(Tokens(1, 2, &scan, &loc), 0);
  }
}

TEST(LocationBackoffTest, FibonacciSecondsThroughTheSeam) {
  SetRetryDelayPercent(100);
  const uint32_t want[] = {1000, 1000, 2000, 3000, 5000, 8000};
  for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(tier::LocationBackoffMillis(n), want[n - 1]) << n;
  SetRetryDelayPercent(10);
  EXPECT_EQ(tier::LocationBackoffMillis(3), 200u);
  SetRetryDelayPercent(100);
}

}  // namespace
}  // namespace qorv::fs
