// Each fault kind as the project's RPC runtime sees it, many calls in flight on one connection
// answered out of order, and a container's master stopped and restarted.
#include <thread>

#include "fs/common/util/clock_seam.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::sim {
namespace {

namespace vk = ::qorv::fs::vesk;
using namespace std::chrono_literals;

class SimFaults : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    root_ = cluster_.RootFid();
    master_ = MasterOf(root_.cid);
    *getattr_.mutable_node() = Msg(root_);
  }
  void TearDown() override { SetCallTimeoutSeconds(0); }
  Fault OnGetattr(FaultAction action, int value = 0) {
    Fault f;
    f.peer = "fs" + std::to_string(master_);
    f.program = 28;
    f.procedure = GetattrProc;
    f.action = action;
    f.value = value;
    return f;
  }
  Answer<GetattrResponse> Getattr(RpcBinding* b) {
    return Ask<GetattrResponse>(b, 28, GetattrProc, getattr_);
  }

  Fid root_;
  int master_ = 0;
  GetattrRequest getattr_;
};

TEST_F(SimFaults, EachKindAsTheRuntimeSeesIt) {
  struct Case {
    const char* what;
    FaultAction action;
    int value;
    int wantErr;     // the runtime's completion code
    int wantStatus;  // the reply's status when the call completed with 0
  };
  const Case cases[] = {
      {"a status", FaultAction::kStatus, kTryAgainLater, 0, kTryAgainLater},
      {"a rejection", FaultAction::kReject, 0, 38, 0},
      {"a closed connection", FaultAction::kClose, 0, 104, 0},
  };
  RpcBinding* fs = ToMaster(root_.cid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_.Faults().Clear();
    const int id = cluster_.Faults().Add(OnGetattr(c.action, c.value));
    auto a = Getattr(fs);
    EXPECT_EQ(a.err, c.wantErr);
    if (c.wantErr == 0) {
      EXPECT_EQ(a.reply.status(), c.wantStatus);
    }
    EXPECT_EQ(cluster_.Faults().Acted(id), 1);
    // The fault acted once; the next call is answered as usual.
    auto again = Getattr(fs);
    EXPECT_EQ(again.err, 0);
    EXPECT_EQ(again.reply.status(), 0);
  }
  // The record says which fault met which call.
  const std::vector<Request> seen = cluster_.Record().Find(RequestFilter::Of(28, GetattrProc));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].outcome, "fault status");
  EXPECT_EQ(seen[2].outcome, "fault reject");
  EXPECT_EQ(seen[4].outcome, "fault close");
  EXPECT_NE(seen[4].conn, seen[5].conn);  // the closed connection was replaced
}

TEST_F(SimFaults, RefusedConnectionsThenServedAgain) {
  RpcBinding* fs = ToMaster(root_.cid);
  ASSERT_EQ(Getattr(fs).err, 0);
  cluster_.Faults().Add(OnGetattr(FaultAction::kRefuse, 600));
  EXPECT_EQ(Getattr(fs).err, 104);  // the call's connection closes
  EXPECT_EQ(Getattr(fs).err, 111);  // the next connect is refused
  ASSERT_TRUE(test::WaitFor([&] { return Getattr(fs).err == 0; }, 10s));
}

TEST_F(SimFaults, DelayedHeldAndUnansweredCalls) {
  RpcBinding* fs = ToMaster(root_.cid);
  // A delay: the reply comes, late.
  cluster_.Faults().Add(OnGetattr(FaultAction::kDelay, 300));
  RuntimeCall late;
  GetattrResponse lateReply;
  Client().Start(fs, 28, GetattrProc, getattr_, &lateReply, &late);
  ASSERT_TRUE(late.Wait());
  EXPECT_EQ(late.status.load(), 0);
  EXPECT_GE(late.ElapsedMs(), 300);
  // A held reply waits for the test.
  cluster_.Faults().Add(OnGetattr(FaultAction::kHold));
  RuntimeCall held;
  GetattrResponse heldReply;
  Client().Start(fs, 28, GetattrProc, getattr_, &heldReply, &held);
  ASSERT_TRUE(test::WaitFor([&] { return cluster_.HeldCount() == 1; }));
  EXPECT_FALSE(held.Wait(200ms));
  cluster_.ReleaseHeld();
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.status.load(), 0);
  EXPECT_EQ(heldReply.status(), 0);
  // No reply: the caller's time-out (the seam, here 1 s) ends the call.
  SetCallTimeoutSeconds(1);
  cluster_.Faults().Add(OnGetattr(FaultAction::kNoReply));
  RuntimeCall lost;
  GetattrResponse lostReply;
  Client().Start(fs, 28, GetattrProc, getattr_, &lostReply, &lost);
  ASSERT_TRUE(lost.Wait(10s));
  EXPECT_EQ(lost.status.load(), 110);
  EXPECT_GE(lost.ElapsedMs(), 900);
  EXPECT_LT(lost.ElapsedMs(), 5000);
}

