// The lookup attribute caches: the two-second answers of a listing, the modification-time
// record that keeps older attributes out, re-listing, table entries, the caller rule, and a
// randomised run against a model that checks the two caches stay in step and never answer
// with anything but the latest record.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "nfsd_cache/shareway_fixture.h"

namespace qorv::fs {
namespace {

// The helpers agree on one identity scheme: Ent lists children of container 77 with uniq 1, and
// ByHandle builds its handle from the same numbers plus the parent's cluster id. A test that
// departs from either half would miss the cache for the wrong reason.
class AttrInfoCacheTest : public test::SharewayTest {
 protected:
  // Size and modification time are the values the tests vary: the size shows which version of a
  // record was answered, and the time decides whether the attributes are admitted against a
  // modification-time record.
  static ReaddirEnt Ent(const std::string& name, uint32_t cinum, uint32_t mtimeSec,
                        uint32_t husec = 0, uint64_t size = 0, FileType type = FTRegular) {
    ReaddirEnt e;
    e.set_name(name);
    e.mutable_node()->set_cid(77);
    e.mutable_node()->set_cinum(cinum);
    e.mutable_node()->set_uniq(1);
    AttrMsg* a = e.mutable_attr();
    a->set_type(type);
    a->set_size(size);
    a->mutable_mtime()->set_sec(mtimeSec);
    a->mutable_mtime()->set_husec(husec);
    return e;
  }
  // The group order is kept as given, because a caller with the same groups in another order
  // counts as a different caller. The client address is fixed, so uid and groups are all that
  // differs between two callers.
  static CredentialsMsg Creds(uint32_t uid, std::initializer_list<uint32_t> gids) {
    CredentialsMsg c;
    c.set_uid(uid);
    for (uint32_t g : gids) c.add_gids(g);
    c.set_clientip(0x7f000001);
    return c;
  }
  static AttrMtime Mtime(uint32_t sec, uint32_t husec) {
    AttrMtime m;
    m.mtime.set_sec(sec);
    m.mtime.set_husec(husec);
    return m;
  }
  // The parent and name go in without a handle here, while ByHandle passes a handle alone. The two
  // paths reach the same record but differ in one rule: a standing modification-time record blocks
  // only the handle path.
  AttrInfo* ByName(const char* name, const CredentialsMsg& who) {
    return sw_->CheckAttrInfoCache(&parent_, name, nullptr, who);
  }
  AttrInfo* ByHandle(uint32_t cinum, const CredentialsMsg& who) {
    const NFSFileHandle fh = Fh(77, cinum, 1, parent_.clusterID);
    return sw_->CheckAttrInfoCache(nullptr, nullptr, &fh, who);
  }

  // Both caches hold the same records, each under keys that point into the record itself.
  void ExpectInStep() {
    // Comparing sets of record pointers, rather than entry counts, proves that the very same
    // records sit in both caches. An ASSERT here leaves only this function, so a caller that must
    // stop on failure has to wrap the call.
    std::set<AttrInfo*> byHandle, byName;
    HashTableIterator it;
    const NFSFileHandle* hk;
    const LookupParams* nk;
    AttrInfo* v;
    sw_->fhAttrCache_->InitIterator(&it);
    while (sw_->fhAttrCache_->GetNextKeyValue(&it, &hk, &v)) {
      // This compares addresses, not contents. A key equal in value but stored in another record
      // would pass a lookup today and dangle once that other record went away.
      ASSERT_EQ(hk, &v->child_);
      byHandle.insert(v);
    }
    sw_->fhNameAttrCache_->InitIterator(&it);
    while (sw_->fhNameAttrCache_->GetNextKeyValue(&it, &nk, &v)) {
      ASSERT_EQ(nk, &v->lParams_);
      // The name inside the key is compared as a pointer too, so it must be the record's own
      // buffer and not the caller's string, which may be gone after the call.
      ASSERT_EQ(nk->childName_, v->name_);
      byName.insert(v);
    }
    ASSERT_EQ(byHandle, byName);
  }

