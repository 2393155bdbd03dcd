// Read-ahead of tiered READs through libnfs, in the simulated peers' record: the windows a
// sequential reader arms fill (and advise) the token groups ahead of it, so that its later
// READs send nothing but fragment reads; a window that runs past the chunk's end goes on into
// the next chunk, whose fid comes from the fid cache or from one fid-map request of ten chunks;
// a fid-map request that fails ends read-ahead and never the READ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nfsd_tiered/tiered_read_fixture.h"

namespace qorv::fs::test {
namespace {

constexpr uint64_t kCluster = 65536;

bool Is(const FidMsg& m, const sim::Fid& f) {
  return m.cid() == f.cid && m.cinum() == f.cinum && m.uniq() == f.uniq;
}

// What one READ, with the fills and advice it started, asked of the peers about one chunk.
struct Seen {
  std::vector<uint64_t> groupScans;  // scans of 64 clusters: their first cluster
  size_t pieceScans = 0;             // shorter scans
  size_t otherScans = 0;             // scans of any other fid
  size_t others = 0;  // requests of any other kind (fragment reads are not counted)
  std::string otherText;  // which
  size_t locations = 0;              // gateway location requests (any chunk)
  size_t chunkReads = 0;             // file-server reads of the chunk fid
  std::map<uint64_t, size_t> advised;     // group -> advices of its clusters' fragment files
  std::vector<GetFidMapRequest> fidMaps;  // every fid-map request (any chunk)
};

class ReadAheadReadTest : public TieredReadTest {
 protected:
  // A file of content with chunks of chunkSize bytes; the listed chunks moved to the tier
  // whole.
  sim::Fid File(const std::string& content, uint64_t chunkSize,
                const std::vector<uint64_t>& purged) {
    static int k = 0;
    sim::SimCluster& cl = g_.Cluster();
    uint64_t was = 0;
    {
      std::lock_guard<std::mutex> l(cl.model().mu);
      was = cl.model().defaultChunkSize;
      cl.model().defaultChunkSize = chunkSize;
    }
    const sim::Fid f = cl.MakeFile(vol_, "ra" + std::to_string(++k), content, 0666, 0, 0);
    {
      std::lock_guard<std::mutex> l(cl.model().mu);
      cl.model().defaultChunkSize = was;
    }
    for (uint64_t c : purged) {
      const uint64_t left = content.size() - c * chunkSize;
      const int n = static_cast<int>((std::min(left, chunkSize) + kCluster - 1) / kCluster);
      EXPECT_EQ(cl.Purge(f, c, 0, n), n) << c;
    }
    return f;
  }

  // The record since it was last cleared, about chunk (its scans, locations, reads and the
  // advice of its stored clusters' fragment files).
  Seen Observed(const sim::Fid& chunk) {
    Seen a;
    std::map<sim::Fid, uint64_t> storeGroup;  // fragment file -> group of its cluster
    {
      std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
      for (const auto& [id, s] : g_.Cluster().model().stored) {
        if (s.chunk != chunk) continue;
        storeGroup[s.first.fid] = TokenGroupOf(s.idx);
        if (s.last) storeGroup[s.last->fid] = TokenGroupOf(s.idx);
      }
    }
    for (const sim::Request& r : g_.Cluster().Record().Find()) {
      if (r.program == kFs && r.procedure == FileClusterScanProc) {
        ScanFileClustersRequest q;
        if (!r.As(&q)) continue;
        if (!Is(q.fid(), chunk)) {
          ++a.otherScans;
        } else if (q.count() == ClustersPerTokenGroup) {
          a.groupScans.push_back(q.idx());
        } else {
          ++a.pieceScans;
        }
      } else if (r.program == kGw && r.procedure == kelvgateway::GetVcdLocationsProc) {
        ++a.locations;
      } else if (r.program == kFs && r.procedure == FileReadMCProc) {
        ReadFileRequest q;
        if (r.As(&q) && Is(q.fid(), chunk)) ++a.chunkReads;
      } else if (r.program == kFs && r.procedure == AdviseFileProc) {
        AdviseFileRequest q;
        if (!r.As(&q)) continue;
        auto it = storeGroup.find(sim::FromMsg(q.fid()));
        if (it == storeGroup.end()) continue;
        EXPECT_EQ(q.type(), ADVISE_FILE_WILLNEED);
        EXPECT_GE(q.count(), MinAdviseBytes);
        ++a.advised[it->second];
      } else if (r.program == kFs && r.procedure == GetFidMapProc) {
        GetFidMapRequest q;
        if (r.As(&q)) a.fidMaps.push_back(q);
      } else if (!(r.program == kFs && r.procedure == GetattrProc)) {
        // (A READ that ends on a chunk boundary asks for the file's size: its getattr is not
        // counted.)
        ++a.others;
        a.otherText += r.peer + " " + std::to_string(r.program) + "/" +
                       std::to_string(r.procedure) + "; ";
      }
    }
    // Fills run side by side: their scans arrive in any order.
    std::sort(a.groupScans.begin(), a.groupScans.end());
    return a;
  }

