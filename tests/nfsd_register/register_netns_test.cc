// Registration, heartbeat and the NFS monitor of tetherd in front of the simulated location
// database, in a private network namespace with devices of its own (a veth pair with an alias
// label, a tap device without carrier) and a virtual-IP script that records its argument lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/util/build_version.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/vesk.pb.h"
#include "hosttools/run_program.h"
#include "sim/sim_call.h"
#include "tools/nfs_raw_client.h"
#include "tools/tetherd_netns_test.h"

namespace qorv::fs {
namespace {

namespace vk = ::qorv::fs::vesk;
using sim::Request;
using sim::RequestFilter;

constexpr int kWaitMs = 20000;
const RequestFilter kRegistrations = RequestFilter::Of(2345, vk::FileServerRegisterProc);
const RequestFilter kHeartbeats = RequestFilter::Of(2345, vk::FileServerHeartbeatProc);

// v0 (10.9.0.1/24, MAC 02:AB:CD:EF:00:01) with the alias v0:1 (10.9.0.2) and its peer v0p
// (no address); t0, a tap device nobody holds, so without carrier.
std::vector<std::vector<std::string>> Devices(bool alias = true) {
  std::vector<std::vector<std::string>> c = {
      {"/usr/sbin/ip", "link", "add", "v0", "type", "veth", "peer", "name", "v0p"},
      {"/usr/sbin/ip", "link", "set", "v0", "address", "02:AB:CD:EF:00:01"},
      {"/usr/sbin/ip", "addr", "add", "10.9.0.1/24", "dev", "v0"},
      {"/usr/sbin/ip", "link", "set", "v0", "up"},
      {"/usr/sbin/ip", "link", "set", "v0p", "up"},
      {"/usr/sbin/ip", "tuntap", "add", "t0", "mode", "tap"},
      {"/usr/sbin/ip", "addr", "add", "10.8.0.1/24", "dev", "t0"},
      {"/usr/sbin/ip", "link", "set", "t0", "up"},
  };
  if (alias) c.push_back({"/usr/sbin/ip", "addr", "add", "10.9.0.2/24", "dev", "v0", "label", "v0:1"});
  return c;
}

vk::FileServerCommand Vip(int work, const std::string& dev, uint32_t ip, uint32_t mask) {
  vk::FileServerCommand c;
  c.set_work(static_cast<vk::FileServerCommand_FileServerWork>(work));
  vk::VirtualIPInfo* v = c.add_vipinfo();
  v->mutable_vipinfo()->set_ip(ip);
  v->mutable_vipinfo()->set_netmask(mask);
  v->mutable_assigneddev()->set_devicename(dev);
  return c;
}
vk::FileServerCommand Work(int work) {
  vk::FileServerCommand c;
  c.set_work(static_cast<vk::FileServerCommand_FileServerWork>(work));
  return c;
}

template <class Fn>
bool WaitUntil(int ms, Fn fn) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fn();
}

class RegisterTest : public test::TetherdNetnsTest {
 protected:
  // Starts tetherd with the recording script in place from the first command on.
  void Begin(test::GatewayOptions o) {
    auto then = std::move(o.beforeStart);
    o.beforeStart = [then](sim::SimCluster& c, test::TestInstall& home) {
      InstallScript(home);
      if (then) then(c, home);
    };
    std::string error;
    ASSERT_TRUE(StartGateway(std::move(o), &error)) << error;
  }
  static void InstallScript(test::TestInstall& home) {
    // Records its arguments; fails for addresses ending in .99.
    home.Write("server/dromlet.pl", "#!/bin/sh\necho \"$*\" >> " + home.Path("vip-calls") +
                                        "\ncase \"$6\" in *.99) exit 1;; esac\nexit 0\n");
    chmod(home.Path("server/dromlet.pl").c_str(), 0755);
  }
  std::vector<std::string> ScriptCalls() {
    std::vector<std::string> out;
    std::ifstream in(Run().Install().Path("vip-calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<Request> Find(const RequestFilter& f) { return Run().Cluster().Record().Find(f); }
  bool WaitCount(const RequestFilter& f, size_t n, int ms = kWaitMs) {
    return WaitUntil(ms, [&] { return Run().Cluster().Record().Count(f) >= n; });
  }
  std::string Log(const char* rel) { return Run().Install().Read(rel); }
  void PushHeartbeatCommands(const std::vector<vk::FileServerCommand>& cmds) {
    std::lock_guard<std::mutex> l(Run().Cluster().model().mu);
    for (const auto& c : cmds) Run().Cluster().LocationDbReplies().heartbeatCommands.push_back(c);
  }
  std::string Ring() {
    std::string ring, error;
    EXPECT_TRUE(Run().TraceRing(&ring, &error)) << error;
    return ring;
  }
  // Stops tetherd with SIGTERM and checks the orderly stop.
  void StopAndCheck() {
    EXPECT_EQ(Run().StopTetherd(), 0);
    EXPECT_NE(Log("logs/tetherd.log").find("exiting: parent not found/signal recvd=1"),
              std::string::npos);
    EXPECT_EQ(test::Registrations().size(), 0u) << "NFS and MOUNT stay registered";
  }
};

TEST_F(RegisterTest, FirstRegistrationThenHeartbeatsAtTheIntervalTheyAreGiven) {
  test::GatewayOptions o = Options();
  o.netSetup = Devices();
  Begin(o);
  ASSERT_TRUE(WaitCount(kRegistrations, 1));
  vk::FileServerRegisterRequest reg;
  ASSERT_TRUE(Find(kRegistrations)[0].As(&reg));
  EXPECT_EQ(reg.fileserverid(), 0x5151000000001234ll);
  EXPECT_EQ(reg.hostname(), "gw.sim.test");
  EXPECT_EQ(reg.buildversion(), getQorvBuildVersion());
  EXPECT_TRUE(reg.shareway());
  EXPECT_TRUE(reg.registerasclient());
  EXPECT_EQ(reg.heartbeatintervalmillisec(), 1000u);
  EXPECT_TRUE(reg.has_servertime());
  EXPECT_TRUE(reg.hbstats().has_servertime());  // statistics are sent
  std::vector<std::pair<uint32_t, int>> addrs;
  for (const IPAddress& a : reg.serveraddresses()) {
    addrs.push_back({static_cast<uint32_t>(a.host()), a.port()});
    EXPECT_EQ(a.hostname(), "gw.sim.test");
  }
  // Every non-loopback address with the NFS port.
  EXPECT_EQ(addrs, (std::vector<std::pair<uint32_t, int>>{
                       {0x0a090001, 2049}, {0x0a090002, 2049}, {0x0a080001, 2049}}));
  ASSERT_EQ(reg.devices_size(), 1) << reg.DebugString();
  const InterfaceInfo& d = reg.devices(0);
  EXPECT_EQ(d.devicename(), "v0");
  EXPECT_EQ(d.macaddress(), "02:ab:cd:ef:00:01");
  EXPECT_EQ(d.ip(), 0x0a090001u);
  EXPECT_EQ(d.netmask(), 0xffffff00u);
  EXPECT_EQ(d.serverid(), 0x5151000000001234ll);
  ASSERT_EQ(reg.vipinfo_size(), 1);
  EXPECT_EQ(reg.vipinfo(0).devicename(), "v0:1");
  EXPECT_TRUE(reg.vipinfo(0).alias());
  EXPECT_EQ(reg.vipinfo(0).ip(), 0x0a090002u);
  EXPECT_EQ(reg.vipinfo(0).netmask(), 0xffffff00u);
  const std::string ring = Ring();
  EXPECT_NE(ring.find("No carrier-sense on t0, skipped"), std::string::npos) << ring;

  // From a reply that names 5000 ms on, the wait after the next reply is 5000 ms (scaled to
  // 10 % here): the reply's own wait still uses the interval before it.
  ASSERT_TRUE(WaitCount(kHeartbeats, 2));
  uint64_t mark;
  {
    std::lock_guard<std::mutex> l(Run().Cluster().model().mu);
    Run().Cluster().LocationDbReplies().heartbeatIntervalMs = 5000;
    mark = Run().Cluster().Record().NowUs();
  }
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    size_t after = 0;
    for (const Request& r : Find(kHeartbeats)) after += r.timeUs > mark;
    return after >= 3;
  }));
  std::vector<uint64_t> t;
  for (const Request& r : Find(kHeartbeats)) {
    if (r.timeUs > mark) t.push_back(r.timeUs);
  }
  EXPECT_LT(t[1] - t[0], 400000u);   // 100 ms
  EXPECT_GE(t[2] - t[1], 450000u);   // 500 ms
  vk::FileServerHeartbeatRequest hb;
  ASSERT_TRUE(Find(kHeartbeats)[0].As(&hb));
  EXPECT_EQ(hb.fileserverid(), 0x5151000000001234ll);
  EXPECT_TRUE(hb.shareway());
  EXPECT_TRUE(hb.nfsclientheartbeat());
  // Later registrations would keep the first devices; there are none here.
  EXPECT_EQ(Run().Cluster().Record().Count(kRegistrations), 1u);
  StopAndCheck();
}

// The one run on the program's own clock: "-n" sends empty statistics, and heartbeats follow a
// second apart.
TEST_F(RegisterTest, WithoutStatisticsInRealTime) {
  test::GatewayOptions o = Options();
  o.timePercent = 0;
  o.extraArgs = {"-n"};
  Begin(o);
  ASSERT_TRUE(WaitCount(kHeartbeats, 2, 5000));
  vk::FileServerRegisterRequest reg;
  ASSERT_TRUE(Find(kRegistrations)[0].As(&reg));
  EXPECT_TRUE(reg.has_hbstats());
  EXPECT_EQ(reg.hbstats().ByteSizeLong(), 0u);
  EXPECT_EQ(reg.devices_size(), 0);  // only loopback here
  const std::vector<Request> hbs = Find(kHeartbeats);
  vk::FileServerHeartbeatRequest hb;
  ASSERT_TRUE(hbs[0].As(&hb));
  EXPECT_EQ(hb.hbstats().ByteSizeLong(), 0u);
  const uint64_t regToFirst = hbs[0].timeUs - Find(kRegistrations)[0].timeUs;
  const uint64_t gap = hbs[1].timeUs - hbs[0].timeUs;
  EXPECT_GE(regToFirst, 950000u);
  EXPECT_GE(gap, 950000u);
  EXPECT_LT(gap, 2000000u);
  StopAndCheck();
}

TEST_F(RegisterTest, TransportErrorMovesToTheSecondNodeOneIntervalLater) {
  test::GatewayOptions o = Options();
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    sim::Fault f = sim::Fault::On(2345, vk::FileServerRegisterProc, sim::FaultAction::kClose);
    f.peer = "ldb0";
    c.Faults().Add(f);
  };
  Begin(o);
  ASSERT_TRUE(WaitCount(kRegistrations, 2));
  ASSERT_TRUE(WaitCount(kHeartbeats, 1));
  const std::vector<Request> regs = Find(kRegistrations);
  EXPECT_EQ(regs[0].peer, "ldb0");
  EXPECT_EQ(regs[1].peer, "ldb1");
  EXPECT_GE(regs[1].timeUs - regs[0].timeUs, 90000u);  // the interval, 10 %
  EXPECT_EQ(Find(kHeartbeats)[0].peer, "ldb1");
  StopAndCheck();
}

