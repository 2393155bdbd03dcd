// MNT of cluster paths against the NFS server of this process and the simulated cluster: the
// root lookup at the location database with its node failover, the root fid from a file
// server with replica failover, the path walk with volume links, and the cached root.
#include <gtest/gtest.h>

#include <mutex>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_namespace/namespace_gateway.h"

namespace qorv::fs {
namespace {

using test::NamespaceGateway;

constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr int kRootLookup = 5;
constexpr int kContainerLookup = 4;
constexpr int kGetRoot = 63;
constexpr int kPathWalk = 18;

class ClusterMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
    mnt_ = g_.Client({}, 100005);
  }
  void TearDown() override { g_.ExpectIdle(); }

  sim::Fault Fault(uint32_t program, int proc, int status, int times = 1) {
    return sim::Fault::On(program, proc, sim::FaultAction::kStatus, status, times);
  }

  NamespaceGateway& g_ = NamespaceGateway::Get();
  sim::Fid root_;
  std::unique_ptr<test::NfsRawClient> mnt_;
};

TEST_F(ClusterMountTest, MountOfAClusterAsksRootContainerThenRootFidOnce) {
  // The export id is the low 32 bits of StrHash("/qorv/c1").
  ASSERT_EQ(NamespaceGateway::ExportId("c1"), 0x06e82b00u);
  const test::MntReply r = mnt_->Mnt("/qorv/c1");
  ASSERT_EQ(r.rpcError, "");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.handle, g_.C1(root_));

  const auto all = g_.Cluster().Record().Find();
  ASSERT_EQ(all.size(), 3u) << g_.Cluster().Record().Text();
  EXPECT_EQ(std::make_pair(all[0].program, all[0].procedure), std::make_pair(kLdb, 5u));
  EXPECT_EQ(std::make_pair(all[1].program, all[1].procedure), std::make_pair(kLdb, 4u));
  EXPECT_EQ(std::make_pair(all[2].program, all[2].procedure), std::make_pair(kFs, 63u));
  vesk::ContainerRootLookupRequest q;
  ASSERT_TRUE(all[0].As(&q));
  EXPECT_EQ(q.rootpath(), "qorv.cluster.root");
  EXPECT_TRUE(q.wantmirror());
  EXPECT_TRUE(q.wantclienttopo());
  GetRootRequest gr;
  ASSERT_TRUE(all[2].As(&gr));
  EXPECT_EQ(gr.cid(), root_.cid);

  // Within the refresh time the cached root answers alone.
  const test::MntReply again = mnt_->Mnt("/qorv/c1");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.handle, r.handle);
  EXPECT_EQ(g_.Cluster().Record().Count(), 3u);
}

TEST_F(ClusterMountTest, RootLookupFailures) {
  // Every node refuses (status 30): each is asked once, 3 s apart (scaled), in node order.
  SetRetryDelayPercent(10);
  g_.Cluster().Faults().Add(Fault(kLdb, kRootLookup, 30, -1));
  EXPECT_EQ(mnt_->Mnt("/qorv/c1").status, 10006);
  const auto tries = g_.Requests(kLdb, kRootLookup);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0].peer, "ldb0");
  EXPECT_EQ(tries[1].peer, "ldb1");
  EXPECT_EQ(tries[2].peer, "ldb2");
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i].timeUs - tries[i - 1].timeUs, 280000u) << i;
  }
  EXPECT_EQ(g_.Count(kFs, kGetRoot), 0u);

  struct Case {
    int ldbStatus;
    int mntStatus;
  } cases[] = {{2, 2}, {5, 5}, {22, 22}, {77, 10006}};
  for (const Case& k : cases) {
    g_.Reset();
    g_.Cluster().Faults().Add(Fault(kLdb, kRootLookup, k.ldbStatus));
    EXPECT_EQ(mnt_->Mnt("/qorv/c1").status, k.mntStatus) << "status " << k.ldbStatus;
    EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u);
  }

  // Status 3: the same node again, not counted as a try.
  g_.Reset();
  SetRetryDelayPercent(1);
  g_.Cluster().Faults().Add(Fault(kLdb, kRootLookup, 3, 4));
  EXPECT_EQ(mnt_->Mnt("/qorv/c1").status, 0);
  for (const auto& r : g_.Requests(kLdb, kRootLookup)) EXPECT_EQ(r.peer, "ldb0");
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 5u);
}

