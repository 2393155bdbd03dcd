#pragma once
// Helpers of the secure-link tests: a secure test cluster (install directory, wrapping key
// file and ticket files, all written by the sealing tool qorv_sealer), RPC servers of the
// test process on that cluster, the secure peer process, and a simulated peer that speaks the
// secure frame itself (layout written here from the wire description, sealed with OpenSSL).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"
#include "rpc_secure/secure_peer_protocol.h"
#include "security/openssl_gcm.h"
#include "tools/sealer.h"

namespace qorv::fs::test {

// ---- The cluster's files, written by the sealing tool --------------------------------------

// Runs a program with the arguments and waits for it: its exit status, or -1.
inline int RunTool(const std::vector<std::string>& args) {
  const pid_t pid = SpawnWithPipes(args, nullptr, nullptr);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One ticket of a ticket file.
struct TicketSpec {
  uint32_t uid = 1000;
  std::string userKey;    // 32 bytes; random when empty
  std::string serverKey;  // the key that seals the ticket; the user key when empty
  int64_t ttl = 86400;    // seconds from now until it expires
  int type = ServerKey;
  std::string cluster = kSecureCluster;
};

inline TicketSpec Spec(uint32_t uid, const std::string& serverKey, int64_t ttl = 86400,
                       const std::string& userKey = "") {
  TicketSpec s;
  s.uid = uid;
  s.serverKey = serverKey;
  s.ttl = ttl;
  s.userKey = userKey;
  return s;
}

// An install directory (QORV_HOME) with its wrapping key file.
class SecureCluster {
 public:
  bool Create() {
    char tmpl[] = "/tmp/qorv-secure-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    home_ = tmpl;
    setenv("QORV_HOME", home_.c_str(), 1);
    if (mkdir((home_ + "/conf").c_str(), 0700) != 0) return false;
    keyFile_ = home_ + "/conf/ticketfile.key";
    return RunTool({QORV_SEALER, "keyfile", keyFile_}) == 0;
  }
  const std::string& Home() const { return home_; }
  std::string Path(const std::string& name) const { return home_ + "/" + name; }

  // Writes a ticket file at path through the sealing tool.
  bool WriteTickets(const std::string& path, const std::vector<TicketSpec>& specs) const {
    std::vector<std::string> args = {QORV_SEALER, "ticketfile", "--keyfile", keyFile_, "--out",
                                     path};
    for (const TicketSpec& s : specs) {
      const std::string user = s.userKey.empty() ? RandomKey() : s.userKey;
      args.insert(args.end(),
                  {"--cluster", s.cluster, "--type", std::to_string(s.type), "--uid",
                   std::to_string(s.uid), "--userkey", ToHex(user), "--expiry",
                   std::to_string(static_cast<int64_t>(time(nullptr)) + s.ttl)});
      if (!s.serverKey.empty()) args.insert(args.end(), {"--serverkey", ToHex(s.serverKey)});
    }
    return RunTool(args) == 0;
  }

 private:
  std::string home_;
  std::string keyFile_;
};

// The fixture of the secure tests: one test cluster for the suite, driven call timers, and
// for each test a server key (in client mode, a server's own user key, with which the cluster
// seals the tickets presented to it).
class SecureClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RpcBinding::SetCallTimerDriven(true);
    ASSERT_TRUE(cluster_.Create());
  }
  void SetUp() override {
    UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    serverKey_ = RandomKey();
  }
  // A file of the cluster's directory named after the running test.
  static std::string TestFile(const std::string& suffix) {
    return cluster_.Path(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix);
  }
  // Makes path, with one ticket, the user ticket file of the client instances made from now on.
  static void UseClientTickets(const std::string& path, const TicketSpec& spec) {
    ASSERT_TRUE(cluster_.WriteTickets(path, {spec}));
    setenv("QORV_TICKETFILE_LOCATION", path.c_str(), 1);
  }

  static inline SecureCluster cluster_;
  std::string serverKey_;
};

// ---- RPC servers of this process on the secure cluster ---------------------------------------

// Security of an instance in client mode: the cluster is secure there and, when serverKey is
// given, tickets presented to it are decrypted with that key. The calling thread is bound to
// queue 0 of the instance.
inline void SecureInstance(int iid, const std::string& serverKey = "") {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), iid);
  Security* sec = Security::GetSecurityInstance();
  sec->GetClusterOptions().SetClusterOption(kSecureCluster, "secure", "true");
  if (!serverKey.empty()) {
    Key k;
    k.set_key(serverKey);
    sec->SetKey(ServerKey, k);
  }
}

