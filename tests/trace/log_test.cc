// Log::Init, the plain log, the level gate of the writers, the level text, the program tag,
// the NFS print-id and the write-out of the ring at exit and on a fatal assertion.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fs/common/trace/GTrace.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/log/Log.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

using test::kMarch4;
using test::ManualClock;
using test::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr FileId kFile = FileId::fs_nfsd_log_Log_cc;

test::TempDir* g_dir = nullptr;
pid_t g_dirOwner = 0;

// Children of death tests run the exit handlers too; only the test process removes the files.
void RemoveDir() {
  // A forked child inherits the value of g_dirOwner but has a pid of its own, so the comparison
  // fails there and the directory stays for the parent.
  if (getpid() == g_dirOwner) delete g_dir;
}

// Log::Init runs once per process; the tests of this file share its log file.
const std::string& LogPath() {
  // The first call does the set-up, so a test that uses the log calls LogPath even when it ignores
  // the result. This keeps tests working when they run alone or in another order.
  static const std::string path = [] {
    test::UseTimeZone("UTC");
    g_dir = new test::TempDir();
    g_dirOwner = getpid();
    atexit(RemoveDir);  // runs after the ring's own write-out, registered by Init
    std::string p = g_dir->Path("tetherd.log");
    // Init reports success as 1, whereas GTrace::Initialize returns 0.
    EXPECT_EQ(Log::Init("/opt/qorv/bin/tetherd", "NFSD", 3, true, p.c_str(), 1024), 1);
    return p;
  }();
  return path;
}

std::string Tag() { return "tetherd[" + std::to_string(getpid()) + "]"; }

// What the log file gained while fn ran.
template <class Fn>
std::string Appended(Fn fn) {
  // The file is shared, so its size before fn marks where the new text begins. If fn dumps the
  // ring, entries held from earlier tests would show up too, so such callers empty the ring first.
  size_t before = ReadFile(LogPath()).size();
  fn();
  return ReadFile(LogPath()).substr(before);
}

TEST(PlainLog, LineIsWrittenAtOnceWithTimeLevelTagAndSource) {
  LogPath();
  // The four digits after the comma are the microseconds divided by 100 and cut, not rounded:
  // 12345 gives 0123, and 999999 below gives 9999.
  ManualClock clock(kMarch4, 12345);
  EXPECT_EQ(Appended([] {
              Log::LogMsg("fs/nfsd/main.cc", 77, TraceLevel::Info, "listening on port %d", 2049);
            }),
            "2026-03-04 17:05:09,0123 INFO " + Tag() + " fs/nfsd/main.cc:77 listening on port 2049\n");
  ManualClock::Set(kMarch4 + 86400, 999999);
  EXPECT_EQ(Appended([] {
              Log::LogMsg("fs/nfsd/mount.cc", 5, TraceLevel::Err, "%s: %s (%zu)", "exports",
                          "missing ')'", size_t{3});
            }),
            "2026-03-05 17:05:09,9999 ERROR " + Tag() +
                " fs/nfsd/mount.cc:5 exports: missing ')' (3)\n");
}

TEST(PlainLog, RingEntriesWaitForADumpWhilePlainLinesDoNot) {
  LogPath();
  GT->GetMyGT()->Dump(true, true);
  ManualClock clock(kMarch4, 12345);
  GT->SetLevel(Module::NFSD, static_cast<int>(TraceLevel::Debug));
  std::string during = Appended([] {
    GT->Gtrace(kFile, 9, Module::NFSD, TraceLevel::Debug, 0, "held %d", 1);
    // This warning goes through LogMsg and leaves the ring alone, whereas a Warn entry in the ring
    // would bring the held entry out with it.
    Log::LogMsg("fs/nfsd/main.cc", 1, TraceLevel::Warn, "plain");
  });
  // The level belongs to the process-wide GT, so it goes back to Info; other tests expect Debug
  // entries to be dropped.
  GT->SetLevel(Module::NFSD, static_cast<int>(TraceLevel::Info));
  EXPECT_EQ(during, "2026-03-04 17:05:09,0123 WARN " + Tag() + " fs/nfsd/main.cc:1 plain\n");
  EXPECT_EQ(Appended([] { GT->GetMyGT()->Dump(true, true); }),
            "2026-03-04 17:05:09,0123 DEBUG " + Tag() + " fs/nfsd/log/Log.cc:9 0.0.0.0[0] held 1\n");
}

