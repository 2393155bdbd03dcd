// GETATTR, SETATTR and ACCESS through libnfs against the NFS server of this process and the
// simulated cluster: what the client gets, and what reached the file servers (the peers'
// record) under each export rule and identity.
#include <grp.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "nfsd_ops/gateway_in_process.h"
#include "tools/nfs_probe.h"
#include "tools/onc_client.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::GatewayInProcess;
using test::Handle;
using test::NfsIdentity;

// Each test prepares files in the simulated cluster, sends NFS calls as a chosen caller through a
// chosen export, and then checks two sides: the reply the client got and the requests the cluster
// recorded. The gateway is one object for the whole process, so every test starts by resetting it
// and ends by checking that it is idle. Simulated files are edited under the model's mutex, and
// the gateway's own caches are touched on its queue 3. Request counts cover the whole test so far
// unless the record is cleared in between, so the order of calls inside a test matters.
constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;

class AttributesTest : public ::testing::Test {
 protected:
  // The reset comes before the root is read and before any file is made. Tests that expect a count
  // of 0 without clearing the record themselves rely on it.
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
  }
  void TearDown() override { g_.ExpectIdle(); }

  // The credentials of the last request of procedure proc that a file server received.
  template <class M>
  M LastFsRequest(int proc) {
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
    // With no request recorded the caller gets an empty message, so its field checks fail as well
    // instead of reading past the end.
    M m;
    const auto reqs = g_.Requests(kFs, proc);
    EXPECT_FALSE(reqs.empty());
    if (!reqs.empty()) {
      EXPECT_TRUE(reqs.back().As(&m));
    }
    return m;
  }

  GatewayInProcess& g_ = GatewayInProcess::Get();
  sim::Fid root_;
};

TEST_F(AttributesTest, GetattrReportsTheFileServersAttributes) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "golden", std::string(12345, 'x'), 0644, 500, 100);
  {
    // The lock covers only this edit and is released before the client call, because the simulated
    // cluster may need the same mutex to answer it.
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().Find(f)->mtime = {1700000000, 9999};
  }
  auto c = g_.Client(NfsIdentity::Unix(500, 100));
  const Handle h = g_.HandleOf(f, Exp::Rw);
  const test::GetattrReply r = c->Getattr(h);
  ASSERT_EQ(r.rpcError, "");
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.attr.type, 1u);  // NF3REG
  EXPECT_EQ(r.attr.mode, 0644u);
  EXPECT_EQ(r.attr.uid, 500u);
  EXPECT_EQ(r.attr.gid, 100u);
  EXPECT_EQ(r.attr.size, 12345u);
  EXPECT_EQ(r.attr.used, 12345u);
  // The second part of the cluster's time counts units of 100000 ns: 9999 becomes 999900000 ns.
  EXPECT_EQ(r.attr.mtime, (test::Time3{1700000000, 999900000}));
  EXPECT_EQ(r.attr.fsid, g_.RootClusterId());
  const uint32_t id = g_.ExportId(Exp::Rw);
  // The file id mixes the inode number, the export id and the container id. Container bits 0 to 10
  // land on bits 21 to 31, bits 11 to 14 on bits 17 to 20, and bits 15 and up on bits 14 and up.
  // Container 1 contributes 0x200000 and container 2048 contributes 0x20000. The last mask clears
  // bit 31. The formula is repeated here on purpose, since a change of it would change the ids
  // clients see for existing files.
  const uint32_t want = (f.cinum ^ id ^ (f.cid << 21) ^ ((f.cid >> 15) << 14) ^
                         ((f.cid << 6) & 0x1E0000u)) & 0x7FFFFFFFu;
  EXPECT_EQ(r.attr.fileid, want);

  // What the file server was asked: the fid, the caller, from NFS.
  const auto q = LastFsRequest<GetattrRequest>(GetattrProc);
  EXPECT_EQ(q.node().cid(), f.cid);
  EXPECT_EQ(q.node().cinum(), f.cinum);
  EXPECT_EQ(q.node().uniq(), f.uniq);
  EXPECT_TRUE(q.fromnfs());
  EXPECT_EQ(q.creds().uid(), 500u);
  EXPECT_EQ(std::vector<uint32_t>(q.creds().gids().begin(), q.creds().gids().end()),
            std::vector<uint32_t>{100});
  EXPECT_EQ(q.creds().clientip(), 0x7F000001u);
}