  NFSFileHandle parent_ = Fh(77, 2, 1);
  CredentialsMsg alice_ = Creds(1000, {1000, 27});
};

TEST_F(AttrInfoCacheTest, AListingAnswersForTwoSeconds) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("a", 10, 500, 0, 42), alice_);
  AttrInfo* rec = ByName("a", alice_);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->childAttr_.size(), 42u);
  // The same pointer by name and by handle shows that one record serves both caches, so a change
  // made through one path is seen through the other.
  EXPECT_EQ(ByHandle(10, alice_), rec);
  EXPECT_EQ(rec->child_.clusterID, parent_.clusterID);
  EXPECT_EQ(rec->child_.flags, 0);
  // The limit is inclusive: a record listed at T still answers at T+2 and is gone at T+3.
  test::clockNow += 2;
  EXPECT_EQ(ByName("a", alice_), rec);
  test::clockNow += 1;
  EXPECT_EQ(ByName("a", alice_), nullptr);
  EXPECT_EQ(ByHandle(10, alice_), nullptr);
  ExpectInStep();
}

TEST_F(AttrInfoCacheTest, DotNamesAndOversizedListingsAreNotCached) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent(".", 2, 1), alice_);
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("..", 1, 1), alice_);
  EXPECT_EQ(ByName(".", alice_), nullptr);
  EXPECT_EQ(ByName("..", alice_), nullptr);
  EXPECT_EQ(ByHandle(2, alice_), nullptr);

  // One name is exactly at the limit and the other one byte over it, so an off-by-one in the
  // length check fails one of the two expectations below.
  const std::string longest(MaxCachedNameLen, 'x'), tooLong(MaxCachedNameLen + 1, 'y');
  sw_->CacheAttrInfo(&parent_, nullptr, Ent(longest, 20, 1), alice_);
  sw_->CacheAttrInfo(&parent_, nullptr, Ent(tooLong, 21, 1), alice_);
  EXPECT_NE(ByName(longest.c_str(), alice_), nullptr);
  EXPECT_EQ(ByName(tooLong.c_str(), alice_), nullptr);
  CredentialsMsg many = Creds(5, {});
  // The <= makes this MaxCachedGids + 1 groups, the smallest list that is refused. The lookup
  // below uses the same credentials, so its miss cannot come from the caller rule.
  for (uint32_t g = 0; g <= MaxCachedGids; ++g) many.add_gids(g);
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("g", 22, 1), many);
  EXPECT_EQ(ByHandle(22, many), nullptr);
  ExpectInStep();
}

TEST_F(AttrInfoCacheTest, AModificationTimeRecordKeepsOlderAttributesOut) {
  sw_->CacheAttrMtime(nullptr, Mtime(1, 1));  // no handle: nothing
  // The cluster id must be the parent's, since that is what a listed child receives; with another
  // one the record would guard a different file.
  const NFSFileHandle child = Fh(77, 30, 1, parent_.clusterID);
  sw_->CacheAttrMtime(&child, Mtime(100, 5));
  // The seconds are equal and 4 is below 5, so the fraction alone makes this entry older. Refusal
  // means that nothing is stored, under the name or the handle.
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("f", 30, 100, 4), alice_);  // older
  EXPECT_EQ(ByName("f", alice_), nullptr);
  EXPECT_EQ(ByHandle(30, alice_), nullptr);

  sw_->CacheAttrInfo(&parent_, nullptr, Ent("f", 30, 100, 5, 7), alice_);  // as new: admitted
  ASSERT_NE(ByHandle(30, alice_), nullptr);  // and the record is gone
  EXPECT_EQ(ByName("f", alice_)->childAttr_.size(), 7u);

  // The cached attributes date from 100.5 and the new record from 200, so the cached ones are now
  // known to be out of date.
  sw_->CacheAttrMtime(&child, Mtime(200, 0));
  EXPECT_EQ(ByHandle(30, alice_), nullptr);        // GETATTR: not while the record stands
  EXPECT_NE(ByName("f", alice_), nullptr);         // LOOKUP by name does not consult it
  AttrMsg older = Ent("f", 30, 199).attr();
  older.set_size(99);
  sw_->UpdateCachedAttr(&child, older);            // ignored
  EXPECT_EQ(ByName("f", alice_)->childAttr_.size(), 7u);
  // 201 is not below 200, so the size becomes 8 and the record goes. That is why the handle
  // lookup, blocked a moment ago, answers again.
  AttrMsg newer = Ent("f", 30, 201).attr();
  newer.set_size(8);
  sw_->UpdateCachedAttr(&child, newer);            // admitted, record dropped
  EXPECT_EQ(ByHandle(30, alice_)->childAttr_.size(), 8u);

  // A record lapses after 300 seconds.
  const NFSFileHandle other = Fh(77, 31, 1, parent_.clusterID);
  sw_->CacheAttrMtime(&other, Mtime(500, 0));
  // One second past the lifetime. The entry listed next has time 400, below the recorded 500, so
  // it can only be admitted because the record has lapsed.
  test::clockNow += 301;
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("g", 31, 400), alice_);
  EXPECT_NE(ByHandle(31, alice_), nullptr);
  ExpectInStep();
}

