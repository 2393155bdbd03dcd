/*
 * Runs the socket and thread side of a simulated peer, plus the timer thread that late replies
 * share. A call comes in on a connection from AcceptLoop, is read in ServeConnection and goes to
 * HandleCall, which records it before consulting the fault table; SendReply then sends, delays or
 * holds the answer. A peer's mu_ guards its listener, threads and connection table, and is
 * released before joining a thread that may still need it. Listen and CloseListener expect their
 * caller to hold mu_. listenEra_ tells a pending re-listen whether the refusal that scheduled it
 * still stands.
 */
#include "sim/sim_peer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <google/protobuf/message_lite.h>

namespace qorv::fs::sim {

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// ---- Service --------------------------------------------------------------------------------

const ProcEntry* Service::Find(uint32_t procedure) const {
  auto it = procs_.find(procedure);
  return it == procs_.end() ? nullptr : &it->second;
}

std::vector<uint32_t> Service::Procedures() const {
  std::vector<uint32_t> out;
  for (const auto& [p, e] : procs_) out.push_back(p);
  return out;
}

// ---- Scheduler ------------------------------------------------------------------------------

Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

// Closures still queued are dropped, but one that is running finishes before the join returns.
Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Scheduler::After(int ms, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // order_ breaks ties, so closures due at the same instant run in the order they were
    // scheduled.
    items_.push({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), order_++,
                 std::move(fn)});
  }
  // The thread may be sleeping until a later item is due; waking it lets an earlier one go first.
  cv_.notify_all();
}

// Must not be called from a closure: busy_ would stay true and the wait would never end.
void Scheduler::Clear() {
  std::unique_lock<std::mutex> l(mu_);
  while (!items_.empty()) items_.pop();
  cv_.wait(l, [this] { return !busy_; });
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (items_.empty()) {
      cv_.wait(l);
      continue;
    }
    const auto at = items_.top().at;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(l, at);
      continue;
    }
    // Copied because top() gives const access; the copy must be made before the pop destroys the
    // item.
    std::function<void()> fn = items_.top().fn;
    items_.pop();
    // Set before the lock is released, so Clear cannot take the scheduler for idle while fn runs.
    // Running fn unlocked lets it call After.
    busy_ = true;
    l.unlock();
    fn();
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// ---- Connection -----------------------------------------------------------------------------

Connection::~Connection() { close(fd); }

// The lock keeps frames whole when the reader and the scheduler thread reply at once. A failed
// write closes the connection for good, since the caller may have received part of a frame.
bool Connection::Send(struct iovec* iov, int iovcnt) {
  std::lock_guard<std::mutex> l(writeMu);
  if (closed.load()) return false;
  if (!WriteAll(fd, iov, iovcnt)) {
    closed.store(true);
    shutdown(fd, SHUT_RDWR);
    return false;
  }
  return true;
}

// Takes no write lock, so it can break off a Send that is blocked. The descriptor itself is closed
// only by the destructor: a late reply that still holds the connection can never write to a reused
// number.
void Connection::Close() {
  closed.store(true);
  shutdown(fd, SHUT_RDWR);
}

// ---- Peer -----------------------------------------------------------------------------------

namespace {

// A reply that carries only its status: the field's tag and the value as a varint (a negative
// int32 takes ten bytes, as protobuf writes it).
std::string StatusOnly(int field, int value) {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  // Wire type 0 in the low three bits: field 1 with value 22 becomes the bytes 08 16.
  varint(static_cast<uint64_t>(field) << 3);
  varint(static_cast<uint64_t>(static_cast<int64_t>(value)));
  return out;
}

}  // namespace

Peer::Peer(std::string name, uint32_t ip, uint16_t port, Service* service, PeerShared* shared)
    : name_(std::move(name)), ip_(ip), port_(port), service_(service), shared_(shared) {}

Peer::~Peer() { Stop(); }

bool Peer::Listen(std::string* error) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restart bind the same port while old connections linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip_);
  a.sin_port = htons(Port());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
    if (error != nullptr) {
      *error = name_ + ": listen on " + Dotted(ip_) + ":" + std::to_string(Port()) + ": " +
               strerror(errno);
    }
    close(s);
    return false;
  }
  socklen_t len = sizeof a;
  // Reads back the port the system chose when 0 was asked for, so that later listens use it again.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port_.store(ntohs(a.sin_port), std::memory_order_relaxed);
  listenFd_ = s;
  // acceptThread_ must not be joinable here, as assigning over a running thread terminates the
  // process; callers move the old one out and join it first.
  acceptThread_ = std::thread([this, s] { AcceptLoop(s); });
  return true;
}

void Peer::CloseListener() {
  if (listenFd_ < 0) return;
  // Closing alone would not wake a thread blocked in accept; the shutdown makes that call fail and
  // AcceptLoop return.
  shutdown(listenFd_, SHUT_RDWR);
  close(listenFd_);
  listenFd_ = -1;
}

