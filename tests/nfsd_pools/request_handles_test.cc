// The typed request handles: every type takes a tagged slot of the shared pool and gives it
// back, starts every call with nothing of the previous one (credentials above all), is refused
// off queue 3, cycles without growing anything; the container-request answers; the dump of the
// calls in progress.
#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "nfsd_cache/alloc_counter.h"

namespace qorv::fs {
namespace {

// Takes and frees handles from the process-wide requestHandles pool on a thread that poses as
// queue 3, and looks at what the next taker of a slot finds in it. Kind ties a handle type to its
// tag at compile time, Kinds carries the whole list as a type, and CycleAll unfolds that list into
// one Cycle per pair. The fixture sets the pool up before each test and expects no slot in use
// afterwards, so a test has to free whatever it takes. The dump test fills oncHandles as well,
// which the fixture does not watch.
template <class T, ReqProcedureIds Tag>
struct Kind {
  using Type = T;
  static constexpr ReqProcedureIds tag = Tag;
};

// Has no members: an object of it exists only so that CycleAll can deduce the pack from its
// argument.
template <class... K>
struct Kinds {};

using AllKinds = Kinds<
    Kind<ContainerRootLookupHandle, ContainerRootLookupReqProcId>,
    Kind<PathWalkRequestHandle, PathWalkRequestProcId>,
    Kind<RootRequestHandle, RootRequestReqProcId>,
    Kind<GetAttrRequestHandle, GetAttrRequestProcId>,
    Kind<AccessRequestHandle, AccessRequestProcId>, Kind<LookupRequestHandle, LookupRequestProcId>,
    Kind<SetAttrRequestHandle, SetAttrRequestProcId>,
    Kind<ReadDirRequestHandle, ReadDirRequestProcId>,
    Kind<ReadDirPlusRequestHandle, ReadDirPlusRequestProcId>,
    Kind<ReadFileRequestHandle, ReadFileRequestProcId>,
    Kind<CreateFileRequestHandle, CreateFileRequestProcId>,
    Kind<WriteFileRequestHandle, WriteFileRequestProcId>,
    Kind<CommitRequestHandle, CommitRequestProcId>, Kind<MkdirRequestHandle, MkdirRequestProcId>,
    Kind<RemoveRequestHandle, RemoveRequestProcId>, Kind<RmdirRequestHandle, RmdirRequestProcId>,
    Kind<RenameRequestHandle, RenameRequestProcId>,
    Kind<SymlinkRequestHandle, SymlinkRequestProcId>,
    Kind<ReadlinkRequestHandle, ReadlinkRequestProcId>, Kind<ReadCommonHandle, ReadCommonProcId>,
    Kind<WriteCommonHandle, WriteCommonProcId>, Kind<AllocateFidHandle, AllocateFidProcId>,
    Kind<GetFidMapRequestHandle, GetFidMapRequestProcId>,
    Kind<ContainerLookupRequestHandle, ContainerLookupRequestProcId>,
    Kind<ContainerFailRequestHandle, ContainerFailRequestProcId>,
    Kind<VolumeLookupRequestHandle, VolumeLookupRequestProcId>, Kind<TempHandle, TempProcId>,
    Kind<NFSMonReqHandle, NFSMonReqProcId>, Kind<NFSMgmtReqHandle, NFSMgmtReqProcId>,
    Kind<FsstatRequestHandle, FsstatRequestProcId>, Kind<ResFreeHandle, ResFreeProcId>,
    Kind<CreateDevRequestHandle, CreateDevRequestProcId>,
    Kind<HardLinkRequestHandle, HardLinkRequestProcId>,
    Kind<NFSDumpThreadInfoReqHandle, NFSDumpThreadInfoProcId>,
    Kind<GetVcdTokenHandle, GetTokenInfoProcId>, Kind<AdviseRequestHandle, AdviseFileProcId>>;

class RequestHandlesTest : public ::testing::Test {
 protected:
  // The queue id comes first because taking and freeing a handle both assert it. The pool is then
  // set up with no upper bound (0) and four slots ready, and that four is the baseline of the
  // growth checks.
  void SetUp() override {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
    requestHandles.Init(0, true, nullptr, 4);
  }
  // A handle that a test forgets to free is reported here, in the test that leaked it.
  void TearDown() override { EXPECT_EQ(requestHandles.NumWorking(), 0u); }

