// Slab pools and the frame writer's scratch space.
#include <vector>

#include <gtest/gtest.h>

#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_types.h"
#include "fs/server/common/slab.h"

namespace qorv::fs {
namespace {

// Checks pools by their counts: activeCount follows objects handed out, availCount those waiting
// on the free list, and maxFreeCount caps that list at one megabyte divided by the object size.
// The later tests reach the shared per-instance pools through RpcSlabInit, which needs the calling
// thread bound to an instance first.
TEST(RpcSlab, KeepsAtMostOneMegabyteOfFreeObjects) {
  Slab<ConnectionWA> slab("RpcConnectionWA.0");
  ASSERT_EQ(slab.maxFreeCount(), 8192);
  std::vector<ConnectionWA*> out;
  for (int i = 0; i < 8193; ++i) out.push_back(slab.Alloc());
  EXPECT_EQ(slab.activeCount(), 8193);
  for (ConnectionWA* w : out) slab.Free(w);
  EXPECT_EQ(slab.availCount(), 8192) << "the 8193rd returned object is destroyed";
  EXPECT_EQ(slab.activeCount(), 0);
  // Reuse comes from the free list, members kept.
  ConnectionWA* w = slab.Alloc();
  w->epoch = 42;
  slab.Free(w);
  ConnectionWA* again = slab.Alloc();
  EXPECT_EQ(again->epoch, 42u);
  slab.Free(again);
  // The quotient is rounded down: 1048576 / 40 gives 26214, and 1048576 / 24 gives 43690.
  EXPECT_EQ(Slab<SessionKeyHolder>("SessionKeyHolder.0").maxFreeCount(), 26214);
  EXPECT_EQ(Slab<ScratchSpace>("ScratchSpace.0").maxFreeCount(), 43690);
}

// The authentication and ticket-refresh slabs are sized as records of 3520 and 3488 bytes,
// on every instance that sets them up.
TEST(RpcSlab, AuthenticationAndRefreshSlabsHaveTheirFixedSizes) {
  for (int iid : {5, 6}) {
    // The slab is created under the calling thread's instance, so the thread is rebound before
    // each set-up.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, iid);
    RpcSlabInit(0);
    Slab<AuthenticationWA>* auth = authenticationWASlab[0]->islabs_[iid];
    Slab<RefreshTicketWA>* refresh = refreshTicketWASlab[0]->islabs_[iid];
    ASSERT_NE(auth, nullptr);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(auth->objSize(), 3520) << iid;
    EXPECT_EQ(auth->maxFreeCount(), 297) << iid;
    EXPECT_EQ(refresh->objSize(), 3488) << iid;
    EXPECT_EQ(refresh->maxFreeCount(), 300) << iid;
  }
}

TEST(RpcSlab, MisuseIsFatal) {
  Slab<ConnectionWA> slab("RpcConnectionWA.0");
  ConnectionWA* a = slab.Alloc();
  ConnectionWA* b = slab.Alloc();
  slab.Free(a);
  // A second Free is caught by the object's own tag, which no longer says it is out.
  EXPECT_DEATH(slab.Free(a), "Tag\\(obj\\) == kTagOut");
  slab.Free(b);
  Slab<ConnectionWA> other("RpcConnectionWA.1");
  // This object's tag does say it is out, but the slab has no active objects left, so the count
  // catches it.
  EXPECT_DEATH(slab.Free(other.Alloc()), "activeCount_ > 0");
  EXPECT_DEATH(slab.SetSize(0), "size");
}

TEST(RpcSlab, ScratchSpacePoolsSmallBuffersOnly) {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, 7);
  RpcSlabInit(0);
  ISlab<ScratchSpace>* pool = availScratchSpace[0];
  Slab<ScratchSpace>* slab = pool->islabs_[7];
  ASSERT_NE(slab, nullptr);
  RpcSlabInit(0);
  EXPECT_EQ(availScratchSpace[0], pool) << "a second set-up makes nothing new";
  EXPECT_EQ(pool->islabs_[7], slab);
  EXPECT_STREQ(slab->name(), "ScratchSpace.7");

  // A small request is rounded up to 2048 bytes, which lets any pooled record serve a later small
  // one.
  ScratchSpace* small = RpcBinding::AllocScratchSpace(100, 0);
  EXPECT_EQ(small->sz, 2048);
  RpcBinding::ReleaseScratchSpace(small, 0);
  EXPECT_EQ(slab->availCount(), 1);
  EXPECT_EQ(RpcBinding::AllocScratchSpace(10, 0), small) << "the pooled record comes back";
  RpcBinding::ReleaseScratchSpace(small, 0);
  ScratchSpace* big = RpcBinding::AllocScratchSpace(4000, 0);
  EXPECT_EQ(big->sz, 4000);
  RpcBinding::ReleaseScratchSpace(big, 0);
  EXPECT_EQ(slab->availCount(), 1) << "a large buffer is not pooled";

  // Another thread never touches the RPC thread's slab.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 7);
  // The pool holds a free record at this point, yet this thread gets a different one, and
  // releasing it leaves the count at 1.
  ScratchSpace* foreign = RpcBinding::AllocScratchSpace(100, 0);
  EXPECT_NE(foreign, small);
  RpcBinding::ReleaseScratchSpace(foreign, 0);
  EXPECT_EQ(slab->availCount(), 1);
}

}  // namespace
}  // namespace qorv::fs