// Status 3 with two minutes: the next try 120000 ms later (1 % here); a stop is taken within
// the wait.
TEST_F(RegisterTest, MaintenanceWaitAndAStopDuringIt) {
  test::GatewayOptions o = Options();
  o.timePercent = 1;
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    std::lock_guard<std::mutex> l(c.model().mu);
    c.LocationDbReplies().registrationStatus = 3;
    c.LocationDbReplies().retryAfterMins = 2;
  };
  Begin(o);
  ASSERT_TRUE(WaitCount(kRegistrations, 2, 5000));
  const std::vector<Request> regs = Find(kRegistrations);
  EXPECT_GE(regs[1].timeUs - regs[0].timeUs, 1150000u);
  EXPECT_LT(regs[1].timeUs - regs[0].timeUs, 2500000u);
  const auto t0 = std::chrono::steady_clock::now();
  StopAndCheck();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1100) +
                                                       std::chrono::milliseconds(1000));
  EXPECT_EQ(Run().Cluster().Record().Count(kHeartbeats), 0u);
  EXPECT_NE(Log("logs/tetherd.log").find("maintenance for another 2 mins"), std::string::npos);
}

// Status 3 without a retry time is an ordinary failure: the next try comes one interval later
// (1000 ms at 1 % here), not after a maintenance wait.
TEST_F(RegisterTest, MaintenanceWithoutARetryTimeWaitsOneInterval) {
  test::GatewayOptions o = Options();
  o.timePercent = 1;
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    std::lock_guard<std::mutex> l(c.model().mu);
    c.LocationDbReplies().registrationStatus = 3;
    c.LocationDbReplies().retryAfterMins.reset();
  };
  Begin(o);
  ASSERT_TRUE(WaitCount(kRegistrations, 3, 5000));
  const std::vector<Request> regs = Find(kRegistrations);
  EXPECT_LT(regs[2].timeUs - regs[1].timeUs, 500000u);
  StopAndCheck();
  EXPECT_EQ(Log("logs/tetherd.log").find("maintenance for another"), std::string::npos);
  EXPECT_NE(Log("logs/tetherd.log").find("Error registering with VESK"), std::string::npos);
}

