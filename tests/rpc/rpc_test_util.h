#pragma once
// Helpers of the RPC runtime tests: RPC servers with a controlled interface list and a trace
// file, work posted onto an RPC thread, and a simulated cluster peer whose frame encoder is
// written here from the wire layout (it shares nothing with the runtime's writer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_types.h"
#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs::test {

using namespace std::chrono_literals;

constexpr uint32_t Ip(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// Polls pred until it holds or the deadline passes.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Interface list seam -------------------------------------------------------------------

struct Iface {
  std::string name;
  uint32_t ip;
  bool up = true;
};

inline std::vector<Iface>& IfaceList() {
  static std::vector<Iface> list;
  return list;
}

inline int FakeGetIfAddrs(struct ifaddrs** out) {
  struct ifaddrs* head = nullptr;
  struct ifaddrs** tail = &head;
  for (const Iface& f : IfaceList()) {
    auto* ifa = new ifaddrs();
    ifa->ifa_name = strdup(f.name.c_str());
    ifa->ifa_flags = f.up ? IFF_UP : 0;
    auto* sa = new sockaddr_in();
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(f.ip);
    ifa->ifa_addr = reinterpret_cast<sockaddr*>(sa);
    *tail = ifa;
    tail = &ifa->ifa_next;
  }
  *out = head;
  return 0;
}

inline void FakeFreeIfAddrs(struct ifaddrs* ifa) {
  while (ifa != nullptr) {
    struct ifaddrs* next = ifa->ifa_next;
    free(ifa->ifa_name);
    delete reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
    delete ifa;
    ifa = next;
  }
}

inline void UseInterfaces(std::vector<Iface> list) {
  IfaceList() = std::move(list);
  RpcServer::SetInterfaceSource(FakeGetIfAddrs, FakeFreeIfAddrs);
}

// ---- Servers -------------------------------------------------------------------------------

// A fresh instance for every server a test process makes, so tests never share registries.
inline int NextInstance() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

struct TestServer {
  RpcServer* rs = nullptr;
  int iid = 0;
  int serverId = 0;
  uint16_t port = 0;
  std::string tracePath;

  std::string Trace() const {
    std::ifstream in(tracePath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool WaitTrace(const std::string& needle, std::chrono::milliseconds d = 10s) const {
    return WaitFor([&] { return Trace().find(needle) != std::string::npos; }, d);
  }
  RpcBindingInstance* Registry() const { return RpcBinding::GetInstance(iid, serverId); }
};

// Starts the event and accept threads of an initialised server.
inline void Start(const TestServer& t) {
  RpcServer* rs = t.rs;
  std::thread([rs] { rs->Run(true); }).detach();
}

// An initialised server of a new instance with its trace in a file; the calling thread is bound
// to queue 0 of that instance (it posts but runs no queue). With listen, a cluster-RPC port is
// opened; with run, the event and accept threads start.
inline TestServer MakeServer(int traceLevel, bool listen, bool run, int serverId = 0,
                             uint64_t uid = 0x1122334455667788ull,
                             uint32_t minLenForDeserialization = 0, int compressionThreads = 0) {
  TestServer t;
  t.iid = NextInstance();
  t.serverId = serverId;
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
  char path[] = "/tmp/rpc_trace_XXXXXX";
  int fd = mkstemp(path);
  t.tracePath = path;
  FILE* fp = fdopen(fd, "a");
  t.rs = new RpcServer();
  t.rs->RpcServerInit(false, nullptr, false, fp, t.iid, serverId, nullptr,
                      minLenForDeserialization, compressionThreads, false, uid);
  t.rs->SetTraceLevel(traceLevel);
  if (listen) {
    int p = t.rs->ListenOn(0, false);
    t.port = static_cast<uint16_t>(p);
  }
  if (run) Start(t);
  return t;
}

// Runs fn on the RPC thread of (iid, serverId) and waits for it to finish.
inline void OnRpcThread(const TestServer& t, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    GlobalDispatchWA wa;
  };
  auto* job = new Job();
  job->fn = std::move(fn);
  // Posts and bindings act on the calling thread's instance: that of the server.
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
  g_Dispatch.ExecuteAt(
      static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(t.serverId)),
      [](void* arg, int) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        j->done.store(true);
      },
      job, 0, 0, &job->wa);
  WaitFor([job] { return job->done.load(); }, 30s);
  delete job;
}

