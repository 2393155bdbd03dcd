// The simulated cluster as a program of its own: it names its peers in its directory, serves,
// takes its faults from faults.txt (again on SIGHUP), writes its record on SIGUSR1 and at its
// stop, and stops with 0 on SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::sim {
namespace {

namespace vk = ::qorv::fs::vesk;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, just like an empty one. The waits below
// build on this: they poll a path until the program has created it and put something in it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening truncates the file, and the stream's destructor flushes and closes it, so the new text
// is written out before the caller goes on to start or signal the program.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Gives each test a fresh directory and tracks one child at a time. A positive pid_ means a child
// that has not been reaped yet.
class SimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sim-program-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Still positive only when a test ended before calling Exit(), as after a failed ASSERT. The
    // child is killed and reaped before its directory goes, so it cannot write there during the
    // removal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  int Exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is free for reuse once reaped; clearing it keeps TearDown from killing an unrelated
    // process. A child ended by a signal yields -1, which matches no exit code.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(SimProgram, ServesRecordsAndTakesFaultsFromItsDirectory) {
  // Written before the program starts, because the first heartbeat below already expects this
  // fault.
  WriteText(dir_ + "/faults.txt", "# heartbeats fail\nprog=2345 proc=33 action=status:3\n");
  pid_ = test::SpawnWithPipes(
      {QORV_SIM_CLUSTER, "--dir", dir_, "--file-servers", "2", "--file", "hello.txt=hi"},
      nullptr, nullptr);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(test::WaitFor([&] { return !ReadAll(dir_ + "/ready").empty(); }, 20s));

  // The cluster's line names its two location-database nodes; the peers file every peer.
  const std::string conf = ReadAll(dir_ + "/clusters.conf");
  unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
  ASSERT_EQ(sscanf(conf.c_str(), "sim.cluster %u.%u.%u.%u:%u", &a, &b, &c, &d, &port), 5) << conf;
  // Each address:port pair brings one colon, so two colons mean two nodes.
  EXPECT_EQ(std::count(conf.begin(), conf.end(), ':'), 2);
  const std::string peers = ReadAll(dir_ + "/peers");
  EXPECT_NE(peers.find("fs1 127.0.0.21:"), std::string::npos) << peers;
  EXPECT_NE(peers.find("gw 127.0.0.30:"), std::string::npos) << peers;
  RpcBinding* ldb = Client().Bind((a << 24) | (b << 16) | (c << 8) | d, static_cast<uint16_t>(port));

  // The root volume's container, its master, and the file put there at the start.
  vk::ContainerRootLookupRequest rq;
  rq.set_rootpath("qorv.cluster.root");
  auto root = Ask<vk::ContainerRootLookupResponse>(ldb, 2345, vk::ContainerRootLookupProc, rq);
  ASSERT_EQ(root.err, 0);
  ASSERT_EQ(root.reply.status(), 0);
  const vk::ContainerInfo& ci = root.reply.container();
  RpcBinding* fs = Client().Bind(static_cast<uint32_t>(ci.mserver().ips(0).host()),
                                 static_cast<uint16_t>(ci.mserver().ips(0).port()));
  LookupRequest lq;
  *lq.mutable_parent() = Msg({static_cast<uint32_t>(ci.containerid()), kRootCinum, kRootUniq});
  lq.set_name("hello.txt");
  auto hello = Ask<LookupResponse>(fs, 28, LookupProc, lq);
  ASSERT_EQ(hello.err, 0);
  EXPECT_EQ(hello.reply.status(), 0);

  // The faults of the file, then those written after a SIGHUP.
  vk::FileServerHeartbeatRequest hb;
  EXPECT_EQ(Ask<vk::FileServerHeartbeatResponse>(ldb, 2345, 33, hb).reply.status(), 3);
  WriteText(dir_ + "/faults.txt", "prog=2345 proc=33 action=reject times=-1\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  // A status fault arrives inside a reply, but a rejection surfaces as the call's own error, here
  // 38. The signal is handled asynchronously, so heartbeats are repeated until the new faults act.
  EXPECT_TRUE(test::WaitFor(
      [&] { return Ask<vk::FileServerHeartbeatResponse>(ldb, 2345, 33, hb).err == 38; }, 10s));

  // The record, on request and at the stop.
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(test::WaitFor([&] { return !ReadAll(dir_ + "/record.txt").empty(); }, 10s));
  const std::string record = ReadAll(dir_ + "/record.txt");
  EXPECT_NE(record.find(" ldb0 "), std::string::npos) << record;
  // The trailing space ends the number, so proc=50 would not match.
  EXPECT_NE(record.find("prog=2345 proc=5 "), std::string::npos);
  EXPECT_NE(record.find("prog=2345 proc=33 call="), std::string::npos);
  EXPECT_NE(record.find("status=3 outcome=fault status"), std::string::npos);
  EXPECT_NE(record.find("outcome=fault reject"), std::string::npos);
  EXPECT_NE(record.find("prog=28 proc=8 "), std::string::npos);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0);
  // Equal size is enough, since nothing need have been added after the snapshot. The wait above
  // saw a non-empty file, so the subtraction does not wrap.
  EXPECT_GT(ReadAll(dir_ + "/record.txt").size(), record.size() - 1);
}

// Each command line has one defect and must end with code 2. The two keys split the check: one is
// too short, the other has 64 characters but no hexadecimal digit. Exit() resets pid_ for the next
// round.
TEST_F(SimProgram, RefusesBadArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{QORV_SIM_CLUSTER},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--file-servers", "0"},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--file", "a/b=c"},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--data-layout", "lz5"},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--server-key", std::string(62, 'a')},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--server-key", std::string(64, 'g')},
        {QORV_SIM_CLUSTER, "--dir", "/tmp", "--bogus"}}) {
    pid_ = test::SpawnWithPipes(args, nullptr, nullptr);
    ASSERT_GT(pid_, 0);
    EXPECT_EQ(Exit(), 2) << args.back();
  }
}

}  // namespace
}  // namespace qorv::fs::sim
