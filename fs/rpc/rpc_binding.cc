// Bindings and the peer registry: finding, creating, growing, shrinking and recycling
// bindings, the well-known-address and socket tables, and peer identity.
#include "fs/rpc/rpc_binding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_list.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"
#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs {

// An entry stays null until EnsureInstance first needs it, so lookups that may come earlier have
// to check for null.
RpcBindingInstance* RpcBinding::rbi_[MaxInstances][MaxServers] = {};
int RpcBinding::numInstances_ = 1;
std::atomic<uint32_t> RpcBindingEpoch[RpcBinding::MaxInstances][RpcBinding::MaxServers];

namespace {

constexpr uint32_t kFlagNoNewIps = 0x20;    // on an anonymous request: add no addresses
constexpr uint32_t kFlagsMergeMask = 0xBF;  // bit 6 never enters a binding
constexpr uint32_t kFlagIdentity = 0x8;
constexpr uint32_t kFlagPeerIdentity = 0x80;
constexpr uint64_t kUnusableHoldSeconds = 900;
// More addresses than a header can carry are never looked at.
constexpr int kMaxKeptIps = 64;

std::mutex g_registryCreateMtx;

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

uint64_t NowSeconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec);
}

// Keeps the first occurrence of each address in its original order: A, B, A, C becomes A, B, C.
// The order matters because callers treat the first address specially. kept must have room for
// kMaxKeptIps entries.
int KeepDistinct(int count, const uint32_t* ips, uint32_t* kept) {
  int n = 0;
  for (int i = 0; i < count && n < kMaxKeptIps; ++i) {
    bool dup = false;
    for (int j = 0; j < n && !dup; ++j) dup = kept[j] == ips[i];
    if (!dup) kept[n++] = ips[i];
  }
  return n;
}

bool OnOwnRpcThread(const RpcBinding* b) {
  return GlobalDispatch::GetMyInstanceId() == b->iid_ &&
         GlobalDispatch::GetMyQid() == GlobalDispatch::GetRPCQid(b->serverId_);
}

// A cluster name (and key type) for a binding that had none, applied on the binding's RPC
// thread: the ticket and name are read there without a lock.
struct AdoptNameWA {
  RpcBinding* binding;
  ServerKeyType keyType;
  char* name;  // owned until adopted
  GlobalDispatchWA globalWA;
};

// Sets the name under wkBindingMtx (held by the caller when lockHeld), so that GetBindingTo
// and VerifyBinding on other threads may read it there; it never changes again until the
// record is recycled.
void AdoptName(RpcBinding* b, ServerKeyType keyType, char* name, bool lockHeld) {
  RpcBindingInstance* rbi = RpcBinding::GetInstance(b->iid_, b->serverId_);
  {
    // GiveName already holds this mutex when it adopts on the spot, and locking it a second time
    // would deadlock.
    std::unique_lock<std::mutex> lock(rbi->wkBindingMtx, std::defer_lock);
    if (!lockHeld) lock.lock();
    // Several names may be posted before the first is applied. The first one wins, and a later
    // copy is freed here because this function owns it.
    if (b->clusterName_ != nullptr) {
      std::free(name);
      return;
    }
    b->copyClusterName_ = true;
    b->keyType_ = keyType;
    b->clusterName_ = name;
    // A null name sets just the key type and leaves the binding open to a name later.
    b->hasClusterName_.store(name != nullptr, std::memory_order_relaxed);
  }
  b->InitTicketAndKey(false);
}

void AdoptNameCB(void* arg, int) {
  auto* a = static_cast<AdoptNameWA*>(arg);
  AdoptName(a->binding, a->keyType, a->name, false);
  delete a;
}

// REQUIRES: wkBindingMtx held.
void GiveName(RpcBinding* b, ServerKeyType keyType, const char* clusterName) {
  // Copied because the adoption may run later on another thread, when the caller's string may be
  // gone.
  char* name = clusterName != nullptr ? strdup(clusterName) : nullptr;
  // On the binding's own thread the name is in place when GetBindingTo returns; from any other
  // thread it appears only once the posted callback has run.
  if (OnOwnRpcThread(b)) {
    AdoptName(b, keyType, name, true);
    return;
  }
  auto* a = new AdoptNameWA{b, keyType, name, {}};
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(b->RpcQid()), AdoptNameCB, a, 0, 0,
                       &a->globalWA);
}

struct BindingRequest {
  int n;                  // kept addresses
  const uint32_t* kept;
  int lookupCount;        // only the first lookupCount addresses may find a binding
  bool skipOwned;         // a new binding takes no address that another binding holds
  uint16_t port;
  uint16_t listenPort;
  uint32_t natIp;
  bool isAnon;
  const char* clusterName;
  ServerKeyType keyType;
  bool isSecure;
  int serverId;
  uint32_t flags;
  uint64_t peerId;
};

