// ONC records on an RPC server's ONC port, served by a stand-in of the NFS program on queue 3 (a
// thread of this test runs that queue, as the NFS main thread does): rpcinfo as a client not
// written here, pipelined records, whole long records, WRITE data left in the socket, replies
// from the caller's own vectors, and records that arrive together with the client's close.
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosttools/run_program.h"
#include "tools/tetherd_harness.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_peer_protocol.h"
#include "rpc/rpc_test_util.h"

// libtirpc's pmap_set keeps 16 bytes of the address it resolves for the port mapper.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

namespace qorv::fs {
namespace {

using test::Ip;
using namespace std::chrono_literals;

constexpr uint32_t kNfs = 100003;
constexpr uint32_t kWrite = 7;
constexpr uint32_t kSymlink = 10;
constexpr uint32_t kManyVectors = 99;
// Transaction-id bits that make the stand-in answer a WRITE without reading its data, or drop
// it without an answer.
constexpr uint32_t kAnswerUnread = 0x20000000;
constexpr uint32_t kDropIt = 0x40000000;
constexpr int kVectors = 2000;

uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A call record: mark (last fragment), xid, CALL, RPC 2, program, version 3, procedure, AUTH_NULL
// credential and verifier, then body bytes of the pattern up to the record length.
std::string Record(uint32_t xid, uint32_t proc, size_t len, uint32_t prog = kNfs) {
  std::string r;
  test::PutBE32(&r, 0x80000000u | static_cast<uint32_t>(len));
  for (uint32_t w : {xid, 0u, 2u, prog, 3u, proc, 0u, 0u, 0u, 0u}) test::PutBE32(&r, w);
  while (r.size() < len + 4) r.push_back(static_cast<char>(test::Pattern(r.size())));
  r.resize(len + 4);
  return r;
}

// The stand-in's answer: the record's length and the hash of the bytes it was given.
std::string DigestOf(uint32_t xid, uint32_t recordLen, uint64_t h) {
  std::string body;
  for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, recordLen, static_cast<uint32_t>(h >> 32),
                     static_cast<uint32_t>(h)}) {
    test::PutBE32(&body, w);
  }
  std::string r;
  test::PutBE32(&r, 0x80000000u | static_cast<uint32_t>(body.size()));
  return r + body;
}

// ... for a record it was given whole.
std::string Digest(uint32_t xid, const std::string& record) {
  return DigestOf(xid, static_cast<uint32_t>(record.size() - 4),
                  test::Fnv(record.data() + 4, record.size() - 4));
}

// Reads one reply record (mark and body).
bool ReadRecord(int fd, std::string* out, std::chrono::milliseconds d = 10s) {
  std::string mark;
  if (!test::ReadExact(fd, &mark, 4, d)) return false;
  const uint32_t len = BE32(reinterpret_cast<const uint8_t*>(mark.data())) & 0x7FFFFFFF;
  std::string body;
  if (!test::ReadExact(fd, &body, len, d)) return false;
  *out = mark + body;
  return true;
}

