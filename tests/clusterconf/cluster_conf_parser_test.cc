/*
 * Checks how a cluster configuration file becomes entries of named nodes and recorded options.
 * Tests write their text into a temporary directory or open a fixture file, then pull entries with
 * GetNextEntry, which moves forward, or with FindEntry and GetDefaultClusterName, which start
 * again from the beginning. Host names resolve through a fake, and options normally go to the
 * test's own store, so that one test does not see the records of another. A line without usable
 * nodes is passed over, whereas an over-long line ends the reading.
 */
#include "fs/common/clusterconf/cluster_conf_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "clusterconf/fake_resolver.h"
#include "fs/common/security/cluster_options.h"
#include "fs/common/security/security.h"

namespace qorv::fs {
namespace {

const std::string kFixtures = QORV_CLUSTERCONF_FIXTURES;

struct NodeWant {
  const char* host;  // null: no name
  std::vector<uint32_t> ips;
  int port;
};

// Compares the nodes in file order. The ASSERT macros return from the enclosing function, which
// must be void, so a failure ends this helper but not the calling test.
void ExpectNodes(const ClusterConfEntry* e, const std::vector<NodeWant>& want, const std::string& what) {
  ASSERT_NE(e, nullptr) << what;
  ASSERT_EQ(e->vec_->size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); i++) {
    const VESKHost* n = (*e->vec_)[i];
    // A node known only by its addresses has a null host_, not an empty one.
    if (want[i].host == nullptr) {
      EXPECT_EQ(n->host_, nullptr) << what << " node " << i;
    } else {
      ASSERT_NE(n->host_, nullptr) << what << " node " << i;
      EXPECT_STREQ(n->host_, want[i].host) << what << " node " << i;
    }
    EXPECT_EQ(std::vector<uint32_t>(n->ips_, n->ips_ + n->numIps_), want[i].ips) << what << " node " << i;
    EXPECT_EQ(n->port_, want[i].port) << what << " node " << i;
  }
}

class ClusterConfParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/clusterconf_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& content, const std::string& name = "clusters.conf") {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps carriage returns and NUL bytes as given. The temporary stream closes at
    // the end of the statement, so the content is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  testing::FakeResolver resolver_;
  // Must stay declared before opts_, which takes it by reference: members are constructed in
  // declaration order and destroyed in reverse.
  std::mutex mtx_;
  QorvClusterOptions opts_{mtx_};
};

TEST_F(ClusterConfParserTest, NodeTokens) {
  const uint32_t n1 = 0x0A010001, n2 = 0x0A010002;
  struct Case {
    const char* token;
    std::vector<NodeWant> nodes;
  } cases[] = {
      {"node1:7222", {{"node1", {n1}, 7222}}},
      {"10.0.0.1;10.0.0.2:5181", {{nullptr, {0x0A000001, 0x0A000002}, 5181}}},
      {"nodeA,10.1.1.1", {{"nodeA", {0x0A010101}, 7222}}},
      {"nodeA,10.1.1.1:99;node2", {{"node2", {0x0A010101, n2}, 99}}},
      {"a,10.0.0.1;b,10.0.0.2", {{"b", {0x0A000001, 0x0A000002}, 7222}}},
      // The name of an address that did not resolve is still the node's name.
      {"gone.example;10.0.0.1", {{"gone.example", {0x0A000001}, 7222}}},
      {"0.0.0.0;10.0.0.3", {{nullptr, {0x0A000003}, 7222}}},
      {"10.0.0.1:99;10.0.0.2:100", {{nullptr, {0x0A000001, 0x0A000002}, 100}}},
      {"10.0.0.1:0", {{nullptr, {0x0A000001}, 7222}}},
      {"10.0.0.1:-5", {{nullptr, {0x0A000001}, 7222}}},
      {"10.0.0.1:70000", {{nullptr, {0x0A000001}, 7222}}},  // not a port
      {"10.0.0.1;;10.0.0.2", {{nullptr, {0x0A000001, 0x0A000002}, 7222}}},
      {"10.0.0.1 gone.example 10.0.0.2", {{nullptr, {0x0A000001}, 7222}, {nullptr, {0x0A000002}, 7222}}},
      {"multi", {{"multi", {0xC0A80001}, 7222}}},  // the first address only
  };
  for (const Case& c : cases) {
    // The leading "c " supplies the cluster name, so that the token under test is read as a node.
    ClusterConfParser p(Write(std::string("c ") + c.token + "\n").c_str(), &opts_);
    ExpectNodes(p.GetNextEntry(), c.nodes, c.token);
  }
}

