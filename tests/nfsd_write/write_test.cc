// WRITE and COMMIT through a real client against the NFS server of this process and the
// simulated cluster: files written and read back, what reached the file servers (the peers'
// record: allocations, the pieces' block records, the fix-up setattrs), the byte layouts of the
// edge cases, the duplicate-request cache seen from outside, and the failed, refused and
// interrupted writes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fs/common/util/clock_seam.h"
#include "fs/proto/fileserver.pb.h"
#include "nfsd/drc_replace.h"
#include "nfsd_ops/data_path_test.h"
#include "tools/hex.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::GatewayInProcess;
using test::CallOn;
using test::Handle;
using namespace std::chrono_literals;

constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr int kWriteMC = 123;
constexpr int kWriteOld = 23;
constexpr int kAllocate = 19;
constexpr int kSetattrSU = 125;
constexpr int kContainerFail = 8;
constexpr int kNoSpc = 28;
constexpr uint64_t kChunk = 131072;

std::atomic<time_t> clockNow{2000000};
time_t TestClock() { return clockNow.load(); }

// Bytes that say where they stand; with noisy, random (nothing compresses).
std::string Pattern(uint64_t from, size_t n, bool noisy = false) {
  std::string s(n, '\0');
  uint64_t rnd = from * 0x9E3779B97F4A7C15ull + 7;
  for (size_t i = 0; i < n; ++i) {
    if (noisy) {
      rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
      s[i] = static_cast<char>(rnd >> 56);
    } else {
      const uint64_t p = from + i;
      s[i] = static_cast<char>(p % 32 == 31 ? '\n' : 'a' + (p / 32) % 26);
    }
  }
  return s;
}

// A WRITE record: offset 0, count, stable, data_len, then the data bytes as given.
test::Bytes WriteCall(uint32_t xid, const Handle& h, uint32_t count, uint32_t dataLen,
                      const std::string& data, uint64_t offset = 0) {
  test::Bytes call = CallOn(xid, 7, h,
                            {static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset),
                             count, 0, dataLen});
  call.insert(call.end(), data.begin(), data.end());
  return call;
}

test::Bytes NullCall(uint32_t xid) { return test::CallHeader(xid, 100003, 3, 0); }

class WriteTest : public test::DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    ResetDrc(64, 62, 0.5f);
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().editWrite = nullptr;
  }
  void TearDown() override {
    g_.Cluster().ReleaseHeld();
    DataPathTest::TearDown();
    SetCacheClock(nullptr);
  }

  void ResetDrc(uint32_t size, uint32_t stale, float minPop) {
    g_.Q3().OnQueue3([=] { test::ReplaceDrCache(size, stale, minPop); });
  }

  // An empty file of the layout.
  sim::Fid MakeFile(const std::string& name, uint64_t chunkSize, bool inPrimary,
                    bool compress = false, uint32_t mode = 0644) {
    const sim::Fid f = g_.Cluster().MakeFile(root_, name, "");
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Inode* n = g_.Cluster().model().Find(f);
    n->chunkSize = chunkSize;
    n->dataInPrimary = inPrimary;
    n->canCompress = compress;
    n->mode = mode;
    return f;
  }
  std::vector<WriteFileRequest> Writes(int proc = kWriteMC) {
    std::vector<WriteFileRequest> out;
    for (const sim::Request& r : g_.Requests(kFs, proc)) {
      WriteFileRequest q;
      EXPECT_TRUE(r.As(&q));
      out.push_back(q);
    }
    return out;
  }
  std::vector<SetattrRequest> Setattrs() {
    std::vector<SetattrRequest> out;
    for (const sim::Request& r : g_.Requests(kFs, kSetattrSU)) {
      SetattrRequest q;
      EXPECT_TRUE(r.As(&q));
      out.push_back(q);
    }
    return out;
  }
  std::unique_ptr<test::OncClient> Onc() {
    auto onc = std::make_unique<test::OncClient>();
    std::string error;
    EXPECT_TRUE(onc->Open(static_cast<uint16_t>(g_.OncPort()), true, true, &error)) << error;
    return onc;
  }
  std::string Verifier() {
    std::string v(8, '\0');
    g_.Q3().OnQueue3([&] { memcpy(v.data(), shareway_->WriteVerfCookie_, 8); });
    return v;
  }
};

