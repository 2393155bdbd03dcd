// READ through libnfs against the NFS server of this process and the simulated cluster: files of
// several layouts read back byte for byte, what reached the file servers for the cases whose
// pieces and requests are known (the peers' record), every block form the file servers send,
// and the damaged, failed and delayed answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/hex.h"

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/proto/fileserver.pb.h"
#include "nfsd_cache/alloc_counter.h"
#include "nfsd_ops/data_path_test.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::GatewayInProcess;
using test::CallOn;
using test::Handle;
using namespace std::chrono_literals;

constexpr uint32_t kFs = 28;
constexpr int kReadMC = 122;
constexpr int kReadOld = 22;
constexpr int kFidMap = 6;
constexpr int kGetattr = 1;
constexpr uint64_t kChunk256M = 268435456;

// Bytes that say where they stand: a misplaced block shows. Lines of text carrying their own
// offset, so that most blocks compress; with noisy, every other 8 KiB block is random.
std::string Pattern(uint64_t from, size_t n, bool noisy = false) {
  std::string s;
  s.reserve(n);
  uint64_t p = from;
  uint64_t rnd = from * 0x9E3779B97F4A7C15ull + 1;
  while (s.size() < n) {
    if (noisy && (p / 8192) % 2 == 1) {
      rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(static_cast<char>(rnd >> 56));
      ++p;
      continue;
    }
    char line[64];
    snprintf(line, sizeof line, "%012llu:the quick brown fox\n", static_cast<unsigned long long>(p - p % 32));
    s.push_back(line[p % 32]);
    ++p;
  }
  return s;
}

class ReadTest : public test::DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    SetEdit(nullptr);
    g_.Cluster().SetReadForm(sim::ReadForm{});
  }
  void TearDown() override {
    SetEdit(nullptr);
    DataPathTest::TearDown();
  }

  void SetEdit(std::function<void(const ReadFileRequest&, ReadFileResponse*, std::string*)> f) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().editRead = std::move(f);
  }

  // A file of the layout with the pattern written over each range; size as given.
  sim::Fid MakeFile(const std::string& name, uint64_t chunkSize, bool inPrimary, uint64_t size,
                    std::vector<std::pair<uint64_t, uint64_t>> written = {}, bool noisy = false) {
    const sim::Fid f = g_.Cluster().MakeFile(root_, name, "");
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    sim::Inode* n = m.Find(f);
    n->chunkSize = chunkSize;
    n->dataInPrimary = inPrimary;
    if (written.empty()) written.push_back({0, size});
    for (const auto& [off, len] : written) m.WriteFile(*n, off, Pattern(off, len, noisy));
    n->size = size;
    return f;
  }
  std::string Bytes(const sim::Fid& f, uint64_t off, size_t n) {
    const std::string all = g_.Cluster().ReadFile(f);
    return off >= all.size() ? std::string() : all.substr(off, n);
  }
  std::vector<ReadFileRequest> Reads(int proc = kReadMC) {
    std::vector<ReadFileRequest> out;
    for (const sim::Request& r : g_.Requests(kFs, proc)) {
      ReadFileRequest q;
      EXPECT_TRUE(r.As(&q));
      out.push_back(q);
    }
    return out;
  }
  // Reads the whole file in steps of step bytes, several in flight, and compares.
  // With checkEof (attributes cached), the flag too.
  void ExpectReadsBack(const sim::Fid& f, uint64_t size, uint32_t step, uint64_t start,
                       bool checkEof) {
    auto c = g_.Client();
    const Handle h = g_.HandleOf(f, Exp::Rw);
    std::vector<std::pair<uint64_t, uint32_t>> ranges;
    for (uint64_t off = start; off < size; off += step) ranges.push_back({off, step});
    const std::vector<test::ReadReply> rs = c->ReadMany(h, ranges);
    for (size_t i = 0; i < rs.size(); ++i) {
      const uint64_t off = ranges[i].first;
      ASSERT_EQ(rs[i].rpcError, "") << off;
      ASSERT_EQ(rs[i].status, test::kOk) << off;
      const std::string want = Bytes(f, off, step);
      ASSERT_EQ(rs[i].count, want.size()) << off;
      ASSERT_TRUE(rs[i].data == want) << "bytes differ at offset " << off;
      if (checkEof) {
        EXPECT_EQ(rs[i].eof, off + step >= size) << off;
      }
    }
  }
};

