// The admin program of an RPC server, driven by a client that writes its own frames on a
// loopback connection: trace level, the connection snapshot and its pages, address removal,
// and the refusal of callers outside 127.0.0.0/8 (second address 10.9.9.9 on lo, private
// network namespace).
#include <poll.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_admin_server.h"
#include "fs/rpc/rpc_types.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "rpc/rpc_test_util.h"
#include "rpc_admin/admin_test_client.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

using test::kLoopback;
using test::kStranger;

// Each test gets its own server and loopback client, since gtest builds a new fixture for every
// test. The helpers turn their arguments into a protobuf request, send it through admin_ and hand
// back the parsed reply. Bind works beside that path: it creates bindings directly in this
// process, so a test can plant known state and compare it with what the admin program reports over
// the wire.
class RpcAdmin : public ::testing::Test {
 protected:
  // Open uses ASSERT, and gtest skips the test body after a fatal failure in SetUp, so tests may
  // assume a connected client.
  void SetUp() override { admin_.Open(RpcAdminServer::kProgramId); }

  bool Call(uint32_t proc, const std::string& msg, test::PeerFrame* f) {
    return admin_.Call(proc, msg, f);
  }
  template <class Resp>
  Resp Ask(uint32_t proc, const std::string& msg) {
    return admin_.Ask<Resp>(proc, msg);
  }
  // A level of -1 only reads; either way the reply carries the level in force afterwards.
  RpcTraceResponse Trace(int level) {
    RpcTraceRequest req;
    req.set_level(level);
    return Ask<RpcTraceResponse>(TraceLevelProc, test::Serialized(req));
  }
  // Zero arguments are left out of the request, so Query(0) sends an empty message, which asks for
  // a new snapshot. The host is cast because the field is signed; readers cast it back before
  // comparing.
  QueryBindingsResponse Query(int start, uint32_t host = 0) {
    QueryBindingsRequest req;
    if (start != 0) req.set_start(start);
    if (host != 0) req.set_host(static_cast<int32_t>(host));
    return Ask<QueryBindingsResponse>(QueryBindingProc, test::Serialized(req));
  }
  // Takes raw bytes, not an address, so that a test can also send a message without a host.
  RemoveBindingResponse Remove(const std::string& msg) {
    return Ask<RemoveBindingResponse>(RemoveIpFromBindingProc, msg);
  }
  static std::string RemoveRequest(uint32_t host) {
    RemoveBindingRequest req;
    req.set_host(static_cast<int32_t>(host));
    return test::Serialized(req);
  }
  // Opens no connection by itself: until a call is sent, the binding is listed as Disconnect with
  // socket -1. The returned pointer doubles as the identity that the snapshot reports.
  RpcBinding* Bind(std::vector<uint32_t> ips, uint16_t port, uint32_t flags = 0,
                   uint64_t peerId = 0) {
    return RpcBinding::GetBindingTo(static_cast<int>(ips.size()), ips.data(), port, server_.port,
                                    0, false, nullptr, ServerKey, false, false, 0, flags, peerId);
  }

  test::AdminClient admin_;
  // Must stay declared after admin_, because members are initialised in declaration order and this
  // refers into it.
  test::TestServer& server_ = admin_.server;
};

TEST_F(RpcAdmin, TraceLevelIsReadAndSetModulo14Bits) {
  // The cases share one server and depend on their order: the second -1 expects the 3 set just
  // before it. 16387 is 16384 + 3, so 3 remains, while 16383 is the largest value that fits.
  struct Case {
    int level;
    int expect;
  } cases[] = {{-1, 0}, {3, 3}, {-1, 3}, {16387, 3}, {16383, 16383}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    RpcTraceResponse r = Trace(c.level);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.level(), c.expect);
    EXPECT_EQ(server_.rs->TraceLevel(), c.expect);
  }
  // The last case left level 0. A level of 1 lets the parse failure be traced and gives the check
  // for an unchanged level a nonzero value to find.
  server_.rs->SetTraceLevel(1);
  RpcTraceResponse bad = Ask<RpcTraceResponse>(TraceLevelProc, "\xff\xff");
  EXPECT_EQ(bad.status(), 22);
  EXPECT_FALSE(bad.has_level());
  EXPECT_EQ(server_.rs->TraceLevel(), 1);
  EXPECT_TRUE(server_.WaitTrace("rpcadmin: Unable to parse trace level proc request\n"));
}

