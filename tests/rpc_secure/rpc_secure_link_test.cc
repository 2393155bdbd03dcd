// Secure links between two processes on a secure test cluster whose key file and ticket files
// the sealing tool writes: this test process is the client (its call timer driven by hand),
// rpc_secure_peer the server, its timer and clock driven through its commands. Authentication
// once per binding, the codes of a peer that refuses a ticket, the expiry of an obtained
// ticket, renewal and retirement of session keys, the refresh of every binding of every RPC
// server after the ticket file changed, traces free of keys and tickets, and the admin program
// serving an authenticated caller from outside 127.0.0.0/8.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/TicketRefresh.h"
#include "fs/rpc/rpc_admin_server.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_types.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "rpc_secure/secure_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using test::TicketSpec;
using namespace std::chrono_literals;

constexpr uint64_t kRenewalTicks = 33000;
constexpr uint64_t kReleaseTicks = 9000;
constexpr uint32_t kClientUser = 1000;

class SecureLink : public test::SecureClusterTest {
 protected:
  void SetUp() override {
    SecureClusterTest::SetUp();
    userKey_ = test::RandomKey();
    peerTickets_ = TestFile(".peer");
    ASSERT_TRUE(cluster_.WriteTickets(peerTickets_, {test::Spec(500, "", 86400, serverKey_)}));
    UseClientTicket(test::Spec(kClientUser, serverKey_, 86400, userKey_));
  }

  // The user ticket file of the client instances made from now on.
  void UseClientTicket(const TicketSpec& spec) {
    clientTickets_ = TestFile(".client" + std::to_string(++ticketFiles_));
    UseClientTickets(clientTickets_, spec);
  }

  // Rewrites the client's current ticket file in place.
  void RewriteClientTicket(const TicketSpec& spec) {
    ASSERT_TRUE(cluster_.WriteTickets(clientTickets_, {spec}));
  }

  void StartPeer(uint64_t exchangeId, int traceLevel = 1) {
    ASSERT_TRUE(peer_.Start(peerTickets_, exchangeId, traceLevel));
  }

  void Ticks(const test::TestServer& t, uint64_t n) {
    RpcBindingInstance* rbi = t.Registry();
    test::OnRpcThread(t, [&] {
      for (uint64_t i = 0; i < n; ++i) rbi->Tick();
    });
  }

  // A field of the peer's view of the calling binding ("uid", "keynum", ...).
  uint64_t PeerSays(const test::TestServer& t, RpcBinding* b, const std::string& field) {
    test::ProbeCall who;
    EXPECT_EQ(who.Run(t, b, test::kProbeWho, ""), 0);
    const std::string& text = who.reply.key();
    const size_t at = text.find(field + "=");
    return at == std::string::npos ? ~0ull
                                   : std::strtoull(text.c_str() + at + field.size() + 1, nullptr, 10);
  }

  // A value read on the RPC thread that owns it.
  template <typename Fn>
  static auto Field(const test::TestServer& t, Fn fn) {
    decltype(fn()) v{};
    test::OnRpcThread(t, [&] { v = fn(); });
    return v;
  }

  std::string KeyOf(const test::TestServer& t, Key* const* slot) {
    std::string k;
    test::OnRpcThread(t, [&] { k = *slot != nullptr ? (*slot)->key() : ""; });
    return k;
  }

  static void ExpectNoSecrets(const std::string& trace, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
      ASSERT_FALSE(s.empty());
      std::string upper = test::ToHex(s);
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(trace.find(s), std::string::npos) << "raw secret bytes in a trace";
      EXPECT_EQ(trace.find(test::ToHex(s)), std::string::npos) << "a secret in hexadecimal";
      EXPECT_EQ(trace.find(upper), std::string::npos) << "a secret in hexadecimal";
    }
  }

  std::string userKey_;
  std::string peerTickets_;
  std::string clientTickets_;
  int ticketFiles_ = 0;
  test::SecurePeer peer_;
};