// "/qorv" has no file server behind it: its modification time is the server's start, moved to
// the time of day every 24th heartbeat step (two minutes at the default interval).
TEST_F(RegisterTest, QorvDirectoryTimeMovesWithTheHeartbeats) {
  test::GatewayOptions o = Options();
  o.timePercent = 1;  // a heartbeat step every 10 ms
  o.exports = "/qorv 127.0.0.1(rw,insecure)\n";
  Begin(o);
  test::NfsRawClient mount, nfs;
  std::string error;
  ASSERT_TRUE(mount.Connect(2049, &error, 100005)) << error;
  ASSERT_TRUE(nfs.Connect(2049, &error)) << error;
  const test::MntReply root = mount.Mnt("/qorv");
  ASSERT_EQ(root.status, 0) << root.rpcError;
  const test::GetattrReply first = nfs.Getattr(root.handle);
  ASSERT_EQ(first.status, 0) << first.rpcError;
  const uint32_t start = first.attr.mtime.sec;
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(time(nullptr)), 30.0);
  // After 2.5 s the time has moved at least once more, to within the last 24 steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(WaitCount(kHeartbeats, 30));
  const test::GetattrReply later = nfs.Getattr(root.handle);
  ASSERT_EQ(later.status, 0) << later.rpcError;
  EXPECT_GT(later.attr.mtime.sec, start);
  EXPECT_LE(later.attr.mtime.sec, static_cast<uint32_t>(time(nullptr)));
  StopAndCheck();
}

