// The ONC front in process, through its datagram path (the one MOUNT over UDP takes): golden
// replies, the caller checks, flow control and the release of contexts and credentials.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fs/common/stats/stats.h"
#include "fs/nfsd/NfsProcedures.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "nfsd/nfsd_env.h"
#include "fs/rpc/rpc_call_context.h"
#include "nfsd/onc_golden_cases.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::HexBytes;
using test::HexText;

class OncFrontTest : public ::testing::Test {
 protected:
  // The pools live as long as the process, as in the server.
  static void SetUpTestSuite() { test::ServerInProcess(kContexts); }

  void SetUp() override {
    ASSERT_GE(udp_.server(), 0);
    server_ = udp_.server();
    test::TakeRingText();
  }
  void TearDown() override {
    EXPECT_EQ(oncHandles.NumWorking(), 0u) << "a context was not released";
    EXPECT_EQ(requestHandles.NumWorking(), 0u) << "a handle was not released";
  }

  sockaddr_in Caller(bool reserved) { return udp_.Caller(reserved); }
  Bytes Call(Bytes call, const sockaddr_in& from) { return udp_.Call(std::move(call), from); }
  Bytes Reply(int timeoutMs) { return udp_.Reply(timeoutMs); }

  // A context taken and filled as the intake does, with the call's header decoded; the steps
  // after the header are then driven by hand. Null when the header does not decode.
  OncRpcContext* ContextWithHeader(Bytes* call, const sockaddr_in& from) {
    OncRpcContext* c = oncHandles.GetBuffer();
    c->ref = 1;
    c->buf = c->bufInline;
    c->credsParsed = 0;
    c->extraBuf = nullptr;
    c->nfsResp = nullptr;
    c->udpFD = server_;
    c->cAddr = from;
    OncRpc::SetupWorkArea(c, nullptr, nullptr);
    xdrmem_create(&c->xdrs, reinterpret_cast<char*>(call->data()),
                  static_cast<u_int>(call->size()), XDR_DECODE);
    if (xdr_callmsg(&c->xdrs, &c->reqMsg)) return c;
    Shareway::FreeOncObject(c);
    return nullptr;
  }

  static constexpr uint32_t kContexts = 4;
  test::UdpCaller udp_;
  int server_ = -1;
};

TEST_F(OncFrontTest, GoldenReplies) {
  const sockaddr_in from = Caller(true);
  for (const test::GoldenCase& c : test::GoldenCases()) {
    EXPECT_EQ(HexText(Call(c.call, from)), HexText(test::UdpForm(c.reply))) << c.name;
  }
}

TEST_F(OncFrontTest, UnreservedPortGetsOnlyNull) {
  const sockaddr_in from = Caller(false);
  ASSERT_GE(ntohs(from.sin_port), 1024);
  const Bytes fh = test::Opaque(test::HandleBytes());
  for (uint32_t proc : {19u, 20u, 1u, 22u}) {
    Bytes call = test::WithArgs(test::CallHeader(test::kXid, test::kNfs, 3, proc), fh);
    EXPECT_EQ(HexText(Call(call, from)), HexText(test::UdpForm(test::kTooWeakReply)))
        << "procedure " << proc;
  }
  EXPECT_EQ(HexText(Call(test::CallHeader(test::kXid, test::kNfs, 3, 0), from)),
            HexText(test::UdpForm(test::GoldenCases()[0].reply)));
}