  // The READ of 128 KiB at off, checked against content, and what it (with the fills and
  // advice it started) asked about chunk.
  Seen ReadAt(NfsRawClient* c, const Handle& h, const std::string& content, uint64_t off,
               const sim::Fid& chunk) {
    g_.Cluster().Record().Clear();
    const ReadReply r = c->Read(h, off, kPiece);
    EXPECT_EQ(r.status, 0) << "at " << off;
    EXPECT_TRUE(r.data == content.substr(off, kPiece)) << "at " << off;
    WaitFills();
    return Observed(chunk);
  }

  static bool Quiet(const Seen& a) {
    return a.groupScans.empty() && a.pieceScans == 0 && a.otherScans == 0 && a.locations == 0 &&
           a.chunkReads == 0 && a.advised.empty() && a.fidMaps.empty() && a.others == 0;
  }
};

TEST_F(ReadAheadReadTest, SequentialReaderFillsAndAdvisesTheWindowsAheadOfIt) {
  // 512 purged clusters of a chunk of 268435456 bytes; read n is at cluster 2 (n - 1).
  const std::string content = Pattern(512 * kCluster, 21);
  const sim::Fid f = File(content, 268435456, {0});
  const sim::Fid chunk = g_.Cluster().ChunkOf(f, 0);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  auto c = g_.Client();

  const Seen first = ReadAt(c.get(), h, content, 0, chunk);
  EXPECT_EQ(first.chunkReads, 1u) << "the file server says purged";
  EXPECT_EQ(first.groupScans, std::vector<uint64_t>{0}) << "the miss fills group 0";
  EXPECT_EQ(first.pieceScans, 1u);
  EXPECT_EQ(first.locations, 2u);
  EXPECT_TRUE(first.advised.empty()) << "a miss's fill is not advised";

  // The reads that arm a window (from clusters 32, 96, 224, 480 of 64, 128, 256, 512): the
  // groups the window's fills scan, and those advised, 64 fragment files each. Groups past the
  // file's end (cluster 512) hold nothing to locate or advise.
  const struct {
    int read;
    std::vector<uint64_t> scanned;
    size_t locations;
    std::vector<uint64_t> advised;
  } armed[] = {
      {3, {}, 0, {0}},  // group 0 is cached: advised without a scan
      {20, {64, 128}, 2, {64, 128}},
      {56, {192, 256, 320, 384}, 4, {192, 256, 320, 384}},
      {128, {448, 512, 576, 640, 704, 768, 832, 896}, 1, {448}},
  };
  std::map<int, Seen> seen;
  for (int n = 2; n <= 128; ++n) {
    seen[n] = ReadAt(c.get(), h, content, static_cast<uint64_t>(n - 1) * kPiece, chunk);
  }
  for (const auto& w : armed) {
    SCOPED_TRACE("read " + std::to_string(w.read));
    const Seen& a = seen[w.read];
    EXPECT_EQ(a.groupScans, w.scanned);
    EXPECT_EQ(a.locations, w.locations);
    std::vector<uint64_t> groups;
    for (const auto& [g, n] : a.advised) {
      groups.push_back(g);
      EXPECT_EQ(n, 64u) << "group " << g;
    }
    EXPECT_EQ(groups, w.advised);
    EXPECT_EQ(a.pieceScans, 0u);
    EXPECT_EQ(a.chunkReads, 0u);
    EXPECT_TRUE(a.fidMaps.empty()) << "the windows stay inside the chunk";
    seen.erase(w.read);
  }
  // Every other READ lies in a cached group: no scan, no location request, no chunk read.
  for (const auto& [n, a] : seen) EXPECT_TRUE(Quiet(a)) << "read " << n;
}

// A file of 11 chunks of 1 MiB (16 clusters); chunks 8, 9 and 10 in the tier. The first
// window of a reader in a chunk starts past its end, so read-ahead goes into the next chunk.
class NextChunkTest : public ReadAheadReadTest {
 protected:
  static constexpr uint64_t kChunkSize = 1 << 20;
  void SetUp() override {
    ReadAheadReadTest::SetUp();
    NewFile();
  }
  // A file of its own: nothing of it cached.
  void NewFile() {
    content_ = Pattern(11 * kChunkSize, 31);
    file_ = File(content_, kChunkSize, {8, 9, 10});
    for (uint64_t k = 8; k <= 10; ++k) chunks_[k] = g_.Cluster().ChunkOf(file_, k);
    h_ = g_.HandleOf(file_, Exp::Rw);
    client_ = g_.Client();
  }

