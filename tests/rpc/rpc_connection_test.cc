// Bindings and connections against simulated peers on the loopback interface of a private
// network namespace (extra addresses 10.77.0.x): lazy parallel connects, refused connects,
// failover of a half-written frame, the close paths and their codes, the reader's refusals,
// and which bindings an accepted connection may join.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/rpc/rpc_connect.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

// Installed as eth0 in SetUp. Tests that need a caller at a real, non-loopback address connect to
// this one and choose the source address themselves.
constexpr uint32_t kSelf = Ip(10, 77, 0, 1);
constexpr uint16_t kEchoProgram = 7777;
constexpr uint16_t kLocalEchoProgram = 7778;

// A served program that answers every call with the request bytes in a Key and remembers the
// binding the call came on.
class EchoProgram : public RpcProgram {
 public:
  // loopbackOnly_ is inherited, so it has to be assigned in the body and not in the initializer
  // list.
  explicit EchoProgram(uint16_t id = kEchoProgram, bool loopbackOnly = false) : RpcProgram(id) {
    loopbackOnly_ = loopbackOnly;
  }
  // The request bytes go into the key unparsed, so a message of "hello" comes back as a Key whose
  // key is "hello". The binding is stored before the reply is sent, so a test that has read the
  // reply may look at lastBinding.
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t len,
                      void* msg) override {
    lastBinding.store(b);
    calls.fetch_add(1);
    auto* r = new Reply();
    r->msg.set_key(std::string(static_cast<char*>(msg), len));
    // The reply may still be in use after SendReply returns, so r lives on the heap and belongs to
    // the completion callback, which deletes it. Nothing here may touch r after this call.
    b->SendReply(ctx, &r->msg, -1, nullptr, 0, nullptr, true,
                 [](void* a, int) { delete static_cast<Reply*>(a); }, r, &r->wa);
  }
  std::atomic<RpcBinding*> lastBinding{nullptr};
  std::atomic<int> calls{0};

 private:
  // The message and the work area must both last until the send completes, so one allocation holds
  // them and one delete ends them.
  struct Reply {
    Key msg;
    RpcWorkArea wa;
  };
};

class RpcConnection : public ::testing::Test {
 protected:
  // Addresses and interfaces are set up before the server is made, and the ONC listener and both
  // programs are added before Start, so that the server's threads find everything in place when
  // they begin.
  void SetUp() override {
    test::AddLoopbackAddresses({kSelf, Ip(10, 77, 0, 2), Ip(10, 77, 0, 3), Ip(10, 77, 0, 4),
                                Ip(10, 77, 0, 5), Ip(10, 77, 0, 6), Ip(10, 77, 0, 7)});
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"eth0", kSelf}});
    server_ = test::MakeServer(3, true, false);
    ASSERT_GT(server_.port, 0);
    onc_ = static_cast<uint16_t>(server_.rs->Listen(0, true, -1));
    server_.rs->ExportProgram(&echo_, GlobalDispatch::CpuQ_Rpc);
    server_.rs->ExportProgram(&localEcho_, GlobalDispatch::CpuQ_Rpc);
    test::Start(server_);
  }

  // The peer is named by its addresses and port. Asking again with the same port and a shared
  // address gives back the existing binding, which the admin removal test checks, so tests that
  // need a binding of their own use a different address or port.
  RpcBinding* Bind(std::vector<uint32_t> ips, uint16_t port, uint32_t flags = 0,
                   uint64_t peerId = 0) {
    return RpcBinding::GetBindingTo(static_cast<int>(ips.size()), ips.data(), port, server_.port,
                                    0, false, nullptr, ServerKey, false, false, 0, flags, peerId);
  }

  // Starts a call of program 28 procedure 5 on the RPC thread; its reply goes to reply.
  void Send(RpcBinding* b, test::Call* c, Key* request, Key* reply, struct iovec* data = nullptr,
            int iovlen = 0, uint32_t timeoutSeconds = 300) {
    // The lambda copies the pointers, not what they point to. The call, request, reply and any
    // iovec must stay alive in the test until the call is done.
    test::OnRpcThread(server_, [=] {
      b->SendRequest(28, 5, request, -1, nullptr, iovlen, data, timeoutSeconds, reply, nullptr,
                     test::Call::Done, c, &c->wa, true);
    });
  }

  // A call on a new binding to a simulated peer listening at ip, its request read there.
  struct Peer {
    int ls = -1;
    int s = -1;
    RpcBinding* b = nullptr;
    RpcHeader replyHdr;  // the header of the reply to it
  };
  // The listener covers one address, so the single accepted connection is the one that carries the
  // call. If the accept or the read fails, the Peer comes back early with replyHdr unfilled.
  Peer CallPeerAt(uint32_t ip, test::Call* c, Key* req, Key* reply) {
    Peer p;
    uint16_t port = 0;
    p.ls = test::ListenAt(ip, 0, &port);
    p.b = Bind({ip}, port);
    Send(p.b, c, req, reply);
    p.s = test::AcceptWithin(p.ls);
    test::PeerFrame f;
    if (p.s < 0 || !test::ReadPlainFrame(p.s, &f)) return p;
    p.replyHdr = f.hdr;
    // Turning the request's own header into the reply header keeps its call id and sequence
    // number, which is what lets the reader match the reply to the outstanding call.
    p.replyHdr.set_request(false);
    return p;
  }

  // Reads the request on s, answers it, and expects the call to end well.
  static void AnswerAndExpectSuccess(int s, test::Call* c) {
    // An ASSERT that fails here leaves this helper but not the test that called it. The empty
    // reply body parses as an empty message, so the call ends with status 0.
    test::PeerFrame f;
    ASSERT_TRUE(test::ReadPlainFrame(s, &f));
    ASSERT_TRUE(test::SendAll(s, test::ReplyFor(f, "")));
    ASSERT_TRUE(c->Wait());
    EXPECT_EQ(c->status.load(), 0);
  }

  // Lines "Closing sock N, err <err>" in the trace.
  int Closes(int err) const {
    std::string t = server_.Trace();
    // The leading text and the trailing newline make the code match whole: a search for 7 finds ",
    // err 7\n" but not ", err 71\n" or ", err 72\n".
    std::string needle = ", err " + std::to_string(err) + "\n";
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

  test::TestServer server_;
  uint16_t onc_ = 0;
  // Exported programs live as long as their server, which is never destroyed.
  EchoProgram& echo_ = *new EchoProgram();
  EchoProgram& localEcho_ = *new EchoProgram(kLocalEchoProgram, true);
};

