// READDIR, READDIRPLUS and LOOKUP against the NFS server of this process and the simulated
// cluster: libnfs's nfs-ls as a user runs it, and the raw calls for what it does not show
// (cookies, verifiers, handles, the peers' record).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_namespace/namespace_gateway.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

using test::DirEntry3;
using test::Handle;
using test::NamespaceGateway;
using test::NfsIdentity;

// Program numbers, and one procedure of the second program, by which the tests search the peers'
// record and aim their faults.
constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr int kRootLookup = 5;

// Keeps the reply's order and any duplicates, so comparing the result with a vector checks both.
std::vector<std::string> Names(const std::vector<DirEntry3>& ents) {
  std::vector<std::string> n;
  for (const DirEntry3& e : ents) n.push_back(e.name);
  return n;
}

// The gateway is one instance shared by all tests, so each test starts from Reset() and must leave
// nothing pending for ExpectIdle(). The default caller is uid 500, gid 100; tests that need
// another identity make their own client.
class NamespaceListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
    c_ = g_.Client(NfsIdentity::Unix(500, 100));
  }
  void TearDown() override { g_.ExpectIdle(); }

  // The id is computed on queue 3 and written through a reference to a local, so OnQueue3 has to
  // finish the function before it returns. The export is part of the computation: the result
  // matches only what is listed through c1.
  uint64_t FileId(const sim::Fid& f) {
    uint64_t id = 0;
    g_.Q3().OnQueue3([&] { id = ops::FileIdOf(NamespaceGateway::ExportId("c1"), f.cid, f.cinum); });
    return id;
  }

  // nfs-ls of a path: its output lines' last words (the names), or the failure.
  std::vector<std::string> NfsLs(const std::string& path) {
    const std::string out = testing::TempDir() + "/nfs-ls.out";
    // Output left by an earlier run must not be read as this run's.
    unlink(out.c_str());
    const pid_t pid = test::Spawn({"/usr/bin/nfs-ls", g_.Url(path)}, out);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(test::WaitExit(pid, 60000), 0) << "nfs-ls failed";
    std::ifstream in(out);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
      // A line ending in " entry-with-a-long-name-7" yields "entry-with-a-long-name-7"; a line
      // without a space is kept whole. Names used with this helper must therefore contain no space
      // themselves.
      const size_t sp = line.rfind(' ');
      names.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return names;
  }

  NamespaceGateway& g_ = NamespaceGateway::Get();
  sim::Fid root_;
  std::unique_ptr<test::NfsRawClient> c_;
};

TEST_F(NamespaceListingTest, NfsLsListsAManyPageDirectoryAsTheFileServerHoldsIt) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid big = cl.MakeDir(root_, "big", 0777);
  std::set<std::string> want;
  // Six hundred names of 24 to 26 characters are meant to overflow a single page; the check on the
  // number of pages below fails if they ever fit in one.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "entry-with-a-long-name-" + std::to_string(i);
    cl.MakeFile(big, name, "", 0644, 500, 100);
    want.insert(name);
  }
  std::vector<std::string> got = NfsLs("/qorv/c1/big");
  // nfs-ls may print the entries in any order, so sets are compared, without the two dot entries
  // that want does not hold.
  std::set<std::string> seen(got.begin(), got.end());
  seen.erase(".");
  seen.erase("..");
  EXPECT_EQ(seen, want);

  // Several pages, each continuing from a cookie the file server handed out, passed as is.
  const auto pages = g_.Requests(kFs, ReaddirProc);
  ASSERT_GE(pages.size(), 2u);
  std::set<uint64_t> cookies;
  {
    // The model is shared with the simulated peers, so its entries are read under its mutex.
    std::lock_guard<std::mutex> l(cl.model().mu);
    for (const auto& [name, e] : cl.model().Find(big)->entries) cookies.insert(e.cookie);
  }
  // The first page has no predecessor to continue from, so the check starts with the second.
  for (size_t i = 1; i < pages.size(); ++i) {
    ReaddirRequest q;
    ASSERT_TRUE(pages[i].As(&q));
    if (q.cookie() == 0) continue;  // a listing that starts again
    EXPECT_TRUE(cookies.count(q.cookie()) == 1) << q.cookie();
  }
}

