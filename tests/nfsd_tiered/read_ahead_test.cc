/*
 * Plays a reader's cluster positions into the read-ahead tracker and checks the windows it returns
 * and the fills they start. Step takes a chunk, a first cluster and a count, and returns a window
 * whose count is 0 when there is nothing to launch. LaunchReadAheadWindow turns a window into
 * scans of 64-cluster token groups and returns true when read-ahead should go on into the next
 * chunk. The fixture records those scans in a shared list and they stay pending until a test
 * answers them, so a test that launches several windows empties the list in between.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fs/nfsd/cache/ReadAheadTracker.h"
#include "nfsd_tiered/tiered_fixture.h"

namespace qorv::fs::test {
namespace {

constexpr uint64_t kChunkSize = 268435456;
constexpr uint64_t kClustersPerChunk = kChunkSize >> 16;  // 4096

class ReadAheadTest : public TieredTest {
 protected:
  ReadAheadTracker* ra() { return sw_->raTrackerCache_; }
  // The first clusters of the scans still waiting for an answer, in the order they were asked for.
  std::vector<uint64_t> ScanStarts() {
    std::vector<uint64_t> v;
    for (const auto& p : scans) v.push_back(p.first);
    return v;
  }
};

// Arming a window makes it the tracker's current one, and the next is armed after enough reads
// fall inside it. Reads 17 to 20 (clusters 32 to 39) are the first four in the window of 64 from
// 32, and the fourth arms 128 from 96. Launching fills count / 64 groups from the one holding the
// start: 96 and 128 give groups 64 and 128. Clusters 192 to 223 are left to the next window, whose
// first group is 192.
TEST_F(ReadAheadTest, SequentialReaderArmsWindowsThatDouble) {
  // 128 KiB reads (two clusters) from cluster 0: read n starts at cluster 2 (n - 1).
  OncRpcContext* c = Call(10);
  std::map<int, RAWindow> armed;
  std::map<int, std::vector<uint64_t>> fills;
  for (int n = 1; n <= 128; ++n) {
    const RAWindow w = ra()->Step(&chunk_, 2 * (n - 1), 2);
    if (w.count == 0) continue;
    armed[n] = w;
    // Also empties the list, so fills[n] holds this window's scans alone.
    AnswerAll(&scans, 5);  // earlier fills end uncached
    EXPECT_FALSE(LaunchReadAheadWindow(tokens(), c, &chunk_, w, kClustersPerChunk));
    fills[n] = ScanStarts();
  }
  ASSERT_EQ(armed.size(), 4u);
  const struct {
    int read;
    uint64_t start;
    uint64_t count;
    std::vector<uint64_t> groupsScanned;
  } want[] = {
      {3, 32, 64, {0}},
      {20, 96, 128, {64, 128}},
      {56, 224, 256, {192, 256, 320, 384}},
      {128, 480, 512, {448, 512, 576, 640, 704, 768, 832, 896}},
  };
  for (const auto& w : want) {
    ASSERT_EQ(armed.count(w.read), 1u) << w.read;
    EXPECT_EQ(armed[w.read].start, w.start) << w.read;
    EXPECT_EQ(armed[w.read].count, w.count) << w.read;
    EXPECT_EQ(fills[w.read], w.groupsScanned) << w.read;
  }
  const RATracker* t = ra()->Find(&chunk_);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->raStart, 480u);
  EXPECT_EQ(t->raSize, 512u);
}

TEST_F(ReadAheadTest, WindowsStopGrowingAt2048Clusters) {
  uint64_t last = 0;
  // Step is given no chunk size, so the positions can run through three chunks' worth of clusters,
  // long enough for the doubling to reach its limit.
  for (uint64_t cl = 0; cl < 3 * kClustersPerChunk; cl += 2) {
    const RAWindow w = ra()->Step(&chunk_, cl, 2);
    if (w.count == 0) continue;
    EXPECT_LE(w.count, 2048u);
    last = w.count;
  }
  EXPECT_EQ(last, 2048u);
}

// A new tracker's window of 32 clusters starts 16 before the read, but not below 0: a read at 100
// gives 84, one at 10 gives 0.
TEST_F(ReadAheadTest, FirstReadPlacesTheWindowAndStraysReset) {
  const struct {
    uint64_t first;
    uint64_t raStart;
  } cases[] = {{10, 0}, {16, 0}, {17, 1}, {100, 84}};
  for (const auto& k : cases) {
    // A handle of its own for each case, so that each read is the first its tracker sees.
    const NFSFileHandle fh = Fh(3000, 100 + static_cast<uint32_t>(k.first), 9);
    EXPECT_EQ(ra()->Step(&fh, k.first, 1).count, 0u);
    const RATracker* t = ra()->Find(&fh);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->raStart, k.raStart) << k.first;
    EXPECT_EQ(t->raSize, 32u);
  }

  // Reads outside the window: the 33rd miss of a 32-cluster window resets it around the read.
  ra()->Step(&chunk_, 0, 2);
  // Exactly 32 misses, which the window at 0 still survives. The next Step is the 33rd: it moves
  // the window to 1000 - 16 = 984 and clears the misses.
  for (int i = 0; i < 32; ++i) ra()->Step(&chunk_, 1000, 2);
  EXPECT_EQ(ra()->Find(&chunk_)->raStart, 0u);
  EXPECT_EQ(ra()->Step(&chunk_, 1000, 2).count, 0u);
  EXPECT_EQ(ra()->Find(&chunk_)->raStart, 984u);
  EXPECT_EQ(ra()->Find(&chunk_)->numMisses, 0u);
  // A read touching the window's last cluster is not inside it.
  ra()->Step(&chunk_, 984 + 30, 2);
  EXPECT_EQ(ra()->Find(&chunk_)->numMisses, 1u);
}

TEST_F(ReadAheadTest, TrackersAreForgottenAfter180IdleSeconds) {
  ra()->Step(&chunk_, 0, 2);
  ra()->Step(&chunk_, 2, 2);
  // Exactly 180 seconds is still within the limit. The window returned next proves it, since a new
  // tracker's first read returns a count of 0.
  clockNow += 180;
  EXPECT_EQ(ra()->Step(&chunk_, 4, 2).count, 32u * 2);  // third fall: still the same tracker
  clockNow += 181;
  EXPECT_EQ(ra()->Find(&chunk_), nullptr);
  EXPECT_EQ(ra()->Step(&chunk_, 4000, 2).count, 0u);  // a new one
  EXPECT_EQ(ra()->Find(&chunk_)->raStart, 3984u);
}

TEST_F(ReadAheadTest, WindowsPastTheChunkEndAskForTheNextChunk) {
  OncRpcContext* c = Call(10);
  // Filling stops at the chunk's end, cluster 4096: the window of 512 from 4000 scans only the
  // groups at 3968 and 4032, and the rest is reported through the return value.
  const struct {
    RAWindow w;
    bool next;
    std::vector<uint64_t> groups;
  } cases[] = {
      {{3968, 64}, false, {3968}},
      {{4000, 512}, true, {3968, 4032}},
      {{4097, 64}, true, {}},  // starts beyond the chunk: nothing filled here
      {{0, 0}, false, {}},
  };
  for (const auto& k : cases) {
    AnswerAll(&scans, 5);  // earlier fills end uncached
    EXPECT_EQ(LaunchReadAheadWindow(tokens(), c, &chunk_, k.w, kClustersPerChunk), k.next)
        << k.w.start;
    EXPECT_EQ(ScanStarts(), k.groups) << k.w.start;
  }
}

TEST_F(ReadAheadTest, TheNextChunkIsFilledWholeAndAdvisedOnlyForItsFirst2048Clusters) {
  OncRpcContext* c = Call(10);
  const NFSFileHandle next = Fh(3001, 77, 2);
  ra()->Step(&chunk_, 4000, 2);
  const RAWindow w = ra()->EnterNextChunk(&chunk_, &next, kClustersPerChunk);
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(w.count, kClustersPerChunk - 1);
  EXPECT_TRUE(ra()->Find(&chunk_)->stopRA);
  // Clusters 4002 and 4003 lie inside the window that the read at 4000 placed, so without stopRA
  // these reads would arm another one.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ra()->Step(&chunk_, 4002, 2).count, 0u);  // frozen

  EXPECT_FALSE(LaunchReadAheadWindow(tokens(), c, &next, w, kClustersPerChunk));
  ASSERT_EQ(scans.size(), kClustersPerChunk / 64);
  // Answer every fill with purged clusters: the first 32 groups are advised, the rest only
  // cached.
  std::vector<PendingCall> all;
  // AnswerFill answers the front of the list, so the pending scans are moved aside and put back
  // one at a time.
  all.swap(scans);
  for (auto& p : all) {
    scans = {p};
    AnswerFill(GroupScan(p.first, "P"));
  }
  // The 64 fragments of a group lie back to back in one fragment file and go out as a single
  // advice, so 2048 / 64 = 32 advices cover the first 2048 clusters.
  EXPECT_EQ(advices.size(), 32u);
  for (const auto& a : advices) EXPECT_LT(a.advice.offset(), 2048u * 65536);
  EXPECT_TRUE(tokens()->IsPurged(&next, 4095, 1, 10));

  // The next chunk's tracker counts its first 2048 clusters as prefetched.
  const RATracker* t = ra()->Find(&next);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->raOffset, 2048u);
  ra()->Step(&next, 0, 2);
  const RAWindow w2 = ra()->Step(&next, 2, 2);
  // The usual next start, 32, is moved on by raOffset, so clusters already advised are not asked
  // for again. Two reads are enough here because EnterNextChunk had already made the tracker.
  EXPECT_EQ(w2.start, 32u + 2048u);
  EXPECT_EQ(w2.count, 64u);
}

TEST_F(ReadAheadTest, NextChunkFidsComeFromOneFidMapRequestOfTenChunks) {
  FidMsg primary;
  primary.set_cid(3000);
  primary.set_cinum(5);
  primary.set_uniq(1);
  GetFidMapRequest req;
  BuildNextChunkFidMapRequest(primary, 8, &req);
  EXPECT_EQ(req.primaryfid().cinum(), 5u);
  EXPECT_EQ(req.chunkindex(), 8u);
  EXPECT_EQ(req.nchunks(), 10u);

  const NFSFileHandle file = Fh(3000, 5, 1);
  GetFidMapResponse resp;
  resp.set_status(0);
  FidMsg ra;
  // Status 0 alone is not enough: a reply without fids is refused.
  EXPECT_FALSE(AcceptNextChunkFids(sw_.get(), &file, 8, resp, &ra));
  for (uint32_t i = 0; i < 10; ++i) {
    FidMsg* f = resp.add_fid();
    f->set_cid(4000 + i);
    f->set_cinum(9);
    f->set_uniq(1);
  }
  ASSERT_TRUE(AcceptNextChunkFids(sw_.get(), &file, 8, resp, &ra));
  EXPECT_EQ(ra.cid(), 4000u);
  // The fid at position i belongs to chunk 8 + i, and all ten are cached, not only the one
  // returned for chunk 8. Chunk 17 is the last.
  for (int64_t chunk : {8, 12, 17}) {
    FidMsg got;
    ASSERT_TRUE(sw_->GetFidMsg(&file, chunk, &got)) << chunk;
    EXPECT_EQ(got.cid(), 4000u + static_cast<uint32_t>(chunk - 8));
  }

  // A reply with more fids than were asked for is not used.
  const NFSFileHandle other = Fh(3000, 6, 1);
  *resp.add_fid() = resp.fid(0);
  EXPECT_FALSE(AcceptNextChunkFids(sw_.get(), &other, 8, resp, &ra));
  FidMsg none;
  EXPECT_FALSE(sw_->GetFidMsg(&other, 8, &none));
}

}  // namespace
}  // namespace qorv::fs::test
