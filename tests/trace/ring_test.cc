// The trace ring: entry layout, printing of every entry type, dumps, resize, modes, local
// time and the rotating log file.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "fs/common/trace/GTrace.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

using test::kMarch4;
using test::Lines;
using test::ManualClock;
using test::ReadFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr FileId kFile = FileId::fs_common_trace_GTrace_cc;
// What the fixture's clock, kMarch4 with 12345 microseconds, prints in UTC.
constexpr const char* kTime = "2026-03-04 17:05:09,0123";

constexpr uint64_t ClientId(unsigned a, unsigned b, unsigned c, unsigned d, uint32_t xid) {
  // Each part is widened to 64 bits before the shift, since shifting a 32-bit value by 32 or more
  // is undefined. ClientId(10, 1, 2, 3, 0x1a) gives 0x0a0102030000001a.
  return (uint64_t{a} << 56) | (uint64_t{b} << 48) | (uint64_t{c} << 40) | (uint64_t{d} << 32) |
         xid;
}

// "2026-03-04 17:05:09,0123 INFO tetherd[4242] fs/common/trace/GTrace.cc:<line> 0.0.0.0[0] "
std::string Prefix(unsigned line, const char* time = "2026-03-04 17:05:09,0123",
                   const char* level = "INFO") {
  return std::string(time) + " " + level + " tetherd[4242] fs/common/trace/GTrace.cc:" +
         std::to_string(line) + " 0.0.0.0[0] ";
}

// Gives each test its own directory, ring and clock, which stands still until a test moves it.
// Open is kept out of SetUp so that a test can first prepare the log file or the time zone and
// choose the sizes. Members are destroyed in reverse order, so the ring goes before the header,
// clock and directory it was used with.
class RingTest : public ::testing::Test {
 protected:
  // Set for every test because LocalTimeFollowsHourChangesAndAClockThatGoesBack switches the
  // process to another zone.
  void SetUp() override { test::UseTimeZone("UTC"); }

  void Open(uint32_t size = 2097152, int maxLogSize = 1024) {
    ASSERT_EQ(0, gt_.Initialize(size, GTraceMode::DEFAULT, false, log_.c_str(), maxLogSize, 1, 0,
                                64));
    // The header supplies the tag tetherd[4242]; without one the lines carry the module name.
    ring()->SetHeader(&header_);
  }
  GTraceSingleThread* ring() { return gt_.GetMyGT(); }
  // The text goes through %s, so an entry takes 48 + 64 = 112 bytes and keeps at most 63
  // characters.
  void Info(unsigned line, const char* text) {
    gt_.Gtrace(kFile, line, Module::NFSD, TraceLevel::Info, 0, "%s", text);
  }
  std::vector<std::string> FileLines() { return Lines(ReadFile(log_)); }
  // Returns the whole file and not only what this dump added, so lines written earlier in the test
  // come first.
  std::vector<std::string> DumpLines() {
    ring()->Dump(true, true);
    return FileLines();
  }

  test::TempDir dir_;
  std::string log_ = dir_.Path("tetherd.log");
  ManualClock clock_{kMarch4, 12345};
  GTraceSingleThread::Header header_{nullptr, 0, 0, 4242, "NFSD", "tetherd[4242]", {kMarch4, 12345}};
  GTrace gt_;
};

TEST_F(RingTest, EntryLineHasTimeLevelTagSourceClientAndMessage) {
  Open();
  gt_.Gtrace(kFile, 812, Module::NFSD, TraceLevel::Info, ClientId(127, 0, 0, 1, 0x5e1f),
             "lookup %s", "a.txt");
  gt_.Gtrace(kFile, 813, Module::NFSD, TraceLevel::Err, ClientId(10, 1, 2, 3, 0x1a), "x");
  EXPECT_THAT(DumpLines(),
              ElementsAre("2026-03-04 17:05:09,0123 INFO tetherd[4242] "
                          "fs/common/trace/GTrace.cc:812 127.0.0.1[0x5e1f] lookup a.txt",
                          "2026-03-04 17:05:09,0123 ERROR tetherd[4242] "
                          "fs/common/trace/GTrace.cc:813 10.1.2.3[0x1a] x"));
}