TEST_F(SecureLink, OneAuthenticationPerBindingOverTwoConnections) {
  // Two addresses of the peer; the client advertises both, so that the peer joins both
  // connections to one binding of its own.
  const uint32_t a = Ip(10, 9, 0, 2);
  const uint32_t b = Ip(10, 9, 0, 3);
  test::AddLoopbackAddresses({a, b});
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"e0", a}, {"e1", b}});
  StartPeer(200);
  test::TestServer client = test::MakeSecureServer(4, 100);
  RpcBinding* binding = test::SecureBinding(client, {a, b}, peer_.port());

  test::ProbeCall first;
  ASSERT_EQ(first.Run(client, binding, test::kProbeEcho, "hello"), 0);
  EXPECT_EQ(first.reply.key(), "hello");
  int connected = 0;
  int counted = 0;
  test::OnRpcThread(client, [&] {
    for (int i = 0; i < binding->NumIps(); ++i) {
      connected += binding->Slot(i).connectState_ == RpcBinding::Connected ? 1 : 0;
    }
    counted = binding->ipsConnected_.load();
  });
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(counted, 2);
  // Calls go out on both connections: the second one's first request proves the session the
  // first one authenticated.
  for (int i = 0; i < 6; ++i) {
    test::ProbeCall c;
    ASSERT_EQ(c.Run(client, binding, test::kProbeEcho, "call " + std::to_string(i)), 0) << i;
  }
  EXPECT_EQ(test::Count(client.Trace(), " 4001.1 e:"), 1) << "one authentication request";
  EXPECT_EQ(PeerSays(client, binding, "uid"), kClientUser);
}

TEST_F(SecureLink, AdminProgramServesAnAuthenticatedCallerFromOutsideLoopback) {
  // The peer is reached at a second address on lo, so the connection comes from 10.9.0.4: a
  // plain binding refuses the admin program to it, a secure one serves it under the session key.
  const uint32_t away = Ip(10, 9, 0, 4);
  test::AddLoopbackAddresses({away});
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"e0", away}});
  StartPeer(200);
  test::TestServer client = test::MakeSecureServer(1, 100);
  RpcBinding* binding = test::SecureBinding(client, {away}, peer_.port());
  RpcTraceRequest req;
  req.set_level(3);
  RpcTraceResponse resp;
  test::Call call;
  test::OnRpcThread(client, [&] {
    binding->SendRequest(RpcAdminServer::kProgramId, TraceLevelProc, &req, -1, nullptr, 0,
                         nullptr, 300, &resp, nullptr, test::Call::Done, &call, &call.wa, true);
  });
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.status.load(), 0);
  EXPECT_EQ(resp.status(), 0);
  EXPECT_EQ(resp.level(), 3) << "the peer took the level it was sent";
  EXPECT_EQ(peer_.Trace().find("Refusing program"), std::string::npos);
}

TEST_F(SecureLink, SecureBindingWithoutTicketFails20020) {
  StartPeer(200);
  test::TestServer client = test::MakeSecureServer(1, 100);
  // The ticket file has no ticket for this cluster.
  RpcBinding* binding =
      test::SecureBinding(client, {Ip(127, 0, 0, 1)}, peer_.port(), "other.c", true);
  for (int i = 0; i < 2; ++i) {
    test::ProbeCall c;
    EXPECT_EQ(c.Run(client, binding, test::kProbeEcho, "x"), 20020) << "attempt " << i;
  }
  EXPECT_EQ(test::Count(client.Trace(), "as ticket is not present"), 2);
  EXPECT_EQ(binding->State(), RpcBinding::Disconnect);
}

// The monitor's binding (key type VobdUtilKey, for which the ticket store holds nothing) goes
// with the default ticket, the user's own of its cluster, and authenticates; without a ticket
// of its cluster it still fails with 20020.
TEST_F(SecureLink, BindingOfAnotherKeyTypeAuthenticatesWithTheDefaultTicket) {
  StartPeer(200);
  test::TestServer client = test::MakeSecureServer(1, 100);
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), client.iid);
  const uint32_t lo = Ip(127, 0, 0, 1);
  RpcBinding* mon = RpcBinding::GetBindingTo(1, &lo, peer_.port(), client.port, 0, false,
                                             test::kSecureCluster, VobdUtilKey, false, false,
                                             client.serverId, 0, 0);
  test::ProbeCall c;
  ASSERT_EQ(c.Run(client, mon, test::kProbeEcho, "to the monitor"), 0);
  EXPECT_EQ(c.reply.key(), "to the monitor");
  EXPECT_EQ(PeerSays(client, mon, "uid"), kClientUser);

  const uint32_t lo2 = Ip(127, 0, 0, 2);
  RpcBinding* other = RpcBinding::GetBindingTo(1, &lo2, peer_.port(), client.port, 0, false,
                                               "other.c", VobdUtilKey, false, true,
                                               client.serverId, 0, 0);
  test::ProbeCall d;
  EXPECT_EQ(d.Run(client, other, test::kProbeEcho, "x"), 20020);
}