// One outbound call with its own work area; the completion status lands in status.
struct Call {
  RpcWorkArea wa;
  std::atomic<int> status{-1000};
  std::atomic<bool> done{false};
  static void Done(void* arg, int err) {
    auto* c = static_cast<Call*>(arg);
    c->status.store(err);
    c->done.store(true);
  }
  bool Wait(std::chrono::milliseconds d = 20s) const {
    return WaitFor([this] { return done.load(); }, d);
  }
};

// ---- Simulated peer ------------------------------------------------------------------------

inline void PutBE32(std::string* s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s->push_back(static_cast<char>((v >> sh) & 0xff));
}

// A plain frame: prefix (totalLen BE32, hdrLen BE16, msgLen LE24, hdrXor, msgXor), header,
// message, data.
inline std::string PlainFrame(const std::string& hdr, const std::string& msg,
                              const std::string& data, int xorFlip = 0) {
  auto x = [](const std::string& b) {
    uint8_t v = 0;
    for (char c : b) v ^= static_cast<uint8_t>(c);
    return v;
  };
  std::string f;
  PutBE32(&f, static_cast<uint32_t>(7 + hdr.size() + msg.size() + data.size()));
  f.push_back(static_cast<char>(hdr.size() >> 8));
  f.push_back(static_cast<char>(hdr.size()));
  f.push_back(static_cast<char>(msg.size()));
  f.push_back(static_cast<char>(msg.size() >> 8));
  f.push_back(static_cast<char>(msg.size() >> 16));
  f.push_back(static_cast<char>(x(hdr) ^ xorFlip));
  f.push_back(static_cast<char>(x(msg)));
  return f + hdr + msg + data;
}

inline RpcHeader RequestHeader(uint32_t program, uint32_t proc, uint32_t callId, uint64_t seq) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(7);
  h.set_program_proc((program << 16) | proc);
  h.set_sequence(seq);
  h.set_callid(callId);
  h.set_request(true);
  return h;
}

inline std::string Serialized(const google::protobuf::MessageLite& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; false on end of stream, error or time-out.
inline bool ReadExact(int fd, std::string* out, size_t n, std::chrono::milliseconds d = 20s) {
  out->resize(n);
  size_t off = 0;
  auto end = std::chrono::steady_clock::now() + d;
  while (off < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = read(fd, &(*out)[off], n - off);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

struct PeerFrame {
  uint32_t totalLen = 0;
  RpcHeader hdr;
  std::string msg;
  std::string data;
};

// Reads one plain frame as a peer would.
inline bool ReadPlainFrame(int fd, PeerFrame* f, std::chrono::milliseconds d = 20s) {
  std::string p;
  if (!ReadExact(fd, &p, 11, d)) return false;
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  f->totalLen = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  uint32_t hdrLen = (u(4) << 8) | u(5);
  uint32_t msgLen = u(6) | (u(7) << 8) | (u(8) << 16);
  std::string rest;
  if (!ReadExact(fd, &rest, f->totalLen - 7, d)) return false;
  if (!f->hdr.ParseFromArray(rest.data(), static_cast<int>(hdrLen))) return false;
  f->msg = rest.substr(hdrLen, msgLen);
  f->data = rest.substr(hdrLen + msgLen);
  return true;
}

// The reply a peer sends for a request it read.
inline std::string ReplyFor(const PeerFrame& req, const std::string& msg, bool reject = false,
                            uint32_t reason = 2) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(req.hdr.epoch());
  h.set_program_proc(reject ? ((1u << 16) | reason) : req.hdr.program_proc());
  h.set_sequence(req.hdr.sequence());
  h.set_callid(req.hdr.callid());
  h.set_request(false);
  h.set_connid(req.hdr.connid());
  return PlainFrame(Serialized(h), reject ? std::string() : msg, "");
}

// A TCP socket bound to src (0 = any) and connected to dst:port, blocking.
inline int ConnectFrom(uint32_t src, uint32_t dst, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (src != 0) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(src);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
  }
  sockaddr_in d = {};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(dst);
  d.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A listening socket on ip:port (port 0 = any); *bound receives the port.
inline int ListenAt(uint32_t ip, uint16_t port, uint16_t* bound, int rcvbuf = 0) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return s;
}

// Accepts one connection within the deadline, or -1.
inline int AcceptWithin(int ls, std::chrono::milliseconds d = 10s) {
  struct pollfd p = {ls, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(d.count())) != 1) return -1;
  return accept(ls, nullptr, nullptr);
}