// Each layout read back whole, in steps that cut across the primary fid's 64 KiB, chunk
// boundaries and holes.
TEST_F(ReadTest, LayoutsReadBackByteIdentical) {
  struct Case {
    const char* name;
    uint64_t chunkSize;
    bool inPrimary;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> written;
  } cases[] = {
      {"primary-only", 0, true, 300000, {}},
      {"small-chunks", 98304, true, 500000, {}},
      {"chunks-no-primary", 98304, false, 400000, {}},
      {"holes", 131072, false, 600000, {{0, 70000}, {262144 + 5000, 100000}, {590000, 10000}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const sim::Fid f = MakeFile(k.name, k.chunkSize, k.inPrimary, k.size, k.written);
    ExpectReadsBack(f, k.size, 131072, 0, false);
    ExpectReadsBack(f, k.size, 77777, 1001, true);  // odd steps, attributes and fids now cached
  }
}

TEST_F(ReadTest, GoldenPiecesAndRequests) {
  auto c = g_.Client();
  // The count is capped at 131072.
  const sim::Fid big = MakeFile("big", kChunk256M, true, 400000);
  test::ReadReply r = c->Read(g_.HandleOf(big, Exp::Rw), 0, 200000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.count, 131072u);
  EXPECT_TRUE(r.data == Bytes(big, 0, 131072));
  uint64_t asked = 0;
  for (const ReadFileRequest& q : Reads()) asked += q.count();
  EXPECT_EQ(asked, 131072u);

  // Data in the primary fid, chunk size 0: split at 64 KiB.
  g_.Cluster().Record().Clear();
  const sim::Fid prim = MakeFile("prim", 0, true, 100000);
  r = c->Read(g_.HandleOf(prim, Exp::Rw), 60000, 10000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(prim, 60000, 10000));
  std::vector<ReadFileRequest> reads = Reads();
  ASSERT_EQ(reads.size(), 2u);
  std::sort(reads.begin(), reads.end(),
            [](const ReadFileRequest& a, const ReadFileRequest& b) { return a.offset() < b.offset(); });
  EXPECT_EQ(reads[0].offset(), 60000u);
  EXPECT_EQ(reads[0].count(), 5536u);
  EXPECT_EQ(reads[1].offset(), 65536u);
  EXPECT_EQ(reads[1].count(), 4464u);
  for (const ReadFileRequest& q : reads) {
    EXPECT_EQ(q.fid().cid(), prim.cid);
    EXPECT_EQ(q.maxcompressortype(), 3u);
    EXPECT_TRUE(q.isremote());
    EXPECT_EQ(q.clientid() >> 32, 0x7F000001u);
  }
  EXPECT_EQ(g_.Requests(kFs, kFidMap).size(), 0u);
}

// Two pieces across the first chunk boundary go out together: the first reply is held until
// the second request has arrived. One fid-map request serves both.
TEST_F(ReadTest, PiecesAcrossAChunkBoundaryAreInFlightTogether) {
  const uint64_t at = kChunk256M - 4096;
  const sim::Fid f = MakeFile("boundary", kChunk256M, true, kChunk256M + 8192, {{at, 8192}});
  sim::Fault hold;
  hold.program = kFs;
  hold.procedure = kReadMC;
  hold.offset = at;
  hold.action = sim::FaultAction::kHold;
  g_.Cluster().Faults().Add(hold);
  test::ReadReply r;
  std::thread reader([&] { r = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), at, 8192); });
  // The second piece is asked for while the first one's reply is still held: both in flight.
  // (A request is recorded as it arrives, a moment before its hold is taken.)
  ASSERT_TRUE(test::WaitFor(
      [&] { return Reads().size() == 2 && g_.Cluster().HeldCount() == 1; }, 10s));
  g_.Cluster().ReleaseHeld();
  reader.join();
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, at, 8192));
  std::vector<ReadFileRequest> reads = Reads();
  ASSERT_EQ(reads.size(), 2u);
  std::sort(reads.begin(), reads.end(),
            [](const ReadFileRequest& a, const ReadFileRequest& b) { return a.offset() > b.offset(); });
  EXPECT_EQ(reads[0].offset(), at);
  EXPECT_EQ(reads[0].count(), 4096u);
  EXPECT_EQ(reads[1].offset(), 0u);
  EXPECT_EQ(reads[1].count(), 4096u);
  const auto maps = g_.Requests(kFs, kFidMap);
  ASSERT_EQ(maps.size(), 1u);
  GetFidMapRequest m;
  ASSERT_TRUE(maps[0].As(&m));
  EXPECT_EQ(m.chunkindex(), 0u);
  EXPECT_EQ(m.nchunks(), 10u);
  EXPECT_EQ(m.primaryfid().cinum(), f.cinum);
}

