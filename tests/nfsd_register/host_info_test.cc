// The host's interface records over a fake proc and sys tree and fake interface controls, the
// subnet variables, the order-blind comparison and the statistics as differences.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fs/nfsd/HostIdFile.h"
#include "fs/nfsd/HostInfo.h"
#include "nfsd_xdr/trace_capture.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

// Runs the registration and heartbeat code on made-up inputs and compares the messages it fills.
// Each row of this type describes one interface: FakeHost writes its carrier and address into
// files and its name into the device list, and keeps the row in Table(), from which FakeIoctl
// answers for flags, address and mask. A FakeHost has to exist before PopulateDeviceInfo runs, and
// two cannot be alive together, because the table and the installed query are process-wide. The
// comparison and statistics tests need no fake host; they build messages by hand or swap in their
// own counter block.
struct FakeIf {
  std::string name;
  const char* carrier;  // null: no carrier file
  const char* mac;      // null: no address file
  short flags;
  uint32_t ip;          // 0: SIOCGIFADDR fails
  uint32_t mask;        // 0: SIOCGIFNETMASK fails
};

// Shared through a function because FakeIoctl has no context argument to carry a host. The map
// sorts by name, so the order of interfaces comes from the device list file, not from here.
std::map<std::string, FakeIf>& Table() {
  static std::map<std::string, FakeIf> t;
  return t;
}

// Stands in for ioctl: -1 means an unknown interface, a request not handled here, or an address or
// mask that the row gives as 0.
int FakeIoctl(int, unsigned long request, struct ifreq* ifr) {
  auto it = Table().find(ifr->ifr_name);
  if (it == Table().end()) return -1;
  const FakeIf& f = it->second;
  // Rows hold addresses in host order, while a sockaddr_in carries network order, hence htonl.
  // Writing through ifr_addr serves the netmask request too, as both are members of the same union
  // in ifreq.
  auto put = [&](uint32_t v) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr->ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(v);
  };
  switch (request) {
    case SIOCGIFFLAGS:
      ifr->ifr_flags = f.flags;
      return 0;
    case SIOCGIFADDR:
      if (f.ip == 0) return -1;
      put(f.ip);
      return 0;
    case SIOCGIFNETMASK:
      if (f.mask == 0) return -1;
      put(f.mask);
      return 0;
  }
  return -1;
}

// The temporary stream closes at the end of the statement, so the text is on disk on return. Empty
// text still creates the file, which is how "emptycar" differs from "nocarfile".
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A fake host: /proc/net/dev and /sys/class/net for the interfaces, in this order.
class FakeHost {
 public:
  explicit FakeHost(const std::vector<FakeIf>& ifs) {
    std::string dev = "Inter-|   Receive    |  Transmit\n face |bytes    packets errs\n";
    mkdir(dir_.Path("net").c_str(), 0755);
    Table().clear();
    for (const FakeIf& f : ifs) {
      dev += "  " + f.name + ": 1234 5 0 0 0 0 0 0 1234 5 0 0 0 0 0 0\n";
      const std::string d = dir_.Path("net/" + f.name);
      mkdir(d.c_str(), 0755);
      if (f.carrier != nullptr) WriteFile(d + "/carrier", f.carrier);
      if (f.mac != nullptr) WriteFile(d + "/address", f.mac);
      // The lookup key is ifr_name, which has room for 15 characters and the terminator; a longer
      // name in a row would not be found.
      Table()[f.name] = f;
    }
    WriteFile(dir_.Path("dev"), dev);
    SetInterfaceQuery(dir_.Path("dev").c_str(), dir_.Path("net").c_str(), FakeIoctl);
  }
  // A destructor's body runs before its members are destroyed, so the query is changed while dir_
  // still exists.
  ~FakeHost() { SetInterfaceQuery(nullptr, nullptr, nullptr); }

 private:
  test::TempDir dir_;
};

constexpr short kUp = IFF_UP | IFF_RUNNING;
constexpr uint32_t kIp = 0x0a090001;    // 10.9.0.1
constexpr uint32_t kMask = 0xffffff00;  // 255.255.255.0

// Keeps the order of the message, so comparing the result checks order as well as membership.
std::vector<std::string> Names(const vesk::FileServerRegisterRequest& r) {
  std::vector<std::string> out;
  for (const InterfaceInfo& d : r.devices()) out.push_back(d.devicename());
  return out;
}