// Neither token of the first line yields an address, so the line has no nodes left and the first
// call already returns the second line.
TEST_F(ClusterConfParserTest, NodeTokenWithoutAddressesIsDroppedAndLineSkipped) {
  ClusterConfParser p(Write("c gone.example x,also.gone:7222\nnext 10.0.0.1\n").c_str(), &opts_);
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "next");
  EXPECT_EQ(p.GetNextEntry(), nullptr);
}

TEST_F(ClusterConfParserTest, AddressAndNodeLimits) {
  std::string addrs, nodes;
  // Seventeen addresses joined by semicolons form a single node, of which 16 are kept: index 15 is
  // 10.3.0.16.
  for (int i = 1; i <= 17; i++) addrs += (i > 1 ? ";" : "") + ("10.3.0." + std::to_string(i));
  for (int i = 1; i <= 130; i++) nodes += " 10.4." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
  ClusterConfParser p(Write("c " + addrs + nodes + "\n").c_str(), &opts_);
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->vec_->size(), 128u);
  const VESKHost* first = (*e->vec_)[0];
  ASSERT_EQ(first->numIps_, 16);
  EXPECT_EQ(first->ips_[15], 0x0A030010u);
  EXPECT_EQ((*e->vec_)[127]->ips_[0], 0x0A04011Cu);  // the 127th single-address node, 10.4.1.28
}

