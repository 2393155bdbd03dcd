// RPC server set-up: the environment it reads, the host's addresses through the interface
// seam, the subnet and external-address parsers, listening ports and the program table.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;

// Sets an environment variable for the life of the object.
class Env {
 public:
  // An existing value is overwritten, and the destructor removes the variable instead of restoring
  // it. The object must be created before the server that reads the variable.
  Env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~Env() { unsetenv(name_); }

 private:
  // The pointer is kept, not a copy, so the name must outlive the object; the tests pass literals.
  const char* name_;
};

TEST(RpcServerSubnets, ParsesPrefixesAndStopsAtTheFirstBadItem) {
  struct Case {
    const char* text;
    uint32_t prefix[3];
    uint8_t shift[3];
  };
  const Case cases[] = {
      {"10.0.0.0/8,192.168.1.0/24", {10, 0xC0A801, 0}, {24, 8, 0}},
      {"10.1/16", {0x0A01, 0, 0}, {16, 0, 0}},          // missing parts count as 0
      {"10.0.0.0,192.168.0.0/16", {0, 0, 0}, {0, 0, 0}},  // no length ends the list
      {"10.0.0.0/8,1.2.3.4/33", {10, 0, 0}, {24, 0, 0}},
      {"10.0.0.0/0", {0, 0, 0}, {0, 0, 0}},  // length 0 is refused, not "everything"
      {"1.2.3.4/32", {0x01020304, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Filling with 9 proves that the parser writes the end mark itself instead of relying on a
    // zeroed table.
    uint32_t prefix[4] = {9, 9, 9, 9};
    uint8_t shift[4] = {9, 9, 9, 9};
    RpcServer::ExtractSubnets(c.text, prefix, shift, 4);
    for (int k = 0; k < 3; ++k) {
      if (k > 0 && c.prefix[k - 1] == 0) break;  // nothing is defined past the end mark
      EXPECT_EQ(prefix[k], c.prefix[k]) << c.text << " item " << k;
      EXPECT_EQ(shift[k], c.shift[k]) << c.text << " item " << k;
    }
  }
  uint32_t prefix[4] = {10, 0xC0A801, 0, 0};
  uint8_t shift[4] = {24, 8, 0, 0};
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(10, 2, 3, 4), prefix, shift, 4));
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(192, 168, 1, 77), prefix, shift, 4));
  EXPECT_FALSE(RpcServer::IpInGivenSubnets(Ip(192, 168, 2, 1), prefix, shift, 4));
  EXPECT_FALSE(RpcServer::IpInGivenSubnets(Ip(172, 16, 0, 1), prefix, shift, 4));
  // A list without entries places no restriction, whether its first prefix is 0 or its size is 0.
  uint32_t none[4] = {};
  uint8_t noShift[4] = {};
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(172, 16, 0, 1), none, noShift, 4));
  EXPECT_TRUE(RpcServer::IpInGivenSubnets(Ip(172, 16, 0, 1), prefix, shift, 0));
}

TEST(RpcServerInit, RecordsAllowedAddressesAndLoopbackUncounted) {
  Env subnets("QORV_SUBNETS", "10.0.0.0/8,192.168.1.0/24");
  // The level has to come from the environment, because MakeServer calls SetTraceLevel only after
  // RpcServerInit has returned.
  Env trace("QORV_RPCTRACE", "1");
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)},
                       {"eth0", Ip(10, 2, 3, 4)},
                       {"eth1", Ip(172, 16, 0, 1)},
                       {"eth2", Ip(10, 9, 9, 9), false},
                       {"eth0:~m1", Ip(10, 5, 5, 5)},
                       {"eth3", Ip(192, 168, 1, 8)}});
  test::TestServer t = test::MakeServer(1, false, false);
  EXPECT_EQ(t.rs->ip_[0], Ip(127, 0, 0, 1));
  EXPECT_EQ(t.rs->ip_[1], Ip(10, 2, 3, 4));
  EXPECT_EQ(t.rs->ip_[2], Ip(192, 168, 1, 8));
  EXPECT_EQ(t.rs->ip_[3], 0u);
  EXPECT_EQ(t.rs->numLocalIps_, 2);
  EXPECT_TRUE(t.rs->IsLocalIP(Ip(127, 0, 0, 1)));
  EXPECT_FALSE(t.rs->IsLocalIP(Ip(172, 16, 0, 1)));
  uint32_t local[16];
  // The copy starts behind the loopback slot, so the first address returned is eth0's.
  ASSERT_EQ(t.rs->GetLocalIpAddresses(local, 16), 2);
  EXPECT_EQ(local[0], Ip(10, 2, 3, 4));
  EXPECT_EQ(t.rs->GetLocalIpAddresses(local, 0), 0);
  EXPECT_TRUE(t.Trace().find("SUBNET: prefix a, shift 24") != std::string::npos);
}

