// tetherd in front of the simulated cluster through the test harness, in a private network
// namespace: the install names the peers, NFS is registered, the trace ring is printed through
// trace control, and the stop leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

TEST(SimTetherd, StartsBesideThePeersAndStopsClean) {
  if (!test::OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::GatewayOptions o;
  o.tetherdPath = QORV_TETHERD;
  o.regportPath = QORV_REGPORT;
  o.cluster.fixedPorts = true;
  o.timePercent = 10;
  test::GatewayRun run(o);
  std::string error;
  ASSERT_TRUE(run.Start(&error)) << error;

  // The install directory names the peers and this host.
  const test::TestInstall& home = run.Install();
  EXPECT_EQ(home.Read("conf/qorv-clusters.conf"),
            "sim.cluster 127.0.0.10:7222 127.0.0.11:7222\n");
  EXPECT_EQ(home.Read("conf/exports"), "/qorv/sim.cluster 127.0.0.1(rw,insecure)\n");
  EXPECT_EQ(home.Read("hostname"), "gw.sim.test\n");
  EXPECT_EQ(home.Read("hostid"), "5151000000001234\n");
  EXPECT_TRUE(run.Cluster().LocationDb(0).Running());

  EXPECT_EQ(test::Registrations().count({100003, 3, "tcp", 2049}), 1u);
  std::string ring;
  ASSERT_TRUE(run.TraceRing(&ring, &error)) << error;

  const pid_t server = run.ServerPid();
  const pid_t monitor = run.MonitorPid();
  EXPECT_EQ(run.StopTetherd(), 0);
  EXPECT_FALSE(test::Alive(server));
  EXPECT_FALSE(test::Alive(monitor));
  EXPECT_EQ(test::Registrations().count({100003, 3, "tcp", 2049}), 0u);  // unregistered
  run.Stop();
  EXPECT_FALSE(run.Cluster().LocationDb(0).Running());
}

}  // namespace
}  // namespace qorv::fs
