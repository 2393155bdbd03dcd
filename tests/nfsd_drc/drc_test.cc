// The duplicate-request cache behind a real ONC port: an RPC server of this process serves the
// NFS program on queue 3 (a thread of this test runs it, as the server's main thread does), a
// client of the tests' own sends records over TCP, and stand-ins take the place of the
// modifying operations (REMOVE and WRITE) that are not built yet: they count their calls and
// answer at once or hold the call until the test lets them answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/DrCache.h"
#include "fs/nfsd/NfsProcedures.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/server_services.h"
#include "nfsd/drc_replace.h"
#include "nfsd/nfsd_env.h"
#include "nfsd/onc_golden_cases.h"
#include "nfsd/queue3_server.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::HexText;
using namespace std::chrono_literals;

constexpr uint32_t kRemove = 12;
constexpr uint32_t kWrite = 7;

// ---- Stand-ins (queue 3) -------------------------------------------------------------------

std::atomic<int> calls{0};
std::atomic<bool> holdCalls{false};
std::vector<OncRpcContext*> held;  // queue 3
std::atomic<int> writeDataRead{0};
uint8_t writeData[131072];

// Answers a held or a new call: status NFS3ERR_NOENT plus the call's number, so that a reply
// that was run again differs from one resent from the cache.
void Answer(OncRpcContext* c, int nth) {
  REMOVE3res& r = c->nfsResp->res_u.remove;
  r.status = static_cast<nfsstat3>(NFS3ERR_NOENT + 100 * nth);
  TempHandle* h = TempHandle::AllocObject(TempProcId);
  h->oncCtx = c;
  ASSERT_TRUE(OncRpc::PrepareRPCMessage(c, &c->nfsResp->res_u, 0, nullptr, 0, false));
  OncRpc::SendONCResponse(c, &h->rpcWA, OncRpc::FreeTempArea, h);
}

void* StandInRemove(void*, OncRpcContext* c) {
  const int nth = ++calls;
  if (holdCalls.load()) {
    held.push_back(c);
  } else {
    Answer(c, nth);
  }
  return nullptr;
}

// A WRITE first reads its data (the socket is not read further until it has), then is held.
struct WriteRead {
  RpcWorkArea wa;
  struct iovec iov;
  OncRpcContext* c;
};
void WriteDataIn(void* arg, int err) {
  auto* w = static_cast<WriteRead*>(arg);
  if (err == 0) writeDataRead.fetch_add(static_cast<int>(w->iov.iov_len));
  held.push_back(w->c);
  delete w;
}
void* StandInWrite(void* args, OncRpcContext* c) {
  ++calls;
  auto* w = new WriteRead();
  w->c = c;
  w->iov = {writeData, c->ctx->dataLen};
  c->oncBinding->GetData(c->ctx, 1, &w->iov, WriteDataIn, w, &w->wa);
  return nullptr;
}

std::atomic<time_t> clockNow{1000000};
time_t TestClock() { return clockNow.load(); }

// ---- Fixture -------------------------------------------------------------------------------

class DrcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = &test::Queue3Server::Start();
    server_->Rpc()->ExportProgram(new NFSProgram(), GlobalDispatch::CpuQ_FS);
    server_->OnQueue3([] {
      ReplaceNfsProcEntry(kRemove, StandInRemove);
      ReplaceNfsProcEntry(kWrite, StandInWrite);
      SetCacheClock(TestClock);
    });
  }

  void SetUp() override {
    calls = 0;
    holdCalls = false;
    std::string error;
    ASSERT_TRUE(client_.Open(server_->OncPort(), true, true, &error)) << error;
    OnQueue3([] { test::TakeRingText(); });
  }
  void TearDown() override {
    client_.Close();
    ReleaseHeld(0);
    ResetCache(8, 62, 0.5f);
    // Every call has given back its context, handles and responses.
    bool clean = test::WaitFor([] {
      bool idle = false;
      OnQueue3([&] {
        idle = oncHandles.NumWorking() == 0 && requestHandles.NumWorking() == 0 &&
               respHandles.NumWorking() == 0;
      });
      return idle;
    });
    EXPECT_TRUE(clean) << "a context, handle or response was not given back";
  }

  static void OnQueue3(std::function<void()> fn) { server_->OnQueue3(std::move(fn)); }

  // A new cache; the responses the old one kept go back to their pool.
  static void ResetCache(uint32_t size, uint32_t stale, float opt) {
    OnQueue3([=] { test::ReplaceDrCache(size, stale, opt); });
  }

  // Lets the held calls answer, from the first-th on.
  static void ReleaseHeld(int first) {
    OnQueue3([first] {
      for (size_t i = static_cast<size_t>(first); i < held.size(); ++i) {
        Answer(held[i], static_cast<int>(i) + 1);
      }
      held.resize(static_cast<size_t>(first));
    });
  }
  static size_t Held() {
    size_t n = 0;
    OnQueue3([&] { n = held.size(); });
    return n;
  }
  static std::string Ring() { return server_->Ring(); }

  // A call whose reply came back, once its context has been released (the reply goes into the
  // cache then): the clock may move on.
  Bytes Call(const Bytes& call) {
    Bytes reply = client_.Call(call);
    Settle();
    return reply;
  }
  static void Settle() {
    test::WaitFor([] {
      bool settled = false;
      OnQueue3([&] { settled = oncHandles.NumWorking() == held.size(); });
      return settled;
    });
  }

  static Bytes Remove(uint32_t xid, const char* name = "victim") {
    return test::WithArgs(test::CallHeader(xid, test::kNfs, 3, kRemove, test::UnixCred()),
                          test::WithArgs(test::Opaque(test::HandleBytes()),
                                         test::Opaque(Bytes(name, name + strlen(name)))));
  }

  static test::Queue3Server* server_;
  test::OncClient client_;
};

test::Queue3Server* DrcTest::server_ = nullptr;

TEST_F(DrcTest, ResendOfAnAnsweredCallGetsTheSameBytes) {
  ResetCache(8, 62, 0);  // no minimum: every answer is kept for 62 s
  const Bytes first = Call(Remove(0x1001));
  ASSERT_FALSE(first.empty());
  clockNow += 50;
  EXPECT_EQ(HexText(Call(Remove(0x1001))), HexText(first));
  EXPECT_EQ(calls.load(), 1) << "the operation ran once";
  EXPECT_NE(Ring().find("DRC hit: resending previous response: other=0x1001"), std::string::npos);
  // Another transaction id, or the same one after the lifetime, runs.
  EXPECT_NE(HexText(Call(Remove(0x1002))), HexText(first));
  clockNow += 13;
  EXPECT_NE(HexText(Call(Remove(0x1001))), HexText(first)) << "expired after 62 s";
  EXPECT_EQ(calls.load(), 3);
}

// With the default fraction (31 s of 62), an answer produced at once answers resends only in
// the second it was produced; a slow one for the whole lifetime.
TEST_F(DrcTest, MinimumPopTimeDecidesHowLongAnAnswerIsKept) {
  ResetCache(8, 62, 0.5f);
  const Bytes quick = Call(Remove(0x2001));
  EXPECT_EQ(Call(Remove(0x2001)), quick) << "the same second";
  EXPECT_EQ(calls.load(), 1);
  clockNow += 1;
  EXPECT_NE(Call(Remove(0x2001)), quick) << "the next second runs it again";
  EXPECT_EQ(calls.load(), 2);

  holdCalls = true;
  ASSERT_TRUE(client_.Send(Remove(0x2002)));
  ASSERT_TRUE(test::WaitFor([] { return Held() == 1; }));
  clockNow += 40;  // answered 40 s after it came in
  ReleaseHeld(0);
  const Bytes slow = client_.Receive(10000);
  ASSERT_FALSE(slow.empty());
  Settle();
  clockNow += 10;
  EXPECT_EQ(Call(Remove(0x2002)), slow);
  clockNow += 53;  // 63 s after the answer
  holdCalls = false;
  EXPECT_NE(Call(Remove(0x2002)), slow);
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(DrcTest, LifetimeZeroKeepsNothing) {
  ResetCache(8, 0, 0.5f);
  const Bytes first = Call(Remove(0x3001));
  EXPECT_NE(Call(Remove(0x3001)), first);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Ring().find("DRC hit"), std::string::npos);
}

