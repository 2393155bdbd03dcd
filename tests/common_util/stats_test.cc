// The statistics segment read back through shmget/shmat at its fixed offsets, the key lookup
// and the start-time parse.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/stats/stats.h"

namespace qorv::fs {
namespace {

// Copying with memcpy lets the offset be unaligned and takes the bytes in the host's own order.
uint64_t RawU64(const uint8_t* base, size_t off) {
  uint64_t v;
  memcpy(&v, base + off, 8);
  return v;
}
int32_t RawI32(const uint8_t* base, size_t off) {
  int32_t v;
  memcpy(&v, base + off, 4);
  return v;
}

// field 22 of /proc/self/stat, found by splitting after the command name.
uint64_t StartTimeFromProc() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the last ')' ends it. Skipping it
  // and the blank makes field 3 the first token; the loop then reads 20 tokens, 3 to 22, and keeps
  // the last.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return std::stoull(field);
}

// Cleanup has two steps: TearDown marks the segment for removal, which frees the key, and the
// destructor then detaches the mappings so that the kernel can release the memory. Pointers stay
// valid in between, so tests also push what CreateShm returns into attached_.
class StatsSegmentTest : public ::testing::Test {
 protected:
  // A key of this test process only.
  key_t key_ = static_cast<key_t>(0x7e570000 | (getpid() & 0xffff));
  void TearDown() override {
    int id = shmget(key_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  // Attaches the segment independently of the code under test.
  const uint8_t* Attach(struct shmid_ds* ds) {
    int id = shmget(key_, 0, 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(shmctl(id, IPC_STAT, ds), 0);
    void* p = shmat(id, nullptr, SHM_RDONLY);
    EXPECT_NE(p, reinterpret_cast<void*>(-1));
    attached_.push_back(p);
    return static_cast<const uint8_t*>(p);
  }
  ~StatsSegmentTest() override {
    for (void* p : attached_) shmdt(p);
  }
  std::vector<void*> attached_;
};

TEST_F(StatsSegmentTest, CreatedSegmentHoldsTheProcessRowAndCounters) {
  testing::internal::CaptureStdout();
  Stats* s = Stats::CreateShm(key_, kStatsSegmentSize, StatsProcessIdNFS, 0644);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(s, nullptr);
  attached_.push_back(s);
  StatsAdd(s->nfs.numRequests, 5);
  StatsAdd(s->nfs.outWriteDataResp, 7);
  StatsAdd(s->rpc.callsRecd, 11);
  StatsAdd(s->rpc.falsePokes, 13);

  struct shmid_ds ds;
  const uint8_t* raw = Attach(&ds);
  EXPECT_EQ(ds.shm_segsz, 127880u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
  // Rows are 24 bytes apart, so row 2 starts at 48, with the name at 48, the pid at 56 and the
  // start time at 64. The pid is expected again at 216.
  EXPECT_EQ(0, memcmp(raw + 2 * 24, "NFS\0\0\0\0\0", 8));
  EXPECT_EQ(RawI32(raw, 2 * 24 + 8), getpid());
  EXPECT_EQ(RawU64(raw, 2 * 24 + 16), StartTimeFromProc());
  EXPECT_NE(RawU64(raw, 2 * 24 + 16), 0u);
  EXPECT_EQ(RawI32(raw, 216), getpid());
  struct {
    size_t off;
    uint64_t value;
  } counters[] = {{224, 5}, {224 + 9 * 8, 7}, {1472, 11}, {1472 + 7 * 8, 13}};
  for (auto c : counters) EXPECT_EQ(RawU64(raw, c.off), c.value) << c.off;
  // Nothing else was written: every other byte of the segment is still zero.
  size_t nonZero = 0;
  for (size_t i = 0; i < kStatsSegmentSize; ++i) nonZero += raw[i] != 0;
  size_t expected = 0;
  // Both mappings show the same memory, so equal counts mean that the bytes from sizeof(Stats) to
  // the end of the segment are zero.
  for (size_t i = 0; i < sizeof(Stats); ++i)
    expected += reinterpret_cast<const uint8_t*>(s)[i] != 0;
  EXPECT_EQ(nonZero, expected);
}

// Each case plants a row at 5 * 24 = 120 before calling CreateShm; whether that row survives tells
// reuse from replacement. shmget refuses a size above that of the existing segment, which is why
// 4096 bytes cannot be reused.
TEST_F(StatsSegmentTest, ExistingSegmentIsReusedOrReplaced) {
  struct Case {
    const char* what;
    size_t existingSize;
    int existingMode;
    bool keepsOldRows;
    size_t size;
  } cases[] = {
      {"same size and mode: reused, other rows kept", kStatsSegmentSize, 0644, true,
       kStatsSegmentSize},
      {"smaller: removed and created again", 4096, 0644, false, kStatsSegmentSize},
      // A larger segment opens with the smaller size, so it is used as it stands.
      {"larger: reused", 2 * kStatsSegmentSize, 0644, true, 2 * kStatsSegmentSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int id = shmget(key_, c.existingSize, IPC_CREAT | IPC_EXCL | c.existingMode);
    ASSERT_GE(id, 0);
    auto* old = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    memcpy(old + 5 * 24, "OTHER", 6);  // another program's row
    // In either byte order this value exceeds Linux's highest pid, 4194304, so the pid check below
    // passes only if CreateShm overwrote it.
    memcpy(old + 216, "\x01\x02\x03\x04", 4);
    shmdt(old);

    Stats* s = Stats::CreateShm(key_, kStatsSegmentSize, StatsProcessIdNFS, 0644);
    ASSERT_NE(s, nullptr);
    attached_.push_back(s);
    struct shmid_ds ds;
    const uint8_t* raw = Attach(&ds);
    EXPECT_EQ(ds.shm_segsz, c.size);
    EXPECT_EQ(0, memcmp(raw + 2 * 24, "NFS", 4));
    EXPECT_EQ(RawI32(raw, 216), getpid());
    EXPECT_EQ(memcmp(raw + 5 * 24, "OTHER", 6) == 0, c.keepsOldRows);
    // Frees the key for the next case, whose IPC_EXCL would otherwise fail. The framework's own
    // call after the last case finds no segment and does nothing.
    TearDown();
  }
}

// A size of 2^62 bytes makes shmget fail. The message is compared as a prefix, leaving the errno
// value open, and the key must still have no segment afterwards.
TEST_F(StatsSegmentTest, SegmentThatCannotBeCreatedGivesNullAndAMessage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Stats::CreateShm(key_, size_t(1) << 62, StatsProcessIdNFS, 0644), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(
                "***shmget failed, key " + std::to_string(key_) + ", errno ", 0),
            0u);
  EXPECT_LT(shmget(key_, 0, 0), 0);
}

// The exact total, 4 * 100000 = 400000, needs callsRecd in ss to start at zero, so no earlier test
// in this process may add to it there.
TEST(Stats, CountersStartInThePrivateBlockAndTakeConcurrentAdds) {
  ASSERT_EQ(StatsOf(0), &ss);
  constexpr int kThreads = 4, kAdds = 100000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) StatsAdd(StatsOf(0)->rpc.callsRecd, 1);
    });
  std::thread reader([] {
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
      uint64_t v = StatsOf(0)->rpc.callsRecd.load(std::memory_order_relaxed);
      // Even relaxed loads of one atomic never go back to an older value within a thread, so this
      // holds at whatever point the reader overlaps the writers.
      EXPECT_GE(v, last);
      last = v;
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(ss.rpc.callsRecd.load(), uint64_t(kThreads) * kAdds);
}

class VobdPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorv-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(system(("mkdir -p " + home_ + "/conf").c_str()), 0);
  }
  void TearDown() override {
    (void)system(("rm -rf " + home_).c_str());
    unsetenv("QORV_HOME");
  }
  std::string home_;
};

// The first matching line wins (5661, not 7000), and the key must start its line and be followed
// by a number. Otherwise the port is 5660, and the message tells a file that cannot be opened from
// one without a usable entry.
TEST_F(VobdPortTest, PortFromConfigurationOrDefault) {
  const std::string conf = home_ + "/conf/vobd.conf";
  const std::string longHome = "/tmp/" + std::string(120, 'h');
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string home;
    int port;
    std::string message;
  } cases[] = {
      {"third line", "# vobd\nvobd.log=x\nvobd.server.port=5661\nvobd.server.port=7000\n", home_,
       5661, "shm key uses port 5661"},
      {"leading blank", "a=b\n vobd.server.port=5661\n", home_, 5660,
       "no vobd.server.port found. shm key uses default port 5660"},
      {"no number", "vobd.server.port=\n", home_, 5660,
       "no vobd.server.port found. shm key uses default port 5660"},
      {"missing file", nullptr, home_, 5660,
       "cant open " + conf + ". shm key uses default port 5660"},
      {"install path too long", nullptr, longHome, 5660,
       "cant open " + longHome + "/conf/vobd.conf. shm key uses default port 5660"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, so that a null content really means no file.
    unlink(conf.c_str());
    if (c.content) std::ofstream(conf) << c.content;
    setenv("QORV_HOME", c.home.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Stats::GetVobdPort(), c.port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
}

// The start time is field 22, counted from the state as field 3 after the last ')'. In the second
// text R is field 3 and 1 to 18 are fields 4 to 21, which leaves 4242. Text with too few fields or
// no command name gives 0.
TEST(Stats, StartTimeParse) {
  struct Case {
    const char* text;
    uint64_t start;
  } cases[] = {
      {"1234 (tetherd) S 1 1234 1234 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 987654 12345 "
       "678 18446744073709551615",
       987654},
      {"77 (a) (b c) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 1 2", 4242},
      {"77 (short) R 1 2 3", 0},
      {"no command name at all", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProcStatStartTime(c.text), c.start) << c.text;
  // A process's start time never changes, so two separate reads must agree.
  EXPECT_EQ(GetProcessStartTime(), StartTimeFromProc());
}

}  // namespace
}  // namespace qorv::fs
