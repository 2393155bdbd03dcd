// The NFS server of this process in front of a simulated cluster, shared by the in-process
// gateway fixtures: the peers on their 127.0.0.x addresses, queue 3 run by a thread of the test
// (Queue3Server) with the NFS program (and MOUNT, when asked, on the same ONC port), an install
// directory whose cluster file names the peers, and the fixture's exports. One gateway a
// process: it lives until exit, its peers stopped by an exit handler.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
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
#include "tools/nfs_handle.h"
#include "tools/nfs_raw_client.h"

namespace qorv::fs::test {

// The keys of a cache's listed entries, most recent first (all taken before any goes).
template <class K, class V, class F, class C>
std::vector<K> ListedKeys(LRU<K, V, F, C>* cache) {
  LRUIterator it;
  cache->InitIterator(&it);
  K key;
  V value;
  std::vector<K> keys;
  while (cache->GetNextKeyValue(&it, &key, &value)) keys.push_back(key);
  return keys;
}

// Every listed entry of a cache that owns its values removed and its value deleted.
template <class K, class V, class F, class C>
void DropListed(LRU<K, V, F, C>* cache) {
  for (K k : ListedKeys(cache)) delete cache->Remove(k);
}

struct InProcessOptions {
  sim::SimOptions cluster;
  std::string exports;
  // The MOUNT program beside NFS on the same port.
  bool mount = false;
  // The cluster file made from the simulated cluster's own line; null: that line alone.
  std::string (*clusterConf)(const std::string& line) = nullptr;
  // Polls of ExpectIdle (10 ms apart) before a call still working is reported.
  int idlePolls = 200;
};

class InProcessGateway {
 public:
  sim::SimCluster& Cluster() { return *cluster_; }
  Queue3Server& Q3() { return *q3_; }
  int OncPort() const { return q3_->OncPort(); }

  // The id the running server gave the export at path (not on queue 3: OnQueue3 may not nest).
  uint32_t ExportIdAt(const char* path) {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = mountEntries_->Lookup(path)->Id(); });
    return id;
  }

  // Every call has ended: contexts and request handles are back in their pools (a reply's
  // send completion may run just after the client has read the reply).
  void ExpectIdle() {
    uint32_t contexts = 0, handles = 0;
    for (int i = 0; i < idlePolls_; ++i) {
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

  // Every cached container goes (none may be pinned at rest); with failed, also the marks of
  // failed servers. Queue 3.
  static void ForgetContainers(bool failed) {
    NFSHandleBindingCache* cache = shareway_->cidBinding_;
    DropListed(cache);
    EXPECT_EQ(cache->NumElements(), 0u) << "a container entry stayed pinned";
    if (!failed) return;
    RecentFailedServerCache* fs = shareway_->recentFailedServers_;
    for (const uint64_t* id : ListedKeys(fs)) fs->Remove(id);
  }

  static Handle HandleBytes(uint32_t exportId, uint32_t cid, uint32_t cinum, uint32_t uniq,
                            uint8_t flags) {
    return FileHandleBytes(exportId, cid, cinum, uniq, flags);
  }

  // A client of the gateway as the identity, to the NFS program or another on the port.
  std::unique_ptr<NfsRawClient> Client(const NfsIdentity& id = {}, int program = 100003) {
    auto c = std::make_unique<NfsRawClient>();
    std::string error;
    EXPECT_TRUE(c->Connect(OncPort(), &error, program)) << error;
    c->SetIdentity(id);
    return c;
  }

  // Requests a peer (any, when empty) received for (program, procedure), in arrival order.
  std::vector<sim::Request> Requests(uint32_t program, int procedure, const std::string& peer = "") {
    return cluster_->Record().Find({peer, program, procedure});
  }

 protected:
  explicit InProcessGateway(const InProcessOptions& o)
      : exports_(o.exports), idlePolls_(o.idlePolls) {
    cluster_ = std::make_unique<sim::SimCluster>(o.cluster);
    std::string error;
    if (!cluster_->Start(&error)) ADD_FAILURE() << error;
    const std::string line = cluster_->ClusterConfLine();
    home_ = std::make_unique<InstallDir>(o.clusterConf ? o.clusterConf(line) : line);
    q3_ = &Queue3Server::Start();
    q3_->Rpc()->ExportProgram(new NFSProgram(), GlobalDispatch::CpuQ_FS);
    if (o.mount) q3_->Rpc()->ExportProgram(new MountProgram(), GlobalDispatch::CpuQ_FS);
    q3_->OnQueue3([this] {
      InstallExports(*home_, exports_);
      shareway_->SetSlashQorvClusterId();
    });
  }

  // The one gateway of type G, made by make on first use.
  template <class G>
  static G& Once(G* (*make)()) {
    static G* g = [make] {
      G* made = make();
      // The crypto library is set up first, so that its own exit handler runs after this one
      // and the peers' threads free their per-thread crypto state before it cleans up.
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
      std::atexit([] { g->cluster_->Stop(); });
      return made;
    }();
    return *g;
  }

  // A fresh start for a test: faults cleared, every file server running, the program's retry
  // delays, the cache clock set to clock (null: the real one), then on queue 3 forget (the
  // caches emptied), the exports installed anew and then settle; the record emptied last.
  void ResetWith(CacheClockFn clock, const std::function<void()>& forget,
                 const std::function<void()>& settle = {}) {
    cluster_->Faults().Clear();
    for (int i = 0; i < cluster_->FileServerCount(); ++i) {
      std::string error;
      EXPECT_TRUE(cluster_->RestartFileServer(i, &error)) << error;
    }
    SetRetryDelayPercent(100);
    SetCacheClock(clock);
    q3_->OnQueue3([&] {
      forget();
      InstallExports(*home_, exports_);
      if (settle) settle();
    });
    cluster_->Record().Clear();
  }

  std::unique_ptr<sim::SimCluster> cluster_;
  std::unique_ptr<InstallDir> home_;
  Queue3Server* q3_ = nullptr;

 private:
  const std::string exports_;
  const int idlePolls_;
};

}  // namespace qorv::fs::test