// Lookup, growth and creation happen under one hold of wkBindingMtx, so two threads asking for the
// same peer cannot both create a binding. AllocRpcBinding takes bindingAllocMtx inside it, which
// fixes the lock order: wkBindingMtx first.
RpcBinding* GetBindingImpl(const BindingRequest& rq) {
  int iid = GlobalDispatch::GetMyInstanceId();
  RpcBindingInstance* rbi = RpcBinding::EnsureInstance(iid, rq.serverId);
  std::unique_lock<std::mutex> lock(rbi->wkBindingMtx);
  const uint32_t flags = rq.flags & ~rpcframe::kFlagPlainMessage;
  const int slotsWanted = rq.n < RpcBinding::MaxIps ? rq.n : RpcBinding::MaxIps;

  RpcBinding* b = nullptr;
  for (int i = 0; i < rq.lookupCount && b == nullptr; ++i) {
    b = rbi->LookupWKBinding(rq.kept[i], rq.port, rq.natIp, rq.listenPort, flags, rq.peerId,
                             rq.isAnon);
  }

  if (b != nullptr) {
    // Flags only accumulate while the binding lives. A binding with 0x1 that meets a request with
    // 0x42 ends up with 0x3, since the mask drops 0x40.
    uint32_t merged = b->Flags() | (flags & kFlagsMergeMask);
    if (merged != b->Flags()) b->flags_.store(merged, std::memory_order_relaxed);
    b->VerifyBinding(rq.kept, rq.n, rq.clusterName, rq.peerId, flags);
    bool hasName = b->hasClusterName_.load(std::memory_order_relaxed);
    // The usual repeat request ends here. Addresses are compared by count alone, so this path adds
    // no slots.
    if (b->IsAnon() == rq.isAnon && rq.n == b->NumIps() && rq.keyType == b->keyType_) {
      if (hasName || rq.clusterName == nullptr) return b;
      GiveName(b, rq.keyType, rq.clusterName);
    } else if (!hasName) {
      // A different key type is taken over only while the binding has no name; a named binding
      // keeps the one it has.
      GiveName(b, rq.keyType, rq.clusterName);
    }
    bool growthBarred = rq.isAnon && (flags & kFlagNoNewIps) != 0;
    if (!growthBarred && rq.n > b->NumIps() && b->NumIps() < RpcBinding::MaxIps) {
      // Each address is looked up again, so one already held by this or another matching binding
      // is not added twice. With A and B present and A, B, C requested, only C gets a slot.
      for (int i = 0; i < slotsWanted && b->NumIps() < RpcBinding::MaxIps; ++i) {
        if (rbi->LookupWKBinding(rq.kept[i], rq.port, rq.natIp, rq.listenPort, flags,
                                 rq.peerId, rq.isAnon) == nullptr) {
          b->AppendSlot(rq.kept[i], true);
        }
      }
    }
    // A request that is not anonymous turns an anonymous binding into a regular one; the reverse
    // does not happen here.
    if (!rq.isAnon && !growthBarred && b->IsAnon()) b->anon_.store(0);
    return b;
  }

  b = rbi->AllocRpcBinding();
  RpcServer* rs = g_Server[iid][rq.serverId].load(std::memory_order_acquire);
  // The instance, server and port must be set before AppendSlot runs below: it finds the registry
  // by the first two and hashes the address together with the port.
  b->iid_ = static_cast<uint8_t>(iid);
  b->serverId_ = rq.serverId;
  b->anon_.store(rq.isAnon ? 1 : 0);
  b->port_ = rq.port;
  b->listenPort_ = rq.listenPort;
  b->peerLocal_ = rs != nullptr && rq.n > 0 && rs->IsLocalIP(rq.kept[0]);
  b->keyType_ = rq.keyType;
  b->copyClusterName_ = true;
  b->natIp_ = rq.natIp;
  if (rq.clusterName != nullptr) {
    b->clusterName_ = strdup(rq.clusterName);
    b->hasClusterName_.store(true, std::memory_order_relaxed);
  }
  b->InitTicketAndKey(true);
  // With a cluster name, security follows that cluster's setting; without one, it follows the
  // process-wide flag. isSecure turns it on in either case.
  if (rq.clusterName != nullptr) {
    Security* sec = Security::GetSecurityInstance();
    b->secure_ = rq.isSecure || sec->IsSecurityEnabled(rq.clusterName);
  } else {
    b->secure_ = rq.isSecure || partOfSecureCluster.load(std::memory_order_relaxed);
  }
  b->sessionKeyServer_ = true;
  b->handshake_ = false;
  b->peerCapabilities_ = 0;
  b->peerId_ = rq.peerId;
  b->flags_.store(flags & kFlagsMergeMask, std::memory_order_relaxed);
  uint16_t ext = rs != nullptr ? static_cast<uint16_t>(rs->extListenPort_ & 0xFFFF) : 0;
  b->extListenPort_ = ext != 0 ? ext : rq.listenPort;
  // Runs over all kept addresses until enough slots are filled, so a skipped address makes room
  // for a later one.
  for (int i = 0; i < rq.n && b->NumIps() < slotsWanted; ++i) {
    // The first address needs no check, since the lookup above has just missed it, and it gives
    // the new binding at least one slot. If B is held elsewhere, A, B, C yields slots for A and C.
    if (rq.skipOwned && i > 0 &&
        rbi->LookupWKBinding(rq.kept[i], rq.port, rq.natIp, rq.listenPort, flags, rq.peerId,
                             rq.isAnon) != nullptr) {
      continue;
    }
    b->AppendSlot(rq.kept[i], true);
  }
  // No socket exists yet: the binding starts out disconnected, with its addresses already
  // findable.
  b->SetState(RpcBinding::Disconnect);
  return b;
}

}  // namespace

RpcBinding::RpcBinding() { ResetToNew(); }

