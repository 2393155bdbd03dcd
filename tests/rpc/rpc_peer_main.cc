// A second process for the RPC tests and benchmarks. It runs one RPC server as the NFS server
// does (instance 0, server 0, its RPC thread beside a main thread that runs queue 3, where the
// test program lives) and a plain TCP port that answers a blocking client with the sizes it
// asks for: the yardstick of the benchmarks.
//
//   rpc_test_peer [--trace FILE] [--trace-level N]
//
// Prints "ports <rpc> <plain>" once both listen; exits when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"

namespace qorv::fs::test {
namespace {

constexpr size_t kPatternLen = 4u << 20;

const std::vector<uint8_t>& PatternBuffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kPatternLen);
    for (size_t i = 0; i < b.size(); ++i) b[i] = Pattern(i);
    return b;
  }();
  return buf;
}

// Records of replies and of dropped data come from free lists, as a server's would, so that
// the benchmarks measure the runtime rather than new and delete. Queue 3 only.
template <typename T>
class FreeList {
 public:
  T* Get() {
    if (free_.empty()) return new T();
    T* t = free_.back();
    free_.pop_back();
    t->wa.FreeMsgArea();
    t->wa.FreeIovs();
    return t;
  }
  void Put(T* t) { free_.push_back(t); }

 private:
  std::vector<T*> free_;
};

struct Reply {
  Key msg;
  RpcWorkArea wa;
  struct iovec iov = {};
  bool exitAfter = false;
  static FreeList<Reply>& Pool() {
    static FreeList<Reply> pool;
    return pool;
  }
  static void Sent(void* arg, int) {
    auto* r = static_cast<Reply*>(arg);
    const bool exitNow = r->exitAfter;
    Pool().Put(r);
    if (exitNow) _exit(0);
  }
};

void Answer(RpcBinding* b, RpcCallContext* ctx, const std::string& text, size_t dataLen,
            bool exitAfter = false) {
  Reply* r = Reply::Pool().Get();
  r->msg.set_key(text);
  r->exitAfter = exitAfter;
  r->iov = {const_cast<uint8_t*>(PatternBuffer().data()), dataLen};
  b->SendReply(ctx, &r->msg, -1, nullptr, dataLen != 0 ? 1 : 0, dataLen != 0 ? &r->iov : nullptr,
               true, Reply::Sent, r, &r->wa);
}

// kTakeData: the data of a call pulled into iovecs of the asked sizes. kSinkData: into one
// buffer, and only the status is answered (what a plain server that reads and drops does).
struct Take {
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
  std::vector<uint8_t> buf;
  std::vector<struct iovec> iov;
  RpcWorkArea wa;
  static FreeList<Take>& Pool() {
    static FreeList<Take> pool;
    return pool;
  }
  // Where kSinkData reads to: the bytes are dropped, so every call shares it.
  static std::vector<uint8_t>& Sink() {
    static std::vector<uint8_t> sink;
    return sink;
  }
  static void Sunk(void* arg, int status) {
    auto* t = static_cast<Take*>(arg);
    Answer(t->binding, t->ctx, std::to_string(status), 0);
    Pool().Put(t);
  }
  static void DataIn(void* arg, int status) {
    auto* t = static_cast<Take*>(arg);
    std::string lens;
    uint64_t h = Fnv(nullptr, 0);
    for (int i = 0; i < t->wa.iovlen; ++i) {
      if (!lens.empty()) lens += ",";
      lens += std::to_string(t->iov[i].iov_len);
      h = Fnv(t->iov[i].iov_base, t->iov[i].iov_len, h);
    }
    Answer(t->binding, t->ctx, Took(status, lens, h), 0);
    delete t;
  }
};

struct Dropped {
  RpcWorkArea wa;
  static void Done(void* arg, int) { delete static_cast<Dropped*>(arg); }
};