// Files of several layouts written in 128 KiB WRITEs (several in flight) and in odd steps,
// read back byte for byte; one allocation per chunk, every write on the chunk's master.
TEST_F(WriteTest, LayoutsWrittenReadBackIdentical) {
  struct Case {
    const char* name;
    uint64_t chunkSize;
    bool inPrimary;
    bool compress;
    uint32_t step;
    uint64_t size;
  } cases[] = {
      {"primary-only", 0, true, false, 131072, 300000},
      {"chunks", kChunk, true, false, 131072, 6 * kChunk},
      {"chunks-compressed", kChunk, false, true, 131072, 5 * kChunk + 1000},
      {"odd-steps", 98304, true, true, 77777, 500000},
  };
  auto c = g_.Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_.Cluster().Record().Clear();
    const sim::Fid f = MakeFile(k.name, k.chunkSize, k.inPrimary, k.compress);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    const std::string content = Pattern(0, k.size, false);
    std::vector<std::pair<uint64_t, std::string>> writes;
    for (uint64_t off = 0; off < k.size; off += k.step) {
      writes.push_back({off, content.substr(off, k.step)});
    }
    const std::vector<test::WriteReply> rs = c->WriteMany(h, writes);
    for (size_t i = 0; i < rs.size(); ++i) {
      ASSERT_EQ(rs[i].rpcError, "") << i;
      ASSERT_EQ(rs[i].status, test::kOk) << i;
      EXPECT_EQ(rs[i].count, writes[i].second.size()) << i;
      EXPECT_EQ(rs[i].committed, 2) << "FILE_SYNC whatever the client asked";
      EXPECT_EQ(rs[i].verifier, Verifier());
    }
    EXPECT_TRUE(g_.Cluster().ReadFile(f) == content) << "the cluster holds other bytes";
    const test::ReadReply r = c->Read(h, k.size / 3, 100000);
    ASSERT_EQ(r.status, test::kOk);
    EXPECT_TRUE(r.data == content.substr(k.size / 3, 100000));
    if (k.chunkSize != 0) {
      const uint64_t first = k.inPrimary ? 1 : 0;  // the primary holds chunk 0's first 64 KiB
      const uint64_t chunks = (k.size + k.chunkSize - 1) / k.chunkSize;
      std::set<uint64_t> asked;
      for (const sim::Request& q : g_.Requests(kFs, kAllocate)) {
        AllocateFidRequest a;
        ASSERT_TRUE(q.As(&a));
        EXPECT_TRUE(asked.insert(a.chunkindex()).second) << "chunk " << a.chunkindex() << " twice";
      }
      EXPECT_GE(asked.size(), chunks - first);
      EXPECT_LE(asked.size(), chunks);
    }
    for (const sim::Request& q : g_.Requests(kFs, kWriteMC)) {
      WriteFileRequest w;
      ASSERT_TRUE(q.As(&w));
      const std::vector<int> servers = g_.Cluster().ServersOf(w.fid().cid());
      ASSERT_FALSE(servers.empty());
      EXPECT_EQ(q.peer, "fs" + std::to_string(servers[0])) << "a write off the master";
    }
  }
}