// On an accepted socket this is the address the other side dialled. With a listener on INADDR_ANY
// it is the way to tell which of a binding's addresses a connection was made to. The result is in
// host order, like the values of Ip().
uint32_t LocalAddress(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohl(a.sin_addr.s_addr);
}

// One listener on INADDR_ANY stands in for three peers. The test checks that nothing connects
// before the first call, that this one call opens a connection to each of the three addresses, and
// that the reply is accepted on whichever connection carried the request.
TEST_F(RpcConnection, ConnectsLazilyToEveryAddressAtOnce) {
  uint16_t port = 0;
  int ls = test::ListenAt(INADDR_ANY, 0, &port);
  const std::vector<uint32_t> ips = {Ip(10, 77, 0, 2), Ip(10, 77, 0, 3), Ip(10, 77, 0, 4)};
  RpcBinding* b = Bind(ips, port);
  EXPECT_EQ(b->State(), RpcBinding::Disconnect);
  EXPECT_EQ(test::AcceptWithin(ls, 50ms), -1) << "a binding connects only for its first call";

  test::Call c;
  Key req, reply;
  req.set_key("ping");
  Send(b, &c, &req, &reply);
  std::set<uint32_t> reached;
  std::vector<int> conns;
  for (int i = 0; i < 3; ++i) {
    int s = test::AcceptWithin(ls);
    ASSERT_GE(s, 0);
    reached.insert(LocalAddress(s));
    conns.push_back(s);
  }
  EXPECT_EQ(reached, std::set<uint32_t>(ips.begin(), ips.end()));
  // The call went out on one of them; answer it there.
  test::PeerFrame f;
  bool answered = false;
  // Which connection gets the frame is not assumed, so each is polled in turn for up to 10 ms. 200
  // rounds over three sockets bound the search to about 6 seconds of polling.
  for (int tries = 0; tries < 200 && !answered; ++tries) {
    for (int s : conns) {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 10) == 1 && test::ReadPlainFrame(s, &f)) {
        Key pong;
        pong.set_key("pong");
        ASSERT_TRUE(test::SendAll(s, test::ReplyFor(f, test::Serialized(pong))));
        answered = true;
        break;
      }
    }
  }
  ASSERT_TRUE(answered);
  // Program and procedure share one word, the program in the upper 16 bits: 28 * 65536 + 5 =
  // 1835013. Call id and sequence both start at 1 on a new binding.
  EXPECT_EQ(f.hdr.program_proc(), (28u << 16) | 5u);
  EXPECT_EQ(f.hdr.callid(), 1u);
  EXPECT_EQ(f.hdr.sequence(), 1u);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.status.load(), 0);
  EXPECT_EQ(reply.key(), "pong");
  // Accepting a connection on the peer's side does not mean that the RPC side has counted it yet,
  // so the count is waited for.
  EXPECT_TRUE(test::WaitFor([&] { return b->ipsConnected_.load() == 3; }));
  for (int s : conns) close(s);
  close(ls);
}

