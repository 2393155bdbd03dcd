// READ of files whose clusters lie in the tier, through libnfs against the simulated file
// servers and tiering gateway: the bytes come back as written, whatever form the tier stores
// them in; a resident start is read from the file server alone; a cached group sends nothing
// but the fragment reads; a WRITE sends every user's next READ back to the file server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/common/compress/CompressionType.h"
#include "fs/common/util/clock_seam.h"
#include "nfsd_tiered/tiered_read_fixture.h"

namespace qorv::fs::test {
namespace {

struct FormCase {
  const char* name;
  int compressor;  // -1: stored plain
  bool twoFragments;
  size_t size;       // the last cluster is zero-filled unless a multiple of 65536
  uint64_t first;    // first purged cluster of chunk 0
  int count;
};

TEST_F(TieredReadTest, PurgedFilesReadBackByteIdentical) {
  const FormCase cases[] = {
      {"plain, one fragment", -1, false, 6 * 65536, 1, 5},
      {"LZF", static_cast<int>(CompressionType::LZF), false, 6 * 65536, 1, 5},
      {"LZ4, two fragments", static_cast<int>(CompressionType::LZ4), true, 6 * 65536, 1, 5},
      {"ZLIB", static_cast<int>(CompressionType::ZLIB), false, 6 * 65536, 1, 5},
      {"zero-filled last cluster", -1, false, 5 * 65536 + 12345, 1, 5},
      {"zero-filled, two fragments, compressed", static_cast<int>(CompressionType::LZ4), true,
       4 * 65536 + 8192 * 3 + 100, 2, 3},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PurgeOptions o;
    o.compressor = c.compressor;
    o.twoFragments = c.twoFragments;
    const std::string content = Pattern(c.size, static_cast<uint32_t>(c.size));
    const sim::Fid f = Tiered(content, c.first, c.count, o);
    g_.Cluster().Record().Clear();
    const std::string got = ReadAll(g_.HandleOf(f, Exp::Rw), content.size());
    EXPECT_TRUE(got == content) << "read " << got.size() << " of " << content.size() << " bytes";
    // A piece at chunk offset 65536 + 32768 spans three clusters: half, whole, half (a
    // resident cluster 1 gives its half alone).
    const test::ReadReply mid = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), 98304, kPiece);
    ASSERT_EQ(mid.status, 0);
    EXPECT_EQ(mid.count, c.first == 1 ? kPiece : 32768u);
    EXPECT_TRUE(mid.data == content.substr(98304, mid.count));
    EXPECT_GT(FragmentReads(), 0u) << "the tier's bytes come from the fragments' servers";
    EXPECT_EQ(Asked(kGw, kelvgateway::VcdDataReadProc).size(), 0u) << "nothing failed";
    WaitFills();
  }
}

TEST_F(TieredReadTest, EncryptedGatewayPayloadAfterDefiniteFragmentStatus) {
  const std::string content = Pattern(4 * 65536, 3);
  const sim::Fid f = Tiered(content, 1, 3);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  ASSERT_TRUE(ReadAll(h, content.size()) == content);
  WaitFills();
  // The group is cached: every READ now goes to the fragments first, which answer a definite
  // status; the gateway serves the whole clusters, enciphered.
  g_.Cluster().Faults().Add(
      sim::Fault::On(kFs, FileReadMCProc, sim::FaultAction::kStatus, 20022, -1));
  g_.Cluster().GatewayService()->encryptData = true;
  g_.Cluster().Record().Clear();
  auto c = g_.Client();
  const test::ReadReply r = c->Read(h, 65536, kPiece);
  g_.Cluster().GatewayService()->encryptData = false;
  g_.Cluster().Faults().Clear();
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.count, kPiece);
  EXPECT_TRUE(r.data == content.substr(65536, kPiece));
  EXPECT_EQ(ChunkReads(), 0u);
  EXPECT_EQ(Asked(kGw, kelvgateway::VcdDataReadProc).size(), 2u) << "one whole-cluster read each";
}

TEST_F(TieredReadTest, GatewayTryAgainIsResentOnTheSameBindingAfterTheBackOff) {
  g_.Reset(10);  // back-off seconds become tenths
  const std::string content = Pattern(3 * 65536, 13);
  const sim::Fid f = Tiered(content, 1, 1);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();
  ASSERT_EQ(c->Read(h, 65536, 65536).status, 0);
  WaitFills();
  // 20022 is definite: the cluster goes to the gateway.
  g_.Cluster().Faults().Add(
      sim::Fault::On(kFs, FileReadMCProc, sim::FaultAction::kStatus, 20022, -1));
  g_.Cluster().Faults().Add(
      sim::Fault::On(kGw, kelvgateway::VcdDataReadProc, sim::FaultAction::kStatus, 11, 2));
  g_.Cluster().Record().Clear();
  const test::ReadReply r = c->Read(h, 65536, 65536);
  g_.Cluster().Faults().Clear();
  SetRetryDelayPercent(100);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.data == content.substr(65536, 65536));
  const auto sent = Asked(kGw, kelvgateway::VcdDataReadProc);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].conn, sent[0].conn) << "resent on the same binding";
    EXPECT_GE(sent[i].timeUs - sent[i - 1].timeUs, 90000u) << "after the back-off";
  }
}