TEST(TraceLevels, InfoWritesInfoAndAboveAndDropsDebugWithoutTouchingArguments) {
  LogPath();
  GTraceSingleThread* ring = GT->GetMyGT();
  ring->Dump(true, true);
  // A dropped entry reads nothing: this pointer would fault if it were copied.
  const char* unreadable = reinterpret_cast<const char*>(16);
  GT->Gtrace(kFile, 1, Module::NFSD, TraceLevel::Debug, 0, "%s", unreadable);
  EXPECT_EQ(ring->UsedBytes(), 0u);
  std::string out = Appended([&] {
    uint32_t used = 0;
    for (TraceLevel l : {TraceLevel::Info, TraceLevel::Warn, TraceLevel::Err}) {
      // Warn and Err write out what the ring holds but leave it there, so the used size grows for
      // all three levels. The Fatal entry after the loop is the one that empties the ring.
      GT->Gtrace(kFile, 2, Module::NFSD, l, 0, "kept");
      EXPECT_GT(ring->UsedBytes(), used);
      used = ring->UsedBytes();
    }
    GT->Gtrace(kFile, 3, Module::NFSD, TraceLevel::Fatal, 0, "stop");
  });
  // Module ids above 93 pass FATAL only.
  EXPECT_FALSE(GT->IsOn(static_cast<Module>(200), TraceLevel::Err));
  EXPECT_TRUE(GT->IsOn(static_cast<Module>(200), TraceLevel::Fatal));
  EXPECT_TRUE(GT->IsOn(Module::MOD0, TraceLevel::Info));
  EXPECT_FALSE(GT->IsOn(Module::MOD93, TraceLevel::Debug));

  EXPECT_THAT(out, HasSubstr(" INFO " + Tag() + " fs/nfsd/log/Log.cc:2 0.0.0.0[0] kept\n"));
  EXPECT_THAT(out, HasSubstr(" FATAL " + Tag() + " fs/nfsd/log/Log.cc:3 0.0.0.0[0] stop\n"));
  // Four entries give four lines: what Warn and Err wrote out is not printed again by the dump at
  // Fatal.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  EXPECT_EQ(ring->UsedBytes(), 0u);
}

TEST(TraceLevels, ModuleTableNamesEveryRow) {
  EXPECT_STREQ(ModuleInfo[44].name, "NFSD");
  EXPECT_EQ(ModuleInfo[44].defaultLevel, static_cast<uint8_t>(TraceLevel::Info));
  EXPECT_STREQ(ModuleInfo[0].name, "MOD0");
  EXPECT_STREQ(ModuleInfo[43].name, "MOD43");
  // The rows on both sides of 44 show that NFSD takes the place of one numbered name without
  // shifting the others.
  EXPECT_STREQ(ModuleInfo[45].name, "MOD45");
  EXPECT_STREQ(ModuleInfo[93].name, "MOD93");
  EXPECT_STREQ(FileIdInfo[FileIdCount - 1], "Total");
  EXPECT_STREQ(FileIdInfo[static_cast<int>(kFile)], "fs/nfsd/log/Log.cc");
}

TEST(TraceLevels, LevelTextIsSearchedForLevelNames) {
  // The text is searched and not compared: case does not matter, Warning is found by the name it
  // contains, and info,debug gives Debug although info stands first. A text without a level name
  // gives Fatal, the setting that lets the least through.
  const struct {
    const char* text;
    TraceLevel level;
  } cases[] = {
      {"debug", TraceLevel::Debug}, {"INFO", TraceLevel::Info},    {"Warning", TraceLevel::Warn},
      {"error", TraceLevel::Err},   {"verbose", TraceLevel::Fatal}, {"", TraceLevel::Fatal},
      {nullptr, TraceLevel::Fatal}, {"info,debug", TraceLevel::Debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Log::LevelFromText(c.text), c.level) << (c.text ? c.text : "null");
  }
}

