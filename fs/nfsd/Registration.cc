/*
 * Keeps the server registered with a VESK node and sends it heartbeats, as one chain of steps on
 * the dispatch queue. The start-up RegisterWithVESK fills the request and the stats block and
 * starts the first attempt. The response callbacks arm a timer for HeartBeatWithVESK, which sends
 * a heartbeat, or registers again while the shared state is not Registered. Commands in the
 * replies go through FwdMsgToNFSMon, which passes the virtual-IP ones to the local monitor and
 * handles the others here. A path that ended without a send, a timer or a continuation would stop
 * the chain for good.
 */
#include "fs/nfsd/Registration.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs/common/stats/stats.h"
#include "fs/common/util/build_version.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/HostIdFile.h"
#include "fs/nfsd/HostInfo.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

// Both handles live as long as the process and hold the request, response and work area of their
// call, so neither may have two calls in flight.
VESKRegHandle veskRegHandle_;
VESKHbHandle veskHbHandle_;
uint16_t nfsMonPort_ = 9997;

namespace {

namespace vk = ::qorv::fs::vesk;

constexpr uint32_t kNoVeskRetryMs = 5000;
constexpr uint32_t kMissedPauseMs = 10000;
constexpr int kMaxMissed = 7;
constexpr int kStatusNextNode = 30;
constexpr int kStatusMaintenance = 3;
constexpr size_t kStatsShmSize = 127880;
constexpr int kMaxAddresses = 16;
constexpr uint32_t kMinIntervalMs = 1000;
constexpr uint32_t kLoopback = 0x7f000001;

// Heartbeat steps since the last registration; every eighth one compares the device list.
int numHeartBeats = 0;
int refreshInterval = 0;
// 0 means there is no earlier send to measure from, which keeps planned pauses out of the
// late-heartbeat trace.
time_t prevHbSentTime = 0;
time_t currentHbSentTime = 0;

void SetNow(FileTimeMsg* t) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  t->set_sec(static_cast<uint32_t>(tv.tv_sec));
  // Units of 100 microseconds: a tv_usec of 250000 is stored as 2500.
  t->set_husec(static_cast<uint32_t>(tv.tv_usec / 100));
}

// The address bytes of a binding's peer, most significant first, and its port.
struct PeerText {
  int a, b, c, d, port;
};
PeerText PeerOf(RpcBinding* b) {
  if (b == nullptr) return {0, 0, 0, 0, 0};
  const uint64_t peer = b->GetPeer();
  const uint32_t ip = static_cast<uint32_t>(peer >> 32);
  return {static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF),
          static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF),
          static_cast<int>(peer & 0xFFFF)};
}

RpcBinding* BindNode(VESKHolder* holder, uint8_t idx) {
  // idx is not checked here: callers pass currIndex_ or the result of MoveOnFrom, taken from a
  // holder that FirstHolder accepted.
  const VESKInfo& node = holder->veskInfos_[idx];
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  return RpcBinding::GetBindingTo(node.numIps, node.hostIPs, node.port, listenPort, 0, false,
                                  holder->name_, Shareway::GetKeyTypeForVeskBinding(), false,
                                  false, 0, 0, 0);
}

// A usable holder of the first cluster: one with at least one node.
VESKHolder* FirstHolder() {
  VESKHolder* h = Shareway::GetFirstClusterInfo();
  return h != nullptr && h->wIndex_ > 0 && h->veskInfos_ != nullptr ? h : nullptr;
}

// The registration moves to the next node of the first cluster.
void MoveToNextNode(VESKRegInfo* info) {
  VESKHolder* holder = FirstHolder();
  // With no usable holder the old node and binding stay, and the next step uses them again.
  if (holder == nullptr) return;
  info->veskIdx = holder->MoveOnFrom(info->veskIdx);
  info->binding = BindNode(holder, info->veskIdx);
}

