// How a call finds its file server: the container lookup shared by concurrent calls, the
// location-database nodes tried in turn with their spacing, the replies that fail a lookup,
// failover to the next replica, servers marked failed, the master's failure report and the
// windows that follow it. Through libnfs against the NFS server of this process and the
// simulated cluster, with the retry delays and the cache clock through their seams.
#include <gtest/gtest.h>

#include <atomic>

#include "fs/nfsd/OncRpc.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_ops/gateway_in_process.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::GatewayInProcess;
using test::Handle;
using test::NfsIdentity;

// The first group of tests drives whole NFS calls and reads the path of each call from the
// recorded requests: which location-database node was asked, which file server was tried, in what
// order and how far apart. The second group calls the binding functions directly on queue 3 with a
// hand-made container record, to reach states and time limits that are hard to produce from
// outside. Faults are used up by one request each, so a retry normally meets a healthy server.
// Retry delays are scaled down and the cache clock is replaced where a test depends on seconds.
constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr uint64_t kFs0Id = 0x5100;  // the simulated servers' ids: 0x5100 + index

// The test thread sets the time while the gateway's threads read it, hence the atomic.
std::atomic<time_t> fakeNow{0};
time_t FakeClock() { return fakeNow.load(); }

class BindingsTest : public ::testing::Test {
 protected:
  // The counter gives the file a new name in each test of the process. The handle belongs to the
  // read-write export, so changes are allowed unless a test builds another one.
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
    file_ = g_.Cluster().MakeFile(root_, "f" + std::to_string(++n_), "content");
    h_ = g_.HandleOf(file_, Exp::Rw);
  }
  // The hook that edits container records lives in the shared cluster and would otherwise change
  // the lookups of later tests. It is removed under the mutex that also guards setting it.
  void TearDown() override {
    g_.ExpectIdle();
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().LocationDbReplies().editContainer = nullptr;
  }

  // An empty peer name makes the fault apply to whichever server receives the request first; a
  // name such as fs0 ties it to that server.
  static sim::Fault FaultOn(const std::string& peer, uint32_t prog, int proc,
                            sim::FaultAction a, int value = 0) {
    sim::Fault f = sim::Fault::On(prog, proc, a, value);
    f.peer = peer;
    return f;
  }
  // Keeps the order in which the requests were recorded, so a comparison with a list checks the
  // sequence of servers as well as their number.
  std::vector<std::string> Peers(uint32_t prog, int proc) {
    std::vector<std::string> out;
    for (const sim::Request& r : g_.Requests(prog, proc)) out.push_back(r.peer);
    return out;
  }

  GatewayInProcess& g_ = GatewayInProcess::Get();
  sim::Fid root_, file_;
  Handle h_;
  static int n_;
};
int BindingsTest::n_ = 0;

TEST_F(BindingsTest, ConcurrentCallsShareOneLookup) {
  // The 300 ms delay keeps the first lookup unanswered while the other calls arrive. Without it
  // the later ones could find a finished entry and the test would not show any sharing.
  g_.Cluster().Faults().Add(FaultOn("", kLdb, vesk::ContainerLookupProc, sim::FaultAction::kDelay, 300));
  auto c = g_.Client(NfsIdentity::Unix(1000, 1000));
  const std::vector<test::GetattrReply> replies = c->GetattrMany(h_, 8);
  for (const test::GetattrReply& r : replies) EXPECT_EQ(r.status, test::kOk) << r.rpcError;
  const auto lookups = g_.Requests(kLdb, vesk::ContainerLookupProc);
  ASSERT_EQ(lookups.size(), 1u);
  vesk::ContainerLookupRequest q;
  ASSERT_TRUE(lookups[0].As(&q));
  ASSERT_EQ(q.containerid_size(), 1);
  EXPECT_EQ(static_cast<uint32_t>(q.containerid(0)), file_.cid);
  EXPECT_EQ(q.creds().uid(), 0u) << "asked as root, with the administrator group";
  ASSERT_EQ(q.creds().gids_size(), 1);
  EXPECT_EQ(q.creds().gids(0), 0u);
  EXPECT_TRUE(q.needsrcclusternames());
  EXPECT_EQ(lookups[0].peer, "ldb0");
  // Only the lookup is shared: each of the eight calls still sends its own request to the file
  // server.
  EXPECT_EQ(g_.Requests(kFs, GetattrProc).size(), 8u);
}