TEST_F(RpcAdmin, UnknownProcedureIsRejectedAndTracedAtAnyLevel) {
  test::PeerFrame f;
  // Call rather than Ask, because Ask expects the reply to carry this program and procedure, which
  // a rejection does not.
  ASSERT_TRUE(Call(9, "", &f));
  EXPECT_EQ(f.hdr.program_proc(), (1u << 16) | 2u) << "a rejection: program 1, procedure 2";
  EXPECT_TRUE(server_.WaitTrace("rpcadmin: Got a request for proc 9\n"));
  // The connection stays usable.
  EXPECT_EQ(Trace(-1).status(), 0);
}

TEST_F(RpcAdmin, SnapshotOf2500ConnectionsComesInPagesOf1000) {
  constexpr uint32_t kHost = Ip(10, 1, 1, 1);
  for (int port = 1; port <= 2500; ++port) Bind({kHost}, static_cast<uint16_t>(port));
  // Each page asks for the start the one before it gave.
  const struct {
    int records;
    bool hasmore;
    int next;  // 0: no start in the reply
  } pages[] = {{1000, true, 1000}, {1000, true, 2000}, {500, false, 0}};
  std::set<int> ports;
  int start = 0;
  for (const auto& page : pages) {
    SCOPED_TRACE(start);
    // Only the first page names the host. Continuations read the snapshot already taken, so the
    // filter still holds and the client's own loopback connection stays out of every page.
    QueryBindingsResponse r = Query(start, start == 0 ? kHost : 0);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.connections_size(), page.records);
    EXPECT_EQ(r.hasmore(), page.hasmore);
    EXPECT_EQ(r.has_start(), page.next != 0);
    // On the last page start is absent and reads as the protobuf default 0, which matches next.
    EXPECT_EQ(r.start(), page.next);
    for (const RpcConnectionInfo& c : r.connections()) {
      EXPECT_EQ(static_cast<uint32_t>(c.ip()), kHost);
      ports.insert(c.port());
    }
    start = r.start();
  }
  EXPECT_EQ(ports.size(), 2500u) << "every binding listed exactly once";
  // Pages that begin outside the listing are refused.
  for (int start : {2500, 2501, -1, -1000}) {
    SCOPED_TRACE(start);
    // Valid starts end at 2499, so 2500 is already one past the last record. Negative starts are
    // refused too, not taken as a request for a new snapshot.
    QueryBindingsResponse r = Query(start);
    EXPECT_EQ(r.status(), 22);
    EXPECT_EQ(r.connections_size(), 0);
  }
}

// Returns the first match. With no match it records a non-fatal failure and returns an empty
// record, so the caller's checks go on without a crash.
template <class Pred>
RpcConnectionInfo Find(const QueryBindingsResponse& r, Pred pred) {
  for (const RpcConnectionInfo& c : r.connections()) {
    if (pred(c)) return c;
  }
  ADD_FAILURE() << "no such record";
  return {};
}

RpcConnectionInfo WithIp(const QueryBindingsResponse& r, uint32_t ip) {
  return Find(r, [ip](const RpcConnectionInfo& c) { return static_cast<uint32_t>(c.ip()) == ip; });
}

// Tests presence, not value: a field explicitly set to 0 or false passes, one the server never
// filled in does not.
bool AllFieldsPresent(const RpcConnectionInfo& c) {
  return c.has_binding() && c.has_ip() && c.has_port() && c.has_sock() && c.has_state() &&
         c.has_wkconnection() && c.has_anon() && c.has_onc() && c.has_writenotifyenabled() &&
         c.has_readnotifydisabled() && c.has_vmspliceenabled() && c.has_natip() &&
         c.has_connid() && c.has_extport() && c.has_peerid() && c.has_flags() &&
         c.has_sessionkeyserver();
}