// At the data pool's bound (cache-file mode) READs wait for buffers in turn, queue 3 goes on
// serving, and every READ is answered.
TEST_F(ReadTest, BoundedDataPoolQueuesReads) {
  const sim::Fid f = MakeFile("bounded", 0, true, 600000);
  const sim::Fid lz = MakeFile("bounded-lz4", 0, true, 600000);
  g_.Cluster().SetReadForm({true, 2, false}, lz);  // two buffers a piece
  g_.Q3().OnQueue3([] { dataHandles.Init(2, false, nullptr, 2); });
  auto c = g_.Client();
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  for (uint64_t off = 65536; off + 65536 <= 600000; off += 65536) ranges.push_back({off, 65536});
  for (const sim::Fid& file : {f, lz}) {
    const std::vector<test::ReadReply> rs = c->ReadMany(g_.HandleOf(file, Exp::Rw), ranges);
    EXPECT_EQ(c->Getattr(g_.HandleOf(file, Exp::Rw)).status, test::kOk);
    for (size_t i = 0; i < rs.size(); ++i) {
      ASSERT_EQ(rs[i].status, test::kOk) << i;
      EXPECT_TRUE(rs[i].data == Bytes(file, ranges[i].first, 65536)) << i;
    }
  }
  g_.Q3().OnQueue3([] { dataHandles.Init(0, false, nullptr, 16); });
}

// 1001 bytes: the data length says 1001, the record carries 1004 data bytes, the last three 0.
TEST_F(ReadTest, ReplyBytesArePadded) {
  const sim::Fid f = MakeFile("odd", 0, true, 1001);
  ASSERT_EQ(g_.Client()->Getattr(g_.HandleOf(f, Exp::Rw)).status, test::kOk);  // layout cached
  test::OncClient onc;
  std::string error;
  ASSERT_TRUE(onc.Open(static_cast<uint16_t>(g_.OncPort()), true, true, &error)) << error;
  const test::Bytes call = CallOn(0x1001, 6, g_.HandleOf(f, Exp::Rw), {0, 0, 4096});
  const test::Bytes reply = onc.Call(call);
  test::Bytes want;
  test::PutWords(&want, {0x80000000u | (44 + 1004), 0x1001, 1, 0, 0, 0, 0,  // header: accepted
                         0,       // NFS3_OK
                         0,       // no post-op attributes
                         1001,    // count
                         1,       // eof
                         1001});  // data length
  const std::string data = Bytes(f, 0, 1001);
  want.insert(want.end(), data.begin(), data.end());
  want.insert(want.end(), {0, 0, 0});
  EXPECT_EQ(test::HexText(reply), test::HexText(want));
}

