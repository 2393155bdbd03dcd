// The exports file and the export table in process: what each kind of line makes (paths,
// walk paths, ids, rules, host lists), what is refused and said, how the lists are installed
// and refreshed while old exports are still held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/nfsd/Exports.h"
#include "fs/nfsd/Shareway.h"
#include "nfsd/nfsd_env.h"

namespace qorv::fs {
namespace {

using test::InstallDir;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

class ExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ServerInProcess(); }

  void SetUp() override { test::TakeRingText(); }

  // Installs the exports text as start-up does the first time and a refresh later.
  void Install(const std::string& text) {
    test::InstallExports(home_, text);
    ring_ = test::TakeRingText();
  }

  // The mount paths the EXPORT reply lists, in order.
  static std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const exportnode* n = exportsList_; n != nullptr; n = n->ex_next) out.push_back(n->ex_dir);
    return out;
  }
  static std::vector<std::string> HostsOf(const Export* e) {
    std::vector<std::string> out;
    for (const groupnode* g = e->expNode_->ex_groups; g != nullptr; g = g->gr_next) {
      out.push_back(g->gr_name);
    }
    return out;
  }
  static Export* At(const char* path) { return mountEntries_->Lookup(path); }
  bool Said(const std::string& text) const { return ring_.find(text) != std::string::npos; }

  InstallDir home_{test::kThreeClusters};
  std::string ring_;
};

TEST_F(ExportsTest, RootLineMakesOneExportPerCluster) {
  Install("/qorv\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/qorv", "/qorv/abc", "/qorv/c1", "/qorv/c2"}));
  for (const char* path : {"/qorv", "/qorv/abc", "/qorv/c1", "/qorv/c2"}) {
    const Export* e = At(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(HostsOf(e), std::vector<std::string>{"127.0.0.1"}) << path;
    const ExportInfo* r = e->expInfo_;
    ASSERT_NE(r, nullptr) << path;
    EXPECT_EQ(r->next, nullptr) << "one rule";
    EXPECT_EQ(r->flags, 0u) << "read-write, root not squashed";
    EXPECT_EQ(r->id_uid, 65534u);
    EXPECT_EQ(r->id_gid, 65534u);
    EXPECT_EQ(r->ipAddr, 0x7F000001u);
    EXPECT_EQ(r->mask, 0xFFFFFFFFu);
    EXPECT_EQ(e->pathToWalk_, nullptr) << path;
    EXPECT_EQ(e->Id(), ExportIdOf(path)) << path;
    EXPECT_EQ(e->Id() % 256, 0u);
    EXPECT_EQ(shareway_->GetExport(e->Id()), e);
  }
  EXPECT_STREQ(At("/qorv")->cHolder_->name_, "abc") << "the root's cluster is the default one";
  EXPECT_STREQ(At("/qorv/c1")->cHolder_->name_, "c1");
  EXPECT_EQ(shareway_->slashQorvAttrs_.nlink(), 5u) << "2 plus the clusters";

  // Every node of c1 maps to the export's id (its lowest address and port).
  const Export* c1 = At("/qorv/c1");
  ASSERT_EQ(c1->cHolder_->wIndex_, 2);
  EXPECT_EQ(c1->cHolder_->veskInfos_[1].numIps, 2);
  EXPECT_EQ(c1->cHolder_->veskInfos_[1].port, 5181);
  EXPECT_EQ(Shareway::GetClusterID(uint64_t{Ip(127, 0, 0, 23)} << 32 | 5181), c1->Id());
  EXPECT_EQ(Shareway::GetClusterID(uint64_t{Ip(127, 0, 0, 22)} << 32 | 7222), c1->Id());
  EXPECT_EQ(Shareway::GetClusterID(uint64_t{Ip(127, 0, 0, 99)} << 32 | 7222), 0u);
  ASSERT_NE(Shareway::GetFirstClusterInfo(), nullptr);
  EXPECT_STREQ(Shareway::GetFirstClusterInfo()->name_, "abc") << "the first per-cluster export";

  // Only this host is admitted.
  EXPECT_EQ(Shareway::GetExport("/qorv/c2", 0x7F000001u), At("/qorv/c2"));
  EXPECT_EQ(Shareway::GetExport("/qorv/c2", Ip(10, 1, 2, 3)), nullptr);
  EXPECT_NE(test::TakeRingText().find("No entry found for: 10.1.2.3"), std::string::npos);
  EXPECT_NE(test::TestLogText().find("Export info: /qorv"), std::string::npos);

  // A node maps to every export of its cluster, so that news about it reaches each.
  Install("/qorv/c1\n/qorv/c1/a\n");
  const ExportIdList* ids = Shareway::GetClusterIDs(uint64_t{Ip(127, 0, 0, 22)} << 32 | 7222);
  ASSERT_NE(ids, nullptr);
  for (const char* path : {"/qorv/c1", "/qorv/c1/a"}) {
    EXPECT_NE(std::find(ids->ids.begin(), ids->ids.end(), ExportIdOf(path)), ids->ids.end())
        << path;
  }
}

