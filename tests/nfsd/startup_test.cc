// Start-up rules that need no process of their own: the command line, the RPC server count,
// the number of ONC contexts, the pid file and the port-mapper command words.
#include <climits>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/nfsd/HandlePool.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/PortMapper.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/StartupOptions.h"

namespace qorv::fs {
namespace {

// Builds an argument vector as main would get it: program name first, a closing null that the
// count leaves out. The list is taken by value because argv needs writable char pointers, and
// those pointers stay good only while these strings live, that is until the call returns. The
// error text is dropped, so callers judge by the result alone.
ParseResult Parse(std::vector<std::string> words, StartupOptions* opts) {
  std::vector<char*> argv;
  static std::string self = "tetherd";
  argv.push_back(self.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string error;
  return ParseStartupOptions(static_cast<int>(argv.size()) - 1, argv.data(), opts, &error);
}

TEST(StartupOptionsTest, OptionsAndTheirValues) {
  StartupOptions o;
  o.logLevel = 1;  // from the configuration; "-l" overrides it
  // "-d" and "-n" take no value; each turns off a setting that is on by default. The other words
  // come in pairs, so "-n" sitting just before "-p" also shows that it does not swallow the next
  // word.
  ASSERT_EQ(Parse({"-d", "-f", "/x/exports", "-l", "Warning", "-m", "19998", "-M", "19997", "-n",
                   "-p", "12049"},
                  &o),
            ParseResult::Ok);
  EXPECT_FALSE(o.detach);
  EXPECT_EQ(o.exportsFile, "/x/exports");
  EXPECT_EQ(o.logLevel, 2);
  EXPECT_EQ(o.mgmtPort, 19998);
  EXPECT_EQ(o.monitorPort, 19997);
  EXPECT_FALSE(o.sendStats);
  EXPECT_EQ(o.nfsPort, 12049);

  // With no words, argc is 1 and what remains are the defaults.
  StartupOptions d;
  ASSERT_EQ(Parse({}, &d), ParseResult::Ok);
  EXPECT_TRUE(d.detach);
  EXPECT_TRUE(d.sendStats);
  EXPECT_EQ(d.nfsPort, 2049);
  EXPECT_EQ(d.mgmtPort, 9998);
  EXPECT_EQ(d.monitorPort, 9997);
}

TEST(StartupOptionsTest, UsageAndBadPorts) {
  // A port must be a whole decimal word from 1 to 65535, hence both edges and their neighbours 0
  // and 65536, and "99x" for trailing characters. A missing value is a usage error, while an empty
  // one is present and so counts as a bad port.
  const struct {
    std::vector<std::string> words;
    ParseResult want;
  } cases[] = {
      {{"-h"}, ParseResult::Usage},          {{"-o"}, ParseResult::Usage},
      {{"-x"}, ParseResult::Usage},          {{"-p"}, ParseResult::Usage},  // no value
      {{"-p", "0"}, ParseResult::BadPort},   {{"-p", "65536"}, ParseResult::BadPort},
      {{"-m", "-1"}, ParseResult::BadPort},  {{"-M", "99x"}, ParseResult::BadPort},
      {{"-p", ""}, ParseResult::BadPort},    {{"-p", "65535"}, ParseResult::Ok},
      {{"-p", "1"}, ParseResult::Ok},
  };
  for (const auto& c : cases) {
    StartupOptions o;
    EXPECT_EQ(Parse(c.words, &o), c.want) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
  }
  const std::string usage = UsageText("/opt/qorv/bin/tetherd");
  // rfind from position 0 can match only at the start, so this is a prefix test: the program path
  // must be echoed as it was given.
  EXPECT_EQ(usage.rfind("Usage: /opt/qorv/bin/tetherd [-d] [-p port] [-m mgmt_port] [-f exports "
                        "file] [-l log_level]\n",
                        0),
            0u);
  EXPECT_NE(usage.find("[default=<install_dir>/conf/exports]"), std::string::npos);
  EXPECT_NE(usage.find("NFS/mount requests [default=2049]"), std::string::npos);
  EXPECT_NE(usage.find("NFS Management requests [default=9998]"), std::string::npos);
  EXPECT_NE(usage.find("NFS monitor [default=9997]"), std::string::npos);
}

TEST(StartupOptionsTest, LevelWordsAndServerCount) {
  // The known words appear in differing letter case; an unknown or empty word gives 0 instead of
  // an error.
  const struct {
    const char* text;
    int level;
  } levels[] = {{"debug", 4}, {"INFO", 3}, {"Warning", 2}, {"error", 1}, {"verbose", 0},
                {"", 0}};
  for (const auto& l : levels) EXPECT_EQ(LogLevelFromText(l.text), l.level) << l.text;

  // Counts of 0 to 4 pass through unchanged, 0 included. Outside that range, as with 5 or -1, the
  // count falls back to 1 and the flag reports it.
  const struct {
    int configured;
    int servers;
    bool beyond;
  } counts[] = {{0, 0, false}, {2, 2, false}, {4, 4, false}, {5, 1, true}, {-1, 1, true}};
  for (const auto& c : counts) {
    bool beyond = false;
    EXPECT_EQ(RpcServerCount(c.configured, &beyond), c.servers) << c.configured;
    EXPECT_EQ(beyond, c.beyond) << c.configured;
  }
}

TEST(OncPoolsTest, ContextCountFromHeapSize) {
  constexpr uint64_t kBig = uint64_t{64} << 30;  // 64 GiB: no cut
  // Contexts grow in proportion to the heap and are rounded down: about 5.395 per MB gives 172 for
  // 32 MB, 2762 for 512 MB and 22099 for 4096 MB. The 32 MB minimum also catches text that is no
  // number. An oversized number saturates at the largest signed 64-bit value and is then cut to
  // half of memory, 4096 MB on an 8 GiB host. The lines are compared in order: the value found,
  // then the correction.
  const struct {
    const char* env;
    uint64_t phys;
    uint32_t contexts;
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, kBig, 2762, {"using default NFS_HEAPSIZE: 512 MB"}},
      {"32", kBig, 172, {"found NFS_HEAPSIZE env var: 32"}},
      {"31", kBig, 172,
       {"found NFS_HEAPSIZE env var: 31", "specified NFS_HEAPSIZE less than min, using 32 MB"}},
      {"1024", kBig, 5524, {"found NFS_HEAPSIZE env var: 1024"}},
      {"4096", kBig, 22099, {"found NFS_HEAPSIZE env var: 4096"}},
      {"lots", kBig, 172,
       {"found NFS_HEAPSIZE env var: lots", "specified NFS_HEAPSIZE less than min, using 32 MB"}},
      {"-5", kBig, 172,
       {"found NFS_HEAPSIZE env var: -5", "specified NFS_HEAPSIZE less than min, using 32 MB"}},
      // A host of 1 GiB: at most 512 MB is asked for.
      {"4096", uint64_t{1} << 30, 2762,
       {"found NFS_HEAPSIZE env var: 4096",
        "NFS_HEAPSIZE of 4096 MB is more than half of physical memory, using 512 MB"}},
      {"99999999999999999999", uint64_t{8} << 30, 22099,
       {"found NFS_HEAPSIZE env var: 99999999999999999999",
        "NFS_HEAPSIZE of 9223372036854775807 MB is more than half of physical memory, using "
        "4096 MB"}},
  };
  for (const auto& c : cases) {
    const OncContextCount n = ComputeOncContextCount(c.env, c.phys);
    // The variable's text is null when unset, and a null char pointer must not be streamed, hence
    // the substitute word.
    EXPECT_EQ(n.contexts, c.contexts) << (c.env ? c.env : "unset");
    EXPECT_EQ(n.lines, c.lines) << (c.env ? c.env : "unset");
  }
}

TEST(PidFileTest, TruncatesAnOlderLongerFileAndIsPrivate) {
  char tmpl[] = "/tmp/pidfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/tetherd.pid";
  {
    // The inner scope closes the stream, so the long old content is on disk before the pid file is
    // written over it.
    std::ofstream old(path);
    old << "1234567890\nleft over\n";
  }
  // The mode given when opening a file applies only if the file is created. Widening the old file
  // first means the 0600 checked below has to be set on an existing file too.
  chmod(path.c_str(), 0666);
  const char* what = nullptr;
  int written = 0;
  ASSERT_EQ(WritePidFile(path.c_str(), 4242, &what, &written), 0);
  // Four digits and the newline.
  EXPECT_EQ(written, 5);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "4242\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path.c_str());

  // The parent directory does not exist, so the failure comes at the creating step, which the out
  // parameter names.
  EXPECT_NE(WritePidFile((std::string(tmpl) + "/missing/x.pid").c_str(), 1, &what, &written), 0);
  EXPECT_STREQ(what, "creating");
  rmdir(tmpl);
}

// The server detaches into "/", so relative install and exports paths are fixed beforehand.
TEST(StartupPathsTest, RelativePathsBecomeAbsolute) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsolutePath("inst/conf"), std::string(cwd) + "/inst/conf");
  EXPECT_EQ(AbsolutePath("/opt/qorv"), "/opt/qorv");
  // An empty path stays empty and does not turn into the working directory.
  EXPECT_EQ(AbsolutePath(""), "");
}