// The byte layouts of the edge cases: no data, a length that needs a pad, two pieces across a
// chunk boundary, and COMMIT.
TEST_F(WriteTest, GoldenEdgeCases) {
  const sim::Fid f = MakeFile("golden", kChunk, true, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto onc = Onc();
  // data_len 0: OK, no wcc, count 0, UNSTABLE, a zero verifier; nothing reaches the cluster.
  test::Bytes want;
  test::PutWords(&want, {0x80000000u | 52, 0x101, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(test::HexText(onc->Call(WriteCall(0x101, h, 0, 0, ""))), test::HexText(want));
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u);

  // data_len 5: 8 bytes taken (the NULL behind them is read right), 5 written in one block.
  ASSERT_TRUE(onc->Send(WriteCall(0x102, h, 5, 5, std::string("hello\0\0\0", 8))));
  const test::Bytes reply = onc->Receive(10000);
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(test::HexText(test::Bytes(reply.begin() + 24, reply.begin() + 32)), "00000000 00000000");
  EXPECT_EQ(onc->Call(NullCall(0x103)).size(), 28u);
  std::vector<WriteFileRequest> w = Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].count(), 5u);
  ASSERT_EQ(w[0].blockinfo_size(), 1);
  EXPECT_EQ(w[0].blockinfo(0).length(), 5u);
  EXPECT_FALSE(w[0].blockinfo(0).iscompressed());
  EXPECT_EQ(g_.Cluster().ReadFile(f), "hello");

  // 8192 bytes across the chunk boundary of a compressed file: two pieces of 4096, plain.
  g_.Cluster().Record().Clear();
  auto c = g_.Client();
  const std::string data = Pattern(kChunk - 4096, 8192);
  const test::WriteReply r = c->Write(h, kChunk - 4096, data, 0);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.count, 8192u);
  w = Writes();
  ASSERT_EQ(w.size(), 2u);
  std::sort(w.begin(), w.end(), [](const WriteFileRequest& a, const WriteFileRequest& b) {
    return a.fid().cinum() < b.fid().cinum() || a.offset() > b.offset();
  });
  for (const WriteFileRequest& q : w) {
    EXPECT_EQ(q.count(), 4096u);
    for (const WriteRequestBlockInfo& b : q.blockinfo()) EXPECT_FALSE(b.iscompressed());
  }
  EXPECT_TRUE(g_.Cluster().ReadFile(f).substr(kChunk - 4096) == data);

  // COMMIT: the gateway alone, OK, no wcc, the WRITE's verifier, whatever offset and count.
  g_.Cluster().Record().Clear();
  for (const auto& [off, cnt] : std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {7, 1u << 31}}) {
    const test::CommitReply cr = c->Commit(h, off, cnt);
    ASSERT_EQ(cr.status, test::kOk);
    EXPECT_EQ(cr.verifier, r.verifier);
    EXPECT_FALSE(cr.wcc.hasBefore);
    EXPECT_FALSE(cr.wcc.hasAfter);
  }
  EXPECT_EQ(c->Commit(Handle(12, 1), 0, 0).status, test::kBadHandle);
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u);
}

// A piece answered short: the reply counts the pieces in file order up to and including it.
TEST_F(WriteTest, ReplyCountsTheContiguousPrefix) {
  const sim::Fid f = MakeFile("short", kChunk, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();
  struct Case {
    bool firstShort;  // the piece in chunk 0 (else the one in chunk 1)
    uint32_t want;
  } cases[] = {{true, 3996}, {false, 4096 + 3996}};
  for (const Case& k : cases) {
    {
      std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
      g_.Cluster().model().editWrite = [k](const WriteFileRequest& q, WriteFileResponse* r) {
        if ((q.offset() != 0) == k.firstShort) r->set_count(r->count() - 100);
      };
    }
    const test::WriteReply r = c->Write(h, kChunk - 4096, Pattern(0, 8192));
    EXPECT_EQ(r.status, test::kOk);
    EXPECT_EQ(r.count, k.want) << (k.firstShort ? "first" : "second") << " piece short";
  }
}

// Arguments that do not add up are refused before anything is written, after the rest of the
// record has been read (the NULL behind each is answered).
TEST_F(WriteTest, RefusedArgumentsWriteNothing) {
  const sim::Fid f = MakeFile("refused", 0, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  struct Case {
    const char* what;
    uint32_t count, dataLen;
    size_t carried;  // data bytes in the record
    int nfsStatus;   // -1: GARBAGE_ARGS
  } cases[] = {
      {"data_len above 131072", 131076, 131076, 131076, test::kInval},
      {"data_len unequal to count", 4000, 4096, 4096, test::kInval},
      {"a record shorter than data_len", 4096, 4096, 1000, -1},
  };
  auto onc = Onc();
  uint32_t xid = 0x300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(onc->Send(WriteCall(++xid, h, k.count, k.dataLen, Pattern(0, k.carried))));
    const test::Bytes reply = onc->Receive(10000);
    ASSERT_GE(reply.size(), 28u);
    const std::string hex = test::HexText(reply);
    if (k.nfsStatus < 0) {
      EXPECT_EQ(hex.substr(hex.size() - 8), "00000004") << "GARBAGE_ARGS";
    } else {
      EXPECT_EQ(test::HexText(test::Bytes(reply.begin() + 28, reply.begin() + 32)),
                test::HexText([&] {
                  test::Bytes b;
                  test::PutWord(&b, static_cast<uint32_t>(k.nfsStatus));
                  return b;
                }()));
    }
    EXPECT_EQ(onc->Call(NullCall(++xid)).size(), 28u) << "the next record is read right";
  }
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u);
  // A read-only export, a text the special attribute file refuses and a bad handle write
  // nothing either.
  auto c = g_.Client();
  EXPECT_EQ(c->Write(g_.HandleOf(f, Exp::Ro), 0, "abc").status, test::kRofs);
  EXPECT_EQ(c->Write(g_.HandleOf(f, Exp::Rw, F_DfsAttrsFile), 0, "abc").status, test::kInval);
  EXPECT_EQ(c->Write(Handle(12, 1), 0, "abc").status, test::kBadHandle);
  EXPECT_EQ(Writes().size(), 0u);
  EXPECT_EQ(g_.Cluster().ReadFile(f), "");
}

