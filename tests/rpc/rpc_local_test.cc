// In-process calls: a binding to this RPC server itself (state Local) hands calls to the
// program on the caller's queue and its answer back, with bulk data both ways, rejection,
// dropped calls, the pooled contexts and the every-64th queue hop of same-queue dispatch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr uint16_t kLocalProgram = 7101;
enum LocalProc : uint16_t { kEcho = 1, kPull = 2, kReplyData = 3, kReject = 4, kDrop = 5, kRaw = 6 };

// What the program saw of its last call; written on the program's queue, read after the
// caller's completion.
struct Seen {
  bool inlineMsg = false;
  uint32_t msgLen = 0;
  uint32_t dataLen = 0;
  uint32_t state = 0;
  bool credsClean = false;
};

class LocalProgram : public RpcProgram {
 public:
  LocalProgram() : RpcProgram(kLocalProgram) {}
  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    ran.fetch_add(1);
    seen.inlineMsg = ctx->msg == ctx->tmpArea;
    seen.msgLen = len;
    seen.dataLen = ctx->dataLen;
    seen.state = ctx->state;
    seen.credsClean = !ctx->validCreds && !ctx->creds.has_uid();
    // What a front end might leave behind in a pooled context.
    ctx->creds.set_uid(4242);
    ctx->validCreds = true;
    auto* r = new Reply();
    r->program = this;
    r->msg.ParseFromArray(msg, static_cast<int>(len));
    switch (proc) {
      case kEcho:
        Send(b, ctx, r);
        return;
      case kPull:
        r->data.resize(ctx->dataLen);
        r->iov = {r->data.data(), r->data.size()};
        r->binding = b;
        r->ctx = ctx;
        b->GetData(ctx, 1, &r->iov, Pulled, r, &r->wa);
        return;
      case kReplyData:
        r->data = std::vector<uint8_t>(std::stoul(r->msg.key()));
        for (size_t i = 0; i < r->data.size(); ++i) r->data[i] = test::Pattern(i);
        r->iov = {r->data.data(), r->data.size()};
        b->SendReply(ctx, &r->msg, -1, nullptr, 1, &r->iov, true, Sent, r, &r->wa);
        return;
      case kReject:
        delete r;
        b->RejectCall(ctx);
        return;
      case kDrop:
        b->ReleaseResources(ctx, Sent, r, &r->wa);
        return;
      case kRaw:
        r->raw = test::Serialized(r->msg);
        r->iov = {r->raw.data(), r->raw.size()};
        b->SendReply(ctx, nullptr, -1, nullptr, 1, &r->iov, true, Sent, r, &r->wa);
        return;
      default:
        delete r;
        b->RejectCall(ctx);
    }
  }

  std::atomic<int> ran{0};
  std::atomic<int> replySent{-1000};
  Seen seen;

 private:
  struct Reply {
    Key msg;
    RpcWorkArea wa;
    std::vector<uint8_t> data;
    std::string raw;
    struct iovec iov = {};
    RpcBinding* binding = nullptr;
    RpcCallContext* ctx = nullptr;
    LocalProgram* program = nullptr;
  };
  void Send(RpcBinding* b, RpcCallContext* ctx, Reply* r) {
    b->SendReply(ctx, &r->msg, -1, nullptr, 0, nullptr, true, Sent, r, &r->wa);
  }
  static void Sent(void* arg, int status) {
    auto* r = static_cast<Reply*>(arg);
    if (r->program != nullptr) r->program->replySent.store(status);
    delete r;
  }
  static void Pulled(void* arg, int status) {
    auto* r = static_cast<Reply*>(arg);
    r->msg.set_key(std::to_string(status) + " " +
                   std::to_string(test::Fnv(r->data.data(), r->data.size())));
    r->binding->SendReply(r->ctx, &r->msg, -1, nullptr, 0, nullptr, true, Sent, r, &r->wa);
  }
};