TEST_F(ClusterConfParserTest, Lines) {
  struct Case {
    const char* what;
    std::string text;
    const char* name;  // null: no entry
    size_t nodes;
  } cases[] = {
      {"two nodes", "my.cluster node1:7222 node2\n", "my.cluster", 2},
      {"runs of blanks", "c1    10.0.0.1   10.0.0.2  \n", "c1", 2},
      {"blank before # is no comment", "  #c 10.0.0.1\n", "#c", 1},
      {"tab stays in its token", "c\t10.0.0.1 10.0.0.2\n", "c\t10.0.0.1", 1},
      {"carriage return before newline", "c 10.0.0.1\r\n", "c", 1},
      {"comment", "#c 10.0.0.1\n", nullptr, 0},
      {"name only", "c\n", nullptr, 0},
      {"blanks only", "   \n", nullptr, 0},
      {"unresolvable nodes only", "c gone.example\n", nullptr, 0},
      {"last line without newline", "c 10.0.0.1", nullptr, 0},
      {"option error drops the line", "c secure=yes 10.0.0.1\n", nullptr, 0},
      {"NUL byte ends the line's text", std::string("c 10.0.0.1\0 x\nd 10.0.0.2\n", 25), "c", 1},
  };
  for (const Case& c : cases) {
    ClusterConfParser p(Write(c.text).c_str(), &opts_);
    // Only the first entry is looked at; in the NUL case the line of d just shows that the text
    // goes on after the cut.
    ClusterConfEntry* e = p.GetNextEntry();
    if (c.name == nullptr) {
      EXPECT_EQ(e, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_STREQ(e->name_, c.name) << c.what;
    EXPECT_EQ(e->vec_->size(), c.nodes) << c.what;
  }
}

TEST_F(ClusterConfParserTest, LineHash) {
  // h = h * 31 + c over the line without its newline, bytes as signed chars, 32 bits.
  auto hashOf = [&](const std::string& text) {
    ClusterConfParser p(Write(text).c_str(), &opts_);
    ClusterConfEntry* e = p.GetNextEntry();
    // The marker cannot equal a real hash, which stays within 32 bits.
    return e != nullptr ? e->hash_ : ~0ull;
  };
  // Starting from 0, 'a' gives 97, the blank 97 * 31 + 32 = 3039 and '1' 3039 * 31 + 49 = 94258;
  // the value first passes 32 bits at the '3'.
  EXPECT_EQ(hashOf("a 1.2.3.4\n"), 2608477377ull);
  // A carriage return before the newline is left out of the hash, so both line endings give the
  // same value.
  EXPECT_EQ(hashOf("a 1.2.3.4\r\n"), 2608477377ull);
  // 0xE9 counts as -23; the sum wraps in 32 bits and is widened without sign.
  EXPECT_EQ(hashOf("\xE9 1.2.3.4\n"), 459680841ull);
}

// The calls depend on their order: each GetNextEntry continues where the previous one stopped, so
// a change in the fixture's lines shifts the expectations after it.
TEST_F(ClusterConfParserTest, Fixture) {
  ClusterConfParser p((kFixtures + "/clusters.conf").c_str(), &opts_);
  const uint32_t n1 = 0x0A010001, n2 = 0x0A010002;

  ClusterConfEntry* e = p.GetNextEntry();
  ExpectNodes(e, {{"node1", {n1}, 7222}, {"node2", {n2}, 7222}}, "my.cluster");
  EXPECT_STREQ(e->name_, "my.cluster");
  e = p.GetNextEntry();
  ExpectNodes(e, {{nullptr, {0x0A000001, 0x0A000002}, 5181}, {"nodeA", {0x0A010101}, 7222}}, "second");
  EXPECT_STREQ(e->name_, "second.cluster");
  e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "#leading.blank");
  e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "tab.cluster\t10.0.0.5");
  EXPECT_EQ(e->vec_->size(), 1u);
  // 5000 characters, read whole: 128 of its 130 nodes and the option after them.
  e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "big.cluster");
  EXPECT_EQ(e->vec_->size(), 128u);
  e = p.GetNextEntry();  // conflict.cluster has an invalid option
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "last.cluster");
  EXPECT_EQ(p.GetNextEntry(), nullptr);
  // Reaching the end is a lasting state: a further call returns null again instead of starting
  // over.
  EXPECT_EQ(p.GetNextEntry(), nullptr);

  EXPECT_TRUE(opts_.IsSecurityEnabled("my.cluster"));
  EXPECT_EQ(opts_.GetIntValue("my.cluster", VeskHttpsPortKey), 8443);
  EXPECT_EQ(opts_.GetIntValue("big.cluster", UseKerberoseKey), 0);
  EXPECT_FALSE(opts_.IsSecurityEnabled("second.cluster"));
  EXPECT_FALSE(opts_.IsSecurityEnabled("conflict.cluster"));

  // Rewinding calls: comments and invalid lines before the first valid one are passed over.
  EXPECT_STREQ(p.GetDefaultClusterName(), "my.cluster");
  // The search ignores case, and the entry carries the name as the file spells it.
  e = p.FindEntry("MY.CLUSTER");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "my.cluster");
  e = p.FindEntry("Last.Cluster");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "last.cluster");
  // Lines that give no entry in sequence, through a bad option or as a comment, cannot be found by
  // name either.
  EXPECT_EQ(p.FindEntry("invalid.cluster"), nullptr);
  EXPECT_EQ(p.FindEntry("first.commented"), nullptr);
  EXPECT_EQ(p.FindEntry(nullptr), nullptr);
  // GetNextEntry goes on from where FindEntry stopped.
  ASSERT_NE(p.FindEntry("second.cluster"), nullptr);
  e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "#leading.blank");
}

// The long line is not skipped like an invalid one: reading stops there, and what follows it stays
// out of reach.
TEST_F(ClusterConfParserTest, OverLongLineEndsTheReadingUntilRewind) {
  ClusterConfParser p((kFixtures + "/toolong.conf").c_str(), &opts_);
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "first.cluster");
  EXPECT_EQ(p.GetNextEntry(), nullptr);
  EXPECT_EQ(p.GetNextEntry(), nullptr);  // the rest of the long line is not a line
  // FindEntry starts from the beginning but stops at the same long line, so a cluster after it is
  // not found. The next call shows that the entry before it can still be read.
  EXPECT_EQ(p.FindEntry("after.cluster"), nullptr);
  EXPECT_STREQ(p.GetDefaultClusterName(), "first.cluster");
}