TEST_F(ClusterMountTest, RootFidFailures) {
  // 19 on every replica: all three are tried, then MNT3ERR_IO.
  g_.Cluster().Faults().Add(Fault(kFs, kGetRoot, 19, -1));
  EXPECT_EQ(mnt_->Mnt("/qorv/c1").status, 5);
  EXPECT_EQ(g_.Count(kFs, kGetRoot), 3u);
  // Another status: no failover.
  g_.Reset();
  g_.Cluster().Faults().Add(Fault(kFs, kGetRoot, 13));
  EXPECT_EQ(mnt_->Mnt("/qorv/c1").status, 10006);
  EXPECT_EQ(g_.Count(kFs, kGetRoot), 1u);
}

TEST_F(ClusterMountTest, PathWalk) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid a = cl.MakeDir(root_, "a");
  const sim::Fid b = cl.MakeDir(a, "b");
  cl.MakeFile(a, "file", "x");
  const sim::Fid vroot = cl.AddVolume("vol.one", a, "v1");
  const sim::Fid inner = cl.MakeDir(vroot, "inner");
  {
    std::lock_guard<std::mutex> l(cl.model().mu);
    sim::Model& m = cl.model();
    sim::Inode& s = m.NewInode(a.cid, FTSymlink, 0777, 0, 0);
    s.target = "b";
    s.parent = a;
    m.Link(*m.Find(a), "sl", s.fid);
  }
  struct Case {
    const char* path;
    int status;
    sim::Fid fid;
  } cases[] = {
      {"/qorv/c1/a/b", 0, b},
      {"/qorv/c1//a/./b/", 0, b},
      {"/qorv/c1/a/file", 20, {}},
      {"/qorv/c1/a/sl/x", 1, {}},
      {"/qorv/c1/a/nosuch", 2, {}},
      {"/qorv/c1/a/v1/inner", 0, inner},
      {"/qorv/c1/a/v1", 0, vroot},
  };
  for (const Case& k : cases) {
    g_.Reset();
    const test::MntReply r = mnt_->Mnt(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    if (k.status == 0) {
      EXPECT_EQ(r.handle, g_.C1(k.fid)) << k.path;
    }
  }
  // The walk runs as the gateway itself; the link was resolved at the location database and
  // its root asked for once.
  const auto walks = g_.Requests(kFs, kPathWalk);
  ASSERT_EQ(walks.size(), 1u);
  PathWalkRequest w;
  ASSERT_TRUE(walks[0].As(&w));
  EXPECT_EQ(w.path(), "/a/v1");
  EXPECT_EQ(w.creds().uid(), getuid());
  EXPECT_EQ(std::vector<uint32_t>(w.creds().gids().begin(), w.creds().gids().end()),
            std::vector<uint32_t>{getgid()});
  const auto vols = g_.Requests(kLdb, kRootLookup);
  ASSERT_EQ(vols.size(), 2u);
  vesk::ContainerRootLookupRequest vq;
  ASSERT_TRUE(vols[1].As(&vq));
  EXPECT_EQ(vq.rootpath(), "vol.one");
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 1u);
  // The volume's root container came with its root lookup: no container lookup of its own.
  EXPECT_EQ(g_.Count(kLdb, kContainerLookup), 1u);
}

TEST_F(ClusterMountTest, MidPathLinkContinuesInTheMountedVolume) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid vroot = cl.AddVolume("vol.two", root_, "v2");
  const sim::Fid deep = cl.MakeDir(cl.MakeDir(vroot, "x"), "y");
  const test::MntReply r = mnt_->Mnt("/qorv/c1/v2/x/y");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.handle, g_.C1(deep));
  const auto walks = g_.Requests(kFs, kPathWalk);
  ASSERT_EQ(walks.size(), 2u);
  PathWalkRequest second;
  ASSERT_TRUE(walks[1].As(&second));
  EXPECT_EQ(second.path(), "x/y");
  EXPECT_EQ(second.parent().cid(), vroot.cid);
  EXPECT_EQ(second.parent().cinum(), vroot.cinum);
}

}  // namespace
}  // namespace qorv::fs