  // The tag lives in the pool slot around the handle, not in the handle itself. The pointer is
  // taken as the start of the slot's RequestHandle, so h must be the address AllocObject returned,
  // not that of an inner part.
  static uint8_t TagOf(void* h) {
    return HandlePool<RequestHandle>::SlotOf(static_cast<RequestHandle*>(h))->procedureId;
  }

  // Takes a handle of the kind, checks its tag and its cleared head after a user that left
  // the head set, and gives it back.
  template <class K>
  static void Cycle() {
    using T = typename K::Type;
    T* h = T::AllocObject(K::tag);
    EXPECT_EQ(TagOf(h), K::tag) << typeid(T).name();
    // Only types derived from BaseHandle are known to have these two fields; for the others the
    // block is discarded at compile time and just the tag is checked.
    if constexpr (std::is_base_of_v<BaseHandle, T>) {
      EXPECT_EQ(h->fsBinding, nullptr);
      EXPECT_EQ(h->oncCtx, nullptr);
      // Neither address is real. They stay behind in the slot, so the next Cycle that gets it
      // fails if AllocObject does not clear the head.
      h->fsBinding = reinterpret_cast<RpcBinding*>(0x10);
      h->oncCtx = reinterpret_cast<OncRpcContext*>(0x20);
    }
    T::FreeObject(h);
  }
  // The comma fold runs the cycles in list order, each one freeing its handle before the next
  // takes one, so a single slot is in use at a time.
  template <class... K>
  static void CycleAll(Kinds<K...>) {
    (Cycle<K>(), ...);
  }
};

TEST_F(RequestHandlesTest, EveryTypeTakesATaggedSlotAndGivesItBack) {
  CycleAll(AllKinds{});
  CycleAll(AllKinds{});  // the slot's previous user left its head set
  // With one handle out at a time the four initial slots are plenty; a larger number would mean
  // that freed slots were not being reused.
  EXPECT_EQ(requestHandles.NumAllocated(), 4u);
}

// Each block dirties a handle, frees it and takes one of the same type again. The checks mean
// something only because the pool hands the slot just freed straight back.
TEST_F(RequestHandlesTest, ACallStartsWithNothingOfThePreviousOne) {
  auto* g = GetAttrRequestHandle::AllocObject(GetAttrRequestProcId);
  g->req.mutable_creds()->set_uid(1000);
  g->req.mutable_creds()->add_gids(27);
  g->acesWA.xattrReq.mutable_creds()->set_uid(1000);
  g->aces.add_aces()->set_accesstype(AceRead);
  g->rpcWA.ReserveIovs(100);  // a work area that owns heap vectors
  GetAttrRequestHandle::FreeObject(g);
  g = GetAttrRequestHandle::AllocObject(GetAttrRequestProcId);  // the same slot again
  EXPECT_FALSE(g->req.has_creds());
  EXPECT_FALSE(g->acesWA.xattrReq.has_creds());
  EXPECT_EQ(g->aces.aces_size(), 0);
  EXPECT_FALSE(g->rpcWA.mustFreeIovs_);
  EXPECT_FALSE(g->rpcWA.mustFreeMsg_);
  // This default is true, so filling the work area with zeros would not be a correct reset.
  EXPECT_TRUE(g->rpcWA.encryptProtobuf_);
  EXPECT_EQ(g->rpcWA.iid_, 0);
  GetAttrRequestHandle::FreeObject(g);

  auto* c = ContainerLookupRequestHandle::AllocObject(ContainerLookupRequestProcId);
  // A uid of 0 reads the same as an unset one, so the group list is what shows below whether the
  // old credentials are gone.
  c->sKeyReqWa.creds.set_uid(0);
  c->sKeyReqWa.creds.add_gids(5);
  c->req.mutable_creds()->set_uid(1);
  c->numTried = 3;
  ContainerLookupRequestHandle::FreeObject(c);
  c = ContainerLookupRequestHandle::AllocObject(ContainerLookupRequestProcId);
  EXPECT_EQ(c->sKeyReqWa.creds.gids_size(), 0);
  EXPECT_FALSE(c->req.has_creds());
  EXPECT_EQ(c->numTried, 0);
  ContainerLookupRequestHandle::FreeObject(c);

  auto* l = LookupRequestHandle::AllocObject(LookupRequestProcId);
  l->tierWA.creds.set_uid(7);
  LookupRequestHandle::FreeObject(l);
  l = LookupRequestHandle::AllocObject(LookupRequestProcId);
  // Presence is tested rather than value, so a uid merely overwritten with 0 would still fail.
  EXPECT_FALSE(l->tierWA.creds.has_uid());
  LookupRequestHandle::FreeObject(l);

  auto* r = ContainerRootLookupHandle::AllocObject(ContainerRootLookupReqProcId);
  r->numTried = 4;
  r->numIps = 2;
  r->isSubDirMount = true;
  ContainerRootLookupHandle::FreeObject(r);
  r = ContainerRootLookupHandle::AllocObject(ContainerRootLookupReqProcId);
  // The count starts at 1 in this type but at 0 in ContainerLookupRequestHandle, so the two resets
  // cannot be merged into one.
  EXPECT_EQ(r->numTried, 1);
  EXPECT_EQ(r->veskIdx, 0);
  EXPECT_EQ(r->numIps, 0);
  EXPECT_EQ(r->veskPort, 0);
  EXPECT_FALSE(r->isSubDirMount);
  ContainerRootLookupHandle::FreeObject(r);
}

TEST_F(RequestHandlesTest, OffQueue3TakingOrReturningIsFatal) {
  // The death statements start threads, so the threadsafe style is used: it runs the test binary
  // afresh for each of them instead of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The new thread never calls SetMyCpuQid, so it does not count as queue 3 even though the thread
  // that starts it does.
  EXPECT_DEATH(std::thread([] { TempHandle::AllocObject(TempProcId); }).join(),
               "assertion failed: GlobalDispatch::GetMyQid\\(\\) == FSCpuQ");
  TempHandle* h = TempHandle::AllocObject(TempProcId);
  EXPECT_DEATH(std::thread([h] { TempHandle::FreeObject(h); }).join(),
               "assertion failed: GlobalDispatch::GetMyQid\\(\\) == FSCpuQ");
  // The failed free happened in the child process, so here h is still taken and has to be
  // returned. Only after that is the next free a second one, which the slot's in-use check stops.
  TempHandle::FreeObject(h);
  EXPECT_DEATH(TempHandle::FreeObject(h), "assertion failed: RequestSlotInUse\\(h\\)");
}

TEST_F(RequestHandlesTest, ManyCyclesGrowNothing) {
  // One pass over all types before the baselines are read, so that memory set up on first use is
  // not counted as growth.
  CycleAll(AllKinds{});
  const uint32_t slots = requestHandles.NumAllocated();
  const uint64_t allocations = test::AllocationCount();
  for (int i = 0; i < 100000; ++i) {
    auto* a = ReadCommonHandle::AllocObject(ReadCommonProcId);
    auto* b = ContainerFailRequestHandle::AllocObject(ContainerFailRequestProcId);
    auto* c = WriteFileRequestHandle::AllocObject(WriteFileRequestProcId);
    a->chunks[2].cCount = static_cast<uint32_t>(i);
    c->req.set_offset(static_cast<uint64_t>(i));
    // Three handles are out at once, within the four slots, and they go back in another order than
    // they were taken, so slots move between types from round to round.
    ReadCommonHandle::FreeObject(a);
    WriteFileRequestHandle::FreeObject(c);
    ContainerFailRequestHandle::FreeObject(b);
  }
  EXPECT_EQ(requestHandles.NumAllocated(), slots);
  EXPECT_EQ(requestHandles.NumWorking(), 0u);
  // The comparison is exact: a single heap allocation in any of the 100000 rounds makes it fail.
  EXPECT_EQ(test::AllocationCount(), allocations);
}

TEST_F(RequestHandlesTest, ContainerRequestAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* l = ContainerLookupRequestHandle::AllocObject(ContainerLookupRequestProcId);
  LookupReqBaseHandle* base = l;
  l->resp.set_status(2);
  EXPECT_EQ(base->status(), 2);
  EXPECT_FALSE(base->has_container());
  // Asking for a container that is not there is fatal for a lookup, while
  // ContainerFailRequestHandle below answers with the default instance. Callers holding only the
  // base pointer should ask has_container first.
  EXPECT_DEATH(base->container(), "assertion failed: resp.containers_size\\(\\) > 0");
  EXPECT_EQ(base->srcClusterName(), nullptr);
  l->resp.add_srcclusternames("");
  EXPECT_EQ(base->srcClusterName(), nullptr);  // an empty name is none
  l->resp.set_srcclusternames(0, "c2");
  EXPECT_STREQ(base->srcClusterName(), "c2");
  l->resp.add_containers()->set_containerid(11);
  l->resp.add_containers()->set_containerid(12);
  EXPECT_TRUE(base->has_container());
  // With several containers in the answer the first one counts: 11 here, not 12.
  EXPECT_EQ(base->container().containerid(), 11);
  EXPECT_STREQ(base->type(), "ContainerLookup");
  ContainerLookupRequestHandle::FreeObject(l);

  auto* f = ContainerFailRequestHandle::AllocObject(ContainerFailRequestProcId);
  base = f;
  EXPECT_FALSE(base->has_container());
  EXPECT_EQ(&base->container(), &vesk::ContainerInfo::default_instance());
  f->resp.mutable_container()->set_containerid(13);
  EXPECT_TRUE(base->has_container());
  EXPECT_EQ(base->container().containerid(), 13);
  EXPECT_EQ(base->srcClusterName(), nullptr);
  EXPECT_STREQ(base->type(), "ReportFailure");
  ContainerFailRequestHandle::FreeObject(f);
}

// Three calls in progress, the newest first: a GETATTR and a READ from 127.0.0.1 port 900 over
// TCP, and a call over UDP, which has no connection to name.
TEST_F(RequestHandlesTest, TheDumpListsTheCallsInProgress) {
  oncHandles.Init(8, true, nullptr, 8);
  const struct {
    bool udp;
    uint32_t proc;
  } calls[] = {{false, 1}, {false, 6}, {true, 1}, {false, 99}};
  OncRpcContext* taken[4];
  int i = 0;
  for (const auto& call : calls) {
    OncRpcContext* c = oncHandles.GetBuffer();
    c->udpFD = call.udp ? 5 : -1;
    // The binding is just a non-null marker for TCP; the dump would crash if it followed the
    // pointer.
    c->oncBinding = call.udp ? nullptr : reinterpret_cast<RpcBinding*>(0x40);
    // The upper 32 bits hold the address, 0x7f000001 being 127.0.0.1. The lower half is
    // deliberately unlike clientPort: the dump has to print 900, not 0x1234 (4660).
    c->peer_ = uint64_t{0x7f000001} << 32 | 0x1234;
    c->clientPort = 900;
    c->reqMsg.rm_call.cb_proc = call.proc;
    taken[i++] = c;
  }
  NFSDumpThreadInfoResponse resp;
  resp.set_status(0);
  Shareway::DumpInProgressOps(&resp);
  ASSERT_EQ(resp.opinprogress_size(), 4);
  EXPECT_EQ(resp.opinprogress(0).clientip(), "127.0.0.1:900");
  EXPECT_FALSE(resp.opinprogress(0).has_optype());  // 99: no procedure of that number
  // Entry 1 is calls[2], since entry i shows calls[3 - i]. Its peer_ and clientPort are filled in
  // like the others, yet a UDP call is listed with zeros.
  EXPECT_EQ(resp.opinprogress(1).clientip(), "0.0.0.0:0");
  EXPECT_EQ(resp.opinprogress(1).optype(), "NFSPROC3_GETATTR");
  EXPECT_EQ(resp.opinprogress(2).optype(), "NFSPROC3_READ");
  EXPECT_EQ(resp.opinprogress(3).clientip(), "127.0.0.1:900");
  EXPECT_EQ(resp.opinprogress(3).optype(), "NFSPROC3_GETATTR");
  EXPECT_FALSE(resp.opinprogress(3).has_stack());
  for (OncRpcContext* c : taken) oncHandles.FreeBuffer(c);
}

}  // namespace
}  // namespace qorv::fs