TEST_F(NamespaceListingTest, VolumeLinksShowTheMountedRootOrVanish) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid d = cl.MakeDir(root_, "mnts", 0777);
  const sim::Fid vroot = cl.AddVolume("vol.list", d, "linked");
  cl.MakeFile(d, "plain", "p");
  {
    std::lock_guard<std::mutex> l(cl.model().mu);
    sim::Model& m = cl.model();
    // The link is built by hand because AddVolume would also create the volume, and this one must
    // name a volume that cannot be found. The reference is used only while the model's mutex is
    // held.
    sim::Inode& ghost = m.NewInode(d.cid, FTVolLink, 0755, 0, 0);
    ghost.volName = "no.such.volume";
    ghost.parent = d;
    m.Link(*m.Find(d), "ghost", ghost.fid);
  }
  const test::ReaddirReply plus = c_->Readdirplus(g_.C1(d), 0, 8192, 32768);
  ASSERT_EQ(plus.status, 0) << plus.rpcError;
  EXPECT_EQ(Names(plus.entries), (std::vector<std::string>{".", "..", "linked", "plain"}));
  const DirEntry3& link = plus.entries[2];
  // The id, like the handle below, is that of the volume's root and not of the link that stands in
  // the directory.
  EXPECT_EQ(link.fileid, FileId(vroot));
  ASSERT_TRUE(link.hasHandle);
  EXPECT_EQ(link.handle, g_.C1(vroot));
  ASSERT_TRUE(link.hasAttr);
  EXPECT_EQ(link.attr.type, 2u);  // the root directory, not the link
  EXPECT_TRUE(plus.eof);

  // The link resolved once (and its root's attributes): a READDIR right after answers from
  // the volume cache and the listing's attribute record. The link that failed is asked again.
  const test::ReaddirReply plain = c_->Readdir(g_.C1(d), 0, 8192);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(Names(plain.entries), (std::vector<std::string>{".", "..", "linked", "plain"}));
  EXPECT_EQ(plain.entries[2].fileid, FileId(vroot));
  // A name that was never asked for reads as 0 here, so it fails the count below instead of
  // throwing.
  std::map<std::string, int> asked;
  for (const auto& r : g_.Requests(kLdb, kRootLookup)) {
    vesk::ContainerRootLookupRequest q;
    ASSERT_TRUE(r.As(&q));
    ++asked[q.rootpath()];
  }
  EXPECT_EQ(asked["vol.list"], 1);
  EXPECT_EQ(asked["no.such.volume"], 2);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 1u);
}

TEST_F(NamespaceListingTest, RepliesStayWithinTheClientsLimit) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid d = cl.MakeDir(root_, "wide", 0777);
  for (int i = 0; i < 60; ++i) cl.MakeFile(d, "n" + std::string(40, 'x') + std::to_string(i), "");
  {
    std::lock_guard<std::mutex> l(cl.model().mu);
    // The simulated file server now returns entries beyond the requested byte count, so a reply
    // that fits must have been cut by the NFS server itself.
    cl.model().listingIgnoresBytecount = true;
  }
  // None of these limits can hold all 62 entries, so every reply must end without eof. At 300
  // bytes a READDIR has room for the two dot entries and two files exactly: 108 + 2 * 28 + 2 * 68
  // = 300.
  struct Case {
    bool plus;
    uint32_t count;
  } cases[] = {{false, 1024}, {true, 2048}, {true, 8192}, {false, 300}};
  for (const Case& k : cases) {
    const test::ReaddirReply r = k.plus ? c_->Readdirplus(g_.C1(d), 0, k.count, k.count)
                                        : c_->Readdir(g_.C1(d), 0, k.count);
    ASSERT_EQ(r.status, 0) << k.count;
    EXPECT_FALSE(r.eof) << k.count;
    ASSERT_FALSE(r.entries.empty());
    // The encoded size of what came back.
    size_t bytes = 4 + 4 + 84 + 8 + 4 + 4;
    // The 108 bytes so far are the NFSv3 reply without entries: status, attribute flag, directory
    // attributes, verifier, end-of-list marker and eof.
    for (const DirEntry3& e : r.entries) {
      // One entry is a follows flag, the file id, the name's length, the name padded to four
      // bytes, and the cookie. A 43-character name is padded to 44 and makes 68 bytes; "." makes
      // 28.
      bytes += 4 + 8 + 4 + ((e.name.size() + 3) & ~size_t{3}) + 8;
      // READDIRPLUS adds flagged attributes and a flagged 20-byte handle with its length, 116
      // bytes more. Even "." then brings the reply to 108 + 144 = 252 bytes, which is why the
      // limit of 200 below gets NFS3ERR_TOOSMALL (10005).
      if (k.plus) bytes += 4 + 84 + 4 + 4 + 20;
    }
    EXPECT_LE(bytes, k.count) << (k.plus ? "READDIRPLUS " : "READDIR ") << k.count;
    // The next page goes on from the last cookie.
    const test::ReaddirReply next = c_->Readdir(g_.C1(d), r.entries.back().cookie, 100000);
    ASSERT_EQ(next.status, 0);
    // Sixty files and the two dot entries: a smaller sum means the cut lost entries, a larger one
    // that some came twice. The second page is a plain READDIR even after a READDIRPLUS, so the
    // cookies must serve both calls.
    EXPECT_EQ(r.entries.size() + next.entries.size(), 62u);
  }
  // Not even one entry fits.
  EXPECT_EQ(c_->Readdirplus(g_.C1(d), 0, 200, 200).status, 10005);
  std::lock_guard<std::mutex> l(cl.model().mu);
  // The model outlives this test, so the flag is put back for the tests that follow.
  cl.model().listingIgnoresBytecount = false;
}

