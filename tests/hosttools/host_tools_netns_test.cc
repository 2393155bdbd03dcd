// The hostuuid and regport programs, run as a user runs them, inside a private network
// namespace (and, for regport, a private /run with a port mapper of the test's own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "fs/nfsd/HostIdFile.h"
#include "fs/server/util/hostuuid.h"
#include "hosttools/run_program.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

using test::RunProgram;

using test::OnlyLoopback;

// The program is named by its full path because RunProgram uses execv, which does not search PATH.
// A failed ASSERT_EQ returns from this helper alone, so the calling test is marked failed but goes
// on to its next step.
void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProgramResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

class HostuuidTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so no interface is added outside a private
  // namespace.
  void SetUp() override {
    if (!OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
  }
};

TEST_F(HostuuidTest, NoQualifyingInterface) {
  test::ProgramResult r = RunProgram({QORV_HOSTUUID});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The text between
  // the prefix and the tail is left open.
  EXPECT_EQ(r.err.rfind("failed to get MAC address:", 0), 0u) << r.err;
  const std::string tail = "Failed to get the mac address status 1";
  // Needed before the substr below: with a shorter text the subtraction would wrap round and
  // substr would throw.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

TEST_F(HostuuidTest, IdentifierFromHardwareAddressRoundTripsThroughHostidFile) {
  // A veth pair gives an interface without hardware, and its address can be set to a known value.
  // Only qv0 is given an address and brought up here.
  Ip({"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"});
  Ip({"link", "set", "qv0", "address", "02:11:22:33:44:55"});
  Ip({"addr", "add", "10.77.0.1/24", "dev", "qv0"});
  Ip({"link", "set", "qv0", "up"});

  uint64_t mac = 0;
  ASSERT_EQ(hostuuid::GetMacAddr(&mac), 0);
  // The first byte of the address lands in the lowest byte of the number: 02 is bits 0 to 7, and
  // 55 is bits 40 to 47.
  EXPECT_EQ(mac, 0x554433221102ULL);

  // 16 lower-case hexadecimal digits, the first 0 to 7 (the top bit is clear), a line end.
  auto wellFormed = [](const std::string& s) {
    // The size is tested first, which makes s[16] and s[0] valid to read.
    if (s.size() != 17 || s[16] != '\n' || s[0] < '0' || s[0] > '7') return false;
    return s.find_first_not_of("0123456789abcdef") == 16;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    // The extra words must change nothing: status 0, nothing on standard error and an identifier
    // as usual.
    test::ProgramResult r = RunProgram({QORV_HOSTUUID, "ignored", "args"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(wellFormed(r.out)) << r.out;
    seen.insert(r.out);
  }
  EXPECT_EQ(seen.size(), 2u) << "two runs printed the same identifier";

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qorv-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // The set is sorted, so this is the smaller of the two identifiers; either would do. It keeps
  // its line end and goes into hostid just as printed.
  const std::string printed = *seen.begin();
  for (auto [name, text] : {std::pair{"/hostname", std::string("gw\n")},
                            std::pair{"/hostid", printed}}) {
    FILE* f = fopen((home + name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  setenv("QORV_HOME", home.c_str(), 1);
  uint64_t id = 0;
  EXPECT_EQ(GetHostNameAndNodeIdFromFile(&id), 0);
  // stoull stops at the line end, so the printed text can be converted as it is.
  EXPECT_EQ(id, std::stoull(printed, nullptr, 16));
  unsetenv("QORV_HOME");
  // rmdir removes only an empty directory, so both files go first.
  unlink((home + "/hostname").c_str());
  unlink((home + "/hostid").c_str());
  rmdir(home.c_str());
}

// A port mapper of the test's own. /run is made private first, so that its socket and state
// files never meet those of the host or of another test.
class RegportTest : public ::testing::Test {
 protected:
  // The namespace check comes first, so a skipped test never reaches PrivateRun.
  void SetUp() override {
    if (!OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
    std::string error;
    ASSERT_TRUE(test::PrivateRun(&error)) << error;
  }

  // Kept out of SetUp so that a test can also run with no port mapper. The ASSERT_TRUE returns
  // from this helper only.
  void StartPortMapper() {
    std::string error;
    ASSERT_TRUE(rpcbind_.Start(&error)) << error;
  }

  static std::set<test::Registration> Registrations() { return test::Registrations(); }

  static test::ProgramResult Regport(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {QORV_REGPORT};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProgram(argv);
  }

  test::PortMapper rpcbind_;
};

TEST_F(RegportTest, SetAndUnsetRegistrations) {
  StartPortMapper();
  EXPECT_EQ(Regport({"set", "100005", "3", "17", "2049"}).status, 0);
  EXPECT_EQ(Regport({"set", "100003", "3", "6", "2049", "12345"}).status, 0);  // extra word
  EXPECT_EQ(Regport({"set", "100005", "1", "6", "70000"}).status, 0);          // port mod 2^16
  EXPECT_EQ(Regport({"set", "100005", "1", "17", " +2049xyz"}).status, 0);     // atoi-like words
  using Reg = std::tuple<int, int, std::string, int>;
  // Protocol 17 is listed as udp and 6 as tcp. Port 70000 becomes 70000 - 65536 = 4464, and "
  // +2049xyz" gives 2049: the leading space and sign are accepted and the letters end the number.
  // Comparing whole sets also catches a registration too many.
  EXPECT_EQ(Registrations(), (std::set<Reg>{{100005, 3, "udp", 2049},
                                           {100003, 3, "tcp", 2049},
                                           {100005, 1, "tcp", 4464},
                                           {100005, 1, "udp", 2049}}));

  // unset takes no protocol. Version 3 of the same program has to stay.
  EXPECT_EQ(Regport({"unset", "100005", "1"}).status, 0);  // both protocols go
  EXPECT_EQ(Registrations(),
            (std::set<Reg>{{100005, 3, "udp", 2049}, {100003, 3, "tcp", 2049}}));
}

TEST_F(RegportTest, NoPortMapperFails) {
  // StartPortMapper is not called here, so both commands have nobody to talk to.
  EXPECT_EQ(Regport({"set", "100005", "3", "17", "2049"}).status, 1);
  EXPECT_EQ(Regport({"unset", "100005", "3"}).status, 1);
}

TEST_F(RegportTest, BadCommandLinesPrintUsage) {
  // The usage text repeats the path the program was started with, so the same constant serves for
  // the run and for the expected text.
  const std::string self = QORV_REGPORT;
  const std::string usage = "Usage: \n\t Set : " + self +
                            " set program version protocol port \n\t Unset : " + self +
                            " unset program version \n";
  // "SET" and "sets" come with as many words as a valid set, so only the name can be what refuses
  // them.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"set", "100005", "3", "6"}, {"SET", "100005", "3", "6", "2049"},
      {"unset", "100005"}, {"sets", "1", "2", "3", "4"}};
  for (const auto& words : lines) {
    test::ProgramResult r = Regport(words);
    EXPECT_EQ(r.status, 1);
    // Status 1 is also what a missing port mapper gives; the usage text on standard output tells
    // the two apart.
    EXPECT_EQ(r.out, usage);
  }
}

}  // namespace
}  // namespace qorv::fs
