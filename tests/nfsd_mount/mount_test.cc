// MOUNT in process, through the datagram intake: golden replies of MNT, EXPORT and the error
// answers, the mount list (DUMP, UMNT, UMNTALL), the reserved-port rule and the UDP socket's
// handler.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>
#include <string>

#include "fs/nfsd/MountProgram.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/server_services.h"
#include "nfsd/nfsd_env.h"
#include "nfsd/onc_golden_cases.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::HexBytes;
using test::HexText;

constexpr uint32_t kMnt = 1, kDump = 2, kUmnt = 3, kUmntAll = 4, kExport = 5;
// The accepted-reply header over UDP: xid, REPLY, MSG_ACCEPTED, AUTH_NULL verifier.
constexpr const char* kHead = "11223344 00000001 00000000 00000000 00000000";

Bytes PathArg(const std::string& path) { return test::Opaque(Bytes(path.begin(), path.end())); }

Bytes MountCall(uint32_t proc, const Bytes& args = {}, uint32_t vers = 3) {
  return test::WithArgs(test::CallHeader(test::kXid, test::kMount, vers, proc, test::UnixCred()),
                        args);
}

class MountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ServerInProcess(); }

  void SetUp() override {
    Install("/qorv\n/QORV\n/qorv/c1 127.0.0.1(rw)\n");
    from_ = udp_.Caller(true);
    test::TakeRingText();
  }
  void TearDown() override {
    // Every call ends with its context and handles back in their pools.
    EXPECT_EQ(oncHandles.NumWorking(), 0u);
    EXPECT_EQ(requestHandles.NumWorking(), 0u);
    udp_.Call(MountCall(kUmntAll), udp_.Caller(true));
  }

  void Install(const std::string& exports) {
    test::InstallExports(home_, exports);
    shareway_->SetSlashQorvClusterId();
  }
  std::string Call(const Bytes& call) { return HexText(udp_.Call(call, from_)); }
  static std::string Reply(const char* rest) { return std::string(kHead) + " " + rest; }
  // What every successful MNT of the root answers.
  static std::string RootMnt() {
    return Reply("00000000 00000000 00000014 00000002 00617265 02000000 02000000 02000000"
                 " 00000001 00000001");
  }

  test::InstallDir home_{test::kThreeClusters};
  test::UdpCaller udp_;
  sockaddr_in from_{};
};

// MNT of the root: the pseudo-root's handle (flags 2, the id of cluster "abc", fid 2.2.2) and
// the one flavour AUTH_UNIX; no cluster is asked.
TEST_F(MountTest, MntOfTheRootIsThePseudoRootHandle) {
  const Bytes reply = udp_.Call(MountCall(kMnt, PathArg("/qorv")), from_);
  EXPECT_EQ(reply.size(), 60u);
  EXPECT_EQ(HexText(reply),
            HexText(HexBytes(std::string(kHead) +
                             " 00000000"    // SUCCESS
                             " 00000000"    // MNT3_OK
                             " 00000014"    // the handle's length
                             " 00000002 00617265 02000000 02000000 02000000"
                             " 00000001 00000001")));  // flavours [AUTH_UNIX]
  EXPECT_EQ(HexText(reply), RootMnt());
  EXPECT_EQ(shareway_->SlashQorvClusterId_, 0x65726100u);
  EXPECT_NE(test::TakeRingText().find("Mounted /qorv: [udp]"), std::string::npos);
  // Version 1 is served with the same encodings.
  EXPECT_EQ(HexText(udp_.Call(MountCall(kMnt, PathArg("//qorv/"), 1), from_)), HexText(reply));
}

TEST_F(MountTest, AnswersOfTheProcedures) {
  struct Case {
    const char* name;
    Bytes call;
    std::string reply;  // after the header
  } cases[] = {
      {"NULL", MountCall(0), "00000000"},
      {"a path below the root that is not an export", MountCall(kMnt, PathArg("/qorv/nosuch")),
       "00000000 0000000d"},
      {"a relative path", MountCall(kMnt, PathArg("a/b")), "00000000 0000000d"},
      {"nothing exported there", MountCall(kMnt, PathArg("/srv/data")), "00000000 0000000d"},
      {"a path that does not fit once squeezed", MountCall(kMnt, PathArg("/" + std::string(1023, 'p'))),
       "00000000 0000003f"},
      {"a path of 1025 characters", MountCall(kMnt, PathArg("/" + std::string(1024, 'p'))),
       "00000004"},
      {"version 2", MountCall(0, {}, 2), "00000001"},
      {"procedure 6", MountCall(6), "00000003"},
  };
  // Undecodable arguments are reported on standard output (the log file in the server).
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.call), Reply(c.reply.c_str())) << c.name;
  }
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "error decoding arguments for: prog=100005, proc=1\n"),
            std::string::npos);
  const std::string ring = test::TakeRingText();
  EXPECT_NE(ring.find("Path not in exports: /qorv/nosuch"), std::string::npos) << ring;
  EXPECT_NE(ring.find("Mount: unsupported Mount Version:2, proc=0"), std::string::npos) << ring;
}