// The first call opens the three connections and takes call id 1. The four calls after it have ids
// 2 to 5: 2, 3 and 4 must land on three different connections and 5 on the same one as 2.
TEST_F(RpcConnection, FramesTakeTheBindingsConnectionsInTurn) {
  uint16_t port = 0;
  int ls = test::ListenAt(INADDR_ANY, 0, &port);
  RpcBinding* b = Bind({Ip(10, 77, 0, 2), Ip(10, 77, 0, 3), Ip(10, 77, 0, 4)}, port);
  test::Call first;
  Key req, reply;
  Send(b, &first, &req, &reply);
  std::vector<int> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(test::AcceptWithin(ls));
    ASSERT_GE(conns.back(), 0);
  }
  // Reads the next frame that arrives on any of the connections; its index in *at.
  auto next = [&](test::PeerFrame* f, int* at) {
    // The poll has no timeout of its own; WaitFor repeats the scan until a frame turns up or its
    // time runs out. On success both the frame and the index of its connection are filled in.
    return test::WaitFor([&] {
      for (int i = 0; i < 3; ++i) {
        struct pollfd p = {conns[i], POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && test::ReadPlainFrame(conns[i], f)) {
          *at = i;
          return true;
        }
      }
      return false;
    });
  };
  test::PeerFrame f;
  int at = -1;
  ASSERT_TRUE(next(&f, &at));
  ASSERT_TRUE(test::SendAll(conns[at], test::ReplyFor(f, "")));
  ASSERT_TRUE(first.Wait());
  // The turn-taking can be checked only with all three connections in use. A call sent while one
  // was still connecting would have fewer to rotate over.
  ASSERT_TRUE(test::WaitFor([&] { return b->ipsConnected_.load() == 3; }));

  test::Call calls[4];
  Key reqs[4], replies[4];
  // All four calls are started in one callback on the RPC thread, so no other work of that thread
  // comes between them and disturbs the order.
  test::OnRpcThread(server_, [&] {
    for (int i = 0; i < 4; ++i) {
      b->SendRequest(28, 5, &reqs[i], -1, nullptr, 0, nullptr, 300, &replies[i], nullptr,
                     test::Call::Done, &calls[i], &calls[i].wa, true);
    }
  });
  std::map<uint32_t, int> connOf;  // call id -> connection
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(next(&f, &at));
    // Frames on different connections may be seen in another order than they were sent, so the
    // connection is recorded by call id and not by arrival.
    connOf[f.hdr.callid()] = at;
    ASSERT_TRUE(test::SendAll(conns[at], test::ReplyFor(f, "")));
  }
  EXPECT_EQ(std::set<int>({connOf[2], connOf[3], connOf[4]}).size(), 3u);
  EXPECT_EQ(connOf[5], connOf[2]) << "the fourth frame comes round to the first connection";
  for (test::Call& c : calls) {
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.status.load(), 0);
  }
  for (int s : conns) close(s);
  close(ls);
}

TEST_F(RpcConnection, ACallOnAFailedOrUnusableBindingEndsWith71BeforeSendRequestReturns) {
  for (RpcBinding::ConnectState st : {RpcBinding::Failed, RpcBinding::Unusable}) {
    SCOPED_TRACE(static_cast<int>(st));
    // Adding the state to the port gives each round its own binding; the same address and port
    // would bring back the one from the round before.
    RpcBinding* b = Bind({Ip(10, 77, 0, 5)}, static_cast<uint16_t>(6100 + st));
    b->SetState(st);
    std::vector<std::pair<char, int>> seen;
    RpcWorkArea wa;
    Key req;
    // Both callbacks append to the same list, 'r' for the reply callback and 'd' for the
    // completion, so the list shows their order as well as their codes. The call is made directly
    // from the test thread, and the list is checked without any wait: that is what proves the
    // callbacks ran before the return.
    b->SendRequest(28, 5, &req, -1, nullptr, 0, nullptr, 300, nullptr,
                   [](void* a, int e) { static_cast<decltype(seen)*>(a)->push_back({'r', e}); },
                   [](void* a, int e) { static_cast<decltype(seen)*>(a)->push_back({'d', e}); },
                   &seen, &wa, true);
    EXPECT_EQ(seen, (std::vector<std::pair<char, int>>{{'r', 71}, {'d', 71}}));
    // The forced state is taken back so that the binding is not left marked failed or unusable
    // after the test.
    b->SetState(RpcBinding::Disconnect);
  }
}