// Arms the next step of the chain. The timer uses the one work area in veskHbHandle_, so a step
// may be armed only when none is pending.
void ScheduleStep(uint32_t ms) {
  g_Dispatch.AddTimed(HeartbeatWaitMillis(ms), HeartBeatWithVESK, &veskHbHandle_, 0,
                      GlobalDispatch::GetDispatchId(), &veskHbHandle_.gWA);
}

// Alias records of every address of an interface whose name holds ':'. False when the
// interface list cannot be read.
bool AddAliasRecords(vk::FileServerRegisterRequest* req) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    NFSD_TRACE(Err, 0, "getifaddrs failed: err=%s", strerror(errno));
    NFSD_TRACE(Err, 0, "HA support disabled");
    return false;
  }
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // A colon marks an alias name such as eth0:1; eth0 itself is passed over.
    if (i->ifa_netmask == nullptr || strchr(i->ifa_name, ':') == nullptr) continue;
    InterfaceInfo* a = req->add_vipinfo();
    a->set_alias(true);
    a->set_ip(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    a->set_netmask(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
    if (hname != nullptr) a->set_hostname(hname);
    a->set_devicename(i->ifa_name);
  }
  freeifaddrs(list);
  return true;
}

// A monitor request handle with the forwarded commands, sent to the monitor with done.
void SendToMonitor(NFSMonReqHandle* h, CallbackFunc* done) {
  // h carries the request, the response and the work area of the call, so it must live until done
  // runs; done gives it back.
  VESKHolder* first = Shareway::GetFirstClusterInfo();
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  const uint32_t ip = kLoopback;
  RpcBinding* mon = RpcBinding::GetBindingTo(1, &ip, nfsMonPort_, listenPort, 0, false,
                                             first != nullptr ? first->name_ : nullptr,
                                             VobdUtilKey, false, false, 0, 0, 0);
  h->resp.Clear();
  mon->SendRequest(SharewayMonitorProgramId, NFSMonProc, &h->req, -1, nullptr, 0, nullptr,
                   RpcBinding::timeoutSeconds_, &h->resp, nullptr, done, h, &h->rpcWA, true);
}

// A cache refresh period from a heartbeat reply: 0 is ignored, a new value goes to the cache's
// stale time and to *current.
template <typename Cache>
void UpdateRefreshSecs(const char* name, uint32_t secs, Cache* cache, uint32_t* current) {
  // Testing for an unchanged value first keeps a period repeated in later replies from being
  // logged and applied again.
  if (secs == *current) return;
  if (secs == 0) {
    NFSD_TRACE(Info, 0, "Ignoring %s wih value 0 from vesk", name);
    return;
  }
  NFSD_TRACE(Info, 0, "Updating %s to %u", name, secs);
  // Without a cache the period is still recorded in *current.
  if (cache != nullptr) cache->UpdateStaleTime(secs);
  *current = secs;
}

NFSMonReqHandle* NewMonitorHandle(bool sendRespToVESK) {
  NFSMonReqHandle* h = NFSMonReqHandle::AllocObject(NFSMonReqProcId);
  h->sendRespToVESK = sendRespToVESK;
  return h;
}

}  // namespace

uint32_t HeartbeatWaitMillis(uint32_t ms) { return RetryDelayMillis(ms); }