// One line each: the export it makes (mount path, walk path, id key), or what refuses it.
TEST_F(ExportsTest, LinesAndWhatTheyMake) {
  struct Case {
    const char* line;
    const char* mountPath;  // null: no export
    const char* walk;       // null: a whole cluster
    const char* idKey;
    const char* said;  // a line of the trace, or empty
  } cases[] = {
      {"/qorv//c1///a//b/ 127.0.0.1(rw)", "/qorv/c1/a/b", "/a/b", "/qorv/c1/a/b", ""},
      {"/qorv/C1/Data", "/qorv/C1/Data", "/Data", "/qorv/C1/Data", ""},
      {"/QORV", "/QORV", nullptr, "/QORV", ""},
      {"/QORV/c1/x", nullptr, nullptr, nullptr,
       "Syntax error: Not starting with /qorv. skipping invalid line: /QORV/c1/x"},
      {"/qorv/c1/dir /alias// 127.0.0.1(ro)", "/alias", "/dir", "/alias/qorv/c1/dir", ""},
      {"/qorv/nosuch", nullptr, nullptr, nullptr,
       "Syntax error: Not starting with /qorv. skipping invalid line: /qorv/nosuch"},
      {"/other/c1", nullptr, nullptr, nullptr, "Syntax error: Not starting with /qorv."},
      {"qorv/c1", nullptr, nullptr, nullptr, "Syntax error: Not starting with /qorv."},
      {"   # not a comment", nullptr, nullptr, nullptr,
       "Syntax error: Not starting with /qorv. skipping invalid line: #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Install(std::string(c.line) + "\n");
    if (c.mountPath == nullptr) {
      EXPECT_TRUE(Listed().empty());
    } else {
      ASSERT_FALSE(Listed().empty());
      EXPECT_EQ(Listed()[0], c.mountPath) << "(a root line lists its clusters after it)";
      const Export* e = At(c.mountPath);
      ASSERT_NE(e, nullptr);
      if (c.walk == nullptr) {
        EXPECT_EQ(e->pathToWalk_, nullptr);
      } else {
        EXPECT_STREQ(e->pathToWalk_, c.walk);
      }
      EXPECT_EQ(e->Id(), ExportIdOf(c.idKey));
    }
    if (c.said[0] != '\0') {
      EXPECT_TRUE(Said(c.said)) << ring_;
    }
  }
}

TEST_F(ExportsTest, RulesFromOptions) {
  struct Case {
    const char* rules;
    int count;  // rules made
    uint32_t flags, uid, gid;
    std::vector<std::string> hosts;
    const char* said;
  } cases[] = {
      {"127.0.0.1(ro,all_squash,anonuid=500)", 1, ExportReadOnly | ExportAllSquash, 500, 65534,
       {"127.0.0.1"}, ""},
      {"127.0.0.1(RO,Root_Squash,anongid=7)", 1, ExportReadOnly | ExportRootSquash, 65534, 7,
       {"127.0.0.1"}, ""},
      // Flags add up: "rw" does not undo "ro".
      {"127.0.0.1(ro,rw,no_root_squash)", 1, ExportReadOnly, 65534, 65534, {"127.0.0.1"}, ""},
      {"127.0.0.1(insecure,secure)", 1, ExportInsecure, 65534, 65534, {"127.0.0.1"}, ""},
      {"127.0.0.1(rw,frobnicate)", 1, 0, 65534, 65534, {"127.0.0.1"}, "Unknown option: frobnicate"},
      {"127.0.0.1", 1, 0, 65534, 65534, {"127.0.0.1"}, ""},
      {"127.0.0.1(anonuid=-2)", 1, 0, 4294967294u, 65534, {"127.0.0.1"}, ""},
      // Host "*": listed, but it admits nobody.
      {"(rw)", 0, 0, 0, 0, {"127.0.0.1"}, "Error parsing export entry for host *"},
      {"*(rw)", 0, 0, 0, 0, {"127.0.0.1"}, "Error parsing export entry for host *"},
      {"10.0.0.1(rw)", 0, 0, 0, 0, {}, "Error adding the export entry for host 10.0.0.1"},
      {"client.example(rw)", 0, 0, 0, 0, {}, "Error parsing export entry for host client.example"},
      // Options that cannot be trusted to say what was meant make no rule at all.
      {"127.0.0.1(ro", 0, 0, 0, 0, {"127.0.0.1"}, "without a closing parenthesis refused: ro"},
      {"127.0.0.1(anonuid=abc)", 0, 0, 0, 0, {"127.0.0.1"}, "anonuid=abc refused"},
      {"127.0.0.1(anongid=)", 0, 0, 0, 0, {"127.0.0.1"}, "anongid= refused"},
      {"127.0.0.1(anonuid=5x)", 0, 0, 0, 0, {"127.0.0.1"}, "anonuid=5x refused"},
      // Two rules in order; the host list front-inserts.
      {"127.0.0.1(ro) 127.0.0.1(rw)", 2, ExportReadOnly, 65534, 65534,
       {"127.0.0.1", "127.0.0.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    Install(std::string("/qorv/c2 ") + c.rules + "\n");
    const Export* e = At("/qorv/c2");
    ASSERT_NE(e, nullptr) << "the export exists whatever its rules";
    int n = 0;
    for (const ExportInfo* r = e->expInfo_; r != nullptr; r = r->next) ++n;
    EXPECT_EQ(n, c.count);
    if (c.count > 0) {
      EXPECT_EQ(e->expInfo_->flags, c.flags);
      EXPECT_EQ(e->expInfo_->id_uid, c.uid);
      EXPECT_EQ(e->expInfo_->id_gid, c.gid);
    } else {
      EXPECT_EQ(Shareway::GetExport("/qorv/c2", 0x7F000001u), nullptr) << "nobody is admitted";
    }
    EXPECT_EQ(HostsOf(e), c.hosts);
    if (c.said[0] != '\0') {
      EXPECT_TRUE(Said(c.said)) << ring_;
    }
  }
}

TEST_F(ExportsTest, LineLengthsCommentsAndLineEnds) {
  // 8189 characters are taken, 8190 are refused whole; the next line is read either way.
  const std::string longest = "/qorv/c1" + std::string(8189 - 8, ' ');
  const std::string tooLong = "/qorv/abc" + std::string(8190 - 9, '\t');
  ASSERT_EQ(longest.size(), 8189u);
  ASSERT_EQ(tooLong.size(), 8190u);
  Install("# a comment\n\n" + longest + "\n" + tooLong + "\n/qorv/c2\r\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/qorv/c1", "/qorv/c2"}));
  EXPECT_TRUE(Said("Error: Path too long: /qorv/abc")) << ring_;

  // A last line without its line end is read whole.
  Install("/qorv/c1\n/qorv/c2");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/qorv/c1", "/qorv/c2"}));

  // Path and alias lengths.
  Install("/qorv/c1/" + std::string(245, 'p') + "\n");  // 254 characters
  EXPECT_EQ(Listed().size(), 1u);
  Install("/qorv/c1/" + std::string(246, 'p') + "\n");
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Said("[Export path too long] skipping invalid line")) << ring_;
  Install("/qorv/c1 /" + std::string(254, 'a') + "\n/qorv/c2\n");
  EXPECT_EQ(Listed(), std::vector<std::string>{"/qorv/c2"});
  EXPECT_TRUE(Said("SetTheMountPath: [Export path too long] skipping invalid mount point")) << ring_;
  EXPECT_TRUE(Said("ParseExportOptions returned false skipping invalid line: /qorv/c1 /aaa"));
}

