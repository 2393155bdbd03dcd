/*
 * Checks the two sources of an IPv4 address: ConvertIP reads one from text as a host-order number,
 * and GetIpv4AddrByName fills the caller's buffer in network order from a name lookup.
 * FakeResolver stands in for that lookup, so no test depends on the host's resolver.
 */
#include "fs/common/clusterconf/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "clusterconf/fake_resolver.h"

namespace qorv::fs {
namespace {

TEST(ConvertIP, Cases) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t addr;
  } cases[] = {
      {"10.0.0.1", true, 0x0A000001},
      {"192.168.7.254", true, 0xC0A807FE},
      {"10.0.0.1:7222", true, 0x0A000001},  // only the start has to be an address
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"1.2.3", false, 0},
      {"node1", false, 0},
      {"", false, 0},
      {"256.0.0.1", false, 0},  // not a byte: would otherwise wrap into 0.0.0.1
      {"10.0.0.300", false, 0},
      {"-1.0.0.1", false, 0},
  };
  for (const Case& c : cases) {
    // Starts nonzero, so a refused text passes only if ConvertIP writes 0 itself.
    uint32_t addr = 0x12345678;
    EXPECT_EQ(ConvertIP(c.text, &addr), c.ok) << c.text;
    EXPECT_EQ(addr, c.addr) << c.text;
  }
}

TEST(GetIpv4AddrByName, CopiesInOrderUpToTheBuffer) {
  testing::FakeResolver resolver;
  uint32_t buf[300];
  int count = -1;
  ASSERT_EQ(GetIpv4AddrByName("multi", buf, sizeof(buf), &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(ntohl(buf[0]), 0xC0A80001u);
  EXPECT_EQ(ntohl(buf[2]), 0xC0A80003u);

  // Never more than length / 4 entries.
  buf[2] = 0;
  // 11 / 4 gives 2 whole entries, so the third address must not reach buf[2].
  ASSERT_EQ(GetIpv4AddrByName("multi", buf, 11, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(buf[2], 0u);
  // 1024 / 4 is 256 of the 300 addresses; the last one kept is 0x0B000000 + 256 = 0x0B000100.
  ASSERT_EQ(GetIpv4AddrByName("many", buf, 1024, &count), 0);
  EXPECT_EQ(count, 256);
  EXPECT_EQ(ntohl(buf[255]), 0x0B000100u);
  ASSERT_EQ(GetIpv4AddrByName("multi", buf, 3, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST(GetIpv4AddrByName, FailuresAndNullArguments) {
  testing::FakeResolver resolver;
  uint32_t buf[4];
  int count = 7;
  EXPECT_EQ(GetIpv4AddrByName("unknown.example", buf, sizeof(buf), &count), -1);
  EXPECT_EQ(count, 0);

  // Returns at once, without touching the count.
  count = 7;
  EXPECT_EQ(GetIpv4AddrByName(nullptr, buf, sizeof(buf), &count), 0);
  EXPECT_EQ(GetIpv4AddrByName("multi", nullptr, sizeof(buf), &count), 0);
  EXPECT_EQ(GetIpv4AddrByName("multi", buf, 0, &count), 0);
  EXPECT_EQ(count, 7);
  // Only the unknown name reached the lookup; the three refused calls returned before it.
  EXPECT_EQ(testing::FakeResolver::calls(), 1);
}

}  // namespace
}  // namespace qorv::fs
