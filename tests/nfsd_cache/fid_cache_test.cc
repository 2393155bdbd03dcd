// The chunk-fid caches: how a range is cut into pieces, the pages of a file's holder, the
// holder's lifetime, the WRITE bookkeeping and the requests in flight.
#include <gtest/gtest.h>

#include <vector>

#include "fs/nfsd/RequestHandles.h"
#include "nfsd_cache/shareway_fixture.h"

namespace qorv::fs {
namespace {

using FidCacheTest = test::SharewayTest;

// The cid is what tells fids apart in these tests; the fixed uniq keeps even Fid(n) with a small n
// distinct from an all-zero fid.
FidMsg Fid(uint32_t cid, uint32_t cinum = 1) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(3);
  return f;
}

// Holds the comparable part of a ChunkInfo. A chunk of -1 stands for the primary fid.
struct Piece {
  int64_t chunk;
  FidStatus status;
  uint64_t offset;
  uint32_t count;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const ChunkInfo* c, int n) {
  std::vector<Piece> v;
  for (int i = 0; i < n; ++i) v.push_back({c[i].chunkIndex, c[i].fidSet, c[i].cOffset, c[i].cCount});
  return v;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Piece;
// otherwise a mismatch is printed as raw bytes.
void PrintTo(const Piece& p, std::ostream* os) {
  *os << "{" << p.chunk << "," << int{p.status} << "," << p.offset << "," << p.count << "}";
}

TEST_F(FidCacheTest, RangesAreCutAlongChunksAndThePrimaryFid) {
  const NFSFileHandle fh = Fh(500, 1);
  // Offsets are relative to the chunk, except in the primary fid. In the third case 100000 lies
  // 34464 into chunk 1, leaving 31072 bytes there; chunk 2 takes 65536 and chunk 3 the last 34464.
  // In the fourth, the primary fid covers all of chunk 0, so the next piece is chunk 1, and the
  // final 100 bytes are left uncovered.
  const struct {
    uint64_t offset;
    uint32_t count;
    uint64_t chunksize;
    bool primary;
    std::vector<Piece> want;
    uint8_t found;
  } cases[] = {
      // 8192 bytes at 61440 of a file keeping 64 KiB in its primary fid.
      {61440, 8192, 268435456, true, {{-1, FidSet, 61440, 4096}, {0, FidNotSet, 65536, 4096}}, 1},
      {61440, 8192, 268435456, false, {{0, FidNotSet, 61440, 8192}}, 0},
      {100000, 131072, 65536, false,
       {{1, FidNotSet, 34464, 31072}, {2, FidNotSet, 0, 65536}, {3, FidNotSet, 0, 34464}}, 0},
      {0, 131072 + 65536 + 100, 65536, true,  // stops at three pieces
       {{-1, FidSet, 0, 65536}, {1, FidNotSet, 0, 65536}, {2, FidNotSet, 0, 65536}}, 1},
      {70000, 5000, 0, true, {{0, FidNotSet, 70000, 5000}}, 0},  // no chunks: one piece
  };
  for (const auto& c : cases) {
    ChunkInfo ci[3];
    // Starts at a value no case expects, so the call must write the count even when it is 0.
    uint8_t found = 99;
    const int n = sw_->GetFids(&fh, c.offset, c.count, c.chunksize, ci, 3, &found, c.primary,
                               false);
    EXPECT_EQ(Pieces(ci, n), c.want) << c.offset << "+" << c.count;
    EXPECT_EQ(found, c.found) << c.offset << "+" << c.count;
  }

  // With data in the primary fid the range is cut at 65536: 60000 to 65536 is 5536 bytes and the
  // remaining 4464 follow. Without it there is no boundary and one piece is enough.
  const struct {
    uint64_t offset;
    uint32_t count;
    bool primary;
    std::vector<Piece> want;
  } primaryOnly[] = {
      {1000, 4096, true, {{-1, FidSet, 1000, 4096}}},
      {60000, 10000, true, {{-1, FidSet, 60000, 5536}, {-1, FidSet, 65536, 4464}}},
      {60000, 10000, false, {{-1, FidSet, 60000, 10000}}},
  };
  for (const auto& c : primaryOnly) {
    ChunkInfo ci[3];
    const int n = Shareway::PopulatePrimaryFidChunkInfos(c.offset, c.count, c.primary, ci, 3);
    EXPECT_EQ(Pieces(ci, n), c.want) << c.offset << "+" << c.count;
  }
}

TEST_F(FidCacheTest, PagesOfTenAndTheFiveNewest) {
  const NFSFileHandle fh = Fh(500, 2);
  // Each chunk opens its own page, since pages start at multiples of ten: 0, 10 and 20.
  for (int64_t chunk : {7, 13, 27}) sw_->InsertFid(&fh, chunk, Fid(600 + chunk));
  FidMsg out;
  for (int64_t chunk : {7, 13, 27}) {
    ASSERT_TRUE(sw_->GetFidMsg(&fh, chunk, &out)) << chunk;
    EXPECT_EQ(out.cid(), 600 + chunk);
  }
  // True means that a page covers the chunk, not that its fid is known; callers must look at the
  // fid for zero.
  ASSERT_TRUE(sw_->GetFidMsg(&fh, 19, &out));  // covered by the page 10-19, no chunk yet
  EXPECT_EQ(out.cid(), 0u);
  EXPECT_FALSE(sw_->GetFidMsg(&fh, 30, &out));  // three pages: 0-9, 10-19, 20-29

  // These open pages 30, 40 and 50. A holder keeps five, so the page with chunk 7 is pushed out.
  for (int64_t chunk : {35, 45, 55}) sw_->InsertFid(&fh, chunk, Fid(600 + chunk));
  EXPECT_FALSE(sw_->GetFidMsg(&fh, 7, &out));  // six pages: the oldest went
  for (int64_t chunk : {13, 27, 35, 45, 55}) EXPECT_TRUE(sw_->GetFidMsg(&fh, chunk, &out));

  // A page from a reply for 10-19 replaces the held one.
  GetFidMapResponse reply;
  reply.set_status(0);
  // Entry i of the reply belongs to chunk 10 + i, so chunk 13 must read 903 and chunk 19, the last
  // one of the page, 909.
  for (int i = 0; i < 12; ++i) *reply.add_fid() = Fid(900 + i);  // more than ten: ten are used
  FidMap* page = sw_->CreateNewFidPage(reply, 10);
  ASSERT_NE(page, nullptr);
  sw_->AddFid(&fh, page);
  ASSERT_TRUE(sw_->GetFidMsg(&fh, 13, &out));
  EXPECT_EQ(out.cid(), 903u);
  ASSERT_TRUE(sw_->GetFidMsg(&fh, 19, &out));
  EXPECT_EQ(out.cid(), 909u);
  EXPECT_TRUE(sw_->GetFidMsg(&fh, 27, &out));  // one page per range, nothing else dropped
}

TEST_F(FidCacheTest, AZeroFidEndsAReadButNotAWrite) {
  const NFSFileHandle fh = Fh(500, 3);
  // A zero fid stored in a page differs from a chunk without a page: it says the chunk has no
  // container yet.
  sw_->InsertFid(&fh, 12, FidMsg());
  sw_->InsertFid(&fh, 13, Fid(77));
  const uint64_t chunk = 65536;
  for (bool write : {false, true}) {
    ChunkInfo ci[3];
    uint8_t found = 0;
    const int n = sw_->GetFids(&fh, 12 * chunk, 2 * chunk, chunk, ci, 3, &found, false, write);
    ASSERT_EQ(n, 2);
    // A read can treat the chunk as empty, whereas a write still needs a fid for it. Neither
    // counts as found, so only chunk 13 makes up the 1 below.
    EXPECT_EQ(ci[0].fidSet, write ? FidNotSet : FidEmpty);
    EXPECT_EQ(ci[1].fidSet, FidSet);
    EXPECT_EQ(ci[1].fid.cid(), 77u);
    EXPECT_EQ(found, 1);
  }
}

TEST_F(FidCacheTest, HoldersLiveSixtySecondsAndStartOver) {
  const NFSFileHandle fh = Fh(500, 4);
  // Without a holder there is nothing to count in, so 0 is returned; real ids start at 1.
  EXPECT_EQ(sw_->IncrementWriteReqId(&fh), 0u);
  EXPECT_TRUE(sw_->NeedsMtimeUpdate(&fh, 0));  // no holder: always

  sw_->InsertFid(&fh, 0, Fid(1));
  const uint32_t first = sw_->IncrementWriteReqId(&fh);
  const uint32_t second = sw_->IncrementWriteReqId(&fh);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // A true answer also records the request id and the time, which is what the next calls are
  // measured against.
  EXPECT_TRUE(sw_->NeedsMtimeUpdate(&fh, first));
  test::clockNow += 1;
  EXPECT_FALSE(sw_->NeedsMtimeUpdate(&fh, second));  // within two seconds
  // Three seconds have now passed, so time no longer holds an update back. Id 1 still fails
  // because it equals the recorded id, while id 2 passes and is recorded in turn.
  test::clockNow += 2;
  EXPECT_FALSE(sw_->NeedsMtimeUpdate(&fh, first));   // not above the recorded request
  EXPECT_TRUE(sw_->NeedsMtimeUpdate(&fh, second));
  // After this, id 9 is refused for being below 10, although the two seconds are over again.
  sw_->SetTimeUpdatedWriteReqId(&fh, 10);
  test::clockNow += 3;
  EXPECT_FALSE(sw_->NeedsMtimeUpdate(&fh, 9));

  // That makes 66 seconds since the insert, with several calls in between.
  test::clockNow += 60;  // use never renewed the holder
  FidMsg out;
  EXPECT_FALSE(sw_->GetFidMsg(&fh, 0, &out));
  EXPECT_EQ(sw_->IncrementWriteReqId(&fh), 0u);
  sw_->InsertFid(&fh, 3, Fid(5));  // a fresh holder: ids and pages start over
  EXPECT_EQ(sw_->IncrementWriteReqId(&fh), 1u);
  // Chunk 0 is covered by the new page for 0-9 but reads zero, which shows that the fid inserted
  // before the expiry did not survive.
  ASSERT_TRUE(sw_->GetFidMsg(&fh, 0, &out));
  EXPECT_EQ(out.cid(), 0u);

  sw_->RemoveFid(&fh);
  EXPECT_FALSE(sw_->GetFidMsg(&fh, 3, &out));
  EXPECT_EQ(sw_->IncrementWriteReqId(&fh), 0u);
}

TEST_F(FidCacheTest, EqualRequestsInFlightShareOneEntry) {
  FidMapReq tmpl;
  tmpl.handle = Fh(500, 5);
  tmpl.chunkindex = 20;
  tmpl.nchunks = 10;
  GetFidMapRequestHandle* first = GetFidMapRequestHandle::AllocObject(GetFidMapRequestProcId);
  GetFidMapRequestHandle* second = GetFidMapRequestHandle::AllocObject(GetFidMapRequestProcId);
  EXPECT_EQ(sw_->GetFidMapReq(tmpl), nullptr);
  // The request is copied, so the template may be reused or changed afterwards; the entry in
  // flight is a different object, as checked below.
  ASSERT_TRUE(sw_->CopyAndAddReq(tmpl, first));

  FidMapReq probe = tmpl;  // another object, an equal request (the flags never count)
  probe.handle.flags = F_QorvTable;
  FidMapReq* inFlight = sw_->GetFidMapReq(probe);
  ASSERT_NE(inFlight, nullptr);
  EXPECT_NE(inFlight, &tmpl);
  EXPECT_EQ(first->fReq, inFlight);
  // A later caller is appended behind the first: the head stays, next links the two and the tail
  // moves.
  inFlight->AddCaller(second);
  EXPECT_EQ(inFlight->callers_, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(inFlight->tail_, second);
  // The number of chunks is part of the identity, so a shorter request for the same range does not
  // share the entry.
  probe.nchunks = 9;
  EXPECT_EQ(sw_->GetFidMapReq(probe), nullptr);

  // Removing the entry ends the sharing; the two caller handles are freed separately by the test.
  sw_->RemoveFidMapReq(inFlight);
  EXPECT_EQ(sw_->GetFidMapReq(tmpl), nullptr);
  GetFidMapRequestHandle::FreeObject(second);
  GetFidMapRequestHandle::FreeObject(first);
}

}  // namespace
}  // namespace qorv::fs
