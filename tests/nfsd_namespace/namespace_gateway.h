// The NFS and MOUNT programs of this process in front of a simulated cluster named "c1" with
// three location-database nodes: queue 3 run by a thread of the test, both programs on one ONC
// port, the exports line "/qorv" (so "/qorv/c1" and "/qorv/c2" are the clusters' exports; c2
// names the same peers), and a cache clock the tests move. libnfs reaches it as a user would:
//
//   nfs://127.0.0.1/qorv/c1?nfsport=P&mountport=P&auto-traverse-mounts=0&dircache=0
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "nfsd_ops/in_process_gateway.h"

namespace qorv::fs::test {

class NamespaceGateway : public InProcessGateway {
 public:
  static NamespaceGateway& Get() { return Once<NamespaceGateway>([] { return new NamespaceGateway(); }); }

  int Port() const { return OncPort(); }

  // The libnfs URL of a path under the gateway.
  std::string Url(const std::string& path) const {
    return "nfs://127.0.0.1" + path + "?nfsport=" + std::to_string(Port()) +
           "&mountport=" + std::to_string(Port()) + "&auto-traverse-mounts=0&dircache=0";
  }

  // A fresh start: exports installed anew (no cluster root known, node rotation at the
  // first node), every cache of the namespace empty, faults and record empty, file servers
  // running, the program's delays, the cache clock at a fixed second.
  void Reset() {
    now_.store(1800000000);
    ResetWith([] { return static_cast<time_t>(now_.load()); }, ForgetEverything, [] {
      for (Export* e = Shareway::GetQorvClusters(); e != nullptr; e = e->next_) {
        VESKHolder* h = e->cHolder_;
        h->rootFid_.Clear();
        h->rootFidLastRefreshed_ = 0;
        h->currIndex_ = 0;
      }
    });
  }
  // Moves the cache clock on.
  static void Advance(int seconds) { now_.fetch_add(seconds); }

  // The export id of "/qorv/<cluster>" (the low 32 bits of StrHash of the text).
  static uint32_t ExportId(const std::string& cluster) { return ExportIdOf(("/qorv/" + cluster).c_str()); }
  static Handle HandleOf(const sim::Fid& f, uint32_t exportId, uint8_t flags = 0) {
    return FileHandleOf(f, exportId, flags);
  }
  Handle C1(const sim::Fid& f) { return HandleOf(f, ExportId("c1")); }
  // The "/qorv" pseudo-root's handle as MNT of "/qorv" gives it.
  Handle SlashQorv() {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = shareway_->SlashQorvClusterId_; });
    return HandleOf({2, 2, 2}, id, F_QorvClusterRoot);
  }

  size_t Count(uint32_t program, int procedure) {
    return cluster_->Record().Count({"", program, procedure});
  }

 private:
  static inline std::atomic<int64_t> now_{1800000000};

  // Queue 3: the container, volume and lookup attribute caches emptied.
  static void ForgetEverything() {
    ForgetContainers(true);
    Shareway* s = shareway_;
    DropListed(s->volCache_);
    EXPECT_EQ(s->volCache_->NumElements(), 0u) << "a volume entry stayed pinned";
    // The records own their keys: copies, taken before any record goes.
    std::vector<NFSFileHandle> keys;
    for (const NFSFileHandle* k : ListedKeys(s->fhAttrCache_)) keys.push_back(*k);
    for (const NFSFileHandle& k : keys) s->RemoveCachedAttrInfo(nullptr, nullptr, &k);
  }

  // c1 with three location-database nodes; c2 names the same peers.
  static InProcessOptions Options() {
    InProcessOptions o;
    o.cluster.clusterName = "c1";
    o.cluster.locationDbNodes = 3;
    o.exports = "/qorv 127.0.0.1(rw,insecure)\n";
    o.mount = true;
    o.clusterConf = [](const std::string& c1) { return c1 + "c2" + c1.substr(2); };
    o.idlePolls = 300;
    return o;
  }

  NamespaceGateway() : InProcessGateway(Options()) {}
};

}  // namespace qorv::fs::test