RpcBinding::~RpcBinding() { ResetToNew(); }

// Also run by the constructor, so the name, ticket and key pointers need null initialisers or the
// frees below would act on garbage. The chain links are simply nulled, so a binding must be out of
// the socket and well-known tables before it comes here.
void RpcBinding::ResetToNew() {
  lowestIp_.store(0);
  epoch_ = 0;
  nextConnId_ = 0;
  port_ = 0;
  listenPort_ = 0;
  ipsConnected_.store(0);
  connectState_.store(Disconnect);
  isONC_ = false;
  oncCallsInFlight_.store(0);
  newIpsDropped_ = false;
  peerLocal_ = false;
  nextXmitPeer_ = 0;
  copyClusterName_ = false;
  cpuQ_ = 0;
  iid_ = 0;
  extListenPort_ = 0;
  flags_.store(0);
  serverId_ = 0;
  numIps_.store(0);
  anon_.store(0);
  doNotTimeout_ = 0;
  failAllOnTimeout_ = 0;
  allowImpersonation_ = false;
  impersonationScoped_ = false;
  sessionKeyServer_ = false;
  isTenantUser_ = 0;
  secure_ = 0;
  ticketRefresh_ = 0;
  natIp_ = 0;
  nextCallId_ = 0;
  peerId_ = 0;
  usedSlots_ = 0;
  for (int i = 0; i < MaxIps; ++i) {
    Connection& c = peer_[i];
    c.ip_.store(0);
    c.connectState_ = Disconnect;
    c.wellKnownConnection_ = false;
    c.ResetAfterClose();
    c.readDataMode_ = false;
    c.sock_ = -1;
    c.pipeFd_[0] = c.pipeFd_[1] = 0;
    c.xmitQ_ = nullptr;
    c.getdataWA_ = nullptr;
    c.callContext_ = nullptr;
    c.binding_ = this;
    c.hnext_ = nullptr;
    c.wkNext_ = nullptr;
    c.doVmSplice_ = false;
    c.peerCapabilities_ = 0;
    // Logical slot i starts out at physical entry i; AppendSlot and RemoveIP change this mapping
    // later.
    slotIdx_[i].store(static_cast<uint8_t>(i));
  }
  chead_ = ctail_ = nullptr;
  nextFree_ = nullptr;
  xmitHead_ = xmitTail_ = nullptr;
  keyType_ = ServerKey;
  std::free(clusterName_);
  clusterName_ = nullptr;
  hasClusterName_.store(false);
  DeleteTicketAndKey(&ticketAndKeyToUse_);
  DeleteTicket(&ticketObtained_);
  DeleteKey(&sessionKey_);
  DeleteKey(&unusedSessionKey_);
  DeleteKey(&prevSessionKey_);
  DeleteKey(&nextSessionKey_);
  renewalEra_ = 0;
  keyNum_ = 0;
  handshake_ = false;
  peerCapabilities_ = 0;
}

// Callers hold wkBindingMtx, as the well-known chains and the slot count change here. The new slot
// comes last in logical order but takes the lowest free physical entry, so existing connections
// never move and pointers to them stay valid.
RpcBinding::Connection* RpcBinding::AppendSlot(uint32_t ip, bool wellKnown) {
  int n = NumIps();
  QORV_ASSERT(n < MaxIps);
  int phys = 0;
  while (phys < MaxIps && (usedSlots_ & (1u << phys)) != 0) ++phys;
  QORV_ASSERT(phys < MaxIps);
  Connection& c = peer_[phys];
  c.ip_.store(ip, std::memory_order_relaxed);
  c.connectState_ = Disconnect;
  c.ResetAfterClose();
  c.sock_ = -1;
  c.wellKnownConnection_ = false;
  usedSlots_ = static_cast<uint16_t>(usedSlots_ | (1u << phys));
  slotIdx_[n].store(static_cast<uint8_t>(phys), std::memory_order_relaxed);
  if (wellKnown) GetInstance(iid_, serverId_)->AddToWKConnections(&c);
  // Stored last and with release order, so a reader that sees the new count through an acquire
  // load also sees the filled slot.
  numIps_.store(static_cast<uint8_t>(n + 1), std::memory_order_release);
  return &c;
}

RpcBindingInstance* RpcBinding::EnsureInstance(int iid, int serverId) {
  QORV_ASSERT(iid >= 0 && iid <= MaxInstances - 1);
  QORV_ASSERT(serverId >= 0 && serverId < MaxServers);
  // Check and creation share the lock, so that two threads cannot both create a registry. Init
  // runs before the pointer is stored, so the table never holds a registry without its empty
  // chains.
  std::lock_guard<std::mutex> lock(g_registryCreateMtx);
  if (rbi_[iid][serverId] == nullptr) {
    auto* rbi = new RpcBindingInstance();
    rbi->Init(iid, serverId);
    rbi_[iid][serverId] = rbi;
  }
  return rbi_[iid][serverId];
}

RpcServer* RpcBinding::Server() const {
  return g_Server[iid_][serverId_].load(std::memory_order_acquire);
}