// 111 is ECONNREFUSED on Linux. With each address refusing, the call gets that code and the
// binding goes back to Disconnect, from where a new call may start connecting afresh.
TEST_F(RpcConnection, AllAddressesRefusingFailTheCallThenTheNextCallConnectsAgain) {
  uint16_t port = 0;
  // Listening on port 0 lets the kernel pick a free port. Closing the socket again leaves a port
  // number on which connects are refused.
  int probe = test::ListenAt(INADDR_ANY, 0, &port);
  close(probe);  // nothing listens on port now
  RpcBinding* b = Bind({Ip(10, 77, 0, 5), Ip(10, 77, 0, 6), Ip(10, 77, 0, 7)}, port);
  test::Call c1;
  Key req, reply;
  Send(b, &c1, &req, &reply);
  ASSERT_TRUE(c1.Wait());
  EXPECT_EQ(c1.status.load(), 111);
  EXPECT_EQ(b->State(), RpcBinding::Disconnect);

  // No reconnect timer: the next call tries again at once, and reaches the one peer now up.
  int ls = test::ListenAt(Ip(10, 77, 0, 6), port, nullptr);
  ASSERT_GE(ls, 0);
  test::Call c2;
  Send(b, &c2, &req, &reply);
  int s = test::AcceptWithin(ls);
  ASSERT_GE(s, 0);
  AnswerAndExpectSuccess(s, &c2);
  close(s);
  close(ls);
}

// A frame cut off by a reset must not be continued on the other connection, because that peer has
// seen none of it. The test forces the cut in the middle of an 8 MiB frame, then checks that the
// second peer gets header, message and data from the first byte.
TEST_F(RpcConnection, AHalfWrittenFrameIsSentAgainWholeOnTheNextAddress) {
  uint16_t port = 0;
  int ls = test::ListenAt(INADDR_ANY, 0, &port, 64 * 1024);
  RpcBinding* b = Bind({Ip(10, 77, 0, 2), Ip(10, 77, 0, 3)}, port);
  // More data than the victim's receive buffer and the sender's send buffer can hold.
  constexpr size_t kData = 8u << 20;
  // aligned_alloc takes a size that is a multiple of the alignment (8 MiB is 2048 * 4096), and its
  // memory must go back through free, hence the deleter.
  std::unique_ptr<uint8_t, decltype(&free)> data(
      static_cast<uint8_t*>(aligned_alloc(4096, kData)), &free);
  // The pattern repeats every 251 bytes, which does not divide a page or a buffer size. Data
  // resent from the wrong offset would differ: 1000 bytes in, for example, the pattern is at
  // position 247 and not 0.
  for (size_t i = 0; i < kData; ++i) data.get()[i] = static_cast<uint8_t>(i * 7 % 251);
  struct iovec iov = {data.get(), kData};
  test::Call c;
  Key req, reply;
  req.set_key("bulk");
  Send(b, &c, &req, &reply, &iov, 1);
  int s1 = test::AcceptWithin(ls);
  int s2 = test::AcceptWithin(ls);
  ASSERT_GE(s1, 0);
  ASSERT_GE(s2, 0);
  // Both connections must be up before one is reset, or there would be no second one for the frame
  // to move to.
  ASSERT_TRUE(test::WaitFor([&] { return b->ipsConnected_.load() == 2; }));
  // The frame started on one of the two: read a little of it there, then reset that one.
  int victim = -1;
  ASSERT_TRUE(test::WaitFor([&] {
    for (int s : {s1, s2}) {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) victim = s;
    }
    return victim >= 0;
  }));
  const int other = victim == s1 ? s2 : s1;
  std::string head;
  ASSERT_TRUE(test::ReadExact(victim, &head, 1000));
  // Lingering for zero seconds makes close send a reset and drop what is queued, where a plain
  // close could end the connection in an orderly way.
  struct linger lg = {1, 0};
  setsockopt(victim, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(victim);

  test::PeerFrame f;
  ASSERT_TRUE(test::ReadPlainFrame(other, &f, 30s));
  ASSERT_EQ(f.data.size(), kData);
  EXPECT_EQ(std::memcmp(f.data.data(), data.get(), kData), 0);
  // The frame sent again is still the first call, under its old id; the failover starts no new
  // call.
  EXPECT_EQ(f.hdr.callid(), 1u);
  Key sent;
  ASSERT_TRUE(sent.ParseFromString(f.msg));
  EXPECT_EQ(sent.key(), "bulk");
  ASSERT_TRUE(test::SendAll(other, test::ReplyFor(f, "")));
  ASSERT_TRUE(c.Wait(30s));
  EXPECT_EQ(c.status.load(), 0);
  EXPECT_EQ(b->State(), RpcBinding::Connected);
  close(other);
  close(ls);
}