TEST_F(RegisterTest, ReplyWithoutTheSupportFieldEndsTheServer) {
  test::GatewayOptions o = Options();
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    std::lock_guard<std::mutex> l(c.model().mu);
    c.LocationDbReplies().supportField = false;
  };
  std::string error;
  StartGateway(o, &error);  // the server may already be gone when the start is judged
  EXPECT_EQ(Run().StopTetherd(), 1);
  EXPECT_NE(Log("logs/tetherd.log").find("Loopback nfs is not supported by  vesk=127.0.0.10:7222"),
            std::string::npos);
  EXPECT_EQ(test::Registrations().size(), 0u) << "NFS and MOUNT stay registered";
  EXPECT_EQ(Run().Cluster().Record().Count(kHeartbeats), 0u);
}

TEST_F(RegisterTest, HeartbeatCommands) {
  test::GatewayOptions o = Options();
  o.netSetup = Devices();
  Begin(o);
  ASSERT_TRUE(WaitCount(kHeartbeats, 1));
  const uint32_t mask = 0xffffff00;
  // 15 and 16 in one reply: up, then down.
  PushHeartbeatCommands({Vip(15, "v0", 0x0a090032, mask), Vip(16, "v0", 0x0a090032, mask)});
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ScriptCalls().size() >= 2; }));
  EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"-s up -d v0 -i 10.9.0.50 -n 255.255.255.0",
                                                     "-s down -d v0 -i 10.9.0.50"}));

  // 18 alone reaches the volume cache, not the monitor; a work the gateway does not handle (9,
  // SERVER_RECONNECT; a value outside the enumeration does not even parse as a work) is logged.
  vk::FileServerCommand vol = Work(18);
  vol.mutable_volprops()->set_volumename("vol1");
  vol.mutable_volprops()->set_mounted(false);
  PushHeartbeatCommands({vol, Work(9)});
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    return Log("logs/tetherd.log").find("Unknown cmd from VESK: 9\n") != std::string::npos;
  }));
  EXPECT_NE(Log("logs/tetherd.log").find("Remove VolCache VolName=vol1"), std::string::npos);
  EXPECT_EQ(ScriptCalls().size(), 2u);

  // A take-over the script fails: the address rides the next heartbeat, once.
  PushHeartbeatCommands({Vip(15, "v0", 0x0a090063, mask)});
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    for (const Request& r : Find(kHeartbeats)) {
      vk::FileServerHeartbeatRequest hb;
      if (r.As(&hb) && hb.failedvips_size() == 1 && hb.failedvips(0).vipinfo().ip() == 0x0a090063)
        return true;
    }
    return false;
  }));
  ASSERT_TRUE(WaitCount(kHeartbeats, Run().Cluster().Record().Count(kHeartbeats) + 2));
  int carrying = 0;
  for (const Request& r : Find(kHeartbeats)) {
    vk::FileServerHeartbeatRequest hb;
    ASSERT_TRUE(r.As(&hb));
    carrying += hb.failedvips_size();
  }
  EXPECT_EQ(carrying, 1);

  // 21: the monitor gives every address up and the next step registers again.
  PushHeartbeatCommands({Vip(15, "v0", 0x0a090033, mask)});
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ScriptCalls().size() >= 4; }));
  const size_t regsBefore = Run().Cluster().Record().Count(kRegistrations);
  PushHeartbeatCommands({Work(21)});
  ASSERT_TRUE(WaitCount(kRegistrations, regsBefore + 1));
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ScriptCalls().size() >= 5; }));
  EXPECT_EQ(ScriptCalls().back(), "-s down -d v0 -i 10.9.0.51");
  // The second registration keeps the first one's devices.
  vk::FileServerRegisterRequest first, again;
  ASSERT_TRUE(Find(kRegistrations)[0].As(&first));
  ASSERT_TRUE(Find(kRegistrations).back().As(&again));
  ASSERT_EQ(again.devices_size(), 1);
  EXPECT_EQ(again.devices(0).SerializeAsString(), first.devices(0).SerializeAsString());
  StopAndCheck();
}

