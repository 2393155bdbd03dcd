// Calls between two processes on loopback, each beside plain TCP request-reply of the same
// sizes and the same number of requests in flight, in the same run:
//   BM_RpcSmallCall / BM_TcpSmall: a small call and its reply;
//   BM_RpcReply64K / BM_TcpDown64K: a small call answered with 64 KiB of data;
//   BM_RpcRequest64K / BM_TcpUp64K: 64 KiB of request data answered with a small reply;
// each at 1, 8 and 32 calls in flight on one connection (the argument), with the runtime set up
// as by default. BM_RpcRequestSend sends request data of 16 KiB to 4 MiB at 8 in flight
// through the zero-copy path and through writev: the measure of RpcServer::kSpliceMinBytes.
// The second process is the test peer (tests/rpc/rpc_peer_main.cc); this one is the caller,
// its benchmark thread playing the NFS main thread on queue 3. The plain yardstick is a
// blocking server thread in the peer, which reads each request and writes its reply; its
// client keeps the same number of requests in flight on one non-blocking socket (a blocking
// write and read at one in flight).
// pokes/call: wake-up frames the caller's runtime wrote per call (its RPC thread asleep when
// a call was handed to it).
//
//   bench_rpc_loopback --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;

constexpr size_t kBulk = 65536;
// What a small call and its reply take on the wire (prefix, header, a short message).
constexpr size_t kSmallFrame = 64;
// The largest request or reply of any benchmark here.
constexpr size_t kMaxData = 4u << 20;

// The peer and three callers: one as the runtime is set up by default, one that sends every
// request's whole pages through the zero-copy pipe, one that sends with writev only.
struct World {
  World() {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    if (!peer.Start(RPC_TEST_PEER)) std::abort();
    zeroCopy = test::MakeServer(0, true, true);
    zeroCopy.rs->spliceMinBytes_ = 0;
    setenv("QORV_DISABLE_VMSPLICE", "1", 1);
    writevOnly = test::MakeServer(0, true, true);
    unsetenv("QORV_DISABLE_VMSPLICE");
    standard = test::MakeServer(0, true, true);
    toPeer[0] = Bind(zeroCopy);
    toPeer[1] = Bind(writevOnly);
    toStandard = Bind(standard);
    pages.reset(static_cast<uint8_t*>(aligned_alloc(4096, kMaxData)));
    for (size_t i = 0; i < kMaxData; ++i) pages.get()[i] = test::Pattern(i);
  }
  RpcBinding* Bind(const test::TestServer& t) {
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
    uint32_t ip = Ip(127, 0, 0, 1);
    return RpcBinding::GetBindingTo(1, &ip, peer.port(), t.port, 0, false, nullptr, ServerKey,
                                    false, false, 0, 0, 0);
  }
  test::PeerProcess peer;
  test::TestServer zeroCopy;
  test::TestServer writevOnly;
  test::TestServer standard;
  RpcBinding* toPeer[2] = {};
  RpcBinding* toStandard = nullptr;
  struct Free {
    void operator()(uint8_t* p) const { free(p); }
  };
  std::unique_ptr<uint8_t, Free> pages;  // request data, page-aligned
};

World& W() {
  static World* w = new World();
  return *w;
}

// What one call sends and wants back.
struct CallShape {
  uint16_t proc;
  std::string arg;
  size_t requestData;  // bytes of request data (from W().pages)
  size_t replyData;    // bytes of reply data expected
};

// One call issued from queue 3 and run to its end there; reply data is read into data.
struct BenchCall {
  Key req;
  Key reply;
  RpcWorkArea wa;
  RpcWorkArea dataWA;
  std::vector<uint8_t> data;
  struct iovec out = {};
  struct iovec in = {};
  bool done = false;
  int status = -1;
  static void Done(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    if (err != 0 || c->wa.moreToRead == 0) {
      c->done = true;
      return;
    }
    c->in = {c->data.data(), std::min<size_t>(c->wa.moreToRead, c->data.size())};
    c->wa.callBinding->GetData(c->wa.context, 1, &c->in, DataIn, c, &c->dataWA);
  }
  static void DataIn(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    c->done = true;
  }
  void Issue(RpcBinding* b, const CallShape& s) {
    done = false;
    status = -1;
    req.set_key(s.arg);
    data.resize(s.replyData);
    out = {W().pages.get(), s.requestData};
    b->SendRequest(test::kPeerProgram, s.proc, &req, -1, nullptr, s.requestData != 0 ? 1 : 0,
                   s.requestData != 0 ? &out : nullptr, 300, &reply, nullptr, Done, this, &wa,
                   true);
  }
};