TEST_F(RingTest, WithoutHeaderTheModuleNameTagsTheLine) {
  Open();
  ring()->SetHeader(nullptr);
  Info(7, "m");
  EXPECT_THAT(DumpLines(), ElementsAre("2026-03-04 17:05:09,0123 INFO NFSD "
                                       "fs/common/trace/GTrace.cc:7 0.0.0.0[0] m"));
}

// The writer fills the 48-byte header and the payload exactly as laid out: strings in 64-byte
// slots first, then one word per integer.
TEST_F(RingTest, WriterFillsTheEntryLayout) {
  Open();
  // A named array, so that its address can be compared with the pointer stored in the entry.
  static constexpr char kFmt[] = "%s %d";
  gt_.Gtrace(kFile, 812, Module::NFSD, TraceLevel::Warn, 0x0102030405060708ull, kFmt, "ab", -5);
  ASSERT_EQ(ring()->UsedBytes(), 48u + 8 * 9);

  uint64_t* payload = nullptr;
  // The next entry starts where the last one ends, so the 120 bytes before it (48 of header, 64 of
  // string slot, 8 of integer) are the entry just written. The Warn level has already printed that
  // entry but left it in the ring.
  GTraceSingleThread::Entry* next = ring()->AllocEntry(0, &payload);
  ASSERT_NE(next, nullptr);
  unsigned char raw[120];
  memcpy(raw, reinterpret_cast<unsigned char*>(next) - 120, sizeof(raw));
  auto u16 = [&](int off) { uint16_t v; memcpy(&v, raw + off, 2); return v; };
  auto u32 = [&](int off) { uint32_t v; memcpy(&v, raw + off, 4); return v; };
  auto u64 = [&](int off) { uint64_t v; memcpy(&v, raw + off, 8); return v; };
  EXPECT_EQ(raw[0], 2);   // level WARN
  EXPECT_EQ(raw[1], 44);  // module NFSD
  EXPECT_EQ(raw[2], 9);   // one slot of 8 words and one integer word
  EXPECT_EQ(raw[3], 17);  // a string, then integers
  EXPECT_EQ(u16(4), static_cast<uint16_t>(kFile));
  EXPECT_EQ(u16(6), 812);
  EXPECT_EQ(u32(8), 120u);  // nextEntry
  EXPECT_EQ(u32(12), 0u);   // prevEntry of the first entry
  EXPECT_EQ(u64(16), static_cast<uint64_t>(kMarch4));
  EXPECT_EQ(u64(24), 12345u);
  EXPECT_EQ(u64(32), 0x0102030405060708ull);
  EXPECT_EQ(u64(40), reinterpret_cast<uint64_t>(kFmt));
  // The slot is zero after the string up to its full 64 bytes, so nothing left from earlier use of
  // the ring remains in it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 48), 64), std::string("ab") + std::string(62, '\0'));
  // The int is widened with its sign to a full word, so -5 is stored as 0xfffffffffffffffb.
  EXPECT_EQ(u64(112), static_cast<uint64_t>(-5));
  // Offsets count from the start of the ring: the entry before this one begins at 0, and this one,
  // a header without payload, ends at 120 + 48 = 168.
  EXPECT_EQ(next->prevEntry, 0u);
  EXPECT_EQ(next->nextEntry, 168u);

  // The entry allocated for the look backwards is now part of the ring, so it is filled in and
  // flushed like any other; the dump then prints it as the line "filler".
  next->level = static_cast<uint8_t>(TraceLevel::Info);
  next->module = static_cast<uint8_t>(Module::NFSD);
  next->type = 0;
  next->source = {static_cast<uint16_t>(kFile), 9};
  next->timestamp = {kMarch4, 12345};
  next->userDefID = 0;
  next->fmt = "filler";
  ring()->FlushEntry(next, payload, false);
  EXPECT_THAT(DumpLines(), ElementsAre("2026-03-04 17:05:09,0123 WARN tetherd[4242] "
                                       "fs/common/trace/GTrace.cc:812 1.2.3.4[0x5060708] ab -5",
                                       Prefix(9) + "filler"));
}