// Two nodes that fail: node 1 about 1 s after node 0 (the cap until each node was tried
// once), then node 0 again after the full 3 s spacing. Delays at 20 percent.
TEST_F(BindingsTest, FailingNodesAreTriedInTurnWithTheirSpacing) {
  SetRetryDelayPercent(20);
  // Each node closes the connection once. The third attempt returns to node 0, whose fault is used
  // up, and succeeds.
  for (const char* node : {"ldb0", "ldb1"}) {
    g_.Cluster().Faults().Add(FaultOn(node, kLdb, vesk::ContainerLookupProc, sim::FaultAction::kClose));
  }
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  const auto lookups = g_.Requests(kLdb, vesk::ContainerLookupProc);
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(Peers(kLdb, vesk::ContainerLookupProc), (std::vector<std::string>{"ldb0", "ldb1", "ldb0"}));
  const double first = (lookups[1].timeUs - lookups[0].timeUs) / 1000.0;
  const double second = (lookups[2].timeUs - lookups[1].timeUs) / 1000.0;
  // The lower bounds leave 20 ms of tolerance under the scaled delays of 200 and 600 ms. The upper
  // bound of 500 excludes the full spacing for the first gap, and the lower bound of 580 excludes
  // the cap for the second.
  EXPECT_GE(first, 180);   // 1000 ms x 20 %
  EXPECT_LT(first, 500);
  EXPECT_GE(second, 580);  // 3000 ms x 20 %
  EXPECT_LT(second, 1200);
}

// Lookup replies that cannot place the container fail every waiting call once: the gateway
// never binds a record it cannot keep.
TEST_F(BindingsTest, UnusableLookupRepliesFailTheCall) {
  // A case spoils the reply in one of two ways: it edits the record before it is sent, or it
  // replaces the reply by a bare status. Statuses 2 and 22 mean the container is unknown and give
  // a stale handle; the other failures give a server fault.
  struct Case {
    const char* what;
    std::function<void(vesk::ContainerInfo*)> edit;
    int fault;  // a status-only reply instead, when not 0 (-1: status 0 without a record)
    int nfsStatus;
  };
  const Case cases[] = {
      {"no master", [](vesk::ContainerInfo* c) { c->clear_mserver(); }, 0, test::kServerFault},
      {"no active server", [](vesk::ContainerInfo* c) { c->clear_aservers(); }, 0,
       test::kServerFault},
      {"a master without an address", [](vesk::ContainerInfo* c) { c->mutable_mserver()->clear_ips(); },
       0, test::kServerFault},
      {"17 addresses", [](vesk::ContainerInfo* c) {
         // Sixteen copies are added to the address already there, which makes 17.
         for (int i = 0; i < 16; ++i) *c->mutable_aservers(0)->add_ips() = c->aservers(0).ips(0);
       }, 0, test::kServerFault},
      {"status 0 without a record", nullptr, -1, test::kServerFault},
      {"status 2", nullptr, 2, test::kStale},
      {"status 22", nullptr, 22, test::kStale},
      {"status 5", nullptr, 5, test::kServerFault},
  };
  auto c = g_.Client();
  for (const Case& k : cases) {
    // With the container still cached there would be no lookup, and the case would test nothing.
    g_.Q3().OnQueue3([] { GatewayInProcess::ForgetContainers(true); });
    {
      std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
      // Cases without an edit function assign an empty one here, which also removes the edit of
      // the case before.
      g_.Cluster().LocationDbReplies().editContainer = k.edit;
    }
    if (k.fault != 0) {
      g_.Cluster().Faults().Add(FaultOn("", kLdb, vesk::ContainerLookupProc,
                                        sim::FaultAction::kStatus, k.fault < 0 ? 0 : k.fault));
    }
    // The record is cleared in each round so that the file-server count belongs to this case only.
    // It must stay 0, since an unusable record may not lead to a request.
    g_.Cluster().Record().Clear();
    EXPECT_EQ(c->Getattr(h_).status, k.nfsStatus) << k.what;
    EXPECT_EQ(g_.Requests(kFs, -1).size(), 0u) << k.what;
    // Failed without other callers: the entry it made is gone, nothing stays pinned.
    g_.WithEntry(h_, [&](CidBindingInfo* e) { EXPECT_EQ(e, nullptr) << k.what; });
  }
}