class OncStandIn : public RpcProgram {
 public:
  OncStandIn() : RpcProgram(kNfs) {}

  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    calls.fetch_add(1);
    lastPeer.store(uint64_t{ctx->peerIp_} << 16 | ctx->peerPort_);
    auto* r = new Reply();
    r->binding = b;
    r->ctx = ctx;
    r->program = this;
    const auto* m = static_cast<const uint8_t*>(msg);
    r->xid = BE32(m);
    r->record.assign(m, m + len);
    r->recordLen = ctx->totalLen;
    if (proc == kWrite && (r->xid & kDropIt) != 0) {
      b->ReleaseResources(ctx, Reply::Dropped, r, &r->wa);
      return;
    }
    if (proc == kWrite && ctx->dataLen != 0 && (r->xid & kAnswerUnread) == 0) {
      const size_t have = r->record.size();
      r->record.resize(have + ctx->dataLen);
      r->dataIov = {r->record.data() + have, ctx->dataLen};
      b->GetData(ctx, 1, &r->dataIov, Reply::DataIn, r, &r->wa);
      return;
    }
    if (proc == kManyVectors) {
      r->SendManyVectors();
      return;
    }
    r->SendDigest(proc == 0);
  }

  std::atomic<int> calls{0};
  std::atomic<uint64_t> lastPeer{0};  // caller of the latest call: address << 16 | port
  std::atomic<int> writesRead{0};
  std::atomic<int> writesFailed{0};
  std::atomic<uint64_t> lastWriteHash{0};
  std::atomic<bool> vectorsUnchanged{false};

 private:
  struct Reply {
    RpcBinding* binding = nullptr;
    RpcCallContext* ctx = nullptr;
    OncStandIn* program = nullptr;
    uint32_t xid = 0;
    uint32_t recordLen = 0;
    std::vector<uint8_t> record;
    struct iovec dataIov = {};
    std::string head;
    std::vector<struct iovec> iov;
    std::vector<struct iovec> given;
    std::vector<uint8_t> bodies;
    RpcWorkArea wa;

    void SendDigest(bool isNull) {
      const uint64_t h = test::Fnv(record.data(), record.size());
      std::string body;
      std::vector<uint32_t> words = {xid, 1u, 0u, 0u, 0u, 0u};
      if (!isNull) {
        words.insert(words.end(),
                     {recordLen, static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(h)});
      }
      for (uint32_t w : words) test::PutBE32(&body, w);
      test::PutBE32(&head, 0x80000000u | static_cast<uint32_t>(body.size()));
      head += body;
      iov = {{head.data(), head.size()}};
      Send();
    }
    // The head, then kVectors - 1 vectors of 1 to 3 bytes each.
    void SendManyVectors() {
      size_t total = 0;
      for (int i = 1; i < kVectors; ++i) total += 1 + i % 3;
      bodies.resize(total);
      for (size_t i = 0; i < total; ++i) bodies[i] = test::Pattern(i);
      std::string words;
      for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u}) test::PutBE32(&words, w);
      test::PutBE32(&head, 0x80000000u | static_cast<uint32_t>(words.size() + total));
      head += words;
      iov.push_back({head.data(), head.size()});
      size_t off = 0;
      for (int i = 1; i < kVectors; ++i) {
        iov.push_back({bodies.data() + off, static_cast<size_t>(1 + i % 3)});
        off += 1 + i % 3;
      }
      given = iov;
      Send();
    }
    void Send() {
      binding->SendONCReply(ctx, -1, nullptr, static_cast<int>(iov.size()), iov.data(), Sent,
                            this, &wa);
    }
    static void Sent(void* arg, int) {
      auto* r = static_cast<Reply*>(arg);
      if (!r->given.empty()) {
        bool same = true;
        for (size_t i = 0; i < r->given.size(); ++i) {
          same = same && r->iov[i].iov_base == r->given[i].iov_base &&
                 r->iov[i].iov_len == r->given[i].iov_len;
        }
        r->program->vectorsUnchanged.store(same);
      }
      delete r;
    }
    static void DataIn(void* arg, int status) {
      auto* r = static_cast<Reply*>(arg);
      if (status == 0) {
        r->program->lastWriteHash.store(test::Fnv(r->record.data(), r->record.size()));
        r->program->writesRead.fetch_add(1);
      } else {
        r->program->writesFailed.fetch_add(1);
      }
      // Answered all the same, as a front end may: the runtime ends the call once.
      r->SendDigest(false);
    }
    static void Dropped(void* arg, int) { delete static_cast<Reply*>(arg); }
  };
};

class RpcOnc : public ::testing::Test {
 protected:
  // Time-outs of this binary run on the tick the tests drive.
  static void SetUpTestSuite() { RpcBinding::SetCallTimerDriven(true); }