TEST_F(NamespaceListingTest, LimitsSentAndVerifier) {
  const sim::Fid d = g_.Cluster().MakeDir(root_, "lim", 0777);
  const test::ReaddirReply a = c_->Readdir(g_.C1(d), 0, 200000, "abcdefgh");
  EXPECT_EQ(a.status, 0);
  // The client's "abcdefgh" is neither refused nor echoed; the reply carries the server's fixed
  // verifier.
  EXPECT_EQ(a.verifier, "11111111");
  const test::ReaddirReply b = c_->Readdirplus(g_.C1(d), 0, 1000, 8192);
  EXPECT_EQ(b.verifier, "11111111");
  const auto reqs = g_.Requests(kFs, ReaddirProc);
  ASSERT_EQ(reqs.size(), 2u);
  ReaddirRequest q1, q2;
  ASSERT_TRUE(reqs[0].As(&q1));
  ASSERT_TRUE(reqs[1].As(&q2));
  // The client's 200000 is cut to 131072 for dircount, and bytecount is 128 less: 131072 - 128 =
  // 130944. READDIRPLUS's two smaller limits below travel unchanged.
  EXPECT_EQ(q1.bytecount(), 130944u);
  EXPECT_EQ(q1.dircount(), 131072u);
  EXPECT_FALSE(q1.needrespattrschild());
  EXPECT_EQ(q2.dircount(), 1000u);
  EXPECT_EQ(q2.bytecount(), 8192u);
  EXPECT_TRUE(q2.needrespattrschild());
  EXPECT_TRUE(q2.needrespattrsparent());
  // The file server sees the calling client's uid, the one given in SetUp.
  EXPECT_EQ(q2.creds().uid(), 500u);
}

