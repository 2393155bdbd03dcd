// What inbound peers may make an RpcServer hold: the identity of an accepted socket (its peer
// as accepted), the refusal of ONC connections from other hosts, the bounds of the ONC intake
// with the sockets held back at them, and the descriptor reserve that closes the ONC
// connection idle the longest.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

// The close code of a connection closed to free a descriptor.
constexpr int kErrShed = 24;  // EMFILE
constexpr int kMinReserve = 16;
constexpr int kMaxReserve = 256;
// How long the accept thread waits for the RPC thread to make room.
constexpr int kAwaitShedMillis = 50;

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

bool RpcServer::PeerOf(int sock, uint32_t* ip, uint16_t* port) const {
  AcceptedSockets::Peer p;
  if (accepted_.PeerOf(sock, &p)) {
    *ip = p.ip;
    *port = p.port;
    return true;
  }
  *ip = 0;
  *port = 0;
  RpcBinding::GetPeer(sock, ip, port);
  return *ip != 0;
}

bool RpcServer::AdmitAccepted(int s, const struct sockaddr_in& peer, uint16_t srcPort) {
  const bool onc = portONC_ != 0 && srcPort == portONC_;
  const AcceptedSockets::Peer p{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
  const uint64_t now = GlobalDispatch::CurrentTimeMillis();
  if (onc && !IsLoopback(p.ip)) {
    // NFS and MOUNT serve this host only: nothing is read from anyone else.
    uint32_t held = 0;
    if (refusedLines_.Allow(now, &held)) {
      RpcTrace("Refusing ONC connection from %d.%d.%d.%d:%d: not a local client\n",
               QORV_IP4(p.ip), p.port);
      if (held != 0) RpcTrace("%u more foreign ONC connections refused in the last second\n", held);
    }
    close(s);
    return false;
  }
  accepted_.Add(s, p, onc, now);
  return true;
}

void RpcServer::BoundOncIntake(uint32_t calls, uint32_t recordBuffers) {
  RpcCallContext::SetOncBounds(iid_, serverId_, calls, recordBuffers);
}

void RpcServer::HoldBack(int sock) {
  if (!IsHeldBack(sock)) heldBack_.push_back(sock);
}

void RpcServer::ForgetHeldBack(int sock) {
  if (heldBack_.empty()) return;
  heldBack_.erase(std::remove(heldBack_.begin(), heldBack_.end(), sock), heldBack_.end());
}

bool RpcServer::IsHeldBack(int sock) const {
  return std::find(heldBack_.begin(), heldBack_.end(), sock) != heldBack_.end();
}

void RpcServer::IntakeRoomFreed() {
  if (resumePosted_.exchange(true, std::memory_order_acq_rel)) return;
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(serverId_)),
                       ResumeHeldBackCB, this, 0, 0, &resumeWA_);
}

void RpcServer::ResumeHeldBackCB(void* arg, int) {
  static_cast<RpcServer*>(arg)->ResumeHeldBack();
}

void RpcServer::ResumeHeldBack() {
  resumePosted_.store(false, std::memory_order_release);
  // Those that meet a bound again are held back again, in the same order.
  std::vector<int> socks;
  socks.swap(heldBack_);
  for (int fd : socks) {
    if (accepted_.IsOnc(fd)) DataArrived(fd, portONC_);
  }
}

int RpcServer::DescriptorReserve(int limit) {
  return std::clamp(limit / 16, kMinReserve, kMaxReserve);
}

void RpcServer::RequestShed() {
  shedWanted_.fetch_add(1, std::memory_order_relaxed);
  if (shedPosted_.exchange(true, std::memory_order_acq_rel)) return;
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(serverId_)),
                       ShedCB, this, 0, 0, &shedWA_);
}

bool RpcServer::AwaitShed() {
  for (int i = 0; i < kAwaitShedMillis && shedPosted_.load(std::memory_order_acquire); ++i) {
    struct timespec ts = {0, 1000000L};
    nanosleep(&ts, nullptr);
  }
  return !shedPosted_.load(std::memory_order_acquire);
}

void RpcServer::ShedCB(void* arg, int) {
  auto* rs = static_cast<RpcServer*>(arg);
  for (uint32_t n = rs->shedWanted_.exchange(0, std::memory_order_relaxed); n > 0; --n) {
    rs->ShedIdleOnc();
  }
  // Cleared last: a waiting accept thread goes on once the room is made. A request that came
  // meanwhile posts anew.
  rs->shedPosted_.store(false, std::memory_order_release);
  if (rs->shedWanted_.load(std::memory_order_relaxed) != 0 &&
      !rs->shedPosted_.exchange(true, std::memory_order_acq_rel)) {
    g_Dispatch.ExecuteAt(
        static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(rs->serverId_)), ShedCB, rs,
        0, 0, &rs->shedWA_);
  }
}

void RpcServer::ShedIdleOnc() {
  // A socket held back has calls waiting in it: it is busy, not idle.
  const int fd = accepted_.LongestIdleOnc([this](int s) { return IsHeldBack(s); });
  if (fd < 0) return;
  AcceptedSockets::Peer p;
  accepted_.PeerOf(fd, &p);
  uint32_t held = 0;
  if (shedLines_.Allow(GlobalDispatch::CurrentTimeMillis(), &held)) {
    RpcTrace("Closing ONC connection %d from %d.%d.%d.%d:%d, idle the longest: descriptors are "
             "running out\n",
             fd, QORV_IP4(p.ip), p.port);
    if (held != 0) RpcTrace("%u more idle ONC connections closed in the last second\n", held);
  }
  RemoveContextForSocket(fd);
  CloseSocket(fd, nullptr, kErrShed);
}

int RpcServer::DescriptorLimit() {
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT32_MAX)) {
    return INT32_MAX;
  }
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace qorv::fs