// With its newline counted, 32764 bytes is the longest line read and 32765 the shortest refused.
// The smaller lengths check that a line is neither cut nor joined to the next one.
TEST_F(ClusterConfParserTest, LineLengthsAroundEveryBufferSize) {
  // Each length counts the newline; the file is always larger than 4096 bytes.
  const std::string tail = "after 10.0.0.2\n" + std::string(4096, '#') + "\n";
  struct Case {
    size_t length;
    bool read;
  } cases[] = {
      {4095, true}, {4096, true}, {4097, true}, {8190, true}, {8191, true}, {16381, true},
      {16382, true}, {32763, true}, {32764, true}, {32765, false}, {40000, false},
  };
  for (const Case& c : cases) {
    std::string line = "c 10.0.0.1 ";
    // The prefix has 11 characters and the newline takes one, so a length of 4095 is filled up
    // with 4083 x characters.
    line += std::string(c.length - line.size() - 1, 'x') + "\n";
    ASSERT_EQ(line.size(), c.length);
    // The short first line moves the tested one to offset 15, so it does not start at the
    // beginning of the file.
    ClusterConfParser p(Write("first 10.0.0.3\n" + line + tail).c_str(), &opts_);
    ASSERT_NE(p.GetNextEntry(), nullptr);
    ClusterConfEntry* e = p.GetNextEntry();
    if (!c.read) {
      // Null although a valid line follows: the reading has ended.
      EXPECT_EQ(e, nullptr) << c.length;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.length;
    EXPECT_STREQ(e->name_, "c");
    EXPECT_EQ(e->vec_->size(), 1u) << c.length;  // the unresolvable x... token is dropped
    // Finding the next line intact shows that the read position after the long line is exact.
    e = p.GetNextEntry();
    ASSERT_NE(e, nullptr) << c.length;
    EXPECT_STREQ(e->name_, "after");
  }
}

TEST_F(ClusterConfParserTest, UnterminatedLastLineIsDroppedInSmallAndLargeFiles) {
  // No padding leaves an empty second line in a tiny file; 6000 characters make it a comment and
  // take the file past 4096 bytes. The unfinished last line is dropped in both.
  for (size_t pad : {0, 6000}) {
    std::string text = "first 10.0.0.1\n" + std::string(pad, '#') + "\nlast 10.0.0.2";
    ClusterConfParser p(Write(text).c_str(), &opts_);
    ClusterConfEntry* e = p.GetNextEntry();
    ASSERT_NE(e, nullptr) << pad;
    EXPECT_STREQ(e->name_, "first");
    EXPECT_EQ(p.GetNextEntry(), nullptr) << pad;
  }
}

TEST_F(ClusterConfParserTest, OptionsReachTheStore) {
  ClusterConfParser p(Write("opts.only secure=true\nC1 secure=TRUE 10.0.0.1\nplain 10.0.0.2\n").c_str(),
                      &opts_);
  // Constructing the parser does not mark the options as parsed; that comes with reading entries.
  EXPECT_FALSE(opts_.IsParsingDone());
  // Passes over "opts.only", which has no nodes, and returns the second line.
  ClusterConfEntry* e = p.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name_, "C1");
  // A line without nodes is skipped, but its options stay recorded.
  EXPECT_TRUE(opts_.IsSecurityEnabled("opts.only"));
  // Names compare ignoring case, as FindEntry does: however the cluster is spelled
  // it is secure.
  EXPECT_TRUE(opts_.IsSecurityEnabled("c1"));
  EXPECT_STREQ(p.FindEntry("c1")->name_, "C1");
  EXPECT_TRUE(opts_.IsSecurityEnabled(p.FindEntry("c1")->name_));
  EXPECT_FALSE(opts_.IsSecurityEnabled("plain"));

  // Reading the file again meets the first reading's records: equal values pass,
  // a changed one drops its line.
  ClusterConfParser again(Write("C1 secure=true 10.0.0.1\nc1 secure=false 10.0.0.9\n", "second.conf").c_str(),
                          &opts_);
  ::testing::internal::CaptureStderr();
  e = again.GetNextEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e->vec_)[0]->ips_[0], 0x0A000001u);
  // The second line asks for false where true is recorded for the same cluster in another
  // spelling, so it is dropped and no entry is left.
  EXPECT_EQ(again.GetNextEntry(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Invalid Option, record already found, cannot override secure=false for cluster: c1\n");
  EXPECT_TRUE(opts_.IsSecurityEnabled("C1"));
}

// Until a line with nodes has been read, an option that was not set gives -1; after that it gives
// its default, here 7443.
TEST_F(ClusterConfParserTest, ANodeLineMarksTheOptionsParsed) {
  ClusterConfParser p(Write("c 10.0.0.1\n").c_str(), &opts_);
  EXPECT_EQ(opts_.GetIntValue("c", VeskHttpsPortKey), -1);
  ASSERT_NE(p.GetNextEntry(), nullptr);
  EXPECT_TRUE(opts_.IsParsingDone());
  EXPECT_EQ(opts_.GetIntValue("c", VeskHttpsPortKey), 7443);
}

// Without a store of its own the parser records options in the Security object's.
TEST_F(ClusterConfParserTest, OptionsOfTheProcessLiveInTheSecurityObject) {
  // The options recorded here outlive the test, so it uses cluster names that no other test in the
  // file uses.
  ClusterConfParser p(Write("Proc.Cluster secure=true 10.0.0.1\nproc.plain 10.0.0.2\n").c_str());
  ASSERT_NE(p.FindEntry("PROC.CLUSTER"), nullptr);
  Security* security = Security::GetSecurityInstance();
  EXPECT_TRUE(security->IsSecurityEnabled("proc.cluster"));
  EXPECT_TRUE(security->DataSecurityOn("PROC.CLUSTER"));
  EXPECT_FALSE(security->IsSecurityEnabled("proc.plain"));
  // Compares addresses: both accessors must reach the same store, not equal copies.
  EXPECT_EQ(&ProcessClusterOptions(), &security->GetClusterOptions());

  char name[] = "proc.other";
  char token[] = "veskHttpsPort=9443";
  EXPECT_EQ(ParseClusterOptions(name, token), 0);
  EXPECT_EQ(security->GetClusterOptions().GetIntValue("proc.other", VeskHttpsPortKey), 9443);
  SetClusterConfParsingDone();
  EXPECT_TRUE(security->GetClusterOptions().IsParsingDone());
}

// A null path makes the parser read conf/qorv-clusters.conf under the directory that QORV_HOME
// names.
TEST_F(ClusterConfParserTest, DefaultPathUnderTheInstallDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/conf").c_str(), 0755), 0);
  Write("home.cluster 10.0.0.1\n", "conf/qorv-clusters.conf");
  const char* old = getenv("QORV_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards old only
  // tells whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  setenv("QORV_HOME", dir_.c_str(), 1);
  {
    ClusterConfParser p(nullptr, &opts_);
    EXPECT_STREQ(p.GetDefaultClusterName(), "home.cluster");
  }
  // An unset variable is removed again rather than set to an empty string, which getenv would
  // report differently.
  if (old != nullptr) {
    setenv("QORV_HOME", saved.c_str(), 1);
  } else {
    unsetenv("QORV_HOME");
  }
}

// A file that cannot be opened is reported on standard output by the constructor. The parser stays
// usable, and its three reading calls return null.
TEST_F(ClusterConfParserTest, MissingFileGivesNoEntries) {
  const std::string path = dir_ + "/absent.conf";
  ::testing::internal::CaptureStdout();
  ClusterConfParser p(path.c_str(), &opts_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error opening " + path + ", err=No such file or directory\n");
  EXPECT_EQ(p.GetNextEntry(), nullptr);
  EXPECT_EQ(p.GetDefaultClusterName(), nullptr);
  EXPECT_EQ(p.FindEntry("c"), nullptr);
}

}  // namespace
}  // namespace qorv::fs