// Calls on one connection are answered in the order they finish, not the order they came.
TEST_F(SimFaults, ManyCallsInFlightAnsweredInAnyOrder) {
  RpcBinding* fs = ToMaster(root_.cid);
  ASSERT_EQ(Getattr(fs).err, 0);  // one connection, made
  Fault slow = OnGetattr(FaultAction::kDelay, 400);
  slow.nth = 1;
  cluster_.Faults().Add(slow);
  RuntimeCall first;
  RuntimeCall second;
  GetattrResponse r1;
  GetattrResponse r2;
  Client().Start(fs, 28, GetattrProc, getattr_, &r1, &first);
  Client().Start(fs, 28, GetattrProc, getattr_, &r2, &second);
  ASSERT_TRUE(second.Wait());
  EXPECT_FALSE(first.done.load());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.status.load(), 0);
  EXPECT_GT(first.ended, second.ended);
  const std::vector<Request> seen = cluster_.Record().Find(RequestFilter::Of(28, GetattrProc));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].conn, seen[2].conn);
  EXPECT_LT(seen[1].callId, seen[2].callId);
}

// Keys: the fid, the offset and the nth matching call select which call a fault meets.
TEST_F(SimFaults, KeysSelectTheCall) {
  const Fid a = cluster_.MakeFile(root_, "a", "aaaa");
  const Fid b = cluster_.MakeFile(root_, "b", "bbbb");
  RpcBinding* fs = ToMaster(root_.cid);
  Fault onB = OnGetattr(FaultAction::kStatus, kEIO);
  onB.file = RequestKey{true, b.cid, b.cinum, b.uniq};
  onB.nth = 2;
  cluster_.Faults().Add(onB);
  auto statusOf = [&](const Fid& f) {
    GetattrRequest q;
    *q.mutable_node() = Msg(f);
    return Ask<GetattrResponse>(fs, 28, GetattrProc, q).reply.status();
  };
  EXPECT_EQ(statusOf(a), 0);
  EXPECT_EQ(statusOf(b), 0);    // the first call on b
  EXPECT_EQ(statusOf(a), 0);
  EXPECT_EQ(statusOf(b), kEIO);  // the second
  EXPECT_EQ(statusOf(b), 0);     // times = 1
  // The same rule written as text, as the standalone program reads it.
  Fault parsed;
  std::string error;
  ASSERT_TRUE(ParseFault("peer=fs1 prog=28 proc=22 fid=2049.40.7 offset=65536 nth=3 times=-1 "
                         "action=delay:250",
                         &parsed, &error))
      << error;
  EXPECT_EQ(parsed.peer, "fs1");
  EXPECT_EQ(parsed.procedure, 22);
  EXPECT_EQ(parsed.file->cinum, 40u);
  EXPECT_EQ(*parsed.offset, 65536u);
  EXPECT_EQ(parsed.nth, 3u);
  EXPECT_EQ(parsed.times, -1);
  EXPECT_EQ(parsed.action, FaultAction::kDelay);
  EXPECT_EQ(parsed.value, 250);
  for (const char* bad : {"action=bogus", "prog=28", "nth=0 action=close", "action=status",
                          "fid=1.2 action=close", "color=red action=close"}) {
    EXPECT_FALSE(ParseFault(bad, &parsed, &error)) << bad;
  }
}

// A stopped master: calls to it fail, the location database names another copy master, a write
// there works; the restarted server serves reads again, as a replica.
TEST_F(SimFaults, StoppedMasterIsReplacedAndServesAgainWhenRestarted) {
  RpcBinding* old = ToServer(master_);
  ASSERT_EQ(Getattr(old).err, 0);
  cluster_.StopFileServer(master_);
  const int err = Getattr(old).err;
  EXPECT_TRUE(err == 104 || err == 111) << err;
  vk::ContainerOnFileServerFailRequest q;
  q.set_containerid(static_cast<int32_t>(root_.cid));
  q.mutable_fileserver()->set_host(static_cast<int32_t>(cluster_.FileServer(master_).Ip()));
  auto a = Ask<vk::ContainerOnFileServerFailResponse>(Client().Bind(cluster_.LocationDb(0)), 2345,
                                                      vk::ContainerOnFileServerFailProc, q);
  ASSERT_EQ(a.err, 0);
  const uint32_t newMasterIp = static_cast<uint32_t>(a.reply.container().mserver().ips(0).host());
  EXPECT_NE(newMasterIp, cluster_.FileServer(master_).Ip());
  EXPECT_EQ(a.reply.container().aservers_size(), 2);
  const int now = MasterOf(root_.cid);
  EXPECT_EQ(cluster_.FileServer(now).Ip(), newMasterIp);
  MkdirRequest m;
  *m.mutable_parent() = Msg(root_);
  m.set_name("after");
  *m.mutable_creds() = Creds(0);
  EXPECT_EQ(Ask<MkdirResponse>(ToServer(now), 28, MkdirSUProc, m).reply.status(), 0);

  std::string error;
  ASSERT_TRUE(cluster_.RestartFileServer(master_, &error)) << error;
  auto back = Getattr(old);
  EXPECT_EQ(back.err, 0);
  EXPECT_EQ(back.reply.status(), 0);
  m.set_name("on.replica");
  EXPECT_EQ(Ask<MkdirResponse>(old, 28, MkdirSUProc, m).reply.status(), kENODEV);
}

}  // namespace
}  // namespace qorv::fs::sim