// Meant to run once: add_serveraddresses appends, so a second call would list the addresses twice.
// Later attempts reuse this request through the other overload. Returns -1, with nothing sent,
// when the host identity cannot be read or no stats block can be had; 0 means only that the first
// attempt was started, not that a VESK accepted it.
int RegisterWithVESK(RpcServer* rpcserver, uint16_t thisPort, bool sendStats) {
  sendStatsToVESK_ = sendStats;
  // The heartbeat side shares the registration's state, binding and failure count through this
  // pointer, so it must be set before the first step is armed.
  veskHbHandle_.regInfo = &veskRegHandle_.regInfo;
  uint32_t ips[kMaxAddresses] = {};
  const int n = rpcserver->GetLocalIpAddresses(ips, kMaxAddresses);
  uint64_t id = 0;
  if (GetHostNameAndNodeIdFromFile(&id) != 0) return -1;

  vk::FileServerRegisterRequest& req = veskRegHandle_.req;
  for (int i = 0; i < n; ++i) {
    IPAddress* a = req.add_serveraddresses();
    a->set_host(static_cast<int32_t>(ips[i]));
    a->set_port(thisPort);
    a->set_hostname(hname);
  }
  req.set_hostname(hname);
  req.set_shareway(true);
  req.set_fileserverid(static_cast<int64_t>(nodeId_));
  req.set_registerasclient(Shareway::IsTetherd());
  req.set_buildversion(getQorvBuildVersion());

  Stats* block = Stats::CreateShm(Stats::GetVobdPort(), kStatsShmSize, StatsProcessIdNFS, 0644);
  if (block == nullptr) {
    NFSD_TRACE(Err, 0, "Create/Attach to shm failed. Stats will not be available to brum");
    // A private zeroed block lets the server go on counting when the segment cannot be had.
    block = static_cast<Stats*>(calloc(1, sizeof(Stats)));
    if (block == nullptr) {
      NFSD_TRACE(Err, 0, "Create/Attach to shm failed");
      return -1;
    }
  }
  // An attached segment may hold older counts. The loop walks the fields like an array, so
  // numRequests through outWriteDataResp must stay adjacent StatCounter members in this order.
  for (StatCounter* c = &block->nfs.numRequests; c <= &block->nfs.outWriteDataResp; ++c) {
    c->store(0, std::memory_order_relaxed);
  }
  // Published with release order after the reset, so a reader that loads the pointer with acquire
  // sees the cleared counters.
  serverStats.store(block, std::memory_order_release);

  veskRegHandle_.ifsOnly = 0;
  RegisterWithVESK(&veskRegHandle_, 0);
  return 0;
}

// Makes one registration attempt and leaves the next step to RegisterResponseCallback, or to a
// timer when nothing could be sent. The binding is kept between attempts; a node is picked from
// the holder only when there is none.
void RegisterWithVESK(void* handle, int) {
  auto* h = static_cast<VESKRegHandle*>(handle);
  prevHbSentTime = 0;
  if (h->regInfo.binding == nullptr) {
    VESKHolder* holder = FirstHolder();
    if (holder == nullptr) {
      NFSD_LOG(Info, "No VESK found to register with: retry in %dms",
               static_cast<int>(kNoVeskRetryMs));
      ScheduleStep(kNoVeskRetryMs);
      return;
    }
    h->regInfo.veskIdx = holder->currIndex_;
    h->regInfo.binding = BindNode(holder, h->regInfo.veskIdx);
  }
  // Devices are gathered here only until the first send. After that ifsOnly is 1, and a changed
  // list arrives by the Swap in HeartBeatWithVESK.
  if (h->ifsOnly == 0 && h->req.devices_size() == 0) PopulateDeviceInfo(&h->req);
  SetNow(h->req.mutable_servertime());
  // The request is reused, so the old alias records have to go before the current ones are added.
  h->req.clear_vipinfo();
  if (!AddAliasRecords(&h->req)) {
    // Without the interface list nothing is sent; the next step tries again.
    ScheduleStep(hbIntervalMilliSec_);
    return;
  }
  h->ifsOnly = 1;
  h->req.mutable_hbstats()->Clear();
  FillHeartbeatStats(h->req.mutable_hbstats());
  h->req.set_heartbeatintervalmillisec(hbIntervalMilliSec_);
  h->resp.Clear();
  h->regInfo.binding->SendRequest(kVeskProgram, vk::FileServerRegisterProc, &h->req, -1,
                                  nullptr, 0, nullptr, RpcBinding::timeoutSeconds_, &h->resp,
                                  nullptr, RegisterResponseCallback, h, &h->wa, true);
}