  // The eight READs of chunk k in order; what each asked about watched.
  std::vector<Seen> ReadChunk(uint64_t k, const sim::Fid& watched) {
    std::vector<Seen> v;
    for (uint64_t off = 0; off < kChunkSize; off += kPiece) {
      v.push_back(ReadAt(client_.get(), h_, content_, k * kChunkSize + off, watched));
    }
    return v;
  }

  // The fid-map requests of a read-ahead: the READs of chunks 8 and 9 ask for the page of
  // chunks 0 to 9 themselves.
  static std::vector<GetFidMapRequest> ReadAheadFidMaps(const std::vector<Seen>& reads) {
    std::vector<GetFidMapRequest> v;
    for (const Seen& a : reads) {
      for (const GetFidMapRequest& q : a.fidMaps) {
        if (q.chunkindex() != 0) v.push_back(q);
      }
    }
    return v;
  }
  static size_t Sum(const std::vector<Seen>& reads, size_t Seen::*field) {
    size_t n = 0;
    for (const Seen& a : reads) n += a.*field;
    return n;
  }
  static std::vector<uint64_t> GroupScans(const std::vector<Seen>& reads) {
    std::vector<uint64_t> v;
    for (const Seen& a : reads) v.insert(v.end(), a.groupScans.begin(), a.groupScans.end());
    return v;
  }
  static size_t Advices(const std::vector<Seen>& reads) {
    size_t n = 0;
    for (const Seen& a : reads) {
      for (const auto& [g, k] : a.advised) n += k;
    }
    return n;
  }

