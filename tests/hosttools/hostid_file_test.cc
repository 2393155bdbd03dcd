// Reading the host identity files, and the identifier hash.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/nfsd/HostIdFile.h"
#include "fs/server/util/hostuuid.h"
#include "nfsd_xdr/trace_capture.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

class HostIdFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Write needs this directory, and the code under test finds it through QORV_HOME, so it is
    // made before any file is written.
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    setenv("QORV_HOME", home_.c_str(), 1);
    // The returned text is dropped; the call is made for its effect on the ring that a later
    // TakeRingText reads.
    test::TakeRingText();
  }
  // The environment belongs to the whole process, so the variable must not outlast the test's
  // directory.
  void TearDown() override { unsetenv("QORV_HOME"); }
  // The text is written byte for byte. An empty text still creates the file, which differs from
  // having no file at all.
  void Write(const char* name, const std::string& text) {
    FILE* f = fopen((home_ + "/" + name).c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // Must stay declared before home_, whose initializer calls dir_.Path: members are initialized in
  // the order of declaration.
  test::TempDir dir_;
  const std::string home_ = dir_.Path("home");
};

TEST_F(HostIdFileTest, ReadsFirstLinesOfBothFiles) {
  Write("hostname", "gw1.example\nsecond line\n");
  Write("hostid", "0123456789abcdef\n");
  uint64_t id = 0;
  ASSERT_EQ(GetHostNameAndNodeIdFromFile(&id), 0);
  EXPECT_EQ(id, 0x0123456789abcdefULL);
  // Success fills the globals nodeId_ and hname as well as the caller's variable.
  EXPECT_EQ(nodeId_, id);
  EXPECT_STREQ(hname, "gw1.example");
  EXPECT_NE(test::TestLogText().find(" INFO tetherd[" + std::to_string(getpid()) +
                                     "] fs/nfsd/HostIdFile.cc:"),
            std::string::npos);
  // The log prints the number without its leading zero, so 15 digits follow 0x although the file
  // has 16.
  EXPECT_NE(test::TestLogText().find("hostname: gw1.example, hostid: 0x123456789abcdef\n"),
            std::string::npos);
}

TEST_F(HostIdFileTest, FailuresKeepThePreviousIdentity) {
  // A good identity is loaded first, so that there is something for the failing reads to keep.
  Write("hostname", "kept\n");
  Write("hostid", "7fffffffffffffff\n");
  uint64_t id = 0;
  ASSERT_EQ(GetHostNameAndNodeIdFromFile(&id), 0);

  const std::string idPath = home_ + "/hostid";
  const std::string namePath = home_ + "/hostname";
  struct Case {
    const char* hostname;  // null: no file
    const char* hostid;    // null: no file
    std::string line;      // the ERROR message expected last
  };
  // In each case one file is good and the other is not. The good one must not be taken over
  // either: neither "h" nor 1 may show up in the globals. A blank first line is a failure even
  // when a name follows on the second.
  const Case cases[] = {
      {"h\n", "\n", "Could not get hostid from " + idPath},
      {"h\n", "zz\n", "Could not get hostid from " + idPath},
      {"h\n", "1ffffffffffffffff\n", "Could not get hostid from " + idPath},  // 65 bits
      {"h\n", "", "Could not get hostid from " + idPath},
      {"h\n", nullptr, "fopen " + idPath + " failed : No such file or directory"},
      {"\nname\n", "1\n", "Could not get hostname from " + namePath},
      {"", "1\n", "Could not get hostname from " + namePath},
      {nullptr, "1\n", "fopen " + namePath + " failed : No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A null entry means no file, so whatever the round before wrote has to go.
    unlink(namePath.c_str());
    unlink(idPath.c_str());
    if (c.hostname != nullptr) Write("hostname", c.hostname);
    if (c.hostid != nullptr) Write("hostid", c.hostid);
    EXPECT_EQ(GetHostNameAndNodeIdFromFile(&id), -1);
    const std::string ring = test::TakeRingText();
    EXPECT_NE(ring.find(" ERROR "), std::string::npos) << ring;
    EXPECT_NE(ring.find(c.line + "\n"), std::string::npos) << ring;
    EXPECT_STREQ(hname, "kept");
    EXPECT_EQ(nodeId_, 0x7fffffffffffffffULL);
  }
}

// Reference values from an independent implementation of the published hash.
TEST(HostUuidHash, RecordLayoutAndHash) {
  hostuuid::UuidRecord rec{0x554433221102ULL, 1700000000123456ULL, 0xdeadbeef, 4242};
  // The numbers lie in memory lowest byte first and without gaps: 4242 is 0x1092, stored as 92 10
  // 00 00.
  const unsigned char want[24] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0,
                                  0x40, 0x22, 0x20, 0x18, 0x24, 0x0a, 0x06, 0x00,
                                  0xef, 0xbe, 0xad, 0xde, 0x92, 0x10, 0x00, 0x00};
  EXPECT_EQ(memcmp(&rec, want, sizeof want), 0) << "record layout";
  EXPECT_EQ(hostuuid::HashUuidRecord(rec), 0x588a5e717c59d52cULL);
  rec.pid = 4243;  // its hash has the top bit set, which the identifier clears
  // With bit 63 still set this would read 0xc58e705995d5899b; clearing it turns the leading c into
  // 4.
  EXPECT_EQ(hostuuid::HashUuidRecord(rec), 0x458e705995d5899bULL);
}

// hostuuid's main with every further descriptor refused, so that no socket can be had.
[[noreturn]] void RunWithoutDescriptors() {
  // dup returns the lowest free number, so every number below it is in use. With 0, 1 and 2 open,
  // lowest is 3, and a limit of 3 allows only the numbers 0 to 2. Descriptors already open go on
  // working, so the messages still reach standard error.
  const int lowest = dup(0);
  close(lowest);
  struct rlimit lim = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
  setrlimit(RLIMIT_NOFILE, &lim);
  uint64_t id = 0;
  _exit(hostuuid::GetUUID(&id));  // no exit handlers: they would want descriptors too
}

// The status -1 leaves the program as exit status 255.
TEST(HostUuidDeathTest, NoSocketExits255) {
  // The statement runs in a child process, so the lowered limit does not reach the other tests.
  // The pattern is anchored at both ends: the two messages follow each other with no line end, 24
  // is the errno of the first, and -1 appears as an unsigned 32-bit number.
  EXPECT_EXIT(RunWithoutDescriptors(), ::testing::ExitedWithCode(255),
              "^socket failed :Too many open files 24"
              "Failed to get the mac address status 4294967295$");
}

}  // namespace
}  // namespace qorv::fs
