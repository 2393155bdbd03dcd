// tetherd as a user runs it, in a private network namespace with a private /run and its own
// rpcbind: start-up (detached and with -d), the pid file and logs, the port-mapper registration,
// the answers to real clients (rpcinfo, libnfs, and the tests' own raw client for exact bytes),
// the stop paths and the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/gtrace.pb.h"
#include "hosttools/run_program.h"
#include "rpc/rpc_test_util.h"
#include "nfsd/onc_golden_cases.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "tools/nfs_probe.h"
#include "tools/onc_client.h"
#include "nfsd/tetherd_fixture.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::HexText;
using test::Registration;

using test::kWaitMs;
using test::ModeOf;
using test::ParentOf;
using TetherdTest = test::TetherdFixture;

const std::set<Registration> kAllRegistrations = {
    {100003, 3, "tcp", 2049}, {100005, 1, "tcp", 2049}, {100005, 3, "tcp", 2049},
    {100005, 1, "udp", 2049}, {100005, 3, "udp", 2049}};

// The MOUNT calls of the tests: MNT of a path.
Bytes MntCall(const std::string& path) {
  return test::WithArgs(test::CallHeader(test::kXid, 100005, 3, 1, test::UnixCred()),
                        test::Opaque(Bytes(path.begin(), path.end())));
}

// A port-mapper tool that records each command line in regport.calls beside it and fails the
// one command line written in regport.fail.
constexpr const char* kRecordingRegport =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "echo \"$*\" >> \"$here/regport.calls\"\n"
    "[ -f \"$here/regport.fail\" ] && [ \"$*\" = \"$(cat \"$here/regport.fail\")\" ] && exit 1\n"
    "exit 0\n";