// Work 18 naming the cluster's root volume forgets the root fid, so the next MNT looks the root
// up again; the heartbeat's cache refresh times reach the caches, a 0 is ignored.
TEST_F(RegisterTest, VolumeWorkOnTheRootAndCacheRefreshTimes) {
  Begin(Options());
  ASSERT_TRUE(WaitCount(kHeartbeats, 1));
  const RequestFilter rootLookups = RequestFilter::Of(2345, vk::ContainerRootLookupProc);
  test::NfsRawClient mount;
  std::string error;
  ASSERT_TRUE(mount.Connect(2049, &error, 100005)) << error;
  const std::string path = "/qorv/" + Run().Cluster().Name();
  ASSERT_EQ(mount.Mnt(path).status, 0);
  ASSERT_EQ(mount.Mnt(path).status, 0);
  const size_t lookups = Run().Cluster().Record().Count(rootLookups);
  EXPECT_EQ(lookups, 1u) << "a known root answers MNT without asking";

  vk::FileServerCommand root = Work(18);
  root.mutable_volprops()->set_volumename("qorv.cluster.root");
  root.mutable_volprops()->set_mounted(true);
  PushHeartbeatCommands({root});
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    return Log("logs/tetherd.log").find("Clear RootFid for VolCache VolName=qorv.cluster.root") !=
           std::string::npos;
  }));
  ASSERT_EQ(mount.Mnt(path).status, 0);
  EXPECT_EQ(Run().Cluster().Record().Count(rootLookups), lookups + 1);

  {
    std::lock_guard<std::mutex> l(Run().Cluster().model().mu);
    Run().Cluster().LocationDbReplies().cidCacheRefreshSecs = 0;
    Run().Cluster().LocationDbReplies().volCacheRefreshSecs = 77;
  }
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    const std::string log = Log("logs/tetherd.log");
    return log.find("Updating volCacheRefreshSecs to 77") != std::string::npos &&
           log.find("Ignoring cidCacheRefreshSecs wih value 0 from vesk") != std::string::npos;
  }));
  {
    std::lock_guard<std::mutex> l(Run().Cluster().model().mu);
    Run().Cluster().LocationDbReplies().cidCacheRefreshSecs = 66;
  }
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
    return Log("logs/tetherd.log").find("Updating cidCacheRefreshSecs to 66") != std::string::npos;
  }));
  // Later replies repeat both values: a value the cache already has changes nothing, logs nothing.
  ASSERT_TRUE(WaitCount(kHeartbeats, Run().Cluster().Record().Count(kHeartbeats) + 2));
  const std::string log = Log("logs/tetherd.log");
  const auto occurrences = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("Updating volCacheRefreshSecs to 77"), 1u);
  EXPECT_EQ(occurrences("Updating cidCacheRefreshSecs to 66"), 1u);
  StopAndCheck();
}

