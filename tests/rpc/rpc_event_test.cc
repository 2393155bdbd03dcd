// The event and accept threads of an RPC server: what a wake-up costs, that a wake-up that
// cannot be written never blocks the poster, the extra descriptor, peers that reset at once,
// and listening sockets that fail.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/rpc/dispatchThr/DispatchThreaded.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

struct Posted {
  GlobalDispatchWA wa;
  RpcServer* rs = nullptr;
  std::atomic<int>* ran = nullptr;
  std::atomic<int>* offThread = nullptr;
  std::atomic<bool>* release = nullptr;
};

void CountOnRpcThread(void* arg, int) {
  auto* p = static_cast<Posted*>(arg);
  // The first callback holds the thread until every post is in, so that the queue cannot go
  // idle in between and the count shows what the posts cost.
  if (p->release != nullptr) {
    test::WaitFor([p] { return p->release->load(); }, 10s);
  }
  if (GlobalDispatch::GetMyQid() != GlobalDispatch::CpuQ_Rpc ||
      !pthread_equal(pthread_self(), p->rs->mytid_)) {
    p->offThread->fetch_add(1);
  }
  p->ran->fetch_add(1);
}

class RpcEventLoop : public ::testing::Test {
 protected:
  void SetUp() override { test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}}); }
};

TEST_F(RpcEventLoop, HundredPostsToAnIdleQueueCostOneWakeup) {
  test::TestServer t = test::MakeServer(0, true, true);
  DispatchThreaded& q = g_DispThr[t.iid][GlobalDispatch::CpuQ_Rpc];
  // The 100 ms call tick can make the queue busy just as the first post arrives; then that
  // post costs no wake-up at all. Such rounds are repeated; any round with more than one
  // wake-up fails.
  int round = 0;
  uint64_t cost = 0;
  for (; round < 5 && cost != 1; ++round) {
    ASSERT_TRUE(test::WaitFor([&] { return !q.InDispatch() && !t.rs->poked_.load(); }));
    const uint64_t before = RpcStatsGet(t.iid, RpcCounter::pokes);
    std::atomic<int> ran{0};
    std::atomic<int> offThread{0};
    std::atomic<bool> release{false};
    std::vector<Posted> posts(100);
    for (size_t i = 0; i < posts.size(); ++i) {
      posts[i].rs = t.rs;
      posts[i].ran = &ran;
      posts[i].offThread = &offThread;
      posts[i].release = i == 0 ? &release : nullptr;
      g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, CountOnRpcThread, &posts[i], 0, 0,
                           &posts[i].wa);
    }
    release.store(true);
    ASSERT_TRUE(test::WaitFor([&] { return ran.load() == 100; }));
    EXPECT_EQ(offThread.load(), 0) << "every callback runs on the RPC thread";
    cost = RpcStatsGet(t.iid, RpcCounter::pokes) - before;
    ASSERT_LE(cost, 1u);
  }
  EXPECT_EQ(cost, 1u);
}

// Out of work, the RPC thread polls its sockets and queue a while before it sleeps in its
// wait, its queue marked busy: posts meanwhile need no wake-up frame. Asleep, it needs one.
TEST_F(RpcEventLoop, PostsWhileTheThreadLooksOnCostNoWakeup) {
  test::TestServer t = test::MakeServer(0, true, true);
  DispatchThreaded& q = g_DispThr[t.iid][GlobalDispatch::CpuQ_Rpc];
  struct RestoreSpin {
    ~RestoreSpin() { GlobalDispatch::SetIdleSpinNanos(dispatch_detail::kIdleSpinNanos); }
  } restore;
  // Long enough that the thread cannot give up its look while the test posts.
  GlobalDispatch::SetIdleSpinNanos(uint64_t{3600} * 1000000000);
  test::OnRpcThread(t, [] {});
  const uint64_t before = RpcStatsGet(t.iid, RpcCounter::pokes);
  std::atomic<int> ran{0};
  std::atomic<int> offThread{0};
  std::vector<Posted> posts(60);
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = burst * 20; i < burst * 20 + 20; ++i) {
      posts[i].rs = t.rs;
      posts[i].ran = &ran;
      posts[i].offThread = &offThread;
      g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, CountOnRpcThread, &posts[i], 0, 0,
                           &posts[i].wa);
    }
    ASSERT_TRUE(test::WaitFor([&] { return ran.load() == (burst + 1) * 20; }));
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(q.InDispatch()) << "looking on, the thread counts as busy";
  }
  // Each pass of the event loop clears the busy mark in its idle test and sets it again for
  // the look, so a post that lands in that instant pokes; on a loaded machine one or two of
  // the 60 posts may. Without the look every burst costs at least one.
  EXPECT_LT(RpcStatsGet(t.iid, RpcCounter::pokes) - before, 3u);
  EXPECT_EQ(offThread.load(), 0);
  GlobalDispatch::SetIdleSpinNanos(0);
  ASSERT_TRUE(test::WaitFor([&] { return !q.InDispatch() && !t.rs->poked_.load(); }));
  const uint64_t asleep = RpcStatsGet(t.iid, RpcCounter::pokes);
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, CountOnRpcThread, &posts[0], 0, 0, &posts[0].wa);
  ASSERT_TRUE(test::WaitFor([&] { return ran.load() == 61; }));
  EXPECT_EQ(RpcStatsGet(t.iid, RpcCounter::pokes) - asleep, 1u);
}