RpcBinding* RpcBinding::GetBindingTo(int count, const uint32_t* ips, uint16_t port,
                                     uint16_t listenPort, uint32_t natIp, bool isAnon,
                                     const char* clusterName, ServerKeyType keyType,
                                     bool copyClusterName, bool isSecure, int serverId,
                                     uint32_t flags, uint64_t peerId) {
  uint32_t kept[kMaxKeptIps];
  int n = KeepDistinct(count, ips, kept);
  // Here any of the kept addresses may find the binding, and a new one takes its addresses even if
  // another binding holds them.
  BindingRequest rq{n,       kept,      n,           false,    port,     listenPort, natIp,
                    isAnon,  clusterName, keyType,   isSecure, serverId, flags,      peerId};
  return GetBindingImpl(rq);
}

RpcBinding::Connection* RpcBinding::FindExistingOrCreateAnon(const RpcHeader& hdr, int sock,
                                                             uint16_t listenPort,
                                                             ServerKeyType keyType,
                                                             int serverId) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  RpcServer* rs = g_Server[iid][serverId].load(std::memory_order_acquire);
  uint32_t thisIp = 0;
  uint16_t thisPort = 0;
  if (rs != nullptr) rs->PeerOf(sock, &thisIp, &thisPort);
  // A loopback peer gets a binding of its own for each socket, whatever its header advertises.
  if (IsLoopback(thisIp)) return CreateAnon(sock, thisIp, listenPort, serverId, false);

  const int advertised = hdr.ipaddr_size();
  if (advertised == 0) {
    RpcTrace("Connection %d came on %d.%d.%d.%d. But, peer did not advertise any ips\n", sock,
             QORV_IP4(thisIp));
    return nullptr;
  }
  uint32_t taken[MaxIps];
  int count = advertised < MaxIps ? advertised : MaxIps;
  bool advertisesReal = false;
  // The whole header is searched, so the real address counts even when it stands beyond the first
  // MaxIps entries.
  for (int i = 0; i < advertised; ++i) advertisesReal = advertisesReal || hdr.ipaddr(i) == thisIp;

  // The socket may only join a binding by its real address: with the real address among the
  // advertised ones it goes first and is the one looked up; a peer behind address translation
  // is identified by its real address as the binding's NAT address.
  uint32_t natIp = 0;
  uint32_t slotIp = thisIp;
  int lookupCount = 1;
  // If the socket came from B and the header lists A, B, C, taken becomes B, A, C and only B is
  // looked up.
  if (advertisesReal) {
    taken[0] = thisIp;
    int k = 1;
    for (int i = 0; i < advertised && k < count; ++i) {
      if (hdr.ipaddr(i) != thisIp) taken[k++] = hdr.ipaddr(i);
    }
    // Repeats of the real address were skipped, so fewer than count entries may have been filled.
    count = k;
  } else {
    for (int i = 0; i < count; ++i) taken[i] = hdr.ipaddr(i);
    // The NAT address is part of the lookup key, so two peers that advertise the same address from
    // behind different translators get separate bindings.
    natIp = thisIp;
    slotIp = taken[0];
    lookupCount = count;
  }
  uint64_t peerId = hdr.has_myid() ? hdr.myid() : 0;
  uint32_t flags = hdr.has_flags() ? hdr.flags() : 0;
  if ((flags & 3) == 2 && rs != nullptr && rs->extListenPort_ != 0) {
    listenPort = static_cast<uint16_t>(rs->extListenPort_);
  }
  // How many live connections from one address an anonymous binding may hold before they are
  // closed, at least 1. With numLocalIps_ 2 and eIPCount_ 1, a fourth socket finds three
  // duplicates and reaches the limit.
  const int dupLimit =
      rs != nullptr && rs->numLocalIps_ + rs->eIPCount_ > 0 ? rs->numLocalIps_ + rs->eIPCount_ : 1;

  // The second round repeats the lookup after duplicates were closed, since closing may have
  // changed the binding. It closes nothing itself, so the loop ends.
  for (int round = 0; round < 2; ++round) {
    uint32_t kept[kMaxKeptIps];
    int n = KeepDistinct(count, taken, kept);
    BindingRequest rq{n,       kept,    lookupCount, true,  static_cast<uint16_t>(hdr.port()),
                      listenPort, natIp, true,       nullptr, keyType,
                      false,   serverId, flags,      peerId};
    RpcBinding* b = GetBindingImpl(rq);

    bool wantSlot = false;
    Connection* dups[MaxIps];
    int ndups = 0;
    for (int i = 0; i < b->NumIps(); ++i) {
      Connection& c = b->Slot(i);
      if (c.ip_.load(std::memory_order_relaxed) != slotIp) continue;
      if (c.connectState_ == Disconnect || c.connectState_ == Failed) {
        // A dead slot must have given up its old descriptor, or attaching the new one would lose
        // it.
        QORV_ASSERT(c.sock_ < 0);
        b->AttachSocket(&c, sock);
        return &c;
      }
      wantSlot = true;
      // Left at zero for a binding that is not anonymous, so its connections are not closed as
      // duplicates.
      if (b->IsAnon()) dups[ndups++] = &c;
    }
    if (ndups >= dupLimit && round == 0) {
      for (int i = 0; i < ndups; ++i) {
        uint64_t peer = b->GetPeer();
        RpcTrace("Closing connection %d from %d.%d.%d.%d:%d\n", dups[i]->sock_,
                 QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
        dups[i]->CloseConnection(104, false);
      }
      continue;
    }
    // wantSlot is false when no slot carries slotIp, for instance when another advertised address
    // found the binding while growth was barred. The socket is then refused, as it is when the
    // slots are full.
    if (wantSlot) {
      RpcBindingInstance* rbi = GetInstance(b->iid_, b->serverId_);
      // Taken before the count is checked, because GetBindingImpl on another thread may be adding
      // slots to this binding.
      std::unique_lock<std::mutex> lock(rbi->wkBindingMtx);
      if (b->NumIps() < MaxIps) {
        // This slot repeats an address the binding already has, so it stays out of the well-known
        // chains.
        Connection* c = b->AppendSlot(slotIp, false);
        lock.unlock();
        b->AttachSocket(c, sock);
        return c;
      }
    }
    RpcTrace(
        "Dropping connection as there are too many connection in BindingIt might be a case of "
        "duplicate Ips or slow connections\n");
    RpcTrace("Connection in questions are::\n");
    for (int i = 0; i < b->NumIps(); ++i) {
      Connection& c = b->Slot(i);
      uint32_t ip = c.ip_.load(std::memory_order_relaxed);
      if (ip == 0 && c.sock_ >= 0) ip = c.peerIp_;
      RpcTrace("%d.%d.%d.%d:%d\n", QORV_IP4(ip), b->port_);
    }
    b->newIpsDropped_ = true;
    return nullptr;
  }
  return nullptr;
}