// A lost gateway connection and statuses 19 and 119 are sent again once, after the back-off,
// on the binding looked up again.
TEST_F(TieredReadTest, GatewayLostOrWithoutServerIsResentAfterTheBackOff) {
  const struct {
    const char* name;
    sim::FaultAction action;
    int value;
  } cases[] = {
      {"connection closed", sim::FaultAction::kClose, 0},
      {"status 19", sim::FaultAction::kStatus, 19},
      {"status 119", sim::FaultAction::kStatus, 119},
  };
  for (const auto& k : cases) {
    g_.Reset(10);  // back-off seconds become tenths
    const std::string content = Pattern(3 * 65536, 17);
    const sim::Fid f = Tiered(content, 1, 1);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    auto c = g_.Client();
    ASSERT_EQ(c->Read(h, 65536, 65536).status, 0) << k.name;
    WaitFills();
    sim::Fault frag;
    frag.program = kFs;
    frag.procedure = FileReadMCProc;
    frag.value = 20022;  // definite: the cluster goes to the gateway
    frag.times = -1;
    g_.Cluster().Faults().Add(frag);
    g_.Cluster().Faults().Add(
        sim::Fault::On(kGw, kelvgateway::VcdDataReadProc, k.action, k.value));
    g_.Cluster().Record().Clear();
    const test::ReadReply r = c->Read(h, 65536, 65536);
    g_.Cluster().Faults().Clear();
    SetRetryDelayPercent(100);
    ASSERT_EQ(r.status, 0) << k.name;
    EXPECT_TRUE(r.data == content.substr(65536, 65536)) << k.name;
    const auto sent = Asked(kGw, kelvgateway::VcdDataReadProc);
    ASSERT_EQ(sent.size(), 2u) << k.name;
    EXPECT_GE(sent[1].timeUs - sent[0].timeUs, 90000u) << k.name << ": after the back-off";
    WaitFills();
  }
}

TEST_F(TieredReadTest, ResidentStartIsReadFromTheFileServerAlone) {
  const std::string content = Pattern(4 * 65536, 5);
  const sim::Fid f = Tiered(content, 2, 1);  // cluster 1 resident, 2 purged
  g_.Cluster().Record().Clear();
  auto c = g_.Client();
  const test::ReadReply r = c->Read(g_.HandleOf(f, Exp::Rw), 65536 + 4096, kPiece);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 65536u - 4096) << "the resident prefix only";
  EXPECT_TRUE(r.data == content.substr(65536 + 4096, 65536 - 4096));
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(FragmentReads(), 0u);
  EXPECT_EQ(Asked(kGw, kelvgateway::VcdDataReadProc).size(), 0u);
  EXPECT_EQ(ChunkReads(), 2u) << "purged, then the prefix";
}

TEST_F(TieredReadTest, PurgedForAResidentRangeEndsAfterTwoRounds) {
  const std::string content = Pattern(4 * 65536, 7);
  const sim::Fid f = Tiered(content, 3, 1);  // clusters 1 and 2 resident
  g_.Cluster().Faults().Add(
      sim::Fault::On(kFs, FileReadMCProc, sim::FaultAction::kStatus, 20023, -1));
  g_.Cluster().Record().Clear();
  auto c = g_.Client();
  const test::ReadReply r = c->Read(g_.HandleOf(f, Exp::Rw), 65536, kPiece);
  g_.Cluster().Faults().Clear();
  EXPECT_EQ(r.status, 5);  // NFS3ERR_IO
  EXPECT_EQ(ChunkReads(), 3u) << "the piece, then its resident prefix twice";
  size_t pieceScans = 0;
  for (const sim::Request& s : Asked(kFs, FileClusterScanProc)) {
    ScanFileClustersRequest q;
    if (s.As(&q) && q.count() == 2) ++pieceScans;
  }
  EXPECT_EQ(pieceScans, 2u);
  EXPECT_EQ(FragmentReads(), 0u);
}

TEST_F(TieredReadTest, CachedGroupSendsOnlyFragmentReads) {
  const std::string content = Pattern(6 * 65536, 9);
  const sim::Fid f = Tiered(content, 1, 5);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  ASSERT_TRUE(ReadAll(h, content.size()) == content);
  WaitFills();
  g_.Cluster().Record().Clear();
  ASSERT_TRUE(ReadAll(h, content.size()) == content);
  EXPECT_EQ(Asked(kFs, FileClusterScanProc).size(), 0u);
  EXPECT_EQ(Asked(kGw, kelvgateway::GetVcdLocationsProc).size(), 0u);
  EXPECT_EQ(ChunkReads(), 0u);
  EXPECT_GT(FragmentReads(), 0u);
}

TEST_F(TieredReadTest, OneUsersWriteSendsTheOthersReadToTheFileServer) {
  const std::string content = Pattern(4 * 65536, 11);
  const sim::Fid f = Tiered(content, 1, 3);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  const auto alice = test::NfsIdentity::Unix(1000, 1000);
  const auto bob = test::NfsIdentity::Unix(2000, 2000);
  ASSERT_TRUE(ReadAll(h, content.size(), alice) == content);
  ASSERT_TRUE(ReadAll(h, content.size(), bob) == content);
  WaitFills();

  const std::string patch(1000, 'W');
  auto writer = g_.Client(alice);
  const test::WriteReply w = writer->Write(h, 2 * 65536 + 10, patch, 2);
  ASSERT_EQ(w.status, 0);
  g_.Cluster().Record().Clear();
  auto reader = g_.Client(bob);
  const test::ReadReply r = reader->Read(h, 2 * 65536, 65536);
  ASSERT_EQ(r.status, 0);
  std::string want = content.substr(2 * 65536, 65536);
  want.replace(10, patch.size(), patch);
  EXPECT_TRUE(r.data == want);
  EXPECT_EQ(ChunkReads(), 1u) << "bob's tokens of the written group are gone";
}

}  // namespace
}  // namespace qorv::fs::test