TEST_F(RpcAdmin, SnapshotIsBusyForTwoSecondsThenFreeForANewOne) {
  constexpr uint32_t kA = Ip(10, 1, 2, 3), kB = Ip(10, 1, 2, 4);
  RpcBinding* b = Bind({kA, kB}, 5555, 0x1, 77);
  // Read before the request goes out, so the time measured from here is never shorter than the
  // snapshot's age and the 2000 ms lower bound below is sound.
  const auto taken = std::chrono::steady_clock::now();
  QueryBindingsResponse all = Query(0);
  ASSERT_EQ(all.status(), 0);
  EXPECT_FALSE(all.hasmore());
  // A well-known slot without a connection, and the client's own accepted connection.
  RpcConnectionInfo a = WithIp(all, kA);
  // The identity is the binding's address in memory, comparable here because server and test share
  // one process.
  EXPECT_EQ(a.binding(), reinterpret_cast<uintptr_t>(b));
  EXPECT_EQ(a.port(), 5555);
  EXPECT_EQ(a.sock(), -1);
  EXPECT_EQ(a.state(), RpcBinding::Disconnect);
  EXPECT_TRUE(a.wkconnection());
  EXPECT_FALSE(a.anon());
  EXPECT_FALSE(a.onc());
  EXPECT_EQ(a.peerid(), 77u);
  EXPECT_EQ(a.flags(), 1);
  EXPECT_EQ(WithIp(all, kB).binding(), a.binding());
  // The planted binding is not anonymous, so this picks out the connection the server accepted
  // from the client.
  RpcConnectionInfo me = Find(all, [](const RpcConnectionInfo& c) { return c.anon(); });
  EXPECT_GE(me.sock(), 0);
  EXPECT_EQ(me.state(), RpcBinding::Connected);
  EXPECT_FALSE(me.wkconnection());
  EXPECT_EQ(static_cast<uint32_t>(me.ip()), kLoopback);
  for (const RpcConnectionInfo& c : all.connections()) EXPECT_TRUE(AllFieldsPresent(c));

  // Start 0 asks for a new snapshot while the first is still held, hence the busy status instead
  // of a listing.
  QueryBindingsResponse busy = Query(0);
  EXPECT_EQ(busy.status(), 11);
  EXPECT_EQ(busy.connections_size(), 0);
  // Makes index 1 a valid start for the continuation below; kA, kB and the client's connection
  // already give three records.
  ASSERT_GT(all.connections_size(), 1);
  EXPECT_EQ(Query(1).status(), 0) << "a continuation pages the snapshot meanwhile";

  // The snapshot is dropped 2 s after it was taken; continuations are then refused.
  QueryBindingsResponse late;
  // Polls with start 1 on purpose: start 0 would take a new snapshot as soon as the old one was
  // gone, and the refusal would never be seen.
  ASSERT_TRUE(test::WaitFor([&] { return (late = Query(1)).status() != 0; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - taken, 2000ms);
  EXPECT_EQ(late.status(), 22);
  EXPECT_EQ(late.connections_size(), 0);

  // A new snapshot, of the bindings that use one address: the whole binding.
  QueryBindingsResponse one = Query(0, kB);
  EXPECT_EQ(one.status(), 0);
  ASSERT_EQ(one.connections_size(), 2);
  EXPECT_EQ(static_cast<uint32_t>(one.connections(0).ip()), kA);
  EXPECT_EQ(static_cast<uint32_t>(one.connections(1).ip()), kB);
}

TEST_F(RpcAdmin, UnparsableQueryIsRefused) {
  // The byte is a field tag with no value after it, so parsing fails at the end of the message.
  QueryBindingsResponse r = Ask<QueryBindingsResponse>(QueryBindingProc, "\x08");
  EXPECT_EQ(r.status(), 22);
  EXPECT_EQ(r.connections_size(), 0);
  EXPECT_EQ(Query(0).status(), 0) << "a refused request takes no snapshot";
}

TEST_F(RpcAdmin, RemovedAddressIsClosedAndLaterCallsUseTheOthers) {
  constexpr uint32_t kGone = Ip(127, 0, 0, 2), kKept = Ip(127, 0, 0, 3);
  uint16_t port = 0;
  int lsGone = test::ListenAt(kGone, 0, &port);
  // A binding has one port for all its addresses, so the second listener reuses the port chosen
  // for the first.
  int lsKept = test::ListenAt(kKept, port, nullptr);
  ASSERT_GE(lsGone, 0);
  ASSERT_GE(lsKept, 0);
  RpcBinding* b = Bind({kGone, kKept}, port);
  // Sends from the server's RPC thread. The request, the reply and c are passed as pointers, so
  // the caller must keep them alive until c->Wait() returns.
  auto call = [&](test::Call* c, Key* req, Key* reply) {
    test::OnRpcThread(server_, [=] {
      b->SendRequest(28, 5, req, -1, nullptr, 0, nullptr, 300, reply, nullptr, test::Call::Done,
                     c, &c->wa, true);
    });
  };
  // The first call connects to both addresses; it goes out on one of them.
  Key req, reply;
  test::Call first;
  call(&first, &req, &reply);
  int gone = test::AcceptWithin(lsGone);
  int kept = test::AcceptWithin(lsKept);
  ASSERT_GE(gone, 0);
  ASSERT_GE(kept, 0);
  // Serves one request on whichever socket receives it, as the test cannot know which connection
  // was chosen. Each poll waits up to 5 ms, so two silent sockets give up after about 2000 x 2 x 5
  // ms = 20 s. Returns the socket that answered, or -1.
  auto answerOn = [](std::vector<int> socks) {
    for (int tries = 0; tries < 2000; ++tries) {
      for (int s : socks) {
        struct pollfd p = {s, POLLIN, 0};
        test::PeerFrame f;
        if (poll(&p, 1, 5) == 1 && test::ReadPlainFrame(s, &f)) {
          return test::SendAll(s, test::ReplyFor(f, "")) ? s : -1;
        }
      }
    }
    return -1;
  };
  ASSERT_GE(answerOn({gone, kept}), 0);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.status.load(), 0);

  EXPECT_EQ(Remove(RemoveRequest(kGone)).status(), 0);
  EXPECT_TRUE(test::PeerClosed(gone));
  EXPECT_TRUE(server_.WaitTrace("rpcadmin: remove connection to 127.0.0.2:0\n"));
  // Several calls, because a single one could land on the kept connection by chance.
  for (int i = 0; i < 3; ++i) {
    test::Call later;
    call(&later, &req, &reply);
    EXPECT_EQ(answerOn({kept}), kept);
    ASSERT_TRUE(later.Wait());
    EXPECT_EQ(later.status.load(), 0);
  }
  // A pending connection makes a listening socket readable, so 0 from a poll without waiting means
  // nobody reconnected during the three calls.
  struct pollfd p = {lsGone, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the removed address is not connected again";

  EXPECT_EQ(Remove(RemoveRequest(Ip(10, 200, 0, 1))).status(), 2) << "no connection there";
  server_.rs->SetTraceLevel(1);
  EXPECT_EQ(Remove("").status(), 22) << "host is required";
  EXPECT_TRUE(server_.WaitTrace("rpcadmin: Unable to parse remove binding proc request\n"));
  for (int s : {gone, kept, lsGone, lsKept}) close(s);
}

// The caller is the socket's own peer: addresses a header advertises are only claims, and
// claiming this host's loopback address must not pass the check.
TEST_F(RpcAdmin, CallerOutsideLoopbackIsRefusedAndDisconnected) {
  RpcTraceRequest req;
  // Any nonzero level will do: the server starts at 0, so a refused call that still took effect
  // would show.
  req.set_level(5);
  const struct {
    const char* what;
    std::vector<uint32_t> claimed;
  } cases[] = {
      {"no addresses", {}},
      {"claims 127.0.0.1", {kLoopback}},
      {"claims two loopback addresses", {Ip(127, 0, 0, 2), kLoopback}},
      {"claims its own address after 127.0.0.1", {kLoopback, kStranger}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(admin_.RefusedFromStranger(TraceLevelProc, test::Serialized(req), c.claimed))
        << c.what;
    EXPECT_EQ(server_.rs->TraceLevel(), 0) << c.what << ": the refused call changed nothing";
  }
  // The same request from loopback succeeds, which shows that the refusals above were due to the
  // caller and not to the message.
  EXPECT_EQ(Trace(5).level(), 5) << "a loopback caller is served";
}

}  // namespace
}  // namespace qorv::fs