class PeerProgram : public RpcProgram {
 public:
  PeerProgram() : RpcProgram(kPeerProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    Key req;
    req.ParseFromArray(msg, static_cast<int>(len));
    const std::string& arg = req.key();
    switch (proc) {
      case kEcho:
        Answer(b, ctx, arg, 0);
        return;
      case kSendData:
        Answer(b, ctx, "data", std::min<size_t>(std::strtoul(arg.c_str(), nullptr, 10), kPatternLen));
        return;
      case kReject:
        b->RejectCall(ctx);
        return;
      case kHold:
        held_.push_back(ctx);
        return;
      case kTakeData: {
        auto* t = new Take();
        t->binding = b;
        t->ctx = ctx;
        size_t total = 0;
        size_t chunk = 0;
        std::sscanf(arg.c_str(), "%zu %zu", &total, &chunk);
        if (chunk == 0) chunk = total == 0 ? 1 : total;
        t->buf.resize(total);
        for (size_t off = 0; off < total; off += chunk) {
          t->iov.push_back({t->buf.data() + off, std::min(chunk, total - off)});
        }
        b->GetData(ctx, static_cast<int>(t->iov.size()), t->iov.data(), Take::DataIn, t, &t->wa);
        return;
      }
      case kSinkData: {
        Take* t = Take::Pool().Get();
        t->binding = b;
        t->ctx = ctx;
        const size_t n = std::strtoul(arg.c_str(), nullptr, 10);
        if (Take::Sink().size() < n) Take::Sink().resize(n);
        t->iov.assign(1, {Take::Sink().data(), n});
        b->GetData(ctx, 1, t->iov.data(), Take::Sunk, t, &t->wa);
        return;
      }
      case kBigReply: {
        // A Key of k > 127 bytes serialises to 1 tag byte, 2 length bytes and k.
        const size_t m = std::strtoul(arg.c_str(), nullptr, 10);
        Answer(b, ctx, std::string(m - 3, 'r'), 0);
        return;
      }
      case kDrop: {
        auto* d = new Dropped();
        b->ReleaseResources(ctx, Dropped::Done, d, &d->wa);
        return;
      }
      case kReplyThenExit:
        Answer(b, ctx, arg, 0, true);
        return;
      default:
        b->RejectCall(ctx);
    }
  }

 private:
  std::vector<RpcCallContext*> held_;  // queue 3 only
};

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t r = write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One blocking connection: 8 bytes (request length, reply length, both big-endian), the
// request bytes, then that many reply bytes back; until the client closes.
void ServePlain(int s) {
  std::vector<uint8_t> in;
  for (;;) {
    uint32_t hdr[2];
    if (!ReadFull(s, hdr, sizeof hdr)) break;
    const size_t reqLen = ntohl(hdr[0]);
    const size_t repLen = std::min<size_t>(ntohl(hdr[1]), kPatternLen);
    in.resize(reqLen);
    if (!ReadFull(s, in.data(), reqLen) || !WriteFull(s, PatternBuffer().data(), repLen)) break;
  }
  close(s);
}

int ListenPlain(uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

int Main(int argc, char** argv) {
  const char* tracePath = nullptr;
  int traceLevel = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trace") == 0) tracePath = argv[i + 1];
    if (std::strcmp(argv[i], "--trace-level") == 0) traceLevel = std::atoi(argv[i + 1]);
  }
  FILE* traceFp = tracePath != nullptr ? std::fopen(tracePath, "a") : nullptr;
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
  auto* rs = new RpcServer();
  rs->RpcServerInit(true, nullptr, false, traceFp, 0, 0, nullptr, 0, 0, false, 0);
  rs->SetTraceLevel(traceLevel);
  const int port = rs->ListenOn(0, false);
  if (port <= 0) return 1;
  rs->ExportProgram(new PeerProgram(), GlobalDispatch::CpuQ_FS);
  PatternBuffer();

  uint16_t plainPort = 0;
  const int ls = ListenPlain(&plainPort);
  if (ls < 0) return 1;
  std::thread([ls] {
    for (;;) {
      int s = accept(ls, nullptr, nullptr);
      if (s < 0) continue;
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(ServePlain, s).detach();
    }
  }).detach();
  // The test or benchmark that started this process holds the other end of standard input.
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();

  std::printf("ports %d %d\n", port, plainPort);
  std::fflush(stdout);
  rs->Run(true);
  return 0;
}

}  // namespace
}  // namespace qorv::fs::test

int main(int argc, char** argv) { return qorv::fs::test::Main(argc, argv); }