TEST_F(RegisterTest, SevenMissedHeartbeatsDropTheAddressesAndPause) {
  test::GatewayOptions o = Options();
  o.netSetup = Devices();
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    std::lock_guard<std::mutex> l(c.model().mu);
    c.LocationDbReplies().registrationCommands.push_back(Vip(15, "v0", 0x0a090032, 0xffffff00));
  };
  Begin(o);
  ASSERT_TRUE(WaitCount(kHeartbeats, 1));
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ScriptCalls().size() == 1; }));
  const uint64_t mark = Run().Cluster().Record().NowUs();
  Run().Cluster().Faults().Add(
      sim::Fault::On(2345, vk::FileServerHeartbeatProc, sim::FaultAction::kClose, 0, -1));
  auto missed = [&] {
    std::vector<uint64_t> t;
    for (const Request& r : Find(kHeartbeats)) {
      if (r.timeUs > mark) t.push_back(r.timeUs);
    }
    return t;
  };
  // Two pauses (after the 7th and the 8th miss), 1000 ms each at 10 %.
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return missed().size() >= 9; }));
  const std::vector<uint64_t> t = missed();
  for (size_t i = 1; i < 7; ++i) EXPECT_LT(t[i] - t[i - 1], 600000u) << i;
  EXPECT_GE(t[7] - t[6], 1000000u);
  EXPECT_GE(t[8] - t[7], 1000000u);
  EXPECT_NE(Ring().find("Missed 6 heartbeats with VESK, dropping vIPs & skipping heartbeats for "
                        "10 seconds"),
            std::string::npos);
  // The address came down once: the second drop found nothing to release.
  EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{"-s up -d v0 -i 10.9.0.50 -n 255.255.255.0",
                                                     "-s down -d v0 -i 10.9.0.50"}));
  Run().Cluster().Faults().Clear();
  StopAndCheck();
}

TEST_F(RegisterTest, ChangedNetmaskReregistersAfterAReleaseAll) {
  test::GatewayOptions o = Options();
  o.netSetup = Devices(false);
  o.beforeStart = [](sim::SimCluster& c, test::TestInstall&) {
    std::lock_guard<std::mutex> l(c.model().mu);
    c.LocationDbReplies().registrationCommands.push_back(Vip(15, "v0", 0x0a090032, 0xffffff00));
  };
  Begin(o);
  ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return ScriptCalls().size() == 1; }));
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{
           {"/usr/sbin/ip", "addr", "del", "10.9.0.1/24", "dev", "v0"},
           {"/usr/sbin/ip", "addr", "add", "10.9.0.1/16", "dev", "v0"}}) {
    ASSERT_EQ(test::RunProgram(cmd).status, 0);
  }
  ASSERT_TRUE(WaitCount(kRegistrations, 2)) << Log("logs/tetherd.log") << Ring();
  EXPECT_NE(Log("logs/tetherd.log").find("Change in device infor re-register with VESK"),
            std::string::npos);
  EXPECT_EQ(ScriptCalls().size(), 2u);
  EXPECT_EQ(ScriptCalls().back(), "-s down -d v0 -i 10.9.0.50");
  vk::FileServerRegisterRequest again;
  ASSERT_TRUE(Find(kRegistrations)[1].As(&again));
  ASSERT_EQ(again.devices_size(), 1);
  EXPECT_EQ(again.devices(0).netmask(), 0xffff0000u);
  StopAndCheck();
}