  void SetUp() override {
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    server_ = test::MakeServer(3, true, false);
    onc_ = static_cast<uint16_t>(server_.rs->Listen(0, true, -1));
    ASSERT_GT(onc_, 0);
    server_.rs->ExportProgram(&program_, GlobalDispatch::CpuQ_FS);
    test::Start(server_);
    const int iid = server_.iid;
    std::thread([iid] {
      GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, iid);
      g_Dispatch.Dispatch(true);
    }).detach();
  }

  int Connect() const { return test::ConnectFrom(0, Ip(127, 0, 0, 1), onc_); }
  static uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  RpcCallContext::PoolCounts Counts() const {
    return RpcCallContext::Counts(server_.iid, server_.serverId);
  }
  int ActiveBindings() const {
    RpcBindingInstance* rbi = server_.Registry();
    std::lock_guard<std::mutex> lock(rbi->bindingAllocMtx);
    return rbi->activeCount_;
  }
  // Waits until pred holds, waking the RPC thread meanwhile (its loop recycles bindings).
  template <class Pred>
  bool Eventually(Pred pred) {
    return test::WaitFor([&] {
      test::OnRpcThread(server_, [] {});
      return pred();
    });
  }

  // Whether a bulk-data read waits on the server's time-out wheel.
  bool DataReadPending() {
    bool found = false;
    RpcBindingInstance* rbi = server_.Registry();
    test::OnRpcThread(server_, [&] {
      for (RpcWorkArea* head : rbi->runningHead_) {
        for (RpcWorkArea* w = head; w != nullptr; w = w->runningNext_) {
          found = found || w->state_ == RpcWorkArea::InDataRead;
        }
      }
    });
    return found;
  }

  test::TestServer server_;
  uint16_t onc_ = 0;
  // Exported programs live as long as their server.
  OncStandIn& program_ = *new OncStandIn();
};

TEST_F(RpcOnc, RpcinfoGetsANullReply) {
  // rpcinfo asks the port mapper first, even when it is given the port.
  if (!test::OnlyLoopback()) GTEST_SKIP() << "needs a private network namespace";
  std::string error;
  ASSERT_TRUE(test::PrivateRun(&error)) << error;
  test::PortMapper rpcbind;
  ASSERT_TRUE(rpcbind.Start(&error)) << error;
  ASSERT_TRUE(pmap_set(kNfs, 3, IPPROTO_TCP, onc_));
  test::ProgramResult r = test::RunProgram(
      {"/usr/sbin/rpcinfo", "-n", std::to_string(onc_), "-t", "127.0.0.1", "100003", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("program 100003 version 3 ready and waiting"), std::string::npos) << r.out;
}

TEST_F(RpcOnc, PipelinedRecordsOnOneConnectionAreAllServedInOrder) {
  int s = Connect();
  ASSERT_GE(s, 0);
  const std::vector<std::string> records = {Record(1, 0, 40), Record(2, 1, 100),
                                            Record(3, 4, 1536), Record(4, 0, 40)};
  std::string all;
  for (const std::string& r : records) all += r;
  ASSERT_TRUE(test::SendAll(s, all));
  for (size_t i = 0; i < records.size(); ++i) {
    std::string reply;
    ASSERT_TRUE(ReadRecord(s, &reply)) << i;
    const uint32_t xid = static_cast<uint32_t>(i + 1);
    if (BE32(reinterpret_cast<const uint8_t*>(records[i].data()) + 24) == 0) {
      EXPECT_EQ(reply.size(), 28u);
      EXPECT_EQ(BE32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), xid);
    } else {
      EXPECT_EQ(reply, Digest(xid, records[i]));
    }
  }
  EXPECT_EQ(program_.calls.load(), 4);
  close(s);
}

TEST_F(RpcOnc, LongRecordsOtherThanAWriteAreServedWhole) {
  int s = Connect();
  ASSERT_GE(s, 0);
  struct Case {
    const char* what;
    uint32_t proc;
    size_t len;
  };
  const Case cases[] = {
      // File handle, name and a 4096-byte target, with a full AUTH_UNIX credential.
      {"SYMLINK with a 4096-byte target", kSymlink, 5300},
      {"one byte over the inline area", 1, 1537},
      {"the longest record taken", 1, RpcCallContext::MaxONCRecordLen},
  };
  uint32_t xid = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string rec = Record(++xid, k.proc, k.len);
    ASSERT_TRUE(test::SendAll(s, rec));
    std::string reply;
    ASSERT_TRUE(ReadRecord(s, &reply));
    EXPECT_EQ(reply, Digest(xid, rec));
  }
  close(s);
}