// A range that ends on a chunk boundary asks for the size after the data; the first READ of a
// file reports end of file only at or beyond the size.
TEST_F(ReadTest, EndOfFile) {
  auto c = g_.Client();
  const sim::Fid f = MakeFile("eof", 131072, false, 2 * 131072);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  test::ReadReply r = c->Read(h, 131072, 131072);  // attributes not cached: eof from them
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_FALSE(r.eof);
  const size_t getattrs = g_.Requests(kFs, kGetattr).size();
  r = c->Read(h, 131072, 131072);  // cached: a getattr after the data
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(r.data == Bytes(f, 131072, 131072));
  EXPECT_EQ(g_.Requests(kFs, kGetattr).size(), getattrs + 1);
  r = c->Read(h, 0, 131072);
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(g_.Requests(kFs, kGetattr).size(), getattrs + 2);
  r = c->Read(h, 131072 + 100, 1000);  // ends inside the last chunk: its reply says
  EXPECT_TRUE(r.eof == false && r.count == 1000u);
  r = c->Read(h, 2 * 131072 - 1000, 1000);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(g_.Requests(kFs, kGetattr).size(), getattrs + 3);
  r = c->Read(h, 5 * 131072 + 7, 100);  // past the chunks: no read at all
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.eof);
}

// A slot that the fid map leaves with cid 0 reads as zeros and sends no read.
TEST_F(ReadTest, HoleReadsAsZerosWithoutARequest) {
  const sim::Fid f = MakeFile("hole", 131072, false, 3 * 131072, {{0, 131072}, {262144, 131072}});
  auto c = g_.Client();
  const test::ReadReply r = c->Read(g_.HandleOf(f, Exp::Rw), 131072 - 1000, 3000);
  ASSERT_EQ(r.status, test::kOk);
  ASSERT_EQ(r.count, 3000u);
  EXPECT_TRUE(r.data == Bytes(f, 131072 - 1000, 3000));
  EXPECT_EQ(r.data.substr(1000), std::string(2000, '\0'));
  const auto reads = Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset(), 131072u - 1000);
}

// Every block form decodes into the same bytes; the records show that the form was used. With
// worker threads, and with none: then each job and its completion run inside the hand-over,
// and the READ may be answered before RunWorker returns.
TEST_F(ReadTest, BlockForms) {
  static Compression* const inlineOnly = [] {
    auto* p = new Compression();
    p->Initialize(0, 0);
    return p;
  }();
  Compression* const threaded = compDecomp_;
  for (Compression* pool : {threaded, inlineOnly}) {
    SCOPED_TRACE(pool->NumThreads());
    g_.Q3().OnQueue3([pool] { compDecomp_ = pool; });
    struct Case {
      const char* name;
      sim::ReadForm form;
      bool noisy;
      uint64_t offset;
      uint32_t count;
    } cases[] = {
        {"lzf", {true, 1, false}, false, 65536, 131072},
        {"lz4", {true, 2, false}, false, 65536, 131072},
        {"zlib", {true, 3, false}, false, 65536, 131072},
        {"type absent", {true, 0, false}, false, 65536, 131072},
        {"mixed", {true, 2, false}, true, 65536, 131072},
        {"encrypted", {true, -1, true}, false, 65536, 131072},
        {"encrypted lz4", {true, 2, true}, true, 65536 + 100, 100000},
        {"unaligned", {true, -1, false}, false, 65536 + 10001, 30000},
        {"raw", {false, -1, false}, false, 65536 + 3, 131072},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const sim::Fid f = MakeFile(std::string("form-") + k.name + std::to_string(pool->NumThreads()),
                                  kChunk256M, true, 400000, {}, k.noisy);
      g_.Cluster().SetReadForm(k.form, f);
      std::atomic<int> compressed{0}, plain{0};  // written by the peer's thread
      std::atomic<uint32_t> encrypted{0};
      SetEdit([&](const ReadFileRequest&, ReadFileResponse* r, std::string*) {
        for (const ReadResponseBlockInfo& b : r->blockinfo()) ++(b.iscompressed() ? compressed : plain);
        encrypted = r->encryptedlength();
      });
      auto c = g_.Client();
      const test::ReadReply r = c->Read(g_.HandleOf(f, Exp::Rw), k.offset, k.count);
      SetEdit(nullptr);
      ASSERT_EQ(r.status, test::kOk);
      ASSERT_EQ(r.count, k.count);
      EXPECT_TRUE(r.data == Bytes(f, k.offset, k.count));
      if (k.form.compressor >= 0 && !k.noisy) {
        EXPECT_EQ(compressed.load(), 16);
      }
      if (k.noisy) {
        EXPECT_TRUE(compressed > 0 && plain > 0) << compressed.load() << " " << plain.load();
      }
      if (k.form.encrypt && k.form.compressor < 0) {
        EXPECT_EQ(encrypted.load(), 131104u);
      }
    }
  }
  g_.Q3().OnQueue3([threaded] { compDecomp_ = threaded; });
}