TEST_F(RpcEventLoop, AWakeupThatCannotBeWrittenNeverBlocksThePoster) {
  test::TestServer t = test::MakeServer(3, true, false);
  // The server's own first port is gone: every wake-up connect is refused.
  close(t.rs->socks_[0].load());
  test::Start(t);
  // Work reaches the thread anyway (through the tick); afterwards it goes idle in its wait.
  bool reached = false;
  test::OnRpcThread(t, [&] { reached = true; });
  ASSERT_TRUE(reached);
  ASSERT_TRUE(test::WaitFor(
      [&] { return !g_DispThr[t.iid][GlobalDispatch::CpuQ_Rpc].InDispatch(); }));
  std::atomic<int> ran{0};
  std::atomic<int> offThread{0};
  Posted p;
  p.rs = t.rs;
  p.ran = &ran;
  p.offThread = &offThread;
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, CountOnRpcThread, &p, 0, 0, &p.wa);
  // The post returned; the loop's tick runs the queue all the same.
  EXPECT_TRUE(test::WaitFor([&] { return ran.load() == 1; }, 5s));
  EXPECT_TRUE(t.WaitTrace("Wake-up of RPC server"));
  EXPECT_FALSE(t.rs->poked_.load());
}

std::atomic<int> g_udpCalls{0};

int UdpCallback(int fd) {
  char b[64];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
  return g_udpCalls.fetch_add(1) + 1 >= 2 ? 1 : 0;
}

TEST_F(RpcEventLoop, ExtraDescriptorIsServedUntilItsCallbackReturnsNonZero) {
  test::TestServer t = test::MakeServer(0, true, true);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  t.rs->otherListenFd_.store(u);
  t.rs->fdListenCallback_.store(UdpCallback);
  t.rs->ListenOnUdpSocket(u);
  int c = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(c, "one", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(test::WaitFor([] { return g_udpCalls.load() == 1; }));
  EXPECT_EQ(t.rs->otherListenFd_.load(), u) << "a zero result keeps the socket served";
  sendto(c, "two", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(test::WaitFor([&] { return t.rs->otherListenFd_.load() == -1; }));
  EXPECT_EQ(g_udpCalls.load(), 2);
  EXPECT_EQ(t.rs->fdListenCallback_.load(), nullptr);
  close(c);
}

std::atomic<int> g_heldCalls{0};
RpcServer* g_holdingServer = nullptr;
int HoldingCallback(int fd) {
  g_holdingServer->HoldUdpSocket(fd);
  g_heldCalls.fetch_add(1);
  return 0;
}

// A socket whose datagrams wait unread for another queue is held: the event thread reports it
// once, not on every pass, until it is resumed.
TEST_F(RpcEventLoop, AHeldExtraDescriptorIsReportedOnceUntilResumed) {
  test::TestServer t = test::MakeServer(0, true, true);
  g_holdingServer = t.rs;
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  t.rs->otherListenFd_.store(u);
  t.rs->fdListenCallback_.store(HoldingCallback);
  t.rs->ListenOnUdpSocket(u);
  int c = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(c, "one", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(test::WaitFor([] { return g_heldCalls.load() >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g_heldCalls.load(), 1) << "the unread datagram was reported again while held";
  t.rs->ResumeUdpSocket(u);
  ASSERT_TRUE(test::WaitFor([] { return g_heldCalls.load() >= 2; }))
      << "the datagram still waits: resuming reports it again";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_heldCalls.load(), 2);
  t.rs->otherListenFd_.store(-1);
  t.rs->fdListenCallback_.store(nullptr);
  close(c);
}

TEST_F(RpcEventLoop, PeerThatResetsAtOnceGetsNoBinding) {
  test::TestServer t = test::MakeServer(3, true, true);
  auto active = [&] {
    std::lock_guard<std::mutex> lock(t.Registry()->bindingAllocMtx);
    return t.Registry()->activeCount_;
  };
  const int before = active();
  int s = test::ConnectFrom(0, Ip(127, 0, 0, 1), t.port);
  ASSERT_GE(s, 0);
  struct linger lg = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(s);
  EXPECT_TRUE(t.WaitTrace("Pollerr: sock"));
  EXPECT_EQ(active(), before);
}

TEST_F(RpcEventLoop, FailedClusterPortReopensInPlaceButTheOncPortStaysClosed) {
  test::TestServer t = test::MakeServer(3, true, false);
  const uint16_t onc = static_cast<uint16_t>(t.rs->Listen(0, true, -1));
  test::Start(t);
  shutdown(t.rs->socks_[0].load(), SHUT_RDWR);
  EXPECT_TRUE(t.WaitTrace("Pollerr: sock"));
  EXPECT_EQ(t.rs->ports_[0], t.port);
  int s = -1;
  EXPECT_TRUE(test::WaitFor([&] { return (s = test::ConnectFrom(0, Ip(127, 0, 0, 1), t.port)) >= 0; }));
  close(s);
  shutdown(t.rs->sockONC_.load(), SHUT_RDWR);
  EXPECT_TRUE(test::WaitFor([&] { return t.rs->sockONC_.load() == -1; }));
  EXPECT_LT(test::ConnectFrom(0, Ip(127, 0, 0, 1), onc), 0);
}

}  // namespace
}  // namespace qorv::fs