TEST_F(ExportsTest, ConflictsLaterLinesWin) {
  Install("/qorv/c1/a 127.0.0.1(ro)\n/qorv/c1/a 127.0.0.1(rw)\n");
  EXPECT_EQ(Listed(), std::vector<std::string>{"/qorv/c1/a"}) << "the first is purged";
  EXPECT_EQ(At("/qorv/c1/a")->expInfo_->flags, 0u);
  EXPECT_TRUE(Said("Conflict, path in QorvFS = /a, mount path = /qorv/c1/a discarded")) << ring_;

  // A second root line makes no second set of cluster exports, but displaces the first root.
  Install("/qorv 127.0.0.1(ro)\n/qorv\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/qorv", "/qorv/abc", "/qorv/c1", "/qorv/c2"}));
  EXPECT_NE(test::TestLogText().find("Duplicate /qorv entry: ignored"), std::string::npos);
  EXPECT_EQ(At("/qorv")->expInfo_->flags, 0u);
  EXPECT_TRUE(Said("Conflict, path in QorvFS = (nil), mount path = /qorv discarded")) << ring_;
  EXPECT_EQ(At("/qorv/c1")->expInfo_->flags, ExportReadOnly) << "rules of the first root line";

  // A cluster line of its own for a path that a root line also makes: the per-cluster export
  // (installed after the line exports) wins.
  Install("/qorv/c2 127.0.0.1(ro)\n/qorv\n");
  EXPECT_EQ(At("/qorv/c2")->expInfo_->flags, 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/qorv", "/qorv/abc", "/qorv/c1", "/qorv/c2"}));

  // Two different paths whose ids are equal: the second is refused, since the handles of the
  // two could not be told apart.
  std::map<uint32_t, std::string> seen;
  std::string first, second;
  for (int i = 0; second.empty(); ++i) {
    const std::string p = "/qorv/c1/p" + std::to_string(i);
    auto [it, fresh] = seen.emplace(ExportIdOf(p.c_str()), p);
    if (!fresh) {
      first = it->second;
      second = p;
    }
  }
  Install(first + "\n" + second + "\n");
  EXPECT_EQ(Listed(), std::vector<std::string>{first});
  EXPECT_TRUE(Said("Export " + second + " refused: export " + first + " has its id")) << ring_;
}

