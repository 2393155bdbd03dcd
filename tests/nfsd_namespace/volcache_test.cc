// The volume cache through LOOKUP of volume links: what makes an entry be looked up again,
// what only costs a root getattr, callers that wait for a free slot, and the location
// database's choice of a mirror.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_namespace/namespace_gateway.h"

namespace qorv::fs {
namespace {

using test::NamespaceGateway;
using test::NfsIdentity;

// Each test sends LOOKUPs of a volume link through the gateway and counts the requests the
// simulated cluster recorded: a root lookup at the location database means the cache did not
// answer, a getattr at a file server means the volume root was checked. The fixture gives each
// test a directory and volume of its own on the shared gateway. Tests shape what the cluster does
// by holding replies, editing them or moving the cache clock, and reach the cache itself only on
// queue 3.
constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr int kRootLookup = 5;

class VolCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    sim::SimCluster& cl = g_.Cluster();
    // The counter is static because the fixture is rebuilt for each test while the gateway stays;
    // the first test gets "vc1" and "vol.vc1".
    dir_ = cl.MakeDir(cl.RootFid(), "vc" + std::to_string(++n_), 0777);
    vroot_ = cl.AddVolume("vol.vc" + std::to_string(n_), dir_, "v");
    c_ = g_.Client(NfsIdentity::Unix(500, 100));
  }
  void TearDown() override {
    {
      // The hook lives in the shared cluster and would edit the next test's replies. The block
      // releases the model's lock before the idle check.
      std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
      g_.Cluster().LocationDbReplies().editRootLookup = nullptr;
    }
    g_.ExpectIdle();
  }

  test::LookupReply LookupV() { return c_->Lookup(g_.C1(dir_), "v"); }
  void HoldVolumeLookups() {
    sim::Fault hold;
    hold.program = kLdb;
    hold.procedure = kRootLookup;
    hold.action = sim::FaultAction::kHold;
    g_.Cluster().Faults().Add(hold);
  }
  // Polls for up to about 5 s (500 times 10 ms). More than n held requests also gives false.
  bool WaitHeld(size_t n) {
    for (int i = 0; i < 500 && g_.Cluster().HeldCount() < n; ++i) usleep(10000);
    return g_.Cluster().HeldCount() == n;
  }

  NamespaceGateway& g_ = NamespaceGateway::Get();
  sim::Fid dir_, vroot_;
  std::unique_ptr<test::NfsRawClient> c_;
  static inline int n_ = 0;
};

TEST_F(VolCacheTest, AValidEntryCostsOnlyARootGetattrAndRenewsItsLifetime) {
  ASSERT_EQ(LookupV().object, g_.C1(vroot_));
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 1u);
  NamespaceGateway::Advance(3);
  ASSERT_EQ(LookupV().object, g_.C1(vroot_));
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 2u);
  // 3602 s after the first lookup, but within an hour of the second.
  NamespaceGateway::Advance(3599);
  ASSERT_EQ(LookupV().status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u);
  // The lookup at second 3602 renewed the entry, so this one comes at 7203, one second past the
  // hour.
  NamespaceGateway::Advance(3601);
  ASSERT_EQ(LookupV().status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u) << "an expired entry is looked up again";
}

TEST_F(VolCacheTest, ALinkWhoseTimeChangedIsLookedUpAgain) {
  ASSERT_EQ(LookupV().status, 0);
  {
    sim::Model& m = g_.Cluster().model();
    std::lock_guard<std::mutex> l(m.mu);
    // The inode changed is that of the link "v" in dir_, not the volume's root.
    m.Find(m.Find(dir_)->entries.at("v").fid)->mtime = {1700000123, 4560};
  }
  ASSERT_EQ(LookupV().status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u);
  // The second root lookup stored the new link time, so the entry is valid again.
  ASSERT_EQ(LookupV().status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u);
}

