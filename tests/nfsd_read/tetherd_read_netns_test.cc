// tetherd itself in front of the simulated cluster (private network namespace, the test
// harness): READ of a cluster file whose blocks come compressed and encrypted, decoded on the
// program's own worker threads and pools, and a clean stop.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "tools/nfs_raw_client.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

TEST(TetherdRead, ReadsCompressedAndEncryptedBlocksOnItsWorkers) {
  if (!test::OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::GatewayOptions o;
  o.tetherdPath = QORV_TETHERD;
  o.regportPath = QORV_REGPORT;
  o.sharewayConf = "loglevel info\ncompthreads 2\n";
  o.cluster.fixedPorts = true;
  o.timePercent = 10;
  test::GatewayRun run(o);
  std::string error;
  ASSERT_TRUE(run.Start(&error)) << error;

  sim::SimCluster& cluster = run.Cluster();
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + " of the file\n";
  content.resize(300000);
  const sim::Fid f = cluster.MakeFile(cluster.RootFid(), "data", content);
  NFSFileHandle fh;
  MakeFileHandle(f.cid, f.cinum, f.uniq, ExportIdOf("/qorv/sim.cluster"), &fh, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(&fh);
  const test::Handle h(p, p + sizeof fh);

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