TEST_F(RingTest, EveryWriterShapePrintsItsArguments) {
  Open();
  // Longer than a string slot, which holds 63 characters and a NUL, so 37 of the 100 are cut.
  const std::string longText(100, 'x');
  struct Case {
    std::function<void(GTrace&, unsigned)> write;
    std::string message;
  };
  const auto nfsd = Module::NFSD;
  const auto info = TraceLevel::Info;
  const Case cases[] = {
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "no arguments"); },
       "no arguments"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%d", -5); }, "-5"},
      {[&](GTrace& g, unsigned l) {
         g.Gtrace(kFile, l, nfsd, info, 0, "%5u|%-4x|%c", 7u, 0xabu, 'z');
       },
       "    7|ab  |z"},
      {[&](GTrace& g, unsigned l) {
         // Sixteen integers are the most a writer takes; format_check_cases.cc holds the call with
         // seventeen, which must not compile.
         g.Gtrace(kFile, l, nfsd, info, 0, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1,
                  2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
       },
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%s", "abc"); }, "abc"},
      {[&](GTrace& g, unsigned l) {
         g.Gtrace(kFile, l, nfsd, info, 0, "%s id %lu mode %o", "f", uint64_t{7}, 0755);
       },
       "f id 7 mode 755"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%s -> %s (%d)", "a", "b", 3); },
       "a -> b (3)"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%*d|%s", 4, 7, "ab"); },
       "   7|ab"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%d %s %s", 1, "a", "b"); },
       "1 a b"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%s/%s/%s", "a", "b", "c"); },
       "a/b/c"},
      {[&](GTrace& g, unsigned l) {
         g.Gtrace(kFile, l, nfsd, info, 0, "%s%s%s%s", "a", "b", "c", "d");
       },
       "abcd"},
      {[&](GTrace& g, unsigned l) {
         g.Gtrace(kFile, l, nfsd, info, 0, "[%s]", static_cast<const char*>(nullptr));
       },
       "[(nil)]"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "%s", longText.c_str()); },
       std::string(63, 'x')},
      {[&](GTrace& g, unsigned l) {
         // A signed 64-bit value, an unsigned one, a pointer and a size_t each take one word; the
         // conversion in the format decides how it is read back.
         g.Gtrace(kFile, l, nfsd, info, 0, "%lld %#lx %p %zu", -1ll, uint64_t{0xdeadbeef},
                  reinterpret_cast<void*>(0x1234), size_t{9});
       },
       "-1 0xdeadbeef 0x1234 9"},
      {[&](GTrace& g, unsigned l) { g.Gtrace(kFile, l, nfsd, info, 0, "100%% of %d", 3); },
       "100% of 3"},
  };
  std::vector<std::string> want;
  // The index doubles as the source line, so a line that differs names its case.
  for (unsigned i = 0; i < std::size(cases); ++i) {
    cases[i].write(gt_, i);
    want.push_back(Prefix(i) + cases[i].message);
  }
  EXPECT_THAT(DumpLines(), ElementsAreArray(want));
}