void RegisterResponseCallback(void* handle, int err) {
  auto* h = static_cast<VESKRegHandle*>(handle);
  uint32_t wait = hbIntervalMilliSec_;
  // After a failed call the response is not consulted: status counts as 0 and err alone decides.
  const int status = err == 0 ? h->resp.status() : 0;
  if (err != 0 || status != 0) {
    const PeerText p = PeerOf(h->regInfo.binding);
    NFSD_TRACE(Err, 0, "Error registering with VESK: %s, err=%d, status=%d vesk=%d.%d.%d.%d:%d",
               strerror(err != 0 ? err : status), err, status, p.a, p.b, p.c, p.d, p.port);
    // A transport error or status 30 tries the next node; with any other status the same node is
    // asked again.
    if (err != 0 || status == kStatusNextNode) {
      MoveToNextNode(&h->regInfo);
    } else if (status == kStatusMaintenance && h->resp.has_retryaftermins()) {
      NFSD_TRACE(Err, 0, "VESK thinks this node is in maintenance for another %d mins.",
                 h->resp.retryaftermins());
      // A negative count is taken as 0; 5 minutes give a wait of 300000 ms.
      const int mins = h->resp.retryaftermins() > 0 ? h->resp.retryaftermins() : 0;
      wait = static_cast<uint32_t>(mins) * 60000u;
    }
  } else if (!h->resp.has_istetherdsupported()) {
    // Only the presence of the field is tested, not its value; a reply without it ends the server
    // even though the status was 0.
    const PeerText p = PeerOf(h->regInfo.binding);
    NFSD_TRACE(Err, 0,
               "Error registering with VESK:Loopback nfs is not supported by  "
               "vesk=%d.%d.%d.%d:%d, Upgrade it.",
               p.a, p.b, p.c, p.d, p.port);
    UnRegister();
    ExitServer(1);
  } else {
    // The state is set before the commands are handled, because a command in the same reply may
    // set it to ReRegister, and the reverse order would lose that.
    h->regInfo.state = Registered;
    FwdMsgToNFSMon(h->resp.fileservercmds_size(), h->regInfo.binding, true,
                   h->resp.fileservercmds());
  }
  ScheduleStep(wait);
}

void HeartBeatWithVESK(void* handle, int) {
  auto* hb = static_cast<VESKHbHandle*>(handle);
  ExitIfStopRequested();
  // The counter gains 5 per step whatever the real interval is. It climbs from 0 to 115 in 23
  // steps; the 24th sets it back to 0 and moves the mtime in slashQorvAttrs_ to the current time.
  if (refreshInterval + 5 > 119) {
    refreshInterval = 0;
    if (shareway_ != nullptr) {
      FileTimeMsg* m = shareway_->slashQorvAttrs_.mutable_mtime();
      m->set_sec(static_cast<uint32_t>(time(nullptr)));
      m->set_husec(0);
    }
  } else {
    refreshInterval += 5;
  }

  VESKRegHandle& reg = veskRegHandle_;
  if (hb->regInfo->state != Registered) {
    numHeartBeats = 0;
    uint64_t id = 0;
    // Read again so that a changed host name or id can go into the new request. A failed read is
    // only logged, and the attempt goes on with the values at hand.
    if (const int r = GetHostNameAndNodeIdFromFile(&id); r != 0) {
      NFSD_LOG(Info, "Warning: Re-registration, GetHostNameAndNodeId returned error=%d", r);
    }
    if (hname != nullptr) reg.req.set_hostname(hname);
    reg.req.set_fileserverid(static_cast<int64_t>(nodeId_));
    RegisterWithVESK(&reg, 0);
    return;
  }

  const int n = numHeartBeats++;
  // n starts at 0 after a registration, so the check falls on n = 7, 15, 23. It runs inside the
  // step, so a slow device scan delays the heartbeat.
  if (n % 8 == 7) {
    vk::FileServerRegisterRequest fresh;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    PopulateDeviceInfo(&fresh);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                        static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (secs > 4.0) {
      char text[32];
      snprintf(text, sizeof text, "%f", secs);
      NFSD_TRACE(Err, 0, "*** PopulateDeviceInfo() took %s seconds ***", text);
    }
    if (ChangeInDeviceInfo(fresh, reg.req)) {
      NFSD_LOG(Info, "Change in device infor re-register with VESK");
      reg.req.mutable_devices()->Swap(fresh.mutable_devices());
      // Set before the addresses are dropped: the completion calls HeartBeatWithVESK again, which
      // then registers with the new device list. That completion carries the chain on, so no timer
      // is armed here.
      hb->regInfo->state = ReRegister;
      DropAllvIPs(HeartBeatWithVESK, hb);
      return;
    }
  }

  hb->resp.Clear();
  hb->req.set_shareway(true);
  hb->req.set_nfsclientheartbeat(Shareway::IsTetherd());
  hb->req.set_fileserverid(static_cast<int64_t>(nodeId_));
  hb->req.mutable_hbstats()->Clear();
  FillHeartbeatStats(hb->req.mutable_hbstats());
  // The monitor's failures gather in monResp, apart from the request, so that a heartbeat in
  // flight is not altered. Clearing the list after the copy keeps them from being added twice.
  for (const vk::VirtualIPInfo& v : hb->monResp.failedvips()) *hb->req.add_failedvips() = v;
  hb->monResp.clear_failedvips();

  const time_t now = time(nullptr);
  currentHbSentTime = now;
  if (prevHbSentTime > 0 && now - prevHbSentTime > 5) {
    NFSD_TRACE(Err, 0, "Time between two heartbeats is more than 5 secs. Investigate");
  }
  prevHbSentTime = now;
  hb->regInfo->binding->SendRequest(kVeskProgram, vk::FileServerHeartbeatProc, &hb->req, -1,
                                    nullptr, 0, nullptr, RpcBinding::timeoutSeconds_, &hb->resp,
                                    nullptr, HeartBeatRespCallback, hb, &hb->wa, true);
}