// Each row after eth0 departs from it in one respect. Three survive: eth0, emptycar, whose carrier
// file exists but is empty, and nomask, since a failed mask request does not drop the interface.
TEST(HostInfo, DeviceRecordsOfUsableInterfaces) {
  test::TakeRingText();
  FakeHost host({
      {"eth0", "1\n", "02:AB:CD:EF:00:01\n", kUp, kIp, kMask},
      {"lo", "1\n", "00:00:00:00:00:00\n", kUp | IFF_LOOPBACK, 0x7f000001, 0xff000000},
      {"slave0", "1\n", "02:00:00:00:00:02\n", kUp | IFF_SLAVE, 0x0a090002, kMask},
      {"nocar", "0\n", "02:00:00:00:00:03\n", kUp, 0x0a090003, kMask},
      {"nocarfile", nullptr, "02:00:00:00:00:04\n", kUp, 0x0a090004, kMask},
      {"emptycar", "", "02:00:00:00:00:05\n", kUp, 0x0a090005, kMask},
      {"nomac", "1\n", nullptr, kUp, 0x0a090006, kMask},
      {"noaddr", "1\n", "02:00:00:00:00:07\n", kUp, 0, kMask},
      {"nomask", "1\n", "02:00:00:00:00:08\n", kUp, 0x0a090008, 0},
  });
  char name[] = "gw.test";
  hname = name;
  nodeId_ = 0x5151000000001234ull;
  vesk::FileServerRegisterRequest req;
  PopulateDeviceInfo(&req);
  ASSERT_EQ(Names(req), (std::vector<std::string>{"eth0", "emptycar", "nomask"}));
  const InterfaceInfo& d = req.devices(0);
  // The address file holds upper-case digits and a newline; the record has lower case and no
  // newline.
  EXPECT_EQ(d.macaddress(), "02:ab:cd:ef:00:01");
  EXPECT_EQ(d.ip(), kIp);
  EXPECT_EQ(d.netmask(), kMask);
  EXPECT_EQ(d.serverid(), 0x5151000000001234ll);
  EXPECT_EQ(d.hostname(), "gw.test");
  EXPECT_FALSE(d.has_alias());
  EXPECT_FALSE(d.has_gateway());
  // Device 2 is nomask: the field stays absent instead of being set to 0.
  EXPECT_FALSE(req.devices(2).has_netmask());
  const std::string ring = test::TakeRingText();
  EXPECT_NE(ring.find("No carrier-sense on nocar, skipped"), std::string::npos);
  EXPECT_NE(ring.find("No carrier-sense on nocarfile, skipped"), std::string::npos);
  EXPECT_NE(ring.find("Couldn't get HW Addr of: nomac error: -1"), std::string::npos);
  hname = nullptr;
}