TEST_F(SecureLink, PeerThatRefusesTheTicketFailsCallsWith20021) {
  StartPeer(200);
  struct Case {
    const char* name;
    bool foreignKey;  // sealed with a key the peer does not hold
    int64_t ttl;
    const char* peerLine;
  } cases[] = {
      {"sealed with a key the peer does not hold", true, 86400, "Err = 22"},
      {"expired", false, -100, "Err = 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseClientTicket(
        test::Spec(kClientUser, c.foreignKey ? test::RandomKey() : serverKey_, c.ttl));
    test::TestServer client = test::MakeSecureServer(1, 100);
    RpcBinding* binding = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, peer_.port());
    test::ProbeCall call;
    EXPECT_EQ(call.Run(client, binding, test::kProbeEcho, "x"), 20021);
    EXPECT_TRUE(peer_.WaitTrace(c.peerLine));
    EXPECT_TRUE(client.WaitTrace("with err 20021"));
  }
}

TEST_F(SecureLink, ExpiryOfTheObtainedTicketClosesTheBindingWith62) {
  UseClientTicket(test::Spec(kClientUser, serverKey_, 1000, userKey_));
  StartPeer(200);  // the larger exchange id: the peer renews, and checks the ticket as it does
  test::TestServer client = test::MakeSecureServer(1, 100);
  RpcBinding* binding = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, peer_.port());
  test::ProbeCall call;
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "before"), 0);

  EXPECT_EQ(peer_.Command("clock 2000"), "clock 2000");
  EXPECT_EQ(peer_.Command("tick " + std::to_string(kRenewalTicks)), "ticked 33000");
  test::ProbeCall late;
  EXPECT_NE(late.Run(client, binding, test::kProbeEcho, "after"), 0);
  EXPECT_TRUE(peer_.WaitTrace("as ticket obtained for user 1000 got expired"));
  EXPECT_TRUE(peer_.WaitTrace("with err 62"));
  // The same ticket, presented again, is refused as expired.
  test::ProbeCall again;
  EXPECT_EQ(again.Run(client, binding, test::kProbeEcho, "again"), 20021);
  EXPECT_TRUE(peer_.WaitTrace("Err = 62"));
}

TEST_F(SecureLink, SessionKeysRenewUnderADrivenClockWithNoSecretInAnyTrace) {
  StartPeer(200, 6);  // the larger exchange id renews
  test::TestServer client = test::MakeSecureServer(6, 100);
  RpcBinding* binding = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, peer_.port());
  test::ProbeCall call;
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "one"), 0);
  const std::string k1 = KeyOf(client, &binding->sessionKey_);
  ASSERT_EQ(k1.size(), 32u);
  EXPECT_FALSE(Field(client, [&] { return binding->sessionKeyServer_; }))
      << "the peer answered that it renews";
  EXPECT_EQ(PeerSays(client, binding, "renews"), 1u);
  EXPECT_EQ(PeerSays(client, binding, "keynum"), 0u);

  // The peer's renewal time comes: its next reply announces a new key, which this end takes
  // at once; the peer changes when a frame under the new key reaches it.
  EXPECT_EQ(peer_.Command("tick " + std::to_string(kRenewalTicks - 1)), "ticked 32999");
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "two"), 0);
  EXPECT_EQ(Field(client, [&] { return binding->keyNum_; }), 0u) << "not before the renewal time";
  EXPECT_EQ(peer_.Command("tick 1"), "ticked 33000");
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "three"), 0);
  const std::string k2 = KeyOf(client, &binding->sessionKey_);
  EXPECT_EQ(Field(client, [&] { return binding->keyNum_; }), 1u);
  EXPECT_NE(k2, k1);
  EXPECT_EQ(k2.size(), 32u);
  EXPECT_EQ(KeyOf(client, &binding->prevSessionKey_), k1);
  EXPECT_EQ(Field(client, [&] { return binding->renewalEra_; }), kRenewalTicks)
      << "the next renewal, counted from the change (this end's tick 0)";
  EXPECT_EQ(PeerSays(client, binding, "keynum"), 1u);
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "four"), 0);
  EXPECT_EQ(call.reply.key(), "four");

  std::string ticket;
  test::OnRpcThread(client, [&] { ticket = binding->ticketAndKeyToUse_->encryptedticket(); });
  const std::vector<std::string> secrets = {userKey_, serverKey_, k1, k2, ticket};
  ExpectNoSecrets(client.Trace(), secrets);
  ExpectNoSecrets(peer_.Trace(), secrets);
  EXPECT_GT(test::Count(peer_.Trace(), "Changing session key"), 0) << "the trace was written";
}