// A running RPC server (server index serverId of instance iid, a new instance when iid is 0)
// on the secure cluster, listening on a cluster-RPC port, with its trace in a file.
inline TestServer MakeSecureServer(int traceLevel, uint64_t uid, int serverId = 0, int iid = 0,
                                   const std::string& serverKey = "") {
  TestServer t;
  t.iid = iid != 0 ? iid : NextInstance();
  t.serverId = serverId;
  SecureInstance(t.iid, serverKey);
  char path[] = "/tmp/rpc_secure_trace_XXXXXX";
  int fd = mkstemp(path);
  t.tracePath = path;
  t.rs = new RpcServer();
  t.rs->RpcServerInit(false, kSecureCluster, false, fdopen(fd, "a"), t.iid, serverId, nullptr, 0,
                      0, false, uid);
  t.rs->SetTraceLevel(traceLevel);
  t.port = static_cast<uint16_t>(t.rs->ListenOn(0, false));
  Start(t);
  // The RPC thread is up once it has made its pools.
  WaitFor([&] {
    bool up = false;
    OnRpcThread(t, [&] { up = true; });
    return up;
  });
  return t;
}

// A binding of the server's instance to the cluster's service at (ips, port).
inline RpcBinding* SecureBinding(const TestServer& t, std::vector<uint32_t> ips, uint16_t port,
                                 const char* cluster = kSecureCluster, bool isSecure = false) {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
  return RpcBinding::GetBindingTo(static_cast<int>(ips.size()), ips.data(), port, t.port, 0,
                                  false, cluster, ServerKey, false, isSecure, t.serverId, 0, 0);
}

// One call of the probe program with its own records; the reply text lands in reply.
struct ProbeCall {
  Key req;
  Key reply;
  RpcWorkArea wa;
  std::atomic<int> status{-1000};
  std::atomic<bool> done{false};
  static void Done(void* arg, int err) {
    auto* c = static_cast<ProbeCall*>(arg);
    c->status.store(err);
    c->done.store(true);
  }
  // Sends proc with text on b from the RPC thread of t and waits for the completion; the
  // status (or -1000 when none came within the deadline).
  int Run(const TestServer& t, RpcBinding* b, uint16_t proc, const std::string& text,
          std::chrono::milliseconds d = 20s) {
    req.set_key(text);
    done.store(false);
    status.store(-1000);
    wa.FreeMsgArea();
    wa.FreeIovs();
    OnRpcThread(t, [&] {
      b->SendRequest(kProbeProgram, proc, &req, -1, nullptr, 0, nullptr, 300, &reply, nullptr,
                     Done, this, &wa, true);
    });
    WaitFor([this] { return done.load(); }, d);
    return status.load();
  }
};

// ---- The secure peer process -----------------------------------------------------------------

class SecurePeer {
 public:
  SecurePeer() = default;
  SecurePeer(const SecurePeer&) = delete;
  SecurePeer& operator=(const SecurePeer&) = delete;
  ~SecurePeer() { Kill(); }

  // Starts the peer with its ticket file and exchange id; waits for its "port" line.
  bool Start(const std::string& tickets, uint64_t uid, int traceLevel) {
    char tpl[] = "/tmp/rpc_secure_peer_trace_XXXXXX";
    close(mkstemp(tpl));
    tracePath_ = tpl;
    pid_ = SpawnWithPipes({RPC_SECURE_PEER, "--tickets", tickets, "--uid", std::to_string(uid),
                           "--trace", tracePath_, "--trace-level", std::to_string(traceLevel)},
                          &stdin_, &stdout_);
    int p = 0;
    if (pid_ < 0 || std::sscanf(ReadLineWithin(stdout_, 20s).c_str(), "port %d", &p) != 1) {
      return false;
    }
    port_ = static_cast<uint16_t>(p);
    return true;
  }