// Each case gets its own listener and port, and so its own binding with one call outstanding. The
// peer then misbehaves in one way, and both the call's status and the return to Disconnect are
// checked.
TEST_F(RpcConnection, ClosePathsFailOutstandingCallsWithTheirCodes) {
  // What the peer does with the request, and the status the call must end with.
  struct Case {
    const char* what;
    int want;
    std::function<void(int fd, const test::PeerFrame&)> peer;
  };
  const Case cases[] = {
      {"peer resets", 104,
       [](int fd, const test::PeerFrame&) {
         struct linger lg = {1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
         close(fd);
       }},
      {"reply with an impossible length", 7,
       [](int fd, const test::PeerFrame&) {
         // The length is given because the bytes contain zeros; a string built from the bare
         // literal would end at the first one.
         test::SendAll(fd, std::string("\x00\x00\x00\x0b\x00\x0a\x00\x00\x00\x00\x00", 11));
       }},
      // The connection closes with 14; the call, out of the table already, ends with 107.
      {"reply for another sequence number", 107,
       [](int fd, const test::PeerFrame& req) {
         // The call id stays as it was, so the reader finds the call, but the sequence number no
         // longer fits it.
         test::PeerFrame wrong = req;
         wrong.hdr.set_sequence(req.hdr.sequence() + 5);
         test::SendAll(fd, test::ReplyFor(wrong, ""));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uint16_t port = 0;
    int ls = test::ListenAt(Ip(10, 77, 0, 4), 0, &port);
    RpcBinding* b = Bind({Ip(10, 77, 0, 4)}, port);
    test::Call c;
    Key req, reply;
    Send(b, &c, &req, &reply);
    int s = test::AcceptWithin(ls);
    ASSERT_GE(s, 0);
    test::PeerFrame f;
    ASSERT_TRUE(test::ReadPlainFrame(s, &f));
    k.peer(s, f);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.status.load(), k.want);
    EXPECT_TRUE(test::WaitFor([&] { return b->State() == RpcBinding::Disconnect; }));
    // In the reset case the peer has already closed the descriptor. A second close could hit an
    // unrelated one that had been given the same number since.
    if (k.want != 104) close(s);
    close(ls);
  }
}

TEST_F(RpcConnection, ACallWithoutReplyTimesOutWith110AndTheLateReplyIsDropped) {
  uint16_t port = 0;
  int ls = test::ListenAt(Ip(10, 77, 0, 7), 0, &port);
  RpcBinding* b = Bind({Ip(10, 77, 0, 7)}, port);
  test::Call c;
  Key req, reply;
  // The last argument is a timeout of 1 second in place of the default 300; the 5 second wait
  // below leaves room for the timer to be noticed late.
  Send(b, &c, &req, &reply, nullptr, 0, 1);
  int s = test::AcceptWithin(ls);
  ASSERT_GE(s, 0);
  test::PeerFrame f;
  ASSERT_TRUE(test::ReadPlainFrame(s, &f));
  ASSERT_TRUE(c.Wait(5s));
  EXPECT_EQ(c.status.load(), 110);
  // The connection stays; a reply that comes too late finds no call and is dropped.
  ASSERT_TRUE(test::SendAll(s, test::ReplyFor(f, "")));
  test::Call next;
  // The second call is answered on the same socket, which shows that neither the timeout nor the
  // late reply closed the connection or spoiled its framing.
  Send(b, &next, &req, &reply);
  AnswerAndExpectSuccess(s, &next);
  close(s);
  close(ls);
}

// The caller gave no buffer for the data, so the reply completes first and reports 65536 bytes
// still to be read. The connection has to outlive the peer's close until GetData has fetched them.
TEST_F(RpcConnection, AReplyAndItsDataArrivingWithThePeersCloseReachTheCaller) {
  test::Call c;
  Key req, reply;
  Peer p = CallPeerAt(Ip(10, 77, 0, 6), &c, &req, &reply);
  ASSERT_GE(p.s, 0);
  std::string data(65536, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 256);
  {
    // Reply, data and close are all in the socket when the RPC thread next looks.
    test::RpcThreadHold hold(server_);
    ASSERT_TRUE(test::SendAll(p.s, test::PlainFrame(test::Serialized(p.replyHdr), "", data)));
    close(p.s);
  }
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.status.load(), 0);
  EXPECT_EQ(c.wa.moreToRead, data.size());
  EXPECT_EQ(p.b->State(), RpcBinding::Connected) << "the close waits for the caller's read";

  // Filled with ones, so that bytes GetData failed to write would not pass for the pattern, which
  // starts with 0.
  std::string got(data.size(), 1);
  struct iovec iov = {got.data(), got.size()};
  test::Call read;
  test::OnRpcThread(server_, [&] {
    // The context left in the first call's work area ties this read to the waiting data, so c must
    // still be alive here.
    p.b->GetData(c.wa.context, 1, &iov, test::Call::Done, &read, &read.wa);
  });
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.status.load(), 0);
  EXPECT_EQ(got, data);
  // With the data handed over, the peer's close takes effect at last. It is traced with 104,
  // although the peer closed without a reset.
  EXPECT_TRUE(test::WaitFor([&] { return p.b->State() == RpcBinding::Disconnect; }));
  EXPECT_TRUE(server_.WaitTrace(", err 104\n"));
  close(p.ls);
}