TEST_F(ExportsTest, BadClusterData) {
  // A cluster file without valid lines: a root line (and every cluster path) is dropped.
  home_.Write("conf/qorv-clusters.conf", "# nothing\nnodes.less\n");
  Install("/qorv\n/qorv/c1\n");
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(shareway_->slashQorvAttrs_.nlink(), 2u);
  // No cluster file at all.
  unlink(home_.Path("conf/qorv-clusters.conf").c_str());
  Install("/qorv\n");
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Shareway::GetFirstClusterInfo(), nullptr);
  // No exports file: nothing can be mounted.
  home_.Write("conf/qorv-clusters.conf", test::kThreeClusters);
  unlink(home_.Exports().c_str());
  exportsFile_ = home_.Exports();
  Shareway::RefreshExports();
  EXPECT_TRUE(Listed().empty());
  EXPECT_NE(test::TakeRingText().find("Error opening exports file: " + home_.Exports()),
            std::string::npos);
}

// A refresh replaces the table; an export still held (a MNT waiting, a cache entry) lives on
// until its holder lets it go, and a holder is re-pointed at the export of the same path.
TEST_F(ExportsTest, RefreshKeepsHeldExportsAndRepointsThem) {
  Install("/qorv/c1/a 127.0.0.1(ro)\n/qorv/c2\n");
  Export* walked = At("/qorv/c1/a");
  Export* whole = At("/qorv/c2");
  walked->Hold();
  whole->Hold();
  whole->Hold();  // two holders
  shareway_->slashQorvAttrs_.mutable_mtime()->set_sec(1);
  Install("/qorv/c1/a 127.0.0.1(rw)\n/qorv/c2\n");
  EXPECT_GE(shareway_->slashQorvAttrs_.mtime().sec(), static_cast<uint32_t>(time(nullptr)) - 5)
      << "a refresh dates the /qorv directory";
  EXPECT_NE(At("/qorv/c1/a"), walked) << "a new export object";
  EXPECT_STREQ(walked->MountPath(), "/qorv/c1/a") << "the old one is still whole";
  EXPECT_EQ(walked->expInfo_->flags, ExportReadOnly);

  Export* now = RepointExport(walked);
  EXPECT_EQ(now, At("/qorv/c1/a")) << "same path inside the same cluster";
  EXPECT_EQ(RepointExport(whole), nullptr) << "a whole-cluster holder looks its export up again";
  Export::Release(now);
  // The last holder of an export no longer installed frees it (checked under ASan).
  Export::Release(whole);
}

// The timer's refresh acts only when the file's modification time moved forward.
TEST_F(ExportsTest, TimerRefreshesOnlyAModifiedFile) {
  Install("/qorv/c1\n");
  struct stat st;
  ASSERT_EQ(stat(home_.Exports().c_str(), &st), 0);
  home_.Write("conf/exports", "/qorv/c2\n");
  struct utimbuf same = {st.st_mtime, st.st_mtime};
  ASSERT_EQ(utime(home_.Exports().c_str(), &same), 0);
  AutoRefreshExportsOnce();
  EXPECT_EQ(Listed(), std::vector<std::string>{"/qorv/c1"}) << "the file's time did not move";
  struct utimbuf later = {st.st_mtime + 100, st.st_mtime + 100};
  ASSERT_EQ(utime(home_.Exports().c_str(), &later), 0);
  AutoRefreshExportsOnce();
  EXPECT_EQ(Listed(), std::vector<std::string>{"/qorv/c2"});
  EXPECT_FALSE(Shareway::ExportFileIsModified()) << "seen once";
}

TEST(ExportsText, SqueezeAndLineHash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/qorv//c1///a/", "/qorv/c1/a"}, {"///", "/"}, {"/", "/"}, {"", ""},
               {"a//b", "a/b"}, {"/qorv", "/qorv"}};
  for (const Case& c : cases) EXPECT_EQ(CopyAndSqueeze(c.in), c.out) << c.in;
  // h = h * 31 + c over signed characters, in 32 bits.
  EXPECT_EQ(ExportLineHash("ab"), 97u * 31 + 98);
  EXPECT_EQ(ExportLineHash("\xff"), 0xFFFFFFFFu);
  EXPECT_EQ(ExportLineHash(""), 0u);
}

}  // namespace
}  // namespace qorv::fs
