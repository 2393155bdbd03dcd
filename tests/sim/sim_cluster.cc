/*
 * Wires the model, the services and the peers into one cluster and lets tests edit the model
 * directly. The constructor fills the model and builds each service before the peer that points at
 * it; Start opens the peers and copies their ports into the model; Stop closes them and drops what
 * is still scheduled or held. The methods that look up or change files, volumes and containers
 * hold the model's mutex throughout, so calling one with model().mu already held would deadlock.
 */
#include "sim/sim_cluster.h"

#include <algorithm>

namespace qorv::fs::sim {

SimCluster::SimCluster(SimOptions options)
    : options_(std::move(options)),
      shared_(std::make_unique<PeerShared>()),
      model_(std::make_unique<Model>()) {
  if (!options_.serverKey.empty()) {
    shared_->secure = std::make_unique<SecureCluster>(options_.serverKey);
  }
  Model& m = *model_;
  m.clusterName = options_.clusterName;
  // At least one server, even for 0 or less. Model servers, services and peers are filled with the
  // same index, and Start, StopFileServer and RestartFileServer rely on that.
  const int nfs = std::max(1, options_.fileServers);
  for (int i = 0; i < nfs; ++i) {
    ServerInfo s;
    s.ip = LoopbackIp(20 + i);
    s.serverId = 0x5100 + static_cast<uint64_t>(i);
    // Racks alternate: of three servers, 0 and 2 share rack0 and 1 stands in rack1.
    s.topology = "/sim/rack" + std::to_string(i % 2);
    m.servers.push_back(s);
  }
  Volume& root = m.AddVolume("qorv.cluster.root", "/", options_.copies, 0);
  m.Find(m.RootOf(root.rootCid))->mode = 0755;
  // The mount path is empty, so RootFid, which looks for "/", passes this volume by.
  Volume& store = m.AddVolume("sim.tier.store", "", options_.copies, 1);
  m.tierStoreCid = store.rootCid;
  m.FindContainer(store.rootCid)->tierStore = true;

  ldbService_ = std::make_unique<LocationDbService>(model_.get(), &ldbBehaviour_);
  // The nodes share one service and one behaviour, so a change through LocationDbReplies() shows
  // on all of them.
  for (int i = 0; i < std::max(1, options_.locationDbNodes); ++i) {
    ldbs_.push_back(std::make_unique<Peer>("ldb" + std::to_string(i), LoopbackIp(10 + i),
                                           options_.fixedPorts ? 7222 : 0, ldbService_.get(),
                                           shared_.get()));
  }
  for (int i = 0; i < nfs; ++i) {
    fsServices_.push_back(std::make_unique<FileServerService>(model_.get(), i));
    fileServers_.push_back(std::make_unique<Peer>("fs" + std::to_string(i), LoopbackIp(20 + i),
                                                  options_.fixedPorts ? 5660 : 0,
                                                  fsServices_.back().get(), shared_.get()));
  }
  if (options_.tierGateway) {
    gatewayService_ = std::make_unique<TierGatewayService>(model_.get());
    gateway_ = std::make_unique<Peer>("gw", LoopbackIp(30), options_.fixedPorts ? 5690 : 0,
                                      gatewayService_.get(), shared_.get());
  }
}

SimCluster::~SimCluster() { Stop(); }

std::vector<Peer*> SimCluster::Peers() {
  std::vector<Peer*> all;
  for (auto& p : ldbs_) all.push_back(p.get());
  for (auto& p : fileServers_) all.push_back(p.get());
  if (gateway_) all.push_back(gateway_.get());
  return all;
}

bool SimCluster::Start(std::string* error) {
  for (Peer* p : Peers()) {
    if (!p->Start(error)) {
      // Stop also runs over peers that were not started yet, so Peer::Stop has to cope with that.
      Stop();
      return false;
    }
  }
  // Without fixed ports a port is known only once its peer has started, so the model can learn the
  // ports no earlier than here.
  std::lock_guard<std::mutex> l(model_->mu);
  for (size_t i = 0; i < fileServers_.size(); ++i) {
    model_->servers[i].port = fileServers_[i]->Port();
    model_->servers[i].running = true;
  }
  if (gateway_) {
    model_->gatewayIp = gateway_->Ip();
    model_->gatewayPort = gateway_->Port();
  }
  return true;
}

void SimCluster::Stop() {
  // Peers go first, so that their threads do not schedule or hold anything new while the two are
  // being emptied.
  for (Peer* p : Peers()) p->Stop();
  shared_->scheduler.Clear();
  {
    std::lock_guard<std::mutex> l(shared_->heldMu);
    shared_->held.clear();
  }
  std::lock_guard<std::mutex> l(model_->mu);
  for (ServerInfo& s : model_->servers) s.running = false;
}

std::string SimCluster::ClusterConfLine() const {
  std::string line = options_.clusterName;
  for (const auto& p : ldbs_) line += " " + Dotted(p->Ip()) + ":" + std::to_string(p->Port());
  return line + "\n";
}

size_t SimCluster::HeldCount() {
  std::lock_guard<std::mutex> l(shared_->heldMu);
  return shared_->held.size();
}

void SimCluster::ReleaseHeld() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
  {
    std::lock_guard<std::mutex> l(shared_->heldMu);
    // Taken out under the lock and sent after it, so a slow Send does not block heldMu; frames
    // held meanwhile wait for the next call. The shared_ptr keeps each connection object alive
    // until its bytes are sent.
    held.swap(shared_->held);
  }
  for (auto& [conn, bytes] : held) {
    struct iovec v = {bytes.data(), bytes.size()};
    conn->Send(&v, 1);
  }
}