TEST_F(NamespaceListingTest, SlashQorvListsTheClusters) {
  const Handle qorv = g_.SlashQorv();
  const test::ReaddirReply all = c_->Readdir(qorv, 0, 4096);
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(Names(all.entries), (std::vector<std::string>{".", "..", "c1", "c2"}));
  // Cookies here are positions counted from 1, so continuing from cookie 2 skips "." and ".." and
  // starts at c1.
  for (size_t i = 0; i < all.entries.size(); ++i) EXPECT_EQ(all.entries[i].cookie, i + 1);
  EXPECT_TRUE(all.eof);
  EXPECT_EQ(all.verifier, "11111111");
  EXPECT_EQ(all.entries[2].fileid, FileId(root_));

  const test::ReaddirReply after2 = c_->Readdir(qorv, 2, 4096);
  EXPECT_EQ(Names(after2.entries), (std::vector<std::string>{"c1", "c2"}));
  // The listing's own accounting stops after "." and ".." (200 bytes each against 420); a
  // count of 96 holds no entry at all once encoded.
  const test::ReaddirReply small = c_->Readdirplus(qorv, 0, 4096, 420);
  EXPECT_EQ(Names(small.entries), (std::vector<std::string>{".", ".."}));
  EXPECT_FALSE(small.eof);
  EXPECT_EQ(c_->Readdir(qorv, 0, 96).status, 10005);

  const test::ReaddirReply plus = c_->Readdirplus(qorv, 0, 4096, 8192);
  ASSERT_EQ(plus.status, 0);
  ASSERT_EQ(plus.entries.size(), 4u);
  EXPECT_EQ(plus.entries[0].handle, qorv);
  EXPECT_TRUE(plus.entries[0].hasAttr);
  EXPECT_EQ(plus.entries[2].handle, g_.C1(root_));
  // The cluster's entry comes with a handle but without attributes, unlike "." above.
  EXPECT_FALSE(plus.entries[2].hasAttr);

  // A cluster whose root cannot be fetched disappears.
  g_.Reset();
  const test::ReaddirReply warm = c_->Readdir(qorv, 2, 4096);  // both roots fetched
  ASSERT_EQ(Names(warm.entries), (std::vector<std::string>{"c1", "c2"}));
  // Clearing the refresh time makes c2's stored root count as expired while c1's stays fresh. The
  // next listing then has to fetch c2 only, and the fault added below can hit no other cluster.
  g_.Q3().OnQueue3([] {
    for (Export* e = Shareway::GetQorvClusters(); e != nullptr; e = e->next_) {
      if (strcmp(e->cHolder_->name_, "c2") == 0) e->cHolder_->rootFidLastRefreshed_ = 0;
    }
  });
  sim::Fault f;
  f.program = kLdb;
  f.procedure = kRootLookup;
  // Status 2 is ENOENT.
  f.value = 2;
  g_.Cluster().Faults().Add(f);
  EXPECT_EQ(Names(c_->Readdir(qorv, 0, 4096).entries),
            (std::vector<std::string>{".", "..", "c1"}));
}

TEST_F(NamespaceListingTest, LookupAnswersFromAListingForTwoSecondsAndItsCallerOnly) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid d = cl.MakeDir(root_, "cached", 0777, 500, 100);
  const sim::Fid f = cl.MakeFile(d, "f", "data", 0644, 500, 100);
  // Both the directory and its parent are listed first, because a LOOKUP reply carries the
  // attributes of the directory as well as those of the file.
  ASSERT_EQ(c_->Readdirplus(g_.C1(root_), 0, 8192, 32768).status, 0);
  ASSERT_EQ(c_->Readdirplus(g_.C1(d), 0, 8192, 32768).status, 0);
  const test::LookupReply hit = c_->Lookup(g_.C1(d), "f");
  ASSERT_EQ(hit.status, 0);
  EXPECT_EQ(hit.object, g_.C1(f));
  EXPECT_TRUE(hit.hasObjAttr);
  EXPECT_EQ(hit.objAttr.size, 4u);
  EXPECT_TRUE(hit.hasDirAttr);
  EXPECT_EQ(g_.Count(kFs, LookupProc), 0u);

  // Same group, different uid: that alone is enough to keep the first caller's record from
  // answering.
  auto other = g_.Client(NfsIdentity::Unix(501, 100));
  EXPECT_EQ(other->Lookup(g_.C1(d), "f").status, 0);
  EXPECT_EQ(g_.Count(kFs, LookupProc), 1u) << "another caller asks the file server";

  // Three seconds is past the two for which a listing's record may answer, so the first caller's
  // LOOKUP is sent on as well.
  NamespaceGateway::Advance(3);
  EXPECT_EQ(c_->Lookup(g_.C1(d), "f").status, 0);
  EXPECT_EQ(g_.Count(kFs, LookupProc), 2u) << "the listing's record has expired";
}