TEST_F(RpcOnc, AWritesDataIsReadFromTheSocketIntoTheProgramsBuffers) {
  int s = Connect();
  ASSERT_GE(s, 0);
  uint32_t xid = 20;
  for (size_t len : {size_t{1537}, size_t{70000}, size_t{RpcCallContext::MaxONCRecordLen}}) {
    SCOPED_TRACE(len);
    const std::string write = Record(++xid, kWrite, len);
    const std::string next = Record(++xid, 1, 64);
    ASSERT_TRUE(test::SendAll(s, write + next));
    std::string reply;
    ASSERT_TRUE(ReadRecord(s, &reply));
    EXPECT_EQ(reply, Digest(xid - 1, write));
    ASSERT_TRUE(ReadRecord(s, &reply));
    EXPECT_EQ(reply, Digest(xid, next)) << "the record after the WRITE starts where it should";
  }
  EXPECT_EQ(program_.writesRead.load(), 3);
  close(s);
}

TEST_F(RpcOnc, AWriteAnsweredUnreadOrDroppedHasItsDataDrained) {
  int s = Connect();
  ASSERT_GE(s, 0);
  const std::string unread = Record(kAnswerUnread | 1, kWrite, 50000);
  const std::string dropped = Record(kDropIt | 2, kWrite, 50000);
  const std::string next = Record(3, 1, 64);
  ASSERT_TRUE(test::SendAll(s, unread + dropped + next));
  std::string reply;
  ASSERT_TRUE(ReadRecord(s, &reply));
  // Answered from the 1536 bytes it had; the rest was drained.
  EXPECT_EQ(reply, DigestOf(kAnswerUnread | 1, 50000, test::Fnv(unread.data() + 4, 1536)));
  ASSERT_TRUE(ReadRecord(s, &reply));
  EXPECT_EQ(reply, Digest(3, next)) << "the dropped WRITE left nothing behind";
  close(s);
}

TEST_F(RpcOnc, AReplyOf2000VectorsGoesOutInOrderFromTheCallersVectors) {
  int s = Connect();
  ASSERT_GE(s, 0);
  ASSERT_TRUE(test::SendAll(s, Record(7, kManyVectors, 64)));
  std::string reply;
  ASSERT_TRUE(ReadRecord(s, &reply));
  ASSERT_GT(reply.size(), 28u);
  EXPECT_EQ(BE32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), 7u);
  const std::string body = reply.substr(28);
  size_t total = 0;
  for (int i = 1; i < kVectors; ++i) total += 1 + i % 3;
  ASSERT_EQ(body.size(), total);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(static_cast<uint8_t>(body[i]), test::Pattern(i)) << i;
  EXPECT_TRUE(test::WaitFor([&] { return program_.vectorsUnchanged.load(); }));
  close(s);
}

// The replies of one pass for one connection go out together; a client that reads late makes
// those writes stop anywhere, inside a reply or between two, and each resumes where it stopped.
TEST_F(RpcOnc, RepliesToAClientThatReadsLateArriveWholeAndInOrder) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(onc_);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The server's end of the connection gets a small send buffer too.
  const uint16_t mine = LocalPort(s);
  int served = -1;
  ASSERT_TRUE(test::WaitFor([&] {
    for (int fd = 3; fd < 4096 && served < 0; ++fd) {
      sockaddr_in p{};
      socklen_t len = sizeof p;
      if (fd != s && getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len) == 0 &&
          ntohs(p.sin_port) == mine) {
        served = fd;
      }
    }
    return served >= 0;
  }));
  setsockopt(served, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::string> records;
  std::string all;
  for (uint32_t i = 1; i <= 600; ++i) {
    records.push_back(i % 3 == 0 ? Record(i, 0, 40) : Record(i, 1, 40 + (i * 37) % 1400));
    all += records.back();
  }
  ASSERT_TRUE(test::SendAll(s, all));
  // Nothing is read until the server has filled both buffers.
  ASSERT_TRUE(test::WaitFor([&] { return program_.calls.load() > 100; }));
  std::this_thread::sleep_for(200ms);
  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t xid = static_cast<uint32_t>(i + 1);
    std::string reply;
    ASSERT_TRUE(ReadRecord(s, &reply)) << xid;
    if (xid % 3 == 0) {
      ASSERT_EQ(reply.size(), 28u) << xid;
      ASSERT_EQ(BE32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), xid);
    } else {
      ASSERT_EQ(reply, Digest(xid, records[i])) << xid;
    }
  }
  EXPECT_EQ(program_.calls.load(), 600);
  close(s);
}

