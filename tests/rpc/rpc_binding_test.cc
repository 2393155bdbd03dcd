// The peer registry without any socket: finding, growing, identity and recycling of bindings.
// The test thread takes the place of the server's RPC thread.
#include <gtest/gtest.h>

#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;

// Exercises the registry that maps peer addresses to bindings, with the test thread acting as the
// RPC thread. Bind asks for a binding and may create or grow one, while Lookup only searches, so a
// test can tell what the registry holds without changing it. GetBindingTo is handed no server, so
// SetUp has to give the thread its queue id before the first Bind. Time never passes by itself:
// the recycling tests pass or set the clock values by hand.
class RpcRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}, {"eth0", Ip(10, 1, 1, 1)}});
    server_ = test::MakeServer(0, false, false);
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, server_.iid);
    RpcSlabInit(0);
  }
  RpcBinding* Bind(std::vector<uint32_t> ips, uint16_t port, const char* cluster = nullptr,
                   uint32_t flags = 0, uint64_t peerId = 0) {
    // Lookup repeats the 9998 used here, so both helpers describe the same peer.
    return RpcBinding::GetBindingTo(static_cast<int>(ips.size()), ips.data(), port, 9998, 0,
                                    false, cluster, ServerKey, false, false, 0, flags, peerId);
  }
  static std::vector<uint32_t> Slots(RpcBinding* b) {
    std::vector<uint32_t> out;
    for (int i = 0; i < b->NumIps(); ++i) out.push_back(b->Slot(i).ip_.load());
    return out;
  }
  RpcBinding* Lookup(uint32_t ip, uint16_t port, uint32_t flags = 0, uint64_t peerId = 0,
                     bool anon = false) {
    // The lock is taken here on behalf of LookupWKBinding. The mutex is not recursive, so Lookup
    // must not be called with it already held.
    std::lock_guard<std::mutex> lock(server_.Registry()->wkBindingMtx);
    return server_.Registry()->LookupWKBinding(ip, port, 0, 9998, flags, peerId, anon);
  }
  test::TestServer server_;
};

const uint32_t A = Ip(10, 0, 0, 1), B = Ip(10, 0, 0, 2), C = Ip(10, 0, 0, 3), D = Ip(10, 0, 0, 4);

TEST_F(RpcRegistry, FindsByAnyAddressAndGrowsOnlyWithNewOnes) {
  // The repeated A takes only one slot.
  RpcBinding* b = Bind({A, A, B}, 5660);
  EXPECT_EQ(Slots(b), (std::vector<uint32_t>{A, B}));
  EXPECT_EQ(b->State(), RpcBinding::Disconnect);
  // B leads to the existing binding. Three addresses are more than its two, so C and D are
  // appended, and A stays although this list leaves it out.
  EXPECT_EQ(Bind({B, C, D}, 5660), b);
  EXPECT_EQ(Slots(b), (std::vector<uint32_t>{A, B, C, D}));
  // No more addresses than the binding has: found and left as it is.
  RpcBinding* e = Bind({Ip(10, 0, 1, 1), Ip(10, 0, 1, 2)}, 5660);
  EXPECT_EQ(Bind({Ip(10, 0, 1, 2), Ip(10, 0, 1, 3)}, 5660), e);
  EXPECT_EQ(e->NumIps(), 2);
  EXPECT_EQ(Lookup(Ip(10, 0, 1, 3), 5660), nullptr);
  // Another port is another peer.
  RpcBinding* other = Bind({D}, 7222);
  EXPECT_NE(other, b);
  // An address that another binding holds is not taken over.
  RpcBinding* g = Bind({Ip(10, 0, 2, 1)}, 5660);
  // Two addresses against g's one would let it grow; only b's hold on A prevents that.
  EXPECT_EQ(Bind({Ip(10, 0, 2, 1), A}, 5660), g);
  EXPECT_EQ(g->NumIps(), 1);
  EXPECT_EQ(Lookup(A, 5660), b);
}

TEST_F(RpcRegistry, AFullBindingGainsNoAddress) {
  std::vector<uint32_t> ips;
  for (int i = 1; i <= RpcBinding::MaxIps; ++i) ips.push_back(Ip(10, 3, 0, i));
  RpcBinding* b = Bind(ips, 5660);
  ASSERT_EQ(b->NumIps(), RpcBinding::MaxIps);
  // This address must lie outside the range filled above, so the test relies on MaxIps being below
  // 99.
  ips.push_back(Ip(10, 3, 0, 99));
  EXPECT_EQ(Bind(ips, 5660), b);
  EXPECT_EQ(b->NumIps(), RpcBinding::MaxIps);
  EXPECT_EQ(Lookup(Ip(10, 3, 0, 99), 5660), nullptr);
}

TEST_F(RpcRegistry, ClusterNameIsTakenOnceAndKept) {
  RpcBinding* b = Bind({A}, 5660);
  EXPECT_EQ(b->clusterName_, nullptr);
  EXPECT_EQ(Bind({A}, 5660, "alpha"), b);
  ASSERT_NE(b->clusterName_, nullptr);
  EXPECT_STREQ(b->clusterName_, "alpha");
  EXPECT_EQ(Bind({A}, 5660), b);
  EXPECT_STREQ(b->clusterName_, "alpha");
  // A different name does not refuse the caller: the same binding comes back and the conflict is
  // only traced.
  EXPECT_EQ(Bind({A}, 5660, "beta"), b);
  EXPECT_STREQ(b->clusterName_, "alpha") << "a binding keeps the name it has";
  EXPECT_TRUE(server_.Trace().find("was earlier reported as belonging to cluster alpha") !=
              std::string::npos);
}