// An export rule with "insecure" lets calls from unreserved ports act on the objects of its
// export (the export of the handle's id; the root export for the pseudo-root's handle).
TEST_F(OncFrontTest, UnreservedPortUnderAnInsecureRule) {
  test::InstallDir home(test::kThreeClusters);
  test::InstallExports(home, "/qorv 127.0.0.1(insecure)\n/qorv/c1/a 127.0.0.1(rw,insecure)\n"
                             "/qorv/c1/b\n");
  const sockaddr_in from = Caller(false);
  auto fsinfo = [&](uint32_t id, uint8_t flags) {
    Bytes fh = test::HandleBytes();
    fh[3] = flags;
    for (int i = 0; i < 4; ++i) fh[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    return HexText(Call(test::WithArgs(test::CallHeader(test::kXid, test::kNfs, 3, 19),
                                       test::Opaque(fh)),
                        from));
  };
  const std::string answered = HexText(test::UdpForm(test::GoldenCases()[2].reply));
  const std::string tooWeak = HexText(test::UdpForm(test::kTooWeakReply));
  EXPECT_EQ(fsinfo(ExportIdOf("/qorv/c1/a"), 0), answered);
  EXPECT_EQ(fsinfo(ExportIdOf("/qorv/c1/b"), 0), tooWeak);
  EXPECT_EQ(fsinfo(ExportIdOf("/qorv/c2"), 0), answered) << "the root's rules";
  EXPECT_EQ(fsinfo(shareway_->SlashQorvClusterId_, F_QorvClusterRoot), answered);
  EXPECT_EQ(fsinfo(12345 << 8, 0), tooWeak) << "no export of that id";
  test::InstallExports(home, "/qorv\n");
  EXPECT_EQ(fsinfo(ExportIdOf("/qorv/c2"), 0), tooWeak) << "after a refresh without the option";
}

TEST_F(OncFrontTest, CallFromAnotherHostIsRefusedWithoutReplyOrContext) {
  Caller(true);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("10.9.8.7");
  from.sin_port = htons(900);
  const uint64_t before = StatsOf(0)->nfs.numRequests.load();
  Bytes call = test::CallHeader(test::kXid, test::kNfs, 3, 0);
  Shareway::AllocOncContextAndCall(nullptr, nullptr, call.data(),
                                   static_cast<uint32_t>(call.size()), &from, server_);
  EXPECT_EQ(StatsOf(0)->nfs.numRequests.load(), before);
  EXPECT_EQ(oncHandles.NumWorking(), 0u);
  EXPECT_NE(test::TakeRingText().find("10.9.8.7:900 refused"), std::string::npos);
}

// The caller's address comes from the datagram, or from the TCP connection's peer as the
// runtime accepted it (kept in the call context, whatever became of the descriptor since); a
// call without either must never pass for a local, privileged caller.
TEST(OncClient, CallerComesFromTheDatagramOrTheAcceptedPeerAndAnUnknownOneIsNobody) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.9");
  from.sin_port = htons(4711);
  RpcCallContext accepted;
  accepted.Reset(0, 0, 99);
  accepted.peerIp_ = 0x7F000002u;
  accepted.peerPort_ = 812;
  accepted.sock = -1;  // the connection is gone: nothing is read from a descriptor
  RpcCallContext unknown;
  unknown.Reset(0, 0, -1);
  const struct {
    const char* what;
    const sockaddr_in* client;
    const RpcCallContext* ctx;
    uint32_t ip;
    uint16_t port;
  } cases[] = {
      {"datagram", &from, nullptr, 0x7F000009u, 4711},
      {"accepted connection", nullptr, &accepted, 0x7F000002u, 812},
      {"peer never known", nullptr, &unknown, 0, 0},
      {"neither", nullptr, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t ip = 1;
    uint16_t port = 1;
    OncRpc::ClientOf(c.client, c.ctx, &ip, &port);
    EXPECT_EQ(ip, c.ip) << c.what;
    EXPECT_EQ(port, c.port) << c.what;
  }
}

TEST_F(OncFrontTest, UndecodableHeaderIsGarbageArgs) {
  const sockaddr_in from = Caller(true);
  Bytes call = test::CallHeader(test::kXid, test::kNfs, 3, 0);
  call.resize(30);  // the credential is cut
  EXPECT_EQ(HexText(Call(call, from)),
            "11223344 00000001 00000000 00000000 00000000 00000004");
  EXPECT_NE(test::TakeRingText().find("NFS: decoding rpc msg failed: bufLen=30"),
            std::string::npos);
}

TEST_F(OncFrontTest, CallsBeyondTheContextsAreDroppedAndCounted) {
  const sockaddr_in from = Caller(true);
  OncRpcContext* held[kContexts];
  for (auto& h : held) h = oncHandles.GetBuffer();  // every context in use
  ASSERT_EQ(oncHandles.GetBuffer(), nullptr);
  nDroppedReqs_ = 0;
  const uint64_t dropped = StatsOf(0)->nfs.droppedCalls.load();
  const uint64_t accepted = StatsOf(0)->nfs.numRequests.load();
  for (int i = 0; i < 101; ++i) {
    Bytes call = test::CallHeader(test::kXid + i, test::kNfs, 3, 0);
    Shareway::AllocOncContextAndCall(nullptr, nullptr, call.data(),
                                     static_cast<uint32_t>(call.size()), &from, server_);
  }
  EXPECT_TRUE(Reply(0).empty()) << "a dropped call was answered";
  EXPECT_EQ(nDroppedReqs_, 101u);
  EXPECT_EQ(StatsOf(0)->nfs.droppedCalls.load(), dropped + 101);
  EXPECT_EQ(StatsOf(0)->nfs.numRequests.load(), accepted);
  const std::string ring = test::TakeRingText();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t p = ring.find(s); p != std::string::npos; p = ring.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("cannot allocate more OncRpcContexts"), 2u) << ring;
  EXPECT_EQ(count("[numDropped=1] dropping connection from  nfsc=127.0.0.1:"), 1u) << ring;
  EXPECT_EQ(count("[numDropped=101] dropping connection from  nfsc=127.0.0.1:"), 1u) << ring;
  for (auto* h : held) oncHandles.FreeBuffer(h);
  // Once a context is free again, calls are served.
  EXPECT_FALSE(Call(test::CallHeader(test::kXid, test::kNfs, 3, 0), from).empty());
}

