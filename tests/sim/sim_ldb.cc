// The location database: registration and heartbeats of clients, where containers live and
// who masters them, volume roots and figures, the cluster's figures, and the tiering gateway of
// a volume. It knows which file servers run, so a stopped master is replaced by the first
// running copy as soon as a lookup or a failure report names its container.
#include <arpa/inet.h>

#include "sim/sim_services.h"

namespace qorv::fs::sim {

namespace vk = ::qorv::fs::vesk;

// Registers one handler per procedure. Handlers use model and behaviour on later calls, so both
// must outlive the service. Each handler holds m_->mu for its whole body, including the
// behaviour's edit hooks, so a hook must not lock it again. The value a handler returns equals the
// status it put in the reply.
LocationDbService::LocationDbService(Model* model, LocationDbBehaviour* behaviour)
    : Service(2345), m_(model), b_(behaviour) {
  On<vk::FileServerRegisterRequest, vk::FileServerRegisterResponse>(
      vk::FileServerRegisterProc,
      [this](CallContext& c, const vk::FileServerRegisterRequest& q,
             vk::FileServerRegisterResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        r->set_status(0);
        // Left unset rather than set to false, so the client sees a reply without the field.
        if (b_->supportField) r->set_istetherdsupported(true);
        // Drains the queue, so a command goes out in one registration reply and is not repeated in
        // the next.
        while (!b_->registrationCommands.empty()) {
          *r->add_fileservercmds() = b_->registrationCommands.front();
          b_->registrationCommands.pop_front();
        }
        c.note = "host " + q.hostname();
        return 0;
      });

  On<vk::FileServerHeartbeatRequest, vk::FileServerHeartbeatResponse>(
      vk::FileServerHeartbeatProc,
      [this](CallContext&, const vk::FileServerHeartbeatRequest&,
             vk::FileServerHeartbeatResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        r->set_status(0);
        // The test is for presence, not value: an interval of 0 is still sent, and an absent one
        // leaves the field out.
        if (b_->heartbeatIntervalMs) r->set_heartbeatintervalmillisec(*b_->heartbeatIntervalMs);
        if (b_->cidCacheRefreshSecs) r->set_nfscidcacherefreshsecs(*b_->cidCacheRefreshSecs);
        if (b_->volCacheRefreshSecs) r->set_nfsvolcacherefreshsecs(*b_->volCacheRefreshSecs);
        // This queue is separate from the registration one. The request is not looked at, so
        // whichever client beats first receives all the waiting commands.
        while (!b_->heartbeatCommands.empty()) {
          *r->add_fileservercmds() = b_->heartbeatCommands.front();
          b_->heartbeatCommands.pop_front();
        }
        return 0;
      });

  On<vk::ContainerLookupRequest, vk::ContainerLookupResponse>(
      vk::ContainerLookupProc,
      [this](CallContext&, const vk::ContainerLookupRequest& q, vk::ContainerLookupResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        // Unknown ids are skipped, so the reply can be shorter than the request. Asking for 5, 6
        // and 7 when only 6 exists returns one container and status 0; ENOENT needs all of them
        // unknown, or an empty request.
        for (int32_t cid : q.containerid()) {
          Container* c = m_->FindContainer(static_cast<uint32_t>(cid));
          if (c != nullptr) FillContainer(*c, r->add_containers());
        }
        const int status = r->containers_size() == 0 ? kENOENT : 0;
        r->set_status(status);
        return status;
      });

  On<vk::ContainerOnFileServerFailRequest, vk::ContainerOnFileServerFailResponse>(
      vk::ContainerOnFileServerFailProc,
      [this](CallContext& c, const vk::ContainerOnFileServerFailRequest& q,
             vk::ContainerOnFileServerFailResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        Container* ct = m_->FindContainer(static_cast<uint32_t>(q.containerid()));
        if (ct == nullptr) {
          r->set_status(kENOENT);
          // Spelled as int because a lambda without a declared return type needs the same type
          // from every return.
          return int{kENOENT};
        }
        // Read before FillContainer, which may put another server in front. Only the container id
        // is taken from the report; whether the master changes depends on the model's view of it,
        // not on the server the client blames.
        const int before = ct->servers.empty() ? -1 : ct->servers[0];
        FillContainer(*ct, r->mutable_container());
        if (!ct->servers.empty() && ct->servers[0] != before) {
          c.note = "master fs" + std::to_string(before) + " -> fs" + std::to_string(ct->servers[0]);
        }
        r->set_status(0);
        return 0;
      });

  On<vk::ContainerRootLookupRequest, vk::ContainerRootLookupResponse>(
      vk::ContainerRootLookupProc,
      [this](CallContext&, const vk::ContainerRootLookupRequest& q,
             vk::ContainerRootLookupResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        Volume* v = m_->VolumeByName(q.rootpath());
        // A volume whose root container is missing from the model is answered like an unknown
        // volume.
        Container* c = v != nullptr ? m_->FindContainer(v->rootCid) : nullptr;
        if (c == nullptr) {
          r->set_status(kENOENT);
          return int{kENOENT};
        }
        FillContainer(*c, r->mutable_container());
        r->set_ismirror(false);
        if (q.wantclienttopo()) r->set_clienttopo("/sim/client");
        r->set_status(0);
        // Runs last, so the hook can override any field, the status included; returning
        // r->status() instead of 0 carries its change into the call's result.
        if (b_->editRootLookup) b_->editRootLookup(r);
        return r->status();
      });

  On<vk::VolumeLookupRequest, vk::VolumeLookupResponse>(
      vk::VolumeLookupProc,
      [this](CallContext&, const vk::VolumeLookupRequest& q, vk::VolumeLookupResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        Volume* v = nullptr;
        // One matching key is enough. The scan does not stop at a match, so if the keys name
        // different volumes, the last one in the map's order wins. The has_ checks keep an absent
        // field's default from matching.
        for (auto& [id, vol] : m_->volumes) {
          if ((q.has_rootcid() && static_cast<uint32_t>(q.rootcid()) == vol.rootCid) ||
              (q.has_volumeid() && static_cast<uint32_t>(q.volumeid()) == vol.id) ||
              (q.has_volumename() && q.volumename() == vol.name)) {
            v = &vol;
          }
        }
        if (v == nullptr) {
          r->set_status(kENOENT);
          return int{kENOENT};
        }
        vk::VolumeInfo* vi = r->mutable_volinfo();
        vi->set_volumeid(static_cast<int32_t>(v->id));
        vk::VolumeProperties* p = vi->mutable_volproperties();
        p->set_volumeid(static_cast<int32_t>(v->id));
        p->set_volumename(v->name);
        p->set_mountdir(v->mountPath);
        p->set_rootcontainerid(static_cast<int32_t>(v->rootCid));
        p->set_mounted(true);
        p->set_volumequotasizemb(v->quotaMb);
        vi->mutable_volquota()->set_volumequotasizemb(static_cast<int64_t>(v->quotaMb));
        vi->mutable_volquota()->set_volumeusedsizemb(static_cast<int64_t>(v->usedMb));
        // Unlike the root lookup, this one still succeeds without a root container and just leaves
        // the field out.
        if (Container* c = m_->FindContainer(v->rootCid)) FillContainer(*c, vi->mutable_rootcontainer());
        if (q.needclusterinfo()) {
          r->set_clustercapacitysizemb(m_->figures.capacityMb);
          r->set_clusteroccupiedsizemb(m_->figures.usedMb);
          // Free space is derived, so the three figures agree: capacity 1000 and used 300 give
          // 700.
          r->set_clusterfreesizemb(m_->figures.capacityMb - m_->figures.usedMb);
        }
        r->set_status(0);
        return 0;
      });

  On<vk::ClusterInfoRequest, vk::ClusterInfoResponse>(
      vk::ClusterInfoProc,
      [this](CallContext&, const vk::ClusterInfoRequest&, vk::ClusterInfoResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        r->set_status(0);
        r->set_clustercapacitysizemb(m_->figures.capacityMb);
        r->set_clusteroccupiedsizemb(m_->figures.usedMb);
        r->set_clusterfreesizemb(m_->figures.capacityMb - m_->figures.usedMb);
        return 0;
      });

  On<vk::VolumeTierGatewayRequest, vk::VolumeTierGatewayResponse>(
      vk::VolumeTierGatewayProc,
      [this](CallContext&, const vk::VolumeTierGatewayRequest& q,
             vk::VolumeTierGatewayResponse* r) {
        std::lock_guard<std::mutex> l(m_->mu);
        auto it = m_->volumes.find(static_cast<uint32_t>(q.volumeid()));
        // An unknown volume, a volume without a tier and a gateway address of 0 all get the same
        // answer.
        if (it == m_->volumes.end() || !it->second.hasTier || m_->gatewayIp == 0) {
          r->set_status(kENOENT);
          return int{kENOENT};
        }
        r->set_volumeid(q.volumeid());
        vk::GatewayInfo* g = r->mutable_gatewayinfo();
        IPAddress* a = g->add_serveraddresses();
        // The cast keeps the bits; an address with its top bit set appears as a negative host.
        a->set_host(static_cast<int32_t>(m_->gatewayIp));
        a->set_port(m_->gatewayPort);
        g->set_port(m_->gatewayPort);
        r->set_isectier(it->second.ecTier);
        if (it->second.ecTier) r->set_ecstripedepthmb(it->second.ecStripeDepthMb);
        r->set_status(0);
        // Called after the status is set, so the hook can turn a success into a failure.
        if (b_->editTierGateway) b_->editTierGateway(r);
        return r->status();
      });
}

// index is a position in m_->servers, not a server id, and is not range-checked. The handlers
// reach this with m_->mu held.
void LocationDbService::FillServer(int index, Server* out) {
  const ServerInfo& s = m_->servers[static_cast<size_t>(index)];
  out->set_serverid(s.serverId);
  IPAddress* a = out->add_ips();
  a->set_host(static_cast<int32_t>(s.ip));
  a->set_port(s.port);
  out->set_topology(s.topology);
}

void LocationDbService::FillContainer(Container& c, vk::ContainerInfo* out) {
  // Must come first, since servers[0] is sent as the master below. It is also why c is not const:
  // a plain lookup can change the model.
  m_->PromoteIfMasterDown(c);
  out->set_containerid(static_cast<int32_t>(c.cid));
  out->set_volumeid(static_cast<int32_t>(c.volumeId));
  out->set_rwvolumeid(static_cast<int32_t>(c.volumeId));
  if (!c.servers.empty()) {
    FillServer(c.servers[0], out->mutable_mserver());
    // Only running copies are listed, the master among them, while mserver is filled without that
    // test. Servers {2, 0, 1} with 0 stopped give master 2 and the list 2, 1.
    for (int s : c.servers) {
      if (m_->servers[static_cast<size_t>(s)].running) FillServer(s, out->add_aservers());
    }
  }
  // Runs for each container placed in a reply, nested ones included, and so before the hook that
  // edits a whole root lookup.
  if (b_->editContainer) b_->editContainer(out);
}

}  // namespace qorv::fs::sim