// The stream has to stay in step after a bad reply: its 5000 data bytes must be consumed, or the
// next reply's header would be looked for in the middle of them. The second call on the same
// socket checks this.
TEST_F(RpcConnection, AReplyThatDoesNotParseEndsWith71AndItsDataIsDropped) {
  test::Call bad;
  Key req, reply;
  Peer p = CallPeerAt(Ip(10, 77, 0, 7), &bad, &req, &reply);
  ASSERT_GE(p.s, 0);
  // Field 1 announces 127 bytes and none follow: no message parses from it.
  ASSERT_TRUE(test::SendAll(p.s, test::PlainFrame(test::Serialized(p.replyHdr), std::string("\x0a\x7f", 2),
                                                std::string(5000, 'd'))));
  ASSERT_TRUE(bad.Wait());
  EXPECT_EQ(bad.status.load(), 71);
  test::Call next;
  Send(p.b, &next, &req, &reply);
  AnswerAndExpectSuccess(p.s, &next);
  EXPECT_EQ(p.b->State(), RpcBinding::Connected);
  close(p.s);
  close(p.ls);
}

// The removal and the call it cuts off complete separately: the removal ends with 0, the
// outstanding call with 111. Removing an address that no binding has ends with 2.
TEST_F(RpcConnection, AdminRemovalFailsCallsWith111AndTheAddressStaysUnused) {
  uint16_t port = 0;
  int ls = test::ListenAt(INADDR_ANY, 0, &port);
  const uint32_t a = Ip(10, 77, 0, 5);
  const uint32_t other = Ip(10, 77, 0, 6);
  RpcBinding* b = Bind({a}, port);
  test::Call c;
  Key req, reply;
  Send(b, &c, &req, &reply);
  int s = test::AcceptWithin(ls);
  ASSERT_GE(s, 0);
  test::PeerFrame f;
  ASSERT_TRUE(test::ReadPlainFrame(s, &f));
  test::Call removed;
  test::OnRpcThread(server_, [&] {
    RpcBinding::RemoveConnFromBinding(a, test::Call::Done, &removed, &removed.wa, 0);
  });
  ASSERT_TRUE(removed.Wait());
  EXPECT_EQ(removed.status.load(), 0);
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.status.load(), 111);
  EXPECT_TRUE(test::PeerClosed(s));
  close(s);

  test::Call unknown;
  test::OnRpcThread(server_, [&] {
    RpcBinding::RemoveConnFromBinding(Ip(10, 77, 9, 9), test::Call::Done, &unknown, &unknown.wa, 0);
  });
  ASSERT_TRUE(unknown.Wait());
  EXPECT_EQ(unknown.status.load(), 2);

  // A removed address is never connected again; the binding's other addresses still are.
  RpcBinding* two = Bind({a, other}, port);
  // The shared address and port lead back to the same binding, now extended by the second address,
  // so it still remembers that the first was removed.
  EXPECT_EQ(two, b);
  test::Call c2;
  Send(two, &c2, &req, &reply);
  int s2 = test::AcceptWithin(ls);
  ASSERT_GE(s2, 0);
  EXPECT_EQ(LocalAddress(s2), other);
  AnswerAndExpectSuccess(s2, &c2);
  // The listener accepts on every address, so a connect to the removed one would show up here as a
  // further connection.
  EXPECT_EQ(test::AcceptWithin(ls, 100ms), -1);
  close(s2);
  close(ls);
}

// The socket is not connected: the options can be set and read back without a peer. The idle time
// is checked against the integer half of timeoutSeconds_.
TEST_F(RpcConnection, KeepaliveStartsAfterHalfTheCallTimeoutWithOneProbe) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  StartKeepalive(server_.iid, s);
  int on = 0, idle = 0, cnt = 0;
  socklen_t len = sizeof(int);
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, RpcBinding::timeoutSeconds_ / 2);
  EXPECT_EQ(cnt, 1);
  close(s);
}

// A peer's frame sent to the server's port, and the close code it must earn.
struct Refusal {
  const char* what;
  std::string bytes;
  int code;
};