TEST(RpcServerInit, TraceLevelAndZeroCopySwitchFromTheEnvironment) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  struct Case {
    const char* trace;
    int level;
  };
  // The results fit keeping the low 14 bits: 16384 is 2^14 and leaves 0, while -1 has every bit
  // set and leaves 16383.
  for (const Case& c : {Case{"3", 3}, Case{"16384", 0}, Case{"-1", 16383}}) {
    Env e("QORV_RPCTRACE", c.trace);
    // MakeServer would overwrite the level taken from the environment, so this server is
    // initialised directly.
    RpcServer rs;
    rs.RpcServerInit(false, nullptr, false, nullptr, test::NextInstance(), 0, nullptr, 0, 0,
                     false, 1);
    EXPECT_EQ(rs.TraceLevel(), c.level) << c.trace;
  }
  {
    Env e("QORV_DISABLE_VMSPLICE", "0");
    test::TestServer t = test::MakeServer(0, false, false);
    EXPECT_TRUE(t.rs->doVmSplice_);
  }
  {
    Env e("QORV_DISABLE_VMSPLICE", "1");
    test::TestServer t = test::MakeServer(0, false, false);
    EXPECT_FALSE(t.rs->doVmSplice_);
    EXPECT_TRUE(t.Trace().find("Splice Disabled\n") != std::string::npos);
  }
}

TEST(RpcServerInit, ExternalAddressesThatAreLocalStayOutButTheirPortsCount) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"eth0", Ip(10, 2, 3, 4)}});
  Env e("QORV_EXTERNAL", "10.2.3.4, 1.2.3.4 ; 5000,5001");
  test::TestServer t = test::MakeServer(0, false, false);
  EXPECT_EQ(t.rs->eIPCount_, 1);
  EXPECT_EQ(t.rs->eIP_[0], Ip(1, 2, 3, 4));
  EXPECT_TRUE(t.rs->ePort_.ipset);
  EXPECT_EQ(t.rs->ePort_.instances[0].numPorts, 2);
  EXPECT_EQ(t.rs->ePort_.instances[0].ports[1], 5001);
  uint32_t ext[16];
  EXPECT_EQ(t.rs->GetExternalIPAddresses(ext, 16), 1);
}

TEST(RpcServerExternal, ParserCasesNeverOverrunTheirTables) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  test::TestServer t = test::MakeServer(0, false, false);
  std::string manyInstances = "1.2.3.4;";
  // Gives 33 one-port lists, "1:1:...:1", more than the parser accepts. The lists read before the
  // failure keep their ports.
  for (int i = 0; i < 33; ++i) manyInstances += i ? ":1" : "1";
  struct Case {
    std::string text;
    int rc, count;
    int ports0, ports1;
  };
  // A comma separates the ports of one instance and a colon starts the next, so "1,2:3" gives two
  // ports and then one. On failure what was parsed so far stays: five ports for one instance
  // return -1 with four stored.
  const Case cases[] = {
      {"1.2.3.4", 0, 1, 0, 0},
      {"1.2.3.4,5.6.7.8; ", 0, 2, 0, 0},
      {"1.2.3.4;1,2:3", 0, 1, 2, 1},
      {"1.2.3.4;1,2:3;", 0, 1, 2, 1},
      {",1.2.3.4", -1, 0, 0, 0},
      {"1.2.3.x", -1, 0, 0, 0},
      {"999.1.1.1", -1, 0, 0, 0},
      {"1111111111111111111111", -1, 0, 0, 0},
      {"1.2.3.4;70000", -1, 1, 0, 0},
      {"1.2.3.4;123456789", -1, 1, 0, 0},
      {"1.2.3.4;1;x", -1, 1, 1, 0},
      {"1.2.3.4;1,2,3,4,5", -1, 1, 4, 0},
      {"1.2.3.4;,1", -1, 1, 0, 0},
      {manyInstances, -1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    uint32_t ips[16] = {};
    externalPorts_t ports;
    // Starting at -1 shows that the count is written on failure too.
    int count = -1;
    EXPECT_EQ(t.rs->ExtractExternalIPs(c.text.c_str(), ips, &ports, 16, &count), c.rc) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    EXPECT_EQ(ports.instances[0].numPorts, c.ports0) << c.text;
    EXPECT_EQ(ports.instances[1].numPorts, c.ports1) << c.text;
  }
  uint32_t ips[16];
  externalPorts_t ports;
  int count = 0;
  ASSERT_EQ(t.rs->ExtractExternalIPs("1.2.3.4;5", ips, &ports, 16, &count), 0);
  EXPECT_EQ(ips[0], Ip(1, 2, 3, 4));
  EXPECT_TRUE(ports.ipset);
}

