// Authentication and the security program against simulated peers that speak the secure frame
// themselves (rpc_secure/secure_test_util.h): what a client does with every answer to its
// authentication, the security program's answers to a simulated client (the renewing end,
// the key it hands out and to whom, refusals, permissions from the ticket, ticket refresh),
// and the retries of a ticket refresh that keeps failing.
#include <poll.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/TicketRefresh.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_types.h"
#include "rpc_secure/secure_probe.h"
#include "rpc_secure/secure_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr uint32_t kUser = 1000;
constexpr uint64_t kServerExchangeId = 1000;
constexpr uint32_t kSecurityProgram = 4001;

// Keys are raw bytes, so comparisons go through hex to give readable text when an expectation
// fails.
std::string Hex(const std::string& s) { return test::ToHex(s); }

// Takes the first place where name is followed by "=" and reads the decimal digits there, so
// "uid=1000 imp=1" gives 1000 for "uid". The match is on plain text, so a name that is the tail of
// an earlier one would hit that one. An absent name gives the largest 64-bit value, which none of
// the expectations here use, so an empty text from SimClient::Who fails its check.
uint64_t Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + "=");
  return at == std::string::npos ? ~0ull
                                 : std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// ---- The client against a simulated server ---------------------------------------------------

// A simulated cluster service: one connection, served by a script on a thread of its own.
class SimServer {
 public:
  // Listening starts here and not in Serve, so port() can be handed to a client before the
  // script's thread exists. Port 0 asks the system for a free port, which comes back in port_.
  explicit SimServer(std::string serverKey) : serverKey_(std::move(serverKey)) {
    ls_ = test::ListenAt(Ip(127, 0, 0, 1), 0, &port_);
  }
  ~SimServer() {
    // A script still reading sees the end of the stream.
    if (const int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    // The sockets are closed after the thread has ended, since a descriptor number closed earlier
    // could be reused while the script still reads from it. With no connection taken yet, this
    // waits until AcceptWithin gives up, up to its 20 seconds.
    Join();
    if (fd_ >= 0) close(fd_);
    close(ls_);
  }
  uint16_t port() const { return port_; }

  // Runs script with the first connection taken within the deadline.
  void Serve(std::function<void(SimServer&, int)> script) {
    // The script object is copied into the thread, but whatever it captured by reference still
    // belongs to the caller and has to live until the join. Tests therefore declare such variables
    // before the SimServer, or join before leaving their scope.
    thread_ = std::thread([this, script] {
      const int fd = test::AcceptWithin(ls_, 20s);
      // Stored before the script runs, so that the destructor can shut the connection down under a
      // script blocked in a read. A negative value means that no client came in time, and the
      // script is then skipped.
      fd_.store(fd);
      if (fd >= 0) script(*this, fd);
    });
  }
  // May be called again after an earlier join, as joinable() is then false. A test joins to wait
  // for the script, and the destructor joins once more.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The authentication request that opens a connection, with the user key of its ticket.
  bool ReadAuth(int fd, std::string* userKey, RpcHeader* hdr, AuthenticationReq* req) {
    // The keys unwrap in a chain: the server key opens the ticket, the ticket holds the user key,
    // and the user key opens the header and the message. The caller needs that header and user key
    // to seal its reply.
    test::WireFrame f;
    Ticket t;
    std::string msg;
    if (!test::ReadSecureFrame(fd, &f) || !test::OpenTicket(f.ticket, serverKey_, &t) ||
        !test::OpenFrame(f, t.userkey().key(), hdr, &msg) || !req->ParseFromString(msg)) {
      return false;
    }
    *userKey = t.userkey().key();
    // The program number sits in the high 16 bits and the procedure in the low 16, so program 4001
    // contributes 4001 << 16 = 262209536. The outputs are already filled in when this comparison
    // turns out false.
    return hdr->program_proc() == ((kSecurityProgram << 16) | ChallengeResponseProc);
  }

  // The next request, opened with whichever of keys opens it (its index in *which).
  static bool ReadRequest(int fd, const std::vector<std::string>& keys, RpcHeader* hdr,
                          std::string* msg, size_t* which = nullptr) {
    test::WireFrame f;
    if (!test::ReadSecureFrame(fd, &f)) return false;
    // Tries the keys in order and stops at the first that opens the frame. A frame that none of
    // them opens gives false, just as the end of the stream does, so a loop on this call ends in
    // both cases.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (test::OpenFrame(f, keys[i], hdr, msg)) {
        if (which != nullptr) *which = i;
        return true;
      }
    }
    return false;
  }

  // Answers the probe's echo request under key.
  static bool AnswerEcho(int fd, const std::string& key) {
    RpcHeader h;
    std::string msg;
    Key req;
    // The request is sent back unchanged, with the header it came with and under the same key. The
    // client's call can therefore succeed only if both ends use that key.
    return ReadRequest(fd, {key}, &h, &msg) && req.ParseFromString(msg) &&
           test::SendAll(fd, test::SealedReply(h, key, req));
  }

 private:
  std::string serverKey_;
  int ls_ = -1;
  std::atomic<int> fd_{-1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Common fixture: the client side reads its tickets from a file of the test's own, which at first
// holds one ticket, for kUser, made with the cluster's server key. The simulated servers open it
// with that same key.
class SecureSim : public test::SecureClusterTest {
 protected:
  void SetUp() override {
    SecureClusterTest::SetUp();
    tickets_ = TestFile(".tickets");
    UseClientTickets(tickets_, test::Spec(kUser, serverKey_));
  }

  // Runs fn on the RPC thread of t and returns its result, for state that belongs to that thread.
  // The result comes back through a local captured by reference, so this relies on OnRpcThread
  // returning after fn has run. The result type has to be default-constructible and assignable.
  template <typename Fn>
  static auto OnRpc(const test::TestServer& t, Fn fn) {
    decltype(fn()) v{};
    test::OnRpcThread(t, [&] { v = fn(); });
    return v;
  }

  std::string tickets_;
};

// Each row scripts one answer to the client's authentication, then looks at the result of the
// probe call that made the client connect. In accepted rows the echo must also come back under the
// new session key; in the others the call must end with the row's error and the trace must name
// it.
TEST_F(SecureSim, EveryAnswerToTheAuthenticationAndWhatTheClientDoesWithIt) {
  struct Case {
    const char* name;
    bool reject;          // an unencrypted rejection, reason 3
    bool hasStatus;
    int32_t status;
    bool hasAnswer;
    uint64_t answerOffset;  // the answer is challenge + this
    size_t keyLen;          // 0: no session key
    int exchange;           // -1: no exchange answer; else its value
    // What the waiting probe call returns: 0 when the answer is accepted, else the error of the
    // failed authentication. A status from the server is passed through as it is, so status 1
    // gives 1.
    int expect;
    bool renews;            // this end renews the key, when accepted
  } cases[] = {
      {"accepted without an exchange answer", false, true, 0, true, 1, 32, -1, 0, true},
      {"accepted, this end renews", false, true, 0, true, 1, 32, 1, 0, true},
      {"accepted, the peer renews", false, true, 0, true, 1, 32, 0, 0, false},
      {"wrong answer to the challenge", false, true, 0, true, 2, 32, -1, 13, false},
      {"no status", false, false, 0, true, 1, 32, -1, 22, false},
      {"status 1", false, true, 1, true, 1, 32, -1, 1, false},
      {"no challenge answer", false, true, 0, false, 0, 32, -1, 22, false},
      {"no session key", false, true, 0, true, 1, 0, -1, 22, false},
      {"a 16-byte session key", false, true, 0, true, 1, 16, -1, 22, false},
      {"rejected as an authentication failure", true, true, 0, true, 1, 32, -1, 20021, false},
  };
  // One client serves all the rows. Each row gets its own server and a binding to that server's
  // port, so no session key carries over, and the port in the trace text ties a line to its row.
  test::TestServer client = test::MakeSecureServer(1, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cutting a random key to keyLen gives the 16-byte row half a key. With 0 the field is left
    // out of the answer altogether.
    const std::string sessionKey = test::RandomKey().substr(0, c.keyLen);
    SimServer sim(serverKey_);
    sim.Serve([&](SimServer& s, int fd) {
      std::string userKey;
      RpcHeader h;
      AuthenticationReq req;
      if (!s.ReadAuth(fd, &userKey, &h, &req)) return;
      EXPECT_EQ(req.exchangeid(), 100u) << "the client's exchange id";
      if (c.reject) {
        test::SendAll(fd, test::PlainRejection(h, 3));
        return;
      }
      AuthenticationResp resp;
      if (c.hasStatus) resp.set_status(c.status);
      // The client accepts challenge + 1 alone: for a challenge of 5 it wants 6, and the row with
      // offset 2 would send 7 and expects error 13.
      if (c.hasAnswer) resp.set_challengeresponse(req.challenge() + c.answerOffset);
      if (c.keyLen > 0) resp.mutable_sessionkey()->set_key(sessionKey);
      // With -1 the field stays unset, which is different from sending false: the first row
      // expects the client to renew the key when the field is absent, the third expects it not to
      // when the value is false.
      if (c.exchange >= 0) resp.set_exchangeresponse(c.exchange != 0);
      test::SendAll(fd, test::SealedReply(h, userKey, resp));
      // After a refused answer there is no echo to wait for, so the script ends here and the join
      // below returns without waiting on the stream.
      if (c.expect == 0) SimServer::AnswerEcho(fd, sessionKey);
    });
    RpcBinding* b = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, sim.port());
    test::ProbeCall call;
    EXPECT_EQ(call.Run(client, b, test::kProbeEcho, "x"), c.expect);
    sim.Join();
    if (c.expect == 0) {
      EXPECT_EQ(call.reply.key(), "x");
      // The binding's fields belong to the client's RPC thread, so they are read there and not
      // from the test's thread.
      EXPECT_EQ(OnRpc(client, [&] { return b->sessionKeyServer_; }), c.renews);
      EXPECT_EQ(OnRpc(client, [&] { return b->sessionKey_->key(); }), sessionKey);
    } else if (!c.reject) {
      // An answer that arrives but does not pass is traced with its error. The unencrypted
      // rejection takes another path and leaves a different line, checked in the last branch.
      EXPECT_TRUE(client.WaitTrace("Authentication to 127.0.0.1:" + std::to_string(sim.port()) +
                                   " failed with " + std::to_string(c.expect) + "\n"));
    } else {
      EXPECT_TRUE(client.WaitTrace(":" + std::to_string(sim.port()) + " with err 20021"));
    }
  }
}