// The connections come from plain sockets, not from bindings, so the server's trace is where the
// close code can be seen. Each case sends one frame on a fresh connection.
TEST_F(RpcConnection, ReaderRefusalsCloseTheConnectionWithTheirCodes) {
  RpcHeader good = test::RequestHeader(kEchoProgram, 1, 1, 1);
  RpcHeader v2 = good;
  v2.set_version(2);
  const std::string hdr = test::Serialized(good);
  const Refusal refusals[] = {
      {"totalLen 11", std::string("\x00\x00\x00\x0b\x00\x0a\x00\x00\x00\x00\x00", 11), 7},
      {"hdrLen 9", std::string("\x00\x00\x00\x10\x00\x09\x00\x00\x00\x00\x00", 11) + std::string(9, 'h'), 7},
      {"lengths past the frame", std::string("\x00\x00\x00\x20\x00\x14\x10\x00\x00\x00\x00", 11), 7},
      {"header check byte", test::PlainFrame(hdr, "", "", 0x5a), 14},
      {"header version 2", test::PlainFrame(test::Serialized(v2), "", ""), 14},
      {"program not exported",
       test::PlainFrame(test::Serialized(test::RequestHeader(999, 1, 1, 1)), "", ""), 38},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // Several cases share a code and the trace keeps earlier lines, so each case must raise the
    // count above what it was before.
    const int before = Closes(r.code);
    int s = test::ConnectFrom(0, Ip(127, 0, 0, 1), server_.port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test::SendAll(s, r.bytes));
    EXPECT_TRUE(test::PeerClosed(s));
    EXPECT_TRUE(test::WaitFor([&] { return Closes(r.code) > before; }));
    close(s);
  }
  EXPECT_TRUE(server_.WaitTrace("prog: 999, proc 1, RpcProgram not found\n"));
  EXPECT_TRUE(server_.WaitTrace("Rpc header is incorrect\n"));
  EXPECT_EQ(echo_.calls.load(), 0) << "a refused frame reaches no program";
}

// The ONC port reads records that start with a big-endian mark: the top bit says last fragment,
// the other 31 bits give the length. The cases break first the mark, then the call header behind
// it.
TEST_F(RpcConnection, OncRecordRefusals) {
  auto mark = [](uint32_t m) {
    std::string s;
    test::PutBE32(&s, m);
    return s;
  };
  // The six words after the mark make up its 24 bytes. The second is the message type, 1 for a
  // reply and 0 for a call, and the third is the RPC version, for which rpcv3 below has 3 and not
  // 2.
  std::string reply = mark(0x80000000u | 24) + mark(1) + mark(1) + mark(2) + mark(100003) +
                      mark(3) + mark(1);
  std::string rpcv3 = mark(0x80000000u | 24) + mark(1) + mark(0) + mark(3) + mark(100003) +
                      mark(3) + mark(1);
  // The first two cases send the mark alone, so they are refused on the announced length without
  // waiting for a body. 24 bytes, as in the last two, pass the length check and fail later with
  // another code.
  const Refusal refusals[] = {
      {"record of 23 bytes", mark(0x80000000u | 23), 29},
      {"record of 131572 bytes", mark(0x80000000u | 131572), 7},
      {"not the last fragment", mark(100) + std::string(100, 0), 7},
      {"a reply, not a call", reply, 38},
      {"RPC version 3", rpcv3, 38},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const int before = Closes(r.code);
    int s = test::ConnectFrom(0, Ip(127, 0, 0, 1), onc_);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test::SendAll(s, r.bytes));
    EXPECT_TRUE(test::PeerClosed(s));
    EXPECT_TRUE(test::WaitFor([&] { return Closes(r.code) > before; }));
    close(s);
  }
}

// The request a peer at a real address sends, advertising addresses and a listen port.
std::string AdvertisingRequest(std::vector<uint32_t> ips, uint16_t port, uint32_t flags = 0,
                               uint64_t myid = 0, uint16_t program = kEchoProgram) {
  RpcHeader h = test::RequestHeader(program, 1, 1, 1);
  h.set_port(port);
  for (uint32_t ip : ips) h.add_ipaddr(ip);
  // Flags and id are set only when given, so a request without them leaves the fields out of the
  // header.
  if (flags != 0) h.set_flags(flags);
  if (myid != 0) h.set_myid(myid);
  return test::PlainFrame(test::Serialized(h), "hello", "");
}