bool Peer::Start(std::string* error) {
  std::thread oldAccept;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_ && listenFd_ >= 0) return true;
    // Voids a re-listen still pending from RefuseFor, since this start opens the listener itself.
    ++listenEra_;
    oldAccept = std::move(acceptThread_);
  }
  // Joined without mu_, because the accept loop takes it for every connection it accepts.
  if (oldAccept.joinable()) oldAccept.join();
  std::lock_guard<std::mutex> l(mu_);
  if (!Listen(error)) return false;
  running_ = true;
  return true;
}

// The order matters: the accept thread is joined first, so no connection can be added after the
// table was taken, then all are closed to wake their readers, and only then are those joined. A
// handler must not call this, as it would join its own thread.
void Peer::Stop() {
  std::thread accept;
  std::map<uint64_t, ConnThread> conns;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    running_ = false;
    ++listenEra_;
    CloseListener();
    accept = std::move(acceptThread_);
    // With the table emptied, an ending reader no longer finds its entry and leaves its thread to
    // be joined here.
    conns.swap(conns_);
    finished.swap(finished_);
  }
  if (accept.joinable()) accept.join();
  for (auto& [id, ct] : conns) ct.conn->Close();
  for (auto& [id, ct] : conns) ct.thread.join();
  for (std::thread& t : finished) t.join();
  std::lock_guard<std::mutex> l(mu_);
  for (std::thread& t : finished_) t.join();  // connections that ended while we joined
  finished_.clear();
}

bool Peer::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

// Open connections stay up; only new ones are refused. With ms of 0 or less the listener stays
// closed until the next Start.
void Peer::RefuseFor(int ms) {
  std::thread accept;
  uint64_t era = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    CloseListener();
    era = ++listenEra_;
    accept = std::move(acceptThread_);
  }
  if (accept.joinable()) accept.join();
  if (ms <= 0) return;
  shared_->scheduler.After(ms, [this, era] {
    std::lock_guard<std::mutex> l(mu_);
    // After RefuseFor(100) and then RefuseFor(500), the first closure finds a newer era and does
    // nothing, so the second refusal runs its full time.
    if (running_ && listenEra_ == era && listenFd_ < 0) Listen(nullptr);
  });
}

// A reader cannot join itself, so it leaves its thread in finished_ for the accept loop to join
// before it takes on the next connection.
void Peer::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

void Peer::AcceptLoop(int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    ReapFinished();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Connection>(fd, shared_->nextConn.fetch_add(1));
    if (shared_->secure) c->secure = std::make_unique<SecureSession>(shared_->secure.get());
    std::lock_guard<std::mutex> l(mu_);
    // The peer stopped or began refusing between the accept and this lock. The connection is
    // dropped, and the next accept fails and ends the loop.
    if (!running_ || listenFd_ != listenFd) {
      c->Close();
      continue;
    }
    ConnThread& ct = conns_[c->id];
    ct.conn = c;
    // Started under mu_, so even a connection that ends at once finds its thread stored when it
    // looks itself up.
    ct.thread = std::thread([this, c] { ServeConnection(c); });
  }
}

void Peer::ServeConnection(std::shared_ptr<Connection> c) {
  if (shared_->secure) {
    ServeSecure(c);
  } else {
    FrameReader reader(c->fd);
    Frame f;
    FrameError err;
    while (!c->closed.load() && reader.Next(&f, &err)) {
      if (f.hdr.request()) HandleCall(c, f);
    }
  }
  // Late replies may keep the object alive, but from here on their Send does nothing.
  c->Close();
  std::lock_guard<std::mutex> l(mu_);
  auto it = conns_.find(c->id);
  if (it != conns_.end()) {
    finished_.push_back(std::move(it->second.thread));
    conns_.erase(it);
  }
}

Request Peer::RecordOf(const Connection& c, const Frame* f) const {
  Request r;
  r.timeUs = shared_->record.NowUs();
  r.peer = name_;
  r.conn = c.id;
  if (f != nullptr) {
    r.program = ProgramOf(f->hdr);
    r.procedure = ProcedureOf(f->hdr);
    r.callId = f->hdr.callid();
    r.msg = f->msg;
  }
  return r;
}

