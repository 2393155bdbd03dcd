/*
 * Drives the token cache step by step to pin down what it stores, when it forgets and who holds a
 * call reference. A fill scans one 64-cluster group, a usable scan leads to a locate, and a good
 * locate answer caches the group under file, group and user. The fakes record these calls in
 * scans, locates and advices, so a test can check the state between steps and then answer with a
 * good or damaged reply. Recorded calls must be answered before lookups can hit, and taken off
 * their list before its size is checked again.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "nfsd_tiered/tiered_fixture.h"

namespace qorv::fs::test {
namespace {

using Scan = ScanFileClustersResponse;
using Locs = kelvgateway::GetVcdLocationsResponse;

TEST_F(TieredTest, FillHoldsOneReferenceAndCachesTheGroup) {
  OncRpcContext* c = Call(10);
  // The last argument, true, skips the advice. The cluster only selects its group: 37 / 64 * 64 =
  // 0.
  tokens()->FillTokenInfo(c, &chunk_, 37, true);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].first, 0u);  // the whole group of cluster 37
  EXPECT_EQ(scans[0].count, 64u);
  // One reference is the call's own; the other belongs to the fill and goes back when it ends.
  EXPECT_EQ(c->ref, 2u);
  // A second ask while the fill runs starts nothing.
  tokens()->FillTokenInfo(c, &chunk_, 5, true);
  EXPECT_EQ(scans.size(), 1u);
  EXPECT_EQ(c->ref, 2u);

  AnswerFill(GroupScan(0, "PPPPPPRP"));
  EXPECT_EQ(c->ref, 1u);
  EXPECT_EQ(tokens()->FillsRunning(), 0u);
  // Asks for clusters 7 and 8. Cluster 8 lies past the eight letters of the pattern, whose last
  // letter carries on to the group's end.
  EXPECT_TRUE(tokens()->IsPurged(&chunk_, 7, 2, 10));
  tokens()->FillTokenInfo(c, &chunk_, 63, true);  // cached: nothing to do
  // AnswerFill took the first scan off the list, so an entry here could only come from a new fill.
  EXPECT_TRUE(scans.empty());
}

TEST_F(TieredTest, GetTokenInfoGivesExactlyTheConsecutivePurgedClusters) {
  OncRpcContext* c = Call(10);
  CacheGroup(c, chunk_, 0, "PPPPPPRP");  // cluster 6 resident
  Scan s;
  Locs l;
  // Returns 0 for a hit and 2 for a miss; the arguments after the handle are first cluster, count
  // and uid.
  ASSERT_EQ(tokens()->GetTokenInfo(&chunk_, 7, 2, 10, &s, &l), 0);
  ASSERT_EQ(s.clusters_size(), 2);
  ASSERT_EQ(l.vcdlocationinfo_size(), 2);
  // Location entries exist for purged clusters only: cluster 7's is the cached entry 6.
  EXPECT_EQ(s.clusters(0).idx(), 7u);
  EXPECT_EQ(l.vcdlocationinfo(0).firstfrag().offset(), 7u * 65536);
  EXPECT_EQ(l.vcdlocationinfo(1).firstfrag().offset(), 8u * 65536);
  EXPECT_FALSE(s.hasmore());
  EXPECT_EQ(s.vcdlocationtoken(), "loc-token");
  EXPECT_EQ(s.vcdtokenexpirytime(), 777u);
  EXPECT_EQ(l.accesstokenexpirytime(), 999u);
  ASSERT_EQ(l.stripeletaccesstokens_size(), 2);  // all tokens: indexes stay valid
  EXPECT_EQ(l.stripeletaccesstokens(1), "tok-b");

  // A miss clears both replies.
  const std::tuple<uint64_t, uint32_t, uint32_t> misses[] = {
      {5, 3, 10},               // cluster 6 resident
      {6, 1, 10},               // resident itself
      {62, 3, 10},              // runs past the group's last cluster
      {0, 4, 10},               // more than three
      {0, 0, 10},  {0, 1, 11},  // another user
  };
  // On the first round both replies still hold the hit from above, so the zero sizes show real
  // clearing and not just untouched messages.
  for (const auto& [first, count, uid] : misses) {
    EXPECT_EQ(tokens()->GetTokenInfo(&chunk_, first, count, uid, &s, &l), 2) << first;
    EXPECT_EQ(s.clusters_size(), 0);
    EXPECT_EQ(l.vcdlocationinfo_size(), 0);
    EXPECT_EQ(l.stripeletaccesstokens_size(), 0);
  }
}

// A range is answered from a single cached entry, so 63+2 misses although both of its groups are
// cached and purged there.
TEST_F(TieredTest, IsPurgedStaysInsideOneGroup) {
  OncRpcContext* c = Call(10);
  CacheGroup(c, chunk_, 0, "PPPPPPRP");
  CacheGroup(c, chunk_, 64, "P");
  const std::tuple<uint64_t, uint32_t, uint32_t, bool> cases[] = {
      {0, 2, 10, true},  {62, 2, 10, true}, {63, 2, 10, false},  // 63 and 64: two groups
      {64, 3, 10, true}, {5, 2, 10, false}, {6, 1, 10, false},
      {63, 1, 10, true}, {0, 1, 11, false}, {128, 1, 10, false},  // not cached
  };
  for (const auto& [first, count, uid, want] : cases) {
    EXPECT_EQ(tokens()->IsPurged(&chunk_, first, count, uid), want) << first << "+" << count;
  }
}

TEST_F(TieredTest, EntriesLiveThreeHundredSeconds) {
  OncRpcContext* c = Call(10);
  CacheGroup(c, chunk_, 0, "P");
  // The limit is inclusive: at an age of exactly 300 seconds the entry still answers, at 301 it
  // does not.
  clockNow += 300;
  EXPECT_TRUE(tokens()->IsPurged(&chunk_, 0, 1, 10));
  clockNow += 1;
  EXPECT_FALSE(tokens()->IsPurged(&chunk_, 0, 1, 10));
  Scan s;
  Locs l;
  EXPECT_EQ(tokens()->GetTokenInfo(&chunk_, 0, 1, 10, &s, &l), 2);
  // An expired entry is filled again.
  tokens()->FillTokenInfo(c, &chunk_, 0, true);
  EXPECT_EQ(scans.size(), 1u);
}

// Replies that do not hold together, and failures, cache nothing and give the reference back.
TEST_F(TieredTest, FailedOrDamagedFillsCacheNothing) {
  // A null function leaves that reply undamaged. locateAsked tells whether the scan is good enough
  // for the second call to be made.
  struct Case {
    const char* what;
    void (*damage)(Scan*);
    int scanCode;
    bool locateAsked;
    void (*damageLocs)(Locs*);
    int locCode;
  };
  const Case cases[] = {
      {"scan error", nullptr, 110, false, nullptr, 0},
      {"scan status", [](Scan* s) { s->set_status(13); }, 0, false, nullptr, 0},
      {"hasmore", [](Scan* s) { s->set_hasmore(true); }, 0, false, nullptr, 0},
      {"index gap", [](Scan* s) { s->mutable_clusters(3)->set_idx(4); }, 0, false, nullptr, 0},
      {"no blocks", [](Scan* s) { s->mutable_clusters(2)->clear_brep(); }, 0, false, nullptr, 0},
      {"nine blocks",
       [](Scan* s) {
         // Eight blocks on top of the one already there make nine, while a cluster of 65536 bytes
         // holds only eight of 8192.
         for (int i = 0; i < 8; ++i) s->mutable_clusters(1)->add_brep()->set_clen(10);
       },
       0, false, nullptr, 0},
      {"clen 8193", [](Scan* s) { s->mutable_clusters(0)->mutable_brep(0)->set_clen(8193); }, 0,
       false, nullptr, 0},
      {"nothing purged",
       [](Scan* s) {
         // With no purged cluster there is nothing to locate, so the fill ends after the scan.
         for (auto& cl : *s->mutable_clusters()) cl.set_purged(false);
       },
       0, false, nullptr, 0},
      {"locate error", nullptr, 0, true, nullptr, 110},
      {"locate status", nullptr, 0, true, [](Locs* l) { l->set_status(2); }, 0},
      {"short list", nullptr, 0, true, [](Locs* l) { l->mutable_vcdlocationinfo()->RemoveLast(); },
       0},
  };
  OncRpcContext* c = Call(10);
  for (const Case& k : cases) {
    // Each round depends on the one before: a cached entry or a fill still marked as running would
    // keep this call from starting a scan.
    tokens()->FillTokenInfo(c, &chunk_, 0, true);
    ASSERT_EQ(scans.size(), 1u) << k.what;
    // Copied before the clear, which destroys the element; the callback and its argument are still
    // needed below.
    PendingCall p = scans[0];
    scans.clear();
    *p.scanOut = GroupScan(0, "P");
    if (k.damage != nullptr) k.damage(p.scanOut);
    p.done(p.arg, k.scanCode);
    ASSERT_EQ(locates.size(), k.locateAsked ? 1u : 0u) << k.what;
    if (k.locateAsked) {
      PendingCall q = locates[0];
      locates.clear();
      *q.locOut = LocationsFor(q.scanIn);
      if (k.damageLocs != nullptr) k.damageLocs(q.locOut);
      q.done(q.arg, k.locCode);
    }
    EXPECT_FALSE(tokens()->IsPurged(&chunk_, 0, 1, 10)) << k.what;
    EXPECT_EQ(c->ref, 1u) << k.what;
    EXPECT_EQ(tokens()->FillsRunning(), 0u) << k.what;
    // The key is the file, the group's first cluster and the uid, the same three that separate
    // entries in the cache.
    const FileOffset key{chunk_, 0, 10};
    EXPECT_FALSE(tokens()->FillRunning(key)) << k.what;
  }
}

TEST_F(TieredTest, TwoUsersKeepTwoEntriesAndAWriteDropsBoth) {
  OncRpcContext* a = Call(10);
  OncRpcContext* b = Call(20);
  for (OncRpcContext* c : {a, b}) {
    for (uint64_t g : {0, 64, 128}) CacheGroup(c, chunk_, g, "P");
  }
  const NFSFileHandle other = Fh(3000, 42, 9);
  CacheGroup(a, other, 0, "P");
  for (uint32_t uid : {10u, 20u}) EXPECT_TRUE(tokens()->IsPurged(&chunk_, 70, 1, uid));

  // An empty write drops nothing; user 10 writing clusters 60 to 70 drops groups 0 and 64 of
  // both users.
  tokens()->DropWrittenBytes(&chunk_, 60 * 65536, 0);
  EXPECT_TRUE(tokens()->IsPurged(&chunk_, 60, 1, 20));
  // The last byte written is 60 * 65536 + 10 + 655360 - 1 = 70 * 65536 + 9, so the unaligned start
  // makes the write reach into cluster 70, past the group boundary at 64.
  tokens()->DropWrittenBytes(&chunk_, 60 * 65536 + 10, 10 * 65536);
  for (uint32_t uid : {10u, 20u}) {
    EXPECT_FALSE(tokens()->IsPurged(&chunk_, 0, 1, uid));
    EXPECT_FALSE(tokens()->IsPurged(&chunk_, 70, 1, uid));
    EXPECT_TRUE(tokens()->IsPurged(&chunk_, 128, 1, uid));
  }
  EXPECT_TRUE(tokens()->IsPurged(&other, 0, 1, 10));
  // The dropped groups fill again on the next read.
  tokens()->FillTokenInfo(b, &chunk_, 64, true);
  EXPECT_EQ(scans.size(), 1u);
}

TEST_F(TieredTest, AFillUnderWayWhenAWriteComesCachesNothing) {
  OncRpcContext* c = Call(10);
  tokens()->FillTokenInfo(c, &chunk_, 0, true);
  tokens()->FillTokenInfo(c, &chunk_, 64, true);
  // Cluster 10 lies in group 0, so only the first of the two running fills is spoiled; the fill of
  // group 64 must still be cached.
  tokens()->DropWrittenRange(&chunk_, 10, 10);
  AnswerFill(GroupScan(0, "P"));
  AnswerFill(GroupScan(64, "P"));
  EXPECT_FALSE(tokens()->IsPurged(&chunk_, 10, 1, 10));
  EXPECT_TRUE(tokens()->IsPurged(&chunk_, 64, 1, 10));
  // The spoiled fill gives its reference back just as the successful one does.
  EXPECT_EQ(c->ref, 1u);
}

TEST_F(TieredTest, DisplacedEntriesLeaveTheirGroupLists) {
  // A small cache: entries displaced by newer ones must not be dropped twice by a write.
  std::unique_ptr<VcdTokenCache> small(VcdTokenCache::Create(2));
  ASSERT_NE(small, nullptr);
  // The small cache is separate from tokens() and needs the same fakes, or AnswerFill would find
  // no recorded calls.
  small->SetFillOps({FakeScan, FakeLocate, FakeAdvise});
  OncRpcContext* c = Call(10);
  OncRpcContext* d = Call(20);
  for (OncRpcContext* x : {c, d}) {
    small->FillTokenInfo(x, &chunk_, 0, true);
    AnswerFill(GroupScan(0, "P"));
  }
  // Both places are taken by group 0 of users 10 and 20, and the older entry has to go.
  small->FillTokenInfo(c, &chunk_, 64, true);  // displaces user 10's group 0
  AnswerFill(GroupScan(64, "P"));
  EXPECT_FALSE(small->IsPurged(&chunk_, 0, 1, 10));
  EXPECT_TRUE(small->IsPurged(&chunk_, 0, 1, 20));
  // Covers groups 0 and 64. Group 0's list must now name only user 20's entry, as user 10's was
  // displaced.
  small->DropWrittenRange(&chunk_, 0, 127);
  EXPECT_FALSE(small->IsPurged(&chunk_, 0, 1, 20));
  EXPECT_FALSE(small->IsPurged(&chunk_, 64, 1, 10));
}

TEST_F(TieredTest, AdviceGoesOncePerFragmentFileOverTheUnionOfItsRanges) {
  OncRpcContext* c = Call(10);
  tokens()->FillTokenInfo(c, &chunk_, 0, false);
  // Answered by hand because the locate reply needs fragments spread over chosen files, which
  // LocationsFor would not give.
  PendingCall p = scans[0];
  scans.clear();
  *p.scanOut = GroupScan(0, "PPPR");
  p.done(p.arg, 0);
  PendingCall q = locates[0];
  locates.clear();
  Locs& l = *q.locOut;
  l.set_status(0);
  // Only cid varies between fragments, so it alone tells the fragment files apart.
  auto frag = [](kelvgateway::VcdLocationFragment* f, uint32_t cid, uint64_t off, uint32_t len) {
    f->mutable_fid()->set_cid(cid);
    f->mutable_fid()->set_cinum(1);
    f->mutable_fid()->set_uniq(1);
    f->set_offset(off);
    f->set_length(len);
  };
  auto* e0 = l.add_vcdlocationinfo();
  // Cluster 0 is split over two files: 40000 + 25536 = 65536 bytes.
  frag(e0->mutable_firstfrag(), 600, 65536, 40000);
  frag(e0->mutable_lastfrag(), 700, 0, 25536);
  // Joins e0's part in file 600: 0 to 65536 and 65536 to 105536 become one range of 105536 bytes.
  frag(l.add_vcdlocationinfo()->mutable_firstfrag(), 600, 0, 65536);  // before e0's part
  // File 700 now has 0 to 25536 and 2000000 to 2065536; the single advice spans the gap between
  // them too.
  frag(l.add_vcdlocationinfo()->mutable_firstfrag(), 700, 2000000, 65536);
  q.done(q.arg, 0);

  ASSERT_EQ(advices.size(), 2u);
  const struct {
    uint32_t cid;
    uint64_t offset;
    uint64_t count;
  } want[] = {
      {600, 0, 524288},           // spans 105536 bytes: raised to 512 KiB
      {700, 0, 2000000 + 65536},  // spans more: exactly its range
  };
  for (int i = 0; i < 2; ++i) {
    const AdviseFileRequest& r = advices[i].advice;
    EXPECT_EQ(r.fid().cid(), want[i].cid);
    EXPECT_EQ(r.type(), ADVISE_FILE_WILLNEED);
    EXPECT_EQ(r.offset(), want[i].offset);
    EXPECT_EQ(r.count(), want[i].count);
    EXPECT_EQ(r.creds().uid(), 10u);
    // The handle advised is the fragment file's, but it keeps the cluster ID of the file being
    // read.
    EXPECT_EQ(advices[i].fh.cid, want[i].cid);
    EXPECT_EQ(advices[i].fh.clusterID, chunk_.clusterID);
  }
  // The fill has ended; each advice holds its own reference until it is answered.
  EXPECT_EQ(c->ref, 3u);
  AnswerAll(&advices, 0);
  EXPECT_EQ(c->ref, 1u);
  EXPECT_EQ(tokens()->AdvicesRunning(), 0u);
  // Advised once: asking again with advice sends nothing.
  tokens()->FillTokenInfo(c, &chunk_, 1, false);
  EXPECT_TRUE(advices.empty());
}

TEST_F(TieredTest, AGroupCachedWithoutAdviceIsAdvisedOnceWhenAskedLater) {
  OncRpcContext* c = Call(10);
  CacheGroup(c, chunk_, 0, "PPR");  // skip-advice fill
  EXPECT_TRUE(advices.empty());
  tokens()->FillTokenInfo(c, &chunk_, 0, true);
  EXPECT_TRUE(advices.empty());
  // The group is cached but not yet advised, so this ask sends the advice from the stored
  // locations.
  tokens()->FillTokenInfo(c, &chunk_, 0, false);
  ASSERT_EQ(advices.size(), 1u);  // both clusters' fragments lie in one file
  EXPECT_EQ(advices[0].advice.offset(), 0u);
  // Two clusters make 131072 bytes, which is raised to the minimum of 524288.
  EXPECT_EQ(advices[0].advice.count(), 524288u);
  AnswerAll(&advices, 5);  // a failed advice only logs
  EXPECT_EQ(c->ref, 1u);
  // The failed advice still counts as given, so it is not sent again.
  tokens()->FillTokenInfo(c, &chunk_, 0, false);
  EXPECT_TRUE(advices.empty());
}

}  // namespace
}  // namespace qorv::fs::test