TEST(PortMapperTest, CommandWordsForRootAndOthers) {
  // The install directory and the root flag are remembered for the whole process and read by the
  // two word builders, so set-up must come before them and a later call replaces both.
  SetupPortMapperTool("/opt/qorv", true);
  EXPECT_EQ(PmapSetArgv(100003, 3, kProtoTcp, 2049),
            (std::vector<std::string>{"/opt/qorv/server/regport", "set", "100003", "3", "6",
                                      "2049"}));
  EXPECT_EQ(PmapUnsetArgv(100003, 3),
            (std::vector<std::string>{"/opt/qorv/server/regport", "unset", "100003", "3"}));
  // Without root, qorvexecute becomes the program and the tool's bare name its first argument; the
  // words after it are the same.
  SetupPortMapperTool("/opt/qorv", false);
  EXPECT_EQ(PmapSetArgv(100003, 3, kProtoTcp, 2049),
            (std::vector<std::string>{"/opt/qorv/server/qorvexecute", "regport", "set", "100003",
                                      "3", "6", "2049"}));
  EXPECT_EQ(PmapUnsetArgv(100005, 1),
            (std::vector<std::string>{"/opt/qorv/server/qorvexecute", "regport", "unset",
                                      "100005", "1"}));
}

// The words reach the tool as they are: no shell sees them.
TEST(PortMapperTest, RunsTheToolWithoutAShell) {
  char tmpl[] = "/tmp/regport-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out = dir + "/words";
  {
    // The stream must be closed before the script runs: its text has to be flushed, and Linux
    // refuses to execute a file that is open for writing.
    std::ofstream tool(dir + "/echo-args");
    // Brackets and one line per word make the word boundaries visible; exit code 3 cannot be
    // mistaken for success or for a failed start.
    tool << "#!/bin/sh\nfor w in \"$@\"; do echo \"[$w]\"; done > " << out << "\nexit 3\n";
  }
  chmod((dir + "/echo-args").c_str(), 0755);
  // A shell would run the touch and expand the substitution. Passed as plain words, both must come
  // out literally, and the file must not appear.
  const int status = RunAndWait({dir + "/echo-args", "set", "1; touch " + dir + "/pwned", "$(id)"});
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "[set]\n[1; touch " + dir + "/pwned]\n[$(id)]\n");
  EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
  // The result is a raw wait status with the exit code in its second byte, so a tool that cannot
  // be started shows as 127 after the shift.
  EXPECT_EQ(RunAndWait({dir + "/no-such-tool"}) >> 8, 127);
  unlink(out.c_str());
  unlink((dir + "/echo-args").c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace qorv::fs

namespace qorv::fs {
namespace {

// Has no link or flag of its own, so the working list and the in-use mark must be kept by the pool
// around it.
struct Item {
  int value;
};

// The pool template as the ONC front uses it: the bound, the working list (most recent first)
// and a slot returned twice.
TEST(HandlePoolTest, BoundWorkingListAndSecondReturn) {
  static HandlePool<Item> pool;  // pools live for the process; slots are never freed
  // At most 3 slots, 2 of them made up front, which is why two count as allocated before any is
  // taken.
  pool.Init(3, true, nullptr, 2);
  EXPECT_EQ(pool.NumAllocated(), 2u);
  Item* a = pool.GetBuffer();
  Item* b = pool.GetBuffer();
  Item* c = pool.GetBuffer();  // beyond the pre-fill, within the bound
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pool.NumAllocated(), 3u);
  // At the bound the pool returns null and neither grows nor waits.
  EXPECT_EQ(pool.GetBuffer(), nullptr);
  EXPECT_EQ(pool.FirstWorking(), c);
  EXPECT_EQ(HandlePool<Item>::NextWorking(c), b);
  // The list runs c, b, a; taking b out must join c to a.
  pool.FreeBuffer(b);  // from the middle of the list
  EXPECT_EQ(HandlePool<Item>::NextWorking(c), a);
  EXPECT_EQ(HandlePool<Item>::NextWorking(a), nullptr);
  EXPECT_EQ(pool.NumWorking(), 2u);
  EXPECT_EQ(pool.GetBuffer(), b);  // the free list is reused before anything is allocated
  EXPECT_EQ(pool.NumAllocated(), 3u);
  pool.FreeBuffer(a);
  // The death test runs the second return in a child process, so this pool is left intact and the
  // remaining slots can still be returned.
  EXPECT_DEATH(pool.FreeBuffer(a), "assertion failed: s->inUse");
  pool.FreeBuffer(b);
  pool.FreeBuffer(c);
  EXPECT_EQ(pool.FirstWorking(), nullptr);
}

}  // namespace
}  // namespace qorv::fs