void RpcBindingConnection::TakeAcceptedSocket(int sock) {
  sock_ = sock;
  // Cleared first, so that without a server the slot does not keep the peer of an earlier socket.
  peerIp_ = 0;
  peerPort_ = 0;
  if (RpcServer* rs = binding_->Server()) rs->PeerOf(sock, &peerIp_, &peerPort_);
}

void RpcBinding::AttachSocket(Connection* c, int sock) {
  c->TakeAcceptedSocket(sock);
  c->myConnId_ = ++nextConnId_;
  c->resetCounters();
  c->readDataMode_ = false;
  // Must follow TakeAcceptedSocket, because the bucket is computed from sock_.
  AddConnectionToSocketTab(c);
  if (secure_ && State() != Connected) {
    // The connection waits in this state until MarkAuthenticated moves the binding's
    // authenticating slots on to Connected.
    c->connectState_ = Authenticating;
    SetState(Authenticating);
  } else {
    c->connectState_ = Connected;
    SetConnected(c);
  }
}

// The new binding enters the socket table but no well-known chain, so no address lookup finds it.
// Its port_ stays 0, which SetUnusable takes as the sign that there is nothing to unlink there.
RpcBinding::Connection* RpcBinding::CreateAnon(int sock, uint32_t ip, uint16_t listenPort,
                                               int serverId, bool isONC) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  RpcBindingInstance* rbi = EnsureInstance(iid, serverId);
  RpcServer* rs = g_Server[iid][serverId].load(std::memory_order_acquire);
  RpcBinding* b = rbi->AllocRpcBinding();
  b->iid_ = static_cast<uint8_t>(iid);
  b->serverId_ = serverId;
  b->anon_.store(1);
  b->epoch_ = rbi->NewEpoch();
  b->peerLocal_ = rs != nullptr && rs->IsLocalIP(ip);
  b->listenPort_ = listenPort;
  b->isONC_ = isONC;
  b->secure_ = isONC ? 0 : partOfSecureCluster.load(std::memory_order_relaxed);
  Connection* c;
  {
    std::lock_guard<std::mutex> lock(rbi->wkBindingMtx);
    c = b->AppendSlot(ip, false);
  }
  c->TakeAcceptedSocket(sock);
  c->myConnId_ = ++b->nextConnId_;
  c->resetCounters();
  c->readDataMode_ = false;
  AddConnectionToSocketTab(c);
  if (b->secure_) {
    c->connectState_ = Authenticating;
    // Nothing counts as connected until authentication completes.
    b->ipsConnected_.store(0);
    b->SetState(Authenticating);
  } else {
    c->connectState_ = Connected;
    b->ipsConnected_.store(1);
    b->SetState(Connected);
  }
  return c;
}

RpcBinding::Connection* RpcBinding::LookupConnection(int iid, int serverId, int sock) {
  RpcBindingInstance* rbi = GetInstance(iid, serverId);
  // Tested before the bucket is computed, since -1 marks a slot without a socket.
  if (rbi == nullptr || sock < 0) return nullptr;
  for (Connection* c = rbi->allConnections_[RpcBindingInstance::SockBucket(sock)]; c != nullptr;
       c = c->hnext_) {
    // Descriptor numbers are reused, so a connection has to leave this table before its socket is
    // closed, or a later socket could match the old entry.
    if (c->sock_ == sock) return c;
  }
  return nullptr;
}

void RpcBinding::AddConnectionToSocketTab(Connection* conn) {
  RpcBinding* b = conn->binding_;
  RpcBindingInstance* rbi = GetInstance(b->iid_, b->serverId_);
  Connection*& head = rbi->allConnections_[RpcBindingInstance::SockBucket(conn->sock_)];
  conn->hnext_ = head;
  head = conn;
  RpcServer* rs = b->Server();
  conn->doVmSplice_ = rs != nullptr && rs->doVmSplice_;
}

