// tetherd itself in front of the simulated cluster (private network namespace, the test
// harness): GETATTR, SETATTR and ACCESS of a cluster file through libnfs reach the file servers
// and come back, and the program stops clean.
#include <gtest/gtest.h>

#include "fs/nfsd/cache/KeyHash.h"
#include "fs/proto/fileserver.pb.h"
#include "tools/nfs_handle.h"
#include "tools/nfs_raw_client.h"
#include "tools/tetherd_netns_test.h"

namespace qorv::fs {
namespace {

using TetherdAttributes = test::TetherdNetnsTest;

TEST_F(TetherdAttributes, ServesAClusterFileThroughTheFileServers) {
  test::GatewayOptions o = Options();
  o.sharewayConf = "loglevel info\n";
  std::string error;
  ASSERT_TRUE(StartGateway(o, &error)) << error;
  test::GatewayRun& run = Run();

  sim::SimCluster& cluster = run.Cluster();
  const sim::Fid f = cluster.MakeFile(cluster.RootFid(), "seen", "hello", 0644, 1000, 1000);
  const test::Handle h = test::FileHandleOf(f, ExportIdOf("/qorv/sim.cluster"));

  test::NfsRawClient c;
  ASSERT_TRUE(c.Connect(2049, &error)) << error;
  c.SetIdentity(test::NfsIdentity::Unix(1000, 1000));
  const test::GetattrReply g = c.Getattr(h);
  ASSERT_EQ(g.rpcError, "");
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.attr.size, 5u);
  EXPECT_EQ(g.attr.uid, 1000u);
  EXPECT_EQ(c.Setattr(h, test::Sattr().Mode(0600)).status, 0);
  const test::AccessReply a = c.Access(h, 0x3F);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.access, 0x01u | 0x04u | 0x08u);  // read, modify, extend: an owner's 0600 file
  EXPECT_EQ(c.Getattr(test::Handle(1, 0)).status, 10001);

  EXPECT_EQ(cluster.Record().Count({"", 2345, 4}), 1u) << "one lookup of the container";
  EXPECT_EQ(cluster.Record().Count({"", 28, GetattrProc}), 1u);
  EXPECT_EQ(cluster.Record().Count({"", 28, SetattrSUProc}), 1u);
  EXPECT_EQ(cluster.Record().Count({"", 28, PermissionProc}), 1u);
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace qorv::fs