// One in-process call; a reply with data is read from the completion, as a caller would.
struct LocalCall {
  Key req;
  Key reply;
  RpcWorkArea wa;
  RpcWorkArea dataWA;
  std::vector<uint8_t> data;
  struct iovec iov = {};
  uint32_t moreToRead = 0;
  bool readData = true;
  std::atomic<int> status{-1000};
  std::atomic<int> dataStatus{-1000};
  std::atomic<bool> done{false};
  static void Done(void* arg, int err) {
    auto* c = static_cast<LocalCall*>(arg);
    c->status.store(err);
    c->moreToRead = c->wa.moreToRead;
    c->done.store(true);
  }
  static void DataIn(void* arg, int err) {
    static_cast<LocalCall*>(arg)->dataStatus.store(err);
  }
};

// A server whose binding to this host carries its port (a well-known server's).
test::TestServer Serve(int serverId) {
  test::TestServer t = test::MakeServer(4, false, false, serverId);
  t.port = static_cast<uint16_t>(t.rs->ListenOn(0, true));
  return t;
}

// The binding through which this process calls server t itself.
RpcBinding* LocalBinding(const test::TestServer& t) {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), t.iid);
  uint32_t ip = Ip(127, 0, 0, 1);
  return RpcBinding::GetBindingTo(1, &ip, t.port, t.port, 0, false, nullptr, ServerKey, false,
                                  false, t.serverId, 0, 0);
}

class RpcLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    server_ = Serve(0);
    server_.rs->ExportProgram(&program_, GlobalDispatch::CpuQ_Rpc);
    test::Start(server_);
    local_ = LocalBinding(server_);
    ASSERT_EQ(local_->State(), RpcBinding::Local);
  }

  void Call(LocalCall* c, uint16_t program, uint16_t proc, const std::string& arg,
            std::vector<struct iovec> data = {}) {
    c->req.set_key(arg);
    test::OnRpcThread(server_, [&] {
      local_->SendRequest(program, proc, &c->req, -1, nullptr, static_cast<int>(data.size()),
                          data.empty() ? nullptr : data.data(), 300, &c->reply, nullptr,
                          LocalCall::Done, c, &c->wa, true);
    });
    ASSERT_TRUE(test::WaitFor([c] { return c->done.load(); }));
  }

  // Contexts of the pool that are not on its free list.
  int InUse() const {
    std::lock_guard<std::mutex> lock(RpcCallContext::availMutex[server_.iid][0]);
    return RpcCallContext::allocCount_[server_.iid][0] - RpcCallContext::availCount_[server_.iid][0];
  }

  test::TestServer server_;
  RpcBinding* local_ = nullptr;
  // Exported programs live as long as their server.
  LocalProgram& program_ = *new LocalProgram();
};

TEST_F(RpcLocal, ACallToAProgramNotServedEndsWith38AndReturnsItsContext) {
  LocalCall warm;
  Call(&warm, kLocalProgram, kEcho, "warm");
  ASSERT_EQ(warm.status.load(), 0);
  ASSERT_TRUE(test::WaitFor([&] { return program_.replySent.load() == 0; }));
  // On the RPC thread, the only one that could take a context meanwhile; the call fails
  // before it returns.
  LocalCall c;
  c.req.set_key("");
  int before = 0;
  int after = 0;
  test::OnRpcThread(server_, [&] {
    before = InUse();
    local_->SendRequest(7999, kEcho, &c.req, -1, nullptr, 0, nullptr, 300, &c.reply, nullptr,
                        LocalCall::Done, &c, &c.wa, true);
    after = InUse();
  });
  ASSERT_TRUE(test::WaitFor([&] { return c.done.load(); }));
  EXPECT_EQ(c.status.load(), 38);
  EXPECT_EQ(after, before);
  EXPECT_EQ(program_.ran.load(), 1);
}

TEST_F(RpcLocal, MessagesUpTo1536BytesStayInTheInlineArea) {
  // A Key of k bytes (128 <= k < 16384) serialises to k + 3 bytes.
  struct Case {
    size_t serialized;
    bool inlineMsg;
  };
  for (const Case& k : {Case{1536, true}, Case{1537, false}}) {
    SCOPED_TRACE(k.serialized);
    LocalCall c;
    Call(&c, kLocalProgram, kEcho, std::string(k.serialized - 3, 'm'));
    EXPECT_EQ(c.status.load(), 0);
    EXPECT_EQ(c.reply.key(), c.req.key());
    EXPECT_EQ(program_.seen.msgLen, k.serialized);
    EXPECT_EQ(program_.seen.inlineMsg, k.inlineMsg);
  }
}