void RpcBinding::RemoveConnectionFromSocketTab(Connection* conn) {
  // A connection without a socket is in no chain. Call this before sock_ is reset, as the bucket
  // depends on it.
  if (conn->sock_ < 0) return;
  RpcBinding* b = conn->binding_;
  RpcBindingInstance* rbi = GetInstance(b->iid_, b->serverId_);
  Unlink(&rbi->allConnections_[RpcBindingInstance::SockBucket(conn->sock_)],
         &RpcBindingConnection::hnext_, conn);
}

// Purely diagnostic: it traces a peer now reported under another cluster name and changes nothing.
// One hint at the cause comes first, from the peer ids, the flags or a new address, and then both
// address lists.
void RpcBinding::VerifyBinding(const uint32_t* ips, int count, const char* clusterName,
                               uint64_t peerId, uint32_t flags) {
  // REQUIRES: wkBindingMtx held; clusterName_ is only set under it.
  if (clusterName == nullptr || clusterName_ == nullptr ||
      std::strcmp(clusterName, clusterName_) == 0) {
    return;
  }
  if (peerId_ != peerId) {
    RpcTrace("Old peerId %llu new peerId %llu\n", static_cast<unsigned long long>(peerId_),
             static_cast<unsigned long long>(peerId));
  } else if (((Flags() ^ flags) & 0xA) != 0) {
    // GetBindingImpl has merged the request's flags by now, so a difference here means the binding
    // has a bit that the request lacks.
    RpcTrace("%u %u \n", Flags(), flags);
  } else if (NumIps() >= count) {
    for (int i = 0; i < count; ++i) {
      bool known = false;
      for (int j = 0; j < NumIps() && !known; ++j) known = Slot(j).ip_.load() == ips[i];
      if (!known) {
        RpcTrace("This node now has an IP address %d.%d.%d.%d that was not reported earlier\n",
                 QORV_IP4(ips[i]));
        break;
      }
    }
  }
  RpcTrace("This node was earlier reported as belonging to cluster %s, with the IP addresses:",
           clusterName_);
  for (int j = 0; j < NumIps(); ++j) RpcTraceRaw(" %d.%d.%d.%d", QORV_IP4(Slot(j).ip_.load()));
  RpcTraceRaw("\n");
  RpcTrace("This node is now reported to belong to cluster %s and has the following IP "
           "addresses:",
           clusterName);
  for (int i = 0; i < count; ++i) RpcTraceRaw(" %d.%d.%d.%d", QORV_IP4(ips[i]));
  RpcTraceRaw("\n");
  RpcTraceFlush();
}

uint32_t RpcBinding::LowestPeerIp() {
  int n = ipsConnected_.load(std::memory_order_relaxed);
  // The two counts are read separately, so the connected count is capped at the slots that exist.
  if (n > NumIps()) n = NumIps();
  // With nothing connected, the first slot's address stands in; with no slots the result is 0.
  if (n == 0) return NumIps() > 0 ? Slot(0).ip_.load(std::memory_order_relaxed) : 0;
  uint32_t lowest = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t ip = Slot(i).ip_.load(std::memory_order_relaxed);
    // Zero means an address not yet known and is passed over: 0, 9, 4 gives 4.
    if (ip != 0 && (lowest == 0 || ip < lowest)) lowest = ip;
  }
  return lowest;
}

uint64_t RpcBinding::GetPeer() {
  uint32_t ip = lowestIp_.load(std::memory_order_relaxed);
  // Zero marks the cache as empty. RemoveIP resets it, because the removed address may have been
  // the lowest.
  if (ip == 0) {
    ip = LowestPeerIp();
    lowestIp_.store(ip, std::memory_order_relaxed);
  }
  // The address fills the upper 32 bits and the port the low 16: address 2 with port 500 gives
  // 0x2000001F4.
  return (uint64_t{ip} << 32) | port_;
}

uint64_t RpcBindingConnection::GetPeer() {
  uint32_t ip = ip_.load(std::memory_order_relaxed);
  // A slot without an address takes the one recorded when its socket was accepted and keeps it for
  // later calls.
  if (ip == 0 && sock_ >= 0) {
    ip = peerIp_;
    ip_.store(ip, std::memory_order_relaxed);
  }
  return (uint64_t{ip} << 32) | binding_->port_;
}

void RpcBindingConnection::updateCounters(uint32_t capabilities, bool isRequest) {
  // Capabilities follow the latest message until more than 16 requests or more than 16 replies
  // have been seen. The 17th of either kind still updates them and then freezes them; ten of each
  // freezes nothing.
  if (!handshake_) peerCapabilities_ = capabilities;
  uint16_t& n = isRequest ? seenRequests_ : seenReplies_;
  // Stops at the maximum, so a long-lived connection does not wrap back to zero.
  if (n < 0xFFFF) ++n;
  if (n > 16) handshake_ = true;
}

// Leaves the address, the socket number and the chain links alone, so a closed slot keeps its
// place in the well-known table and can be connected again. Callers deal with sock_ themselves.
void RpcBindingConnection::ResetAfterClose() {
  connectState_ = RpcBinding::Disconnect;
  writeNotifyEnabled_ = false;
  readNotifyDisabled_ = false;
  sentRequest_ = false;
  knowPeerId_ = false;
  peerHungUp_ = false;
  sequence_ = 0;
  lastSeenSequence_ = 0;
  myConnId_ = 0;
  peerConnId_ = 0;
  peerIp_ = 0;
  peerPort_ = 0;
  resetCounters();
}

