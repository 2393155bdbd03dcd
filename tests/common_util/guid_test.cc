// Identifier hash, key layout and MAC lookup; expected hashes from murmur_vectors.py.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/util/guid.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {
namespace {

// MurmurHash64A works in blocks of 8 bytes. The lengths 0, 3, 13 and 16 cover no input, a tail
// alone, one block with a 5-byte tail, and two blocks without a tail.
TEST(Guid, HashMatchesReference) {
  struct Case {
    std::vector<uint8_t> data;
    uint64_t seed;
    uint64_t hash;
  } cases[] = {
      {{}, kUidSeed, 0xe7444d37242fd8e3},
      {{'a', 'b', 'c'}, kUidSeed, 0x46bb8ac465726123},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kUidSeed, 0xb20c9dbd0b7f9b58},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 0xe6709e192441a2f3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MurmurHash64A(c.data.data(), c.data.size(), c.seed), c.hash) << c.data.size();
}

// The key is packed without padding: 6 MAC bytes, then three 8-byte little-endian numbers, 30
// bytes together. Any change to this layout changes the identifiers hashed from it.
TEST(Guid, KeyLayoutAndItsHash) {
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  uint8_t key[kUidKeyLen];
  // The random part is negative to show sign extension: -2 becomes fe followed by seven ff bytes.
  BuildUidKey(mac, 1, 2, -2, key);
  const uint8_t expected[kUidKeyLen] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,          // MAC
                                        1,    0,    0,    0,    0,    0,    0, 0,    // sec
                                        2,    0,    0,    0,    0,    0,    0, 0,    // usec
                                        0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // rand
  EXPECT_EQ(0, memcmp(key, expected, kUidKeyLen));
  BuildUidKey(mac, 1700000000, 123456, 12345, key);
  EXPECT_EQ(MurmurHash64A(key, kUidKeyLen, kUidSeed), 0xb11e0927e15483f9u);
}

// A fake interface table behind the ioctl seam.
struct FakeIf {
  const char* name;
  short flags;
  bool flagsFail;
  bool hwFail;
  uint8_t mac[6];
};
// State of the pretend machine: its interfaces in listing order, the calls that should fail, and
// how many sockets were opened and closed.
struct FakeHost {
  std::vector<FakeIf> ifs;
  bool socketFails = false;
  bool confFails = false;
  int opens = 0;
  int closes = 0;
};
// The lambdas in kFakeOps capture nothing, so they reach the current test's host through this
// pointer. SetUp sets it before the fakes are installed.
FakeHost* g_host;

const FakeIf* FindIf(const char* name) {
  for (const FakeIf& f : g_host->ifs)
    if (strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

// Open, ioctl and close, in the order of use. Descriptor 99 is only a marker, and the ioctl fake
// checks that the same number comes back.
const NetIfOps kFakeOps = {
    [] {
      if (g_host->socketFails) return -1;
      ++g_host->opens;
      return 99;
    },
    [](int fd, unsigned long request, void* arg) {
      EXPECT_EQ(fd, 99);
      if (request == SIOCGIFCONF) {
        auto* ifc = static_cast<struct ifconf*>(arg);
        if (g_host->confFails) return -1;
        auto* reqs = reinterpret_cast<struct ifreq*>(ifc->ifc_buf);
        size_t n = 0;
        for (const FakeIf& f : g_host->ifs) {
          // Clearing the entry first keeps the name terminated, since strncpy copies at most
          // IFNAMSIZ - 1 bytes.
          memset(&reqs[n], 0, sizeof reqs[n]);
          strncpy(reqs[n].ifr_name, f.name, IFNAMSIZ - 1);
          ++n;
        }
        // SIOCGIFCONF reports its result as a length in bytes, not a count: two interfaces give 2
        // * sizeof(struct ifreq).
        ifc->ifc_len = static_cast<int>(n * sizeof(struct ifreq));
        return 0;
      }
      auto* req = static_cast<struct ifreq*>(arg);
      const FakeIf* f = FindIf(req->ifr_name);
      if (!f) return -1;
      if (request == SIOCGIFFLAGS) {
        if (f->flagsFail) return -1;
        req->ifr_flags = f->flags;
        return 0;
      }
      if (request == SIOCGIFHWADDR) {
        if (f->hwFail) return -1;
        // The MAC fills only 6 bytes of sa_data. The 0xEE behind it would show up if the code
        // copied more than that.
        memset(req->ifr_hwaddr.sa_data, 0xEE, sizeof req->ifr_hwaddr.sa_data);
        memcpy(req->ifr_hwaddr.sa_data, f->mac, 6);
        return 0;
      }
      return -1;
    },
    [](int fd) {
      ++g_host->closes;
      return 0;
    },
};

// Puts the fake interface table in place for each test and takes it out again. TearDown resets the
// clock too, so a test that sets one need not clean up, even when an ASSERT ends it early.
class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = &host_;
    SetNetIfOps(&kFakeOps);
  }
  void TearDown() override {
    SetNetIfOps(nullptr);
    SetWallClock(nullptr);
  }
  FakeHost host_;
};