TEST(HostInfo, SubnetVariables) {
  FakeHost host({
      {"a0", "1\n", "02:00:00:00:00:01\n", kUp, 0x0a090001, kMask},   // 10.9.0.1
      {"b0", "1\n", "02:00:00:00:00:02\n", kUp, 0xc0a80101, kMask},   // 192.168.1.1
  });
  struct Case {
    const char* honour;  // null: unset
    const char* subnets;
    std::vector<std::string> devices;
    bool invalidLine;
  } cases[] = {
      {nullptr, "10.9.0.0/16", {"a0", "b0"}, false},
      {"true", nullptr, {"a0", "b0"}, false},
      {"true", "10.9.0.0/16", {"a0"}, false},
      {"true", "10.9.0.0/16,192.168.0.0/16", {"a0", "b0"}, false},
      {"false", "10.9.0.0/16", {"a0", "b0"}, false},
      {"TRUE", "10.9.0.0/16", {"a0", "b0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.honour ? c.honour : "(unset)") + " " +
                 (c.subnets ? c.subnets : "(unset)"));
    // The environment outlives each pass of the loop, so a null must actively unset what the case
    // before may have set.
    if (c.honour) setenv("NFS_LOOPBACK_HONOUR_SUBNETS", c.honour, 1);
    else unsetenv("NFS_LOOPBACK_HONOUR_SUBNETS");
    if (c.subnets) setenv("QORV_SUBNETS", c.subnets, 1);
    else unsetenv("QORV_SUBNETS");
    test::TakeRingText();
    vesk::FileServerRegisterRequest req;
    PopulateDeviceInfo(&req);
    EXPECT_EQ(Names(req), c.devices);
    const bool line = test::TakeRingText().find(
                          "Invalid value specified for NFS_LOOPBACK_HONOUR_SUBNETS") !=
                      std::string::npos;
    EXPECT_EQ(line, c.invalidLine);
  }
  unsetenv("NFS_LOOPBACK_HONOUR_SUBNETS");
  unsetenv("QORV_SUBNETS");
}

// The MAC address and host name are fixed, so two results differ only by the arguments until a
// test changes a copy.
InterfaceInfo Dev(const char* name, uint32_t ip, uint32_t mask) {
  InterfaceInfo d;
  d.set_devicename(name);
  d.set_ip(ip);
  d.set_netmask(mask);
  d.set_macaddress("02:00:00:00:00:01");
  d.set_hostname("gw");
  return d;
}

TEST(HostInfo, DeviceListComparisonIgnoresOrder) {
  const InterfaceInfo a = Dev("a0", 1, kMask), b = Dev("b0", 2, kMask);
  InterfaceInfo aOtherMask = a;
  aOtherMask.set_netmask(0xffff0000);
  InterfaceInfo aOtherMac = a;
  aOtherMac.set_macaddress("02:00:00:00:00:09");
  InterfaceInfo aServer = a;
  aServer.set_serverid(77);  // not compared
  struct Case {
    std::vector<InterfaceInfo> curr, prev;
    bool changed;
  } cases[] = {
      {{a, b}, {a, b}, false},
      {{b, a}, {a, b}, false},
      {{aServer, b}, {a, b}, false},
      {{aOtherMask, b}, {a, b}, true},
      {{aOtherMac, b}, {a, b}, true},
      {{a}, {a, b}, true},
      {{}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    vesk::FileServerRegisterRequest curr, prev;
    for (const auto& d : cases[i].curr) *curr.add_devices() = d;
    for (const auto& d : cases[i].prev) *prev.add_devices() = d;
    EXPECT_EQ(ChangeInDeviceInfo(curr, prev), cases[i].changed);
  }
}

TEST(HostInfo, StatisticsAreDifferencesSinceTheLastFill) {
  static Stats block;  // zero
  Stats* saved = serverStats.load();
  serverStats.store(&block);
  // The first fill is expected to report the full counters (7 calls, 30 bytes), so the remembered
  // values must start from zero, whatever ran earlier.
  ResetPreviousStats();
  HostStatsSections* h = HostSections(&block);
  sendStatsToVESK_ = true;
  boottime = 1700000000;

  // Idle is a percentage of the uptime gained since the last fill: 50 of 100 gives 50, and 300 of
  // 100 is held at 99.
  struct Step {
    uint64_t idleAdd, uptimeAdd, callsAdd;
    uint64_t cpuidle, rpccount;
  } steps[] = {
      {50, 100, 7, 50, 7},
      {0, 0, 0, 99, 0},      // no uptime moved: 99
      {300, 100, 3, 99, 3},  // at most 99
      {1, 100, 0, 1, 0},
  };
  // The idle share is not divided by the processor count: with 8 of them, 50 of 100 still reports
  // 50.
  h->cpu.cpuCount = 8;
  h->mem.totalMB = (1ull << 32) + 5;  // truncated to 32 bits
  // Summing stops at slot 2, which is zero, so the result is 10 + 20 = 30 and not 1030.
  h->netw.bytesIn[0] = 10;
  h->netw.bytesIn[1] = 20;
  h->netw.bytesIn[3] = 1000;  // after an empty slot: not counted
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The counters only grow, as real ones do: calls total 7, 7, 10, 10 while the reports are 7,
    // 0, 3, 0.
    h->cpu.idle += steps[i].idleAdd;
    h->cpu.uptime += steps[i].uptimeAdd;
    block.rpc.callsRecd += steps[i].callsAdd;
    // Refilled before each pass because the fill is expected to zero these itself, unlike the
    // running counters above.
    for (uint64_t& c : h->fsadd) c = 9;
    vesk::FileServerHeartbeatStats s;
    FillHeartbeatStats(&s);
    EXPECT_EQ(s.cpuidle(), steps[i].cpuidle);
    EXPECT_EQ(s.rpccount(), steps[i].rpccount);
    EXPECT_EQ(s.cpucount(), 8u);
    EXPECT_EQ(s.memorytotalmb(), 5u);
    // Despite the field's name, the value is the boot time, not a duration.
    EXPECT_EQ(s.cpuuptime(), 1700000000u);
    // bytesIn is not raised inside the loop, so later fills see no difference.
    EXPECT_EQ(s.networkbytesrecd(), i == 0 ? 30u : 0u);
    EXPECT_TRUE(s.has_servertime());
    for (uint64_t c : h->fsadd) EXPECT_EQ(c, 0u);
  }

  // "-n": nothing is filled.
  sendStatsToVESK_ = false;
  vesk::FileServerHeartbeatStats none;
  FillHeartbeatStats(&none);
  // Size 0 is stricter than checking values: a field with presence, such as servertime, takes
  // bytes once set, even to zero.
  EXPECT_EQ(none.ByteSizeLong(), 0u);
  sendStatsToVESK_ = true;
  boottime = 0;
  serverStats.store(saved);
}

// The real clock allows only bounds. The boot time is taken first, so a second ticking over
// between the two calls cannot break the upper one.
TEST(HostInfo, BoottimeIsNowMinusUptime) {
  const uint64_t b = GetBoottime();
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  EXPECT_GT(b, 0u);
  EXPECT_LE(b, now);
}

}  // namespace
}  // namespace qorv::fs