TEST_F(RpcOnc, RecordsThatArriveWithTheClientsCloseAreServedFirst) {
  int s = Connect();
  ASSERT_GE(s, 0);
  // The RPC thread is held while the client sends a WRITE with data in the socket, a second
  // call and its close: all three are there when the thread next looks.
  const std::string write = Record(31, kWrite, 60000);
  const std::string null = Record(32, 0, 40);
  {
    test::RpcThreadHold hold(server_);
    ASSERT_TRUE(test::SendAll(s, write + null));
    shutdown(s, SHUT_WR);
  }
  EXPECT_TRUE(test::WaitFor([&] { return program_.calls.load() == 2; }));
  EXPECT_EQ(program_.writesRead.load(), 1);
  const std::string rec = write.substr(4);
  EXPECT_EQ(program_.lastWriteHash.load(), test::Fnv(rec.data(), rec.size()));
  EXPECT_TRUE(test::PeerClosed(s));
  close(s);
}

TEST_F(RpcOnc, AWriteCutShortByTheClientsCloseFailsItsReadAndIsEndedOnce) {
  int s = Connect();
  ASSERT_GE(s, 0);
  const std::string write = Record(41, kWrite, 60000);
  ASSERT_TRUE(test::SendAll(s, write.substr(0, 4 + 1536 + 10000)));
  close(s);
  ASSERT_TRUE(test::WaitFor([&] { return program_.writesFailed.load() == 1; }));
  EXPECT_EQ(program_.writesRead.load(), 0);
  // Still serving.
  int again = Connect();
  ASSERT_TRUE(test::SendAll(again, Record(42, 0, 40)));
  std::string reply;
  ASSERT_TRUE(ReadRecord(again, &reply));
  EXPECT_EQ(BE32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), 42u);
  close(again);
}

TEST_F(RpcOnc, AWriteWhoseDataStopsComingTimesOutAndItsConnectionGoes) {
  int s = Connect();
  ASSERT_GE(s, 0);
  const std::string write = Record(43, kWrite, 60000);
  ASSERT_TRUE(test::SendAll(s, write.substr(0, 4 + 1536 + 10000)));
  ASSERT_TRUE(test::WaitFor([&] { return DataReadPending(); }));
  RpcBindingInstance* rbi = server_.Registry();
  test::OnRpcThread(server_, [&] {
    for (int i = 0; i < 3001; ++i) rbi->Tick();
  });
  ASSERT_TRUE(test::WaitFor([&] { return program_.writesFailed.load() == 1; }));
  // What the client sends next could not be told from the rest of the WRITE.
  EXPECT_TRUE(test::PeerClosed(s));
  close(s);
  int again = Connect();
  ASSERT_TRUE(test::SendAll(again, Record(44, 0, 40)));
  std::string reply;
  ASSERT_TRUE(ReadRecord(again, &reply));
  EXPECT_EQ(BE32(reinterpret_cast<const uint8_t*>(reply.data()) + 4), 44u);
  close(again);
}

// The caller of a call is the connection's peer as accepted, still known when the call is
// served after its connection is gone (its descriptor may already be another's).
TEST_F(RpcOnc, TheCallerIsThePeerAsAcceptedEvenAfterItsConnectionWent) {
  int s = Connect();
  ASSERT_GE(s, 0);
  const uint64_t caller = uint64_t{Ip(127, 0, 0, 1)} << 16 | LocalPort(s);
  {
    test::RpcThreadHold queue3(server_, GlobalDispatch::CpuQ_FS);
    ASSERT_TRUE(test::SendAll(s, Record(51, 0, 40)));
    struct linger lg = {1, 0};  // reset
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    ASSERT_TRUE(Eventually([&] { return server_.rs->accepted_.OncCount() == 0; }))
        << "the server closed its end";
  }
  ASSERT_TRUE(test::WaitFor([&] { return program_.calls.load() == 1; }));
  EXPECT_EQ(program_.lastPeer.load(), caller);
}