constexpr short kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
const FakeIf kLo = {"lo", IFF_UP | IFF_LOOPBACK, false, false, {0, 0, 0, 0, 0, 0}};
const FakeIf kEth0 = {"eth0", kUp, false, false, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}};
const FakeIf kEth1 = {"eth1", kUp, false, false, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
const FakeIf kSlave = {"eth2", short(kUp | IFF_SLAVE), false, false, {1, 2, 3, 4, 5, 6}};
const FakeIf kNoFlags = {"eth3", kUp, true, false, {1, 1, 1, 1, 1, 1}};
const FakeIf kNoHw = {"eth4", kUp, false, true, {2, 2, 2, 2, 2, 2}};

TEST_F(FakeHostTest, MacOfFirstQualifyingInterface) {
  struct Case {
    const char* what;
    std::vector<FakeIf> ifs;
    bool socketFails, confFails;
    // 0 means a MAC was found, 1 that no interface qualified or the list could not be read, and -1
    // that no socket could be opened.
    int rc;
    const uint8_t* mac;
  } cases[] = {
      {"loopback skipped", {kLo, kEth0, kEth1}, false, false, 0, kEth0.mac},
      {"only loopback", {kLo}, false, false, 1, nullptr},
      {"bonding slave skipped", {kSlave, kEth1}, false, false, 0, kEth1.mac},
      {"flags unreadable", {kNoFlags, kEth1}, false, false, 0, kEth1.mac},
      {"hardware address unreadable", {kNoHw, kEth0}, false, false, 0, kEth0.mac},
      {"empty list", {}, false, false, 1, nullptr},
      {"list unreadable", {kEth0}, false, true, 1, nullptr},
      {"no socket", {kEth0}, true, false, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigns into the same object, so g_host stays valid. The fields left out, opens and closes,
    // go back to 0 for each row.
    host_ = FakeHost{c.ifs, c.socketFails, c.confFails};
    uint8_t buf[8];
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(GetMACAddress(buf, 6), c.rc);
    // Each opened socket is closed on failure paths too. With no socket both counts stay 0.
    EXPECT_EQ(host_.opens, host_.closes);
    if (c.mac) {
      EXPECT_EQ(0, memcmp(buf, c.mac, 6));
    }
    EXPECT_EQ(buf[6], 0x55);  // exactly the requested bytes
  }
}

// One count of microseconds, which FakeClock splits: 1700000000123456 becomes 1700000000 seconds
// and 123456 microseconds.
std::atomic<uint64_t> g_fakeUs{0};
void FakeClock(struct timeval* tv) {
  tv->tv_sec = static_cast<time_t>(g_fakeUs / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(g_fakeUs % 1000000);
}

// A host whose only addressed interface is the loopback: six zero bytes of MAC, and still a
// new identifier every time through rand.
TEST_F(FakeHostTest, LoopbackOnlyHostHashesZeroMac) {
  host_.ifs = {kLo};
  g_fakeUs = 1700000000ull * 1000000 + 123456;
  SetWallClock(&FakeClock);
  srand(1);
  // The expected hash below rests on this exact random value, so a C library with another sequence
  // stops here with a clear cause. The check uses the value up, hence the second srand.
  ASSERT_EQ(rand(), 1804289383);  // glibc's first value after srand(1)
  srand(1);
  GUID g;
  GenerateGuid(&g);
  EXPECT_EQ(g.word[0], 0xa81708ec190855ddu);
  // Microseconds take the low 24 bits and seconds the bits above. The largest value, 999999, is
  // below 2^24 = 16777216, so the two never overlap.
  EXPECT_EQ(g.word[1], (123456ull & 0xffffff) | (1700000000ull << 24));
  // The clock stands still and the MAC is zero, so only the next rand value can make this
  // identifier different.
  EXPECT_NE(GenerateUid_64(), g.word[0]);
}

// Runs without the fixture and so without the fake clock. Both calls may fall in the same
// microsecond, so word[1] is allowed to be equal, while word[0] must still differ.
TEST(Guid, SuccessiveIdentifiersDifferAndWord1Grows) {
  GUID a, b;
  GenerateGuid(&a);
  GenerateGuid(&b);
  EXPECT_NE(a.word[0], b.word[0]);
  EXPECT_LE(a.word[1], b.word[1]);
}

}  // namespace
}  // namespace qorv::fs
