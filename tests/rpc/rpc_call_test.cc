// Calls between two processes on loopback: this test process is the caller (its call timer is
// driven by hand, one Tick at a time) and rpc_test_peer serves the test program. Bulk data
// both ways, rejection, time-out, the peer's death, the zero-copy send path and reply parsing
// on worker queues.
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/compress/Compression.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr uint16_t kNoTimeout = 0x8000;
constexpr uint64_t kPage = 4096;

// One call with its reply and, when the reply carries data, the caller's read of that data
// (done on the RPC thread from the completion, as a program would).
struct Rpc {
  Key req;
  Key reply;
  RpcWorkArea wa;
  size_t readUpTo = SIZE_MAX;  // bytes of reply data the caller takes
  std::vector<uint8_t> data;
  struct iovec dataIov = {};
  RpcWorkArea dataWA;
  uint32_t moreToRead = 0;
  std::atomic<int> completions{0};
  std::atomic<int> status{-1000};
  std::atomic<int> dataStatus{-1000};
  std::atomic<bool> done{false};

  static void Done(void* arg, int err) {
    auto* r = static_cast<Rpc*>(arg);
    r->completions.fetch_add(1);
    r->status.store(err);
    r->moreToRead = r->wa.moreToRead;
    if (err != 0 || r->moreToRead == 0) {
      r->done.store(true);
      return;
    }
    r->data.resize(std::min<size_t>(r->moreToRead, r->readUpTo));
    r->dataIov = {r->data.data(), r->data.size()};
    r->wa.callBinding->GetData(r->wa.context, 1, &r->dataIov, DataIn, r, &r->dataWA);
  }
  static void DataIn(void* arg, int err) {
    auto* r = static_cast<Rpc*>(arg);
    r->dataStatus.store(err);
    r->done.store(true);
  }
  bool Wait(std::chrono::milliseconds d = 20s) const {
    return test::WaitFor([this] { return done.load(); }, d);
  }
};

std::vector<uint8_t> PatternBytes(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = test::Pattern(from + i);
  return v;
}

// Page-aligned memory, so that tests can place data on and off page boundaries.
struct Pages {
  explicit Pages(size_t n) : p(static_cast<uint8_t*>(aligned_alloc(kPage, n)), &free) {}
  uint8_t* at(size_t off) const { return p.get() + off; }
  std::unique_ptr<uint8_t, decltype(&free)> p;
};

class RpcCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RpcBinding::SetCallTimerDriven(true); }

  void SetUp() override {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    ASSERT_TRUE(peer_.Start(RPC_TEST_PEER));
    client_ = test::MakeServer(3, true, true);
  }

  RpcBinding* BindPeer(const test::TestServer& client) {
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), client.iid);
    uint32_t ip = Ip(127, 0, 0, 1);
    return RpcBinding::GetBindingTo(1, &ip, peer_.port(), client.port, 0, false, nullptr,
                                    ServerKey, false, false, 0, 0, 0);
  }

  void Send(const test::TestServer& client, RpcBinding* b, Rpc* r, uint16_t proc,
            const std::string& arg, std::vector<struct iovec> data = {},
            uint32_t timeoutSeconds = 300) {
    r->req.set_key(arg);
    auto iov = std::make_shared<std::vector<struct iovec>>(std::move(data));
    test::OnRpcThread(client, [=] {
      b->SendRequest(test::kPeerProgram, proc, &r->req, -1, nullptr,
                     static_cast<int>(iov->size()), iov->empty() ? nullptr : iov->data(),
                     timeoutSeconds, &r->reply, nullptr, Rpc::Done, r, &r->wa, true);
    });
    iovs_.push_back(iov);  // the call's vectors live as long as the test
  }

  // The socket of the binding's first connection, read where it changes.
  int SockOf(const test::TestServer& client, RpcBinding* b) {
    int sock = -2;
    test::OnRpcThread(client, [&] { sock = b->Slot(0).sock_; });
    return sock;
  }

  void Ticks(const test::TestServer& client, int n) {
    RpcBindingInstance* rbi = client.Registry();
    test::OnRpcThread(client, [=] {
      for (int i = 0; i < n; ++i) rbi->Tick();
    });
  }

  // The reply kTakeData sends for data it took whole into iovecs of these lengths.
  static std::string TookAll(const std::vector<uint8_t>& bytes, const std::string& lens) {
    return test::Took(0, lens, test::Fnv(bytes.data(), bytes.size()));
  }

  test::PeerProcess peer_;
  test::TestServer client_;
  std::vector<std::shared_ptr<std::vector<struct iovec>>> iovs_;
};