TEST_F(RpcRegistry, PeerIdentity) {
  RpcBinding* b = Bind({Ip(10, 0, 0, 1)}, 5660);
  EXPECT_EQ(b->GetPeer(), (uint64_t{0x0A000001} << 32) | 5660);
  // Without a connected slot the lowest address is slot 0's, even when slot 1's is lower.
  RpcBinding* two = Bind({Ip(10, 0, 5, 9), Ip(10, 0, 5, 2)}, 5660);
  EXPECT_EQ(two->LowestPeerIp(), Ip(10, 0, 5, 9));
}

TEST_F(RpcRegistry, IdentityFlagsAndPeerIds) {
  RpcBinding* b = Bind({C}, 6000, nullptr, 0x8, 77);
  EXPECT_EQ(Lookup(C, 6000, 0x8, 77), b);
  EXPECT_EQ(Lookup(C, 6000, 0x8, 78), nullptr) << "both peer ids known and different";
  EXPECT_EQ(Lookup(C, 6000, 0x8, 0), b) << "one of the ids unknown, neither side anonymous";
  EXPECT_EQ(Lookup(C, 6000, 0x8, 0, true), nullptr);
  EXPECT_EQ(Lookup(C, 6000, 0x0, 77), nullptr) << "bit 3 is part of the identity";
}

TEST_F(RpcRegistry, RemoveIpKeepsTheOrderAndEveryTableRight) {
  RpcBinding* b = Bind({A, B, C}, 5661);
  // Keep the pointer now: after the removal Slot(1) is C's record, and B's own state could no
  // longer be reached by index.
  RpcBinding::Connection* middle = &b->Slot(1);
  b->RemoveIP(middle);
  EXPECT_EQ(Slots(b), (std::vector<uint32_t>{A, C}));
  EXPECT_EQ(middle->connectState_, RpcBinding::Unusable);
  EXPECT_EQ(Lookup(B, 5661), nullptr);
  EXPECT_EQ(Lookup(A, 5661), b);
  EXPECT_EQ(Lookup(C, 5661), b);
  // The freed record serves the next address without disturbing the others.
  EXPECT_EQ(Bind({A, C, D}, 5661), b);
  EXPECT_EQ(Slots(b), (std::vector<uint32_t>{A, C, D}));
  EXPECT_EQ(Lookup(D, 5661), b);
  // Each record must still point back to its binding, the reused one included.
  for (int i = 0; i < b->NumIps(); ++i) EXPECT_EQ(b->Slot(i).binding_, b);
}

TEST_F(RpcRegistry, UnusableBindingsAreRecycledAfter900Seconds) {
  RpcBindingInstance* rbi = server_.Registry();
  RpcBinding* b = Bind({Ip(10, 0, 9, 1)}, 5662);
  b->SetUnusable(false);
  EXPECT_EQ(b->State(), RpcBinding::Unusable);
  EXPECT_EQ(Lookup(Ip(10, 0, 9, 1), 5662), nullptr) << "never found by address again";
  const uint64_t at = b->epoch_;
  // Read after SetUnusable, so the count shows that b is not yet available.
  const int avail = rbi->availCount_;
  // The limit is exclusive: at an age of 900 the binding stays, at 901 it moves to the available
  // list.
  rbi->RecycleUnusables(at + 900);
  EXPECT_EQ(rbi->availCount_, avail);
  rbi->RecycleUnusables(at + 901);
  EXPECT_EQ(rbi->availCount_, avail + 1);
  EXPECT_EQ(rbi->availList_, b);
  // The record comes back in the new-binding state.
  RpcBinding* again = Bind({Ip(10, 0, 9, 2)}, 5662);
  EXPECT_EQ(again, b);
  EXPECT_EQ(Slots(again), (std::vector<uint32_t>{Ip(10, 0, 9, 2)}));
  EXPECT_EQ(again->State(), RpcBinding::Disconnect);
}

TEST_F(RpcRegistry, LosingTheLastConnectionRetiresSessionKeysFor900Seconds) {
  RpcBinding* b = Bind({Ip(10, 0, 9, 5)}, 5663);
  RpcBindingInstance* rbi = server_.Registry();
  // The keys are allocated with new because the binding gives them up in DeInit: its pointers
  // become null and the registry's list holds what was retired.
  b->sessionKey_ = new Key();
  b->sessionKey_->set_key(std::string(32, 'k'));
  b->nextSessionKey_ = new Key();
  b->keyNum_ = 4;
  const uint64_t t = rbi->rpcStartEra_;
  b->DeInit();
  EXPECT_EQ(b->sessionKey_, nullptr);
  EXPECT_EQ(b->nextSessionKey_, nullptr);
  EXPECT_EQ(b->keyNum_, 0u);
  ASSERT_NE(rbi->skhHead_, nullptr);
  // Unlike the limit for bindings, this one is inclusive: the entry survives one unit before the
  // timeout and goes exactly on it.
  rbi->rpcStartEra_ = t + RecycleTimeout100Millis - 1;
  rbi->RecycleSessionKeys();
  EXPECT_NE(rbi->skhHead_, nullptr);
  rbi->rpcStartEra_ = t + RecycleTimeout100Millis;
  rbi->RecycleSessionKeys();
  EXPECT_EQ(rbi->skhHead_, nullptr);
  // The tail has to be cleared with the head, or a later append could link to an entry no longer
  // on the list.
  EXPECT_EQ(rbi->skhTail_, nullptr);
}

}  // namespace
}  // namespace qorv::fs
