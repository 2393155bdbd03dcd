// tetherd itself in front of the simulated cluster "c1" (private network namespace, the test
// harness): libnfs's nfs-ls mounts a cluster path on the standard ports and lists it as the
// file servers hold it, and the program stops clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tools/tetherd_netns_test.h"

namespace qorv::fs {
namespace {

std::set<std::string> NfsLs(const std::string& url, const std::string& out, int* status) {
  unlink(out.c_str());
  const pid_t pid = test::Spawn({"/usr/bin/nfs-ls", url}, out);
  *status = test::WaitExit(pid, 60000);
  std::ifstream in(out);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.rfind(' ');
    names.insert(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  names.erase(".");
  names.erase("..");
  return names;
}

using TetherdListing = test::TetherdNetnsTest;

TEST_F(TetherdListing, NfsLsOfAClusterPath) {
  test::GatewayOptions o = Options();
  o.sharewayConf = "loglevel info\n";
  o.exports = "/qorv 127.0.0.1(rw)\n";
  o.cluster.clusterName = "c1";
  std::string error;
  ASSERT_TRUE(StartGateway(o, &error)) << error;
  test::GatewayRun& run = Run();

  sim::SimCluster& cluster = run.Cluster();
  const sim::Fid d = cluster.MakeDir(cluster.RootFid(), "dir", 0755);
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "file-" + std::to_string(i);
    cluster.MakeFile(d, name, "");
    want.insert(name);
  }
  cluster.AddVolume("vol.netns", cluster.RootFid(), "mounted");
  const std::string opts = "?nfsport=2049&mountport=2049&auto-traverse-mounts=0&dircache=0";
  const std::string out = testing::TempDir() + "/tetherd-nfs-ls";
  int status = -1;
  EXPECT_EQ(NfsLs("nfs://127.0.0.1/qorv/c1/dir" + opts, out + "-dir.out", &status), want);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(NfsLs("nfs://127.0.0.1/qorv/c1" + opts, out + "-root.out", &status),
            (std::set<std::string>{"dir", "mounted"}));
  EXPECT_EQ(status, 0);
  EXPECT_GE(cluster.Record().Count({"", 28, 9}), 3u) << "pages of both listings";
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace qorv::fs