TEST_F(NamespaceListingTest, LookupNames) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid d = cl.MakeDir(root_, "names", 0777);
  const sim::Fid f = cl.MakeFile(d, "f", "abc");
  cl.Record().Clear();
  // The special names: the directory's handle with a flag, no attributes, no cluster call.
  for (const auto& [name, flag] : {std::pair<std::string, uint8_t>{".dfs_attributes", 1},
                                   {".tier_attributes", 8}}) {
    const test::LookupReply r = c_->Lookup(g_.C1(d), name);
    ASSERT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.object, NamespaceGateway::HandleOf(d, NamespaceGateway::ExportId("c1"), flag));
    EXPECT_FALSE(r.hasObjAttr);
    EXPECT_FALSE(r.hasDirAttr);
  }
  // The record was cleared after the setup, so this counts requests to any program, not just
  // LOOKUPs.
  EXPECT_EQ(cl.Record().Count(), 0u);
  // The special names match by exact case. This spelling is an ordinary name, goes to the file
  // server and is not found there.
  EXPECT_EQ(c_->Lookup(g_.C1(d), ".DFS_ATTRIBUTES").status, 2);
  EXPECT_EQ(g_.Count(kFs, LookupProc), 1u);

  const test::LookupReply plain = c_->Lookup(g_.C1(d), "f");
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.object, g_.C1(f));
  EXPECT_EQ(plain.objAttr.size, 3u);
  EXPECT_TRUE(plain.hasDirAttr);
  const test::LookupReply missing = c_->Lookup(g_.C1(d), "nope");
  EXPECT_EQ(missing.status, 2);

  // In "/qorv": cluster names only.
  const Handle qorv = g_.SlashQorv();
  // This lookup comes before the fault is added, so c1's root is already fetched and the fault is
  // left for c2.
  const test::LookupReply c1 = c_->Lookup(qorv, "c1");
  ASSERT_EQ(c1.status, 0);
  EXPECT_EQ(c1.object, g_.C1(root_));
  EXPECT_EQ(c1.objAttr.type, 2u);
  EXPECT_EQ(c1.dirAttr.mode & 0777, 0555u);
  // A cluster whose root cannot be fetched is not there either.
  sim::Fault gone;
  gone.program = kLdb;
  gone.procedure = kRootLookup;
  gone.value = 2;
  cl.Faults().Add(gone);
  const test::LookupReply c2 = c_->Lookup(qorv, "c2");
  EXPECT_EQ(c2.status, 2);
  EXPECT_EQ(c2.dirAttr.mode & 0777, 0555u);
  // In "/qorv" the special attribute name has no meaning, and a name of 1400 characters gets the
  // plain "no such entry" rather than "name too long". Each refusal still carries the directory's
  // attributes.
  const std::vector<std::string> others = {"c3", ".dfs_attributes", std::string(1400, 'c')};
  for (const std::string& name : others) {
    const test::LookupReply r = c_->Lookup(qorv, name);
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(r.hasDirAttr);
  }
}

TEST_F(NamespaceListingTest, LookupOfVolumeLinks) {
  sim::SimCluster& cl = g_.Cluster();
  const sim::Fid d = cl.MakeDir(root_, "links", 0777);
  const sim::Fid vroot = cl.AddVolume("vol.look", d, "v");
  {
    // Two quick lookups: one location-database request and one root getattr serve both.
    sim::Fault hold;
    // Holding the location-database request keeps the first lookup unfinished, so the second one
    // arrives while the volume is still being resolved.
    hold.program = kLdb;
    hold.procedure = kRootLookup;
    hold.action = sim::FaultAction::kHold;
    cl.Faults().Add(hold);
    test::LookupReply first, second;
    // Each thread has its own client, as its call blocks until the held request is released.
    std::thread t1([&] { first = g_.Client(NfsIdentity::Unix(500, 100))->Lookup(g_.C1(d), "v"); });
    // Waits up to 500 * 10 ms = 5 s for the request to be held; starting the second lookup earlier
    // would not prove that it joined the first.
    for (int i = 0; i < 500 && cl.HeldCount() == 0; ++i) usleep(10000);
    ASSERT_EQ(cl.HeldCount(), 1u);
    std::thread t2([&] { second = g_.Client(NfsIdentity::Unix(500, 100))->Lookup(g_.C1(d), "v"); });
    // Once both LOOKUPs have reached the file server, a further 50 ms lets the second get as far
    // as the volume's resolution before the release.
    for (int i = 0; i < 500 && g_.Count(kFs, LookupProc) < 2; ++i) usleep(10000);
    usleep(50000);
    cl.ReleaseHeld();
    t1.join();
    t2.join();
    for (const test::LookupReply* r : {&first, &second}) {
      ASSERT_EQ(r->status, 0);
      EXPECT_EQ(r->object, g_.C1(vroot));
      EXPECT_EQ(r->objAttr.type, 2u);
    }
    EXPECT_EQ(g_.Count(kLdb, kRootLookup), 1u);
    EXPECT_EQ(g_.Count(kFs, GetattrProc), 1u);
  }

  // The volume root answers 116: the mount point gets made-up attributes of a link.
  g_.Reset();
  sim::Fault stale;
  stale.program = kFs;
  stale.procedure = GetattrProc;
  // 116 is ESTALE, the one status of the root that this test expects to be covered up.
  stale.value = 116;
  cl.Faults().Add(stale);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const test::LookupReply r = c_->Lookup(g_.C1(d), "v");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.object, g_.C1(vroot));
  EXPECT_EQ(r.objAttr.mode & 07777, 0777u);
  EXPECT_EQ(r.objAttr.nlink, 2u);
  EXPECT_EQ(r.objAttr.uid, 0u);
  EXPECT_EQ(r.objAttr.gid, 0u);
  EXPECT_EQ(r.objAttr.size, 0u);
  EXPECT_EQ(r.objAttr.atime.sec, 0u);
  // The made-up mtime lies five seconds in the past: with now = 1000, values from 994 to 997 pass.
  // The margin allows for the clock moving on between the two readings.
  EXPECT_GE(r.objAttr.mtime.sec + 5, now - 1);
  EXPECT_LE(r.objAttr.mtime.sec + 5, now + 2);
  EXPECT_EQ(r.objAttr.ctime.sec, r.objAttr.mtime.sec);

  // Any other status of the root fails the lookup and keeps nothing.
  g_.Reset();
  sim::Fault denied = stale;
  // 13 is EACCES. The fault serves a single request, so the second lookup succeeds, but only after
  // asking the location database again, which makes two requests.
  denied.value = 13;
  cl.Faults().Add(denied);
  EXPECT_EQ(c_->Lookup(g_.C1(d), "v").status, 13);
  EXPECT_EQ(c_->Lookup(g_.C1(d), "v").status, 0);
  EXPECT_EQ(g_.Count(kLdb, kRootLookup), 2u) << "the failed entry was dropped";
}

}  // namespace
}  // namespace qorv::fs

