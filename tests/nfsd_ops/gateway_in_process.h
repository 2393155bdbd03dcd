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

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nfsd_ops/in_process_gateway.h"

namespace qorv::fs::test {

enum class Exp { Rw, Ro, Rsq, Asq };

class GatewayInProcess : public InProcessGateway {
 public:
  static GatewayInProcess& Get() { return Once<GatewayInProcess>([] { return new GatewayInProcess(); }); }

  // A fresh start for a test: the exports installed anew (rules, procedure choices and node
  // rotation as at start-up), no cached container, no failed server, faults and record empty,
  // every file server running, the program's retry delays.
  void Reset() {
    ResetWith(nullptr, [] { ForgetContainers(true); });
  }

  uint32_t ExportId(Exp e) { return ExportIdAt(kPaths[static_cast<int>(e)]); }
  uint32_t RootClusterId() {
    uint32_t id = 0;
    q3_->OnQueue3([&] { id = shareway_->SlashQorvClusterId_; });
    return id;
  }

  // The 20 bytes of the handle of fid under an export.
  Handle HandleOf(const sim::Fid& f, Exp e, uint8_t flags = 0) {
    return FileHandleOf(f, ExportId(e), flags);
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

 private:
  static constexpr const char* kExports =
      "/qorv/sim.cluster 127.0.0.1(rw,insecure)\n"
      "/qorv/sim.cluster /ro 127.0.0.1(ro,insecure)\n"
      "/qorv/sim.cluster /rsq 127.0.0.1(rw,root_squash,insecure)\n"
      "/qorv/sim.cluster /asq 127.0.0.1(rw,all_squash,anonuid=500,insecure)\n";

  static constexpr const char* kPaths[] = {"/qorv/sim.cluster", "/ro", "/rsq", "/asq"};  // by Exp

  static InProcessOptions Options() {
    InProcessOptions o;
    o.exports = kExports;
    return o;
  }

  GatewayInProcess() : InProcessGateway(Options()) {}
};

}  // namespace qorv::fs::test