// Types that no writer here produces, and entries whose shape is out of range.
TEST_F(RingTest, PrinterReadsTextEntriesAndRefusesBadShapes) {
  Open();
  // Builds an entry the way a writer does: allocate, fill in every field, then flush. length
  // counts 8-byte words, and the type doubles as the source line, so that each printed line shows
  // which entry it came from.
  auto put = [&](uint8_t type, uint8_t length, const char* fmt, const char* text) {
    uint64_t* payload = nullptr;
    GTraceSingleThread::Entry* e = ring()->AllocEntry(length, &payload);
    ASSERT_NE(e, nullptr);
    e->level = static_cast<uint8_t>(TraceLevel::Info);
    e->module = static_cast<uint8_t>(Module::NFSD);
    e->type = type;
    e->source = {static_cast<uint16_t>(kFile), type};
    e->timestamp = {kMarch4, 12345};
    e->userDefID = 0;
    e->fmt = fmt;
    memset(payload, 0, length * 8u);
    // Copies no more than the payload holds: "12345678" with its NUL is 9 bytes, so in one word
    // only the 8 characters fit and the printer meets no terminator.
    if (text != nullptr) memcpy(payload, text, std::min(strlen(text) + 1, length * size_t{8}));
    ring()->FlushEntry(e, payload, false);
  };
  put(23, 2, "text <%s>", "free text");
  put(23, 1, "text <%s>", "12345678");  // no terminating 0 inside the payload
  put(24, 0, "unknown %d", nullptr);
  put(5, 2, "%d %d %d %d %d", nullptr);  // five integers announced, two stored
  put(17, 7, "%s", "short");             // less than one string slot
  // A refused entry still prints its time, level and source with an empty message, so it leaves a
  // trace and the entries after it are still read.
  EXPECT_THAT(DumpLines(), ElementsAre(Prefix(23) + "text <free text>", Prefix(23), Prefix(24),
                                       Prefix(5), Prefix(17)));
}

TEST_F(RingTest, EntryEndingExactlyAtTheRingEndDumpsFirst) {
  Open(1024);
  // 19 entries of 48 bytes and one of 56 fill 968 bytes; one more of 56 would end at 1024.
  for (unsigned i = 0; i < 19; ++i) gt_.Gtrace(kFile, i, Module::NFSD, TraceLevel::Info, 0, "e");
  gt_.Gtrace(kFile, 19, Module::NFSD, TraceLevel::Info, 0, "e%d", 19);
  ASSERT_EQ(ring()->UsedBytes(), 968u);
  EXPECT_EQ(ReadFile(log_), "");
  // 968 + 56 = 1024 reaches the ring's size, and an entry has to end below it. The 20 held entries
  // are therefore dumped, and the new one starts the emptied ring, which leaves 56 bytes in use.
  gt_.Gtrace(kFile, 20, Module::NFSD, TraceLevel::Info, 0, "e%d", 20);
  EXPECT_EQ(ring()->UsedBytes(), 56u);
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), Prefix(0) + "e");
  EXPECT_EQ(lines.back(), Prefix(19) + "e19");
}

TEST_F(RingTest, FatalEntryPrintsHeldEntriesItselfLastAndFlushes) {
  Open();
  Info(1, "first");
  gt_.Gtrace(kFile, 2, Module::NFSD, TraceLevel::Debug, 0, "dropped at INFO");
  // Fatal makes a full dump: the held entry comes first, the fatal one last, and the ring is empty
  // afterwards, unlike after Warn or Err.
  gt_.Gtrace(kFile, 3, Module::NFSD, TraceLevel::Fatal, 0, "fatal %d", 3);
  EXPECT_THAT(FileLines(), ElementsAre(Prefix(1) + "first",
                                       Prefix(3, "2026-03-04 17:05:09,0123", "FATAL") + "fatal 3"));
  EXPECT_EQ(ring()->UsedBytes(), 0u);
}

// What goes wrong is in the file at once, with what led up to it; the entries stay in the
// ring for a print and are never written twice.
TEST_F(RingTest, WarningsAndErrorsWriteOutTheHeldEntriesAtOnce) {
  Open();
  Info(1, "before");
  gt_.Gtrace(kFile, 2, Module::NFSD, TraceLevel::Debug, 0, "dropped at INFO");
  EXPECT_EQ(ReadFile(log_), "");
  gt_.Gtrace(kFile, 3, Module::NFSD, TraceLevel::Warn, 0, "warn %d", 3);
  EXPECT_THAT(FileLines(), ElementsAre(Prefix(1) + "before", Prefix(3, kTime, "WARN") + "warn 3"));
  Info(4, "between");
  // This write-out starts after what the warning already brought to the file, so only "between"
  // and the error itself are added.
  gt_.Gtrace(kFile, 5, Module::NFSD, TraceLevel::Err, 0, "error");
  const std::vector<std::string> written = FileLines();
  EXPECT_THAT(written, ElementsAre(Prefix(1) + "before", Prefix(3, kTime, "WARN") + "warn 3",
                                   Prefix(4) + "between", Prefix(5, kTime, "ERROR") + "error"));
  char buf[4096];
  const int n = ring()->Print(buf, sizeof(buf));
  EXPECT_EQ(Lines(std::string(buf, n)).size(), 5u) << "the header and the four entries stay";
  EXPECT_EQ(DumpLines(), written) << "a dump prints none of them again";
}