// A failed lookup that other calls waited on leaves the entry in the cache, no longer pinned.
TEST_F(BindingsTest, FailedSharedLookupUnpinsItsEntry) {
  g_.Cluster().Faults().Add(FaultOn("", kLdb, vesk::ContainerLookupProc, sim::FaultAction::kDelay, 300));
  // The export is real and writable, so the call passes the export check and gets as far as the
  // lookup. Container 777777 does not exist, so that lookup fails.
  const Handle forged = GatewayInProcess::HandleBytes(g_.ExportId(Exp::Rw), 777777, 16, 2, 0);
  auto c = g_.Client();
  for (const test::GetattrReply& r : c->GetattrMany(forged, 4)) EXPECT_EQ(r.status, test::kStale);
  EXPECT_EQ(g_.Requests(kLdb, vesk::ContainerLookupProc).size(), 1u);
  const uint32_t id = g_.ExportId(Exp::Rw);
  g_.Q3().OnQueue3([&] {
    NFSFileHandle key;
    // The cache is keyed by export and container alone, so a partial handle is enough to find the
    // entry.
    MakePartialHandle(id, 777777, &key);
    // An entry in the list can be evicted again. One that stayed pinned after the failure would
    // hold its slot for good.
    EXPECT_TRUE(shareway_->cidBinding_->EntryInLru(&key));
  });
}

TEST_F(BindingsTest, Status19MovesToTheNextReplica) {
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  // The fault is added after the first call, when the container is already bound to fs0, so the
  // failure meets a cached binding and not a fresh lookup.
  g_.Cluster().Faults().Add(FaultOn("fs0", kFs, GetattrProc, sim::FaultAction::kStatus, 19));
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  // Three calls make four requests: the second call tries fs0 and then fs1. The third goes
  // straight to fs1, which shows that the move is remembered in the entry.
  EXPECT_EQ(Peers(kFs, GetattrProc), (std::vector<std::string>{"fs0", "fs0", "fs1", "fs1"}));
  EXPECT_EQ(g_.Requests(kLdb, -1).size(), 1u) << "no new lookup";
  g_.Q3().OnQueue3([] { EXPECT_FALSE(shareway_->RecentlyFailed(kFs0Id)) << "19 keeps the server"; });
}

// A replica that cannot be reached is purged for an hour: its id goes from every cached
// container and later set-ups skip it, even once it serves again. (fs1 comes first by
// topology, so the purged server is a replica, not the master.)
TEST_F(BindingsTest, StoppedReplicaIsPurgedAndAvoided) {
  g_.PreferFileServer1();
  // The file shares the container of the first one, as the single lookup further down shows. It
  // lets a second call run on the new binding.
  const sim::Fid other = g_.Cluster().MakeFile(root_, "other" + std::to_string(n_), "");
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  EXPECT_EQ(Peers(kFs, GetattrProc).back(), "fs1");
  g_.Cluster().StopFileServer(1);
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  // The client sees a plain success; the switch to the other server happens inside the one call.
  EXPECT_EQ(Peers(kFs, GetattrProc).back(), "fs0");
  g_.Q3().OnQueue3([] { EXPECT_TRUE(shareway_->RecentlyFailed(kFs0Id + 1)); });
  // Avoiding the server in later calls is not enough: its id must also be gone from the entry
  // already in the cache, or a later move through the list could choose it.
  g_.WithEntry(h_, [](CidBindingInfo* e) {
    ASSERT_NE(e, nullptr);
    for (uint16_t j = 0; j < e->bInfo.size; ++j) {
      EXPECT_NE(e->bInfo.servers[j].serverid(), kFs0Id + 1);
    }
  });

  std::string error;
  ASSERT_TRUE(g_.Cluster().RestartFileServer(1, &error)) << error;
  // Forgetting with false drops the containers but keeps the mark on the failed server. The next
  // call thus needs a new lookup, whose record may name fs1, and the mark has to keep it out.
  g_.Q3().OnQueue3([] { GatewayInProcess::ForgetContainers(false); });
  g_.Cluster().Record().Clear();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  ASSERT_EQ(c->Getattr(g_.HandleOf(other, Exp::Rw)).status, test::kOk);
  EXPECT_EQ(g_.Requests(kLdb, vesk::ContainerLookupProc).size(), 1u);
  // Zero requests of any program went to fs1, although it is running again and comes first by
  // topology.
  EXPECT_EQ(g_.Cluster().Record().Count({"fs1", 0, -1}), 0u) << "fs1 is avoided";
  EXPECT_EQ(Peers(kFs, GetattrProc), (std::vector<std::string>{"fs0", "fs0"}));
}