// True when the peer closed or reset the connection within the deadline.
inline bool PeerClosed(int fd, std::chrono::milliseconds d = 10s) {
  auto end = std::chrono::steady_clock::now() + d;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

// Adds addresses to the loopback interface of the test's own network namespace.
inline void AddLoopbackAddresses(const std::vector<uint32_t>& ips) {
  for (uint32_t ip : ips) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "ip addr add %u.%u.%u.%u/32 dev lo 2>/dev/null", ip >> 24,
                  (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    if (std::system(cmd) != 0) {
      // Already present from an earlier test of this process.
    }
  }
}

// ---- RPC thread and second process -----------------------------------------------------------

// Holds the RPC thread of a server (or the thread of another queue of its instance) inside
// one callback until Release, so that a peer's bytes (and its close) are all in the socket
// when the thread next looks, or so that calls wait in their queue.
class RpcThreadHold {
 public:
  explicit RpcThreadHold(const TestServer& t, int qid = -1) {
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
    g_Dispatch.ExecuteAt(
        static_cast<GlobalDispatch::CpuQid>(qid >= 0 ? qid : GlobalDispatch::GetRPCQid(t.serverId)),
        [](void* arg, int) {
          auto* h = static_cast<RpcThreadHold*>(arg);
          h->entered_.store(true);
          while (!h->release_.load()) std::this_thread::sleep_for(1ms);
          h->left_.store(true);
        },
        this, 0, 0, &wa_);
    WaitFor([this] { return entered_.load(); });
  }
  ~RpcThreadHold() { Release(); }
  void Release() {
    release_.store(true);
    WaitFor([this] { return left_.load(); });
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> left_{false};
  GlobalDispatchWA wa_;
};

// Starts args[0] with args; its standard input and output are pipes whose other ends land in
// *toStdin and *fromStdout (either may be null: that stream stays the caller's). The child's
// pid, or -1.
inline pid_t SpawnWithPipes(const std::vector<std::string>& args, int* toStdin, int* fromStdout) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if ((toStdin != nullptr && pipe2(in, O_CLOEXEC) != 0) ||
      (fromStdout != nullptr && pipe2(out, O_CLOEXEC) != 0)) {
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (toStdin != nullptr) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (fromStdout != nullptr) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : {in[0], out[1]}) {
    if (fd >= 0) close(fd);
  }
  if (toStdin != nullptr) *toStdin = in[1];
  if (fromStdout != nullptr) *fromStdout = out[0];
  if (rc == 0) return pid;
  for (int fd : {in[1], out[0]}) {
    if (fd >= 0) close(fd);
  }
  return -1;
}

// One line of fd within the deadline, without its line end ("" when none came).
inline std::string ReadLineWithin(int fd, std::chrono::milliseconds d = 10s) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + d;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// The test peer binary (rpc_peer_main.cc) as a child process. It lives until Stop, Kill or the
// end of this object (its standard input closes).
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts path and waits for its "ports" line.
  bool Start(const std::string& path, int traceLevel = 0) {
    char tpl[] = "/tmp/rpc_peer_trace_XXXXXX";
    int tfd = mkstemp(tpl);
    close(tfd);
    tracePath_ = tpl;
    int out = -1;
    pid_ = SpawnWithPipes(
        {path, "--trace", tracePath_, "--trace-level", std::to_string(traceLevel)}, &stdin_, &out);
    if (pid_ < 0) return false;
    const std::string line = ReadLineWithin(out);
    close(out);
    int a = 0;
    int b = 0;
    if (std::sscanf(line.c_str(), "ports %d %d", &a, &b) != 2) return false;
    port_ = static_cast<uint16_t>(a);
    plainPort_ = static_cast<uint16_t>(b);
    return true;
  }

  // Ends the process at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  // True when the process has ended by itself within the deadline.
  bool Exited(std::chrono::milliseconds d = 10s) {
    return pid_ <= 0 || WaitFor([this] {
             int st = 0;
             if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
             pid_ = -1;
             return true;
           }, d);
  }

  uint16_t port() const { return port_; }
  uint16_t plainPort() const { return plainPort_; }
  std::string Trace() const {
    std::ifstream in(tracePath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Reap() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
  uint16_t plainPort_ = 0;
  std::string tracePath_;
};

}  // namespace qorv::fs::test