// Completions of authentication calls, made on the RPC thread by hand: the binding and its
// slot 0 are put in the state given, and the call's record carries a valid answer.
class AuthCompletion : public SecureSim {
 protected:
  void SetUp() override {
    SecureSim::SetUp();
    client_ = test::MakeSecureServer(1, 100);
  }

  // The defaults describe the answer a connection is waiting for: same epoch, same connection id,
  // binding and connection both still authenticating, no key held and a 32-byte key offered. A
  // test changes just the part it is about.
  struct State {
    int epochDelta = 0;   // the call started under this epoch offset
    int connIdDelta = 0;  // and this connection id offset
    bool bindingConnected = false;
    bool connConnected = false;
    std::string held;     // the binding's session key before the answer
    std::string offered = std::string(32, 'k');
  };

  // Completes an authentication on a fresh binding in state st; fn inspects it afterwards.
  template <typename Fn>
  void Complete(const State& st, Fn fn) {
    RpcBinding* b = test::SecureBinding(client_, {Ip(10, 20, 0, ++bindings_)}, 7);
    test::OnRpcThread(client_, [&] {
      Slab<AuthenticationWA>* slab = authenticationWASlab[0]->islabs_[client_.iid];
      // Counted before the record is allocated, so that an equal count after the completion shows
      // that the record was returned.
      const int active = slab->activeCount();
      b->epoch_ = 50;
      b->SetState(st.bindingConnected ? RpcBinding::Connected : RpcBinding::Authenticating);
      RpcBindingConnection& conn = b->Slot(0);
      conn.myConnId_ = 7;
      conn.connectState_ = st.connConnected ? RpcBinding::Connected : RpcBinding::Authenticating;
      if (!st.held.empty()) {
        b->sessionKey_ = new Key();
        b->sessionKey_->set_key(st.held);
      }
      AuthenticationWA* wa = AllocAuthenticationWA(0);
      wa->binding = b;
      wa->conn = &conn;
      // The binding's epoch is 50 and the connection's id is 7. A delta of -1 gives a call begun
      // under epoch 49, and a connection id delta of 1 gives a call for connection 8.
      wa->epoch = static_cast<uint64_t>(50 + st.epochDelta);
      wa->connId = static_cast<uint32_t>(7 + st.connIdDelta);
      // Challenge 5 with answer 6, status 0 and a key make a valid answer, so the outcome depends
      // on the state of the binding and the connection, not on the contents of the reply.
      wa->request.set_challenge(5);
      wa->response.Clear();
      wa->response.set_status(0);
      wa->response.set_challengeresponse(6);
      wa->response.mutable_sessionkey()->set_key(st.offered);
      // The completion gives the record back to its pool, as the count below checks, so wa must
      // not be used after this call.
      RpcBinding::ConnectionAuthenticated(wa, 0);
      EXPECT_EQ(slab->activeCount(), active) << "the record went back to its pool";
      // fn runs in the same turn of the RPC thread as the completion, so it sees the binding
      // before other work on that thread can change it.
      fn(b, conn);
    });
  }