void HeartBeatRespCallback(void* handle, int err) {
  auto* hb = static_cast<VESKHbHandle*>(handle);
  VESKRegInfo* info = hb->regInfo;
  const uint32_t interval = hbIntervalMilliSec_;
  // Taken before the reply is read, so a new interval starts one step late: if 5000 ms changes to
  // 3000, this wait is still 5000 and the next one 3000.
  uint32_t wait = interval;
  if (err != 0) {
    const PeerText p = PeerOf(info->binding);
    NFSD_TRACE(Err, 0, "Error heartbeating with VESK: err=%s(%d) vesk=%d.%d.%d.%d:%d",
               strerror(err), err, p.a, p.b, p.c, p.d, p.port);
    // Counts transport failures in a row. It is not reset on reaching kMaxMissed, so from the
    // seventh on each further failure drops the addresses again and waits 10 seconds, until a node
    // answers.
    ++info->numFailed_;
    MoveToNextNode(info);
    if (info->numFailed_ >= kMaxMissed) {
      NFSD_TRACE(Err, 0,
                 "Missed %d heartbeats with VESK, dropping vIPs & skipping heartbeats for %d "
                 "seconds",
                 6, 10);
      // The long pause is intended, so the next send must not be traced as late.
      prevHbSentTime = 0;
      DropAllvIPs(info->binding);
      wait = kMissedPauseMs;
    }
  } else if (const int status = hb->resp.status(); status != 0) {
    const PeerText p = PeerOf(info->binding);
    NFSD_TRACE(Err, 0, "Error heartbeating with VESK: status=%d vesk=%d.%d.%d.%d:%d", status,
               p.a, p.b, p.c, p.d, p.port);
    if (status == kStatusNextNode) MoveToNextNode(info);
    // An error status still proves that the node answers, so it ends the run of missed heartbeats.
    info->numFailed_ = 0;
  } else {
    if (hb->resp.has_heartbeatintervalmillisec()) {
      const uint32_t v = hb->resp.heartbeatintervalmillisec();
      // Keeps a tiny or zero interval from making the chain spin; exactly 1000 ms is accepted.
      if (v < kMinIntervalMs) {
        NFSD_TRACE(Warn, 0, "Ignoring heartbeat interval of %u ms from vesk", v);
      } else {
        hbIntervalMilliSec_ = v;
      }
    }
    if (hb->resp.has_nfscidcacherefreshsecs() && shareway_ != nullptr) {
      shareway_->UpdateCidCacheRefreshSecs(hb->resp.nfscidcacherefreshsecs());
    }
    if (hb->resp.has_nfsvolcacherefreshsecs() && shareway_ != nullptr) {
      shareway_->UpdateVolCacheRefreshSecs(hb->resp.nfsvolcacherefreshsecs());
    }
    FwdMsgToNFSMon(hb->resp.fileservercmds_size(), info->binding, true,
                   hb->resp.fileservercmds());
    // Cleared only after success. After a failure the failed addresses stay in the request and go
    // out again with the next heartbeat, along with newer ones.
    hb->req.Clear();
    info->numFailed_ = 0;
  }
  ScheduleStep(wait);
}