// The periodic write-out brings held entries to the file within its period.
TEST_F(RingTest, PeriodicWriteOutKeepsTheFileCurrent) {
  Open();
  ring()->StartPeriodicWrite(20);
  Info(1, "held");
  // Replaces the ring while the writer runs: it has to print what the old ring still holds and
  // then go on with the new one.
  ASSERT_EQ(ring()->Resize(4096), 0);
  Info(2, "after a resize");
  // The writer is another thread, so the file is polled until the three expected lines are there.
  // The five seconds only bound the wait of a failing run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (FileLines().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<std::string> written = FileLines();
  EXPECT_THAT(written, ElementsAre("****** Resizing trace buffer new size is 4096 bytes.",
                                   Prefix(1) + "held", Prefix(2) + "after a resize"));
  EXPECT_EQ(DumpLines(), written) << "a dump prints none of them again";
}

// The signal mask ("SigBlk:" of /proc/self/task/<tid>/status) of each thread of this process.
std::map<int, uint64_t> ThreadSignalMasks() {
  std::map<int, uint64_t> masks;
  // If the directory cannot be opened, the loop ends at once and the map stays empty.
  DIR* d = opendir("/proc/self/task");
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      // The mask is hexadecimal and follows the 7 characters of "SigBlk:" and white space, which
      // stoull skips. Bit sig - 1 stands for signal sig, so SIGTERM, 15, is 0x4000.
      if (line.rfind("SigBlk:", 0) == 0) masks[atoi(e->d_name)] = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  if (d != nullptr) closedir(d);
  return masks;
}

TEST_F(RingTest, ThePeriodicWriterTakesNoSignals) {
  Open();
  const std::map<int, uint64_t> before = ThreadSignalMasks();
  ring()->StartPeriodicWrite(20);
  // A new thread inherits the mask of its creator. One that blocked the signals only after it had
  // started could still be read here with them open.
  const std::map<int, uint64_t> after = ThreadSignalMasks();
  int writers = 0;
  for (const auto& [tid, mask] : after) {
    // A thread id missing from the first reading belongs to a thread started in between, which has
    // to be the one writer.
    if (before.count(tid) != 0) continue;
    ++writers;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) {
      EXPECT_NE(mask & (uint64_t{1} << (sig - 1)), 0u) << "signal " << sig << " reaches the writer";
    }
  }
  EXPECT_EQ(writers, 1);
  sigset_t mine;
  // With a null set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread keeps its own mask";
}

TEST_F(RingTest, ResetDiscardsHeldEntries) {
  Open();
  Info(1, "gone");
  ring()->Reset();
  Info(2, "kept");
  EXPECT_THAT(DumpLines(), ElementsAre(Prefix(2) + "kept"));
}

TEST_F(RingTest, ResizeKeepsTheReplacedRingUntilTheNextDump) {
  Open();
  // 22 is EINVAL on Linux. 1023 is one byte less than 1024, a size that other tests open a ring
  // with.
  EXPECT_EQ(ring()->Resize(1023), 22);
  EXPECT_EQ(ring()->Resize(2097152), 0);  // the current size changes nothing
  Info(1, "old ring");
  ASSERT_EQ(ring()->Resize(4096), 0);
  Info(2, "new ring");
  EXPECT_EQ(ring()->BufSize(), 4096u);
  EXPECT_THAT(DumpLines(), ElementsAre("****** Resizing trace buffer new size is 4096 bytes.",
                                       Prefix(1) + "old ring", Prefix(2) + "new ring"));

  // A second resize before a dump frees the first replaced ring with what it held.
  Info(3, "lost");
  ASSERT_EQ(ring()->Resize(8192), 0);
  Info(4, "second ring");
  // At this point "lost" sits in the replaced 4096-byte ring and "second ring" in the current one.
  // The resize makes the current ring the replaced one, and only one replaced ring is kept, so the
  // older goes unprinted.
  ASSERT_EQ(ring()->Resize(16384), 0);
  Info(5, "third ring");
  std::vector<std::string> lines = DumpLines();
  // The file still starts with the three lines of the first dump, which are skipped.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre("****** Resizing trace buffer new size is 8192 bytes.",
                          "****** Resizing trace buffer new size is 16384 bytes.",
                          Prefix(4) + "second ring", Prefix(5) + "third ring"));
}