void RpcBinding::GetPeer(int sock, uint32_t* ip, uint16_t* port) {
  if (ip == nullptr || port == nullptr) return;
  struct sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  // On failure the outputs keep whatever the caller put in them.
  if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    RpcTrace("GetPeer getpeername: error %d for socket %d\n", errno, sock);
    return;
  }
  *ip = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
}

// Takes wkBindingMtx itself, so the caller must not hold it. conn must be one of this binding's
// own slots, since its physical index comes from pointer arithmetic on peer_.
void RpcBinding::RemoveIP(Connection* conn) {
  RpcBindingInstance* rbi = GetInstance(iid_, serverId_);
  std::lock_guard<std::mutex> lock(rbi->wkBindingMtx);
  if (conn->wellKnownConnection_) {
    rbi->RemoveFromWKConnections(conn);
    conn->wellKnownConnection_ = false;
  }
  RemoveConnectionFromSocketTab(conn);
  conn->connectState_ = Unusable;
  int phys = static_cast<int>(conn - peer_);
  int n = NumIps();
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (slotIdx_[i].load(std::memory_order_relaxed) == phys) at = i;
  }
  if (at < 0) return;
  // Closes the gap in logical order without moving any connection. With entries 0, 1, 2 and entry
  // 1 removed, the order becomes 0, 2 and the count 2; the next AppendSlot reuses entry 1 as
  // logical slot 2.
  for (int i = at; i + 1 < n; ++i) {
    slotIdx_[i].store(slotIdx_[i + 1].load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
  }
  slotIdx_[n - 1].store(static_cast<uint8_t>(phys), std::memory_order_relaxed);
  usedSlots_ = static_cast<uint16_t>(usedSlots_ & ~(1u << phys));
  lowestIp_.store(0, std::memory_order_relaxed);
  numIps_.store(static_cast<uint8_t>(n - 1), std::memory_order_release);
}

void RpcBinding::SetUnusable(bool lockTaken) {
  // A second call would link the binding into the unusable list twice and corrupt it.
  if (State() == Unusable) return;
  handshake_ = false;
  peerCapabilities_ = 0;
  SetState(Unusable);
  // From here on epoch_ holds the time of retirement in seconds, which RecycleUnusables compares
  // with the clock.
  epoch_ = static_cast<uint32_t>(NowSeconds());
  RpcBindingInstance* rbi = GetInstance(iid_, serverId_);
  rbi->AddUnusable(this);
  if (port_ == 0) return;
  std::unique_lock<std::mutex> lock(rbi->wkBindingMtx, std::defer_lock);
  // lockTaken tells that the caller already holds the mutex, which cannot be locked twice.
  if (!lockTaken) lock.lock();
  for (int i = 0; i < NumIps(); ++i) {
    Connection& c = Slot(i);
    if (!c.wellKnownConnection_) continue;
    // The flag and membership in a chain must agree; a miss means the table is corrupt.
    bool found = rbi->RemoveFromWKConnections(&c) == 0;
    QORV_ASSERT(found);
    c.wellKnownConnection_ = false;
  }
}

void RpcBinding::DeInit() {
  // The ticket and the next key are deleted at once, whereas the other three session keys are
  // handed to the registry in a holder record.
  DeleteTicket(&ticketObtained_);
  DeleteKey(&nextSessionKey_);
  keyNum_ = 0;
  if (sessionKey_ == nullptr && unusedSessionKey_ == nullptr && prevSessionKey_ == nullptr) {
    return;
  }
  RpcBindingInstance* rbi = GetInstance(iid_, serverId_);
  SessionKeyHolder* skh = AllocSessionKeyHolder(serverId_);
  skh->k1 = sessionKey_;
  skh->k2 = unusedSessionKey_;
  skh->k3 = prevSessionKey_;
  skh->curTime = rbi->rpcStartEra_;
  // The holder owns the keys now. Left set, these pointers would make ResetToNew delete them a
  // second time.
  sessionKey_ = unusedSessionKey_ = prevSessionKey_ = nullptr;
  rbi->AddSeesionKey(skh);
}

// ---- RpcBindingInstance ---------------------------------------------------------------------

void RpcBindingInstance::Init(int iid, int serverId) {
  std::memset(wellKnownConnections_, 0, sizeof wellKnownConnections_);
  std::memset(allConnections_, 0, sizeof allConnections_);
  std::memset(callsTab_, 0, sizeof callsTab_);
  std::memset(runningHead_, 0, sizeof runningHead_);
  std::memset(runningTail_, 0, sizeof runningTail_);
  inDispatchListHead_ = inDispatchListTail_ = nullptr;
  unusableHead_ = unusableTail_ = nullptr;
  oncUnusable_ = nullptr;
  availList_ = nullptr;
  skhHead_ = skhTail_ = nullptr;
  iid_ = iid;
  serverId_ = serverId;
  availCount_ = activeCount_ = 0;
  timerRunning_ = false;
  callTimerWA_.rbi = this;
  rpcStartEra_ = 0;
}

