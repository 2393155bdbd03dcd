// The NFS and MOUNT programs of this process in front of a simulated cluster named "c1" with
// three location-database nodes: queue 3 run by a thread of the test, both programs on one ONC
// port, the exports line "/qorv" (so "/qorv/c1" and "/qorv/c2" are the clusters' exports; c2
// names the same peers), and a cache clock the tests move. libnfs reaches it as a user would:
//
//   nfs://127.0.0.1/qorv/c1?nfsport=P&mountport=P&auto-traverse-mounts=0&dircache=0
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/server_services.h"
#include "nfsd/nfsd_env.h"
#include "nfsd/queue3_server.h"
#include "sim/sim_cluster.h"
#include "tools/nfs_raw_client.h"

namespace qorv::fs::test {

class NamespaceGateway {
 public:
  static NamespaceGateway& Get() {
    static NamespaceGateway* g = [] {
      auto* made = new NamespaceGateway();
      // The gateway lives until exit; its peers' threads are joined at exit all the same.
      std::atexit([] { g->cluster_->Stop(); });
      return made;
    }();
    return *g;
  }

  sim::SimCluster& Cluster() { return *cluster_; }
  Queue3Server& Q3() { return *q3_; }
  int Port() const { return q3_->OncPort(); }

  // The libnfs URL of a path under the gateway.
  std::string Url(const std::string& path) const {
    return "nfs://127.0.0.1" + path + "?nfsport=" + std::to_string(Port()) +
           "&mountport=" + std::to_string(Port()) + "&auto-traverse-mounts=0&dircache=0";
  }

  // A fresh start: exports installed anew (no cluster root known, node rotation at the
  // first node), every cache of the namespace empty, faults and record empty, file servers
  // running, the program's delays, the cache clock at a fixed second.
  void Reset() {
    cluster_->Faults().Clear();
    for (int i = 0; i < cluster_->FileServerCount(); ++i) {
      std::string error;
      EXPECT_TRUE(cluster_->RestartFileServer(i, &error)) << error;
    }
    SetRetryDelayPercent(100);
    now_.store(1800000000);
    SetCacheClock([] { return static_cast<time_t>(now_.load()); });
    q3_->OnQueue3([this] {
      ForgetEverything();
      InstallExports(*home_, kExports);
      for (Export* e = Shareway::GetQorvClusters(); e != nullptr; e = e->next_) {
        VESKHolder* h = e->cHolder_;
        h->rootFid_.Clear();
        h->rootFidLastRefreshed_ = 0;
        h->currIndex_ = 0;
      }
    });
    cluster_->Record().Clear();
  }
  // Moves the cache clock on.
  static void Advance(int seconds) { now_.fetch_add(seconds); }

  // Every call has ended: contexts and request handles are back in their pools.
  void ExpectIdle() {
    uint32_t contexts = 0, handles = 0;
    for (int i = 0; i < 300; ++i) {
      q3_->OnQueue3([&] {
        contexts = oncHandles.NumWorking();
        handles = requestHandles.NumWorking();
      });
      if (contexts == 0 && handles == 0) return;
      usleep(10000);
    }
    EXPECT_EQ(contexts, 0u) << "a context was not released";
    EXPECT_EQ(handles, 0u) << "a request handle was not released";
  }

