// Costs of the RPC runtime's hot paths: laying out a frame (plain and encrypted), the reader's
// prefix checks, the slab free lists against the general allocator, and one whole call over
// loopback to a peer that answers at once.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_types.h"
#include "fs/server/common/slab.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;

// Measures the RPC runtime piece by piece, then as a whole. The two framing benchmarks share this
// fixture, built once by F() on first use, with one server and two bindings that differ in peer
// address and in one flag; they only format messages and send nothing. The prefix and allocator
// benchmarks need no server. The loopback benchmark sets up its own interfaces, server and peer
// thread, and drives completions from the benchmark thread.
struct Fixture {
  Fixture() {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"eth0", Ip(10, 1, 2, 3)}});
    server = test::MakeServer(0, false, false);
    uint32_t ip = Ip(10, 9, 8, 7);
    plain = RpcBinding::GetBindingTo(1, &ip, 5660, 9998, 0, false, nullptr, ServerKey, false,
                                     false, 0, 0, 0);
    uint32_t ip2 = Ip(10, 9, 8, 8);
    secure = RpcBinding::GetBindingTo(1, &ip2, 5660, 9998, 0, false, nullptr, ServerKey, false,
                                      true, 0, 0, 0);
    key.set_key(std::string(32, 'k'));
  }
  test::TestServer server;
  RpcBinding* plain;
  RpcBinding* secure;
  Key key;
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The work area is reused and only the sequence number changes, so after the first pass this shows
// the repeated cost of framing a credentials message with eight group ids and one 64 KiB vector.
void BM_FormatPlainRequestWith64KData(benchmark::State& st) {
  Fixture& f = F();
  CredentialsMsg msg;
  msg.set_uid(1000);
  for (int i = 0; i < 8; ++i) msg.add_gids(100 + i);
  std::vector<char> data(65536);
  struct iovec iov = {data.data(), data.size()};
  RpcWorkArea wa;
  bool close = false;
  uint64_t seq = 0;
  for (auto _ : st) {
    int64_t n = f.plain->FormatMsg(&wa, true, false, false, false, nullptr, 28, 5, 7, 1, ++seq,
                                   3, &msg, nullptr, 0, 1, &iov, &close, false);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatPlainRequestWith64KData);

// Differs from the plain case in three ways: encryptMsg_ is set on the work area, a key is passed,
// and there is no data vector. The two times therefore do not give the price of encryption by
// subtraction.
void BM_FormatEncryptedRequest(benchmark::State& st) {
  Fixture& f = F();
  CredentialsMsg msg;
  msg.set_uid(1000);
  for (int i = 0; i < 8; ++i) msg.add_gids(100 + i);
  RpcWorkArea wa;
  wa.encryptMsg_ = true;
  bool close = false;
  uint64_t seq = 0;
  for (auto _ : st) {
    int64_t n = f.secure->FormatMsg(&wa, true, false, false, false, &f.key, 28, 5, 7, 1, ++seq,
                                    3, &msg, nullptr, 0, 0, nullptr, &close, false);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatEncryptedRequest);

void BM_PrefixDecodeAndCheck(benchmark::State& st) {
  uint8_t bytes[11] = {0, 0, 0, 157, 0, 20, 30, 0, 0, 0x5a, 0xa5};
  for (auto _ : st) {
    rpcframe::Prefix p = rpcframe::DecodePrefix(bytes, false);
    benchmark::DoNotOptimize(rpcframe::CheckPrefix(p, false));
  }
}
BENCHMARK(BM_PrefixDecodeAndCheck);

// At most one object is out at a time, so this shows the steady take-and-return cost, not that of
// a growing slab.
void BM_SlabAllocFree(benchmark::State& st) {
  Slab<ConnectionWA> slab("RpcConnectionWA.bench");
  for (auto _ : st) {
    ConnectionWA* w = slab.Alloc();
    benchmark::DoNotOptimize(w);
    slab.Free(w);
  }
}
BENCHMARK(BM_SlabAllocFree);

void BM_NewDelete(benchmark::State& st) {
  for (auto _ : st) {
    auto* w = new ConnectionWA();
    // Letting the pointer escape matters here, since C++ allows a compiler to drop a matching new
    // and delete altogether.
    benchmark::DoNotOptimize(w);
    delete w;
  }
}
BENCHMARK(BM_NewDelete);

// One call at a time through a running server to a peer thread that answers every request.
void BM_LoopbackCallRoundTrip(benchmark::State& st) {
  // The library may call this function several times while it settles on an iteration count, so
  // everything is built and torn down inside it, outside the timed loop.
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  test::TestServer t = test::MakeServer(0, true, true);
  uint16_t port = 0;
  // Listening on port 0 lets the kernel pick a free port; the binding below needs the number
  // stored in port.
  int ls = test::ListenAt(Ip(127, 0, 0, 1), 0, &port);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    int s = test::AcceptWithin(ls, std::chrono::seconds(10));
    test::PeerFrame f;
    // The stop flag is looked at only between frames. A peer already waiting in the read leaves
    // when the read fails, at the latest after its five-second limit.
    while (!stop.load() && test::ReadPlainFrame(s, &f, std::chrono::seconds(5))) {
      test::SendAll(s, test::ReplyFor(f, ""));
    }
    close(s);
  });
  uint32_t ip = Ip(127, 0, 0, 1);
  RpcBinding* b = RpcBinding::GetBindingTo(1, &ip, port, t.port, 0, false, nullptr, ServerKey,
                                           false, false, 0, 0, 0);
  Key req;
  req.set_key("ping");
  // The benchmark thread plays the NFS main thread: it owns queue 3, where completions land.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, t.iid);
  for (auto _ : st) {
    // The call and its work area live on the stack and are handed to the runtime by address, so
    // the iteration must not end before done is set. The completion runs from the Dispatch loop on
    // this same thread.
    test::Call c;
    b->SendRequest(28, 5, &req, -1, nullptr, 0, nullptr, 300, nullptr, nullptr,
                   test::Call::Done, &c, &c.wa, true);
    while (!c.done.load()) g_Dispatch.Dispatch(false);
  }
  stop.store(true);
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
  // Closing the connections ends the read the peer is waiting in, so the join that follows need
  // not sit out the timeout. The listener is closed last, once the thread that accepts on it has
  // gone.
  test::OnRpcThread(t, [b] { b->CloseAllConnections(104); });
  peer.join();
  close(ls);
}
// Much of a round trip happens on the RPC and peer threads, so wall time is the measure, not this
// thread's CPU time.
BENCHMARK(BM_LoopbackCallRoundTrip)->UseRealTime();

}  // namespace
}  // namespace qorv::fs