TEST_F(RpcCalls, AnswersWithAndWithoutBulkDataBothWays) {
  RpcBinding* b = BindPeer(client_);
  struct Case {
    const char* what;
    size_t requestData;
    size_t replyData;
  };
  const Case cases[] = {
      {"no data", 0, 0},
      {"request data within the first read", 300, 0},
      {"request data left in the socket", 100000, 0},
      {"reply data within the first read", 0, 300},
      {"reply data left in the socket", 0, 65536},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rpc r;
    if (k.replyData != 0) {
      Send(client_, b, &r, test::kSendData, std::to_string(k.replyData));
      ASSERT_TRUE(r.Wait());
      EXPECT_EQ(r.status.load(), 0);
      EXPECT_EQ(r.reply.key(), "data");
      EXPECT_EQ(r.moreToRead, k.replyData);
      EXPECT_EQ(r.dataStatus.load(), 0);
      EXPECT_EQ(r.data, PatternBytes(k.replyData));
      continue;
    }
    std::vector<uint8_t> bytes = PatternBytes(k.requestData, 11);
    std::vector<struct iovec> data;
    if (!bytes.empty()) data.push_back({bytes.data(), bytes.size()});
    Send(client_, b, &r, test::kTakeData, std::to_string(k.requestData) + " 0", data);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.status.load(), 0);
    EXPECT_EQ(r.reply.key(),
              TookAll(bytes, k.requestData != 0 ? std::to_string(k.requestData) : ""));
  }
  Rpc echo;
  Send(client_, b, &echo, test::kEcho, "hello");
  ASSERT_TRUE(echo.Wait());
  EXPECT_EQ(echo.status.load(), 0);
  EXPECT_EQ(echo.reply.key(), "hello");
}

TEST_F(RpcCalls, DataBeyondWhatTheReaderTakesIsDrainedNotReadAsTheNextFrame) {
  RpcBinding* b = BindPeer(client_);
  std::vector<uint8_t> bytes = PatternBytes(40000);
  // The entry in which the data ends is shortened: 32768 + 7232.
  Rpc fit;
  Send(client_, b, &fit, test::kTakeData, "65536 32768", {{bytes.data(), bytes.size()}});
  ASSERT_TRUE(fit.Wait());
  EXPECT_EQ(fit.reply.key(), TookAll(bytes, "32768,7232"));

  // The program takes 30000 of 40000 bytes; the rest is dropped, the next call goes through.
  Rpc partial;
  Send(client_, b, &partial, test::kTakeData, "30000 10000", {{bytes.data(), bytes.size()}});
  ASSERT_TRUE(partial.Wait());
  EXPECT_EQ(partial.reply.key(),
            test::Took(0, "10000,10000,10000", test::Fnv(bytes.data(), 30000)));

  // The caller takes 65536 of a 70000-byte reply.
  Rpc reply;
  reply.readUpTo = 65536;
  Send(client_, b, &reply, test::kSendData, "70000");
  ASSERT_TRUE(reply.Wait());
  EXPECT_EQ(reply.dataStatus.load(), 0);
  EXPECT_EQ(reply.data, PatternBytes(65536));

  const int sock = SockOf(client_, b);
  Rpc echo;
  Send(client_, b, &echo, test::kEcho, "still in step");
  ASSERT_TRUE(echo.Wait());
  EXPECT_EQ(echo.status.load(), 0);
  EXPECT_EQ(echo.reply.key(), "still in step");
  EXPECT_EQ(SockOf(client_, b), sock) << "the connection was never closed";
}

TEST_F(RpcCalls, ARejectedCallEndsWith38) {
  RpcBinding* b = BindPeer(client_);
  for (uint16_t proc : {uint16_t{test::kReject}, uint16_t{99}}) {
    Rpc r;
    Send(client_, b, &r, proc, "");
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.status.load(), 38) << "procedure " << proc;
  }
}

