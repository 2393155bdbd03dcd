// The peers of a secure cluster: the secure prefix against the frame description's numbers, and
// the project's RPC runtime as a client that authenticates (challenge + 1, a session key), calls
// a file server under that key, and is refused for a ticket the cluster did not seal or a user
// key that does not open its own frame.

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "sim/sim_secure.h"
#include "sim/sim_secure_fixture.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::sim {
namespace {

TEST(SimSecureFrame, PrefixLayout) {
  // An encrypted request without a ticket: 52 header and 62 message bytes as sent, 100 data.
  const uint8_t golden[kSecurePrefixLen] = {0x00, 0x00, 0x00, 0xE1, 0x01, 0x00, 0x00, 0x00,
                                            0x00, 0x34, 0x3E, 0x00, 0x00, 0x00, 0x00};
  SecurePrefix p = GetSecurePrefix(golden);
  EXPECT_EQ(p.totalLen, 225u);
  EXPECT_TRUE(p.encrypted);
  EXPECT_EQ(p.ticketLen, 0u);
  EXPECT_EQ(p.hdrLen, 52u);
  EXPECT_EQ(p.msgLen, 62u);
  EXPECT_EQ(CheckSecurePrefix(p), FrameError::kNone);
  uint8_t out[kSecurePrefixLen];
  PutSecurePrefix(p, out);
  EXPECT_EQ(0, memcmp(out, golden, sizeof out));

  // Mixed byte orders: ticketLen little-endian from bytes 5 and 6 (byte 7 is not read), hdrLen
  // big-endian, msgLen little-endian over three bytes.
  const uint8_t mixed[kSecurePrefixLen] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x05, 0x01, 0x07,
                                           0x00, 0x0A, 0x01, 0x02, 0x00, 0x00, 0x00};
  p = GetSecurePrefix(mixed);
  EXPECT_EQ(p.ticketLen, 0x105u);
  EXPECT_EQ(p.hdrLen, 10u);
  EXPECT_EQ(p.msgLen, 0x201u);
  EXPECT_EQ(CheckSecurePrefix(p), FrameError::kNone);

  struct Case {
    uint32_t totalLen, ticketLen, hdrLen, msgLen;
    FrameError want;
  } cases[] = {
      {11, 0, 10, 0, FrameError::kTotalLen},
      {12, 0, 9, 0, FrameError::kHdrLen},
      {11 + 10 + 20 + 30 - 1, 10, 20, 30, FrameError::kLengths},
      {11 + 10 + 20 + 30, 10, 20, 30, FrameError::kNone},
  };
  for (const Case& c : cases) {
    SecurePrefix q;
    q.totalLen = c.totalLen;
    q.ticketLen = c.ticketLen;
    q.hdrLen = c.hdrLen;
    q.msgLen = c.msgLen;
    EXPECT_EQ(CheckSecurePrefix(q), c.want) << c.totalLen;
  }
}

class SimSecure : public SecureSimTest {
 protected:
  int Getattr(RuntimeClient& client, int server) {
    GetattrRequest q;
    ToMsg(root_, q.mutable_node());
    *q.mutable_creds() = Creds(0);
    GetattrResponse a;
    const int err =
        client.Call(client.Bind(cluster_->FileServer(server)), 28, GetattrProc, q, &a);
    return err != 0 ? err : a.status();
  }

  Fid root_;
};

TEST_F(SimSecure, AnAuthenticatedClientIsServedUnderItsSessionKey) {
  root_ = cluster_->RootFid();
  auto client = ClientWith(serverKey_);
  const int master = cluster_->ServersOf(root_.cid).at(0);
  ASSERT_EQ(Getattr(*client, master), 0);
  ASSERT_EQ(Getattr(*client, master), 0);  // the same binding: no second authentication

  RequestRecord& rec = cluster_->Record();
  const std::vector<Request> auth = rec.Find(RequestFilter::Of(kSecurityProgram, 1));
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].status, 0);
  AuthenticationReq areq;
  ASSERT_TRUE(auth[0].As(&areq));
  EXPECT_TRUE(areq.has_challenge());
  const std::vector<Request> calls = rec.Find(RequestFilter::Of(28, GetattrProc));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 0);
  EXPECT_EQ(calls[0].conn, auth[0].conn);
}

TEST_F(SimSecure, RefusedTicketsAndKeys) {
  root_ = cluster_->RootFid();
  const int master = cluster_->ServersOf(root_.cid).at(0);
  struct Case {
    const char* what;
    std::string sealKey;
    std::string frameKey;
  } cases[] = {
      {"a ticket sealed with another server key", test::RandomKey(), ""},
      {"a user key that does not open the client's frame", serverKey_, test::RandomKey()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = ClientWith(c.sealKey, c.frameKey);
    const size_t before = cluster_->Record().Find({}).size();
    EXPECT_EQ(Getattr(*client, master), 20021);
    const std::vector<Request> after = cluster_->Record().Find({});
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].outcome, "refused");
    EXPECT_TRUE(cluster_->Record().Find(RequestFilter::Of(28, -1)).empty());
  }
}

}  // namespace
}  // namespace qorv::fs::sim