// Formatting is deferred: the time printed is the entry's, however late and however often.
TEST_F(RingTest, PrintShowsHeaderAndNewestFirstAndLeavesEntriesWithTheirTime) {
  Open();
  Info(1, "older");
  ManualClock::Set(kMarch4 + 1, 999999);
  Info(2, "newer");
  // The clock is now an hour ahead, so a print that asked the clock instead of the entry would
  // show 18:05. The first printed line takes its time from header_.
  ManualClock::Set(kMarch4 + 3600, 0);
  char buf[4096];
  int n = ring()->Print(buf, sizeof(buf));
  ASSERT_GT(n, 0);
  ASSERT_LT(n, static_cast<int>(sizeof(buf)));
  EXPECT_THAT(Lines(std::string(buf, n)),
              ElementsAre("2026-03-04 17:05:09,0123 Program: NFSD on Host: NULL IP: 0.0.0.0, "
                          "Port: 0, PID: 4242",
                          Prefix(2, "2026-03-04 17:05:10,9999") + "newer",
                          Prefix(1) + "older"));
  EXPECT_THAT(DumpLines(), ElementsAre(Prefix(1) + "older",
                                       Prefix(2, "2026-03-04 17:05:10,9999") + "newer"));

  // A buffer too small for everything holds a cut text and reports its full length.
  Info(3, "again");
  char small[40];
  // A result that reaches the buffer's size means the text was cut: the 40 bytes hold 39
  // characters and the NUL.
  EXPECT_EQ(ring()->Print(small, sizeof(small)), 40);
  EXPECT_EQ(std::string(small), "2026-03-04 17:05:09,0123 Program: NFSD ");
}

TEST_F(RingTest, ContinuousModePrintsAtOnceAndKeepsEntriesForTheNextDump) {
  Open();
  Info(1, "held");
  ring()->SetMode(GTraceMode::CONTINUOUS);  // prints what was held first
  Info(2, "at once");
  // This dump also empties the ring, which is why "held" and "at once" do not come again in the
  // last dump.
  ring()->Dump(true, true);  // only flushes: the entry was printed already
  EXPECT_THAT(FileLines(), ElementsAre(Prefix(1) + "held", Prefix(2) + "at once"));

  Info(3, "printed and kept");
  // Entry 3 was printed when it was written but still lies in the ring, so the next dump in
  // DEFAULT mode prints it a second time before entry 4.
  ring()->SetMode(GTraceMode::DEFAULT);
  Info(4, "default");
  EXPECT_THAT(DumpLines(), ElementsAre(Prefix(1) + "held", Prefix(2) + "at once",
                                       Prefix(3) + "printed and kept",
                                       Prefix(3) + "printed and kept", Prefix(4) + "default"));
}