TEST_F(RpcCalls, ACallOutlivingItsTimeOutEndsWith110OnTheTickItExpires) {
  RpcBinding* b = BindPeer(client_);
  Rpc held;
  Send(client_, b, &held, test::kHold, "");
  Rpc forever;
  Send(client_, b, &forever, test::kHold | kNoTimeout, "");
  // Both frames are out once a call sent after them has its answer.
  Rpc echo;
  Send(client_, b, &echo, test::kEcho, "");
  ASSERT_TRUE(echo.Wait());
  const int sock = SockOf(client_, b);

  Ticks(client_, 3000);
  EXPECT_FALSE(held.done.load()) << "300 s are 3000 ticks; the call ends on the next";
  Ticks(client_, 1);
  ASSERT_TRUE(held.Wait(5s));
  EXPECT_EQ(held.status.load(), 110);
  // Waiting for a reply holds no resource of the connection: it stays.
  EXPECT_EQ(SockOf(client_, b), sock);
  EXPECT_EQ(b->ipsConnected_.load(), 1);

  Ticks(client_, 6000);
  EXPECT_FALSE(forever.done.load()) << "bit 15 of the procedure: no time-out";
  peer_.Kill();
  ASSERT_TRUE(forever.Wait());
  EXPECT_EQ(forever.status.load(), 104);
}

TEST_F(RpcCalls, ACallInFlightWhenThePeerDiesEndsOnceWithTheCloseCode) {
  RpcBinding* b = BindPeer(client_);
  Rpc r;
  Send(client_, b, &r, test::kHold, "");
  Rpc echo;
  Send(client_, b, &echo, test::kEcho, "");
  ASSERT_TRUE(echo.Wait());
  peer_.Kill();
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.status.load(), 104);
  EXPECT_TRUE(test::WaitFor([&] { return b->State() == RpcBinding::Disconnect; }));
  Ticks(client_, 3001);
  EXPECT_EQ(r.completions.load(), 1) << "the time-out finds nothing left to end";
}

TEST_F(RpcCalls, AReplyWrittenJustBeforeThePeerExitsStillReachesTheCall) {
  RpcBinding* b = BindPeer(client_);
  Rpc r;
  Send(client_, b, &r, test::kReplyThenExit, "last words");
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.status.load(), 0);
  EXPECT_EQ(r.reply.key(), "last words");
  EXPECT_TRUE(peer_.Exited());
}

TEST_F(RpcCalls, ZeroCopySendsTheSameBytesAsThePlainPath) {
  // Every frame with data reaches the pipe.
  client_.rs->spliceMinBytes_ = 0;
  setenv("QORV_DISABLE_VMSPLICE", "1", 1);
  test::TestServer plain = test::MakeServer(3, true, true);
  unsetenv("QORV_DISABLE_VMSPLICE");
  EXPECT_TRUE(plain.WaitTrace("Splice Disabled\n"));
  EXPECT_TRUE(client_.rs->doVmSplice_);
  EXPECT_FALSE(plain.rs->doVmSplice_);

  // Whole pages, a buffer 16 bytes past a page boundary (4080 + 4096 + 1824) and one whose
  // pages hold no whole page.
  Pages mem(40 * kPage);
  std::vector<struct iovec> data = {
      {mem.at(0), 16 * kPage}, {mem.at(20 * kPage + 16), 10000}, {mem.at(30 * kPage + 100), 5000}};
  size_t total = 0;
  uint64_t want = test::Fnv(nullptr, 0);
  for (const struct iovec& v : data) {
    auto* p = static_cast<uint8_t*>(v.iov_base);
    for (size_t i = 0; i < v.iov_len; ++i) p[i] = test::Pattern(total + i);
    want = test::Fnv(p, v.iov_len, want);
    total += v.iov_len;
  }
  struct Way {
    const char* what;
    test::TestServer* client;
    uint64_t spliced;
  };
  const Way ways[] = {{"zero-copy", &client_, 16 * kPage + kPage}, {"writev only", &plain, 0}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    RpcBinding* b = BindPeer(*w.client);
    const uint64_t before = RpcStatsGet(w.client->iid, RpcCounter::splicedBytes);
    Rpc r;
    Send(*w.client, b, &r, test::kTakeData, std::to_string(total) + " 0", data);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.reply.key(), test::Took(0, std::to_string(total), want));
    EXPECT_EQ(RpcStatsGet(w.client->iid, RpcCounter::splicedBytes) - before, w.spliced);
  }
}