// The cluster's answers and the gateway's own refusals, each as one reply.
TEST_F(AttributesTest, StatusMapAndRefusals) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "mapped", "data");
  auto c = g_.Client();
  const Handle h = g_.HandleOf(f, Exp::Rw);
  // Without this call the first case below would also involve a container lookup, and its result
  // would not depend on the file server's status alone.
  ASSERT_EQ(c->Getattr(h).status, test::kOk);  // the container is cached from here on
  // Each pair is a status from the file server and what the client must get. 38 becomes an I/O
  // error, 2 passes through unchanged, and a number without a mapping, here 12345, ends as a
  // server fault.
  struct Case {
    int fileServerStatus;
    int nfsStatus;
  } cases[] = {{38, test::kIo}, {116, test::kStale}, {13, test::kAcces}, {2, 2}, {12345, test::kServerFault}};
  for (const Case& k : cases) {
    sim::Fault fault;
    fault.program = kFs;
    fault.procedure = GetattrProc;
    fault.value = k.fileServerStatus;
    // A fault is used up by one matching request, so each round adds its own and the next round
    // starts without a leftover.
    g_.Cluster().Faults().Add(fault);
    EXPECT_EQ(c->Getattr(h).status, k.nfsStatus) << "file-server status " << k.fileServerStatus;
  }
  // An export id nobody has: no container request, stale.
  g_.Cluster().Record().Clear();
  // The handle has the right length and names a real file, so the export id is the one thing wrong
  // with it. This separates the stale answer from the bad-handle answer tested below.
  const Handle unknown = GatewayInProcess::HandleBytes(0x12345600, f.cid, f.cinum, f.uniq, 0);
  EXPECT_EQ(c->Getattr(unknown).status, test::kStale);
  EXPECT_EQ(c->Access(unknown, 0x3F).status, test::kStale);
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u);
}

TEST_F(AttributesTest, BadAndSpecialHandles) {
  auto c = g_.Client();
  const sim::Fid f = g_.Cluster().MakeFile(root_, "special", "");
  const Handle good = g_.HandleOf(f, Exp::Rw);
  // The lengths lie on both sides of the valid 20 bytes, with the empty handle and 64, the largest
  // that NFS version 3 allows.
  for (size_t len : {0, 1, 19, 21, 32, 64}) {
    Handle h(len, 0);
    // The bytes are those of a good handle as far as they reach, padded with zeros. With length 21
    // all 20 good bytes are present and one zero follows, so the length alone must cause the
    // refusal.
    for (size_t i = 0; i < len && i < good.size(); ++i) h[i] = good[i];
    EXPECT_EQ(c->Getattr(h).status, test::kBadHandle) << len;
    EXPECT_EQ(c->Setattr(h, test::Sattr().Mode(0600)).status, test::kBadHandle) << len;
    EXPECT_EQ(c->Access(h, 1).status, test::kBadHandle) << len;
    const test::NfsProbe p = test::ProbeFsinfoPathconf(g_.OncPort(), h);
    // FSINFO and PATHCONF go through a separate probe that reports failures as text; 10001 is the
    // protocol's number for a bad handle.
    EXPECT_NE(p.error.find("status 10001"), std::string::npos) << len << ": " << p.error;
  }
  // The special attribute files (flags 1 and 8) are regular files; SETATTR changes nothing.
  for (uint8_t flags : {1, 8}) {
    const Handle h = g_.HandleOf(f, Exp::Rw, flags);
    const test::GetattrReply a = c->Getattr(h);
    EXPECT_EQ(a.status, test::kOk);
    EXPECT_EQ(a.attr.type, 1u);
    // The client is told the change succeeded although no request is sent. The count after the
    // loop proves that second half.
    EXPECT_EQ(c->Setattr(h, test::Sattr().Mode(0600)).status, test::kOk);
    EXPECT_EQ(c->Access(h, 1).status, test::kOk);
  }
  // Both SETATTR procedures are added up, because the gateway can use either one and a check of a
  // single one could miss a change sent by the other.
  EXPECT_EQ(g_.Requests(kFs, SetattrSUProc).size() + g_.Requests(kFs, SetattrProc).size(), 0u);
}

