// The NFS server of this process in front of the simulated cluster: the peers on their
// 127.0.0.x addresses, queue 3 run by a thread of the test (Queue3Server) with the NFS program
// on its ONC port, an install directory whose cluster file names the peers, and exports of
// the simulated cluster under several rules. Tests reach it with libnfs (NfsRawClient) from
// reserved ports and ask the peers' record what reached the cluster.
//
//   Rw   "/qorv/sim.cluster"     read-write, root not squashed
//   Ro   "/ro"                   read-only
//   Rsq  "/rsq"                  root_squash
//   Asq  "/asq"                  all_squash,anonuid=500
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>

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

enum class Exp { Rw, Ro, Rsq, Asq };

class GatewayInProcess {
 public:
  static GatewayInProcess& Get() {
    static GatewayInProcess* g = [] {
      auto* made = new GatewayInProcess();
      // The gateway lives until exit; its peers' threads are joined at exit all the same.
      // The crypto library is set up first, so that its own exit handler runs after this one
      // and the peers' threads free their per-thread crypto state before it cleans up.
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
      std::atexit([] { g->cluster_->Stop(); });
      return made;
    }();
    return *g;
  }

  sim::SimCluster& Cluster() { return *cluster_; }
  Queue3Server& Q3() { return *q3_; }
  int OncPort() const { return q3_->OncPort(); }

  // A fresh start for a test: the exports installed anew (rules, procedure choices and node
  // rotation as at start-up), no cached container, no failed server, faults and record empty,
  // every file server running, the program's retry delays.
  void Reset() {
    cluster_->Faults().Clear();
    for (int i = 0; i < cluster_->FileServerCount(); ++i) {
      std::string error;
      EXPECT_TRUE(cluster_->RestartFileServer(i, &error)) << error;
    }
    SetRetryDelayPercent(100);
    SetCacheClock(nullptr);
    q3_->OnQueue3([this] {
      ForgetContainers(true);
      InstallExports(*home_, kExports);
    });
    cluster_->Record().Clear();
  }

  // Every cached container goes (none may be pinned at rest); with failed, also the marks of
  // failed servers. Queue 3.
  static void ForgetContainers(bool failed) {
    NFSHandleBindingCache* cache = shareway_->cidBinding_;
    LRUIterator it;
    cache->InitIterator(&it);
    const NFSFileHandle* key;
    CidBindingInfo* entry;
    std::vector<const NFSFileHandle*> keys;
    while (cache->GetNextKeyValue(&it, &key, &entry)) keys.push_back(key);
    for (const NFSFileHandle* k : keys) delete cache->Remove(k);
    EXPECT_EQ(cache->NumElements(), 0u) << "a container entry stayed pinned";
    if (!failed) return;
    RecentFailedServerCache* fs = shareway_->recentFailedServers_;
    LRUIterator fit;
    fs->InitIterator(&fit);
    const uint64_t* id;
    FailedServer* rec;
    std::vector<const uint64_t*> ids;
    while (fs->GetNextKeyValue(&fit, &id, &rec)) ids.push_back(id);
    for (const uint64_t* i : ids) fs->Remove(i);
  }

  // Every call has ended: contexts and request handles are back in their pools (a reply's
  // send completion may run just after the client has read the reply).
  void ExpectIdle() {
    uint32_t contexts = 0, handles = 0;
    for (int i = 0; i < 200; ++i) {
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

  // Not on queue 3 (OnQueue3 may not nest).
  uint32_t ExportId(Exp e) {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = mountEntries_->Lookup(PathOf(e))->Id(); });
    return id;
  }
  uint32_t RootClusterId() {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = shareway_->SlashQorvClusterId_; });
    return id;
  }

  // The 20 bytes of the handle of fid under an export.
  Handle HandleOf(const sim::Fid& f, Exp e, uint8_t flags = 0) {
    return HandleBytes(ExportId(e), f.cid, f.cinum, f.uniq, flags);
  }
  static Handle HandleBytes(uint32_t clusterId, uint32_t cid, uint32_t cinum, uint32_t uniq,
                            uint8_t flags) {
    NFSFileHandle fh;
    MakeFileHandle(cid, cinum, uniq, clusterId, &fh, flags);
    const auto* p = reinterpret_cast<const uint8_t*>(&fh);
    return Handle(p, p + sizeof fh);
  }

  // A client of the gateway as the identity.
  std::unique_ptr<NfsRawClient> Client(const NfsIdentity& id = {}) {
    auto c = std::make_unique<NfsRawClient>();
    std::string error;
    EXPECT_TRUE(c->Connect(OncPort(), &error)) << error;
    c->SetIdentity(id);
    return c;
  }

  // The entry of a handle's container, read on queue 3 through fn.
  template <class Fn>
  void WithEntry(const Handle& h, Fn fn) {
    q3_->OnQueue3([&] {
      NFSFileHandle fh;
      memcpy(&fh, h.data(), sizeof fh);
      fn(shareway_->GetCidBindingInfo(&fh));
    });
  }

  // This client's topology as the location database would report it: fs1 ("/sim/rack1")
  // becomes the nearest server of every container, ahead of its master fs0.
  void PreferFileServer1() {
    q3_->OnQueue3([] {
      VESKHolder* holder = mountEntries_->Lookup("/qorv/sim.cluster")->cHolder_;
      free(holder->myTopology_);
      holder->myTopology_ = strdup("/sim/rack1/client");
      holder->myTopologyLen_ = static_cast<int>(strlen(holder->myTopology_));
    });
  }

  // Requests a peer received for (program, procedure), in arrival order.
  std::vector<sim::Request> Requests(uint32_t program, int procedure, const std::string& peer = "") {
    return cluster_->Record().Find({peer, program, procedure});
  }

 private:
  static constexpr const char* kExports =
      "/qorv/sim.cluster 127.0.0.1(rw,insecure)\n"
      "/qorv/sim.cluster /ro 127.0.0.1(ro,insecure)\n"
      "/qorv/sim.cluster /rsq 127.0.0.1(rw,root_squash,insecure)\n"
      "/qorv/sim.cluster /asq 127.0.0.1(rw,all_squash,anonuid=500,insecure)\n";

  static const char* PathOf(Exp e) {
    switch (e) {
      case Exp::Rw:
        return "/qorv/sim.cluster";
      case Exp::Ro:
        return "/ro";
      case Exp::Rsq:
        return "/rsq";
      case Exp::Asq:
        return "/asq";
    }
    return "";
  }

  GatewayInProcess() {
    cluster_ = std::make_unique<sim::SimCluster>();
    std::string error;
    if (!cluster_->Start(&error)) ADD_FAILURE() << error;
    home_ = std::make_unique<InstallDir>(cluster_->ClusterConfLine());
    q3_ = &Queue3Server::Start();
    q3_->Rpc()->ExportProgram(new NFSProgram(), GlobalDispatch::CpuQ_FS);
    q3_->OnQueue3([this] {
      InstallExports(*home_, kExports);
      shareway_->SetSlashQorvClusterId();
    });
  }

  std::unique_ptr<sim::SimCluster> cluster_;
  std::unique_ptr<InstallDir> home_;
  Queue3Server* q3_ = nullptr;
};

// NFS version 3 status values the tests expect.
enum : int {
  kOk = 0,
  kPerm = 1,
  kIo = 5,
  kAcces = 13,
  kRofs = 30,
  kStale = 70,
  kBadHandle = 10001,
  kNotSync = 10002,
  kNotSupp = 10004,
  kServerFault = 10006,
};

}  // namespace qorv::fs::test