TEST(RpcServerListen, FourClusterPortsAtMostAndTheSelfBindingIsInProcess) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  test::TestServer t = test::MakeServer(0, false, false);
  int p = t.rs->ListenOn(0, false);
  ASSERT_GT(p, 0);
  EXPECT_EQ(ListenPort[t.iid][0].load(), p);
  {
    // ListenOn(0) asked for port 0: the binding to this host uses port 0.
    RpcBindingInstance* rbi = t.Registry();
    // The registry's mutex is held during the lookup and while the binding found is examined.
    std::lock_guard<std::mutex> lock(rbi->wkBindingMtx);
    RpcBinding* self = rbi->LookupWKBinding(Ip(127, 0, 0, 1), 0, 0, 0, 0, 0, false);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->State(), RpcBinding::Local);
    EXPECT_TRUE(self->doNotTimeout_);
  }
  // With the first port these make four, so the next call is refused with -7 and numPorts_ stays
  // at 4.
  for (int i = 1; i < 4; ++i) EXPECT_GT(t.rs->ListenOn(0, false), 0);
  EXPECT_EQ(t.rs->ListenOn(0, false), -7);
  EXPECT_EQ(t.rs->numPorts_, 4);
  EXPECT_EQ(t.rs->IsListenSocket(t.rs->socks_[2].load()), 2);
  EXPECT_EQ(t.rs->IsListenSocket(12345), -1);

  // The replaced list affects servers made from here on. Without any address, not even loopback,
  // ListenOn fails with -1.
  test::UseInterfaces({});
  test::TestServer bare = test::MakeServer(0, false, false);
  EXPECT_EQ(bare.rs->ListenOn(0, false), -1);
  EXPECT_TRUE(bare.Trace().find("No IPs found on the machine\n") != std::string::npos);
}

// A program without procedures of its own; the table tests need just its number and address.
class Named : public RpcProgram {
 public:
  explicit Named(uint32_t id) : RpcProgram(id) {}
};

TEST(RpcServerPrograms, ExportAndLookupAcrossOneBucket) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  test::TestServer t = test::MakeServer(0, false, false);
  // 31, 42 and 53 differ by 11 and each leave remainder 9 when divided by it. Looking up the
  // unexported 53 thus checks that the number itself is compared.
  Named p31(31), p42(42), again31(31);
  EXPECT_TRUE(t.rs->ExportProgram(&p31, 3));
  EXPECT_TRUE(t.rs->ExportProgram(&p42, 3));
  EXPECT_EQ(t.rs->LookupProgram(31), &p31);
  EXPECT_EQ(t.rs->LookupProgram(42), &p42);
  EXPECT_EQ(t.rs->LookupProgram(53), nullptr);
  EXPECT_EQ(p31.cpuQ_, 3);
  // Every server serves admin (its own RPC queue) and security (queue 1).
  ASSERT_NE(t.rs->LookupProgram(3001), nullptr);
  EXPECT_EQ(t.rs->LookupProgram(3001)->cpuQ_, GlobalDispatch::GetRPCQid(0));
  ASSERT_NE(t.rs->LookupProgram(4001), nullptr);
  EXPECT_EQ(t.rs->LookupProgram(4001)->cpuQ_, 1);
  // A later export of the same number hides the earlier one.
  t.rs->ExportProgram(&again31, 3);
  EXPECT_EQ(t.rs->LookupProgram(31), &again31);
  Named reserved(1);
  // The death check runs in a child process, so this process and its server carry on.
  EXPECT_DEATH(t.rs->ExportProgram(&reserved, 3), "programId != ReservedProgramId");
}

}  // namespace
}  // namespace qorv::fs
