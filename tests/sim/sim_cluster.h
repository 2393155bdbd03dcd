// The simulated cluster: location-database nodes, file servers and a tiering gateway, each a
// peer on its own 127.0.0.x address, over one model, one fault table and one request record.
// A test makes one, starts it, points the gateway (or an RPC client) at its addresses, and asks
// it afterwards what it received.
//
//   sim::SimCluster cluster;
//   ASSERT_TRUE(cluster.Start(&error));
//   install.Write("conf/qorv-clusters.conf", cluster.ClusterConfLine());
//   ...
//   EXPECT_EQ(cluster.Record().Count({.program = 2345, .procedure = 31}), 1u);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_model.h"
#include "sim/sim_peer.h"
#include "sim/sim_services.h"

namespace qorv::fs::sim {

struct SimOptions {
  std::string clusterName = "sim.cluster";
  int locationDbNodes = 2;
  int fileServers = 3;
  int copies = 3;            // servers per container: the master and its replicas
  bool tierGateway = true;
  // Fixed ports (location database 7222, file servers 5660, gateway 5690) suit a private
  // network namespace; otherwise every peer takes a port the system picks.
  bool fixedPorts = false;
  // A secure cluster: the key (32 bytes) that seals the tickets presented to the peers, which
  // then speak only the secure frame. Empty: plain frames.
  std::string serverKey;
};

// Addresses: location-database node i at 127.0.0.(10 + i), file server i at 127.0.0.(20 + i),
// the tiering gateway at 127.0.0.30. Peer names: "ldb<i>", "fs<i>", "gw".
constexpr uint32_t LoopbackIp(int last) { return (127u << 24) | static_cast<uint32_t>(last); }

class SimCluster {
 public:
  explicit SimCluster(SimOptions options = {});
  ~SimCluster();
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  bool Start(std::string* error);
  void Stop();

  const std::string& Name() const { return options_.clusterName; }
  // The cluster's line of the cluster configuration file: its name and its nodes.
  std::string ClusterConfLine() const;
  int FileServerCount() const { return static_cast<int>(fileServers_.size()); }
  Peer& LocationDb(int i) { return *ldbs_[static_cast<size_t>(i)]; }
  Peer& FileServer(int i) { return *fileServers_[static_cast<size_t>(i)]; }
  Peer* TierGateway() { return gateway_.get(); }
  std::vector<Peer*> Peers();

  FaultTable& Faults() { return shared_->faults; }
  // On a secure cluster, the session keys the peers handed out; else none.
  std::vector<std::string> SessionKeys() {
    return shared_->secure ? shared_->secure->SessionKeys() : std::vector<std::string>{};
  }
  RequestRecord& Record() { return shared_->record; }
  size_t HeldCount();
  void ReleaseHeld();

  // A stopped server refuses connections; the location database then names another master
  // for the containers it mastered. A restarted one serves again (as a replica of those).
  void StopFileServer(int i);
  bool RestartFileServer(int i, std::string* error);

  // The state; hold model().mu while touching it.
  Model& model() { return *model_; }
  LocationDbBehaviour& LocationDbReplies() { return ldbBehaviour_; }  // under model().mu
  TierGatewayService* GatewayService() { return gatewayService_.get(); }

  // Test conveniences, each taking the model's lock.
  Fid RootFid();
  Fid MakeDir(const Fid& dir, const std::string& name, uint32_t mode = 0755, uint32_t uid = 0,
              uint32_t gid = 0);
  Fid MakeFile(const Fid& dir, const std::string& name, const std::string& content,
               uint32_t mode = 0644, uint32_t uid = 0, uint32_t gid = 0);
  std::string ReadFile(const Fid& file);
  // A new volume mounted under dir as linkName; returns its root directory.
  Fid AddVolume(const std::string& volumeName, const Fid& dir, const std::string& linkName,
                bool tier = false);
  // Moves count clusters of a file's chunk to the tier, from cluster firstCluster of the chunk.
  // Returns how many were moved.
  int Purge(const Fid& file, uint64_t chunkIndex, uint64_t firstCluster, int count,
            const PurgeOptions& o = {});
  // How reads are answered: for every file, or for one.
  void SetReadForm(const ReadForm& form, std::optional<Fid> file = std::nullopt);
  // The servers of a container, master first.
  std::vector<int> ServersOf(uint32_t cid);
  // The chunk fid that holds chunk k of a file (zero when none).
  Fid ChunkOf(const Fid& file, uint64_t k);

 private:
  SimOptions options_;
  std::unique_ptr<PeerShared> shared_;
  std::unique_ptr<Model> model_;
  LocationDbBehaviour ldbBehaviour_;
  std::unique_ptr<LocationDbService> ldbService_;
  std::vector<std::unique_ptr<FileServerService>> fsServices_;
  std::unique_ptr<TierGatewayService> gatewayService_;
  // Peers last: they stop (and their threads end) before the services and the model go.
  std::vector<std::unique_ptr<Peer>> ldbs_;
  std::vector<std::unique_ptr<Peer>> fileServers_;
  std::unique_ptr<Peer> gateway_;
};

}  // namespace qorv::fs::sim
