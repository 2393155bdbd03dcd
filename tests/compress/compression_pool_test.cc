// The worker pool: items run on the worker queues in turn per caller queue, each with
// a scratch of its own, and complete on the caller's queue; inline without workers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compression.h"
#include "fs/common/compress/Compressor.h"

// Heap allocations made by the calling thread, for the no-allocation check.
static thread_local uint64_t t_allocs = 0;
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qorv::fs {
namespace {

using Q = GlobalDispatch::CpuQid;
using testing::Bytes;
constexpr auto kDeadline = std::chrono::seconds(60);

// Each pool runs on a dispatch instance of its own, since its workers never stop.
enum Instance { kFivePool = 1, kThreePool, kInlinePool, kNegativePool, kOnePool };

// One work item: compresses a block with the scratch it is given, and records where
// the work and the completion ran. Written by the worker, then by the caller after
// the hand-back, never at the same time.
struct Item {
  CompressionWA wa;
  const Bytes* block = nullptr;
  int* completed = nullptr;
  int workQid = -1;
  std::thread::id workThread;
  CompressorScratchMem* scratch = nullptr;
  int rc = 1;
  uint16_t len = 0;
  Bytes out = Bytes(8192);
  int cbQid = -1;
  std::thread::id cbThread;
  int cbErr = -1;
  bool done = false;

  static void Work(void* arg, CompressorScratchMem* scratch) {
    auto* it = static_cast<Item*>(arg);
    it->workQid = GlobalDispatch::GetMyQid();
    it->workThread = std::this_thread::get_id();
    it->scratch = scratch;
    iovec v = {it->out.data(), it->out.size()};
    it->rc = Compressor::Compress(CompressionType::LZ4, it->block->data(), 8192, &v, 1, &it->len,
                                  nullptr, scratch);
  }
  static void Done(void* arg, int err) {
    auto* it = static_cast<Item*>(arg);
    it->cbQid = GlobalDispatch::GetMyQid();
    it->cbThread = std::this_thread::get_id();
    it->cbErr = err;
    it->done = true;
    ++*it->completed;
  }
};

struct Batch {
  std::vector<std::unique_ptr<Item>> items;
  int completed = 0;
  bool anyDoneBeforeReturn = false;
  uint64_t allocsInRunWorker = 0;
};

// On the calling thread, bound to (instance, qid): hands n items to the pool and runs
// the queue until all have completed.
void RunItems(Compression* pool, int instance, Q qid, int n, const Bytes* block, Batch* b) {
  GlobalDispatch::SetMyCpuQid(qid, instance);
  for (int i = 0; i < n; ++i) {
    b->items.push_back(std::make_unique<Item>());
    b->items.back()->block = block;
    b->items.back()->completed = &b->completed;
  }
  for (auto& it : b->items) {
    uint64_t before = t_allocs;
    pool->RunWorker(it.get(), &Item::Work, &Item::Done, it.get(), &it->wa);
    b->allocsInRunWorker += t_allocs - before;
    b->anyDoneBeforeReturn |= it->done;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (b->completed < n && std::chrono::steady_clock::now() < deadline) {
    g_Dispatch.Dispatch(false);
    std::this_thread::yield();
  }
  ASSERT_EQ(b->completed, n);
}

std::vector<int> WorkQids(const Batch& b) {
  std::vector<int> q;
  for (const auto& it : b.items) q.push_back(it->workQid);
  return q;
}

// Every item compressed on a worker thread with a stack scratch of its own and came
// back with 0 on the caller's queue and thread.
void ExpectRanOnWorkers(const Batch& b, Q callerQid, const Bytes& block) {
  const Bytes expected = [&] {
    Bytes out(8192);
    iovec v = {out.data(), out.size()};
    uint16_t len;
    EXPECT_EQ(Compressor::Compress(CompressionType::LZ4, block.data(), 8192, &v, 1, &len, nullptr,
                                   nullptr),
              0);
    out.resize(len);
    return out;
  }();
  for (const auto& it : b.items) {
    EXPECT_NE(it->workThread, std::this_thread::get_id());
    EXPECT_NE(it->scratch, &localztab);
    EXPECT_EQ(it->rc, 0);
    EXPECT_EQ(Bytes(it->out.begin(), it->out.begin() + it->len), expected);
    EXPECT_EQ(it->cbQid, callerQid);
    EXPECT_EQ(it->cbThread, std::this_thread::get_id());
    EXPECT_EQ(it->cbErr, 0);
  }
}

TEST(CompressionPool, WorkerCountIsClampedOnce) {
  struct Case {
    int configured, effective;
  } cases[] = {{-7, 0}, {-1, 0}, {0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {8, 5}, {1000, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(Compression::EffectiveThreadCount(c.configured), c.effective) << c.configured;
  }
}

TEST(CompressionPool, EightRequestedStartsFiveOnQueues15To19) {
  const int inst = kFivePool;
  Compression pool;
  pool.Initialize(8, inst);
  EXPECT_EQ(pool.NumThreads(), 5);
  EXPECT_EQ(pool.InstanceId(), inst);
  const Bytes block = testing::TextLike(8192, 40);
  Batch b;
  RunItems(&pool, inst, Q::CpuQ_FS, 10, &block, &b);
  EXPECT_EQ(WorkQids(b), (std::vector<int>{16, 17, 18, 19, 15, 16, 17, 18, 19, 15}));
  std::set<std::thread::id> threads;
  for (const auto& it : b.items) threads.insert(it->workThread);
  EXPECT_EQ(threads.size(), 5u);
  ExpectRanOnWorkers(b, Q::CpuQ_FS, block);
}

// Two caller queues at once: each keeps its own rotation, completions come back to
// each caller, and the callback never runs inside RunWorker.
TEST(CompressionPool, RoundRobinPerCallerQueue) {
  const int inst = kThreePool;
  Compression pool;
  pool.Initialize(3, inst);
  const Bytes block = testing::TextLike(8192, 41);
  Batch fromFs, fromOther;
  std::thread other([&] {
    RunItems(&pool, inst, Q::CpuQ_IOMgr, 6, &block, &fromOther);
    ExpectRanOnWorkers(fromOther, Q::CpuQ_IOMgr, block);
  });
  RunItems(&pool, inst, Q::CpuQ_FS, 6, &block, &fromFs);
  other.join();
  const std::vector<int> order = {16, 17, 15, 16, 17, 15};
  EXPECT_EQ(WorkQids(fromFs), order);
  EXPECT_EQ(WorkQids(fromOther), order);
  EXPECT_FALSE(fromFs.anyDoneBeforeReturn);
  EXPECT_FALSE(fromOther.anyDoneBeforeReturn);
  EXPECT_EQ(fromFs.allocsInRunWorker, 0u);
  ExpectRanOnWorkers(fromFs, Q::CpuQ_FS, block);
}

TEST(CompressionPool, InlineWithoutWorkers) {
  for (int configured : {0, -3}) {
    const int inst = configured == 0 ? kInlinePool : kNegativePool;
    Compression pool;
    pool.Initialize(configured, inst);
    EXPECT_EQ(pool.NumThreads(), 0);
    GlobalDispatch::SetMyCpuQid(Q::CpuQ_FS, inst);
    const Bytes block(8192, 3);
    int completed = 0;
    Item it;
    it.block = &block;
    it.completed = &completed;
    pool.RunWorker(&it, &Item::Work, &Item::Done, &it, &it.wa);
    EXPECT_TRUE(it.done) << configured;
    EXPECT_EQ(it.workThread, std::this_thread::get_id());
    EXPECT_EQ(it.scratch, &localztab);
    EXPECT_EQ(it.rc, 0);
    EXPECT_EQ(it.cbErr, 0);
    EXPECT_EQ(it.cbQid, Q::CpuQ_FS);
    // Without a completion the work still runs.
    Item quiet;
    quiet.block = &block;
    pool.RunWorker(&quiet, &Item::Work, nullptr, nullptr, &quiet.wa);
    EXPECT_EQ(quiet.rc, 0);
    EXPECT_FALSE(quiet.done);
  }
}

// An item without a completion posts nothing back: the next item on the same worker
// is the only completion the caller's queue ever runs.
TEST(CompressionPool, NullCallbackPostsNothingBack) {
  const int inst = kOnePool;
  Compression pool;
  pool.Initialize(1, inst);
  GlobalDispatch::SetMyCpuQid(Q::CpuQ_FS, inst);
  const Bytes block(8192, 4);
  int completed = 0;
  Item quiet, loud;
  quiet.block = loud.block = &block;
  quiet.completed = loud.completed = &completed;
  pool.RunWorker(&quiet, &Item::Work, nullptr, nullptr, &quiet.wa);
  pool.RunWorker(&loud, &Item::Work, &Item::Done, &loud, &loud.wa);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!loud.done && std::chrono::steady_clock::now() < deadline) {
    g_Dispatch.Dispatch(false);
    std::this_thread::yield();
  }
  ASSERT_TRUE(loud.done);
  EXPECT_FALSE(g_Dispatch.Dispatch(false));
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(quiet.rc, 0);  // ran before loud: same worker queue, same source
  EXPECT_EQ(quiet.workQid, 15);
}

}  // namespace
}  // namespace qorv::fs