// A piece at chunk offset 10001: its first block is checksummed from position 1809 of its 8 KiB
// block, which a rounding of the alignment would get wrong (a re-read, then an error).
TEST_F(ReadTest, ChecksumAlignment) {
  const sim::Fid f = MakeFile("align", kChunk256M, false, 400000);
  auto c = g_.Client();
  const test::ReadReply r = c->Read(g_.HandleOf(f, Exp::Rw), 10001, 20000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 10001, 20000));
  const auto reads = Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset(), 10001u);
  EXPECT_FALSE(reads[0].retryingoncrcfailure());
}

TEST_F(ReadTest, DamagedDataIsReadOnceMoreThenRefused) {
  const sim::Fid f = MakeFile("damaged", 0, true, 200000);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  struct Case {
    const char* name;
    sim::FaultAction action;
    int value;
    sim::ReadForm form;
  } cases[] = {
      {"flipped bit", sim::FaultAction::kFlipBit, 100, {}},
      {"short data", sim::FaultAction::kShortData, 5, {}},
      {"short payload", sim::FaultAction::kShortData, 1, {true, -1, true}},
      {"wrong tag", sim::FaultAction::kWrongTag, 0, {true, -1, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_.Cluster().SetReadForm(k.form, f);
    for (int times : {1, 2}) {
      g_.Cluster().Faults().Clear();
      g_.Cluster().Record().Clear();
      AddFault(kReadMC, k.action, k.value, times);
      auto c = g_.Client();
      const test::ReadReply r = c->Read(h, 70000, 50000);
      const auto reads = Reads();
      ASSERT_EQ(reads.size(), 2u) << times;
      if (k.action == sim::FaultAction::kFlipBit) {
        EXPECT_TRUE(reads[1].retryingoncrcfailure());
      }
      if (times == 1) {
        ASSERT_EQ(r.status, test::kOk);
        EXPECT_TRUE(r.data == Bytes(f, 70000, 50000));
      } else {
        EXPECT_EQ(r.status, test::kIo);
        EXPECT_EQ(r.data, "");
      }
    }
  }
}

// Replies that do not add up are refused at once, without a re-read and without a byte of them.
TEST_F(ReadTest, InconsistentRepliesAreIoErrors) {
  const sim::Fid f = MakeFile("inconsistent", 0, true, 200000);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  using Edit = std::function<void(const ReadFileRequest&, ReadFileResponse*, std::string*)>;
  struct Case {
    const char* name;
    sim::ReadForm form;
    Edit edit;
  } cases[] = {
      {"garbage with a matching checksum", {true, 2, false},
       [](const ReadFileRequest&, ReadFileResponse* r, std::string* data) {
         size_t at = 0;
         for (ReadResponseBlockInfo& b : *r->mutable_blockinfo()) {
           if (b.iscompressed()) {
             for (size_t i = 0; i < b.length(); ++i) (*data)[at + i] = static_cast<char>(0xF0 ^ i);
             b.set_crc(sim::ByteChecksum(data->data() + at, b.length()));
             return;
           }
           at += b.length();
         }
       }},
      {"18 blocks", {},
       [](const ReadFileRequest&, ReadFileResponse* r, std::string*) {
         while (r->blockinfo_size() < 18) *r->add_blockinfo() = r->blockinfo(0);
       }},
      {"oversized encrypted length", {true, -1, true},
       [](const ReadFileRequest&, ReadFileResponse* r, std::string* data) {
         r->set_encryptedlength(r->encryptedlength() + 16);
         data->append(16, 'x');
       }},
      {"count above the request", {},
       [](const ReadFileRequest& q, ReadFileResponse* r, std::string*) { r->set_count(q.count() + 1); }},
  };
  auto c = g_.Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_.Cluster().SetReadForm(k.form, f);
    g_.Cluster().Record().Clear();
    SetEdit(k.edit);
    const test::ReadReply r = c->Read(h, 65536, 131072);
    SetEdit(nullptr);
    EXPECT_EQ(r.status, test::kIo);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(Reads().size(), 1u);
  }
  // The connection and the pool are fine afterwards.
  g_.Cluster().SetReadForm(sim::ReadForm{}, f);
  const test::ReadReply r = c->Read(h, 65536, 131072);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 65536, 131072));
}