TEST_F(AttributesTest, QorvRootIsAnsweredByTheGateway) {
  auto c = g_.Client(NfsIdentity::Unix(1000, 1000));
  // The handle carries the root cluster's id where other handles carry an export id, and 2 in each
  // remaining field.
  const Handle h = GatewayInProcess::HandleBytes(g_.RootClusterId(), 2, 2, 2, 2);
  const test::GetattrReply r = c->Getattr(h);
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.attr.type, 2u);
  EXPECT_EQ(r.attr.mode, 0555u);
  EXPECT_EQ(r.attr.nlink, 2u);  // no "/qorv" line: it lists no cluster
  EXPECT_EQ(r.attr.fsid, g_.RootClusterId());
  // 0x3F asks for all six access rights. The answer 3 is read (1) plus lookup (2), which fits a
  // directory of mode 0555 that cannot be changed.
  const test::AccessReply a = c->Access(h, 0x3F);
  ASSERT_EQ(a.status, test::kOk);
  EXPECT_EQ(a.access, 3u);
  EXPECT_TRUE(a.hasAttr);
  EXPECT_EQ(c->Setattr(h, test::Sattr().Mode(0777)).status, test::kPerm);
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u);
}

// The groups the file server sees: the AUTH_UNIX list and the primary group up to 15 groups;
// the system's full list at 16, or the received ones for a user the system does not know.
TEST_F(AttributesTest, CredentialGroups) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "groups", "");
  const Handle h = g_.HandleOf(f, Exp::Rw);
  std::vector<uint32_t> fifteen, sixteen;
  // The values 2001 to 2015 go to the first list and 2016 alone to the second. The insert below
  // puts the fifteen in front, so the longer list ends up as 2001 to 2016 in order.
  for (uint32_t i = 1; i <= 16; ++i) (i <= 15 ? fifteen : sixteen).push_back(2000 + i);
  sixteen.insert(sixteen.begin(), fifteen.begin(), fifteen.end());
  // root's list as the system gives it.
  std::vector<uint32_t> rootList;
  {
    // The count is both input and output: it starts as the room in the buffer and ends as the
    // number of groups found. The call returns -1 if 64 places are too few, and the assertion then
    // stops the test before the list is used.
    int n = 64;
    std::vector<gid_t> g(64);
    ASSERT_GT(getgrouplist("root", 0, g.data(), &n), 0);
    rootList.assign(g.begin(), g.begin() + n);
  }
  const uint32_t unknownUid = 54321;
  // The cases for an unknown user mean something only while the system has no such account. If it
  // had one, the gateway could use that account's groups in place of the received ones.
  ASSERT_EQ(getpwuid(unknownUid), nullptr);
  struct Case {
    uint32_t uid;
    std::vector<uint32_t> sent;
    std::vector<uint32_t> seen;
  };
  // The caller's primary group follows the received list, and the comparison below is sensitive to
  // that order.
  std::vector<uint32_t> fifteenAnd100 = fifteen;
  fifteenAnd100.push_back(100);
  // An AUTH_UNIX credential holds at most 16 groups, so a full list may have been cut short. That
  // is why 16 groups lead to the system's list for root, while 15 are taken as sent. In both cases
  // with 16 groups the primary group 100 is not added.
  const Case cases[] = {
      {0, {}, {100}},
      {unknownUid, {}, {100}},
      {0, fifteen, fifteenAnd100},
      {unknownUid, fifteen, fifteenAnd100},
      {0, sixteen, rootList},
      {unknownUid, sixteen, sixteen},
  };
  for (const Case& k : cases) {
    auto c = g_.Client(NfsIdentity::Unix(k.uid, 100, k.sent));
    ASSERT_EQ(c->Getattr(h).status, test::kOk);
    const auto q = LastFsRequest<GetattrRequest>(GetattrProc);
    EXPECT_EQ(q.creds().uid(), k.uid);
    EXPECT_EQ(std::vector<uint32_t>(q.creds().gids().begin(), q.creds().gids().end()), k.seen)
        << "uid " << k.uid << " with " << k.sent.size() << " groups";
  }
  // Without AUTH_UNIX the caller is the export's anonymous user, never root.
  auto anon = g_.Client(NfsIdentity::None());
  // A caller without AUTH_UNIX sends no uid at all, so the identity seen below must come from the
  // export's settings: user 65534 with 65534 as its one group.
  ASSERT_EQ(anon->Getattr(h).status, test::kOk);
  const auto q = LastFsRequest<GetattrRequest>(GetattrProc);
  EXPECT_EQ(q.creds().uid(), 65534u);
  EXPECT_EQ(q.creds().gids_size(), 1);
  EXPECT_EQ(q.creds().gids(0), 65534u);
}