TEST_F(BindingsTest, MasterAnswering119IsAskedAgainAfter3Seconds) {
  SetRetryDelayPercent(10);
  auto c = g_.Client();
  // This call caches the binding, so the next one meets the fault with a known master. It also
  // accounts for the first of the three recorded changes.
  ASSERT_EQ(c->Setattr(h_, test::Sattr().Mode(0600)).status, test::kOk);
  g_.Cluster().Faults().Add(FaultOn("fs0", kFs, SetattrSUProc, sim::FaultAction::kStatus, 119));
  ASSERT_EQ(c->Setattr(h_, test::Sattr().Mode(0640)).status, test::kOk);
  const auto sets = g_.Requests(kFs, SetattrSUProc);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1].peer, "fs0");
  EXPECT_EQ(sets[2].peer, "fs0");
  // The times are in microseconds: 3000 ms at 10 percent is 300 ms, with 20 ms of tolerance.
  EXPECT_GE(sets[2].timeUs - sets[1].timeUs, 280000u);  // 3000 ms x 10 %
  // Status 119 asks for patience and does not count as a failure of the master, so the location
  // database hears nothing about it.
  EXPECT_EQ(g_.Requests(kLdb, vesk::ContainerOnFileServerFailProc).size(), 0u);
}

TEST_F(BindingsTest, FailedMasterIsReportedBeforeTheChangeIsSentAgain) {
  SetRetryDelayPercent(10);
  auto c = g_.Client();
  ASSERT_EQ(c->Setattr(h_, test::Sattr().Mode(0600)).status, test::kOk);
  // The same status 19 that moves a read to the next replica is handled differently for a change:
  // it has to go to the master, so the master's failure is reported first.
  g_.Cluster().Faults().Add(FaultOn("fs0", kFs, SetattrSUProc, sim::FaultAction::kStatus, 19));
  ASSERT_EQ(c->Setattr(h_, test::Sattr().Mode(0640)).status, test::kOk);
  const auto reports = g_.Requests(kLdb, vesk::ContainerOnFileServerFailProc);
  ASSERT_EQ(reports.size(), 1u);
  const auto sets = g_.Requests(kFs, SetattrSUProc);
  ASSERT_EQ(sets.size(), 3u);
  // The first change only set up the binding. Order 1, report, 2 means the retry waited for the
  // location database's view of the master.
  EXPECT_LT(sets[1].seq, reports[0].seq);
  EXPECT_LT(reports[0].seq, sets[2].seq);
  vesk::ContainerOnFileServerFailRequest q;
  ASSERT_TRUE(reports[0].As(&q));
  EXPECT_EQ(static_cast<uint32_t>(q.containerid()), file_.cid);
  // The report names the server by address and port, so both are compared with those of fs0. The
  // cast is needed because the message holds the address as a signed number.
  EXPECT_EQ(static_cast<uint32_t>(q.fileserver().host()), sim::LoopbackIp(20));
  EXPECT_EQ(q.fileserver().port(), g_.Cluster().FileServer(0).Port());
  EXPECT_EQ(q.creds().uid(), 0u);
  EXPECT_TRUE(q.needsrcclusternames());
}

TEST_F(BindingsTest, EveryReplicaFailingEndsInOneServerFault) {
  SetRetryDelayPercent(10);
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  // The binding is already cached at this point, so the call first works through known servers and
  // only then asks again.
  for (int i = 0; i < g_.Cluster().FileServerCount(); ++i) g_.Cluster().StopFileServer(i);
  const std::vector<test::GetattrReply> r = c->GetattrMany(h_, 1, 10000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, test::kServerFault) << r[0].rpcError;
  // One lookup belongs to the first call and one follows after all servers failed. The limit
  // matters because a gateway that kept asking would leave the client without an answer.
  EXPECT_EQ(g_.Requests(kLdb, vesk::ContainerLookupProc).size(), 2u) << "one lookup once all failed";
}

