// Entries and plain lines written from the queue-3 thread and the workers at once, while trace
// control prints the ring, all arrive whole and exactly once.
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

TEST(TraceThreads, EntriesFromQueueThreeAndWorkersAreAllPresentAndIntact) {
  test::TempDir dir;
  const std::string path = dir.Path("tetherd.log");
  GTrace gt;
  // A small ring fills often, so dumps run while other threads wait to write.
  ASSERT_EQ(gt.Initialize(65536, GTraceMode::DEFAULT, false, path.c_str(), 1024, 1, 0, 64), 0);
  Log::SetPid("tetherd");
  GT = &gt;

  const char* const names[] = {"queue-3", "worker-15", "worker-16", "worker-17", "worker-18",
                               "worker-19"};
  constexpr int kThreads = 6;
  constexpr int kEntries = 3000;
  constexpr int kPlainEvery = 500;
  std::atomic<bool> stop{false};
  std::thread control([&] {
    std::vector<char> buf(16384);
    // A bounded number of prints: each holds the ring's mutex for a while.
    for (int n = 0; n < 50 && !stop.load(std::memory_order_relaxed); ++n) {
      gt.GetMyGT()->Print(buf.data(), static_cast<uint32_t>(buf.size()));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        gt.Gtrace(FileId::fs_common_trace_GTrace_cc, 1, Module::NFSD, TraceLevel::Info,
                  (uint64_t{127} << 56) | (uint64_t{1} << 32) | static_cast<uint32_t>(i),
                  "%s %d %d", names[t], t, i);
        if (i % kPlainEvery == 0) {
          Log::LogMsg("fs/nfsd/main.cc", 1, TraceLevel::Info, "plain %s %d", names[t], i);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  control.join();
  gt.GetMyGT()->Dump(true, true);
  GT = nullptr;

  // After the 24-character time: the fixed part of each kind of line, then its fields.
  const std::string entryHead = " INFO NFSD fs/common/trace/GTrace.cc:1 127.0.0.1[";
  const std::string plainHead = " INFO tetherd[" + std::to_string(getpid()) + "] fs/nfsd/main.cc:1 plain ";
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kEntries, 0));
  int plainLines = 0;
  for (const std::string& line : test::Lines(test::ReadFile(path))) {
    ASSERT_GT(line.size(), 24u) << line;
    ASSERT_EQ(line[19], ',') << line;
    std::string rest = line.substr(24);
    char name[32];
    int t = -1, i = -1, end = 0;
    unsigned long xid = 0;
    if (rest.compare(0, plainHead.size(), plainHead) == 0) {
      ASSERT_EQ(sscanf(rest.c_str() + plainHead.size(), "%31s %d%n", name, &i, &end), 2) << line;
      ASSERT_EQ(rest.size(), plainHead.size() + end) << line;
      ++plainLines;
      continue;
    }
    ASSERT_EQ(rest.compare(0, entryHead.size(), entryHead), 0) << line;
    ASSERT_EQ(sscanf(rest.c_str() + entryHead.size(), "%li] %31s %d %d%n", &xid, name, &t, &i, &end), 4)
        << line;
    ASSERT_EQ(rest.size(), entryHead.size() + end) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEntries) << line;
    EXPECT_STREQ(name, names[t]) << line;
    EXPECT_EQ(xid, static_cast<unsigned long>(i)) << line;
    ++seen[t][i];
  }
  EXPECT_EQ(plainLines, kThreads * kEntries / kPlainEvery);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(seen[t][i], 1) << names[t] << " " << i;
  }
}

}  // namespace
}  // namespace qorv::fs