// The benchmark thread owns queue 3 of the caller's instance while it runs.
void OnQueue3(const test::TestServer& t) {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, t.iid);
}

// Runs queue 3 until the call has ended, as the NFS main thread would: a pass when records
// wait, and between passes the queue marked busy, so that completions need no wake-up.
void WaitDone(BenchCall* c) {
  while (!c->done) {
    if (!g_Dispatch.WorkWaiting()) {
      CpuRelax();
      continue;
    }
    g_Dispatch.Dispatch(false);
    g_Dispatch.MarkInDispatch();
  }
}

// Keeps depth calls of one shape in flight on binding b; one iteration is one call ended.
void RunCalls(benchmark::State& st, const test::TestServer& t, RpcBinding* b, const CallShape& s) {
  const int depth = static_cast<int>(st.range(0));
  OnQueue3(t);
  std::vector<std::unique_ptr<BenchCall>> calls;
  for (int i = 0; i < depth; ++i) {
    calls.push_back(std::make_unique<BenchCall>());
    calls.back()->Issue(b, s);
  }
  const uint64_t pokes0 = RpcStatsGet(t.iid, RpcCounter::pokes);
  size_t next = 0;
  bool failed = false;
  for (auto _ : st) {
    // Completions run inside the pass, on this thread; the oldest call ends first.
    BenchCall* c = calls[next].get();
    WaitDone(c);
    if (c->status != 0 && !failed) {
      failed = true;
      st.SkipWithError("call failed");
    }
    c->Issue(b, s);
    next = (next + 1) % calls.size();
  }
  const uint64_t pokes = RpcStatsGet(t.iid, RpcCounter::pokes) - pokes0;
  for (auto& c : calls) WaitDone(c.get());
  const size_t bytes = std::max(s.requestData, s.replyData);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  if (bytes > kSmallFrame) st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
  st.counters["pokes/call"] = benchmark::Counter(double(pokes) / double(st.iterations()));
}

CallShape Echo() { return {test::kEcho, "ping", 0, 0}; }
CallShape Reply(size_t n) { return {test::kSendData, std::to_string(n), 0, n}; }
CallShape Request(size_t n) { return {test::kSinkData, std::to_string(n), n, 0}; }

void BM_RpcSmallCall(benchmark::State& st) { RunCalls(st, W().standard, W().toStandard, Echo()); }
void BM_RpcReply64K(benchmark::State& st) {
  RunCalls(st, W().standard, W().toStandard, Reply(kBulk));
}
void BM_RpcRequest64K(benchmark::State& st) {
  RunCalls(st, W().standard, W().toStandard, Request(kBulk));
}

// Args: request bytes, way (0: zero-copy allowed, 1: writev only); 8 in flight.
void BM_RpcRequestSend(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(1));
  const int way = static_cast<int>(st.range(2));
  World& w = W();
  RunCalls(st, way == 0 ? w.zeroCopy : w.writevOnly, w.toPeer[way], Request(n));
  st.SetLabel(way == 0 ? "zero-copy" : "writev");
}

// ---- The same sizes over one plain TCP connection to the same process ---------------------

int PlainConnection() {
  static int s = [] {
    int fd = test::ConnectFrom(0, Ip(127, 0, 0, 1), W().peer.plainPort());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }();
  return s;
}