// One pooled request handle serves call after call: each caller reaches the file server as
// itself, never with the identity of the call before.
TEST_F(AttributesTest, RecycledHandleCarriesEachCallersIdentity) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "recycled", "");
  const Handle h = g_.HandleOf(f, Exp::Rw);
  // The return to 500 after 600 catches an identity left over from the middle caller, which a run
  // of two different callers would miss.
  for (uint32_t uid : {500u, 600u, 500u}) {
    auto c = g_.Client(NfsIdentity::Unix(uid, uid));
    ASSERT_EQ(c->Getattr(h).status, test::kOk);
    // ACCESS leads to a different file-server request than GETATTR, so the credentials are checked
    // on both paths for each caller.
    ASSERT_EQ(c->Access(h, 1).status, test::kOk);
    EXPECT_EQ(LastFsRequest<GetattrRequest>(GetattrProc).creds().uid(), uid);
    EXPECT_EQ(LastFsRequest<PermissionRequest>(PermissionProc).creds().uid(), uid);
  }
}

TEST_F(AttributesTest, SquashingExportsRewriteCallersAndOwners) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "owned", "", 0644, 1000, 1000);
  // Whether the requested owner is rewritten depends on the caller being squashed, not on the
  // owner asked for. On the Rsq export caller 1000 asks for owner 0 and the request carries 0,
  // while caller 0 asks for the same and the request carries 65534. On the Asq export callers 0
  // and 1000 both become user 500 with group 65534.
  struct Case {
    Exp exp;
    uint32_t callerUid;
    uint32_t seenUid, seenGid;  // creds and the owner fields of the request
    uint32_t ownerUid, ownerGid;
  } cases[] = {
      {Exp::Rsq, 0, 65534, 65534, 65534, 65534},
      {Exp::Rsq, 1000, 1000, 1000, 0, 0},
      {Exp::Asq, 1000, 500, 65534, 500, 65534},
      {Exp::Asq, 0, 500, 65534, 500, 65534},
      {Exp::Rw, 0, 0, 1000, 0, 0},
  };
  for (const Case& k : cases) {
    auto c = g_.Client(NfsIdentity::Unix(k.callerUid, 1000));
    // The status is ignored because the file server may refuse a change of owner to some of these
    // callers. What matters here is the request that reached it.
    c->Setattr(g_.HandleOf(f, k.exp), test::Sattr().Owner(0, 0));
    const auto q = LastFsRequest<SetattrRequest>(SetattrSUProc);
    EXPECT_EQ(q.creds().uid(), k.seenUid) << static_cast<int>(k.exp) << " uid " << k.callerUid;
    // The check must stop the test, since with an empty list the index on the next line would lie
    // outside it.
    ASSERT_GE(q.creds().gids_size(), 1);
    EXPECT_EQ(q.creds().gids(q.creds().gids_size() - 1), k.seenGid);
    EXPECT_EQ(q.sattr().uid(), k.ownerUid);
    EXPECT_EQ(q.sattr().gid(), k.ownerGid);
  }
}