TEST_F(ReadTest, StaleFileIdRestartsOnce) {
  const sim::Fid f = MakeFile("stale", 0, true, 100000);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();
  AddFault(kReadMC, sim::FaultAction::kStatus, 116, 1);
  test::ReadReply r = c->Read(h, 1000, 5000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 1000, 5000));
  EXPECT_EQ(Reads().size(), 2u);
  AddFault(kReadMC, sim::FaultAction::kStatus, 116, 2);
  r = c->Read(h, 1000, 5000);
  EXPECT_EQ(r.status, test::kStale);
}

// ENOSYS on 122: the piece goes again with 22, and so do later READs of the export until the
// counter shared with WRITE passes 8192.
TEST_F(ReadTest, OlderProcedureAfterRejection) {
  const sim::Fid f = MakeFile("older", 0, true, 100000);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();
  AddFault(kReadMC, sim::FaultAction::kReject, 0, 1);
  test::ReadReply r = c->Read(h, 0, 4000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 0, 4000));
  ASSERT_EQ(Reads(kReadOld).size(), 1u);
  EXPECT_FALSE(Reads(kReadOld)[0].has_maxcompressortype());
  r = c->Read(h, 4000, 4000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(Reads(kReadOld).size(), 2u);
  const uint32_t id = g_.ExportId(Exp::Rw);
  g_.Q3().OnQueue3([&] { shareway_->GetExport(id)->numOldProc = 8191; });
  r = c->Read(h, 8000, 4000);  // the 8192nd: still the older one
  EXPECT_EQ(Reads(kReadOld).size(), 3u);
  g_.Cluster().Record().Clear();
  r = c->Read(h, 12000, 4000);  // the 8193rd: the newer one again
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(Reads(kReadMC).size(), 1u);
  EXPECT_EQ(Reads(kReadOld).size(), 0u);
}

// Try again later: the piece is sent again after 1, 1 and 2 units of the retry delay.
TEST_F(ReadTest, TryAgainLaterBacksOff) {
  SetRetryDelayPercent(10);  // a unit of 100 ms
  const sim::Fid f = MakeFile("later", 0, true, 100000);
  AddFault(kReadMC, sim::FaultAction::kStatus, 20022, 3);
  const test::ReadReply r = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), 0, 9000);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 0, 9000));
  const auto reqs = g_.Requests(kFs, kReadMC);
  ASSERT_EQ(reqs.size(), 4u);
  const uint64_t minGapUs[] = {95000, 95000, 195000};
  for (int i = 0; i < 3; ++i) {
    const uint64_t gap = reqs[static_cast<size_t>(i) + 1].timeUs - reqs[static_cast<size_t>(i)].timeUs;
    EXPECT_GE(gap, minGapUs[i]) << i;
    EXPECT_LT(gap, minGapUs[i] * 5) << i;
  }
}

