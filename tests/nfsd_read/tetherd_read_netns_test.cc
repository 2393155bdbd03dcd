// tetherd itself in front of the simulated cluster (private network namespace, the test
// harness): READ of a cluster file whose blocks come compressed and encrypted, decoded on the
// program's own worker threads and pools, and a clean stop.
#include <gtest/gtest.h>

#include "fs/nfsd/cache/KeyHash.h"
#include "tools/nfs_handle.h"
#include "tools/nfs_raw_client.h"
#include "tools/tetherd_netns_test.h"

namespace qorv::fs {
namespace {

using TetherdRead = test::TetherdNetnsTest;

TEST_F(TetherdRead, ReadsCompressedAndEncryptedBlocksOnItsWorkers) {
  test::GatewayOptions o = Options();
  o.sharewayConf = "loglevel info\ncompthreads 2\n";
  std::string error;
  ASSERT_TRUE(StartGateway(o, &error)) << error;
  test::GatewayRun& run = Run();

  sim::SimCluster& cluster = run.Cluster();
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + " of the file\n";
  content.resize(300000);
  const sim::Fid f = cluster.MakeFile(cluster.RootFid(), "data", content);
  const test::Handle h = test::FileHandleOf(f, ExportIdOf("/qorv/sim.cluster"));

  test::NfsRawClient c;
  ASSERT_TRUE(c.Connect(2049, &error)) << error;
  for (const sim::ReadForm& form : {sim::ReadForm{true, 2, false}, sim::ReadForm{true, 3, true},
                                    sim::ReadForm{true, -1, true}}) {
    cluster.SetReadForm(form, f);
    const std::vector<test::ReadReply> rs =
        c.ReadMany(h, {{0, 131072}, {65536, 131072}, {131072 + 777, 100000}, {299000, 131072}});
    const std::pair<uint64_t, uint32_t> want[] = {{0, 131072}, {65536, 131072}, {131072 + 777, 100000},
                                                  {299000, 1000}};
    for (size_t i = 0; i < rs.size(); ++i) {
      ASSERT_EQ(rs[i].rpcError, "") << i;
      ASSERT_EQ(rs[i].status, 0) << i;
      EXPECT_TRUE(rs[i].data == content.substr(want[i].first, want[i].second))
          << "form " << form.compressor << "/" << form.encrypt << " read " << i;
    }
  }
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace qorv::fs