TEST_F(RpcCalls, ATimeOutOfACallWhosePagesWentThroughThePipeClosesTheConnection) {
  client_.rs->spliceMinBytes_ = 0;
  RpcBinding* b = BindPeer(client_);
  Pages mem(16 * kPage);
  const uint64_t before = RpcStatsGet(client_.iid, RpcCounter::splicedBytes);
  Rpc r;
  Send(client_, b, &r, test::kHold, "", {{mem.at(0), 16 * kPage}}, 1);
  // The data stays in the peer's socket (nobody reads it); the frame is out once spliced.
  auto waiting = [&] {
    RpcWorkArea::State st = RpcWorkArea::Invalid;
    test::OnRpcThread(client_, [&] { st = r.wa.state_; });
    return st == RpcWorkArea::WaitingForReply;
  };
  ASSERT_TRUE(test::WaitFor(waiting));
  EXPECT_EQ(RpcStatsGet(client_.iid, RpcCounter::splicedBytes) - before, 16 * kPage);
  Ticks(client_, 11);
  ASSERT_TRUE(r.Wait(5s));
  EXPECT_EQ(r.status.load(), 110);
  // The kernel lets go of the caller's pages only when the socket goes.
  EXPECT_EQ(b->ipsConnected_.load(), 0);
  EXPECT_EQ(b->State(), RpcBinding::Disconnect);
}

// Worker pools live as long as the process, as their threads do.
Compression* g_pools[GlobalDispatch::kMaxInstances];

class RpcOffloadedParsing : public RpcCalls {
 protected:
  void SetUp() override {
    RpcCalls::SetUp();
    worked_ = test::MakeServer(3, true, true, 0, 0x1122334455667788ull, 4096, 3);
    // The worker pool of that instance: queues 15, 16 and 17.
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), worked_.iid);
    g_pools[worked_.iid] = new Compression();
    g_pools[worked_.iid]->Initialize(3, worked_.iid);
  }
  test::TestServer worked_;
};

TEST_F(RpcOffloadedParsing, RepliesOfAtLeastTheThresholdGoToTheWorkersInTurn) {
  RpcBinding* b = BindPeer(worked_);
  struct Case {
    uint32_t len;
    bool offloaded;
    uint32_t queue;
  };
  const Case cases[] = {{4095, false, 0}, {4096, true, 16}, {4096, true, 17},
                        {8000, true, 15}, {4096, true, 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len);
    Rpc r;
    r.wa.compressionQid_ = 0;
    Send(worked_, b, &r, test::kBigReply, std::to_string(k.len));
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.status.load(), 0);
    EXPECT_EQ(r.reply.key(), std::string(k.len - 3, 'r'));
    EXPECT_EQ(r.wa.compressionQid_, k.queue);
  }
}

TEST_F(RpcOffloadedParsing, ATimeOutWhileTheParseRunsEndsTheCallOnceWithTheParseStatus) {
  RpcBinding* b = BindPeer(worked_);
  // The first offloaded parse goes to queue 16: keep that worker busy.
  struct Busy {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    GlobalDispatchWA wa;
  } busy;
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), worked_.iid);
  g_Dispatch.ExecuteAt(
      GlobalDispatch::CpuQ_Compress2,
      [](void* arg, int) {
        auto* w = static_cast<Busy*>(arg);
        w->entered.store(true);
        while (!w->release.load()) std::this_thread::sleep_for(1ms);
      },
      &busy, 0, 0, &busy.wa);
  ASSERT_TRUE(test::WaitFor([&] { return busy.entered.load(); }));

  Rpc r;
  Send(worked_, b, &r, test::kBigReply, "4096");
  auto parsing = [&] {
    bool at = false;
    test::OnRpcThread(worked_, [&] { at = r.wa.atCompression_; });
    return at;
  };
  ASSERT_TRUE(test::WaitFor(parsing));
  Ticks(worked_, 3001);
  bool waiting = false;
  test::OnRpcThread(worked_, [&] { waiting = r.wa.inDispatchList_; });
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(r.done.load());

  busy.release.store(true);
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.status.load(), 0);
  EXPECT_EQ(r.reply.key(), std::string(4093, 'r'));
  Ticks(worked_, 3001);
  EXPECT_EQ(r.completions.load(), 1);
}

}  // namespace
}  // namespace qorv::fs