TEST_F(TetherdTest, DetachesServesRealClientsAndStopsOnTerm) {
  MakeInstall("loglevel info\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  EXPECT_NE(monitor_, getpid()) << "the monitor is not the process that was started";

  EXPECT_EQ(home_->Read("pid/tetherd.pid"), std::to_string(server_) + "\n");
  EXPECT_EQ(ModeOf(home_->Path("pid/tetherd.pid")), 0600);
  EXPECT_EQ(ModeOf(home_->Path("logs/tetherd.log")), 0644);
  EXPECT_EQ(ModeOf(home_->Path("logs/nfsmon.log")), 0644);
  const std::string log = home_->Read("logs/tetherd.log");
  EXPECT_NE(log.find("***** NFS server starting: pid=" + std::to_string(server_)),
            std::string::npos);
  EXPECT_NE(log.find("NFS server QORV_HOME=" + home_->Home() +
                     ", NFS_PORT=2049, NFS_MGMT_PORT=9998, NFSMON_PORT=9997 "),
            std::string::npos);
  EXPECT_NE(log.find("NFS server starting with 2 RpcThreads"), std::string::npos);
  EXPECT_NE(home_->Read("logs/nfsmon.log").find("***** NFS monitor starting: pid=" +
                                                std::to_string(monitor_)),
            std::string::npos);

  // NFS version 3 over TCP and MOUNT versions 1 and 3 over TCP and UDP are registered.
  EXPECT_EQ(test::Registrations(), kAllRegistrations);
  test::ProgramResult ping =
      test::RunProgram({"/usr/sbin/rpcinfo", "-t", "127.0.0.1", "nfs", "3"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "program 100003 version 3 ready and waiting\n");

  // Exact bytes from a reserved port; error replies leave the connection usable.
  test::OncClient c;
  std::string error;
  ASSERT_TRUE(c.Open(2049, true, true, &error)) << error;
  for (const test::GoldenCase& g : test::GoldenCases()) {
    EXPECT_EQ(HexText(c.Call(g.call)), HexText(test::HexBytes(g.reply))) << g.name;
  }
  // A WRITE longer than what the runtime reads at once is read whole and answered (an unknown
  // export: NFS3ERR_STALE, wcc absent); the connection goes on.
  test::Bytes write = test::WithArgs(test::CallHeader(test::kXid, test::kNfs, 3, 7, test::UnixCred()),
                                     test::Opaque(test::HandleBytes()));
  test::PutWords(&write, {0, 0, 4000, 2, 4000});  // offset, count, FILE_SYNC, data length
  write.resize(write.size() + 4000, 0xab);
  EXPECT_EQ(HexText(c.Call(write)),
            "80000024 11223344 00000001 00000000 00000000 00000000 00000000 00000046 00000000 "
            "00000000");
  EXPECT_EQ(HexText(c.Call(test::CallHeader(test::kXid, test::kNfs, 3, 0))),
            HexText(test::HexBytes(test::GoldenCases()[0].reply)));

  // From an unreserved port only NULL is answered.
  test::OncClient u;
  ASSERT_TRUE(u.Open(2049, true, false, &error)) << error;
  const Bytes fsinfo = test::WithArgs(test::CallHeader(test::kXid, test::kNfs, 3, 19),
                                      test::Opaque(test::HandleBytes()));
  EXPECT_EQ(HexText(u.Call(fsinfo)), HexText(test::HexBytes(test::kTooWeakReply)));
  EXPECT_EQ(HexText(u.Call(test::CallHeader(test::kXid, test::kNfs, 3, 0))),
            HexText(test::HexBytes(test::GoldenCases()[0].reply)));

  // libnfs reads the fixed values.
  const test::NfsProbe p = test::ProbeFsinfoPathconf(2049, test::HandleBytes());
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.rtmax, 131072u);
  EXPECT_EQ(p.rtpref, 131072u);
  EXPECT_EQ(p.rtmult, 1u);
  EXPECT_EQ(p.wtmax, 131072u);
  EXPECT_EQ(p.wtpref, 131072u);
  EXPECT_EQ(p.wtmult, 1u);
  EXPECT_EQ(p.dtpref, 131072u);
  EXPECT_EQ(p.maxfilesize, ~uint64_t{0});
  EXPECT_EQ(p.timeDeltaSec, 1u);
  EXPECT_EQ(p.timeDeltaNsec, 0u);
  EXPECT_EQ(p.properties, 0x1au);
  EXPECT_FALSE(p.fsinfoAttrs);
  EXPECT_EQ(p.linkmax, 4294967295u);
  EXPECT_EQ(p.nameMax, 255u);
  EXPECT_TRUE(p.noTrunc);
  EXPECT_FALSE(p.chownRestricted);
  EXPECT_FALSE(p.caseInsensitive);
  EXPECT_TRUE(p.casePreserving);
  EXPECT_FALSE(p.pathconfAttrs);

  // SIGTERM: the server unregisters and exits with 0, and the monitor follows.
  ASSERT_EQ(kill(server_, SIGTERM), 0);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
  EXPECT_FALSE(test::Alive(server_));
  EXPECT_TRUE(test::Registrations().empty());
  ASSERT_TRUE(home_->WaitForLog("logs/tetherd.log", "exiting: parent not found/signal recvd=1",
                                kWaitMs));
  for (const char* unset : {"unset 100005 3, ret 0", "unset 100005 1, ret 0",
                            "unset 100003 3, ret 0"}) {
    EXPECT_NE(home_->Read("logs/tetherd.log").find(std::string("server/regport ") + unset),
              std::string::npos)
        << unset;
  }
  const std::string monLog = home_->Read("logs/nfsmon.log");
  EXPECT_NE(monLog.find("shareway[" + std::to_string(server_) + "] died [signal=0], stopping nfsmon"),
            std::string::npos)
      << monLog;
  EXPECT_NE(monLog.find("nfsmon shutdown"), std::string::npos);
}

// `tail -f` of the log shows start-up as it happens: the entries of the trace ring reach the
// file within a second while the server runs, not only when it stops.
TEST_F(TetherdTest, StartUpEntriesReachTheLogWhileTheServerRuns) {
  MakeInstall("loglevel info\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  EXPECT_TRUE(home_->WaitForLog("logs/tetherd.log", "HeartBeatIntervalMilliSec is 1000", 3000))
      << home_->Read("logs/tetherd.log");
  EXPECT_TRUE(home_->WaitForLog("logs/tetherd.log", "AutoRefreshExportsTimeInterval is 0", 0));
  Stop();
}

// Several connections at once, each with calls in flight: every call gets its own answer.
TEST_F(TetherdTest, ConcurrentClientsEachGetTheirAnswers) {
  MakeInstall("loglevel error\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  constexpr int kClients = 6;
  constexpr int kRounds = 150;
  const test::GoldenCase fsinfo = test::GoldenCases()[2];
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      test::OncClient c;
      std::string error;
      if (!c.Open(2049, true, true, &error)) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        // Two calls sent back to back, then both replies, in order.
        Bytes null = test::CallHeader(0x1000000u * t + i, test::kNfs, 3, 0);
        if (!c.Send(null) || !c.Send(fsinfo.call)) {
          ++wrong;
          return;
        }
        Bytes want = test::HexBytes(test::GoldenCases()[0].reply);
        for (int k = 0; k < 4; ++k) want[4 + k] = null[k];  // its own transaction id
        if (c.Receive(10000) != want) ++wrong;
        if (c.Receive(10000) != test::HexBytes(fsinfo.reply)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  kill(server_, SIGTERM);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
}

// Start-up exports trace control on the management port; it reports the configured level.
TEST_F(TetherdTest, TraceControlIsServedOnTheManagementPort) {
  MakeInstall("loglevel warn\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  const int fd = test::ConnectFrom(0, test::Ip(127, 0, 0, 1), 9998);
  ASSERT_GE(fd, 0);
  GTraceRequest req;
  req.set_reqtype(info);
  const RpcHeader h = test::RequestHeader(777, GTraceProc, 1, 1);
  ASSERT_TRUE(test::SendAll(fd, test::PlainFrame(test::Serialized(h), test::Serialized(req), "")));
  test::PeerFrame f;
  ASSERT_TRUE(test::ReadPlainFrame(fd, &f));
  close(fd);
  GTraceResponse r;
  ASSERT_TRUE(r.ParseFromString(f.msg));
  EXPECT_EQ(r.status(), 0);
  ASSERT_EQ(r.modules_size(), 94);
  EXPECT_EQ(r.modules(44).name(), "NFSD");
  EXPECT_EQ(r.modules(44).level(), "WARN");
  kill(server_, SIGTERM);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
}

// With -d the process started is the monitor. It ignores SIGTERM; SIGINT from another process
// stops the server (SIGTERM to it), after which the monitor exits.
TEST_F(TetherdTest, MonitorStopsTheServerOnSigintFromAnotherProcess) {
  MakeInstall("loglevel info\n");
  monitor_ = Start({"-d"});
  server_ = home_->WaitForPid(kWaitMs);
  ASSERT_GT(server_, 0) << home_->Read("console.out");
  ASSERT_TRUE(home_->WaitForLog("logs/tetherd.log", "NFS server started", kWaitMs));
  EXPECT_EQ(ParentOf(server_), monitor_);
  ASSERT_EQ(kill(monitor_, SIGTERM), 0);
  ASSERT_EQ(kill(monitor_, SIGINT), 0);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0) << "SIGTERM must not have ended the monitor";
  const std::string monLog = home_->Read("logs/nfsmon.log");
  EXPECT_NE(monLog.find("Got signal(2) from: " + std::to_string(getpid()) + ", stopping shareway[" +
                        std::to_string(server_) + "]"),
            std::string::npos)
      << monLog;
  EXPECT_NE(home_->Read("logs/tetherd.log").find("signal recvd=1"), std::string::npos);
  EXPECT_TRUE(test::Registrations().empty());
}

// The server notices a monitor that is gone and stops by itself.
TEST_F(TetherdTest, ServerStopsWhenTheMonitorIsGone) {
  MakeInstall("loglevel info\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  ASSERT_EQ(kill(monitor_, SIGKILL), 0);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), -1);
  // The server is now this process's child: it must exit with 0 after unregistering.
  EXPECT_EQ(test::WaitExit(server_, kWaitMs), 0);
  EXPECT_NE(home_->Read("logs/tetherd.log").find("exiting: parent not found/signal recvd=0"),
            std::string::npos);
  EXPECT_TRUE(test::Registrations().empty());
}

TEST_F(TetherdTest, RpcServerCountFromConfiguration) {
  // No RPC servers configured: NFS is still served, but no management port is opened.
  MakeInstall("NumRpcThreads 0\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  EXPECT_NE(home_->Read("logs/tetherd.log").find("NFS server starting with 0 RpcThreads"),
            std::string::npos);
  test::OncClient c;
  std::string error;
  ASSERT_TRUE(c.Open(2049, true, true, &error)) << error;
  EXPECT_FALSE(c.Call(test::CallHeader(test::kXid, test::kNfs, 3, 0)).empty());
  EXPECT_FALSE(test::WaitForListener(9998, 0));
  kill(server_, SIGTERM);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);

  // Beyond the limit: one server, which listens on the management port.
  MakeInstall("NumRpcThreads 5\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  EXPECT_NE(home_->Read("console.out").find("NumRpcThreads is beyond limit. Setting it to 1"),
            std::string::npos);
  EXPECT_NE(home_->Read("logs/tetherd.log").find("NFS server starting with 1 RpcThreads"),
            std::string::npos);
  EXPECT_TRUE(test::WaitForListener(9998, kWaitMs));
  kill(server_, SIGTERM);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
}

// Start-up failures end with a non-zero status (seen through the monitor with -d) and leave no
// registration behind.
TEST_F(TetherdTest, StartupFailures) {
  MakeInstall("loglevel info\n");
  // The NFS port is taken: the listening step fails after the registration was made.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2049);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  monitor_ = Start({"-d"});
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 1);
  close(blocker);
  EXPECT_TRUE(test::Registrations().empty());
  EXPECT_NE(home_->Read("logs/tetherd.log").find("could not start rpcserver (ret=-98, port=2049)"),
            std::string::npos)
      << home_->Read("logs/tetherd.log");

  // No port mapper: the registration fails.
  rpcbind_.Stop();
  monitor_ = Start({"-d"});
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 1);
  EXPECT_NE(home_->Read("logs/tetherd.log").find("Error registering NFS program"),
            std::string::npos);

  const struct {
    std::vector<std::string> words;
    std::string clusters;
    int status;
    std::string text;  // expected in the console output
  } early[] = {
      {{"-h"}, test::kPlainClusterConf, 1, "Usage: " QORV_TETHERD " [-d] [-p port]"},
      {{"-p", "70000"}, test::kPlainClusterConf, 1, "-p: port '70000' is not a number"},
      {{"-d"}, "", 255, "Could not get the clustername\n"},
  };
  for (const auto& e : early) {
    MakeInstall("loglevel info\n", e.clusters);
    EXPECT_EQ(test::WaitExit(Start(e.words), kWaitMs), e.status) << e.words[0];
    EXPECT_NE(home_->Read("console.out").find(e.text), std::string::npos)
        << home_->Read("console.out");
  }
}

// MOUNT as clients meet it: registered over TCP and UDP, its export list read by showmount and
// by libnfs, MNT of the root answered on both transports, gone from the port mapper after a stop.
TEST_F(TetherdTest, MountIsRegisteredListedAndAnswered) {
  MakeInstall("loglevel info\n", "c1 127.0.0.31:7222\nc2 127.0.0.32:7222\n");
  home_->WriteExports("/qorv\n");
  ASSERT_NO_FATAL_FAILURE(StartDetached());
  EXPECT_EQ(test::Registrations(), kAllRegistrations);

  test::ProgramResult shown = test::RunProgram({"/usr/sbin/showmount", "-e", "127.0.0.1"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::vector<std::pair<std::string, std::string>> listed;
  std::istringstream lines(shown.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Export list for 127.0.0.1:");
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string dir, hosts;
    words >> dir >> hosts;
    listed.emplace_back(dir, hosts);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/qorv", "127.0.0.1"}, {"/qorv/c1", "127.0.0.1"}, {"/qorv/c2", "127.0.0.1"}};
  EXPECT_EQ(listed, want) << shown.out;
  std::string error;
  // libnfs keeps only the paths, linking each in front of the ones before it.
  EXPECT_EQ(test::NfsExports("127.0.0.1", &error),
            (std::vector<std::string>{"/qorv/c2", "/qorv/c1", "/qorv"}))
      << error;

  // MNT of the root: the pseudo-root's handle under the default cluster's id (c1's).
  const uint32_t id = ExportIdOf("c1");
  char idText[16];
  snprintf(idText, sizeof idText, "%02x%02x%02x%02x", id & 0xFF, (id >> 8) & 0xFF,
           (id >> 16) & 0xFF, id >> 24);
  const std::string reply = std::string("11223344 00000001 00000000 00000000 00000000") +
                            " 00000000 00000000 00000014 00000002 " + idText +
                            " 02000000 02000000 02000000 00000001 00000001";
  test::OncClient tcp;
  ASSERT_TRUE(tcp.Open(2049, true, true, &error)) << error;
  EXPECT_EQ(HexText(tcp.Call(MntCall("/qorv"))), "8000003c " + reply);
  test::OncClient udp;
  ASSERT_TRUE(udp.Open(2049, false, true, &error)) << error;
  EXPECT_EQ(HexText(udp.Call(MntCall("/qorv"))), reply);
  // Over UDP only MOUNT is served: an NFS call gets nothing.
  EXPECT_TRUE(udp.Call(test::CallHeader(test::kXid, test::kNfs, 3, 0), 500).empty());
  test::ProgramResult ping = test::RunProgram({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "mountd", "1"});
  EXPECT_EQ(ping.out, "program 100005 version 1 ready and waiting\n")
      << ping.err << home_->Read("console.out");

  ASSERT_EQ(kill(server_, SIGTERM), 0);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
  EXPECT_TRUE(test::Registrations().empty());
}

// The registrations in their order, and what a failing one does: a failed TCP registration
// stops at once, a failed UDP one lets the other version be tried; either way every
// registration made is removed and the server exits with 1.
TEST_F(TetherdTest, RegistrationOrderAndFailures) {
  MakeInstall("loglevel info\n");
  home_->Write("server/regport", kRecordingRegport);
  ASSERT_EQ(chmod(home_->Path("server/regport").c_str(), 0755), 0);
  const std::vector<std::string> sets = {"set 100003 3 6 2049", "set 100005 3 6 2049",
                                         "set 100005 1 6 2049", "set 100005 3 17 2049",
                                         "set 100005 1 17 2049"};
  const std::vector<std::string> unsets = {"unset 100005 3", "unset 100005 1", "unset 100003 3"};
  auto calls = [&] {
    std::vector<std::string> out;
    std::istringstream in(home_->Read("server/regport.calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    unlink(home_->Path("server/regport.calls").c_str());
    return out;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  monitor_ = Start({"-d"});
  server_ = home_->WaitForPid(kWaitMs);
  ASSERT_TRUE(home_->WaitForLog("logs/tetherd.log", "NFS server started", kWaitMs));
  EXPECT_EQ(calls(), sets);
  ASSERT_EQ(kill(server_, SIGTERM), 0);
  EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 0);
  EXPECT_EQ(calls(), unsets);

  struct Failure {
    const char* fails;
    size_t setsRun;
    const char* said;
  } failures[] = {
      {"set 100005 1 6 2049", 3,
       "Error (regport failed) while registering MOUNT_PROGRAM vers=1 with portmapper"},
      {"set 100005 3 17 2049", 5,
       "Error(regport failed) registering UDP MOUNT_PROGRAM vers=3 with portmapper"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.fails);
    home_->Write("server/regport.fail", f.fails);
    unlink(home_->Path("logs/tetherd.log").c_str());
    monitor_ = Start({"-d"});
    EXPECT_EQ(test::WaitExit(monitor_, kWaitMs), 1);
    EXPECT_EQ(calls(), concat({sets.begin(), sets.begin() + static_cast<long>(f.setsRun)}, unsets));
    const std::string log = home_->Read("logs/tetherd.log");
    EXPECT_NE(log.find(f.said), std::string::npos) << log;
    EXPECT_NE(log.find("Error registering mount program"), std::string::npos);
  }
}

}  // namespace
}  // namespace qorv::fs
