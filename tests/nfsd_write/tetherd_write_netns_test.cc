// tetherd itself in front of the simulated cluster (private network namespace, the test
// harness): a 10 MiB file copied in with nfs-cp and read back with nfs-cat, what the peers
// received on the way, and the write verifier of COMMIT across a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "fs/nfsd/cache/KeyHash.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/programs.h"
#include "sim/sim_cluster.h"
#include "tools/nfs_handle.h"
#include "tools/nfs_raw_client.h"
#include "tools/tetherd_netns_test.h"

namespace qorv::fs {
namespace {

using TetherdWrite = test::TetherdNetnsTest;

constexpr uint64_t kChunkSize = 1 << 20;
// Ten chunks of kChunkSize, the number of allocations expected below.
constexpr size_t kFileBytes = 10 << 20;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command that hangs is killed after 120 seconds and then gives a nonzero result, as any failing
// command does.
int Shell(const std::string& cmd) { return std::system(("timeout 120 " + cmd).c_str()); }

// The verifier COMMIT gives for a file, and the WRITE's (they must agree).
std::string CommitVerifier(const test::Handle& file) {
  // Uses a connection of its own and overwrites the file's first byte with "x", so file contents
  // must be compared before this is called.
  test::NfsRawClient c;
  std::string error;
  EXPECT_TRUE(c.Connect(2049, &error)) << error;
  const test::WriteReply w = c.Write(file, 0, "x");
  EXPECT_EQ(w.status, 0);
  const test::CommitReply r = c.Commit(file, 0, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.verifier, w.verifier);
  return r.verifier;
}

TEST_F(TetherdWrite, CopiedInAndReadBackWithTheVerifierOfItsStart) {
  test::GatewayOptions o = Options();
  // ChunkSize has to equal kChunkSize, or the allocation count below would not come out at 10.
  o.sharewayConf = "loglevel info\ncompthreads 2\nChunkSize " + std::to_string(kChunkSize) + "\n";
  std::string error;
  ASSERT_TRUE(StartGateway(o, &error)) << error;
  sim::SimCluster& cluster = Run().Cluster();
  const std::string dir = Run().Install().Home();
  const std::string local = dir + "/sent.bin";
  {
    std::string content(kFileBytes, '\0');
    // A xorshift generator with a fixed seed gives the same bytes on every run. The seed must not
    // be zero, as the state would then stay zero.
    uint64_t x = 88172645463325252ull;
    for (char& ch : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      ch = static_cast<char>(x);
    }
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before nfs-cp opens it.
    std::ofstream(local, std::ios::binary) << content;
  }
  const std::string url = "nfs://127.0.0.1/qorv/" + cluster.Name() + "/big.bin";
  ASSERT_EQ(Shell("nfs-cp " + local + " " + url), 0);
  ASSERT_EQ(Shell("nfs-cat " + url + " > " + dir + "/received.bin"), 0);
  const std::string sent = ReadAll(local);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 10 MiB of binary data.
  EXPECT_TRUE(ReadAll(dir + "/received.bin") == sent) << "read back other bytes";

  EXPECT_GE(cluster.Record().Count({"", kFileServerProgram, CreateProc}), 1u);
  std::set<uint64_t> chunks;
  for (const sim::Request& r : cluster.Record().Find({"", kFileServerProgram, AllocateFidProc})) {
    AllocateFidRequest q;
    ASSERT_TRUE(r.As(&q));
    // insert reports false for an index already in the set, which exposes a second allocation of
    // the same chunk.
    EXPECT_TRUE(chunks.insert(q.chunkindex()).second) << "chunk " << q.chunkindex() << " twice";
  }
  EXPECT_EQ(chunks.size(), kFileBytes / kChunkSize) << "one allocation per chunk";
  size_t writes = 0;
  for (const sim::Request& r : cluster.Record().Find({"", kFileServerProgram, FileWriteMCProc})) {
    WriteFileRequest q;
    ASSERT_TRUE(r.As(&q));
    const std::vector<int> servers = cluster.ServersOf(q.fid().cid());
    ASSERT_FALSE(servers.empty());
    // The first server listed for a container is its master.
    EXPECT_EQ(r.peer, "fs" + std::to_string(servers[0])) << "a write off the master";
    ++writes;
  }
  // 10485760 / 131072 = 80 writes if each carries 128 KiB; smaller pieces only raise the number.
  EXPECT_GE(writes, kFileBytes / 131072);

  // The verifier is the server's start: the same for every call of one run, another after a
  // restart.
  test::NfsRawClient c;
  ASSERT_TRUE(c.Connect(2049, &error)) << error;
  const test::Handle root = test::FileHandleOf(cluster.RootFid(), ExportIdOf(("/qorv/" + cluster.Name()).c_str()));
  const test::LookupReply l = c.Lookup(root, "big.bin");
  ASSERT_EQ(l.status, 0);
  const std::string first = CommitVerifier(l.object);
  EXPECT_EQ(CommitVerifier(l.object), first);
  EXPECT_EQ(Run().StopTetherd(), 0);

  // Waits for the clock to reach another second, so that a verifier taken from the start time in
  // seconds cannot repeat.
  const time_t stopped = time(nullptr);
  while (time(nullptr) == stopped) usleep(50000);
  test::GatewayOptions again = Options();
  ASSERT_TRUE(StartGateway(again, &error)) << error;
  // The cluster is fetched again after the second start, and a new file is made in it instead of
  // relying on big.bin.
  sim::SimCluster& second = Run().Cluster();
  const sim::Fid f = second.MakeFile(second.RootFid(), "other", "");
  const std::string later =
      CommitVerifier(test::FileHandleOf(f, ExportIdOf(("/qorv/" + second.Name()).c_str())));
  EXPECT_NE(later, first);
  EXPECT_EQ(Run().Stop(), 0);
}

}  // namespace
}  // namespace qorv::fs