// Sorts the commands of a reply. Those for the monitor are gathered in one handle, allocated at
// the first of them, so a reply without any sends nothing. The binding matters only for volume
// commands, where it tells which cluster is meant.
void FwdMsgToNFSMon(int size, RpcBinding* binding, bool sendRespToVESK,
                    const google::protobuf::RepeatedPtrField<vk::FileServerCommand>& cmds) {
  if (size == 0) return;
  NFSMonReqHandle* h = nullptr;
  for (int i = 0; i < size && i < cmds.size(); ++i) {
    const vk::FileServerCommand& cmd = cmds.Get(i);
    bool forward = false;
    switch (cmd.work()) {
      case vk::FileServerCommand_FileServerWork_NO_WORK:
        break;
      case vk::FileServerCommand_FileServerWork_SERVER_REGISTRATION:
        // Only marks the state; the registration itself happens in the next HeartBeatWithVESK
        // step.
        veskRegHandle_.regInfo.state = ReRegister;
        break;
      case vk::FileServerCommand_FileServerWork_TAKEOVER_VIRTUAL_IP:
      case vk::FileServerCommand_FileServerWork_RELINQUISH_VIRTUAL_IP:
      case vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIRTUAL_IPS:
        forward = true;
        break;
      case vk::FileServerCommand_FileServerWork_VOLUME_PROPERTIES:
        VolCacheInvalidate(binding, cmd);
        break;
      case vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIPS_REREG:
        // Needs both: the monitor gives up the addresses, and the next step registers again.
        veskRegHandle_.regInfo.state = ReRegister;
        forward = true;
        break;
      default:
        NFSD_LOG(Info, "Unknown cmd from VESK: %d", static_cast<int>(cmd.work()));
        break;
    }
    if (!forward) continue;
    if (h == nullptr) h = NewMonitorHandle(sendRespToVESK);
    *h->req.add_fileservercmds() = cmd;
  }
  if (h != nullptr) SendToMonitor(h, NFSMonResponseCallback);
}

void NFSMonResponseCallback(void* handle, int err) {
  auto* h = static_cast<NFSMonReqHandle*>(handle);
  if (err != 0) {
    NFSD_TRACE(Err, 0, "NFSMon error configuring vIP: err=%d", err);
  } else if (h->resp.status() != 0) {
    NFSD_TRACE(Err, 0, "NFSMon error configuring vIP: status=%d", h->resp.status());
  } else if (h->resp.failedvips_size() > 0 && h->sendRespToVESK) {
    // Kept for the next heartbeat, which reports them to the VESK. Handles made by DropAllvIPs
    // have sendRespToVESK false and do not use this path.
    for (const vk::VirtualIPInfo& v : h->resp.failedvips()) {
      *veskHbHandle_.monResp.add_failedvips() = v;
    }
  }
  NFSMonReqHandle::FreeObject(h);
}