TEST_F(AttributesTest, ReadOnlyExportRefusesChangesWithoutARequest) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "readonly", "");
  auto c = g_.Client();
  const Handle ro = g_.HandleOf(f, Exp::Ro);
  // The container is not cached yet, so the zero count that follows also shows that the refusal
  // comes before the container lookup.
  EXPECT_EQ(c->Setattr(ro, test::Sattr().Mode(0600)).status, test::kRofs);
  EXPECT_EQ(g_.Cluster().Record().Count(), 0u) << "nothing reached the cluster";
  // Cached: the same answer, still nothing sent to a file server; a read goes through.
  ASSERT_EQ(c->Getattr(ro).status, test::kOk);
  // Procedure -1 counts requests of any kind, so a GETATTR sent on behalf of the refused calls
  // would show up too.
  const size_t before = g_.Requests(kFs, -1).size();
  EXPECT_EQ(c->Setattr(ro, test::Sattr().Mode(0600)).status, test::kRofs);
  // A guard normally makes the gateway read the attributes first. The unchanged count shows that
  // the export check comes before that read.
  EXPECT_EQ(c->Setattr(ro, test::Sattr().Mode(0600).Guard({1, 0})).status, test::kRofs);
  EXPECT_EQ(g_.Requests(kFs, -1).size(), before);
}

// Handles of containers that do not exist, refused by the export check, take no slot of the
// container cache: a cache of 4 slots still serves a real file afterwards.
TEST_F(AttributesTest, RefusedForgedContainersLeaveTheCacheUsable) {
  NFSHandleBindingCache* big = nullptr;
  // The cache is swapped on queue 3, where the gateway uses it. The old one is kept, not deleted,
  // because it has to return at the end of the test.
  g_.Q3().OnQueue3([&] {
    big = shareway_->cidBinding_;
    shareway_->cidBinding_ = NFSHandleBindingCache::Create(4, {}, {}, 3600, 0);
  });
  auto c = g_.Client();
  // Ten different containers are more than twice the four slots, so if refused calls kept entries,
  // the cache would be full before the real file is asked for.
  for (uint32_t cid = 900000; cid < 900010; ++cid) {
    const Handle forged = GatewayInProcess::HandleBytes(g_.ExportId(Exp::Ro), cid, 16, 2, 0);
    EXPECT_EQ(c->Setattr(forged, test::Sattr().Mode(0600)).status, test::kRofs);
  }
  const sim::Fid f = g_.Cluster().MakeFile(root_, "afterforged", "");
  EXPECT_EQ(c->Getattr(g_.HandleOf(f, Exp::Rw), 5000).status, test::kOk);
  // The containers are forgotten while the small cache is still installed, then it is deleted and
  // the old one put back, in one step on queue 3 so that no other work there meets the deleted
  // cache. The checks above are EXPECT, so a failing one still reaches this restore.
  g_.Q3().OnQueue3([&] {
    GatewayInProcess::ForgetContainers(false);
    delete shareway_->cidBinding_;
    shareway_->cidBinding_ = big;
  });
}

TEST_F(AttributesTest, SetattrGuardComparesTheCtime) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "guarded", "0123456789");
  auto setCtime = [&] {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    // The stored time {100, 5} reaches the client as 100 s and 500000 ns, the value the guards
    // below are measured against.
    g_.Cluster().model().Find(f)->ctime = {100, 5};
  };
  setCtime();
  auto c = g_.Client();
  const Handle h = g_.HandleOf(f, Exp::Rw);
  // The seconds match and only the nanoseconds differ, so a guard that compared whole seconds
  // would wrongly let this change through.
  const test::SetattrReply miss = c->Setattr(h, test::Sattr().Mode(0600).Guard({100, 400000}));
  EXPECT_EQ(miss.status, test::kNotSync);
  EXPECT_TRUE(miss.wcc.hasBefore);
  EXPECT_EQ(miss.wcc.beforeSize, 10u);
  EXPECT_EQ(miss.wcc.beforeCtime, (test::Time3{100, 500000}));
  EXPECT_TRUE(miss.wcc.hasAfter);
  EXPECT_EQ(miss.wcc.after.ctime, (test::Time3{100, 500000}));
  EXPECT_EQ(miss.wcc.after.mode, 0644u);
  EXPECT_EQ(g_.Requests(kFs, SetattrSUProc).size(), 0u) << "nothing was changed";
  // One GETATTR supplies both the before and the after attributes of the refusal, since nothing
  // happened between them.
  EXPECT_EQ(g_.Requests(kFs, GetattrProc).size(), 1u);

  // This guard still fits because the refused call left the ctime alone. On success the reply has
  // no before attributes, only those after the change.
  const test::SetattrReply hit = c->Setattr(h, test::Sattr().Mode(0600).Guard({100, 500000}));
  EXPECT_EQ(hit.status, test::kOk);
  EXPECT_FALSE(hit.wcc.hasBefore);
  EXPECT_TRUE(hit.wcc.hasAfter);
  EXPECT_EQ(hit.wcc.after.mode, 0600u);
  EXPECT_EQ(g_.Requests(kFs, SetattrSUProc).size(), 1u);

  // Nothing to set and no guard: the attributes are read, nothing is changed.
  const test::SetattrReply none = c->Setattr(h, test::Sattr());
  // An empty SETATTR is answered successfully with attributes, and the count of changes stays at
  // the 1 of the call before.
  EXPECT_EQ(none.status, test::kOk);
  EXPECT_TRUE(none.wcc.hasAfter);
  EXPECT_EQ(g_.Requests(kFs, SetattrSUProc).size(), 1u);
}