// A replica stopped while it holds a piece's reply: the piece is read from the next one.
TEST_F(ReadTest, ReplicaStoppedMidRead) {
  const sim::Fid f = MakeFile("failover", 0, true, 100000);
  AddFault(kReadMC, sim::FaultAction::kHold, 0, 1);
  test::ReadReply r;
  std::thread reader([&] { r = g_.Client()->Read(g_.HandleOf(f, Exp::Rw), 3000, 60000); });
  ASSERT_TRUE(test::WaitFor([&] { return g_.Cluster().HeldCount() == 1; }, 10s));
  const std::string holder = Reads().empty() ? "" : g_.Requests(kFs, kReadMC)[0].peer;
  ASSERT_EQ(holder.rfind("fs", 0), 0u);
  g_.Cluster().StopFileServer(std::stoi(holder.substr(2)));
  reader.join();
  g_.Cluster().ReleaseHeld();
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.data == Bytes(f, 3000, 60000));
  const auto reqs = g_.Requests(kFs, kReadMC);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs.back().peer, holder);
}

// Two READs waiting for one fid-map request both get its refusal.
TEST_F(ReadTest, FidMapRefusalReachesEveryWaitingRead) {
  const sim::Fid f = MakeFile("refused", 131072, false, 4 * 131072);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h).status, test::kOk);  // the layout is cached: both go to the fid map
  sim::Fault refuse;
  refuse.program = kFs;
  refuse.procedure = kFidMap;
  refuse.value = 13;
  refuse.delayMs = 300;
  g_.Cluster().Faults().Add(refuse);
  const auto rs = c->ReadMany(h, {{0, 4096}, {131072, 4096}});
  EXPECT_EQ(rs[0].status, test::kAcces);
  EXPECT_EQ(rs[1].status, test::kAcces);
  EXPECT_EQ(g_.Requests(kFs, kFidMap).size(), 1u);
  EXPECT_EQ(Reads().size(), 0u);
}

TEST_F(ReadTest, BadAndSpecialHandles) {
  auto c = g_.Client();
  EXPECT_EQ(c->Read(Handle(12, 1), 0, 100).status, test::kBadHandle);
  const sim::Fid f = MakeFile("special", 0, true, 100);
  // ".dfs_attributes" is its text, never the file server's data.
  const test::ReadReply dfs = c->Read(g_.HandleOf(f, Exp::Rw, F_DfsAttrsFile), 0, 100);
  EXPECT_EQ(dfs.status, test::kOk);
  EXPECT_EQ(dfs.data.rfind("# lines beginning with # are treated as comments\n", 0), 0u);
  EXPECT_EQ(g_.Requests(kFs, kReadMC).size(), 0u);
  EXPECT_EQ(c->Read(g_.HandleOf(root_, Exp::Rw), 0, 100).status, 21);  // the file server's EISDIR
}

// After warm-up a plain READ allocates nothing on queue 3 beyond what the ONC front's decoding
// of a file handle costs every procedure (an FSINFO, answered without the cluster, shows it).
TEST_F(ReadTest, NoAllocationPerPlainRead) {
  const sim::Fid f = MakeFile("warm", 0, true, 200000);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  test::OncClient onc;
  std::string error;
  ASSERT_TRUE(onc.Open(static_cast<uint16_t>(g_.OncPort()), true, true, &error)) << error;
  auto queue3Allocations = [&] {
    uint64_t n = 0;
    g_.Q3().OnQueue3([&] { n = qorv::test::ThreadAllocationCount(); });
    return n;
  };
  constexpr int kCalls = 50;
  auto run = [&](uint32_t proc, std::initializer_list<uint32_t> rest, size_t minReply) {
    for (int i = 0; i < kCalls; ++i) ASSERT_GT(onc.Call(CallOn(i + 1, proc, h, rest)).size(), minReply);
  };
  run(6, {0, 0, 131072}, 131072);  // warm-up
  const uint64_t a = queue3Allocations();
  run(6, {0, 0, 131072}, 131072);
  const uint64_t reads = queue3Allocations() - a;
  const uint64_t b = queue3Allocations();
  run(19, {}, 40);  // FSINFO
  const uint64_t fsinfos = queue3Allocations() - b;
  EXPECT_EQ(reads, fsinfos) << "READ allocated " << reads << " times in " << kCalls
                            << " calls, FSINFO " << fsinfos;
}

}  // namespace
}  // namespace qorv::fs