  test::TestServer client_;
  int bindings_ = 0;
};

// The first three rows each break one condition of a timely answer, and the binding must then
// still have no session key. The last row keeps them all and must install the key, which shows
// that the others fail because of their state and not because of the setup.
TEST_F(AuthCompletion, LateAnswersChangeNothing) {
  struct Case {
    const char* name;
    int epochDelta;
    int connIdDelta;
    bool bindingConnected;
    bool connConnected;
    bool installs;
  } cases[] = {
      {"the binding reconnected since", -1, 0, false, false, false},
      {"another connection of a connected binding", 0, 1, true, false, false},
      {"the connection is already connected", 0, 0, false, true, false},
      {"the answer the connection waits for", 0, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    st.epochDelta = c.epochDelta;
    st.connIdDelta = c.connIdDelta;
    st.bindingConnected = c.bindingConnected;
    st.connConnected = c.connConnected;
    Complete(st, [&](RpcBinding* b, RpcBindingConnection& conn) {
      EXPECT_EQ(b->sessionKey_ != nullptr, c.installs);
      if (c.installs) {
        EXPECT_EQ(conn.connectState_, RpcBinding::Connected);
        EXPECT_EQ(b->State(), RpcBinding::Connected);
      }
    });
  }
}

// Keys are compared by their bytes, and the one that orders first stays or becomes current. With
// 0x20 bytes held and 0x10 bytes offered, the offered key takes over; the other way round, the
// held key stays.
TEST_F(AuthCompletion, AnOfferedKeyReplacesTheBindingsOwnOnlyWhenItOrdersFirst) {
  const std::string low(32, '\x10');
  const std::string high(32, '\x20');
  struct Case {
    const char* name;
    std::string held;
    std::string offered;
    std::string current;
    // What unusedSessionKey_ holds afterwards. A held key that is displaced moves there, while an
    // offered key that loses, or that equals the held one, leaves it empty.
    std::string unused;
  } cases[] = {
      {"no key held", "", high, high, ""},
      {"the held key orders first", low, high, low, ""},
      {"the offered key orders first", high, low, low, high},
      {"a longer key orders after a shorter one", high + "x", low, low, high + "x"},
      {"the same key", low, low, low, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st;
    st.held = c.held;
    st.offered = c.offered;
    Complete(st, [&](RpcBinding* b, RpcBindingConnection&) {
      ASSERT_NE(b->sessionKey_, nullptr);
      EXPECT_EQ(Hex(b->sessionKey_->key()), Hex(c.current));
      EXPECT_EQ(b->unusedSessionKey_ != nullptr ? Hex(b->unusedSessionKey_->key()) : "",
                Hex(c.unused));
      // Only a first key starts a renewal period.
      EXPECT_EQ(b->renewalEra_, c.held.empty() ? client_.Registry()->rpcStartEra_ + 33000 : 0u);
    });
  }
}

TEST_F(AuthCompletion, AnAnnouncedKeyThatIsNot32BytesIsIgnored) {
  RpcBinding* b = test::SecureBinding(client_, {Ip(10, 20, 1, 1)}, 7);
  test::OnRpcThread(client_, [&] {
    b->sessionKey_ = new Key();
    b->sessionKey_->set_key(std::string(32, 'a'));
    // The accepted length has to come last: it replaces the 'a' key with the 'n' key, and the
    // expectations for the other lengths rest on the 'a' key still being there.
    for (size_t len : {16, 31, 33, 32}) {
      SCOPED_TRACE(len);
      const uint32_t before = b->keyNum_;
      RpcHeader h = test::RequestHeader(7, 1, 1, 1);
      h.set_request(false);
      h.mutable_nextsessionkey()->set_key(std::string(len, 'n'));
      // The announcement carries the binding's current key number, read afresh in each round.
      // Accepting the key raises the number by one, while an ignored key leaves both number and
      // key as they were.
      h.set_keynum(before);
      ReceiveAnnouncedKey(b, h);
      EXPECT_EQ(b->keyNum_, before + (len == 32 ? 1 : 0));
      EXPECT_EQ(b->sessionKey_->key(), std::string(32, len == 32 ? 'n' : 'a'));
    }
  });
  EXPECT_TRUE(client_.WaitTrace("Ignoring a next session key of 33 bytes"));
}

// ---- The security program against a simulated client ----------------------------------------

// A simulated client: one connection, sealing its requests as a peer of the cluster does.
class SimClient {
 public:
  // Connects from src (0: any) to dst:port, advertising the addresses and a listen port.
  SimClient(uint32_t src, uint32_t dst, uint16_t port, std::vector<uint32_t> advertised = {})
      : advertised_(std::move(advertised)) {
    fd_ = test::ConnectFrom(src, dst, port);
    replyFds_ = {fd_};
    // The counter is shared by all simulated clients of the process, so two connections to the
    // same server differ in their ids even when they advertise the same addresses.
    static std::atomic<uint32_t> nextConnId{1000};
    connId_ = nextConnId.fetch_add(1);
  }
  ~SimClient() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Has to be called before the first Send, the one request that carries the ticket and is sealed
  // with the user key. The key must be the one inside the sealed ticket, or the peer cannot open
  // the frame.
  void UseTicket(const std::string& sealed, const std::string& userKey) {
    ticket_ = sealed;
    userKey_ = userKey;
  }

  // One request: the first of the connection carries the ticket and is sealed with the user
  // key, later ones with the session key.
  bool Send(uint16_t program, uint16_t proc, const std::string& msg) {
    RpcHeader h = test::RequestHeader(program, proc, ++callId_, ++seq_);
    h.set_connid(connId_);
    for (uint32_t ip : advertised_) h.add_ipaddr(ip);
    h.set_port(4242);
    test::WireFrame f;
    f.encrypted = true;
    // The sequence number starts at 0 and is raised above, so 1 marks the opening request. A
    // failed send uses its number up as well: the next request goes out without a ticket and under
    // the session key.
    const bool first = seq_ == 1;
    if (first) f.ticket = ticket_;
    const std::string& key = first ? userKey_ : sessionKey_;
    f.hdr = test::Sealed(key, test::Serialized(h));
    f.msg = test::Sealed(key, msg);
    return test::SendAll(fd_, test::SecureFrameBytes(f));
  }

  // One reply of the peer, which may come on any connection of the binding: a rejection
  // (*reason set) or a frame opened with key.
  static bool Read(const std::vector<int>& fds, const std::string& key, RpcHeader* hdr,
                   std::string* msg, uint32_t* reason) {
    std::vector<struct pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // Waits up to 20 seconds, for all the connections together. A timeout or an error gives false
    // and leaves *reason untouched, so callers set it to 0 first and look at the return value
    // before it.
    if (poll(p.data(), p.size(), 20000) <= 0) return false;
    for (const struct pollfd& q : p) {
      // One frame is taken, from the first readable connection in the order of fds. Frames waiting
      // on the others stay there for a later call.
      if ((q.revents & POLLIN) == 0) continue;
      test::WireFrame f;
      if (!test::ReadSecureFrame(q.fd, &f)) return false;
      *reason = 0;
      // An unencrypted frame is accepted only as a rejection, which is program 1 with the reason
      // in the low 16 bits: a program_proc of 65539, that is (1 << 16) | 3, gives reason 3. Any
      // other unencrypted header gives false.
      if (!f.encrypted) {
        if (!hdr->ParseFromString(f.hdr)) return false;
        *reason = hdr->program_proc() >> 16 == 1 ? (hdr->program_proc() & 0xFFFF) : 0;
        return *reason != 0;
      }
      if (!test::OpenFrame(f, key, hdr, msg)) return false;
      *reason = hdr->program_proc() >> 16 == 1 ? (hdr->program_proc() & 0xFFFF) : 0;
      // A rejection can also come inside an encrypted frame. This returns true then too, with
      // *reason set, so true alone does not mean that the request was carried out.
      return true;
    }
    return false;
  }
  bool Read(const std::string& key, RpcHeader* hdr, std::string* msg, uint32_t* reason) {
    return Read(replyFds_, key, hdr, msg, reason);
  }
  // The connections of the binding on which the peer may answer (this one at first).
  void AnswersOn(std::vector<int> fds) { replyFds_ = std::move(fds); }

  // Authenticates with the ticket; the answer is read from any of fds (this one by default).
  bool Authenticate(const AuthenticationReq& req, AuthenticationResp* resp) {
    RpcHeader h;
    std::string msg;
    uint32_t reason = 0;
    // The reply is opened with the user key, because the session key is what it brings. True means
    // that an answer came and parsed; its status is left to the caller.
    if (!Send(kSecurityProgram, ChallengeResponseProc, test::Serialized(req)) ||
        !Read(userKey_, &h, &msg, &reason) || reason != 0 || !resp->ParseFromString(msg)) {
      return false;
    }
    // From here on Send seals with this key, and Who and Refresh open their replies with it, so
    // both need a successful Authenticate first.
    sessionKey_ = resp->sessionkey().key();
    return true;
  }

  // The probe's view of this connection's binding, under the session key.
  std::string Who() {
    RpcHeader h;
    std::string msg;
    uint32_t reason = 0;
    Key reply;
    if (!Send(test::kProbeProgram, test::kProbeWho, "") ||
        !Read(sessionKey_, &h, &msg, &reason) || !reply.ParseFromString(msg)) {
      return "";
    }
    return reply.key();
  }

  // Sends a ticket refresh with the message given: the answer's status, or -1 without one.
  int Refresh(const std::string& msg) {
    RpcHeader h;
    std::string text;
    uint32_t reason = 0;
    RefreshTicketResp r;
    // A rejection, a closed connection and a timeout all end in -1, so a status of 0 or above
    // shows that the security program itself answered.
    if (!Send(kSecurityProgram, RefreshTicketProc, msg) || !Read(sessionKey_, &h, &text, &reason) ||
        reason != 0 || !r.ParseFromString(text)) {
      return -1;
    }
    return r.status();
  }

  const std::string& sessionKey() const { return sessionKey_; }
  const std::string& userKey() const { return userKey_; }

 private:
  int fd_ = -1;
  std::vector<int> replyFds_;
  std::vector<uint32_t> advertised_;
  uint32_t connId_ = 0;
  uint32_t callId_ = 0;
  uint64_t seq_ = 0;
  std::string ticket_;
  std::string userKey_;
  std::string sessionKey_;
};

// Fixture with a real server that runs the security program and the probe program. Simulated
// clients talk to the first, and the probe's answers show what the server then holds for their
// binding.
class SecurityProgram : public SecureSim {
 protected:
  void SetUp() override {
    SecureSim::SetUp();
    server_ = test::MakeSecureServer(1, kServerExchangeId, 0, 0, serverKey_);
    // The cluster key gets the same bytes as the server key. TicketOf can then seal both kinds of
    // ticket with serverKey_, and the key type alone tells them apart.
    test::OnRpcThread(server_, [&] {
      Key k;
      k.set_key(serverKey_);
      Security::GetSecurityInstance()->SetKey(ClusterKey, k);
    });
    // The server outlives the test: so does its program.
    server_.rs->ExportProgram(new test::ProbeProgram(), GlobalDispatch::CpuQ_Rpc);
  }

  // A sealed ticket of uid (with the given user key) as the cluster hands it out.
  std::string TicketOf(const Ticket& t, int keyType = ServerKey) const {
    return test::SealTicket(keyType, serverKey_, t);
  }
  Ticket NewTicket(uint32_t uid, const std::string& userKey, int64_t ttl = 86400) const {
    // The expiry is an absolute time in seconds, one day ahead by default. Tests that renew a
    // ticket pass a longer ttl, so the expiry shows which ticket the server holds.
    return test::MakeTicket(uid, userKey, static_cast<uint64_t>(time(nullptr) + ttl));
  }
  // A loopback connection authenticated with ticket t.
  std::unique_ptr<SimClient> Authenticated(const Ticket& t, AuthenticationResp* resp,
                                           int keyType = ServerKey) {
    auto c = std::make_unique<SimClient>(0, Ip(127, 0, 0, 1), server_.port);
    c->UseTicket(TicketOf(t, keyType), t.userkey().key());
    AuthenticationReq req;
    req.set_challenge(77);
    // Exchange id 1 is below the server's 1000, so on these connections the server is the end that
    // renews the session key.
    req.set_exchangeid(1);
    EXPECT_TRUE(c->Authenticate(req, resp));
    return c;
  }

  test::TestServer server_;
};

TEST_F(SecurityProgram, TheLargerExchangeIdRenewsTheSessionKey) {
  struct Case {
    const char* name;
    bool hasId;
    uint64_t id;
    // Whether the answer tells the client to renew. That takes an id strictly larger than the
    // server's 1000, so 1001 does it, while 1000, 999 and no id leave it to the server.
    bool clientRenews;
  } cases[] = {
      {"no exchange id", false, 0, false},
      {"equal ids", true, kServerExchangeId, false},
      {"the client's id is larger", true, kServerExchangeId + 1, true},
      {"the client's id is smaller", true, kServerExchangeId - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimClient client(0, Ip(127, 0, 0, 1), server_.port);
    const std::string userKey = test::RandomKey();
    client.UseTicket(TicketOf(NewTicket(kUser, userKey)), userKey);
    AuthenticationReq req;
    // The largest 64-bit value, so that the addition has to wrap: the expected answer is 0.
    req.set_challenge(~uint64_t{0});
    if (c.hasId) req.set_exchangeid(c.id);
    AuthenticationResp resp;
    ASSERT_TRUE(client.Authenticate(req, &resp));
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.challengeresponse(), 0u) << "the answer is challenge + 1 (mod 2^64)";
    // The field must be present even for a client that sent no exchange id.
    ASSERT_TRUE(resp.has_exchangeresponse());
    EXPECT_EQ(resp.exchangeresponse(), c.clientRenews);
    EXPECT_FALSE(resp.has_encodingtype());
    EXPECT_EQ(resp.sessionkey().key().size(), 32u);
    // The binding took the key: the probe answers under it.
    const std::string who = client.Who();
    // The probe reports the server's side, so its value is the opposite of the row's: when the
    // client renews, renews=0.
    EXPECT_EQ(Field(who, "renews"), c.clientRenews ? 0u : 1u) << who;
    EXPECT_EQ(Field(who, "uid"), kUser);
  }
}

TEST_F(SecurityProgram, AJoiningConnectionGetsTheBindingsKeyOnlyWithATicketOfItsUser) {
  const std::vector<uint32_t> addrs = {Ip(10, 9, 1, 5), Ip(10, 9, 1, 6), Ip(10, 9, 1, 7)};
  // The clients bind these addresses as their source, so they must exist on the loopback interface
  // before the first connect.
  test::AddLoopbackAddresses(addrs);
  const std::string userKey = test::RandomKey();
  const std::string ticket = TicketOf(NewTicket(kUser, userKey));
  AuthenticationReq req;
  req.set_challenge(9);
  AuthenticationResp first;
  AuthenticationResp second;

  // Each connection goes from one of the peer's addresses to that address.
  SimClient a(addrs[0], addrs[0], server_.port, addrs);
  a.UseTicket(ticket, userKey);
  ASSERT_TRUE(a.Authenticate(req, &first));
  ASSERT_EQ(Field(a.Who(), "uid"), kUser);
  // The same peer's second connection joins its binding and is given the binding's key. The
  // binding answers on either connection.
  SimClient b(addrs[1], addrs[1], server_.port, addrs);
  b.UseTicket(ticket, userKey);
  a.AnswersOn({a.fd(), b.fd()});
  b.AnswersOn({a.fd(), b.fd()});
  ASSERT_TRUE(b.Authenticate(req, &second));
  EXPECT_EQ(Hex(second.sessionkey().key()), Hex(first.sessionkey().key()));

  // Another user on the peer's host gets no key: its connection is closed unanswered.
  const std::string otherKey = test::RandomKey();
  SimClient other(addrs[2], addrs[2], server_.port, addrs);
  // This ticket is properly sealed and its user key matches, so the refusal comes from the user
  // differing from the binding's, 2000 against 1000, and not from a frame that cannot be opened.
  other.UseTicket(TicketOf(NewTicket(2000, otherKey)), otherKey);
  // Uses Send and not Authenticate, because no answer is expected: the proof is that the peer
  // closes the connection.
  ASSERT_TRUE(other.Send(kSecurityProgram, ChallengeResponseProc, test::Serialized(req)));
  EXPECT_TRUE(test::PeerClosed(other.fd()));
  EXPECT_TRUE(server_.WaitTrace("SecureServer: ticket of user 2000 does not match the binding"));
  EXPECT_EQ(Field(a.Who(), "uid"), kUser) << "the binding keeps its user and key";
}

TEST_F(SecurityProgram, RequestsItRefuses) {
  struct Case {
    const char* name;
    bool authenticateFirst;
    uint16_t proc;
    // Three bytes of 0xff cannot parse as a protobuf message, as each announces a further byte of
    // the number and the input ends. The empty message does parse and is refused for its absent
    // challenge.
    std::string msg;
    uint32_t reason;
    const char* line;
  } cases[] = {
      {"an empty authentication request", false, 1, "",
       3, "SecureServer: Missing challenge in authentication request"},
      {"an authentication request that does not parse", false, 1, "\xff\xff\xff", 3,
       "SecureServer: Unable to parse authentication request"},
      {"procedure 3", true, 3, "", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimClient client(0, Ip(127, 0, 0, 1), server_.port);
    const std::string userKey = test::RandomKey();
    client.UseTicket(TicketOf(NewTicket(kUser, userKey)), userKey);
    if (c.authenticateFirst) {
      AuthenticationReq req;
      req.set_challenge(1);
      AuthenticationResp resp;
      ASSERT_TRUE(client.Authenticate(req, &resp));
    }
    ASSERT_TRUE(client.Send(kSecurityProgram, c.proc, c.msg));
    RpcHeader h;
    std::string msg;
    uint32_t reason = 0;
    // Read uses the key only for encrypted frames, so an unencrypted rejection is readable in the
    // rows that never got a session key.
    ASSERT_TRUE(client.Read(client.sessionKey(), &h, &msg, &reason));
    EXPECT_EQ(reason, c.reason);
    if (c.line != nullptr) {
      EXPECT_TRUE(server_.WaitTrace(c.line));
    }
  }
}

TEST_F(SecurityProgram, PermissionsComeFromTheTicket) {
  struct Case {
    const char* name;
    uint32_t uid;
    bool canImpersonate;
    std::vector<int32_t> uids;
    std::vector<int32_t> gids;
    int keyType;
    bool tenant;
    // Expected values from the probe. The right to impersonate comes from this process's own uid,
    // from the ticket's flag or from a cluster key ticket. The lists only narrow a right that
    // exists: with the flag and uid 7 listed, imp and scoped are both 1; with the list alone, both
    // are 0.
    uint64_t imp, scoped, isTenant;
  } cases[] = {
      {"this process's own user", getuid(), false, {}, {}, ServerKey, false, 1, 0, 0},
      {"a user allowed to impersonate", 4321, true, {}, {}, ServerKey, false, 1, 0, 0},
      {"impersonation limited to listed users", 4321, true, {7}, {}, ServerKey, false, 1, 1, 0},
      {"a cluster ticket with listed groups", 4321, false, {}, {8}, ClusterKey, false, 1, 1, 0},
      {"lists without the permission", 4321, false, {7}, {}, ServerKey, false, 0, 0, 0},
      {"a tenant", 4321, false, {}, {}, ServerKey, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticket t = NewTicket(c.uid, test::RandomKey());
    // Set only when the row asks for it, so the other rows test a ticket in which the field is
    // absent, not one that says false.
    if (c.canImpersonate) t.set_canuserimpersonate(true);
    for (int32_t u : c.uids) t.add_impersonateduids(u);
    for (int32_t g : c.gids) t.add_impersonatedgids(g);
    if (c.tenant) t.set_istenant(true);
    AuthenticationResp resp;
    auto client = Authenticated(t, &resp, c.keyType);
    const std::string who = client->Who();
    EXPECT_EQ(Field(who, "imp"), c.imp) << who;
    EXPECT_EQ(Field(who, "scoped"), c.scoped) << who;
    EXPECT_EQ(Field(who, "tenant"), c.isTenant) << who;
  }
}

TEST_F(SecurityProgram, ARenewedTicketOfTheSameUserReplacesTheOneHeld) {
  AuthenticationResp resp;
  const Ticket original = NewTicket(kUser, test::RandomKey());
  auto client = Authenticated(original, &resp);
  const uint64_t oldExpiry = Field(client->Who(), "expiry");
  ASSERT_EQ(oldExpiry, original.expirytime());
  auto request = [](const std::string& sealed) {
    RefreshTicketReq r;
    r.set_encryptedticket(sealed);
    return test::Serialized(r);
  };
  // Three days against the original's one gives a different expiry, which is how the rows below
  // tell the two tickets apart. The user key changes too, but the client goes on under its session
  // key.
  const Ticket renewed = NewTicket(kUser, test::RandomKey(), 3 * 86400);
  struct Case {
    const char* name;
    std::string msg;
    int status;
    const char* line;
    uint64_t expiry;
  } cases[] = {
      {"a request that does not parse", "\xff\xff\xff", 22,
       "SecureServer: Unable to parse refreshTicket request", oldExpiry},
      {"no ticket", "", 22, "SecureServer: missing ticket in refreshTicket request", oldExpiry},
      {"a ticket that does not decrypt",
       request(test::SealTicket(ServerKey, test::RandomKey(), renewed)), 22,
       "SecureServer: unable to decrypt ticket", oldExpiry},
      {"another user's ticket", request(TicketOf(NewTicket(2000, test::RandomKey()))), 22,
       "SecureServer: refreshed ticket is for another user", oldExpiry},
      {"the same user's renewed ticket", request(TicketOf(renewed)), 0,
       "Secureserver: Updated ticket for 127.0.0.1:", renewed.expirytime()},
  };
  // All rows share one connection, so their order matters: the refused requests come first and
  // must leave the old expiry and a working session, and the last row is the one that changes the
  // ticket.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->Refresh(c.msg), c.status);
    EXPECT_TRUE(server_.WaitTrace(c.line));
    EXPECT_EQ(Field(client->Who(), "expiry"), c.expiry);
  }
}

TEST_F(SecurityProgram, PermissionsFollowTheKeyTypeOfTheRenewedTicket) {
  AuthenticationResp resp;
  auto client = Authenticated(NewTicket(4321, test::RandomKey()), &resp, ClusterKey);
  // User 4321 has no impersonation flag, so this permission comes from the cluster key type alone.
  // If the refresh lost the key type, the last check would see 0.
  ASSERT_EQ(Field(client->Who(), "imp"), 1u);
  RefreshTicketReq r;
  r.set_encryptedticket(TicketOf(NewTicket(4321, test::RandomKey(), 2 * 86400), ClusterKey));
  EXPECT_EQ(client->Refresh(test::Serialized(r)), 0);
  EXPECT_EQ(Field(client->Who(), "imp"), 1u) << "a cluster ticket still allows impersonation";
}

// ---- Ticket refresh against a simulated server -------------------------------------------------

TEST_F(SecureSim, ARefreshFailingSixTimesIsReportedAndTriedAgainAtTheNextCheck) {
  test::TestServer client = test::MakeSecureServer(0, 100);
  std::atomic<int> refreshes{0};
  std::atomic<bool> refuse{true};
  const std::string sessionKey = test::RandomKey();
  SimServer sim(serverKey_);  // its script uses the above until sim ends
  sim.Serve([&](SimServer& s, int fd) {
    std::string userKey;
    RpcHeader h;
    AuthenticationReq req;
    if (!s.ReadAuth(fd, &userKey, &h, &req)) return;
    AuthenticationResp resp;
    resp.set_status(0);
    resp.set_challengeresponse(req.challenge() + 1);
    resp.mutable_sessionkey()->set_key(sessionKey);
    test::SendAll(fd, test::SealedReply(h, userKey, resp));
    std::string msg;
    // Serves until the stream ends, which happens when sim or the client closes the connection.
    // Requests outside the security program are the probe's echoes and are answered as usual, so
    // only refreshes are counted and refused.
    while (SimServer::ReadRequest(fd, {sessionKey}, &h, &msg)) {
      if (h.program_proc() >> 16 != kSecurityProgram) {
        Key echo;
        echo.ParseFromString(msg);
        test::SendAll(fd, test::SealedReply(h, sessionKey, echo));
        continue;
      }
      refreshes.fetch_add(1);
      if (refuse.load()) {
        // The client reports this rejection as error 38, the number expected in its trace and in
        // the warning below.
        test::SendAll(fd, test::PlainRejection(h, 2));
      } else {
        RefreshTicketResp ok;
        ok.set_status(0);
        test::SendAll(fd, test::SealedReply(h, sessionKey, ok));
      }
    }
  });
  RpcBinding* b = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, sim.port());
  test::ProbeCall call;
  // The binding has to be connected before the check, since a binding that never connected has
  // nothing to refresh.
  ASSERT_EQ(call.Run(client, b, test::kProbeEcho, "x"), 0);

  clusterName = test::kSecureCluster;
  auto check = [&] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, client.iid);
    NfsCheckTicketUpdate(new TicketCheckWA(), 0);
  };
  ::testing::internal::CaptureStderr();
  // Writes a ticket with a later expiry, two days ahead, so that the check finds a change in the
  // file and starts refreshing.
  ASSERT_TRUE(cluster_.WriteTickets(tickets_, {test::Spec(kUser, serverKey_, 2 * 86400)}));
  check();
  // The flag is raised once the refresh has been given up, so waiting for it lets all the tries
  // finish before stderr and the counters are read.
  ASSERT_TRUE(test::WaitFor([] { return TicketRefreshRetryDue(); }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refreshes.load(), 6) << "the first try and five retries";
  const std::string port = std::to_string(sim.port());
  // Six failures give five retry lines, numbered 1 to 5. The sixth leaves the single "Failed to
  // update ticket" line instead, and stderr gets one warning for the whole series, not one for
  // each try.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(test::Count(client.Trace(), "Failed to refresh ticket to 127.0.0.1:" + port +
                                              " retry " + std::to_string(i) + "\n"),
              1);
  }
  EXPECT_EQ(test::Count(client.Trace(), "Failed to update ticket to 127.0.0.1:" + port +
                                            " error 38\n"),
            1);
  EXPECT_EQ(test::Count(log, "WARN"), 1) << log;
  EXPECT_EQ(test::Count(log, "failed with error 38"), 1) << log;

  // The next check tries again though the file is unchanged; this time the peer answers.
  refuse.store(false);
  check();
  Slab<RefreshTicketWA>* slab = refreshTicketWASlab[0]->islabs_[client.iid];
  // The server counts a refresh before it answers, so a count of 7 does not show that the client
  // has the reply. An empty record pool does, and only then is the retry flag worth reading.
  ASSERT_TRUE(test::WaitFor([&] {
    return refreshes.load() == 7 && OnRpc(client, [&] { return slab->activeCount(); }) == 0;
  }));
  EXPECT_FALSE(TicketRefreshRetryDue());
}