// A file server without procedure 125: the export turns to procedure 2 at once, and tries 125
// again with its 129th request.
TEST_F(AttributesTest, SetattrFallsBackToProcedure2AndProbesAgain) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "oldproc", "");
  sim::Fault reject;
  reject.program = kFs;
  reject.procedure = SetattrSUProc;
  // The fault rejects one request. Call 1 uses it up, so the later attempt with procedure 125 is
  // accepted.
  reject.action = sim::FaultAction::kReject;
  g_.Cluster().Faults().Add(reject);
  auto c = g_.Client();
  const Handle h = g_.HandleOf(f, Exp::Rw);
  // Call 1 sends 125 and then 2, calls 2 to 128 send only 2, and call 129 sends 125 again. That
  // makes 128 requests of procedure 2 and two of procedure 125.
  for (int i = 1; i <= 129; ++i) {
    ASSERT_EQ(c->Setattr(h, test::Sattr().Mode(0600)).status, test::kOk) << "call " << i;
    if (i == 1) {
      EXPECT_EQ(g_.Requests(kFs, SetattrSUProc).size(), 1u);
      EXPECT_EQ(g_.Requests(kFs, SetattrProc).size(), 1u);
    }
  }
  EXPECT_EQ(g_.Requests(kFs, SetattrProc).size(), 128u);
  const auto su = g_.Requests(kFs, SetattrSUProc);
  ASSERT_EQ(su.size(), 2u);
  // The totals alone would not show when the second attempt was made; its sequence number places
  // it after the last request of procedure 2.
  EXPECT_GT(su.back().seq, g_.Requests(kFs, SetattrProc).back().seq) << "the 129th used 125";
}

TEST_F(AttributesTest, SetattrOfTheSizeDropsTheCachedChunkFids) {
  const sim::Fid f = g_.Cluster().MakeFile(root_, "truncated", std::string(1000, 'a'));
  const Handle h = g_.HandleOf(f, Exp::Rw);
  NFSFileHandle fh;
  // The handle the client uses is the byte image of the gateway's own structure, so the same bytes
  // serve as the key of the cached chunk entry.
  memcpy(&fh, h.data(), sizeof fh);
  g_.Q3().OnQueue3([&] {
    FidMsg chunk;
    chunk.set_cid(f.cid);
    // The chunk does not exist in the cluster. It is only a recognisable entry under index 1 whose
    // survival can be checked.
    chunk.set_cinum(99);
    chunk.set_uniq(1);
    shareway_->InsertFid(&fh, 1, chunk);
  });
  auto c = g_.Client();
  // This call comes first to show that a SETATTR as such does not drop the entry. Without it, the
  // check after the size change would also pass if every change dropped it.
  ASSERT_EQ(c->Setattr(h, test::Sattr().Mode(0600)).status, test::kOk);
  g_.Q3().OnQueue3([&] {
    FidMsg out;
    EXPECT_TRUE(shareway_->GetFidMsg(&fh, 1, &out)) << "a mode change keeps them";
  });
  ASSERT_EQ(c->Setattr(h, test::Sattr().Size(10)).status, test::kOk);
  g_.Q3().OnQueue3([&] {
    FidMsg out;
    EXPECT_FALSE(shareway_->GetFidMsg(&fh, 1, &out)) << "a size change drops them";
  });
  EXPECT_EQ(LastFsRequest<SetattrRequest>(SetattrSUProc).sattr().size64(), 10u);
}