TEST_F(VolCacheTest, AnEntryInvalidatedInFlightIsLookedUpAgainAfterwards) {
  HoldVolumeLookups();
  test::LookupReply first;
  // The lookup blocks until the held reply is released, so it needs its own thread and client.
  std::thread t([&] { first = g_.Client(NfsIdentity::Unix(500, 100))->Lookup(g_.C1(dir_), "v"); });
  ASSERT_TRUE(WaitHeld(1));
  const std::string volname = "vol.vc" + std::to_string(n_);
  g_.Q3().OnQueue3([&] {
    VolKey key;
    key.clusterID_ = NamespaceGateway::ExportId("c1");
    // The key only borrows the text of volname, which outlives the call.
    key.volname_ = const_cast<char*>(volname.c_str());
    shareway_->RemoveVolEntry(key, false);
  });
  g_.Cluster().ReleaseHeld();
  t.join();
  EXPECT_EQ(first.status, 0) << "the lookup in flight still answers";
  ASSERT_EQ(LookupV().status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u);
}

TEST_F(VolCacheTest, ACallerWaitsForAFreeSlot) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid other = cl.AddVolume("vol.other" + std::to_string(n_), dir_, "w");
  VolCache* full = nullptr;
  g_.Q3().OnQueue3([&] {
    full = shareway_->volCache_;
    // One slot only, so the held lookup of "v" leaves none for "w".
    shareway_->volCache_ = VolCache::Create(1, {}, {}, shareway_->volCacheRefreshSecs_, 0);
  });
  HoldVolumeLookups();
  test::LookupReply a, b;
  std::thread ta([&] { a = g_.Client(NfsIdentity::Unix(500, 100))->Lookup(g_.C1(dir_), "v"); });
  ASSERT_TRUE(WaitHeld(1));
  std::thread tb([&] { b = g_.Client(NfsIdentity::Unix(500, 100))->Lookup(g_.C1(dir_), "w"); });
  // Both LOOKUPs must have reached the file server before the count means anything; the extra 50
  // ms gives the second time to get to the volume cache.
  for (int i = 0; i < 500 && g_.Count(kFs, LookupProc) < 2; ++i) usleep(10000);
  usleep(50000);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u) << "the second volume waits for the slot";
  cl.ReleaseHeld();
  ta.join();
  tb.join();
  EXPECT_EQ(a.object, g_.C1(vroot_));
  EXPECT_EQ(b.object, g_.C1(other));
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u);
  // Both callers have finished, so nothing uses the small cache when it is emptied and deleted.
  // The original must return, since the next Reset works on volCache_.
  g_.Q3().OnQueue3([&] {
    VolCache* small = shareway_->volCache_;
    test::DropListed(small);
    delete small;
    shareway_->volCache_ = full;
  });
}

TEST_F(VolCacheTest, TheNearestMirrorIsTheRootAndADamagedOneFailsTheLookup) {
  const uint32_t rootCid = vroot_.cid;
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().LocationDbReplies().editRootLookup = [rootCid](vesk::ContainerRootLookupResponse* r) {
      if (static_cast<uint32_t>(r->container().containerid()) != rootCid) return;
      *r->add_mirrorcontainers() = r->container();
      // The mirror was copied before this change and keeps the real id, so a handle of vroot_
      // shows that the mirror was chosen.
      r->mutable_container()->set_containerid(999999);  // never used when mirrors come
      r->set_ismirror(true);
    };
  }
  const test::LookupReply r = LookupV();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.object, g_.C1(vroot_));

  // Drops the entry just cached, so the next lookup asks again, and restarts the counts.
  g_.Reset();
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().LocationDbReplies().editRootLookup = [rootCid](vesk::ContainerRootLookupResponse* r) {
      if (static_cast<uint32_t>(r->container().containerid()) != rootCid) return;
      vesk::ContainerInfo* m = r->add_mirrorcontainers();
      *m = r->container();
      // Only the mirror loses its server; the main container stays intact, yet the lookup fails
      // instead of falling back to it.
      m->clear_mserver();
    };
  }
  EXPECT_EQ(LookupV().status, 10006);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 0u);
}

}  // namespace
}  // namespace qorv::fs