// Calls abandoned in bulk by connections that reset: every context, buffer and binding they
// took comes back, and no more contexts were made than the bound lets through.
TEST_F(RpcOnc, AbandonedCallsGiveEveryContextAndBindingBack) {
  constexpr uint32_t kBound = 32;
  constexpr int kRounds = 10;
  server_.rs->BoundOncIntake(kBound, 2);
  // The wake-up connection and its one context (kept for the server's life) are made first.
  test::OnRpcThread(server_, [] {});
  std::this_thread::sleep_for(100ms);
  test::OnRpcThread(server_, [] {});
  const int bindings = ActiveBindings();
  const RpcCallContext::PoolCounts before = Counts();
  {
    test::RpcThreadHold queue3(server_, GlobalDispatch::CpuQ_FS);
    for (int r = 0; r < kRounds; ++r) {
      int s = Connect();
      ASSERT_GE(s, 0);
      std::string burst;
      for (uint32_t i = 0; i < 200; ++i) burst += Record(1000 * r + i, 0, 40);
      ASSERT_TRUE(test::SendAll(s, burst));
      struct linger lg = {1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(s);
    }
    ASSERT_TRUE(Eventually([&] { return server_.rs->accepted_.OncCount() == 0; }));
    EXPECT_LE(Counts().oncCalls, kBound + kRounds) << "held while queue 3 could not serve";
  }
  ASSERT_TRUE(Eventually([&] {
    const RpcCallContext::PoolCounts c = Counts();
    return c.oncCalls == 0 && c.made - c.free == before.made - before.free &&
           ActiveBindings() == bindings;
  })) << "in use: " << Counts().made - Counts().free << " (" << before.made - before.free
       << "), bindings " << ActiveBindings() << " (" << bindings << "), calls "
       << Counts().oncCalls;
  EXPECT_LE(Counts().made - before.made, static_cast<int>(kBound + kRounds));
  EXPECT_LT(program_.calls.load(), 200 * kRounds) << "reading stopped at the bound";
}

// At the bounds, sockets wait with their records unread; nothing is lost or reordered, and
// no more whole-record buffers are made than the bound.
TEST_F(RpcOnc, RecordsBeyondTheBoundsWaitInTheirSocketsAndAreAllServed) {
  constexpr uint32_t kBuffers = 2;
  server_.rs->BoundOncIntake(8, kBuffers);
  const RpcCallContext::PoolCounts before = Counts();
  struct Conn {
    int fd;
    std::vector<std::string> records;
  };
  std::vector<Conn> conns;
  {
    test::RpcThreadHold queue3(server_, GlobalDispatch::CpuQ_FS);
    for (uint32_t c = 0; c < 4; ++c) {
      Conn k{Connect(), {}};
      ASSERT_GE(k.fd, 0);
      std::string all;
      for (uint32_t i = 0; i < 12; ++i) {
        // Long records (not WRITEs, read whole) between short ones.
        k.records.push_back(Record(100 * c + i, 1, i % 3 == 0 ? 5000 : 64));
        all += k.records.back();
      }
      ASSERT_TRUE(test::SendAll(k.fd, all));
      conns.push_back(std::move(k));
    }
    ASSERT_TRUE(Eventually([&] { return Counts().buffersOut == kBuffers; }));
    EXPECT_LE(Counts().oncCalls, 8u + 4u);
  }
  for (Conn& k : conns) {
    for (size_t i = 0; i < k.records.size(); ++i) {
      std::string reply;
      ASSERT_TRUE(ReadRecord(k.fd, &reply)) << i;
      const uint32_t xid = BE32(reinterpret_cast<const uint8_t*>(k.records[i].data()) + 4);
      EXPECT_EQ(reply, Digest(xid, k.records[i]));
    }
    close(k.fd);
  }
  EXPECT_LE(Counts().buffersMade - before.buffersMade, kBuffers);
  EXPECT_TRUE(Eventually([&] { return Counts().buffersOut == 0 && Counts().oncCalls == 0; }));
}

}  // namespace
}  // namespace qorv::fs
