// The tier-gateway binding cache: one location-database question per (cluster, volume) and
// hour, the erasure-coding answers, node failover with its delays, and nothing cached from a
// failure.
#include <gtest/gtest.h>

#include "fs/proto/vesk.pb.h"
#include "nfsd_attrfiles/attrfile_gateway.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::Handle;
using test::SpecialGateway;

constexpr uint32_t kLdb = 2345;
constexpr int kProc260 = vesk::VolumeTierGatewayProc;

class GwBindingTest : public ::testing::Test {
 protected:
  // Creating the volume may leave requests in the record, so it is cleared afterwards and Asked()
  // returns only what the test itself caused.
  void SetUp() override {
    g_.Reset();
    vol_ = g_.AddTierVolume("gw");
    g_.Cluster().Record().Clear();
  }
  void TearDown() override { g_.ExpectIdle(); }

  // Finds the id through the volume's root container. A result of 0 means that no volume in the
  // model has that root.
  uint32_t VolumeId() {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    for (const auto& [id, v] : g_.Cluster().model().volumes) {
      if (v.rootCid == vol_.cid) return id;
    }
    return 0;
  }
  // Makes the next requests of this procedure fail with the given status, as many as times says.
  // With the default empty peer the failures apply to whichever node is asked.
  void FailTimes(int status, int times, const std::string& peer = "") {
    sim::Fault f = sim::Fault::On(kLdb, kProc260, sim::FaultAction::kStatus, status, times);
    f.peer = peer;
    g_.Cluster().Faults().Add(f);
  }
  std::vector<sim::Request> Asked() { return g_.Cluster().Record().Find({"", kLdb, kProc260}); }

  SpecialGateway& g_ = SpecialGateway::Get();
  sim::Fid vol_;
};

TEST_F(GwBindingTest, OneQuestionPerVolumeAndHour) {
  const Handle h = g_.HandleOf(vol_, Exp::Rw);
  SpecialGateway::Gateway a = g_.ResolveGateway(h);
  ASSERT_EQ(a.code, 0);
  EXPECT_TRUE(a.bound);
  EXPECT_EQ(a.volId, VolumeId());
  EXPECT_FALSE(a.isEc);
  EXPECT_EQ(a.credsUid, 0u) << "the first pass fills the credentials";
  // These three repeats must be answered from the cache, so the count of questions stays at 1.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(g_.ResolveGateway(h).code, 0);
  EXPECT_EQ(Asked().size(), 1u);
  // 3599 seconds are still within the hour. The 2 added below make 3601, and the entry is
  // replaced, not added to, so the cache still holds one.
  SpecialGateway::Advance(3599);
  ASSERT_EQ(g_.ResolveGateway(h).code, 0);
  EXPECT_EQ(Asked().size(), 1u);
  SpecialGateway::Advance(2);
  ASSERT_EQ(g_.ResolveGateway(h).code, 0);
  EXPECT_EQ(Asked().size(), 2u) << "an answer older than an hour is asked again";
  EXPECT_EQ(g_.CachedGateways(), 1u);

  // The same volume id under another cluster id is another entry.
  ASSERT_EQ(g_.ResolveGateway(g_.HandleOf(vol_, Exp::Other)).code, 0);
  EXPECT_EQ(Asked().size(), 3u);
  EXPECT_EQ(g_.CachedGateways(), 2u);
}

TEST_F(GwBindingTest, ErasureCodingAnswersWithOnlyThoseOutputs) {
  const uint32_t id = VolumeId();
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Volume& v = g_.Cluster().model().volumes[id];
    // The volume is marked before its first resolution; a binding already in the cache would go on
    // answering without a new question.
    v.ecTier = true;
    v.ecStripeDepthMb = 64;
  }
  const SpecialGateway::Gateway a = g_.ResolveGateway(g_.HandleOf(vol_, Exp::Rw), false);
  ASSERT_EQ(a.code, 0);
  EXPECT_TRUE(a.isEc);
  EXPECT_EQ(a.stripeDepth, 64u);
  EXPECT_EQ(a.credsUid, 0u);
  EXPECT_EQ(g_.CachedGateways(), 1u);
}

TEST_F(GwBindingTest, FailuresAreNotCached) {
  const Handle h = g_.HandleOf(vol_, Exp::Rw);
  // A definite status ends the resolution with it.
  FailTimes(22, 1);
  EXPECT_EQ(g_.ResolveGateway(h).code, 22);
  // A success without gateway addresses: nothing to bind to.
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().LocationDbReplies().editTierGateway = [](vesk::VolumeTierGatewayResponse* r) {
      r->mutable_gatewayinfo()->clear_serveraddresses();
    };
  }
  SpecialGateway::Gateway a = g_.ResolveGateway(h);
  // An answer without addresses counts as a failure even though its status is success, and it
  // leaves no entry behind.
  EXPECT_EQ(a.code, 5);
  EXPECT_FALSE(a.bound);
  EXPECT_EQ(g_.CachedGateways(), 0u);
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    // The hook would empty every later answer too, so it is removed before the resolution that
    // must succeed. The three questions are then the definite failure, the empty answer and this
    // success.
    g_.Cluster().LocationDbReplies().editTierGateway = nullptr;
  }
  EXPECT_EQ(g_.ResolveGateway(h).code, 0);
  EXPECT_EQ(Asked().size(), 3u);
  EXPECT_EQ(g_.CachedGateways(), 1u);
}

// Node failover: failing nodes are left one after the other 1000 ms apart until each was tried,
// then 3000 ms apart; statuses 2, 3 and 11 keep the node and wait 3000 ms. At 10 percent.
TEST_F(GwBindingTest, RetriesMoveOnOrStayWithTheirDelays) {
  g_.Reset(10);
  const Handle h = g_.HandleOf(vol_, Exp::Rw);
  // Four failures and the success after them make five requests, enough to go once round the three
  // nodes and start again.
  FailTimes(30, 4);
  ASSERT_EQ(g_.ResolveGateway(h).code, 0);
  std::vector<sim::Request> r = Asked();
  ASSERT_EQ(r.size(), 5u);
  const char* nodes[] = {"ldb0", "ldb1", "ldb2", "ldb0", "ldb1"};
  // At 10 percent the delays are 100 ms for the first two gaps and 300 ms once all three nodes
  // were tried. The short gaps may last 250 ms at most and the long ones at least 280 ms, so one
  // cannot pass for the other.
  const uint64_t minGapUs[] = {80000, 80000, 280000, 280000};
  const uint64_t maxGapUs[] = {250000, 250000, 900000, 900000};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].peer, nodes[i]) << i;
    if (i == 0) continue;
    const uint64_t gap = r[i].timeUs - r[i - 1].timeUs;
    EXPECT_GE(gap, minGapUs[i - 1]) << i;
    EXPECT_LE(gap, maxGapUs[i - 1]) << i;
  }

  for (int status : {2, 3, 11}) {
    // Each status needs a fresh start, because the binding found in the previous round would
    // otherwise answer from the cache and no request would be made.
    g_.Reset(10);
    FailTimes(status, 2);
    ASSERT_EQ(g_.ResolveGateway(h).code, 0) << status;
    r = Asked();
    ASSERT_EQ(r.size(), 3u) << status;
    for (size_t i = 1; i < r.size(); ++i) {
      EXPECT_EQ(r[i].peer, r[0].peer) << status;
      EXPECT_GE(r[i].timeUs - r[i - 1].timeUs, 280000u) << status;
    }
  }
}

}  // namespace
}  // namespace qorv::fs
