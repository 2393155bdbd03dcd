// FSSTAT against the NFS server of this process and the simulated cluster's location database:
// the figures of a volume's quota, of the cluster the volume lookup reports, of the cluster's
// own totals when the volume is not found, the template whenever nothing better comes, and the
// walk over the location-database nodes when they fail.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "fs/proto/programs.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_namespace/namespace_gateway.h"

namespace qorv::fs {
namespace {

using test::Handle;
using test::NamespaceGateway;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kTemplateBytes = 107374182400;
constexpr uint64_t kTemplateFiles = 53687091200;

class FsstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    c_ = g_.Client();
    rootCid_ = g_.Cluster().RootFid().cid;
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    saved_ = m.figures;
    sim::Volume* v = m.VolumeOf(rootCid_);
    savedQuota_ = v->quotaMb;
    savedUsed_ = v->usedMb;
  }
  void TearDown() override {
    g_.ExpectIdle();
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    m.figures = saved_;
    sim::Volume* v = m.VolumeOf(rootCid_);
    v->quotaMb = savedQuota_;
    v->usedMb = savedUsed_;
  }

  // The figures the model reports: the root volume's quota and use, the cluster's.
  void Figures(uint64_t quotaMb, uint64_t usedMb, uint64_t capacityMb, uint64_t occupiedMb,
               uint64_t freeMb) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    sim::Volume* v = m.VolumeOf(rootCid_);
    v->quotaMb = quotaMb;
    v->usedMb = usedMb;
    m.figures.capacityMb = capacityMb;
    m.figures.usedMb = occupiedMb;
    m.figures.freeMb = freeMb;
  }

  NamespaceGateway& g_ = NamespaceGateway::Get();
  std::unique_ptr<test::NfsRawClient> c_;
  uint32_t rootCid_ = 0;
  sim::ClusterFigures saved_;
  uint64_t savedQuota_ = 0, savedUsed_ = 0;
};

TEST_F(FsstatTest, Figures) {
  const Handle root = g_.C1(g_.Cluster().RootFid());
  // A container that is no volume's root: the volume lookup answers ENOENT.
  const Handle noVolume = g_.C1({9999, 16, 2});
  struct Case {
    const char* what;
    Handle fh;
    uint64_t quota, used, capacity, occupied, free;
    uint64_t tbytes, fbytes, abytes;
    bool clusterInfo;  // the cluster's totals were asked for
  } cases[] = {
      {"/qorv: the template", g_.SlashQorv(), 10, 1, 1000, 1, 1, kTemplateBytes, kTemplateBytes,
       kTemplateBytes, false},
      {"a quota of 10 MiB with 12 MiB used", root, 10, 12, 1000, 600, 400, 10 * kMiB, 0, 0, false},
      {"a quota of 10 MiB with 4 MiB used", root, 10, 4, 1000, 600, 400, 10 * kMiB, 6 * kMiB,
       6 * kMiB, false},
      {"no quota: the cluster's figures", root, 0, 0, 1000, 600, 400, 1000 * kMiB, 400 * kMiB,
       400 * kMiB, false},
      {"no volume: the cluster's totals", noVolume, 0, 0, 1000, 700, 250, 1000 * kMiB, 250 * kMiB,
       300 * kMiB, true},
      {"more occupied than there is", noVolume, 0, 0, 100, 700, 0, 100 * kMiB, 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Figures(k.quota, k.used, k.capacity, k.occupied, k.free);
    g_.Cluster().Record().Clear();
    const test::FsstatReply r = c_->Fsstat(k.fh);
    ASSERT_EQ(r.rpcError, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(r.hasAttr);
    EXPECT_EQ(r.tbytes, k.tbytes);
    EXPECT_EQ(r.fbytes, k.fbytes);
    EXPECT_EQ(r.abytes, k.abytes);
    EXPECT_EQ(r.tfiles, kTemplateBytes);
    EXPECT_EQ(r.ffiles, kTemplateFiles);
    EXPECT_EQ(r.afiles, kTemplateFiles);
    EXPECT_EQ(r.invarsec, 0u);
    const auto vol = g_.Cluster().Record().Find({"", kVeskProgram, vesk::VolumeLookupProc});
    const auto info = g_.Cluster().Record().Find({"", kVeskProgram, vesk::ClusterInfoProc});
    EXPECT_EQ(info.size(), k.clusterInfo ? 1u : 0u);
    if (k.fh == g_.SlashQorv()) {
      EXPECT_TRUE(vol.empty());
      continue;
    }
    ASSERT_EQ(vol.size(), 1u);
    vesk::VolumeLookupRequest vq;
    ASSERT_TRUE(vol[0].As(&vq));
    EXPECT_TRUE(vq.needclusterinfo());
    EXPECT_EQ(static_cast<uint32_t>(vq.rootcid()),
              k.fh == root ? g_.Cluster().RootFid().cid : 9999u);
    if (k.clusterInfo) {
      vesk::ClusterInfoRequest iq;
      ASSERT_TRUE(info[0].As(&iq));
      EXPECT_TRUE(iq.diskusageonly());
      EXPECT_EQ(iq.columns(), 0u);
      EXPECT_EQ(iq.creds().uid(), 0u);
    }
  }
}

// Every node refuses: each is asked once, 3 s apart (here a tenth of that), then the template.
TEST_F(FsstatTest, EveryNodeFailingGivesTheTemplate) {
  Figures(0, 0, 1000, 600, 400);
  g_.Cluster().Faults().Add(
      sim::Fault::On(kVeskProgram, vesk::VolumeLookupProc, sim::FaultAction::kClose, 0, -1));
  SetRetryDelayPercent(10);
  const test::FsstatReply r = c_->Fsstat(g_.C1(g_.Cluster().RootFid()));
  SetRetryDelayPercent(100);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.tbytes, kTemplateBytes);
  EXPECT_EQ(r.abytes, kTemplateBytes);
  const auto tries = g_.Cluster().Record().Find({"", kVeskProgram, vesk::VolumeLookupProc});
  ASSERT_EQ(tries.size(), 3u);
  std::set<std::string> nodes;
  for (size_t i = 0; i < tries.size(); ++i) {
    nodes.insert(tries[i].peer);
    if (i == 0) continue;
    const uint64_t gapUs = tries[i].timeUs - tries[i - 1].timeUs;
    EXPECT_GE(gapUs, 290000u);
    EXPECT_LT(gapUs, 2000000u);
  }
  EXPECT_EQ(nodes.size(), 3u);
}

}  // namespace
}  // namespace qorv::fs
