// The ticket-file watch of a secure gateway as its timer runs it: queue 3 of a client instance
// dispatches its checks (every 30 seconds, here scaled to 300 ms with the delay seam), the
// bindings of two RPC servers are connected to a secure peer process, and touching the user's
// ticket file makes each binding send its ticket again once (security program 4001,
// procedure 2), and only once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/TicketRefresh.h"
#include "rpc_secure/secure_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr const char* kUpdated = "Secureserver: Updated ticket for";

class TicketTimerTest : public test::SecureClusterTest {};

TEST_F(TicketTimerTest, TouchedTicketFileRefreshesEveryServerOnce) {
  const std::string peerTickets = TestFile(".peer");
  ASSERT_TRUE(cluster_.WriteTickets(peerTickets, {test::Spec(500, "", 86400, serverKey_)}));
  const std::string clientTickets = TestFile(".client");
  UseClientTickets(clientTickets, test::Spec(1000, serverKey_, 86400, test::RandomKey()));
  test::SecurePeer peer;
  ASSERT_TRUE(peer.Start(peerTickets, 200, 1));
  test::TestServer s0 = test::MakeSecureServer(1, 100);
  test::TestServer s1 = test::MakeSecureServer(1, 100, 1, s0.iid);
  RpcBinding* b0 = test::SecureBinding(s0, {Ip(127, 0, 0, 1)}, peer.port());
  RpcBinding* b1 = test::SecureBinding(s1, {Ip(127, 0, 0, 1)}, peer.port());
  test::ProbeCall c0, c1;
  ASSERT_EQ(c0.Run(s0, b0, test::kProbeEcho, "x"), 0);
  ASSERT_EQ(c1.Run(s1, b1, test::kProbeEcho, "x"), 0);

  clusterName = test::kSecureCluster;
  SetRetryDelayPercent(1);  // the 30-second check every 300 ms
  const int iid = s0.iid;
  std::thread([iid] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, iid);
    StartTicketRefreshTimer(3);
    g_Dispatch.Dispatch(true);
  }).detach();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(test::Count(peer.Trace(), kUpdated), 0) << "an unchanged file refreshes nothing";

  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, clientTickets.c_str(), now, 0), 0);
  // Within two check periods (60 s unscaled), one ticket per RPC server's binding.
  EXPECT_TRUE(test::WaitFor([&] { return test::Count(peer.Trace(), kUpdated) == 2; }, 10s))
      << peer.Trace();
  std::this_thread::sleep_for(1s);  // three more checks
  EXPECT_EQ(test::Count(peer.Trace(), kUpdated), 2) << "once per change";
  EXPECT_FALSE(TicketRefreshRetryDue());
}

}  // namespace
}  // namespace qorv::fs