TEST_F(AttrInfoCacheTest, RelistingReplacesTheRecordInBothCaches) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("a", 40, 1), alice_);
  // The name is the clash here: the record for 40 must leave the handle cache as well, or file 40
  // would still be answered from a record whose name now belongs to 41.
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("a", 41, 1), alice_);  // "a" now names another file
  ASSERT_NE(ByName("a", alice_), nullptr);
  EXPECT_EQ(ByName("a", alice_)->child_.cinum, 41u);
  EXPECT_EQ(ByHandle(40, alice_), nullptr);
  EXPECT_NE(ByHandle(41, alice_), nullptr);

  // Now the handle is the clash: 41 is already cached as "a", so that name has to go along with
  // the old record.
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("b", 41, 1), alice_);  // and was renamed
  EXPECT_EQ(ByName("a", alice_), nullptr);
  EXPECT_EQ(ByName("b", alice_), ByHandle(41, alice_));
  ExpectInStep();
}

TEST_F(AttrInfoCacheTest, TableEntriesCarryTheTableFlag) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("t", 50, 1, 0, 0, FTKvstore), alice_);
  AttrInfo* rec = ByName("t", alice_);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->child_.flags, F_QorvTable);
  ReaddirEnt bare = Ent("n", 51, 1);
  // An entry without attributes is still cached. It gets no table flag, and its type stays unset
  // rather than turning into a default that looks like real data.
  bare.clear_attr();
  sw_->CacheAttrMtime(nullptr, Mtime(0, 0));
  sw_->CacheAttrInfo(&parent_, nullptr, bare, alice_);
  ASSERT_NE(ByName("n", alice_), nullptr);
  EXPECT_EQ(ByName("n", alice_)->child_.flags, 0);
  EXPECT_FALSE(ByName("n", alice_)->childAttr_.has_type());
}

// Attributes seen with one caller's rights are never shown to another.
TEST_F(AttrInfoCacheTest, OnlyTheListingsCallerIsAnswered) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("s", 60, 1), alice_);
  // A match needs the same uid and the same groups in the same order. Fewer groups, more groups, a
  // swapped order and even uid 0 all miss, by name and by handle alike.
  const struct {
    CredentialsMsg who;
    bool answered;
  } cases[] = {
      {Creds(1000, {1000, 27}), true},
      {Creds(1001, {1000, 27}), false},
      {Creds(1000, {1000}), false},
      {Creds(1000, {27, 1000}), false},
      {Creds(1000, {1000, 27, 4}), false},
      {Creds(0, {0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ByName("s", c.who) != nullptr, c.answered) << c.who.uid();
    EXPECT_EQ(ByHandle(60, c.who) != nullptr, c.answered) << c.who.uid();
  }
}

TEST_F(AttrInfoCacheTest, UpdatesKeepTheLifetimeAndRemovalsTakeBoth) {
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("u", 70, 1, 0, 1), alice_);
  // Listed at T, the record is updated at T+2, its last valid second. If an update restarted the
  // two seconds, the lookup at T+3 below would still answer.
  test::clockNow += 2;
  const NFSFileHandle child = Fh(77, 70, 1, parent_.clusterID);
  AttrMsg fresh = Ent("u", 70, 2).attr();
  fresh.set_size(5);
  sw_->UpdateCachedAttr(&child, fresh);
  EXPECT_EQ(ByName("u", alice_)->childAttr_.size(), 5u);
  test::clockNow += 1;
  EXPECT_EQ(ByName("u", alice_), nullptr);  // the update did not extend the record

  sw_->CacheAttrInfo(&parent_, nullptr, Ent("v", 71, 1), alice_);
  sw_->CacheAttrInfo(&parent_, nullptr, Ent("w", 72, 1), alice_);
  // Each removal uses one path and is checked through the other, so a removal that cleaned only
  // its own cache would show.
  sw_->RemoveCachedAttrInfo(&parent_, "v", nullptr);
  EXPECT_EQ(ByHandle(71, alice_), nullptr);
  const NFSFileHandle w = Fh(77, 72, 1, parent_.clusterID);
  sw_->RemoveCachedAttrInfo(nullptr, nullptr, &w);
  EXPECT_EQ(ByName("w", alice_), nullptr);
  // Removing a name that was never listed must leave both caches as they were.
  sw_->RemoveCachedAttrInfo(&parent_, "never", nullptr);
  ExpectInStep();
}