  // The export id of "/qorv/<cluster>" (the low 32 bits of StrHash of the text).
  static uint32_t ExportId(const std::string& cluster) { return ExportIdOf(("/qorv/" + cluster).c_str()); }
  static Handle HandleOf(const sim::Fid& f, uint32_t exportId, uint8_t flags = 0) {
    NFSFileHandle fh;
    MakeFileHandle(f.cid, f.cinum, f.uniq, exportId, &fh, flags);
    const auto* p = reinterpret_cast<const uint8_t*>(&fh);
    return Handle(p, p + sizeof fh);
  }
  Handle C1(const sim::Fid& f) { return HandleOf(f, ExportId("c1")); }
  // The "/qorv" pseudo-root's handle as MNT of "/qorv" gives it.
  Handle SlashQorv() {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = shareway_->SlashQorvClusterId_; });
    return HandleOf({2, 2, 2}, id, F_QorvClusterRoot);
  }

  std::unique_ptr<NfsRawClient> Client(const NfsIdentity& id = {}, int program = 100003) {
    auto c = std::make_unique<NfsRawClient>();
    std::string error;
    EXPECT_TRUE(c->Connect(Port(), &error, program)) << error;
    c->SetIdentity(id);
    return c;
  }

  std::vector<sim::Request> Requests(uint32_t program, int procedure) {
    return cluster_->Record().Find({"", program, procedure});
  }
  size_t Count(uint32_t program, int procedure) {
    return cluster_->Record().Count({"", program, procedure});
  }

 private:
  static constexpr const char* kExports = "/qorv 127.0.0.1(rw,insecure)\n";
  static inline std::atomic<int64_t> now_{1800000000};

  // Queue 3: the container, volume and lookup attribute caches emptied.
  static void ForgetEverything() {
    Shareway* s = shareway_;
    {
      NFSHandleBindingCache* cache = s->cidBinding_;
      LRUIterator it;
      cache->InitIterator(&it);
      const NFSFileHandle* key;
      CidBindingInfo* entry;
      std::vector<const NFSFileHandle*> keys;
      while (cache->GetNextKeyValue(&it, &key, &entry)) keys.push_back(key);
      for (const NFSFileHandle* k : keys) delete cache->Remove(k);
      EXPECT_EQ(cache->NumElements(), 0u) << "a container entry stayed pinned";
      RecentFailedServerCache* failed = s->recentFailedServers_;
      LRUIterator fit;
      failed->InitIterator(&fit);
      const uint64_t* id;
      FailedServer* rec;
      std::vector<const uint64_t*> ids;
      while (failed->GetNextKeyValue(&fit, &id, &rec)) ids.push_back(id);
      for (const uint64_t* i : ids) failed->Remove(i);
    }
    {
      VolCache* cache = s->volCache_;
      LRUIterator it;
      cache->InitIterator(&it);
      const VolKey* key;
      VolEntry* entry;
      std::vector<const VolKey*> keys;
      while (cache->GetNextKeyValue(&it, &key, &entry)) keys.push_back(key);
      for (const VolKey* k : keys) delete cache->Remove(k);
      EXPECT_EQ(cache->NumElements(), 0u) << "a volume entry stayed pinned";
    }
    {
      LRUIterator it;
      s->fhAttrCache_->InitIterator(&it);
      const NFSFileHandle* key;
      AttrInfo* rec;
      std::vector<NFSFileHandle> keys;
      while (s->fhAttrCache_->GetNextKeyValue(&it, &key, &rec)) keys.push_back(*key);
      for (const NFSFileHandle& k : keys) s->RemoveCachedAttrInfo(nullptr, nullptr, &k);
    }
  }

  NamespaceGateway() {
    sim::SimOptions o;
    o.clusterName = "c1";
    o.locationDbNodes = 3;
    cluster_ = std::make_unique<sim::SimCluster>(o);
    std::string error;
    if (!cluster_->Start(&error)) ADD_FAILURE() << error;
    const std::string c1 = cluster_->ClusterConfLine();
    home_ = std::make_unique<InstallDir>(c1 + "c2" + c1.substr(2));
    q3_ = &Queue3Server::Start();
    q3_->Rpc()->ExportProgram(new NFSProgram(), GlobalDispatch::CpuQ_FS);
    q3_->Rpc()->ExportProgram(new MountProgram(), GlobalDispatch::CpuQ_FS);
    q3_->OnQueue3([this] {
      InstallExports(*home_, kExports);
      shareway_->SetSlashQorvClusterId();
    });
  }

  std::unique_ptr<sim::SimCluster> cluster_;
  std::unique_ptr<InstallDir> home_;
  Queue3Server* q3_ = nullptr;
};

}  // namespace qorv::fs::test
