// The pools of start-up: their sizes in heap mode, cache-file mode on a ramfs named by a mount
// table the test writes (with the host memory from a memory table it writes too), the data
// buffers' alignment, and the first-in-first-out wait at a bounded pool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/RequestHandles.h"
#include "nfsd_xdr/trace_capture.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

class PoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestLogPath();
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
    unsetenv("NFS_HEAPSIZE");
    sendFileFd_ = -1;  // as at start-up, whatever an earlier test of this process did
    cacheBase_ = nullptr;
    ramfs_ = dir_.Path("ramfs");
    mkdir(ramfs_.c_str(), 0700);
    Write("mtab", "proc /proc proc rw 0 0\nnone " + ramfs_ + " ramfs rw,relatime 0 0\n");
    Write("meminfo", "MemTotal:       16777216 kB\nMemFree:         1234 kB\n");
    SetPoolSystemFiles(dir_.Path("mtab").c_str(), dir_.Path("none").c_str(),
                       dir_.Path("meminfo").c_str());
  }
  void TearDown() override { SetPoolSystemFiles(nullptr, nullptr, nullptr); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path(name)) << text;
  }

  test::TempDir dir_;
  std::string ramfs_;
};

TEST_F(PoolsTest, HeapModeSizesFromTheContextCount) {
  EXPECT_EQ(InitializeGlobalHandle(ramfs_.c_str(), 0), 0);  // fraction 0: no table is read
  EXPECT_EQ(oncHandles.MaxHandles(), 2762u);
  EXPECT_EQ(oncHandles.NumAllocated(), 2762u);
  EXPECT_EQ(oncHandles.AvailCallback(), &Shareway::OncAllocCallback);
  EXPECT_EQ(requestHandles.NumAllocated(), 2762u);
  EXPECT_EQ(requestHandles.MaxHandles(), 0u);
  EXPECT_EQ(respHandles.NumAllocated(), 2762u);
  EXPECT_EQ(dataHandles.NumAllocated(), 828u);  // floor(0.3 x 2762)
  EXPECT_EQ(dataHandles.MaxHandles(), 0u);
  EXPECT_EQ(sendFileFd_, -1);
  EXPECT_EQ(cacheBase_, nullptr);
  EXPECT_EQ(sharedDataHandles.NumAllocated(), 256u);
  EXPECT_EQ(sharedDataHandles.MaxHandles(), 256u);

  // Shared pieces: 256 distinct 128 KiB pieces of one segment.
  std::vector<SharedBuffer*> taken;
  std::set<uint8_t*> pieces;
  while (SharedBuffer* s = SharedBuffer::AllocObject(0)) {
    taken.push_back(s);
    pieces.insert(s->buf);
  }
  ASSERT_EQ(pieces.size(), 256u);
  EXPECT_EQ(*pieces.rbegin() - *pieces.begin(), 255 * 131072);
  (*pieces.rbegin())[131071] = 1;  // the last byte of the last piece is writable
  for (SharedBuffer* s : taken) SharedBuffer::FreeObject(s);

  // Data buffers sit on page boundaries, and the pool grows past its pre-fill.
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<ReadWriteBuffer*> bufs;
  for (int i = 0; i < 830; ++i) {
    ReadWriteBuffer* b = ReadWriteBuffer::AllocObject(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % static_cast<uintptr_t>(page), 0u);
    b->data[0] = 1;
    b->data[kDataBufferBytes - 1] = 2;
    bufs.push_back(b);
  }
  EXPECT_EQ(dataHandles.NumAllocated(), 830u);
  for (ReadWriteBuffer* b : bufs) ReadWriteBuffer::FreeObject(b);
}