TEST_F(DrcTest, NoFreeEntryDropsTheCallAndAPendingDuplicateIsDropped) {
  ResetCache(2, 62, 0.5f);
  holdCalls = true;
  ASSERT_TRUE(client_.Send(Remove(0x4001)));
  ASSERT_TRUE(client_.Send(Remove(0x4002)));
  ASSERT_TRUE(test::WaitFor([] { return Held() == 2; }));
  // Both entries are in progress: a third call finds none, a resend finds its own.
  ASSERT_TRUE(client_.Send(Remove(0x4003)));
  ASSERT_TRUE(client_.Send(Remove(0x4001)));
  const Bytes nullCall = test::CallHeader(0x4004, test::kNfs, 3, 0);
  EXPECT_EQ(Call(nullCall).size(), 28u) << "only the NULL is answered";
  EXPECT_EQ(calls.load(), 2);
  const std::string ring = Ring();
  EXPECT_NE(ring.find("No Space in DRC. NFS Program:NFSPROC3_REMOVE"), std::string::npos) << ring;
  EXPECT_NE(ring.find("DRC hit: previous request still pending"), std::string::npos) << ring;
  ReleaseHeld(0);
  EXPECT_EQ(client_.Receive(10000).size(), 40u);
  EXPECT_EQ(client_.Receive(10000).size(), 40u);
  EXPECT_TRUE(client_.Receive(200).empty()) << "the dropped calls get nothing later either";
}

// The resend of a WRITE in progress is dropped, but its data is read out of the socket first,
// so that the connection's next record is read right: a NULL after it is answered.
TEST_F(DrcTest, DroppedWriteIsDrainedAndTheNextRecordServed) {
  ResetCache(8, 62, 0.5f);
  Bytes write = test::WithArgs(test::CallHeader(0x5001, test::kNfs, 3, kWrite, test::UnixCred()),
                               test::Opaque(test::HandleBytes()));
  test::PutWords(&write, {0, 0, 4000, 2, 4000});  // offset, count, FILE_SYNC, data length
  write.resize(write.size() + 4000, 0xab);
  ASSERT_TRUE(client_.Send(write));
  ASSERT_TRUE(test::WaitFor([] { return Held() == 1; }));
  const int firstData = writeDataRead.load();
  ASSERT_TRUE(client_.Send(write));
  const Bytes reply = Call(test::CallHeader(0x5002, test::kNfs, 3, 0));
  EXPECT_EQ(HexText(reply), "80000018 00005002 00000001 00000000 00000000 00000000 00000000");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(writeDataRead.load(), firstData) << "the drain reads into its own buffer";
  EXPECT_NE(Ring().find("DRC hit: previous request still pending"), std::string::npos);
  ReleaseHeld(0);
  EXPECT_FALSE(client_.Receive(10000).empty()) << "the first WRITE is answered once";
}

// A call given up without a reply leaves nothing in the cache: its resend runs.
TEST_F(DrcTest, GivenUpCallLeavesNoCachedAnswer) {
  ResetCache(8, 62, 0);
  holdCalls = true;
  ASSERT_TRUE(client_.Send(Remove(0x6001)));
  ASSERT_TRUE(test::WaitFor([] { return Held() == 1; }));
  OnQueue3([] {
    OncRpc::GiveUp(held[0]);
    held.clear();
  });
  holdCalls = false;
  EXPECT_FALSE(Call(Remove(0x6001)).empty());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Ring().find("DRC hit"), std::string::npos);
}

// A response that its owner lets go while a resend still encodes it lives until that resend is
// done.
TEST_F(DrcTest, LentResponseOutlivesItsRelease) {
  OnQueue3([] {
    const uint32_t before = respHandles.NumWorking();
    OncResponse* r = OncResponse::AllocObject(0);
    LendResponse(r);
    LendResponse(r);
    ReleaseResponse(r);
    EXPECT_EQ(respHandles.NumWorking(), before + 1);
    ReturnLentResponse(r);
    EXPECT_EQ(respHandles.NumWorking(), before + 1);
    ReturnLentResponse(r);
    EXPECT_EQ(respHandles.NumWorking(), before);
    OncResponse* again = OncResponse::AllocObject(0);
    EXPECT_EQ(again->lends_, 0);
    EXPECT_EQ(again->released_, 0);
    ReleaseResponse(again);
  });
}

}  // namespace
}  // namespace qorv::fs
