// READ of tiered files through libnfs against the simulated file servers and tiering gateway:
// files whose clusters the test moves to the tier, reads in 128 KiB pieces, the detached fills
// waited for, and the peers' record of what was asked.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "nfsd_attrfiles/attrfile_gateway.h"

namespace qorv::fs::test {

inline constexpr uint32_t kFs = 28;
inline constexpr uint32_t kGw = 38;
inline constexpr uint32_t kPiece = 131072;

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Runs of repeated bytes so the compressors shrink the blocks, with a varying tail.
    s[i] = static_cast<char>((i / 61) * 13 + seed + (i % 7 == 0 ? i : 0));
  }
  return s;
}

// Waits (polls 10 ms apart) until the detached token fills and their advice have ended;
// false when some are still running.
inline bool TokenWorkEnded(SpecialGateway& g, int polls = 1000) {
  bool busy = true;
  for (int i = 0; i < polls && busy; ++i) {
    g.Q3().OnQueue3([&] {
      busy = shareway_->vcdTokenCache_->FillsRunning() != 0 ||
             shareway_->vcdTokenCache_->AdvicesRunning() != 0;
    });
    if (busy) usleep(10000);
  }
  return !busy;
}

class TieredReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    vol_ = g_.AddTierVolume("tr");
  }
  void TearDown() override {
    WaitFills();
    g_.ExpectIdle();
  }

  // A file of content whose chunk-0 clusters first..first+count-1 are in the tier.
  sim::Fid Tiered(const std::string& content, uint64_t first, int count,
                  const sim::PurgeOptions& o = {}) {
    static int k = 0;
    const sim::Fid f =
        g_.Cluster().MakeFile(vol_, "f" + std::to_string(++k), content, 0666, 0, 0);
    EXPECT_EQ(g_.Cluster().Purge(f, 0, first, count, o), count);
    chunk_ = g_.Cluster().ChunkOf(f, 0);
    return f;
  }

  // The whole file read in 128 KiB READs.
  std::string ReadAll(const Handle& h, size_t size, const NfsIdentity& id = {}) {
    auto c = g_.Client(id);
    std::string out;
    for (uint64_t off = 0; off < size;) {
      const ReadReply r = c->Read(h, off, kPiece);
      EXPECT_EQ(r.rpcError, "");
      EXPECT_EQ(r.status, 0) << "at " << off;
      if (r.status != 0 || r.count == 0) break;
      out += r.data;
      off += r.count;
    }
    return out;
  }

  // Waits for the detached token fills and their advice to end.
  void WaitFills() {
    EXPECT_TRUE(TokenWorkEnded(g_, 500)) << "a token fill or an advice did not end";
  }

  std::vector<sim::Request> Asked(uint32_t program, int proc) {
    return g_.Cluster().Record().Find({"", program, proc});
  }
  // File-server reads (procedure 122) of the chunk fid, and of the tier's fragment files.
  size_t ChunkReads() { return ReadsOf(true); }
  size_t FragmentReads() { return ReadsOf(false); }
  size_t ReadsOf(bool chunk) {
    size_t n = 0;
    for (const sim::Request& r : Asked(kFs, FileReadMCProc)) {
      ReadFileRequest q;
      if (!r.As(&q)) continue;
      const bool isChunk = q.fid().cid() == chunk_.cid && q.fid().cinum() == chunk_.cinum &&
                           q.fid().uniq() == chunk_.uniq;
      if (isChunk == chunk) ++n;
    }
    return n;
  }

  SpecialGateway& g_ = SpecialGateway::Get();
  sim::Fid vol_;
  sim::Fid chunk_;
};

}  // namespace qorv::fs::test