// Parsing comes before the fault match because faults can be keyed on the request's fid and
// offset. A procedure the service lacks is still recorded and matched, with an empty key.
void Peer::HandleCall(const std::shared_ptr<Connection>& c, Frame& f) {
  const uint32_t prog = ProgramOf(f.hdr);
  const uint32_t proc = ProcedureOf(f.hdr);
  Request r = RecordOf(*c, &f);
  r.dataLen = f.data.size();
  const ProcEntry* e = prog == service_->Program() ? service_->Find(proc) : nullptr;
  std::unique_ptr<google::protobuf::MessageLite> req;
  bool parsed = false;
  if (e != nullptr) {
    req = e->newRequest();
    parsed = req->ParseFromString(f.msg);
    if (parsed) r.key = e->key(*req);
  }
  // Copied out because r is moved into the record on the next line.
  const RequestKey key = r.key;
  const uint64_t seq = shared_->record.Add(std::move(r));
  std::optional<Fault> fault = shared_->faults.Match(name_, prog, proc, key);
  RequestRecord& record = shared_->record;
  auto reject = [&](const char* outcome) {
    // INT32_MIN stands in the record for a call that got no status.
    record.SetOutcome(seq, INT32_MIN, outcome, "");
    const std::string head = c->Head(RejectHeader(f.hdr, 2), "", 0);
    struct iovec v = {const_cast<char*>(head.data()), head.size()};
    c->Send(&v, 1);
  };
  if (fault) {
    const std::string name = std::string("fault ") + FaultActionName(fault->action);
    switch (fault->action) {
      case FaultAction::kClose:
        record.SetOutcome(seq, INT32_MIN, name, "");
        c->Close();
        return;
      case FaultAction::kRefuse:
        record.SetOutcome(seq, INT32_MIN, name, "");
        c->Close();
        RefuseFor(fault->value);
        return;
      case FaultAction::kNoReply:
        record.SetOutcome(seq, INT32_MIN, name, "");
        return;
      case FaultAction::kReject:
        reject(name.c_str());
        return;
      case FaultAction::kStatus:
        // Without a table entry the status field is unknown, so the call is rejected below
        // instead.
        if (e == nullptr) break;
        record.SetOutcome(seq, fault->value, name, "");
        if (fault->delayMs > 0) {
          // SendReply knows only one fault action, so a late status is passed on as a delay of
          // delayMs.
          Fault late = *fault;
          late.action = FaultAction::kDelay;
          late.value = fault->delayMs;
          SendReply(c, f.hdr, StatusOnly(e->statusField, fault->value), std::string(), late);
          return;
        }
        SendReply(c, f.hdr, StatusOnly(e->statusField, fault->value), std::string(), {});
        return;
      // The other faults let the handler run and act on its reply, so the model has already
      // changed when that reply is late, held or damaged.
      default:
        break;
    }
  }
  if (e == nullptr) {
    reject("rejected");
    return;
  }
  if (!parsed) {
    record.SetOutcome(seq, 22, "", "request does not parse");
    SendReply(c, f.hdr, StatusOnly(e->statusField, 22), std::string(), {});
    return;
  }
  CallContext ctx;
  ctx.peer = name_;
  ctx.conn = c->id;
  ctx.procedure = proc;
  ctx.data = &f.data;
  std::unique_ptr<google::protobuf::MessageLite> rep = e->newReply();
  const int status = e->run(ctx, *req, rep.get());
  // Recorded before the reply leaves, so a test that has the reply also finds the outcome.
  record.SetOutcome(seq, status,
                    fault ? std::string("fault ") + FaultActionName(fault->action) : "", ctx.note);
  SendReply(c, f.hdr, rep->SerializePartialAsString(), std::move(ctx.replyData), fault);
}

void Peer::SendReply(const std::shared_ptr<Connection>& c, const RpcHeader& call,
                     const std::string& msg, std::string data, const std::optional<Fault>& fault) {
  const FaultAction a = fault ? fault->action : FaultAction::kStatus;
  const size_t n = fault ? static_cast<size_t>(std::max(fault->value, 1)) : 0;
  if (fault && !data.empty()) {
    // With 8 bytes of data, value 10 flips the lowest bit of byte 2.
    if (a == FaultAction::kFlipBit) data[static_cast<size_t>(fault->value) % data.size()] ^= 1;
    if (a == FaultAction::kWrongTag) data.back() ^= 0x80;
    if (a == FaultAction::kShortData) data.resize(data.size() > n ? data.size() - n : 0);
  }
  if (fault && a == FaultAction::kLongData) data.append(n, '\x5a');
  // The head is made after the damage and announces the damaged length: 100 bytes cut by 4 go out
  // as a well-formed frame of 96. Passing data by move beside data.size() is sound, as the move
  // happens only once both arguments are evaluated.
  auto frame = std::make_shared<std::pair<std::string, std::string>>(
      c->Head(ReplyHeader(call), msg, data.size()), std::move(data));
  auto send = [c, frame] {
    struct iovec v[2] = {{frame->first.data(), frame->first.size()},
                         {frame->second.data(), frame->second.size()}};
    c->Send(v, 2);
  };
  if (fault && a == FaultAction::kDelay) {
    shared_->scheduler.After(fault->value, send);
  } else if (fault && a == FaultAction::kHold) {
    std::lock_guard<std::mutex> l(shared_->heldMu);
    shared_->held.emplace_back(c, frame->first + frame->second);
  } else {
    send();
  }
}

}  // namespace qorv::fs::sim