  // Sends one command and returns the line that answers it ("" when none came in time).
  std::string Command(const std::string& line) {
    const std::string l = line + "\n";
    if (write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return ReadLineWithin(stdout_, 20s);
  }

  // Ends the process at once, as a crash would.
  void Kill() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }
  std::string Trace() const {
    std::ifstream in(tracePath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool WaitTrace(const std::string& needle, std::chrono::milliseconds d = 10s) const {
    return WaitFor([&] { return Trace().find(needle) != std::string::npos; }, d);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::string tracePath_;
};

// ---- A simulated peer speaking the secure frame ----------------------------------------------

// Counts how often needle occurs in text.
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline std::string Sealed(const std::string& key, const std::string& plain) {
  if (plain.empty()) return "";
  return OpenSslSeal(key, RandomKey().substr(0, 16), plain);
}

// The parts of one secure frame as they travel.
struct WireFrame {
  bool encrypted = false;
  std::string ticket;
  std::string hdr;
  std::string msg;
  std::string data;
};

inline uint8_t Xor(const std::string& b) {
  uint8_t v = 0;
  for (char c : b) v ^= static_cast<uint8_t>(c);
  return v;
}

// Prefix (totalLen BE32, encrypted flag, ticketLen LE24, hdrLen BE16, msgLen LE24, hdrXor,
// msgXor: the check bytes only for parts that travel plain), then ticket, header, message.
inline std::string SecureFrameBytes(const WireFrame& f) {
  std::string out;
  PutBE32(&out, static_cast<uint32_t>(11 + f.ticket.size() + f.hdr.size() + f.msg.size() +
                                      f.data.size()));
  out.push_back(f.encrypted ? 1 : 0);
  for (int sh = 0; sh < 24; sh += 8) out.push_back(static_cast<char>(f.ticket.size() >> sh));
  out.push_back(static_cast<char>(f.hdr.size() >> 8));
  out.push_back(static_cast<char>(f.hdr.size()));
  for (int sh = 0; sh < 24; sh += 8) out.push_back(static_cast<char>(f.msg.size() >> sh));
  out.push_back(static_cast<char>(f.encrypted ? 0 : Xor(f.hdr)));
  out.push_back(static_cast<char>(f.encrypted ? 0 : Xor(f.msg)));
  return out + f.ticket + f.hdr + f.msg + f.data;
}

inline bool ReadSecureFrame(int fd, WireFrame* f, std::chrono::milliseconds d = 20s) {
  std::string p;
  if (!ReadExact(fd, &p, 15, d)) return false;
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
  const uint32_t total = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  f->encrypted = (u(4) & 1) != 0;
  const uint32_t ticketLen = u(5) | (u(6) << 8) | (u(7) << 16);
  const uint32_t hdrLen = (u(8) << 8) | u(9);
  const uint32_t msgLen = u(10) | (u(11) << 8) | (u(12) << 16);
  std::string rest;
  if (total < 11 || !ReadExact(fd, &rest, total - 11, d)) return false;
  f->ticket = rest.substr(0, ticketLen);
  f->hdr = rest.substr(ticketLen, hdrLen);
  f->msg = rest.substr(ticketLen + hdrLen, msgLen);
  f->data = rest.substr(ticketLen + hdrLen + msgLen);
  return true;
}

// Opens header and message of an encrypted frame with key; false when either does not open.
inline bool OpenFrame(const WireFrame& f, const std::string& key, RpcHeader* hdr,
                      std::string* msg) {
  std::string h;
  if (!OpenSslOpen(key, f.hdr, &h) || !hdr->ParseFromString(h)) return false;
  msg->clear();
  return f.msg.empty() || OpenSslOpen(key, f.msg, msg);
}

// The ticket of a frame opened with the server key that sealed it (n | descriptor | payload).
inline bool OpenTicket(const std::string& ticket, const std::string& serverKey, Ticket* out) {
  if (ticket.empty()) return false;
  const size_t n = static_cast<uint8_t>(ticket[0]);
  std::string plain;
  return ticket.size() > n + 1 && OpenSslOpen(serverKey, ticket.substr(n + 1), &plain) &&
         out->ParseFromString(plain);
}

// An encrypted reply to req carrying msg.
inline std::string SealedReply(const RpcHeader& req, const std::string& key,
                               const google::protobuf::MessageLite& msg) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(req.epoch());
  h.set_program_proc(req.program_proc());
  h.set_sequence(req.sequence());
  h.set_callid(req.callid());
  h.set_request(false);
  h.set_connid(req.connid());
  WireFrame f;
  f.encrypted = true;
  f.hdr = Sealed(key, Serialized(h));
  f.msg = Sealed(key, Serialized(msg));
  return SecureFrameBytes(f);
}

// The unencrypted rejection of req with reason.
inline std::string PlainRejection(const RpcHeader& req, uint32_t reason) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(req.epoch());
  h.set_program_proc((1u << 16) | reason);
  h.set_sequence(req.sequence());
  h.set_callid(req.callid());
  h.set_request(false);
  h.set_connid(req.connid());
  WireFrame f;
  f.hdr = Serialized(h);
  return SecureFrameBytes(f);
}

}  // namespace qorv::fs::test