// Does not wait for the monitor: a failure is traced by NFSMonResponseCallback, and the caller
// arms its own next step.
void DropAllvIPs(RpcBinding* binding) {
  google::protobuf::RepeatedPtrField<vk::FileServerCommand> cmds;
  cmds.Add()->set_work(vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIRTUAL_IPS);
  FwdMsgToNFSMon(1, binding, false, cmds);
}

// The variant for a caller that must wait: cb runs after the monitor's answer or its failure.
void DropAllvIPs(CallbackFunc* cb, void* cbarg) {
  NFSMonReqHandle* h = NewMonitorHandle(false);
  h->cb = cb;
  h->cbArg = cbarg;
  h->req.add_fileservercmds()->set_work(
      vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIRTUAL_IPS);
  SendToMonitor(h, DropAllvIPsDone);
}

void DropAllvIPsDone(void* handle, int err) {
  auto* h = static_cast<NFSMonReqHandle*>(handle);
  const int status = err == 0 ? h->resp.status() : 0;
  if (err != 0 || status != 0) {
    NFSD_TRACE(Err, 0, "NFSMon error configuring vIP: err=%d status %d", err, status);
  }
  // Copied out because h is given back before cb runs.
  CallbackFunc* cb = h->cb;
  void* arg = h->cbArg;
  NFSMonReqHandle::FreeObject(h);
  // cb gets 0 even when the monitor failed, so a monitor that is down cannot hold up the
  // registration that follows.
  cb(arg, 0);
}

void VolCacheInvalidate(RpcBinding* binding, const vk::FileServerCommand& cmd) {
  if (!cmd.has_volprops() || shareway_ == nullptr || binding == nullptr) return;
  const FSVolumeProperties& p = cmd.volprops();
  const uint64_t key = uint64_t{binding->LowestPeerIp()} << 32 | (binding->GetPeer() & 0xFFFF);
  const uint32_t exportId = Shareway::GetClusterID(key);
  // The source volume name wins when both are set; without either there is nothing to look up.
  const std::string* name = p.has_srcvolumename() ? &p.srcvolumename()
                            : p.has_volumename()  ? &p.volumename()
                                                  : nullptr;
  if (name == nullptr) {
    NFSD_TRACE(Err, 0, "No volume name found for volcache refresh");
    return;
  }
  // A change to the cluster's root volume also makes the remembered root handle stale. This comes
  // before the mounted test below, so it happens even when the cache entry is kept.
  if (shareway_->clusterDefs_ != nullptr && *name == shareway_->clusterDefs_->clusterrootname()) {
    if (Export* e = shareway_->GetExport(exportId); e != nullptr && e->cHolder_ != nullptr) {
      NFSD_LOG(Info, "Clear RootFid for VolCache VolName=%s", name->c_str());
      e->cHolder_->rootFid_.Clear();
    }
  }
  // A volume reported as mounted keeps its entry unless the command names a source volume.
  if (p.mounted() && !p.has_srcvolumename()) return;
  const char* src = p.has_srcclustername() ? p.srcclustername().c_str() : nullptr;
  NFSD_LOG(Info, "Remove VolCache VolName=%s, srcClusterName=%s, clusterID=%u", name->c_str(),
           src != nullptr ? src : "(null)", exportId);
  VolKey k;
  k.clusterID_ = exportId;
  // The key borrows the strings of cmd, so it is good only while cmd lives; the casts are there
  // because the key's fields are not const.
  k.volname_ = const_cast<char*>(name->c_str());
  k.srcClusterName_ = const_cast<char*>(src);
  k.mirror_ = false;
  shareway_->RemoveVolEntry(k, false);
}

// Applies a period from a heartbeat reply; the name passed along serves the log lines only.
void Shareway::UpdateCidCacheRefreshSecs(uint32_t secs) {
  UpdateRefreshSecs("cidCacheRefreshSecs", secs, cidBinding_, &cidCacheRefreshSecs_);
}

void Shareway::UpdateVolCacheRefreshSecs(uint32_t secs) {
  UpdateRefreshSecs("volCacheRefreshSecs", secs, volCache_, &volCacheRefreshSecs_);
}

}  // namespace qorv::fs