// The lookup attributes of a listing answer GETATTR for the listing's caller only, and go
// when the file's attributes are changed.
TEST_F(AttributesTest, GetattrAnswersFromTheListingsAttributesForItsCaller) {
  const sim::Fid d = g_.Cluster().MakeDir(root_, "listed", 0755, 1000, 1000);
  const sim::Fid f = g_.Cluster().MakeFile(d, "child", "abc", 0644, 1000, 1000);
  const Handle dir = g_.HandleOf(d, Exp::Rw);
  const Handle h = g_.HandleOf(f, Exp::Rw);
  g_.Q3().OnQueue3([&] {
    NFSFileHandle parent;
    memcpy(&parent, dir.data(), sizeof parent);
    ReaddirEnt ent;
    ent.set_name("child");
    ent.mutable_node()->set_cid(f.cid);
    ent.mutable_node()->set_cinum(f.cinum);
    ent.mutable_node()->set_uniq(f.uniq);
    AttrMsg* a = ent.mutable_attr();
    a->set_type(FTRegular);
    // Mode 0640 and size 777 differ from the real file's 0644 and 3 bytes, so each later reply
    // shows where its attributes came from.
    a->set_mode(0640);
    a->set_size(777);
    CredentialsMsg listing;
    listing.set_uid(1000);
    listing.add_gids(1000);
    // The record is kept together with the credentials of the listing, here user 1000 with group
    // 1000, which decide who may be answered from it.
    shareway_->CacheAttrInfo(&parent, nullptr, ent, listing);
  });
  auto owner = g_.Client(NfsIdentity::Unix(1000, 1000));
  const test::GetattrReply cached = owner->Getattr(h);
  ASSERT_EQ(cached.status, test::kOk);
  EXPECT_EQ(cached.attr.size, 777u) << "the listing's attributes";
  EXPECT_EQ(g_.Requests(kFs, GetattrProc).size(), 0u);

  auto other = g_.Client(NfsIdentity::Unix(2000, 2000));
  EXPECT_EQ(other->Getattr(h).attr.size, 3u) << "another caller asks the file server";
  EXPECT_EQ(g_.Requests(kFs, GetattrProc).size(), 1u);

  ASSERT_EQ(owner->Setattr(h, test::Sattr().Mode(0600)).status, test::kOk);
  EXPECT_EQ(owner->Getattr(h).attr.mode, 0600u) << "a change drops the listing's record";
  // The two requests are the other caller's and the owner's after the change. The SETATTR itself
  // did not add a GETATTR.
  EXPECT_EQ(g_.Requests(kFs, GetattrProc).size(), 2u);
}

TEST_F(AttributesTest, AccessPassesTheFileServersAnswerOn) {
  const sim::Fid d = g_.Cluster().MakeDir(root_, "readable", 0555, 700, 700);
  auto c = g_.Client(NfsIdentity::Unix(700, 700));
  const test::AccessReply a = c->Access(g_.HandleOf(d, Exp::Rw), 0x3F);
  ASSERT_EQ(a.status, test::kOk);
  EXPECT_EQ(a.access, 3u);
  EXPECT_TRUE(a.hasAttr);
  EXPECT_EQ(a.attr.type, 2u);
  const auto q = LastFsRequest<PermissionRequest>(PermissionProc);
  EXPECT_EQ(q.access(), 0x3Fu);
  // The attributes are asked for together with the permission check, so the reply can carry them
  // without a second request.
  EXPECT_TRUE(q.needrespattrs());
  EXPECT_EQ(q.fid().cinum(), d.cinum);
}