TEST_F(MountTest, ExportListsPathsAndHosts) {
  Install("/qorv/c1 127.0.0.1(rw)\n/qorv/c2 /data\n");
  EXPECT_EQ(Call(MountCall(kExport)),
            Reply("00000000"
                  " 00000001 00000008 2f716f72 762f6331"  // "/qorv/c1"
                  " 00000001 00000009 3132372e 302e302e 31000000 00000000"  // "127.0.0.1"
                  " 00000001 00000005 2f646174 61000000"  // the alias "/data"
                  " 00000001 00000009 3132372e 302e302e 31000000 00000000"
                  " 00000000"));
}

TEST_F(MountTest, MountListFollowsMntUmntAndUmntAll) {
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/qorv"))), RootMnt());
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/qorv"))), RootMnt()) << "the same directory again";
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/QORV/"))), RootMnt());
  const std::string two =
      Reply("00000000"
            " 00000001 00000009 3132372e 302e302e 31000000 00000005 2f514f52 56000000"  // /QORV
            " 00000001 00000009 3132372e 302e302e 31000000 00000005 2f716f72 76000000"  // /qorv
            " 00000000");
  EXPECT_EQ(Call(MountCall(kDump)), two) << "newest first, one entry per host and directory";

  // UMNT takes the path as given: written otherwise, it removes nothing.
  EXPECT_EQ(Call(MountCall(kUmnt, PathArg("/qorv/"))), Reply("00000000"));
  EXPECT_EQ(Call(MountCall(kDump)), two);
  EXPECT_EQ(Call(MountCall(kUmnt, PathArg("/QORV"))), Reply("00000000"));
  EXPECT_NE(test::TakeRingText().find("Directory unmounted /QORV: [udp]"), std::string::npos);

  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/QORV"))), RootMnt());
  EXPECT_EQ(Call(MountCall(kUmntAll)), Reply("00000000"));
  EXPECT_NE(test::TakeRingText().find("All directories unmounted [udp] (2)"), std::string::npos);
  EXPECT_EQ(Call(MountCall(kDump)), Reply("00000000 00000000"));
}

// From a source port of 1024 or above only NULL is served, and MNT under an "insecure" rule.
TEST_F(MountTest, UnreservedPortNeedsAnInsecureRule) {
  from_ = udp_.Caller(false);
  const std::string tooWeak = "11223344 00000001 00000001 00000001 00000005";
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/qorv"))), Reply("00000000 0000000d"));
  EXPECT_EQ(Call(MountCall(kExport)), tooWeak);
  EXPECT_EQ(Call(MountCall(kDump)), tooWeak);
  EXPECT_EQ(Call(MountCall(0)), Reply("00000000"));
  Install("/qorv 127.0.0.1(insecure)\n");
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/qorv"))), RootMnt());
  // Admitted, the MNT is answered from the cluster's root fid (known here, so no cluster is
  // asked): the handle of fid 7.16.2 under the export id 0x06e82b00 of "/qorv/c1".
  VESKHolder* c1 = mountEntries_->Lookup("/qorv/c1")->cHolder_;
  c1->rootFid_.set_cid(7);
  c1->rootFid_.set_cinum(16);
  c1->rootFid_.set_uniq(2);
  c1->rootFidLastRefreshed_ = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(Call(MountCall(kMnt, PathArg("/qorv/c1"))),
            Reply("00000000 00000000 00000014 00000000 002be806 07000000 10000000 02000000"
                  " 00000001 00000001"))
      << "the per-cluster export copies the root's rules";
}

// The UDP socket's handler: datagrams of other programs are dropped without an answer, the
// socket is read until it would block (which is not an error).
TEST_F(MountTest, DatagramsOfTheSocket) {
  Bytes nfsNull = test::CallHeader(test::kXid, test::kNfs, 3, 0);
  Bytes mountNull = MountCall(0);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ASSERT_EQ(getsockname(udp_.server(), reinterpret_cast<sockaddr*>(&to), &len), 0);
  for (const Bytes* d : {&nfsNull, &mountNull}) {
    ASSERT_EQ(sendto(udp_.client(), d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(d->size()));
  }
  EXPECT_EQ(UDPMessageCallback(udp_.server()), 0) << "the socket stays registered";
  EXPECT_EQ(UDPMessageCallback(udp_.server()), 0);
  g_Dispatch.Dispatch(false);
  EXPECT_EQ(HexText(udp_.Reply(1000)), Reply("00000000")) << "only the MOUNT call is answered";
  EXPECT_TRUE(udp_.Reply(100).empty());
  const std::string ring = test::TakeRingText();
  EXPECT_NE(ring.find("NFS: Only mount is supported on Udp. ProgId=100003 is not supported"),
            std::string::npos)
      << ring;
  EXPECT_EQ(ring.find("recvfrom returned err"), std::string::npos) << ring;
}

}  // namespace
}  // namespace qorv::fs