// For 29 s after a failure report started, reads go to the master the report named; after
// that to the replica again. The replica comes first here by topology.
TEST_F(BindingsTest, ReadsUseTheMasterWithin29SecondsOfAReport) {
  SetRetryDelayPercent(10);
  const time_t base = time(nullptr);
  // The time stands still until the test moves it, so the report starts exactly at the base time
  // and the limits below can be tested to the second.
  fakeNow = base;
  SetCacheClock(FakeClock);
  g_.PreferFileServer1();
  auto c = g_.Client();
  ASSERT_EQ(c->Getattr(h_).status, test::kOk);
  EXPECT_EQ(Peers(kFs, GetattrProc).back(), "fs1") << "the nearest replica";
  // The failing change exists only to cause the report. Its reply names fs0 as the master again,
  // which is why reads then go there although fs1 is nearer.
  g_.Cluster().Faults().Add(FaultOn("fs0", kFs, SetattrSUProc, sim::FaultAction::kStatus, 19));
  ASSERT_EQ(c->Setattr(h_, test::Sattr().Mode(0600)).status, test::kOk);
  ASSERT_EQ(g_.Requests(kLdb, vesk::ContainerOnFileServerFailProc).size(), 1u);
  // 29 s still belongs to the window and 30 s no longer does, so these two entries fix the limit.
  // The pairs run forward in time, as the clock is not turned back.
  for (const auto& [after, peer] : std::vector<std::pair<int, std::string>>{
           {10, "fs0"}, {29, "fs0"}, {30, "fs1"}, {40, "fs1"}}) {
    fakeNow = base + after;
    ASSERT_EQ(c->Getattr(h_).status, test::kOk);
    EXPECT_EQ(Peers(kFs, GetattrProc).back(), peer) << after << " s after the report";
  }
}

// ---- On queue 3 ---------------------------------------------------------------------------

class BindingsUnitTest : public BindingsTest {
 protected:
  // A container record of three servers at 127.0.1.1.. with ids 11, 12, 13; the first is the
  // master.
  static vesk::ContainerInfo Record() {
    // Nothing listens at these addresses for the tests' purposes; only the choice of server is
    // examined. The ids 11 to 13 differ from those of the simulated servers, so marks left on one
    // group do not touch the other.
    vesk::ContainerInfo r;
    r.set_containerid(4242);
    r.set_volumeid(7);
    r.set_rwvolumeid(8);
    for (int i = 0; i < 3; ++i) {
      Server* s = r.add_aservers();
      s->set_serverid(11 + static_cast<uint64_t>(i));
      IPAddress* a = s->add_ips();
      a->set_host(static_cast<int32_t>((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i)));
      a->set_port(5660);
    }
    *r.mutable_mserver() = r.aservers(0);
    return r;
  }
  // A missing binding gives 0, which matches none of the addresses, so a comparison fails with a
  // readable message instead of a crash.
  static uint32_t AddrOf(RpcBinding* b) { return b != nullptr ? b->LowestPeerIp() : 0; }
  static uint32_t Addr(int i) { return (127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i); }
};

TEST_F(BindingsUnitTest, SetupBindingSkipsRecentlyFailedServers) {
  // A failed replica loses its id but keeps its place in the list. A failed master keeps its id
  // and is flagged instead, unless the record answers a failure report, which is newer than the
  // mark. If all three are marked, the marks are ignored, since otherwise no server would be left.
  struct Case {
    std::vector<uint64_t> failed;
    bool report;
    std::vector<uint64_t> ids;  // servers' ids after the set-up
    int replica;                // index of the bound replica
    bool masterFailed;
  } cases[] = {
      {{}, false, {11, 12, 13}, 0, false},
      {{12}, false, {11, 0, 13}, 0, false},
      {{11}, false, {11, 12, 13}, 0, true},
      {{11}, true, {11, 12, 13}, 0, false},
      {{11, 12, 13}, false, {11, 12, 13}, 0, false},
      {{12, 13}, false, {11, 0, 0}, 0, false},
  };
  g_.Q3().OnQueue3([&] {
    Export* e = mountEntries_->Lookup("/qorv/sim.cluster");
    for (const Case& k : cases) {
      // Forgetting with true also clears the marks on failed servers. The third case depends on
      // it: server 12 was marked in the second and is expected back.
      GatewayInProcess::ForgetContainers(true);
      // The marks must exist before the set-up, because it reads them while it copies the server
      // list into the entry.
      for (uint64_t id : k.failed) shareway_->PurgeServerFromCidCache(id);
      CidBindingInfo* entry = shareway_->CreateAndCacheCidBindingInfo(4242, e);
      const vesk::ContainerInfo rec = Record();
      // The start value is a fake non-null pointer. A null afterwards therefore proves that the
      // set-up wrote it, and was not there from the start.
      RpcBinding* master = reinterpret_cast<RpcBinding*>(1);
      RpcBinding* replica = shareway_->SetupBinding(e->cHolder_, entry, &rec, "src", &master,
                                                    false, k.report);
      std::vector<uint64_t> ids;
      for (uint16_t j = 0; j < entry->bInfo.size; ++j) ids.push_back(entry->bInfo.servers[j].serverid());
      EXPECT_EQ(ids, k.ids);
      EXPECT_EQ(AddrOf(replica), Addr(k.replica));
      EXPECT_EQ(entry->MasterFailed(), k.masterFailed);
      EXPECT_EQ(master == nullptr, k.masterFailed);
      // The entry keeps the master's binding and address even when the caller gets a null master,
      // so it can be used again once the mark no longer counts.
      EXPECT_EQ(AddrOf(entry->bInfo.master), Addr(0));
      EXPECT_EQ(entry->bInfo.masterIP, Addr(0));
      EXPECT_EQ(entry->volId, 7u);
      EXPECT_STREQ(entry->srcClusterName, "src");
    }
    GatewayInProcess::ForgetContainers(true);
  });
}