namespace qorv::fs {
namespace {

// A volume link that mounts the directory holding it is never shown, and a table object's
// handle carries flag 4, in LOOKUP and in READDIRPLUS alike.
TEST(NamespaceObjects, SelfLinksAreHiddenAndTablesFlagged) {
  // There is no fixture here, so the test calls Reset() and ExpectIdle() itself.
  NamespaceGateway& g = NamespaceGateway::Get();
  g.Reset();
  sim::SimCluster& cl = g.Cluster();
  const sim::Fid root = cl.RootFid();
  const sim::Fid d = cl.MakeDir(root, "objs", 0777);
  sim::Fid table;
  {
    std::lock_guard<std::mutex> l(cl.model().mu);
    sim::Model& m = cl.model();
    sim::Inode& self = m.NewInode(root.cid, FTVolLink, 0755, 0, 0);
    self.volName = "qorv.cluster.root";  // the volume whose root holds the link
    self.parent = root;
    m.Link(*m.Find(root), "self", self.fid);
    // The table object is entered directly in the model, and its fid is copied out because the
    // reference must not be used after the lock is gone.
    sim::Inode& t = m.NewInode(d.cid, FTKvstore, 0644, 0, 0);
    t.parent = d;
    m.Link(*m.Find(d), "table", t.fid);
    table = t.fid;
  }
  auto c = g.Client(NfsIdentity::Unix(500, 100));
  EXPECT_EQ(c->Lookup(g.C1(root), "self").status, 2);
  const test::ReaddirReply top = c->Readdirplus(g.C1(root), 0, 8192, 65536);
  ASSERT_EQ(top.status, 0);
  for (const DirEntry3& e : top.entries) EXPECT_NE(e.name, "self");

  const Handle flagged = NamespaceGateway::HandleOf(table, NamespaceGateway::ExportId("c1"), 4);
  EXPECT_EQ(c->Lookup(g.C1(d), "table").object, flagged);
  const test::ReaddirReply listed = c->Readdirplus(g.C1(d), 0, 8192, 65536);
  // ".", ".." and the table, which is therefore entry 2.
  ASSERT_EQ(listed.entries.size(), 3u);
  EXPECT_EQ(listed.entries[2].handle, flagged);
  g.ExpectIdle();
}

}  // namespace
}  // namespace qorv::fs