TEST_F(SecureLink, RetiredSessionKeysAreReleased9000TicksAfterTheLastConnectionCloses) {
  StartPeer(200);
  test::TestServer client = test::MakeSecureServer(1, 100);
  RpcBinding* binding = test::SecureBinding(client, {Ip(127, 0, 0, 1)}, peer_.port());
  test::ProbeCall call;
  ASSERT_EQ(call.Run(client, binding, test::kProbeEcho, "x"), 0);
  Key* current = nullptr;
  test::OnRpcThread(client, [&] { current = binding->sessionKey_; });
  ASSERT_NE(current, nullptr);
  Ticks(client, 5);

  peer_.Kill();
  RpcBindingInstance* rbi = client.Registry();
  SessionKeyHolder* held = nullptr;
  ASSERT_TRUE(test::WaitFor([&] {
    test::OnRpcThread(client, [&] { held = rbi->skhHead_; });
    return held != nullptr;
  }));
  uint64_t retiredAt = 0;
  test::OnRpcThread(client, [&] {
    EXPECT_EQ(held->k1, current);
    EXPECT_EQ(binding->sessionKey_, nullptr);
    EXPECT_EQ(binding->keyNum_, 0u);
    retiredAt = held->curTime;
    EXPECT_EQ(retiredAt, rbi->rpcStartEra_);
  });
  Ticks(client, kReleaseTicks - 1);
  test::OnRpcThread(client, [&] { EXPECT_EQ(rbi->skhHead_, held) << "held until T + 9000"; });
  Ticks(client, 1);
  test::OnRpcThread(client, [&] {
    EXPECT_EQ(rbi->rpcStartEra_, retiredAt + kReleaseTicks);
    EXPECT_EQ(rbi->skhHead_, nullptr);
    EXPECT_EQ(rbi->skhTail_, nullptr);
  });
}

TEST_F(SecureLink, ChangedTicketFileRefreshesTheBindingsOfEveryRpcServer) {
  StartPeer(200);
  test::TestServer s0 = test::MakeSecureServer(1, 100);
  test::TestServer s1 = test::MakeSecureServer(1, 100, 1, s0.iid);
  RpcBinding* b0 = test::SecureBinding(s0, {Ip(127, 0, 0, 1)}, peer_.port());
  RpcBinding* b1 = test::SecureBinding(s1, {Ip(127, 0, 0, 1)}, peer_.port());
  ASSERT_NE(b0, b1);
  const uint64_t oldExpiry = PeerSays(s0, b0, "expiry");
  ASSERT_EQ(PeerSays(s1, b1, "expiry"), oldExpiry);

  // The check runs on queue 3 of the client's instance (nothing dispatches it here, so its
  // re-armed timer stays put) and sees the file unchanged first.
  clusterName = test::kSecureCluster;
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, s0.iid);
  // Each check re-arms its record on that queue's timer list, where it stays.
  auto check = [] { NfsCheckTicketUpdate(new TicketCheckWA(), 0); };
  check();
  RewriteClientTicket(test::Spec(kClientUser, serverKey_, 2 * 86400));
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, s0.iid);
  check();
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::Count(peer_.Trace(), "Secureserver: Updated ticket for") == 2; }));
  EXPECT_GE(PeerSays(s0, b0, "expiry"), oldExpiry + 86400);
  EXPECT_GE(PeerSays(s1, b1, "expiry"), oldExpiry + 86400);
  EXPECT_FALSE(TicketRefreshRetryDue());

  // A ticket of another user is refused on both, and both keep the user they authenticated as;
  // the refusal is an answer, so nothing is retried.
  RewriteClientTicket(test::Spec(2000, serverKey_));
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, s0.iid);
  check();
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::Count(peer_.Trace(), "refreshed ticket is for another user") == 2; }));
  EXPECT_EQ(PeerSays(s0, b0, "uid"), kClientUser);
  EXPECT_EQ(PeerSays(s1, b1, "uid"), kClientUser);
  EXPECT_EQ(test::Count(peer_.Trace(), "Secureserver: Updated ticket for"), 2);
  EXPECT_FALSE(TicketRefreshRetryDue());
}

}  // namespace
}  // namespace qorv::fs