TEST_F(BindingsUnitTest, NextReplicaStopsAtTheEndOfTheList) {
  g_.Q3().OnQueue3([&] {
    Export* e = mountEntries_->Lookup("/qorv/sim.cluster");
    CidBindingInfo* entry = shareway_->CreateAndCacheCidBindingInfo(4242, e);
    const vesk::ContainerInfo rec = Record();
    shareway_->SetupBinding(e->cHolder_, entry, &rec, nullptr, nullptr, false, false);
    EXPECT_EQ(AddrOf(shareway_->GetNextReplica(entry)), Addr(1));
    // An id of 0 is how a purged server looks in the list. The last place is emptied here, so
    // after server 1 there is no usable one left.
    entry->bInfo.servers[2].set_serverid(0);
    EXPECT_EQ(shareway_->GetNextReplica(entry), nullptr);
    EXPECT_EQ(entry->bInfo.idx, 2u) << "stays on the last position examined";
    // Going back to the start would let a failing call circle through the servers without end. A
    // null tells the caller that the list is used up.
    EXPECT_EQ(shareway_->GetNextReplica(entry), nullptr) << "never wraps";
    GatewayInProcess::ForgetContainers(true);
  });
}

// A call that finds a usable binding continues inside the binding step; one refused by the
// export check learns it in a later callback.
TEST_F(BindingsUnitTest, CachedBindingsAnswerAtOnceAndErrorsArePosted) {
  // These objects are static because the callback may run after the queue step has returned, when
  // its locals are gone. The callback has no captures, so it can be passed as a plain function.
  static std::atomic<int> calls{0};
  static std::atomic<int> code{-1};
  static BaseHandle bh;
  static NFSFileHandle fh;
  static CredentialsMsg creds;
  auto cb = [](void*, int c) {
    // The code is stored before the counter goes up, so a thread that sees the call counted also
    // sees its code.
    code = c;
    ++calls;
  };
  const uint32_t rw = g_.ExportId(Exp::Rw);
  const uint32_t ro = g_.ExportId(Exp::Ro);
  // The third case asks for the master through the read-only export, which is a request to change
  // something. It is refused even though its container is already set up.
  struct Case {
    uint32_t exportId;
    uint32_t flags;
    bool inside;
    int code;
  } cases[] = {{rw, 0, true, 0}, {rw, BindMaster, true, 0}, {ro, BindMaster, false, QORV_ERR_ROFS}};
  for (const Case& k : cases) {
    calls = 0;
    bool inside = false;
    g_.Q3().OnQueue3([&] {
      Export* e = shareway_->GetExport(k.exportId);
      MakeFileHandle(4242, 16, 2, k.exportId, &fh, 0);
      // The second case finds the entry of the first, as both use the same export. The read-only
      // export has its own key and gets its own entry.
      CidBindingInfo* entry = shareway_->GetCidBindingInfo(&fh);
      if (entry == nullptr) {
        entry = shareway_->CreateAndCacheCidBindingInfo(4242, e);
        const vesk::ContainerInfo rec = Record();
        shareway_->SetupBinding(e->cHolder_, entry, &rec, nullptr, nullptr, false, false);
      }
      static OncRpcContext ctx;  // the client: 127.0.0.1, AUTH_UNIX uid 7
      static authunix_parms aup;
      aup.aup_uid = 7;
      aup.aup_gid = 8;
      // The address sits in the upper 32 bits of the peer value; the lower half stays 0 here.
      ctx.peer_ = uint64_t{0x7F000001} << 32;
      ctx.aup = &aup;
      bh.oncCtx = &ctx;
      // Reset in each round, so that a binding found afterwards was set by this call and not by
      // the one before.
      bh.fsBinding = nullptr;
      creds.Clear();
      shareway_->GetBindingAndCall(&fh, cb, &bh, &creds, nullptr, k.flags);
      // Read while still on queue 3: a posted callback cannot have run there yet, so a count of 1
      // means it ran inside the call.
      inside = calls == 1;
    });
    EXPECT_EQ(inside, k.inside) << k.exportId << " " << k.flags;
    // Waits at most 2 s, in steps of 10 ms, for the posted callback. For the cases answered
    // inside, the loop ends at once.
    for (int i = 0; i < 200 && calls == 0; ++i) usleep(10000);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, k.code);
    if (k.code == 0) {
      EXPECT_EQ(creds.uid(), 7u);
      EXPECT_EQ(AddrOf(bh.fsBinding), Addr(0));
    }
  }
  g_.Q3().OnQueue3([] { GatewayInProcess::ForgetContainers(true); });
}