// Addresses in a request header are the caller's claim; the source address of the connection
// decides. A stranger is still served, but on another binding, and listing our peer's address
// beside its own neither joins nor extends ours.
TEST_F(RpcConnection, AcceptedConnectionJoinsABindingOnlyByItsRealAddress) {
  const uint32_t z = Ip(10, 77, 0, 4);
  const uint32_t stranger = Ip(10, 77, 0, 5);
  const uint16_t q = 6001;
  RpcBinding* ours = Bind({z}, q);
  // The lambda returns the open socket, so it can use EXPECT but not ASSERT, which returns no
  // value. Reading the echo first ensures that lastBinding belongs to this request.
  auto serve = [&](uint32_t from, std::vector<uint32_t> advertised) {
    int s = test::ConnectFrom(from, kSelf, server_.port);
    EXPECT_GE(s, 0);
    EXPECT_TRUE(test::SendAll(s, AdvertisingRequest(advertised, q)));
    test::PeerFrame f;
    EXPECT_TRUE(test::ReadPlainFrame(s, &f));
    Key echoed;
    EXPECT_TRUE(echoed.ParseFromString(f.msg));
    EXPECT_EQ(echoed.key(), "hello");
    return s;
  };
  // Claiming our peer's address from elsewhere joins nothing of ours.
  int s1 = serve(stranger, {z});
  EXPECT_NE(echo_.lastBinding.load(), ours);
  int s2 = serve(stranger, {stranger, z});
  EXPECT_NE(echo_.lastBinding.load(), ours);
  EXPECT_EQ(ours->NumIps(), 1);
  EXPECT_EQ(ours->State(), RpcBinding::Disconnect);
  // The peer itself, from its real address, does join.
  int s3 = serve(z, {z});
  EXPECT_EQ(echo_.lastBinding.load(), ours);
  EXPECT_EQ(ours->State(), RpcBinding::Connected);
  for (int s : {s1, s2, s3}) close(s);
}

TEST_F(RpcConnection, NoObtainableBindingClosesWith72) {
  const uint32_t x = Ip(10, 77, 0, 2);
  const uint16_t q = 6002;
  std::vector<uint32_t> ips = {x};
  // x and MaxIps - 1 filler addresses fill the binding. No call is made on it, so the fillers need
  // not exist on any interface.
  for (int i = 1; i < RpcBinding::MaxIps; ++i) ips.push_back(Ip(10, 78, 0, i));
  RpcBinding* full = Bind(ips, q);
  ASSERT_EQ(full->NumIps(), RpcBinding::MaxIps);
  int s1 = test::ConnectFrom(x, kSelf, server_.port);
  // The first connection fits because it takes the place x already has in the binding. The second
  // would need another place, and none is left.
  ASSERT_TRUE(test::SendAll(s1, AdvertisingRequest({x}, q)));
  test::PeerFrame f;
  ASSERT_TRUE(test::ReadPlainFrame(s1, &f));
  EXPECT_EQ(echo_.lastBinding.load(), full);
  // A second connection from the same address finds the binding full.
  const int before = Closes(72);
  int s2 = test::ConnectFrom(x, kSelf, server_.port);
  ASSERT_TRUE(test::SendAll(s2, AdvertisingRequest({x}, q)));
  EXPECT_TRUE(test::PeerClosed(s2));
  EXPECT_TRUE(test::WaitFor([&] { return Closes(72) > before; }));
  EXPECT_TRUE(server_.WaitTrace("Unable to obtain binding for request from 10.77.0.2:6002"));
  close(s1);
  close(s2);
}

// The binding is made for id 1111 while the connection from the same address and port presents
// 2222. The request must not reach the program, and the address is taken out of the binding,
// leaving it with none.
TEST_F(RpcConnection, PeerIdentityMismatchClosesWith11AndDropsTheAddress) {
  const uint32_t y = Ip(10, 77, 0, 3);
  const uint16_t q = 6003;
  RpcBinding* known = Bind({y}, q, 0x1, 1111);
  ASSERT_EQ(known->NumIps(), 1);
  const int before = Closes(11);
  int s = test::ConnectFrom(y, kSelf, server_.port);
  ASSERT_TRUE(test::SendAll(s, AdvertisingRequest({y}, q, 0x1, 2222)));
  EXPECT_TRUE(test::PeerClosed(s));
  EXPECT_TRUE(test::WaitFor([&] { return Closes(11) > before; }));
  EXPECT_TRUE(test::WaitFor([&] { return known->NumIps() == 0; }));
  EXPECT_EQ(echo_.calls.load(), 0);
  close(s);
}

TEST_F(RpcConnection, LoopbackOnlyProgramRefusesOtherCallers) {
  const int before = Closes(13);
  int s = test::ConnectFrom(Ip(10, 77, 0, 6), kSelf, server_.port);
  ASSERT_TRUE(test::SendAll(s, AdvertisingRequest({Ip(10, 77, 0, 6)}, 6004, 0, 0, kLocalEchoProgram)));
  EXPECT_TRUE(test::PeerClosed(s));
  EXPECT_TRUE(test::WaitFor([&] { return Closes(13) > before; }));
  EXPECT_EQ(localEcho_.calls.load(), 0);
  close(s);
  int local = test::ConnectFrom(0, Ip(127, 0, 0, 1), server_.port);
  ASSERT_TRUE(test::SendAll(local, AdvertisingRequest({}, 6004, 0, 0, kLocalEchoProgram)));
  test::PeerFrame f;
  EXPECT_TRUE(test::ReadPlainFrame(local, &f));
  EXPECT_EQ(localEcho_.calls.load(), 1);
  close(local);
}

}  // namespace
}  // namespace qorv::fs