void SetBlocking(int s, bool blocking) {
  const int fl = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// Requests of reqLen bytes after the 8-byte sizes, each answered with repLen bytes, with up
// to depth of them in flight.
class PlainClient {
 public:
  PlainClient(int s, size_t reqLen, size_t repLen)
      : s_(s), reqLen_(reqLen), repLen_(repLen), scratch_(std::max<size_t>(repLen, 65536)) {
    hdr_[0] = htonl(static_cast<uint32_t>(reqLen));
    hdr_[1] = htonl(static_cast<uint32_t>(repLen));
  }
  // One request out and its reply in; the socket is blocking.
  bool Exchange() {
    Queue();
    while (!sends_.empty()) {
      if (!Send()) return false;
    }
    size_t got = 0;
    while (got < repLen_) {
      ssize_t n = read(s_, scratch_.data(), std::min(scratch_.size(), repLen_ - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    --inFlight_;
    return true;
  }
  // Keeps depth requests in flight; returns once one more reply has come in. The socket is
  // non-blocking.
  bool Next(int depth) {
    while (inFlight_ < depth) Queue();
    while (replies_ == 0) {
      pollfd p = {s_, static_cast<short>(POLLIN | (sends_.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      if ((p.revents & POLLOUT) != 0 && !Send()) return false;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Receive()) return false;
    }
    --replies_;
    --inFlight_;
    return true;
  }
  // Reads the replies of the requests still in flight.
  bool Drain() {
    while (inFlight_ > 0) {
      if (!Next(0)) return false;
    }
    return true;
  }

 private:
  // A request still to be written: how much of it has gone.
  struct Pending {
    size_t sent = 0;
  };
  void Queue() {
    sends_.push_back({});
    ++inFlight_;
  }
  bool Send() {
    while (!sends_.empty()) {
      Pending& p = sends_.front();
      const size_t total = sizeof hdr_ + reqLen_;
      struct iovec v[2];
      int n = 0;
      if (p.sent < sizeof hdr_) {
        v[n++] = {reinterpret_cast<uint8_t*>(hdr_) + p.sent, sizeof hdr_ - p.sent};
        v[n++] = {W().pages.get(), reqLen_};
      } else {
        v[n++] = {W().pages.get() + (p.sent - sizeof hdr_), total - p.sent};
      }
      ssize_t w = writev(s_, v, n);
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      p.sent += static_cast<size_t>(w);
      if (p.sent < total) return true;
      sends_.pop_front();
    }
    return true;
  }
  bool Receive() {
    for (;;) {
      ssize_t n = read(s_, scratch_.data(), scratch_.size());
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      partial_ += static_cast<size_t>(n);
      replies_ += static_cast<int>(partial_ / repLen_);
      partial_ %= repLen_;
    }
  }

  int s_;
  size_t reqLen_;
  size_t repLen_;
  uint32_t hdr_[2];
  std::vector<uint8_t> scratch_;
  std::deque<Pending> sends_;
  int inFlight_ = 0;
  int replies_ = 0;       // replies read and not yet handed out
  size_t partial_ = 0;    // bytes of the reply being read
};

void RunPlain(benchmark::State& st, size_t reqLen, size_t repLen) {
  const int depth = static_cast<int>(st.range(0));
  PlainClient c(PlainConnection(), reqLen, repLen);
  SetBlocking(PlainConnection(), depth == 1);
  for (auto _ : st) {
    if (!(depth == 1 ? c.Exchange() : c.Next(depth))) {
      st.SkipWithError("plain exchange failed");
      break;
    }
  }
  SetBlocking(PlainConnection(), false);
  c.Drain();
  const size_t bytes = std::max(reqLen, repLen);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  if (bytes > kSmallFrame) st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

void BM_TcpSmall(benchmark::State& st) { RunPlain(st, kSmallFrame, kSmallFrame); }
void BM_TcpDown64K(benchmark::State& st) { RunPlain(st, kSmallFrame, kBulk); }
void BM_TcpUp64K(benchmark::State& st) { RunPlain(st, kBulk, kSmallFrame); }

BENCHMARK(BM_RpcSmallCall)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_TcpSmall)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_RpcReply64K)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_TcpDown64K)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_RpcRequest64K)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_TcpUp64K)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();
BENCHMARK(BM_RpcRequestSend)
    ->ArgsProduct({{8}, {16384, 65536, 262144, 1048576, 4194304}, {0, 1}})
    ->UseRealTime();

}  // namespace
}  // namespace qorv::fs