// The pre-fill of a container named on the way sets up a listed entry once.
TEST_F(BindingsUnitTest, PrefillSetsUpAContainerOnce) {
  g_.Q3().OnQueue3([&] {
    Export* e = mountEntries_->Lookup("/qorv/sim.cluster");
    const vesk::ContainerInfo rec = Record();
    // This form with a record creates the entry and sets up its binding in one call, with no
    // lookup sent.
    shareway_->CreateAndCacheCidBindingInfo(4242, e, rec, "mirror.src");
    NFSFileHandle fh;
    MakeFileHandle(4242, 16, 2, e->Id(), &fh, 0);
    CidBindingInfo* entry = shareway_->GetCidBindingInfo(&fh);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(shareway_->cidBinding_->EntryInLru(&entry->handle));
    EXPECT_EQ(AddrOf(entry->bInfo.binding), Addr(0));
    EXPECT_STREQ(entry->srcClusterName, "mirror.src");
    // The second name differs so that a repeated set-up would be visible. A container already
    // cached may be in use by calls, so it must not be set up again.
    shareway_->CreateAndCacheCidBindingInfo(4242, e, rec, "other");
    EXPECT_EQ(shareway_->GetCidBindingInfo(&fh), entry) << "a cached container is kept";
    EXPECT_STREQ(entry->srcClusterName, "mirror.src");
    GatewayInProcess::ForgetContainers(true);
  });
}

TEST_F(BindingsUnitTest, RequestSpacing) {
  // Lookups are spaced by 3000 ms, and reports by 200 ms up to the tested count of 5, then by 3000
  // ms at 6. The full spacing is returned, not the rest of it: 2 s after the last lookup the wait
  // is still 3000, and at 3 s it is 0. A cap of 0 means none; otherwise the smaller value counts,
  // so 3000 with cap 1000 gives 1000 and 200 stays 200.
  struct Case {
    bool report;
    uint8_t tried;
    time_t since;
    uint32_t cap;
    uint32_t wait;
  } cases[] = {
      {false, 0, 1700000000, 0, 0},  // the first lookup of a container
      {false, 0, 2, 0, 3000},
      {false, 0, 3, 0, 0},
      {false, 1, 0, 1000, 1000},
      {false, 2, 0, 0, 3000},
      {false, 0, -5, 0, 3000},  // the clock went back
      {true, 0, 0, 0, 200},
      {true, 5, 0, 1000, 200},
      {true, 0, 1, 0, 0},
      {true, 6, 0, 0, 3000},
      {true, 6, 0, 1000, 1000},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ContainerRequestWaitMs(k.report, k.tried, k.since, k.cap), k.wait)
        << k.report << " " << int{k.tried} << " " << k.since << " " << k.cap;
  }
}