// Random listings, updates, removals, modification-time records and clock steps over more
// children than the caches hold. After every step the caches are in step, and whatever they
// answer is the model's latest record for that name or handle, never an older or another one;
// an answer the model says has expired or is blocked must be absent.
TEST_F(AttrInfoCacheTest, RandomisedRunStaysInStepWithAModel) {
  // The model keeps a copy of each record in byName and in byChild, so every change has to be made
  // to both maps, just as the real caches must stay in step.
  struct Rec {
    uint32_t parent, child;
    std::string name;
    uint64_t size;
    time_t expires;
  };
  // The run uses a husec of 0 throughout, so order is simply the seconds times 10000; sec 1005
  // gives 10050000.
  struct Mt {
    int64_t order;
    time_t expires;
  };
  // Three parents with 900 names make 2700 possible names for 3000 children, so names and handles
  // clash often and both kinds of replacement are exercised.
  constexpr uint32_t kParents = 3, kNames = 900, kChildren = 3000, kMtimeChildren = 500;
  std::map<std::pair<uint32_t, std::string>, Rec> byName;
  std::map<uint32_t, Rec> byChild;
  std::map<uint32_t, Mt> mtimes;
  std::mt19937 rng(16);
  uint64_t version = 0;
  // Parents are numbered from 1000000 and children stay below 3000, so a parent's handle never
  // doubles as a child's.
  const auto parentFh = [](uint32_t p) { return Fh(77, 1000000 + p, 1); };
  const auto childFh = [](uint32_t c) { return Fh(77, c, 1, 0x9ad3dc00); };
  // The comparison is strict, so attributes exactly as new as the record are let in. A record
  // still counts during the second in which it expires.
  const auto blocked = [&](uint32_t c, int64_t order) {
    auto m = mtimes.find(c);
    return m != mtimes.end() && m->second.expires >= test::clockNow && order < m->second.order;
  };
  // Admission has a side effect: the record is erased, whether it had lapsed or was merely not
  // newer. Later handle lookups for that child are then no longer blocked.
  const auto admit = [&](uint32_t c, int64_t order) {  // false: kept out
    if (blocked(c, order)) return false;
    mtimes.erase(c);
    return true;
  };
  const auto drop = [&](uint32_t c) {
    auto it = byChild.find(c);
    if (it == byChild.end()) return;
    // The name entry goes first, because its key is read through the iterator that the next line
    // invalidates.
    byName.erase({it->second.parent, it->second.name});
    byChild.erase(it);
  };

  for (int step = 0; step < 30000; ++step) {
    const uint32_t p = rng() % kParents;
    const std::string name = "n" + std::to_string(rng() % kNames);
    const uint32_t c = rng() % kChildren;
    const NFSFileHandle pfh = parentFh(p), cfh = childFh(c);
    const uint32_t sec = 1000 + rng() % 20;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {  // a listed entry
        // The version doubles as the file size, so each write is unique and an answer from an
        // older record is recognised by its size alone.
        ++version;
        sw_->CacheAttrInfo(&pfh, nullptr, Ent(name, c, sec, 0, version), alice_);
        // A refused listing changes nothing, so the model must leave before it drops the old
        // records for this child or this name.
        if (!admit(c, int64_t{sec} * 10000)) break;
        // The child may be cached under another name, and the name may belong to another child;
        // both old records must go. The name is looked up only after the first drop, since that
        // may already have removed it.
        drop(c);
        auto old = byName.find({p, name});
        if (old != byName.end()) drop(old->second.child);
        const Rec r{p, c, name, version, test::clockNow + 2};
        byName[{p, name}] = r;
        byChild[c] = r;
        AttrInfo* got = sw_->CheckAttrInfoCache(&pfh, name.c_str(), nullptr, alice_);
        ASSERT_NE(got, nullptr) << "step " << step;  // just listed: present
        ASSERT_EQ(got->childAttr_.size(), version);
        break;
      }
      case 3: {  // an operation's reply attributes
        ++version;
        AttrMsg a = Ent(name, c, sec).attr();
        a.set_size(version);
        sw_->UpdateCachedAttr(&cfh, a);
        if (!admit(c, int64_t{sec} * 10000)) break;
        auto it = byChild.find(c);
        // An expired record is not revived by an update. For a live one only the size changes, and
        // the expiry time is left alone.
        if (it != byChild.end() && it->second.expires >= test::clockNow) {
          it->second.size = version;
          byName[{it->second.parent, it->second.name}].size = version;
        }
        break;
      }
      case 4:
        if (rng() % 2 == 0) {
          sw_->RemoveCachedAttrInfo(nullptr, nullptr, &cfh);
          drop(c);
        } else {
          sw_->RemoveCachedAttrInfo(&pfh, name.c_str(), nullptr);
          auto it = byName.find({p, name});
          if (it != byName.end()) drop(it->second.child);
        }
        break;
      case 5: {  // the server pushed a modification time (a few files only: never displaced)
        const uint32_t mc = c % kMtimeChildren;
        const NFSFileHandle mfh = childFh(mc);
        sw_->CacheAttrMtime(&mfh, Mtime(sec, 0));
        auto m = mtimes.find(mc);
        const int64_t order = int64_t{sec} * 10000;
        // An older push lowers the recorded time without renewing it: with 1010 on record, a push
        // of 1005 stores 10050000 and keeps the old expiry. An equal or newer push starts another
        // 300 seconds.
        if (m != mtimes.end() && m->second.expires >= test::clockNow && order < m->second.order) {
          m->second.order = order;  // recorded, lifetime goes on
        } else {
          mtimes[mc] = {order, test::clockNow + 300};
        }
        break;
      }
      case 6:
        test::clockNow += rng() % 2;
        break;
      default: {  // LOOKUP by name, then GETATTR by handle
        AttrInfo* got = sw_->CheckAttrInfoCache(&pfh, name.c_str(), nullptr, alice_);
        auto it = byName.find({p, name});
        if (it == byName.end() || it->second.expires < test::clockNow) {
          ASSERT_EQ(got, nullptr) << "step " << step;
        } else if (got != nullptr) {
          ASSERT_EQ(got->child_.cinum, it->second.child) << "step " << step;
          ASSERT_EQ(got->childAttr_.size(), it->second.size) << "step " << step;
        }
        AttrInfo* byFh = sw_->CheckAttrInfoCache(nullptr, nullptr, &cfh, alice_);
        auto ct = byChild.find(c);
        const auto mt = mtimes.find(c);
        // Any standing record blocks the handle path, however its time compares with the cached
        // attributes, so order plays no part here.
        const bool recordStands = mt != mtimes.end() && mt->second.expires >= test::clockNow;
        if (ct == byChild.end() || ct->second.expires < test::clockNow || recordStands) {
          ASSERT_EQ(byFh, nullptr) << "step " << step;
        } else if (byFh != nullptr) {
          ASSERT_EQ(byFh->lParams_.parent_.cinum, parentFh(ct->second.parent).cinum);
          ASSERT_STREQ(byFh->name_, ct->second.name.c_str());
          ASSERT_EQ(byFh->childAttr_.size(), ct->second.size) << "step " << step;
        }
      }
    }
    // Walking both caches is costly, so it is done every 64th step. The wrapper is needed because
    // a failed ASSERT inside the helper would not end this loop by itself.
    if (step % 64 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectInStep()) << "step " << step;
    }
  }
  ExpectInStep();
}

}  // namespace
}  // namespace qorv::fs