// The duplicate-request cache from outside, with COMMIT: an identical resend, the minimum-pop
// expiry, no free entry, and a WRITE resent while in progress drained so that a NULL behind it
// is answered.
TEST_F(WriteTest, DuplicateRequestCacheWithCommit) {
  SetCacheClock(TestClock);
  const sim::Fid f = MakeFile("drc", 0, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto onc = Onc();
  auto settle = [&] { g_.ExpectIdle(); };
  // Identical resend within the same second; the next second it is answered anew (the
  // answer came at once, so it is kept only for the minimum pop time).
  ResetDrc(8, 62, 0.5f);
  const test::Bytes commit = CallOn(0x401, 21, h, {0, 0, 0});
  const test::Bytes first = onc->Call(commit);
  ASSERT_GE(first.size(), 40u);
  settle();
  EXPECT_EQ(test::HexText(onc->Call(commit)), test::HexText(first));
  settle();
  EXPECT_NE(g_.Q3().Ring().find("DRC hit: resending previous response: other=0x401"),
            std::string::npos);
  clockNow += 1;
  g_.Q3().Ring();
  EXPECT_EQ(test::HexText(onc->Call(commit)), test::HexText(first)) << "the same bytes, run anew";
  settle();
  EXPECT_EQ(g_.Q3().Ring().find("DRC hit"), std::string::npos) << "expired after a second";

  // Two WRITEs held at the file server fill a cache of two; a COMMIT finds no entry and is
  // dropped, a resend of the first WRITE is drained, and a NULL behind both is answered.
  ResetDrc(2, 62, 0.5f);
  AddFault(kWriteMC, sim::FaultAction::kHold, 0, 2);
  const std::string data = Pattern(0, 5000);
  const test::Bytes w1 = WriteCall(0x501, h, 5000, 5000, data);
  ASSERT_TRUE(onc->Send(w1));
  ASSERT_TRUE(onc->Send(WriteCall(0x502, h, 5000, 5000, data, 8192)));
  ASSERT_TRUE(test::WaitFor([&] { return g_.Cluster().HeldCount() == 2; }, 10s));
  ASSERT_TRUE(onc->Send(CallOn(0x503, 21, h, {0, 0, 0})));
  ASSERT_TRUE(onc->Send(w1));
  EXPECT_EQ(onc->Call(NullCall(0x504)).size(), 28u) << "only the NULL is answered";
  const std::string ring = g_.Q3().Ring();
  EXPECT_NE(ring.find("No Space in DRC. NFS Program:NFSPROC3_COMMIT"), std::string::npos) << ring;
  EXPECT_NE(ring.find("DRC hit: previous request still pending"), std::string::npos) << ring;
  g_.Cluster().ReleaseHeld();
  EXPECT_GE(onc->Receive(10000).size(), 40u);
  EXPECT_GE(onc->Receive(10000).size(), 40u);
  EXPECT_TRUE(onc->Receive(300).empty()) << "the dropped calls get nothing later either";
  EXPECT_EQ(Writes().size(), 2u) << "the resend ran nothing";
}

// The modification-time fix-up into the second chunk: throttled to one push per two seconds
// per file, set-user-id bits cleared with setserverctime, a refused setattr not failing the
// WRITE, and none for a write into the primary fid's first 64 KiB.
TEST_F(WriteTest, ModificationTimeFixUp) {
  SetCacheClock(TestClock);
  auto c = g_.Client();
  const sim::Fid f = MakeFile("fixup", 65536, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  const std::string data = Pattern(0, 4096);
  ASSERT_EQ(c->Write(h, 65536, data).status, test::kOk);
  clockNow += 1;
  ASSERT_EQ(c->Write(h, 65536 + 4096, data).status, test::kOk);
  EXPECT_EQ(Setattrs().size(), 1u) << "the second, a second later, pushes nothing";
  clockNow += 2;  // three seconds after the first
  ASSERT_EQ(c->Write(h, 65536 + 8192, data).status, test::kOk);
  std::vector<SetattrRequest> s = Setattrs();
  ASSERT_EQ(s.size(), 2u);
  for (const SetattrRequest& q : s) {
    EXPECT_EQ(q.node().cid(), f.cid);
    EXPECT_EQ(q.node().cinum(), f.cinum);
    EXPECT_TRUE(q.sattr().setservermtime());
    EXPECT_FALSE(q.sattr().has_mode());
  }
  // The primary fid's first 64 KiB: the file server sets the times itself.
  g_.Cluster().Record().Clear();
  clockNow += 10;
  ASSERT_EQ(c->Write(h, 100, data).status, test::kOk);
  EXPECT_EQ(Setattrs().size(), 0u);

  // Mode 0104755: the setattr sends 0100755 (the type bits as the file server gave them) with
  // setserverctime.
  g_.Cluster().Record().Clear();
  const sim::Fid suid = MakeFile("suid", 0, true, false, 0104755);
  ASSERT_EQ(c->Write(g_.HandleOf(suid, Exp::Rw), 0, data).status, test::kOk);
  s = Setattrs();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].sattr().setserverctime());
  EXPECT_EQ(s[0].sattr().mode(), 0100755u);
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    EXPECT_EQ(g_.Cluster().model().Find(suid)->mode, 0755u);
  }

  // A refused clearing: the WRITE still succeeds, and the refusal is an ERROR line.
  g_.Cluster().Record().Clear();
  g_.Q3().Ring();
  const sim::Fid refused = MakeFile("suid-refused", 0, true, false, 0106755);
  AddFault(kSetattrSU, sim::FaultAction::kStatus, 13);
  const test::WriteReply r = c->Write(g_.HandleOf(refused, Exp::Rw), 0, data);
  EXPECT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.count, 4096u);
  EXPECT_EQ(Setattrs().size(), 1u);
  EXPECT_NE(g_.Q3().Ring().find("clearing set-user-id bits refused: status=13"), std::string::npos);
}