TEST(ProgramTag, IsTheCommandNameWithThePid) {
  const std::string pid = "[" + std::to_string(getpid()) + "]";
  Log::SetPid("/opt/qorv/bin/tetherd");
  EXPECT_EQ(std::string(cmdInfo_), "tetherd" + pid);
  Log::SetPid("nfsmon");
  EXPECT_EQ(std::string(cmdInfo_), "nfsmon" + pid);
  // The tag holds at most 63 characters, so a name of 100 fills it and the pid in brackets is cut
  // off as well.
  Log::SetPid(std::string(100, 'n').c_str());
  EXPECT_EQ(std::string(cmdInfo_), std::string(63, 'n'));
  // Puts back the tag that lines in other tests are compared with.
  Log::SetPid("/opt/qorv/bin/tetherd");
}

TEST(NfsPrintId, PrintsClientAddressAndTransactionId) {
  const struct {
    uint64_t id;
    const char* text;
  } cases[] = {
      {0x0a01020300000000ull | 0x1a, "10.1.2.3[0x1a] "},
      {0, "0.0.0.0[0] "},
      {0x7f000001ffffffffull, "127.0.0.1[0xffffffff] "},
  };
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_EQ(NFSPrintID(buf, sizeof(buf), c.id), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
    char* mem = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&mem, &len);
    NFSPrintID(f, c.id);
    fclose(f);
    EXPECT_EQ(std::string(mem, len), c.text);
    free(mem);
  }
  char small[5];
  // As with snprintf, the result is the full length, 8 + 6 + 1 = 15, while the 5-byte buffer takes
  // 4 characters and the NUL.
  EXPECT_EQ(NFSPrintID(small, sizeof(small), 0x0a01020300000000ull | 0x1a), 15);
  EXPECT_STREQ(small, "10.1");
}

TEST(RingWriteOut, FatalAssertionWritesTheRingBeforeAborting) {
  LogPath();
  // The statement runs in a child, where getpid() is not 0 and the assertion fails. Its entry
  // exists only in the child's ring, so finding the text in the shared file proves that the child
  // wrote it.
  EXPECT_DEATH(
      {
        GT->Gtrace(kFile, 4, Module::NFSD, TraceLevel::Info, 0, "held before the assertion");
        QORV_ASSERT(getpid() == 0);
      },
      "assertion failed");
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr("0.0.0.0[0] held before the assertion\n"));
}

TEST(RingWriteOut, OrderlyExitWritesTheRing) {
  LogPath();
  EXPECT_EXIT(
      {
        GT->Gtrace(kFile, 5, Module::NFSD, TraceLevel::Info, 0, "held before exit");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr("0.0.0.0[0] held before exit\n"));
  EXPECT_THAT(ReadFile(LogPath()), Not(HasSubstr("held before _exit")));
  // _exit skips the exit handlers, so an entry still held in the child's ring is lost with the
  // process.
  EXPECT_EXIT(
      {
        GT->Gtrace(kFile, 6, Module::NFSD, TraceLevel::Info, 0, "held before _exit");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(ReadFile(LogPath()), Not(HasSubstr("held before _exit")));
}

TEST(LogInit, ALogFileThatCannotBeCreatedEndsTheProcess) {
  // Runs in a child, so the log of the test process stays as it is.
  EXPECT_EXIT(Log::Init("tetherd", "NFSD", 3, true, "/nonexistent-dir/tetherd.log", 1024),
              ::testing::ExitedWithCode(1),
              "Failed to create log file /nonexistent-dir/tetherd.log for trace buffer");
}

}  // namespace
}  // namespace qorv::fs