// Every NFS version 3 procedure: served, or PROC_UNAVAIL until its operation exists.
TEST_F(AttributesTest, ProcedureTable) {
  // The calls are built by hand because the table needs the raw accept status and covers
  // procedures the gateway does not serve.
  test::OncClient onc;
  std::string error;
  ASSERT_TRUE(onc.Open(static_cast<uint16_t>(g_.OncPort()), true, true, &error)) << error;
  using test::Bytes;
  // No export has this id. For a served procedure the stale status therefore shows that the call
  // got as far as the handle, without needing a real file.
  const Bytes fh = test::Opaque(GatewayInProcess::HandleBytes(0x12345600, 5, 16, 2, 0));
  auto words = [](std::initializer_list<uint32_t> w) {
    Bytes b;
    test::PutWords(&b, w);
    return b;
  };
  const Bytes name = test::Opaque({'n'});
  // Six zero words mean that mode, owner, group, size and both times are left unchanged.
  const Bytes sattr = words({0, 0, 0, 0, 0, 0});
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const Bytes dirop = cat({fh, name});
  // The arguments follow the protocol's layout for each procedure. WRITE has an offset of two
  // words, count 0, stable mode 2 and empty data. FSINFO and PATHCONF succeed even with the
  // unknown export id, so they do not check it, unlike the handle's length.
  struct Case {
    uint32_t proc;
    Bytes args;
    int accept;  // 0 served, 3 PROC_UNAVAIL
    int nfsStatus;  // served: the status word after the accept status (-1: not checked)
  } cases[] = {
      {0, {}, 0, -1},
      {1, fh, 0, test::kStale},
      {2, cat({fh, sattr, words({0})}), 0, test::kStale},
      {3, dirop, 0, test::kStale},
      {4, cat({fh, words({0x3F})}), 0, test::kStale},
      {5, fh, 3, -1},
      {6, cat({fh, words({0, 0, 512})}), 0, test::kStale},
      {7, cat({fh, words({0, 0, 0, 2, 0})}), 0, test::kOk},  // no data: answered at once
      {8, cat({dirop, words({0}), sattr}), 0, test::kStale},
      {9, cat({dirop, sattr}), 3, -1},
      {10, cat({dirop, sattr, test::Opaque({'t'})}), 3, -1},
      {11, cat({dirop, words({7}), sattr}), 3, -1},
      {12, dirop, 3, -1},
      {13, dirop, 3, -1},
      {14, cat({dirop, dirop}), 3, -1},
      {15, cat({fh, dirop}), 3, -1},
      {16, cat({fh, words({0, 0, 0, 0, 4096})}), 0, test::kStale},
      {17, cat({fh, words({0, 0, 0, 0, 4096, 4096})}), 0, test::kStale},
      {18, fh, 3, -1},
      {19, fh, 0, test::kOk},
      {20, fh, 0, test::kOk},
      {21, cat({fh, words({0, 0, 0})}), 0, test::kOk},  // COMMIT: the gateway alone
  };
  uint32_t xid = 0x5000;
  for (const Case& k : cases) {
    Bytes call = test::CallHeader(++xid, 100003, 3, k.proc,
                                  {test::kAuthUnix, test::AuthUnixBody(1, "client", 0, 0)});
    call.insert(call.end(), k.args.begin(), k.args.end());
    const Bytes reply = onc.Call(call);
    // The reply must reach the end of the accept status before it is read; a served procedure with
    // a checked status needs four more bytes.
    ASSERT_GE(reply.size(), 28u) << "procedure " << k.proc;
    // Reads four bytes as a big-endian number. With the 4-byte record mark in front and an empty
    // verifier, the accept status starts at byte 24 and the procedure's own status at byte 28.
    auto word = [&](size_t i) {
      return static_cast<uint32_t>(reply[i] << 24 | reply[i + 1] << 16 | reply[i + 2] << 8 |
                                   reply[i + 3]);
    };
    EXPECT_EQ(word(24), static_cast<uint32_t>(k.accept)) << "procedure " << k.proc;
    if (k.nfsStatus >= 0) {
      ASSERT_GE(reply.size(), 32u);
      EXPECT_EQ(word(28), static_cast<uint32_t>(k.nfsStatus)) << "procedure " << k.proc;
    }
  }
}

}  // namespace
}  // namespace qorv::fs