// The failing paths: a master stopped mid-WRITE, the newer procedure rejected, a try-again
// answer, a stale file id, and an allocation answered ENOSPC for two WRITEs waiting on it.
TEST_F(WriteTest, FailedAndInterruptedWrites) {
  auto c = g_.Client();
  const std::string data = Pattern(0, 20000, true);

  // The master stopped while it holds the write: reported to the location database, and the
  // same encoded request goes to the new master.
  {
    const sim::Fid f = MakeFile("failover", 0, true);
    AddFault(kWriteMC, sim::FaultAction::kHold, 0, 1);
    test::WriteReply r;
    std::thread writer([&] { r = g_.Client()->Write(g_.HandleOf(f, Exp::Rw), 0, data); });
    ASSERT_TRUE(test::WaitFor([&] { return g_.Cluster().HeldCount() == 1; }, 10s));
    const std::vector<sim::Request> first = g_.Requests(kFs, kWriteMC);
    ASSERT_EQ(first.size(), 1u);
    g_.Cluster().StopFileServer(std::stoi(first[0].peer.substr(2)));
    writer.join();
    g_.Cluster().ReleaseHeld();
    ASSERT_EQ(r.status, test::kOk);
    EXPECT_EQ(r.count, data.size());
    EXPECT_GE(g_.Requests(kLdb, kContainerFail).size(), 1u);
    const std::vector<sim::Request> all = g_.Requests(kFs, kWriteMC);
    ASSERT_GE(all.size(), 2u);
    EXPECT_NE(all.back().peer, first[0].peer);
    EXPECT_TRUE(all.back().msg == first[0].msg) << "re-encoded";
    EXPECT_TRUE(g_.Cluster().ReadFile(f) == data);
  }

  // The newer procedure rejected: the same request with 23, and the export stays on 23.
  {
    g_.Reset();
    const sim::Fid f = MakeFile("older", 0, true);
    AddFault(kWriteMC, sim::FaultAction::kReject, 0, 1);
    ASSERT_EQ(c->Write(g_.HandleOf(f, Exp::Rw), 0, data).status, test::kOk);
    const std::vector<sim::Request> mc = g_.Requests(kFs, kWriteMC);
    const std::vector<sim::Request> old = g_.Requests(kFs, kWriteOld);
    ASSERT_EQ(mc.size(), 1u);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_TRUE(old[0].msg == mc[0].msg);
    ASSERT_EQ(c->Write(g_.HandleOf(f, Exp::Rw), 0, data).status, test::kOk);
    EXPECT_EQ(g_.Requests(kFs, kWriteOld).size(), 2u);
    EXPECT_TRUE(g_.Cluster().ReadFile(f) == data);
  }

  // Try again later, then a stale file id once (the WRITE runs again) and twice (STALE).
  {
    g_.Reset();
    SetRetryDelayPercent(1);
    const sim::Fid f = MakeFile("retries", 0, true);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    AddFault(kWriteMC, sim::FaultAction::kStatus, 20022, 2);
    ASSERT_EQ(c->Write(h, 0, data).status, test::kOk);
    EXPECT_EQ(g_.Requests(kFs, kWriteMC).size(), 3u);
    g_.Cluster().Record().Clear();
    AddFault(kWriteMC, sim::FaultAction::kStatus, 116, 1);
    ASSERT_EQ(c->Write(h, 0, data).status, test::kOk);
    EXPECT_EQ(g_.Requests(kFs, kWriteMC).size(), 2u);
    AddFault(kWriteMC, sim::FaultAction::kStatus, 116, 2);
    EXPECT_EQ(c->Write(h, 0, data).status, test::kStale);
    EXPECT_NE(g_.Q3().Ring().find("Write retry 1 for  [nfsfh="), std::string::npos);
  }

  // Two WRITEs into one missing chunk share one allocation; its ENOSPC answers both.
  {
    g_.Reset();
    const sim::Fid f = MakeFile("nospace", kChunk, false);
    const Handle h = g_.HandleOf(f, Exp::Rw);
    ASSERT_EQ(c->Getattr(h).status, test::kOk);  // the layout cached: both go to allocation
    AddFault(kAllocate, sim::FaultAction::kStatus, kNoSpc, 1, 300);
    const auto rs = c->WriteMany(h, {{0, data.substr(0, 4096)}, {8192, data.substr(0, 4096)}});
    EXPECT_EQ(rs[0].status, kNoSpc);
    EXPECT_EQ(rs[1].status, kNoSpc);
    EXPECT_EQ(g_.Requests(kFs, kAllocate).size(), 1u);
    EXPECT_EQ(Writes().size(), 0u);
  }
}

