// The management program (31) behind the cluster-RPC port of an RPC server in this process:
// the refresh of the exports (while a held export lives on) and of the group cache, the list
// of calls in progress, the refusals. In a private network namespace, so that a caller from
// an address outside 127.0.0.0/8 can be tried.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fs/nfsd/Exports.h"
#include "fs/nfsd/Shareway.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/rpc/server_services.h"
#include "nfsd/queue3_server.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

using test::Ip;

class MgmtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test::InstallDir(test::kThreeClusters);
    server_ = &test::Queue3Server::Start();
    server_->Rpc()->ExportProgram(new NFSMgmtProgram(), GlobalDispatch::CpuQ_FS);
  }

  void SetUp() override {
    server_->OnQueue3([] { test::InstallExports(*home_, "/qorv/c1/a 127.0.0.1(ro)\n"); });
    server_->Ring();
  }

  // One call of procedure proc from src (0: any local address); the reply frame, or false
  // when the connection was closed without one.
  static bool Ask(uint32_t proc, const std::string& msg, test::PeerFrame* reply,
                  uint32_t src = 0) {
    const int fd = test::ConnectFrom(src, Ip(127, 0, 0, 1), server_->ClusterPort());
    if (fd < 0) return false;
    const RpcHeader h = test::RequestHeader(NFSMgmtProgram::kProgramId, proc, 1, 1);
    const bool ok = test::SendAll(fd, test::PlainFrame(test::Serialized(h), msg, "")) &&
                    test::ReadPlainFrame(fd, reply, std::chrono::seconds(5));
    close(fd);
    return ok;
  }
  static NFSMgmtResponse Refresh(bool exports, bool gids) {
    NFSMgmtRequest req;
    if (exports) req.set_refreshexports(true);
    if (gids) req.set_refreshgidcache(true);
    test::PeerFrame f;
    NFSMgmtResponse r;
    EXPECT_TRUE(Ask(NFSMgmtProc, test::Serialized(req), &f));
    EXPECT_TRUE(r.ParseFromString(f.msg));
    return r;
  }

  static test::InstallDir* home_;
  static test::Queue3Server* server_;
};

test::InstallDir* MgmtTest::home_ = nullptr;
test::Queue3Server* MgmtTest::server_ = nullptr;

TEST_F(MgmtTest, RefreshReadsTheExportsAgainWhileAHeldExportLivesOn) {
  Export* old = nullptr;
  server_->OnQueue3([&] {
    old = mountEntries_->Lookup("/qorv/c1/a");
    old->Hold();  // as a MNT waiting for its cluster would
  });
  ASSERT_NE(old, nullptr);
  home_->Write("conf/exports", "/qorv/c1/a 127.0.0.1(rw)\n/qorv/c2\n");
  EXPECT_EQ(Refresh(true, false).status(), 0);
  server_->OnQueue3([&] {
    Export* now = mountEntries_->Lookup("/qorv/c1/a");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_EQ(now->expInfo_->flags, 0u) << "the new rules";
    EXPECT_NE(mountEntries_->Lookup("/qorv/c2"), nullptr);
    EXPECT_EQ(old->expInfo_->flags, ExportReadOnly) << "the held one is intact";
    Export::Release(old);  // its last holder: destroyed here (checked under ASan)
  });
  EXPECT_NE(test::TestLogText().find("Recieved command to refresh from exports/qorv-clusters.conf"),
            std::string::npos);

  // The file unchanged: the refresh runs all the same and records the file's time again.
  server_->OnQueue3([] { lastMTime_ = 0; });
  EXPECT_EQ(Refresh(true, false).status(), 0);
  server_->OnQueue3([] {
    struct stat st;
    ASSERT_EQ(stat(exportsFile_.c_str(), &st), 0);
    EXPECT_EQ(lastMTime_, st.st_mtime);
  });
}

