// The blocking facade: one RPC server of instance 0 on its own thread, two dispatch threads fed
// from one first-in-first-out list, blocking replies and rejections, and start-up results.
// A client writes its own frames on a loopback connection.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_thr.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = Ip(127, 0, 0, 1);
constexpr uint16_t kProgram = 7001;
constexpr uint16_t kAnswer = 1;  // replies with the request bytes; "hold" waits to be released
constexpr uint16_t kRefuse = 2;  // rejected
constexpr int kDispatchThreads = 2;

// Records the order in which calls reach the program and holds calls until released.
class GateProgram : public RpcProgram {
 public:
  GateProgram() : RpcProgram(kProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    const uint32_t id = ctx->callId;
    const std::string text(static_cast<char*>(msg), len);
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back(id);
      bindings_[id] = b;
    }
    cv_.notify_all();
    if (proc == kRefuse) {
      RpcThr::RejectCall(b, ctx);
      return;
    }
    if (text == "hold") {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_.count(id) != 0; });
    }
    Key reply;
    reply.set_key(text);
    const int rc = RpcThr::SendReply(b, ctx, &reply, 0, nullptr);
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_[id] = rc;
    }
    cv_.notify_all();
  }

  void Release(uint32_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_.insert(id);
    }
    cv_.notify_all();
  }
  // Waits until pred (called under the lock) holds; false after the deadline.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds d = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(); });
  }
  std::vector<uint32_t> StartedAfter(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return {started_.begin() + static_cast<long>(std::min(n, started_.size())), started_.end()};
  }
  size_t Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_.size();
  }
  // SendReply's result for call id; -1000 before it returned.
  int Sent(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sent_.find(id);
    return it != sent_.end() ? it->second : -1000;
  }
  // REQUIRES: mu_ (called from WaitUntil predicates).
  bool HasStarted(uint32_t id) {
    for (uint32_t s : started_) {
      if (s == id) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> started_;
  std::set<uint32_t> released_;
  std::map<uint32_t, RpcBinding*> bindings_;
  std::map<uint32_t, int> sent_;  // SendReply's result by call
};

GateProgram& Program() {
  static GateProgram* p = new GateProgram();
  return *p;
}

// The facade of this process: started once, with the program exported through it.
int FacadePort() {
  static const int port = [] {
    test::UseInterfaces({{"lo", kLoopback}});
    int p = RpcThr::Initialize(0, nullptr, kDispatchThreads, nullptr, false, false, 1, false, 0);
    if (p > 0) RpcThr::ExportProgram(&Program());
    return p;
  }();
  return port;
}

uint32_t NextCallId() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1);
}

std::string Request(uint16_t proc, uint32_t callId, const std::string& msg) {
  return test::PlainFrame(test::Serialized(test::RequestHeader(kProgram, proc, callId, callId)),
                          msg, "");
}

// Runs fn on the facade's RPC thread (queue 1 of instance 0) and waits for it.
void OnFacadeThread(std::function<void()> fn) {
  test::TestServer t;
  t.iid = 0;
  t.serverId = 0;
  test::OnRpcThread(t, std::move(fn));
}

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FacadePort();
    ASSERT_GT(port_, 0);
    client_ = test::ConnectFrom(0, kLoopback, static_cast<uint16_t>(port_));
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }
  // Reads n replies; their call ids in the order they came, mapped to their message.
  std::map<uint32_t, std::string> Replies(int n) {
    std::map<uint32_t, std::string> out;
    for (int i = 0; i < n; ++i) {
      test::PeerFrame f;
      EXPECT_TRUE(test::ReadPlainFrame(client_, &f));
      Key k;
      EXPECT_TRUE(k.ParseFromString(f.msg));
      out[f.hdr.callid()] = k.key();
    }
    return out;
  }

  int port_ = 0;
  int client_ = -1;
};

TEST_F(Facade, CallsWaitingForBusyThreadsAreHandedOutInArrivalOrder) {
  GateProgram& p = Program();
  const uint32_t a = NextCallId(), b = NextCallId(), c = NextCallId(), d = NextCallId();
  const size_t before = p.Started();
  // Both dispatch threads block in a call.
  ASSERT_TRUE(test::SendAll(client_, Request(kAnswer, a, "hold") + Request(kAnswer, b, "hold")));
  ASSERT_TRUE(p.WaitUntil([&] { return p.HasStarted(a) && p.HasStarted(b); }));
  // Two more, back to back: they wait in the list.
  ASSERT_TRUE(test::SendAll(client_, Request(kAnswer, c, "third") + Request(kAnswer, d, "fourth")));
  ASSERT_TRUE(test::WaitFor([] {
    pthread_mutex_lock(&RpcThr::dispMtx);
    int n = 0;
    for (RpcThrWorkArea* w = RpcThr::dispHead; w != nullptr; w = w->next_) ++n;
    pthread_mutex_unlock(&RpcThr::dispMtx);
    return n == 2;
  }));
  EXPECT_EQ(p.Started(), before + 2);
  // One thread is freed: it takes the two waiting calls, oldest first.
  p.Release(a);
  ASSERT_TRUE(p.WaitUntil([&] { return p.sent_.count(d) != 0; }));
  // a and b started on the two threads at once, in either order.
  std::vector<uint32_t> order = p.StartedAfter(before);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::set<uint32_t>(order.begin(), order.begin() + 2), (std::set<uint32_t>{a, b}));
  EXPECT_EQ(order[2], c);
  EXPECT_EQ(order[3], d);
  p.Release(b);
  ASSERT_TRUE(p.WaitUntil([&] { return p.sent_.count(b) != 0; }));
  for (uint32_t id : {a, b, c, d}) EXPECT_EQ(p.Sent(id), 0) << "blocking reply of call " << id;
  std::map<uint32_t, std::string> replies = Replies(4);
  EXPECT_EQ(replies, (std::map<uint32_t, std::string>{
                         {a, "hold"}, {b, "hold"}, {c, "third"}, {d, "fourth"}}));
}

