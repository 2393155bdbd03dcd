// Calls between two processes on loopback, each beside the plain blocking TCP exchange of the
// same sizes in the same run: round trips of a small call, 64 KiB of reply data per call, and
// 64 KiB of request data per call with and without the zero-copy send path. The second process
// is the test peer (tests/rpc/rpc_peer_main.cc); this one is the caller, its benchmark thread
// playing the NFS main thread on queue 3.
//
//   bench_rpc_loopback [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;

constexpr size_t kBulk = 65536;
// What a small call and its reply take on the wire (prefix, header, a short message).
constexpr size_t kSmallFrame = 64;

// The peer and the two callers: one sending whole pages through the pipe, one with writev only.
struct World {
  World() {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    if (!peer.Start(RPC_TEST_PEER)) std::abort();
    zeroCopy = test::MakeServer(0, true, true);
    setenv("QORV_DISABLE_VMSPLICE", "1", 1);
    writevOnly = test::MakeServer(0, true, true);
    unsetenv("QORV_DISABLE_VMSPLICE");
    toPeer[0] = Bind(zeroCopy);
    toPeer[1] = Bind(writevOnly);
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
  RpcBinding* toPeer[2] = {};
};

World& W() {
  static World* w = new World();
  return *w;
}

// One call issued from queue 3 and run to its end there; reply data is read into data.
struct BenchCall {
  Key req;
  Key reply;
  RpcWorkArea wa;
  RpcWorkArea dataWA;
  std::vector<uint8_t>* data = nullptr;
  struct iovec iov = {};
  bool done = false;
  int status = -1;
  static void Done(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    if (err != 0 || c->wa.moreToRead == 0) {
      c->done = true;
      return;
    }
    c->iov = {c->data->data(), c->wa.moreToRead};
    c->wa.callBinding->GetData(c->wa.context, 1, &c->iov, DataIn, c, &c->dataWA);
  }
  static void DataIn(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    c->done = true;
  }
};

void RunCall(RpcBinding* b, uint16_t proc, const std::string& arg, struct iovec* data, int n,
             std::vector<uint8_t>* replyData, benchmark::State& st) {
  BenchCall c;
  c.req.set_key(arg);
  c.data = replyData;
  b->SendRequest(test::kPeerProgram, proc, &c.req, -1, nullptr, n, data, 300, &c.reply, nullptr,
                 BenchCall::Done, &c, &c.wa, true);
  while (!c.done) g_Dispatch.Dispatch(false);
  if (c.status != 0) st.SkipWithError("call failed");
}

// The benchmark thread owns queue 3 of the caller's instance while it runs.
void OnQueue3(const test::TestServer& t) { GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, t.iid); }

void BM_RpcSmallCallRoundTrip(benchmark::State& st) {
  World& w = W();
  OnQueue3(w.zeroCopy);
  for (auto _ : st) RunCall(w.toPeer[0], test::kEcho, "ping", nullptr, 0, nullptr, st);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RpcSmallCallRoundTrip)->UseRealTime();

void BM_RpcBulkReply64K(benchmark::State& st) {
  World& w = W();
  OnQueue3(w.zeroCopy);
  std::vector<uint8_t> data(kBulk);
  for (auto _ : st) {
    RunCall(w.toPeer[0], test::kSendData, std::to_string(kBulk), nullptr, 0, &data, st);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulk));
}
BENCHMARK(BM_RpcBulkReply64K)->UseRealTime();

// Arg 0: whole pages through the pipe; 1: writev.
void BM_RpcBulkRequest64K(benchmark::State& st) {
  World& w = W();
  const int way = static_cast<int>(st.range(0));
  OnQueue3(way == 0 ? w.zeroCopy : w.writevOnly);
  std::unique_ptr<uint8_t, decltype(&free)> pages(static_cast<uint8_t*>(aligned_alloc(4096, kBulk)),
                                                  &free);
  for (size_t i = 0; i < kBulk; ++i) pages.get()[i] = test::Pattern(i);
  struct iovec iov = {pages.get(), kBulk};
  const std::string arg = std::to_string(kBulk) + " 0";
  for (auto _ : st) RunCall(w.toPeer[way], test::kTakeData, arg, &iov, 1, nullptr, st);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulk));
  st.SetLabel(way == 0 ? "zero-copy" : "writev");
}
BENCHMARK(BM_RpcBulkRequest64K)->Arg(0)->Arg(1)->UseRealTime();

// ---- The same sizes over one plain blocking TCP connection to the same process -------------

int PlainConnection() {
  static int s = [] {
    int fd = test::ConnectFrom(0, Ip(127, 0, 0, 1), W().peer.plainPort());
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }();
  return s;
}

// Sends reqLen bytes after the 8-byte sizes and reads repLen bytes back.
void PlainExchange(int s, const std::vector<uint8_t>& out, size_t repLen, std::vector<uint8_t>* in,
                   benchmark::State& st) {
  uint32_t hdr[2] = {htonl(static_cast<uint32_t>(out.size())), htonl(static_cast<uint32_t>(repLen))};
  struct iovec v[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(out.data()), out.size()}};
  size_t want = sizeof hdr + out.size();
  while (want > 0) {
    ssize_t n = writev(s, v, 2);
    if (n <= 0) {
      st.SkipWithError("write failed");
      return;
    }
    want -= static_cast<size_t>(n);
    for (struct iovec& x : v) {
      size_t k = std::min(x.iov_len, static_cast<size_t>(n));
      x.iov_base = static_cast<uint8_t*>(x.iov_base) + k;
      x.iov_len -= k;
      n -= static_cast<ssize_t>(k);
    }
  }
  size_t got = 0;
  while (got < repLen) {
    ssize_t n = read(s, in->data() + got, repLen - got);
    if (n <= 0) {
      st.SkipWithError("read failed");
      return;
    }
    got += static_cast<size_t>(n);
  }
}

void BM_TcpSmallPingPong(benchmark::State& st) {
  int s = PlainConnection();
  std::vector<uint8_t> out(kSmallFrame, 1);
  std::vector<uint8_t> in(kSmallFrame);
  for (auto _ : st) PlainExchange(s, out, kSmallFrame, &in, st);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TcpSmallPingPong)->UseRealTime();

void BM_TcpStreamDown64K(benchmark::State& st) {
  int s = PlainConnection();
  std::vector<uint8_t> out(kSmallFrame, 1);
  std::vector<uint8_t> in(kBulk);
  for (auto _ : st) PlainExchange(s, out, kBulk, &in, st);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulk));
}
BENCHMARK(BM_TcpStreamDown64K)->UseRealTime();

void BM_TcpStreamUp64K(benchmark::State& st) {
  int s = PlainConnection();
  std::vector<uint8_t> out(kBulk, 1);
  std::vector<uint8_t> in(kSmallFrame);
  for (auto _ : st) PlainExchange(s, out, kSmallFrame, &in, st);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulk));
}
BENCHMARK(BM_TcpStreamUp64K)->UseRealTime();

}  // namespace
}  // namespace qorv::fs