// MemTotal 16777216 kB with the default fraction 0.1: D = floor(17179869184 x 0.1 / 131096)
// = 13104 buffers and a cache file of 13104 x 131096 bytes.
TEST_F(PoolsTest, CacheFileModeOnARamfs) {
  const CacheFilePlan plan = PlanCacheFile(ramfs_.c_str(), 0.1);
  ASSERT_TRUE(plan.on);
  EXPECT_EQ(plan.buffers, 13104u);
  EXPECT_EQ(plan.fileBytes, 1717881984u);
  EXPECT_EQ(plan.path, ramfs_ + "/shareway-cachefile");

  InitializeGlobalHandle(ramfs_.c_str(), 0.1);
  EXPECT_EQ(dataHandles.MaxHandles(), 13104u);
  EXPECT_EQ(dataHandles.NumAllocated(), 13104u);
  ASSERT_GE(sendFileFd_, 0);
  ASSERT_NE(cacheBase_, nullptr);
  EXPECT_EQ(dataHandles.BaseAddr(), cacheBase_);
  struct stat st;
  ASSERT_EQ(stat(plan.path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 1717881984u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  cacheBase_[1717881984u - 1] = 7;  // the whole file is mapped
  const std::string log = test::TestLogText();
  EXPECT_NE(log.find("using " + dir_.Path("mtab") + " to check ramfs mount"), std::string::npos);
  EXPECT_NE(log.find("sendfile support enabled"), std::string::npos);

  // The bound holds: the 13105th buffer is refused.
  std::vector<ReadWriteBuffer*> bufs;
  while (ReadWriteBuffer* b = ReadWriteBuffer::AllocObject(0)) bufs.push_back(b);
  EXPECT_EQ(bufs.size(), 13104u);
  for (ReadWriteBuffer* b : bufs) ReadWriteBuffer::FreeObject(b);
}

TEST_F(PoolsTest, WhatTurnsCacheFileModeOff) {
  const std::string dir = ramfs_;
  const struct {
    std::string mtab;     // written to the first table; empty: no table at all
    std::string meminfo;  // empty: no memory table
    std::string ramfsDir;
    bool on;
    uint64_t buffers;
  } cases[] = {
      {"none " + dir + " ramfs rw 0 0\n", "MemTotal: 16777216 kB\n", dir + "/", false, 0},
      {"none " + dir + " tmpfs rw 0 0\n", "MemTotal: 16777216 kB\n", dir, false, 0},
      {"none " + dir + " RamFS rw 0 0\n", "MemTotal: 16777216 kB\n", dir, true, 13104},
      {"", "MemTotal: 16777216 kB\n", dir, false, 0},
      // Memory unknown (no number, or 0 kB): 2^32 bytes, 3276 buffers.
      {"none " + dir + " ramfs rw 0 0\n", "garbage\n", dir, true, 3276},
      {"none " + dir + " ramfs rw 0 0\n", "MemTotal: 0 kB\n", dir, true, 3276},
      // No memory table: 2^64 bytes, far beyond what the pool can count.
      {"none " + dir + " ramfs rw 0 0\n", "", dir, false, 0},
  };
  for (const auto& c : cases) {
    unlink(dir_.Path("mtab").c_str());
    unlink(dir_.Path("meminfo").c_str());
    if (!c.mtab.empty()) Write("mtab", c.mtab);
    if (!c.meminfo.empty()) Write("meminfo", c.meminfo);
    const CacheFilePlan plan = PlanCacheFile(c.ramfsDir.c_str(), 0.1);
    EXPECT_EQ(plan.on, c.on) << c.mtab << c.meminfo << c.ramfsDir;
    EXPECT_EQ(plan.buffers, c.buffers) << c.mtab << c.meminfo << c.ramfsDir;
  }

  // Both tables missing: two DEBUG lines, mode off. A ramfs directory with a trailing slash
  // fills the pool from the heap.
  unlink(dir_.Path("mtab").c_str());
  const CacheFilePlan none = PlanCacheFile(dir.c_str(), 0.1);
  ASSERT_EQ(none.lines.size(), 2u);
  EXPECT_EQ(none.lines[0].level, TraceLevel::Debug);
  EXPECT_EQ(none.lines[0].text.rfind("error setmntent " + dir_.Path("mtab") + ", err=", 0), 0u);
  Write("mtab", "none " + dir + " ramfs rw 0 0\n");
  Write("meminfo", "MemTotal: 16777216 kB\n");
  InitializeGlobalHandle((dir + "/").c_str(), 0.1);
  EXPECT_EQ(dataHandles.MaxHandles(), 0u);
  EXPECT_EQ(dataHandles.NumAllocated(), 828u);
  EXPECT_EQ(sendFileFd_, -1);

  // A cache file that cannot be made (a link in its place is never followed): heap mode.
  ASSERT_EQ(symlink("/etc/passwd", (dir + "/shareway-cachefile").c_str()), 0);
  InitializeGlobalHandle(dir.c_str(), 0.1);
  EXPECT_EQ(dataHandles.MaxHandles(), 0u);
  EXPECT_EQ(sendFileFd_, -1);
  EXPECT_NE(test::TestLogText().find("AllocateCacheFile returned NULL: sendfile disabled"),
            std::string::npos);
}

struct Item {
  int v;
};

int restarted[3];
void Restart(void* arg, int) { ++restarted[reinterpret_cast<intptr_t>(arg)]; }

// At the bound, callers queue in order and their objects are set aside before their restarts
// are posted; newcomers wait behind them; nothing runs inside the call that made room.
TEST_F(PoolsTest, BoundedPoolQueuesCallersFirstInFirstOut) {
  static HandlePool<Item> pool;
  pool.Init(3, false, nullptr, 3);
  Item* held[3];
  ASSERT_TRUE(pool.GetBuffers(2, held, nullptr));
  PoolWaitWA w[3];
  for (intptr_t i = 0; i < 3; ++i) {
    w[i].restartCb = Restart;
    w[i].cbarg = reinterpret_cast<void*>(i);
  }
  Item* got[3];
  EXPECT_FALSE(pool.GetBuffers(2, got, &w[0]));  // one free: not enough
  EXPECT_FALSE(pool.GetBuffers(1, got, &w[1]));  // enough, but w[0] is first
  EXPECT_EQ(pool.GetBuffer(), nullptr);          // and so is everyone already waiting
  EXPECT_FALSE(pool.GetBuffers(4, got, &w[2]));  // above the bound: never queued

  pool.FreeBuffer(held[0]);
  EXPECT_EQ(restarted[0], 0);
  EXPECT_EQ(pool.NumReserved(), 2u);
  EXPECT_EQ(pool.GetBuffer(), nullptr);  // w[1] still waits behind the reservation
  while (g_Dispatch.Dispatch(false)) {
  }
  EXPECT_EQ(restarted[0], 1);
  EXPECT_EQ(restarted[1], 0);
  ASSERT_TRUE(pool.GetBuffers(2, got, &w[0]));  // the restarted caller gets its two
  EXPECT_EQ(pool.NumReserved(), 0u);

  pool.FreeBuffer(held[1]);  // room for w[1]
  while (g_Dispatch.Dispatch(false)) {
  }
  EXPECT_EQ(restarted[1], 1);
  EXPECT_EQ(restarted[2], 0);
  Item* one;
  ASSERT_TRUE(pool.GetBuffers(1, &one, &w[1]));
  EXPECT_FALSE(pool.HasWaiters());
  pool.FreeBuffer(one);
  pool.FreeBuffer(got[0]);
  pool.FreeBuffer(got[1]);
  EXPECT_EQ(pool.NumWorking(), 0u);
  EXPECT_EQ(pool.NumAllocated(), 3u);
}

}  // namespace
}  // namespace qorv::fs