// Local time is cached per hour; a zone half an hour off UTC changes the local hour at :30.
TEST_F(RingTest, LocalTimeFollowsHourChangesAndAClockThatGoesBack) {
  // Offsets in a POSIX TZ value count westwards, so -5:30 means five and a half hours ahead of
  // UTC.
  test::UseTimeZone("IST-5:30");
  Open();
  // 23:30:00 local is 18:00:00 UTC, so the second and third rows cross a UTC hour within one local
  // hour, and the next two cross local midnight within one UTC hour. A cache valid for a whole UTC
  // hour would miss midnight. The last row goes back 9000 seconds, so a cache that only moves
  // forward would fail there.
  const struct {
    time_t sec;
    const char* text;
  } cases[] = {
      {kMarch4, "2026-03-04 22:35:09,0000"},        {kMarch4 + 3290, "2026-03-04 23:29:59,0000"},
      {kMarch4 + 3291, "2026-03-04 23:30:00,0000"}, {kMarch4 + 5090, "2026-03-04 23:59:59,0000"},
      {kMarch4 + 5091, "2026-03-05 00:00:00,0000"}, {kMarch4 - 3909, "2026-03-04 21:30:00,0000"},
  };
  std::vector<std::string> want;
  for (unsigned i = 0; i < std::size(cases); ++i) {
    ManualClock::Set(cases[i].sec, 0);
    Info(i, "t");
    want.push_back(Prefix(i, cases[i].text) + "t");
  }
  EXPECT_THAT(DumpLines(), ElementsAreArray(want));
}

TEST_F(RingTest, RotationLimitsFollowTheTotalSize) {
  // The total is divided by the number of files and cut: 20480 / 10 = 2048 and 1024 / 5 = 204.
  // Totals of 1 and 0 would give 0, so each file is allowed at least 1 MiB.
  const struct {
    int maxLogSize, files, mib;
  } cases[] = {{20480, 10, 2048}, {1024, 5, 204}, {1, 5, 1}, {0, 5, 1}};
  for (const auto& c : cases) {
    GTraceSingleThread ring;
    ASSERT_EQ(0, ring.Initialize(1024, GTraceMode::DEFAULT, false, log_.c_str(), c.maxLogSize,
                                 nullptr, 64));
    EXPECT_EQ(ring.MaxNumOfLogFiles(), c.files) << c.maxLogSize;
    EXPECT_EQ(ring.MaxSizePerLogFile(), c.mib) << c.maxLogSize;
  }
}

TEST_F(RingTest, LogFileIsCreatedWithMode0644OrRefused) {
  // The umask takes bits away from the mode of a new file, so it is fixed before the log is
  // created.
  umask(022);
  Open();
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  GTraceSingleThread bad;
  EXPECT_EQ(bad.Initialize(1024, GTraceMode::DEFAULT, false, dir_.Path("no/such/dir").c_str(),
                           1024, nullptr, 64),
            22);
}

// Fills the log file to its 1 MiB limit, so that the next time formatting rotates it.
void FillToLimit(const std::string& path) {
  // 1023 characters and a newline make 1024 bytes, and 1024 such lines make exactly 1048576. None
  // contains " seq ", so SeqOf gives -1 for them.
  std::string line(1023, 'o');
  line += '\n';
  FILE* f = fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 1024; ++i) fwrite(line.data(), 1, line.size(), f);
  fclose(f);
}

// 61 characters, below the 63 a slot keeps, so the text prints whole. It brings a line to about
// 150 bytes and 10001 lines to about 1.5 million, past the limit of 1048576.
const char* const kLongText = "0123456789012345678901234567890123456789012345678901234567890";

// Every line gets its own time, so each one is formatted; the size is looked at on the first
// formatting and then on every 10001st, and 10001 of these lines pass 1 MiB.
void WriteNumbered(GTrace& gt, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    // 100 microseconds is the smallest step that changes the printed time; its last digit goes up
    // by one.
    ManualClock::AdvanceUsec(100);
    gt.Gtrace(kFile, 1, Module::NFSD, TraceLevel::Info, 0, "%s seq %d", kLongText, i);
  }
}

int SeqOf(const std::string& line) {
  size_t at = line.rfind(" seq ");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 5));
}