TEST_F(Facade, RejectedCallsReturnEverythingTheyHeld) {
  GateProgram& p = Program();
  auto reject = [&] {
    const uint32_t id = NextCallId();
    ASSERT_TRUE(test::SendAll(client_, Request(kRefuse, id, "no")));
    test::PeerFrame f;
    ASSERT_TRUE(test::ReadPlainFrame(client_, &f));
    EXPECT_EQ(f.hdr.program_proc(), (1u << 16) | 2u) << "a rejection";
    EXPECT_EQ(f.hdr.callid(), id);
  };
  auto freeAreas = [] {
    std::set<RpcThrWorkArea*> s;
    std::lock_guard<std::mutex> lock(RpcThrWorkArea::availM_);
    for (RpcThrWorkArea* w = RpcThrWorkArea::availWA_.load(); w != nullptr; w = w->next_) {
      s.insert(w);
    }
    return s;
  };
  // (created, free) contexts of the facade's server.
  auto contexts = [] {
    std::lock_guard<std::mutex> lock(RpcCallContext::availMutex[0][0]);
    return std::make_pair(RpcCallContext::allocCount_[0][0], RpcCallContext::availCount_[0][0]);
  };
  auto rejectAreas = [] {
    int n = 0;
    OnFacadeThread([&n] {
      for (RpcWorkArea* w = RpcWorkArea::avail_[0][GlobalDispatch::CpuQ_Rpc]; w != nullptr;
           w = w->next_) {
        ++n;
      }
    });
    return n;
  };
  for (int i = 0; i < 3; ++i) reject();
  ASSERT_TRUE(test::WaitFor([&] { return rejectAreas() > 0; }));
  const std::set<RpcThrWorkArea*> areas = freeAreas();
  const int rejects = rejectAreas();
  const auto held = contexts();
  const size_t before = p.Started();
  for (int i = 0; i < 50; ++i) reject();
  EXPECT_EQ(p.Started(), before + 50);
  // Every context, rejection record and facade record came back and was used again.
  EXPECT_TRUE(test::WaitFor([&] { return contexts() == held; }))
      << contexts().first << " " << contexts().second << " vs " << held.first << " "
      << held.second;
  // A call and the end of the rejection before it may overlap, so more records may have
  // joined, as many as can be in use at once; none may be missing.
  EXPECT_TRUE(test::WaitFor([&] { return rejectAreas() >= rejects; }));
  EXPECT_LE(rejectAreas(), rejects + 1);
  std::set<RpcThrWorkArea*> after;
  EXPECT_TRUE(test::WaitFor([&] {
    after = freeAreas();
    return std::includes(after.begin(), after.end(), areas.begin(), areas.end());
  }));
  // At most one per dispatch thread and the one of the call on its way to them.
  EXPECT_LE(after.size(), static_cast<size_t>(kDispatchThreads + 1));
}

TEST_F(Facade, ReplyAfterTheConnectionClosedReturnsTheCompletionError) {
  GateProgram& p = Program();
  const uint32_t id = NextCallId();
  ASSERT_TRUE(test::SendAll(client_, Request(kAnswer, id, "hold")));
  ASSERT_TRUE(p.WaitUntil([&] { return p.HasStarted(id); }));
  RpcBinding* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.mu_);
    b = p.bindings_[id];
  }
  close(client_);
  client_ = -1;
  ASSERT_TRUE(test::WaitFor([b] { return b->State() != RpcBinding::Connected; }));
  p.Release(id);
  ASSERT_TRUE(p.WaitUntil([&] { return p.sent_.count(id) != 0; }));
  EXPECT_NE(p.Sent(id), 0);
}

TEST(FacadeStart, NoServersAskedForStartsNothing) {
  const int before = RpcThr::numRpcThrServers_.load();
  EXPECT_EQ(RpcThr::Initialize(0, nullptr, 2, nullptr, false, false, 0, false, 0), 0);
  EXPECT_EQ(RpcThr::Initialize(0, nullptr, 2, nullptr, false, false, -3, false, 0), 0);
  EXPECT_EQ(RpcThr::numRpcThrServers_.load(), before);
}

TEST(FacadeStart, AnIndexThatRunsReturnsThePortAskedFor) {
  const int port = FacadePort();
  ASSERT_GT(port, 0);
  const int before = RpcThr::numRpcThrServers_.load();
  EXPECT_EQ(RpcThr::InternalInitialize(0, 4321, nullptr, 2, nullptr, 0, nullptr, false, false,
                                       false, 0),
            4321);
  EXPECT_EQ(RpcThr::numRpcThrServers_.load(), before);
  EXPECT_NE(RpcThr::rpcThrServers[0].load(), nullptr);
}

TEST(FacadeStartDeathTest, APortInUseFailsAndEntersNoServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the facade of this one may run already.
  EXPECT_EXIT(
      {
        uint16_t port = 0;
        int taken = test::ListenAt(INADDR_ANY, 0, &port);
        test::UseInterfaces({{"lo", kLoopback}});
        const int r = RpcThr::Initialize(port, nullptr, 2, nullptr, false, false, 1, false, 0);
        const bool ok = taken >= 0 && r < 1 && RpcThr::rpcThrServers[0].load() == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qorv::fs