void SimCluster::StopFileServer(int i) {
  // Stopped before the lock is taken: waiting here with model_->mu held would hang if a peer
  // thread needed that mutex to finish. The index is not range-checked.
  fileServers_[static_cast<size_t>(i)]->Stop();
  std::lock_guard<std::mutex> l(model_->mu);
  model_->servers[static_cast<size_t>(i)].running = false;
}

bool SimCluster::RestartFileServer(int i, std::string* error) {
  if (!fileServers_[static_cast<size_t>(i)]->Start(error)) return false;
  std::lock_guard<std::mutex> l(model_->mu);
  // The port in the model stays as Start recorded it, so this relies on the peer coming back on
  // the same one.
  model_->servers[static_cast<size_t>(i)].running = true;
  return true;
}

Fid SimCluster::RootFid() {
  std::lock_guard<std::mutex> l(model_->mu);
  Volume* v = nullptr;
  for (auto& [id, vol] : model_->volumes) {
    if (vol.mountPath == "/") v = &vol;
  }
  // The constructor adds the volume mounted at "/", so v is set by now.
  return model_->RootOf(v->rootCid);
}

Fid SimCluster::MakeDir(const Fid& dir, const std::string& name, uint32_t mode, uint32_t uid,
                        uint32_t gid) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* d = model_->Find(dir);
  if (d == nullptr) return {};
  // d is used again below, so adding an inode must not move the existing ones.
  Inode& n = model_->NewInode(dir.cid, FTDirectory, mode, uid, gid);
  // Two links for an empty directory, its name and its own "."; the parent gains one for the
  // child's "..".
  n.nlink = 2;
  n.parent = dir;
  ++d->nlink;
  model_->Link(*d, name, n.fid);
  return n.fid;
}

Fid SimCluster::MakeFile(const Fid& dir, const std::string& name, const std::string& content,
                         uint32_t mode, uint32_t uid, uint32_t gid) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* d = model_->Find(dir);
  if (d == nullptr) return {};
  Inode& n = model_->NewInode(dir.cid, FTRegular, mode, uid, gid);
  n.parent = dir;
  model_->Link(*d, name, n.fid);
  if (!content.empty()) model_->WriteFile(n, 0, content);
  return n.fid;
}

std::string SimCluster::ReadFile(const Fid& file) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* n = model_->Find(file);
  return n == nullptr ? std::string() : model_->FileBytes(*n);
}

Fid SimCluster::AddVolume(const std::string& volumeName, const Fid& dir,
                          const std::string& linkName, bool tier) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* d = model_->Find(dir);
  if (d == nullptr) return {};
  // The constructor passed 0 and 1 for its two volumes, so the first one added here gets 2.
  Volume& v = model_->AddVolume(volumeName, "/" + linkName, options_.copies,
                                static_cast<int>(model_->volumes.size()));
  v.hasTier = tier;
  Inode& link = model_->NewInode(dir.cid, FTVolLink, 0755, 0, 0);
  link.volName = volumeName;
  link.parent = dir;
  model_->Link(*d, linkName, link.fid);
  // The root of the new volume, not the link inode, which lives in the container of dir.
  return model_->RootOf(v.rootCid);
}

int SimCluster::Purge(const Fid& file, uint64_t chunkIndex, uint64_t firstCluster, int count,
                      const PurgeOptions& o) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* f = model_->Find(file);
  if (f == nullptr) return 0;
  // false asks for a lookup without allocation; a zero fid means a hole, and nothing is moved.
  const Fid cf = model_->ChunkFor(*f, chunkIndex, false);
  Inode* chunk = cf.IsZero() ? nullptr : model_->Find(cf);
  if (chunk == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < count; ++i) n += model_->Purge(*chunk, firstCluster + i, o) ? 1 : 0;
  return n;
}

void SimCluster::SetReadForm(const ReadForm& form, std::optional<Fid> file) {
  std::lock_guard<std::mutex> l(model_->mu);
  if (!file) {
    model_->readForm = form;
    return;
  }
  // An unknown fid is ignored without a sign to the caller.
  if (Inode* n = model_->Find(*file)) n->form = form;
}

std::vector<int> SimCluster::ServersOf(uint32_t cid) {
  std::lock_guard<std::mutex> l(model_->mu);
  Container* c = model_->FindContainer(cid);
  return c == nullptr ? std::vector<int>() : c->servers;
}

Fid SimCluster::ChunkOf(const Fid& file, uint64_t k) {
  std::lock_guard<std::mutex> l(model_->mu);
  Inode* f = model_->Find(file);
  return f == nullptr ? Fid{} : model_->ChunkFor(*f, k, false);
}

}  // namespace qorv::fs::sim