// REQUIRES: wkBindingMtx held. Address, port, listen port, NAT address and the identity bit must
// all agree; the first match in the chain is returned.
RpcBinding* RpcBindingInstance::LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp,
                                                uint16_t listenPort, uint32_t flags,
                                                uint64_t peerId, bool isAnon) {
  for (RpcBindingConnection* c = wellKnownConnections_[WKBucket(ip, port)]; c != nullptr;
       c = c->wkNext_) {
    RpcBinding* b = c->binding_;
    if (c->ip_.load(std::memory_order_relaxed) != ip || b->port_ != port ||
        b->listenPort_ != listenPort || b->natIp_ != natIp ||
        ((b->Flags() ^ flags) & kFlagIdentity) != 0) {
      continue;
    }
    // Unless the request carries one of these bits, peer ids play no part.
    if ((flags & (kFlagIdentity | kFlagPeerIdentity)) == 0) return b;
    // An id of 0 counts as unknown and matches any id, but only between two sides that are not
    // anonymous. A request with id 7 thus finds a regular binding with id 0, but not an anonymous
    // one.
    if (b->peerId_ == peerId || (!b->IsAnon() && !isAnon && (b->peerId_ == 0 || peerId == 0))) {
      return b;
    }
  }
  return nullptr;
}

void RpcBindingInstance::AddToWKConnections(RpcBindingConnection* conn) {
  RpcBindingConnection*& head =
      wellKnownConnections_[WKBucket(conn->ip_.load(std::memory_order_relaxed),
                                     conn->binding_->port_)];
  conn->wkNext_ = head;
  head = conn;
  conn->wellKnownConnection_ = true;
}

// Searches every chain instead of computing the bucket, so it works even if the slot's address has
// changed since it was added. Returns 2 when the connection is in no chain.
int RpcBindingInstance::RemoveFromWKConnections(RpcBindingConnection* conn) {
  for (auto& head : wellKnownConnections_) {
    if (Unlink(&head, &RpcBindingConnection::wkNext_, conn)) return 0;
  }
  return 2;
}

int RpcBindingInstance::RemoveFromAllConnections(RpcBindingConnection* conn) {
  for (auto& head : allConnections_) {
    if (Unlink(&head, &RpcBindingConnection::hnext_, conn)) return 0;
  }
  return 2;
}

RpcBinding* RpcBindingInstance::AllocRpcBinding() {
  RpcBinding* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(bindingAllocMtx);
    if (availList_ != nullptr) {
      b = availList_;
      availList_ = b->nextFree_;
      --availCount_;
    }
    ++activeCount_;
  }
  if (b == nullptr) return new RpcBinding();
  // Done on reuse, not in Recycle, and outside the lock: the binding has left the list, so no
  // other thread can obtain it from there.
  b->ResetToNew();
  return b;
}

// Splices a whole chain onto the free list in one step. head to tail must be linked through
// nextFree_ and hold exactly count bindings, or the counters drift.
void RpcBindingInstance::Recycle(RpcBinding* head, RpcBinding* tail, int count) {
  std::lock_guard<std::mutex> lock(bindingAllocMtx);
  tail->nextFree_ = availList_;
  availList_ = head;
  activeCount_ -= count;
  availCount_ += count;
}

void RpcBindingInstance::AddUnusable(RpcBinding* b) {
  // These go to a list of their own, where order does not matter because they are released by
  // calls in flight, not by age.
  if (b->isONC_ && b->IsAnon()) {
    b->nextFree_ = oncUnusable_;
    oncUnusable_ = b;
    return;
  }
  b->nextFree_ = nullptr;
  if (unusableTail_ != nullptr) {
    unusableTail_->nextFree_ = b;
  } else {
    unusableHead_ = b;
  }
  // Appending at the tail keeps the list in order of retirement, so RecycleUnusables may stop at
  // the first binding that is too young.
  unusableTail_ = b;
}

void RpcBindingInstance::RecycleUnusables(uint64_t nowSeconds) {
  // A connection that came and went must not hold its binding for 900 s: a client that
  // reconnects often would pile them up without bound.
  RpcBinding** link = &oncUnusable_;
  while (*link != nullptr) {
    RpcBinding* b = *link;
    // Calls still running refer to this binding, so it stays in the list until a later pass finds
    // the count at zero.
    if (b->oncCallsInFlight_.load(std::memory_order_acquire) != 0) {
      link = &b->nextFree_;
      continue;
    }
    *link = b->nextFree_;
    // The list has already been moved past this binding, which must come first because Recycle
    // overwrites nextFree_.
    b->nextFree_ = nullptr;
    Recycle(b, b, 1);
  }
  RpcBinding* head = unusableHead_;
  RpcBinding* tail = nullptr;
  int count = 0;
  // A binding retired at 1000 is held through 1900 and released at 1901. The sum is 64-bit, so it
  // cannot wrap.
  while (unusableHead_ != nullptr && unusableHead_->epoch_ + kUnusableHoldSeconds < nowSeconds) {
    tail = unusableHead_;
    unusableHead_ = unusableHead_->nextFree_;
    ++count;
  }
  if (count == 0) return;
  if (unusableHead_ == nullptr) unusableTail_ = nullptr;
  // Cuts the expired run off from the bindings that stay before it joins the free list.
  tail->nextFree_ = nullptr;
  Recycle(head, tail, count);
}

uint32_t RpcBindingInstance::NewEpoch() {
  // fetch_add returns the old value, so the first epoch is 1, and 0 remains the value of a reset
  // binding until the counter wraps.
  return RpcBindingEpoch[iid_][serverId_].fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qorv::fs