TEST_F(RingTest, RotationKeepsNumberedBackupsEachStartingWithAHeaderLine) {
  FillToLimit(log_);
  Open(2097152, 1);  // 5 files of 1 MiB
  const int total = 45000;  // rotations at lines 0, 10001, 20002, 30003 and 40004
  // An entry takes 48 + 64 + 8 = 120 bytes, so 45000 of them fill the 2 MiB ring more than twice.
  // Rotations therefore also fall inside the dumps of a full ring, and the final Dump writes only
  // the rest.
  WriteNumbered(gt_, 0, total);
  ring()->Dump(true, true);

  EXPECT_FALSE(test::Exists(log_ + ".5"));
  int expect = 0;
  // From oldest to newest: .4 holds 0 to 10000, .3 starts at 10001, .2 at 20002, .1 at 30003, and
  // the log itself has 40004 to 44999. The file filled at the start had reached .4 after four
  // rotations and was replaced by the fifth, so the numbers run from 0 without a gap.
  for (const char* suffix : {".4", ".3", ".2", ".1", ""}) {
    std::vector<std::string> lines = Lines(ReadFile(log_ + suffix));
    ASSERT_GE(lines.size(), 2u) << suffix;
    // The header carries the time of the line that caused the rotation.
    EXPECT_EQ(lines[0], lines[1].substr(0, 24) +
                            " Program: NFSD on Host: NULL IP: 0.0.0.0, Port: 0, PID: 4242")
        << suffix;
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(SeqOf(lines[i]), expect) << suffix << " line " << i;
      ++expect;
    }
  }
  EXPECT_EQ(expect, total);
}

TEST_F(RingTest, FailedRenameKeepsLoggingInTheSameFileWithoutHeader) {
  FillToLimit(log_);
  // Backups that are directories with content cannot be replaced by the renames.
  for (const char* suffix : {".1", ".2", ".3", ".4"}) {
    std::string d = log_ + suffix;
    // rename can put neither a file in the place of a directory nor a directory in the place of
    // one with content, so each step of the rotation fails, even for root, whom file permissions
    // would not stop.
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/x").c_str(), 0755), 0);
  }
  Open(2097152, 1);
  WriteNumbered(gt_, 0, 3);
  ring()->Dump(true, true);
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 1024u + 3);
  EXPECT_EQ(SeqOf(lines[1024]), 0);
  EXPECT_EQ(SeqOf(lines[1026]), 2);
}

// In a child process, whose standard streams write into the log file as the server's do.
TEST_F(RingTest, RotationMovesStandardOutputAndErrorToTheNewFile) {
  FillToLimit(log_);
  // The child redirects its own standard streams, so the test program's output is left alone. A
  // failed gtest check in the child would not reach the parent, so the child reports by exit code:
  // 2 for the streams, 3 for the ring.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Appending makes these writes go to the end of the file even though the ring writes to it
    // through another descriptor.
    int fd = open(log_.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
    close(fd);
    fprintf(stderr, "stderr before rotation\n");
    GTrace gt;
    if (gt.Initialize(2097152, GTraceMode::DEFAULT, false, log_.c_str(), 1, 1, 0, 64) != 0) _exit(3);
    gt.GetMyGT()->SetHeader(&header_);
    gt.Gtrace(kFile, 1, Module::NFSD, TraceLevel::Info, 0, "after rotation");
    // The dump formats the first time and so causes the rotation. Descriptors 1 and 2 would
    // otherwise still point to the renamed file, and the two lines below would end up in the
    // backup.
    gt.GetMyGT()->Dump(true, true);
    fprintf(stderr, "stderr after rotation\n");
    printf("stdout after rotation\n");
    // Standard output is buffered when it goes to a file, and _exit does not flush it. The error
    // stream is unbuffered, so its line comes first.
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> backup = Lines(ReadFile(log_ + ".1"));
  // 1024 filler lines and the one written to standard error before the rotation.
  ASSERT_EQ(backup.size(), 1025u);
  EXPECT_EQ(backup.back(), "stderr before rotation");
  EXPECT_THAT(FileLines(),
              ElementsAre("2026-03-04 17:05:09,0123 Program: NFSD on Host: NULL IP: 0.0.0.0, "
                          "Port: 0, PID: 4242",
                          Prefix(1) + "after rotation", "stderr after rotation",
                          "stdout after rotation"));
}

}  // namespace
}  // namespace qorv::fs