TEST_F(MgmtTest, GroupCacheIsEmptiedAndNothingElseWithoutFlags) {
  server_->OnQueue3([] {
    for (uint32_t uid : {1000u, 1001u}) {
      auto* g = new GidsListType();
      g->uid = uid;
      shareway_->uidGidCache_->Put(&g->uid, g);
    }
  });
  EXPECT_EQ(Refresh(false, false).status(), 0);
  server_->OnQueue3([] { EXPECT_EQ(shareway_->uidGidCache_->NumElements(), 2u); });
  EXPECT_EQ(Refresh(false, true).status(), 0);
  server_->OnQueue3([] { EXPECT_EQ(shareway_->uidGidCache_->NumElements(), 0u); });
  EXPECT_NE(test::TestLogText().find("Recieved command to refresh Gid cache"), std::string::npos);
}

TEST_F(MgmtTest, UnparsableRequestIsAnsweredWith22) {
  test::PeerFrame f;
  ASSERT_TRUE(Ask(NFSMgmtProc, "\xff\xff\xff", &f));
  NFSMgmtResponse r;
  ASSERT_TRUE(r.ParseFromString(f.msg));
  EXPECT_EQ(r.status(), 22);
  EXPECT_NE(server_->Ring().find("Refresh : error in parsing message"), std::string::npos);
}

TEST_F(MgmtTest, CallsInProgressAreListed) {
  server_->OnQueue3([] {
    OncRpcContext* a = oncHandles.GetBuffer();
    a->udpFD = -1;
    a->oncBinding = reinterpret_cast<RpcBinding*>(0x40);  // only its presence is read
    a->peer_ = uint64_t{Ip(127, 0, 0, 1)} << 32;
    a->clientPort = 900;
    a->reqMsg.rm_call.cb_proc = 6;
    OncRpcContext* b = oncHandles.GetBuffer();
    b->udpFD = 5;  // a datagram call
    b->reqMsg.rm_call.cb_proc = 1;
  });
  test::PeerFrame f;
  ASSERT_TRUE(Ask(NFSInfoThreadsProc, "", &f));
  NFSDumpThreadInfoResponse r;
  ASSERT_TRUE(r.ParseFromString(f.msg));
  EXPECT_EQ(r.status(), 0);
  ASSERT_EQ(r.opinprogress_size(), 2);
  EXPECT_EQ(r.opinprogress(0).clientip(), "0.0.0.0:0");
  EXPECT_EQ(r.opinprogress(0).optype(), "NFSPROC3_GETATTR");
  EXPECT_EQ(r.opinprogress(1).clientip(), "127.0.0.1:900");
  EXPECT_EQ(r.opinprogress(1).optype(), "NFSPROC3_READ");
  server_->OnQueue3([] {
    while (OncRpcContext* c = oncHandles.FirstWorking()) oncHandles.FreeBuffer(c);
  });
}

TEST_F(MgmtTest, OtherProceduresAreRejected) {
  test::PeerFrame f;
  ASSERT_TRUE(Ask(4, "", &f));
  EXPECT_FALSE(f.hdr.request());
  EXPECT_EQ(f.hdr.program_proc() >> 16, 1u) << "a rejection";
  EXPECT_NE(server_->Ring().find("NFSMgmtProgram:: unknown procid: 4"), std::string::npos);
}

// A caller from outside this host is refused and its connection closed, whatever it asks.
TEST_F(MgmtTest, CallerFromAnotherHostIsRefused) {
  if (!test::OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
  test::AddLoopbackAddresses({Ip(10, 77, 0, 9)});
  home_->Write("conf/exports", "/qorv/c2\n");
  test::PeerFrame f;
  EXPECT_FALSE(Ask(NFSMgmtProc, "\x08\x01", &f, Ip(10, 77, 0, 9)));
  server_->OnQueue3([] {
    EXPECT_EQ(mountEntries_->Lookup("/qorv/c2"), nullptr) << "nothing was refreshed";
  });
}

}  // namespace
}  // namespace qorv::fs