TEST_F(RpcLocal, PooledContextsCarryNoCredentialsOfAnEarlierCall) {
  for (int i = 0; i < 2; ++i) {
    LocalCall c;
    Call(&c, kLocalProgram, kEcho, "");
    ASSERT_TRUE(test::WaitFor([&] { return program_.replySent.load() == 0; }));
    program_.replySent.store(-1000);
    EXPECT_TRUE(program_.seen.credsClean) << "call " << i;
  }
}

TEST_F(RpcLocal, ARequestsDataIsPulledByTheProgramWithGetData) {
  std::vector<uint8_t> bytes(8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = test::Pattern(i + 5);
  LocalCall c;
  Call(&c, kLocalProgram, kPull, "", {{bytes.data(), bytes.size()}});
  EXPECT_EQ(c.status.load(), 0);
  EXPECT_EQ(program_.seen.dataLen, 8192u);
  EXPECT_EQ(program_.seen.state, RpcCallContext::WaitingForDataRead);
  EXPECT_EQ(c.reply.key(), "0 " + std::to_string(test::Fnv(bytes.data(), bytes.size())));
}

TEST_F(RpcLocal, AReplysDataWaitsForTheCallersGetData) {
  LocalCall c;
  Call(&c, kLocalProgram, kReplyData, "5000");
  EXPECT_EQ(c.status.load(), 0);
  EXPECT_EQ(c.moreToRead, 1u);
  EXPECT_EQ(c.reply.key(), "5000");
  ASSERT_NE(c.wa.context, nullptr);
  // Both sides hold the context until the data is read: the served side's reply is not done.
  EXPECT_EQ(program_.replySent.load(), -1000);
  c.data.resize(6000);
  c.iov = {c.data.data(), c.data.size()};
  test::OnRpcThread(server_, [&] {
    local_->GetData(c.wa.context, 1, &c.iov, LocalCall::DataIn, &c, &c.dataWA);
  });
  ASSERT_TRUE(test::WaitFor([&] { return c.dataStatus.load() == 0; }));
  EXPECT_EQ(c.iov.iov_len, 5000u);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(c.data[i], test::Pattern(i)) << i;
  EXPECT_TRUE(test::WaitFor([&] { return program_.replySent.load() == 0; }));
}

TEST_F(RpcLocal, RejectedDroppedAndRawRepliesReachTheCaller) {
  struct Case {
    const char* what;
    uint16_t proc;
    int status;
  };
  const Case cases[] = {
      {"rejected", kReject, 38},
      // A remote caller of a dropped call would see its time-out; in-process calls have none.
      {"dropped", kDrop, 110},
      {"raw reply bytes", kRaw, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalCall c;
    Call(&c, kLocalProgram, k.proc, "raw");
    EXPECT_EQ(c.status.load(), k.status);
    if (k.status == 0) {
      EXPECT_EQ(c.reply.key(), "raw");
    }
  }
}

TEST(RpcLocalDispatch, SameQueueCallsRunInlineExceptEvery64th) {
  test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
  test::TestServer t = Serve(1);
  auto& program = *new LocalProgram();
  t.rs->ExportProgram(&program, GlobalDispatch::CpuQ_Rpc1);
  test::Start(t);
  RpcBinding* b = LocalBinding(t);
  ASSERT_EQ(b->State(), RpcBinding::Local);
  std::vector<LocalCall> calls(128);
  std::vector<int> posted;
  test::OnRpcThread(t, [&] {
    for (int i = 0; i < 128; ++i) {
      const int before = program.ran.load();
      calls[i].req.set_key("q");
      b->SendRequest(kLocalProgram, kEcho, &calls[i].req, -1, nullptr, 0, nullptr, 300,
                     &calls[i].reply, nullptr, LocalCall::Done, &calls[i], &calls[i].wa, true);
      if (program.ran.load() == before) posted.push_back(i + 1);
    }
  });
  EXPECT_EQ(posted, (std::vector<int>{64, 128}));
  for (LocalCall& c : calls) {
    ASSERT_TRUE(test::WaitFor([&] { return c.done.load(); }));
    EXPECT_EQ(c.status.load(), 0);
  }
}

}  // namespace
}  // namespace qorv::fs