// Program 32 of the monitor, called as the server calls it.
TEST_F(RegisterTest, MonitorProgram) {
  test::GatewayOptions o = Options();
  o.netSetup = Devices();
  Begin(o);
  const uint32_t lo = (127u << 24) | 1;
  auto call = [&](const std::vector<vk::FileServerCommand>& cmds, NFSMonResponse* resp,
                  uint32_t ip = (127u << 24) | 1, uint32_t proc = 1) {
    NFSMonRequest req;
    for (const auto& c : cmds) *req.add_fileservercmds() = c;
    std::string reply;
    const int rc = sim::CallOnce(ip, 9997, 32, proc, req.SerializeAsString(), &reply);
    if (rc == 0) {
      EXPECT_TRUE(resp->ParseFromString(reply));
    }
    return rc;
  };
  const uint32_t mask = 0xffffff00;
  NFSMonResponse r;
  ASSERT_EQ(call({Vip(15, "eth0", 0x0a010203, mask)}, &r), 0);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.failedvips_size(), 0);
  EXPECT_EQ(ScriptCalls(),
            (std::vector<std::string>{"-s up -d eth0 -i 10.1.2.3 -n 255.255.255.0"}));

  // Refused names never reach the script.
  struct Bad {
    const char* dev;
  } bad[] = {{"abcdefghijkl"}, {"eth0;reboot"}, {""}, {"a b"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.dev);
    NFSMonResponse rb;
    ASSERT_EQ(call({Vip(15, b.dev, 0x0a010209, mask)}, &rb), 0);
    EXPECT_EQ(rb.status(), 0);
    ASSERT_EQ(rb.failedvips_size(), 1);
    EXPECT_EQ(rb.failedvips(0).vipinfo().ip(), 0x0a010209u);
  }
  EXPECT_EQ(ScriptCalls().size(), 1u);

  // 15 then 17 in one request: up, then every address down, last first.
  NFSMonResponse r2;
  ASSERT_EQ(call({Vip(15, "eth1", 0x0a010204, mask), Work(17)}, &r2), 0);
  EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{
                               "-s up -d eth0 -i 10.1.2.3 -n 255.255.255.0",
                               "-s up -d eth1 -i 10.1.2.4 -n 255.255.255.0",
                               "-s down -d eth1 -i 10.1.2.4",
                               "-s down -d eth0 -i 10.1.2.3",
                           }));

  // A release of an address never brought up still runs; a failed take-over is reported; an
  // unknown work gives 56 with the others done; bytes that do not parse give 22.
  NFSMonResponse r3;
  ASSERT_EQ(call({Vip(16, "eth2", 0x0a010205, mask), Vip(15, "eth2", 0x0a010263, mask), Work(2)},
                 &r3),
            0);
  EXPECT_EQ(r3.status(), 56);
  ASSERT_EQ(r3.failedvips_size(), 1);
  EXPECT_EQ(r3.failedvips(0).vipinfo().ip(), 0x0a010263u);
  EXPECT_EQ(ScriptCalls().size(), 6u);
  std::string reply;
  ASSERT_EQ(sim::CallOnce(lo, 9997, 32, 1, std::string("\xff\xff\xff", 3), &reply), 0);
  NFSMonResponse r4;
  ASSERT_TRUE(r4.ParseFromString(reply));
  EXPECT_EQ(r4.status(), 22);

  // Procedure 4 is refused with an error line; a caller from outside loopback is refused.
  NFSMonResponse unused;
  EXPECT_EQ(call({}, &unused, lo, 4), 38);
  EXPECT_NE(Log("logs/nfsmon.log").find("NFS server does not support proc 4 for protocol 3"),
            std::string::npos);
  EXPECT_NE(call({Vip(15, "eth0", 0x0a010206, mask)}, &unused, 0x0a090001), 0);
  EXPECT_EQ(ScriptCalls().size(), 6u);

  // A key from a caller that did not authenticate is ignored.
  NFSMonRequest withKey;
  withKey.mutable_serverkey()->set_key(std::string(32, 'k'));
  ASSERT_EQ(sim::CallOnce(lo, 9997, 32, 1, withKey.SerializeAsString(), &reply), 0);
  EXPECT_NE(Log("logs/nfsmon.log").find("Ignoring serverkey"), std::string::npos);
  EXPECT_EQ(Log("logs/nfsmon.log").find("Populating key information"), std::string::npos);

  // The server's death takes the addresses still up down.
  ASSERT_EQ(call({Vip(15, "eth3", 0x0a010207, mask)}, &unused), 0);
  StopAndCheck();
  EXPECT_EQ(ScriptCalls().back(), "-s down -d eth3 -i 10.1.2.7");
  EXPECT_NE(Log("logs/nfsmon.log").find("nfsmon shutdown"), std::string::npos);
}

}  // namespace
}  // namespace qorv::fs