// The largest verifier (400 bytes) comes back whole; a longer one makes the header undecodable.
TEST_F(OncFrontTest, VerifierOfTheLargestSizeIsEchoed) {
  const sockaddr_in from = Caller(true);
  Bytes body(400);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  Bytes want = HexBytes("11223344 00000001 00000000 00000002 00000190");
  want.insert(want.end(), body.begin(), body.end());
  test::PutWord(&want, 0);  // SUCCESS, and NULL's empty result
  EXPECT_EQ(HexText(Call(test::CallHeader(test::kXid, test::kNfs, 3, 0, {}, {2, body}), from)),
            HexText(want));
  body.push_back(0);
  EXPECT_EQ(HexText(Call(test::CallHeader(test::kXid, test::kNfs, 3, 0, {}, {2, body}), from)),
            "11223344 00000001 00000000 00000000 00000000 00000004");
}

// The bytes after the arguments are kept whole: a call read whole may carry more than 65535.
TEST_F(OncFrontTest, BytesAfterTheArgumentsAreNotedInFull) {
  const sockaddr_in from = Caller(true);
  for (uint32_t extra : {0u, 1000u, 70000u, 131072u}) {
    SCOPED_TRACE(extra);
    Bytes call = test::WithArgs(test::CallHeader(test::kXid, test::kNfs, 3, 7, test::UnixCred()),
                                test::Opaque(test::HandleBytes()));
    test::PutWords(&call, {0, 0, extra, 2, extra});  // offset, count, FILE_SYNC, data length
    const size_t args = call.size();
    call.resize(args + extra, 0xab);
    OncRpcContext* c = ContextWithHeader(&call, from);
    ASSERT_NE(c, nullptr);
    c->buflen = static_cast<uint32_t>(call.size());
    c->partialDataBuf = nullptr;
    c->partialDataLen = 0;
    Nfs3Args a{};
    ASSERT_TRUE(nfsProcTable[7].decodeArgs(&c->xdrs, &a));
    ASSERT_EQ(xdr_getpos(&c->xdrs), args);
    OncRpc::KeepPartialData(c, call.data(), xdr_getpos(&c->xdrs));
    EXPECT_EQ(c->partialDataLen, extra);
    EXPECT_EQ(c->partialDataBuf, extra != 0 ? call.data() + args : nullptr);
    xdr_free(nfsProcTable[7].decodeArgs, reinterpret_cast<char*>(&a));
    Shareway::FreeOncObject(c);
  }
}

bool_t FailingEncoder(XDR*, void*) { return FALSE; }

// A reply that does not encode is not sent at all; the call's resources are still released.
TEST_F(OncFrontTest, ReplyThatDoesNotEncodeIsNotSent) {
  const sockaddr_in from = Caller(true);
  Bytes call = test::CallHeader(test::kXid, test::kNfs, 3, 0);
  OncRpcContext* c = ContextWithHeader(&call, from);
  ASSERT_NE(c, nullptr);
  c->xdr_encode_result = reinterpret_cast<xdrproc_t>(FailingEncoder);
  TempHandle* h = TempHandle::AllocObject(TempProcId);
  h->oncCtx = c;
  int result = 0;
  OncRpc::ReplyOnc(h, &result);
  EXPECT_TRUE(Reply(0).empty()) << "a partial reply went out";
  EXPECT_NE(test::TakeRingText().find("PrepareRpcMessage xdr_replymsg() failed"),
            std::string::npos);
}

// The intake's credential step on its own: only AUTH_UNIX is decoded, and what decoding
// allocated leaves with the context.
TEST_F(OncFrontTest, CredentialsDecodedOnlyForAuthUnix) {
  struct Case {
    const char* name;
    test::OncCred cred;
    bool parsed;
  } cases[] = {
      {"AUTH_UNIX", {test::kAuthUnix, test::AuthUnixBody(7, "host-a", 1234, 56)}, true},
      {"AUTH_NULL", {test::kAuthNull, {}}, false},
      {"AUTH_SHORT with a body", {2, test::AuthUnixBody(7, "host-a", 1234, 56)}, false},
      {"AUTH_UNIX cut short", {test::kAuthUnix, HexBytes("00000007 00000006 686f")}, false},
  };
  for (const Case& c : cases) {
    Bytes call = test::CallHeader(test::kXid, test::kNfs, 3, 1, c.cred);
    OncRpcContext* ctx = ContextWithHeader(&call, Caller(true));
    ASSERT_NE(ctx, nullptr) << c.name;
    EXPECT_EQ(OncRpc::ParseCredentials(ctx), c.parsed) << c.name;
    if (c.parsed) {
      ASSERT_NE(ctx->aup, nullptr);
      EXPECT_EQ(ctx->aup->aup_uid, 1234u);
      EXPECT_EQ(ctx->aup->aup_gid, 56u);
      EXPECT_STREQ(ctx->aup->aup_machname, "host-a");
    } else {
      EXPECT_EQ(ctx->aup, nullptr) << c.name;
    }
    Shareway::FreeOncObject(ctx);  // frees the decoded names and groups (checked under ASan)
  }
}

}  // namespace
}  // namespace qorv::fs
