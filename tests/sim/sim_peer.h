// One simulated cluster service on its own address and port: it accepts connections, reads
// plain frames (many calls in flight per connection), runs each call through the fault table and
// the service's procedure table, records it, and writes the reply, possibly late, held or
// damaged. What the peer does not serve it rejects with reason 2.
//
// Threads: one accept thread per peer and one reader thread per connection, which runs the
// service's handlers inline; late replies go through the cluster's one scheduler thread. The
// services' state is the model's, under its own lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_faults.h"
#include "sim/sim_frame.h"
#include "sim/sim_record.h"
#include "sim/sim_secure.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs::sim {

// An IPv4 address in host order as "a.b.c.d".
std::string Dotted(uint32_t ip);

// What a handler learns of its call and gives back besides the reply message.
struct CallContext {
  std::string peer;
  uint64_t conn = 0;
  uint32_t procedure = 0;
  const std::string* data = nullptr;  // the request's data after the message
  std::string replyData;              // sent after the reply message
  std::string note;                   // goes into the record
};

// One procedure: how to read its request, what it keys faults on, and its handler, which fills
// the reply and returns the status it put there.
struct ProcEntry {
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> newRequest;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> newReply;
  std::function<RequestKey(const google::protobuf::MessageLite&)> key;
  std::function<int(CallContext&, const google::protobuf::MessageLite&,
                    google::protobuf::MessageLite*)>
      run;
  int statusField = 1;  // the reply field that carries the status
};

// The fid and offset a request names, found by the fields its message type has.
template <class Req>
RequestKey KeyOf(const Req& r) {
  RequestKey k;
  auto take = [&k](const auto& f) {
    k.hasFid = true;
    k.cid = f.cid();
    k.cinum = f.cinum();
    k.uniq = f.uniq();
  };
  if constexpr (requires { r.has_fid(); r.fid().cid(); }) {
    if (r.has_fid()) take(r.fid());
  } else if constexpr (requires { r.has_node(); r.node().cid(); }) {
    if (r.has_node()) take(r.node());
  } else if constexpr (requires { r.has_primaryfid(); r.primaryfid().cid(); }) {
    if (r.has_primaryfid()) take(r.primaryfid());
  } else if constexpr (requires { r.has_parent(); r.parent().cid(); }) {
    if (r.has_parent()) take(r.parent());
  } else if constexpr (requires { r.has_srcparent(); r.srcparent().cid(); }) {
    if (r.has_srcparent()) take(r.srcparent());
  } else if constexpr (requires { r.has_sourcefid(); r.sourcefid().cid(); }) {
    if (r.has_sourcefid()) take(r.sourcefid());
  }
  if constexpr (requires { r.has_offset(); r.offset() + 0; }) {
    if (r.has_offset()) {
      k.hasOffset = true;
      k.offset = r.offset();
    }
  }
  return k;
}

// A cluster program as a table of procedures.
class Service {
 public:
  explicit Service(uint32_t program) : program_(program) {}
  virtual ~Service() = default;
  uint32_t Program() const { return program_; }
  const ProcEntry* Find(uint32_t procedure) const;
  std::vector<uint32_t> Procedures() const;

 protected:
  template <class Req, class Rep>
  void On(uint32_t procedure, std::function<int(CallContext&, const Req&, Rep*)> fn,
          int statusField = 1) {
    ProcEntry e;
    e.newRequest = [] { return std::make_unique<Req>(); };
    e.newReply = [] { return std::make_unique<Rep>(); };
    e.key = [](const google::protobuf::MessageLite& m) {
      return KeyOf(static_cast<const Req&>(m));
    };
    e.run = [fn](CallContext& c, const google::protobuf::MessageLite& req,
                 google::protobuf::MessageLite* rep) {
      return fn(c, static_cast<const Req&>(req), static_cast<Rep*>(rep));
    };
    e.statusField = statusField;
    procs_[procedure] = std::move(e);
  }

 private:
  uint32_t program_;
  std::map<uint32_t, ProcEntry> procs_;
};

// Runs closures at a time, on one thread (late replies, the end of a refusal).
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  void After(int ms, std::function<void()> fn);
  // Drops what has not run yet and waits for a closure that is running.
  void Clear();

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    uint64_t order;
    std::function<void()> fn;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
  uint64_t order_ = 0;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

class Peer;

// A connection of a peer. Replies are written under its write lock from the reader thread or
// the scheduler; once closed nothing more is written.
struct Connection {
  Connection(int fd, uint64_t id) : fd(fd), id(id) {}
  ~Connection();
  bool Send(struct iovec* iov, int iovcnt);
  void Close();
  // The head of a reply (prefix, header, message) whose data follows: plain, or sealed under
  // the connection's keys on a secure cluster.
  std::string Head(const RpcHeader& reply, const std::string& msg, size_t dataLen);
  const int fd;
  const uint64_t id;
  std::unique_ptr<SecureSession> secure;  // set before the reader starts, on a secure cluster
  std::mutex writeMu;
  std::atomic<bool> closed{false};
};

// What every peer of one cluster shares.
struct PeerShared {
  FaultTable faults;
  RequestRecord record;
  Scheduler scheduler;
  std::atomic<uint64_t> nextConn{1};
  // Set on a secure cluster before any peer starts: the peers speak only the secure frame.
  std::unique_ptr<SecureCluster> secure;
  // Held replies, in arrival order, until the test releases them.
  std::mutex heldMu;
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
};

class Peer {
 public:
  // ip in host order; port 0 lets the system choose at the first start and keeps that port for
  // restarts.
  Peer(std::string name, uint32_t ip, uint16_t port, Service* service, PeerShared* shared);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Start(std::string* error);
  // Closes the listener and every connection; replies not yet written are dropped.
  void Stop();
  bool Running() const;
  // Stops listening (callers see refused connections) for ms, or until the next Start.
  void RefuseFor(int ms);

  const std::string& Name() const { return name_; }
  uint32_t Ip() const { return ip_; }
  uint16_t Port() const { return port_.load(std::memory_order_relaxed); }
  Service* GetService() const { return service_; }

 private:
  void AcceptLoop(int listenFd);
  void ServeConnection(std::shared_ptr<Connection> c);
  void HandleCall(const std::shared_ptr<Connection>& c, Frame& f);
  // The record of what came on c now (f: the call it carried, null when none could be read).
  Request RecordOf(const Connection& c, const Frame* f) const;
  // The secure cluster's reader loop and its security program (sim_peer_secure.cc).
  void ServeSecure(const std::shared_ptr<Connection>& c);
  void AnswerSecurity(const std::shared_ptr<Connection>& c, const Frame& f);
  void SendReply(const std::shared_ptr<Connection>& c, const RpcHeader& call,
                 const std::string& msg, std::string data, const std::optional<Fault>& fault);
  bool Listen(std::string* error);
  void CloseListener();
  void ReapFinished();

  const std::string name_;
  const uint32_t ip_;
  // Set by the first listen; a restart listens on it again. Tests read it on their threads.
  std::atomic<uint16_t> port_;
  Service* const service_;
  PeerShared* const shared_;

  mutable std::mutex mu_;
  int listenFd_ = -1;
  bool running_ = false;
  uint64_t listenEra_ = 0;  // bumped by every Start, Stop and refusal
  std::thread acceptThread_;
  struct ConnThread {
    std::shared_ptr<Connection> conn;
    std::thread thread;
  };
  std::map<uint64_t, ConnThread> conns_;
  std::vector<std::thread> finished_;
};

}  // namespace qorv::fs::sim