// The erasure-coded fail-fast window: within 299 s of a reply without master such calls fail
// at once with the recorded error; from 300 s on they go their way.
TEST_F(BindingsUnitTest, ErasureCodedCallsFailFastAfterAReplyWithoutMaster) {
  fakeNow = 1700000000;
  SetCacheClock(FakeClock);
  // The two values are atomic because the callback can run on queue 3 while the test thread polls
  // them.
  struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<int> code{-1};
  };
  static Outcome out;
  static BaseHandle bh;
  static NFSFileHandle fh;
  auto cb = [](void*, int code) {
    out.code = code;
    ++out.calls;
  };
  // An age of 299 s is the last that fails at once and 300 s the first that does not. The flag
  // tells whether the callback is expected inside the call.
  for (const auto& [age, sync] : std::vector<std::pair<int, bool>>{{299, true}, {300, false}}) {
    out.calls = 0;
    out.code = -1;
    bool ranInside = false;
    g_.Q3().OnQueue3([&] {
      Export* e = mountEntries_->Lookup("/qorv/sim.cluster");
      MakeFileHandle(file_.cid, file_.cinum, file_.uniq, e->Id(), &fh, 0);
      CidBindingInfo* entry = shareway_->GetCidBindingInfo(&fh);
      if (entry == nullptr) entry = shareway_->CreateAndCacheCidBindingInfo(file_.cid, e);
      // The failure is written into the entry directly, so no reply without a master has to be
      // produced. The second round reuses the entry and only moves the time one second further
      // back.
      entry->lastVeskReqFailTime = fakeNow - age;
      entry->lastVeskReqFailError = QORV_ERR_SERVERFAULT;
      static CredentialsMsg creds;
      creds.Clear();
      shareway_->GetBindingAndCall(&fh, cb, &bh, &creds, nullptr, BindEC);
      ranInside = out.calls == 1;
    });
    EXPECT_EQ(ranInside, sync) << age;
    if (sync) {
      // The recorded error differs from the stale status that the export check gives, so each
      // round shows which of the two paths answered.
      EXPECT_EQ(out.code, QORV_ERR_SERVERFAULT);
    }
    // Without the fail-fast the call goes on to the export check (no client here: 90002).
    for (int i = 0; i < 200 && out.calls == 0; ++i) usleep(10000);
    EXPECT_EQ(out.calls, 1);
    if (!sync) {
      EXPECT_EQ(out.code, QORV_ERR_STALE);
    }
  }
  g_.Q3().OnQueue3([] { GatewayInProcess::ForgetContainers(true); });
}

TEST_F(BindingsUnitTest, SnapshotContainersUseTheirReadWriteContainersEntry) {
  const uint64_t id = g_.ExportId(Exp::Rw);
  g_.Q3().OnQueue3([&] {
    Shareway& s = *shareway_;
    // The two range checks share the lower limit, where 256000049 is the first snapshot container.
    // They differ at one value only, 2147483600, which the second accepts and the first does not.
    struct Case {
      uint32_t cid;
      bool exclusive, inclusive;
    } cases[] = {{5000, false, false},       {256000048, false, false}, {256000049, true, true},
                 {2147483599, true, true},  {2147483600, false, true}, {2147483601, false, false}};
    for (const Case& k : cases) {
      EXPECT_EQ(s.isSnapShot(k.cid), k.exclusive) << k.cid;
      EXPECT_EQ(s.IsSnapCid(k.cid), k.inclusive) << k.cid;
    }
    s.insertSnapMap(id, 5000, 6000);
    // A pair whose first container lies outside the snapshot range is not stored, and the answer 0
    // means no pair is known.
    EXPECT_EQ(s.getRWCid(id, 5000), 0u) << "not a snapshot container";
    const uint32_t snap = 300000000;
    s.insertSnapMap(id, snap, 6000);
    s.insertSnapMap(id, snap, 4242);
    // The export id is part of the key, so the same snapshot container can lead to different
    // read-write containers in two exports.
    s.insertSnapMap(id + 256, snap, 7000);
    EXPECT_EQ(s.getRWCid(id, snap), 4242u) << "the later pair";
    EXPECT_EQ(s.getRWCid(id + 256, snap), 7000u) << "another export's pair";

    Export* e = mountEntries_->Lookup("/qorv/sim.cluster");
    NFSFileHandle fh;
    MakeFileHandle(snap, 16, 2, static_cast<uint32_t>(id), &fh, 0);
    // The snapshot is mapped, but neither it nor its read-write container has an entry yet, so the
    // search finds nothing.
    EXPECT_EQ(s.GetCidBindingInfo(&fh), nullptr);
    CidBindingInfo* rw = s.CreateAndCacheCidBindingInfo(4242, e);
    EXPECT_EQ(s.GetCidBindingInfo(&fh), rw) << "served from the read-write container";
    CidBindingInfo* own = s.CreateAndCacheCidBindingInfo(snap, e);
    // The mapping wins even when the snapshot container has an entry of its own. That entry is
    // found only after the pair is removed.
    EXPECT_EQ(s.GetCidBindingInfo(&fh), rw);
    s.removeSnapMap(id, snap);
    EXPECT_EQ(s.GetCidBindingInfo(&fh), own);
    // The pairs are stored apart from the cached containers, so the second export's pair is
    // removed here as well and does not reach later tests.
    s.removeSnapMap(id + 256, snap);
    GatewayInProcess::ForgetContainers(true);
  });
}

}  // namespace
}  // namespace qorv::fs