TEST_F(SecureSim, AWalkWithNothingToRefreshEndsAtOnce) {
  test::TestServer client = test::MakeSecureServer(0, 100);
  // A secure binding with a ticket that has never connected has nothing to refresh.
  RpcBinding* idle = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, 9);
  // Makes sure that the binding does hold a ticket, so that the walk skips it for never having
  // connected and not for want of one.
  ASSERT_NE(OnRpc(client, [&] { return idle->ticketAndKeyToUse_; }), nullptr);
  // The walk works on the record inside this local, so the test has to wait for the callback
  // before it returns. The client pointer leads from the record back to the counters.
  struct Done {
    UpdateAllBindingWA rec;
    std::atomic<int> calls{0};
    std::atomic<int> err{-1};
  } done;
  done.rec.client = &done;
  done.rec.cb = [](void* arg, int err) {
    auto* d = static_cast<Done*>(static_cast<UpdateAllBindingWA*>(arg)->client);
    // The error is stored before the count is raised, so a thread that sees calls == 1 also sees
    // the final error.
    d->err.store(err);
    d->calls.fetch_add(1);
  };
  done.rec.iid = client.iid;
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), client.iid);
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, RpcBinding::RefreshTicketOnAllBinding, &done.rec,
                       0, 0, &done.rec.globalWA);
  ASSERT_TRUE(test::WaitFor([&] { return done.calls.load() == 1; }));
  EXPECT_EQ(done.err.load(), 0);
  // With no refresh record in use, the walk reported success without having started a call to the
  // idle binding.
  EXPECT_EQ(OnRpc(client, [&] { return refreshTicketWASlab[0]->islabs_[client.iid]->activeCount(); }),
            0);
}

}  // namespace
}  // namespace qorv::fs