  std::string content_;
  sim::Fid file_;
  std::map<uint64_t, sim::Fid> chunks_;
  Handle h_;
  std::unique_ptr<NfsRawClient> client_;
};

TEST_F(NextChunkTest, ReadAheadEntersTheNextChunkWithItsFidFromTheCacheOrOneFidMapRequest) {
  // Chunk 8's READs fetched the fids of chunks 0 to 9: read-ahead finds chunk 9's cached and
  // fills (and advises) its one group.
  const std::vector<Seen> in8 = ReadChunk(8, chunks_[9]);
  EXPECT_TRUE(ReadAheadFidMaps(in8).empty());
  EXPECT_EQ(GroupScans(in8), std::vector<uint64_t>{0});
  EXPECT_EQ(Sum(in8, &Seen::locations), 3u) << "chunk 8's fill and first piece, chunk 9's fill";
  EXPECT_EQ(Advices(in8), 16u) << "one per fragment file of its 16 clusters";

  // Chunk 9 was filled ahead: its READs send nothing about it but fragment reads. Its tracker
  // came from the read-ahead, and its first window goes into chunk 10, whose fid is on no
  // cached page: one fid-map request for ten chunks from 10.
  const std::vector<Seen> in9 = ReadChunk(9, chunks_[9]);
  for (const Seen& a : in9) {
    EXPECT_TRUE(a.groupScans.empty() && a.pieceScans == 0 && a.chunkReads == 0);
  }
  const std::vector<GetFidMapRequest> maps = ReadAheadFidMaps(in9);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].chunkindex(), 10u);
  EXPECT_EQ(maps[0].nchunks(), 10u);
  EXPECT_EQ(maps[0].primaryfid().cid(), file_.cid);
  EXPECT_EQ(maps[0].primaryfid().cinum(), file_.cinum);
  const std::vector<Seen> in10 = ReadChunk(10, chunks_[10]);
  // Its READs find their fid and tokens cached; the chunk after it does not exist, so its
  // read-ahead ends without a request.
  for (const Seen& a : in10) EXPECT_TRUE(Quiet(a)) << a.otherText;
}

TEST_F(NextChunkTest, TheNextChunksFillsComeWithTheFidMapAnswer) {
  const std::vector<Seen> in9 = ReadChunk(9, chunks_[10]);
  ASSERT_EQ(ReadAheadFidMaps(in9).size(), 1u);
  EXPECT_EQ(GroupScans(in9), std::vector<uint64_t>{0});
  EXPECT_EQ(Sum(in9, &Seen::locations), 3u) << "chunk 9's fill and first piece, chunk 10's fill";
  EXPECT_EQ(Advices(in9), 16u);
  FidMsg cached;
  bool found = false;
  g_.Q3().OnQueue3([&] {
    NFSFileHandle fh{};
    memcpy(&fh, h_.data(), sizeof fh);
    found = shareway_->GetFidMsg(&fh, 10, &cached);
  });
  ASSERT_TRUE(found) << "the returned fid entered the fid cache";
  EXPECT_TRUE(Is(cached, chunks_[10]));
}

TEST_F(NextChunkTest, AFailedFidMapRequestEndsReadAheadButNotTheRead) {
  const struct {
    const char* name;
    int status;
    int times;
    size_t requests;  // fid-map requests of the read-ahead
    bool filled;      // chunk 10's group scanned
  } cases[] = {
      {"19 once: another replica", 19, 1, 2, true},
      {"a definite status", 2, -1, 1, false},
      {"an internal code as status", 90002, -1, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    NewFile();
    // The first READ of chunk 9 fetches chunks 0 to 9; the failures hit only read-ahead's.
    std::vector<Seen> in9{ReadAt(client_.get(), h_, content_, 9 * kChunkSize, chunks_[10])};
    g_.Cluster().Faults().Add(sim::Fault::On(kFs, GetFidMapProc, sim::FaultAction::kStatus,
                                             k.status, k.times));
    for (uint64_t off = kPiece; off < kChunkSize; off += kPiece) {
      in9.push_back(ReadAt(client_.get(), h_, content_, 9 * kChunkSize + off, chunks_[10]));
    }
    g_.Cluster().Faults().Clear();
    EXPECT_EQ(ReadAheadFidMaps(in9).size(), k.requests);
    EXPECT_EQ(GroupScans(in9).size(), k.filled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qorv::fs::test
