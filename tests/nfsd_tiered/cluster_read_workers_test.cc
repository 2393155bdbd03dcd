// Cluster reads decoded on real worker threads while queue 3 goes on: each read's result comes
// back through its own record and every read gets exactly its bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/ServerStart.h"
#include "nfsd/queue3_server.h"
#include "nfsd_tiered/tier_clusters.h"

namespace qorv::fs::tier {
namespace {

using namespace std::chrono_literals;

// One read with its cluster; the fetches answer through the dispatcher on queue 3.
struct Job {
  Cluster cluster;
  kelvgateway::VcdLocationInfo loc;
  kelvgateway::GetVcdLocationsResponse tokens;
  std::vector<uint8_t> out;
  uint64_t off = 0;
  // Its user pointer leads the fetchers back to this job, as they are given only the record.
  ClusterReadWA wa;
  GlobalDispatchWA gwa;
  // There is one slot, so a job can have only one answer on its way at a time, and gwa serves it.
  CallbackFunc* next = nullptr;
  // Written when the read ends and polled by the test's thread, hence atomic. A negative value
  // means still running.
  std::atomic<int> code{-1};
};

// The dispatcher hands its callback a single pointer, so the job carries both the function to call
// and the record to call it with.
void Later(ClusterReadWA* wa, CallbackFunc* cb) {
  Job* j = static_cast<Job*>(wa->user);
  j->next = cb;
  g_Dispatch.AddTimed(
      0,
      [](void* arg, int) {
        Job* j = static_cast<Job*>(arg);
        j->next(&j->wa, 0);
      },
      j, 0, 0, &j->gwa);
}
void GwInfo(ClusterReadWA* wa, CallbackFunc* done) { Later(wa, done); }
void Fragment(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment&, const std::string&, bool,
              iovec* iov, int n, CallbackFunc* done) {
  Job* j = static_cast<Job*>(wa->user);
  ASSERT_EQ(n, 1);
  // Copying from the start is right because these clusters have only a first fragment.
  memcpy(iov[0].iov_base, j->cluster.stored.data(), iov[0].iov_len);
  Later(wa, done);
}
void NoFetch(ClusterReadWA*, const kelvgateway::VcdLocationFragment&, const std::string&, iovec*,
             int, CallbackFunc*) {
  // Reports the failure without answering, so the read stays open and the wait below runs into its
  // limit.
  ADD_FAILURE() << "no gateway fragment read expected";
}
void NoWhole(ClusterReadWA*, bool, iovec*, int, CallbackFunc*) {
  ADD_FAILURE() << "no gateway read expected";
}
void After(ClusterReadWA* wa, uint32_t, CallbackFunc* cb) { Later(wa, cb); }

const ClusterFetchOps kOps{GwInfo, Fragment, NoFetch, NoWhole, After};

TEST(ClusterReadWorkers, ConcurrentReadsDecodeOnWorkersIntoTheirOwnSlices) {
  test::Queue3Server& q3 = test::Queue3Server::Start([] {
    dataHandles.Init(0, false, nullptr, 16);
    compDecomp_ = new Compression();
    compDecomp_->Initialize(2, GlobalDispatch::GetMyInstanceId());
  });
  constexpr int kReads = 12;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < kReads; ++i) {
    auto j = std::make_unique<Job>();
    j->cluster = MakeCluster(std::vector<BlockKind>(8, Packed), 1 + i % 3);
    j->loc.mutable_firstfrag()->set_length(static_cast<uint32_t>(j->cluster.stored.size()));
    j->tokens.add_stripeletaccesstokens("t");
    // The ranges differ but overlap, so bytes put into another job's slices would show. The last
    // one ends at 11000 + 40000 = 51000, still inside the cluster.
    j->off = 1000u * i;
    j->out.assign(40000, 0);
    // Moving the unique_ptr into the list leaves the job where it is, so this pointer stays good.
    j->wa.user = j.get();
    jobs.push_back(std::move(j));
  }
  // All reads start in one turn of queue 3. Their answers need that same queue and come only after
  // it, so the twelve are under way together.
  q3.OnQueue3([&] {
    for (auto& j : jobs) {
      ReadClusterFromFrags(
          &j->wa, &kOps, j->cluster.rec, j->loc, j->tokens, j->off,
          static_cast<uint32_t>(j->out.size()), {j->out.data(), j->out.size()},
          [](void* arg, int code) { static_cast<Job*>(arg)->code.store(code); }, j.get());
    }
  });
  test::WaitFor(
      [&] {
        for (auto& j : jobs) {
          if (j->code.load() < 0) return false;
        }
        return true;
      },
      30s);
  for (auto& j : jobs) {
    EXPECT_EQ(j->code.load(), 0);
    EXPECT_EQ(j->out, std::vector<uint8_t>(j->cluster.plain.begin() + j->off,
                                           j->cluster.plain.begin() + j->off + j->out.size()));
  }
  // Starts at 1 so that the check fails if the count was not taken. It is read on queue 3, after
  // every read has reported its end.
  uint32_t buffers = 1;
  q3.OnQueue3([&] { buffers = dataHandles.NumWorking(); });
  EXPECT_EQ(buffers, 0u) << "a staging buffer was not given back";
}

}  // namespace
}  // namespace qorv::fs::tier