// The client gone in the middle of a WRITE's record: no reply, nothing written, nothing kept
// in the duplicate-request cache (the same call on a new connection runs).
TEST_F(WriteTest, ClientGoneMidRecord) {
  const sim::Fid f = MakeFile("gone", 0, true);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  const std::string data = Pattern(0, 60000);
  test::Bytes call = WriteCall(0x701, h, 60000, 60000, data);
  {
    auto onc = Onc();
    // The record mark announces the whole call; only part of it is sent.
    test::Bytes partial;
    test::PutWord(&partial, 0x80000000u | static_cast<uint32_t>(call.size()));
    partial.insert(partial.end(), call.begin(), call.begin() + 20000);
    ASSERT_TRUE(onc->SendRaw(partial));
    usleep(200000);
  }
  g_.ExpectIdle();
  EXPECT_EQ(Writes().size(), 0u);
  auto onc = Onc();
  const test::Bytes reply = onc->Call(call);
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(test::HexText(test::Bytes(reply.begin() + 24, reply.begin() + 32)), "00000000 00000000");
  EXPECT_EQ(Writes().size(), 1u) << "the call ran on the new connection";
  EXPECT_TRUE(g_.Cluster().ReadFile(f) == data);
}

}  // namespace
}  // namespace qorv::fs
