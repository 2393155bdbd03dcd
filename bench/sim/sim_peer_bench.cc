// The file-server peer of the simulated cluster as the gateway's RPC runtime meets it, beside
// plain loopback TCP of the same sizes in the same run, so that the peers can be seen never to
// bound the gateway's own figures:
//   BM_PeerRead128K/D        128 KiB READs (procedure 122, checksummed blocks), D in flight
//   BM_TcpStream128K/D       the same request and reply sizes over one TCP connection, D
//                            requests outstanding
//   BM_PeerRead128KBlockingClient   the READs with a blocking client of the peers' own codec:
//                            the peer alone, without the RPC runtime
//   BM_PeerGetattr           GETATTR round trips per second
//   BM_TcpPingPong           the same sizes, one small write and one small read per round trip
// Targets: READ at least 70% of the stream's MB/s, GETATTR at least 50% of the ping-pong's
// round trips. The peers and the plain server run in this process, each on its own thread; the
// benchmark thread plays the gateway's main thread on queue 3.
//
//   bench_sim_peer [--benchmark_filter=...]
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/proto/fileserver.pb.h"
#include "sim/sim_cluster.h"
#include "sim/sim_frame.h"
#include "sim/sim_runtime_client.h"

namespace qorv::fs::sim {
namespace {

constexpr size_t kRead = 131072;
constexpr size_t kFileSize = 8u << 20;

// A blocking server of the plain exchanges: each request is a 4-byte reply length, a 4-byte
// request length and the request bytes; the answer is that many bytes.
class PlainServer {
 public:
  PlainServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127u << 24) | 40);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();
  }
  int Connect() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127u << 24) | 40);
    a.sin_port = htons(port_);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }

 private:
  static bool ReadFull(int s, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
      const ssize_t r = read(s, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    const int s = accept(listen_, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in(1 << 20);
    std::vector<uint8_t> out(1 << 20, 0x5a);
    for (;;) {
      uint32_t h[2];
      if (!ReadFull(s, h, sizeof h) || !ReadFull(s, in.data(), ntohl(h[1]))) return;
      if (write(s, out.data(), ntohl(h[0])) != static_cast<ssize_t>(ntohl(h[0]))) return;
    }
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct World {
  World() {
    std::string error;
    if (!cluster.Start(&error)) {
      fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    {
      std::lock_guard<std::mutex> l(cluster.model().mu);
      cluster.model().defaultChunkSize = 64u << 20;
    }
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    file = cluster.MakeFile(cluster.RootFid(), "bench", bytes);
    chunk = cluster.ChunkOf(file, 0);
    toMaster = client.Bind(cluster.FileServer(cluster.ServersOf(chunk.cid).at(0)));
    toRoot = client.Bind(cluster.FileServer(cluster.ServersOf(file.cid).at(0)));
    plainSocket = plain.Connect();
  }
  SimCluster cluster;
  RuntimeClient client;
  PlainServer plain;
  Fid file;
  Fid chunk;
  RpcBinding* toMaster = nullptr;
  RpcBinding* toRoot = nullptr;
  int plainSocket = -1;
};

World& W() {
  static World* w = new World();
  return *w;
}

// One call from queue 3, run to its end there (reply data read with GetData on queue 3).
struct BenchCall {
  RpcWorkArea wa;
  RpcWorkArea dataWA;
  std::string* data = nullptr;
  struct iovec iov = {};
  bool done = false;
  int status = -1;
  static void Replied(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    if (err != 0 || c->wa.moreToRead == 0) {
      c->done = true;
      return;
    }
    c->data->resize(c->wa.moreToRead);
    c->iov = {c->data->data(), c->data->size()};
    c->wa.callBinding->GetData(c->wa.context, 1, &c->iov, DataIn, c, &c->dataWA);
  }
  static void DataIn(void* arg, int err) {
    auto* c = static_cast<BenchCall*>(arg);
    c->status = err;
    c->done = true;
  }
};

void StartCall(RpcBinding* b, uint16_t proc, const google::protobuf::MessageLite& req,
               google::protobuf::MessageLite* reply, BenchCall* c) {
  c->done = false;
  c->status = -1;
  b->SendRequest(28, proc, &req, -1, nullptr, 0, nullptr, RpcBinding::timeoutSeconds_, reply,
                 nullptr, BenchCall::Replied, c, &c->wa, true);
}

bool RunCall(RpcBinding* b, uint16_t proc, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* reply, std::string* data) {
  BenchCall c;
  c.data = data;
  StartCall(b, proc, req, reply, &c);
  while (!c.done) g_Dispatch.Dispatch(false);
  return c.status == 0;
}

void OnQueue3() {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, W().client.Server().iid);
}

bool SendPlain(size_t reqLen, size_t repLen, std::vector<uint8_t>* buf) {
  uint32_t h[2] = {htonl(static_cast<uint32_t>(repLen)), htonl(static_cast<uint32_t>(reqLen))};
  struct iovec v[2] = {{h, sizeof h}, {buf->data(), reqLen}};
  return writev(W().plainSocket, v, 2) == static_cast<ssize_t>(sizeof h + reqLen);
}

bool ReceivePlain(size_t repLen, std::vector<uint8_t>* buf) {
  size_t got = 0;
  while (got < repLen) {
    const ssize_t n = read(W().plainSocket, buf->data() + got, repLen - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The sizes on the wire of a call and its reply: prefix, header (as the runtime writes it,
// with addresses and capabilities) and message.
size_t CallBytes(const google::protobuf::MessageLite& m) { return 11 + 40 + m.ByteSizeLong(); }
size_t ReplyBytes(const google::protobuf::MessageLite& m) { return 11 + 25 + m.ByteSizeLong(); }

ReadFileRequest ReadRequest(uint64_t offset) {
  ReadFileRequest q;
  ToMsg(W().chunk, q.mutable_fid());
  q.set_offset(offset);
  q.set_count(kRead);
  q.set_needrespattrs(true);
  q.set_isremote(true);
  q.set_maxcompressortype(3);
  q.mutable_creds()->set_uid(0);
  return q;
}

GetattrRequest GetattrOfRoot() {
  GetattrRequest q;
  ToMsg(W().cluster.RootFid(), q.mutable_node());
  q.mutable_creds()->set_uid(0);
  q.set_fromnfs(true);
  return q;
}

// Reads with `depth` calls in flight, as a gateway READ sends its pieces in parallel.
void BM_PeerRead128K(benchmark::State& st) {
  World& w = W();
  OnQueue3();
  const size_t depth = static_cast<size_t>(st.range(0));
  std::vector<BenchCall> calls(depth);
  std::vector<std::string> data(depth);
  std::vector<ReadFileRequest> requests(depth);
  std::vector<ReadFileResponse> replies(depth);
  uint64_t offset = 65536;
  auto start = [&](size_t i) {
    requests[i] = ReadRequest(offset);
    replies[i].Clear();
    calls[i].data = &data[i];
    StartCall(w.toMaster, FileReadMCProc, requests[i], &replies[i], &calls[i]);
    offset = offset + kRead + kRead > kFileSize ? 65536 : offset + kRead;
  };
  for (size_t i = 0; i < depth; ++i) start(i);
  size_t next = 0;
  for (auto _ : st) {
    BenchCall& c = calls[next];
    while (!c.done) g_Dispatch.Dispatch(false);
    if (c.status != 0 || replies[next].status() != 0 || data[next].size() != kRead) {
      st.SkipWithError("read failed");
      break;
    }
    start(next);
    next = (next + 1) % depth;
  }
  for (BenchCall& c : calls) {
    while (!c.done) g_Dispatch.Dispatch(false);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kRead));
}
BENCHMARK(BM_PeerRead128K)->Arg(1)->Arg(4)->UseRealTime();

// The same reads with a blocking client of the peers' own codec: the peer alone.
void BM_PeerRead128KBlockingClient(benchmark::State& st) {
  World& w = W();
  static int s = -1;
  if (s < 0) {
    Peer& p = w.cluster.FileServer(w.cluster.ServersOf(w.chunk.cid).at(0));
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(p.Ip());
    a.sin_port = htons(p.Port());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  FrameReader reader(s);
  uint32_t call = 1;
  uint64_t offset = 65536;
  for (auto _ : st) {
    const std::string req = ReadRequest(offset).SerializeAsString();
    WriteAll(s, EncodeFrame(CallHeader(28, FileReadMCProc, call, call), req, ""));
    ++call;
    Frame f;
    FrameError e;
    if (!reader.Next(&f, &e) || f.data.size() != kRead) {
      st.SkipWithError("read failed");
      break;
    }
    offset = offset + kRead + kRead > kFileSize ? 65536 : offset + kRead;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kRead));
}
BENCHMARK(BM_PeerRead128KBlockingClient)->UseRealTime();

void BM_TcpStream128K(benchmark::State& st) {
  World& w = W();
  OnQueue3();
  const size_t depth = static_cast<size_t>(st.range(0));
  // The sizes of the peer's exchange: the read request, the reply message and its data.
  ReadFileRequest q = ReadRequest(65536);
  ReadFileResponse r;
  std::string data;
  RunCall(w.toMaster, FileReadMCProc, q, &r, &data);
  const size_t req = CallBytes(q);
  const size_t rep = ReplyBytes(r) + data.size();
  std::vector<uint8_t> buf(rep + req);
  bool ok = true;
  for (size_t i = 0; i < depth; ++i) ok = ok && SendPlain(req, rep, &buf);
  for (auto _ : st) {
    if (!ok || !ReceivePlain(rep, &buf) || !SendPlain(req, rep, &buf)) {
      st.SkipWithError("exchange failed");
      break;
    }
  }
  for (size_t i = 0; i < depth && ok; ++i) ReceivePlain(rep, &buf);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kRead));
  st.SetLabel(std::to_string(req) + " bytes out, " + std::to_string(rep) + " back");
}
BENCHMARK(BM_TcpStream128K)->Arg(1)->Arg(4)->UseRealTime();

void BM_PeerGetattr(benchmark::State& st) {
  World& w = W();
  OnQueue3();
  const GetattrRequest q = GetattrOfRoot();
  for (auto _ : st) {
    GetattrResponse r;
    if (!RunCall(w.toRoot, GetattrProc, q, &r, nullptr) || r.status() != 0) {
      st.SkipWithError("getattr failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PeerGetattr)->UseRealTime();

void BM_TcpPingPong(benchmark::State& st) {
  World& w = W();
  OnQueue3();
  const GetattrRequest q = GetattrOfRoot();
  GetattrResponse r;
  RunCall(w.toRoot, GetattrProc, q, &r, nullptr);
  const size_t req = CallBytes(q);
  const size_t rep = ReplyBytes(r);
  std::vector<uint8_t> buf(req + rep);
  for (auto _ : st) {
    if (!SendPlain(req, rep, &buf) || !ReceivePlain(rep, &buf)) {
      st.SkipWithError("exchange failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel(std::to_string(req) + " bytes out, " + std::to_string(rep) + " back");
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

}  // namespace
}  // namespace qorv::fs::sim
