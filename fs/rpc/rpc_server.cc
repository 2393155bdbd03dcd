/*
 * Sets up an RPC server and opens its listening TCP sockets. RpcServerInit must run first: it
 * clears the fields, publishes the object in g_Server, reads the environment settings, fills the
 * table of local addresses and registers the two built-in programs. ListenOn then needs that
 * address table: it opens a port through Listen and creates the binding by which this host calls
 * itself. Addresses are kept in host byte order, and a zero entry ends the local address and
 * subnet tables unless they are full. Programs sit in a hash table that is written under a mutex
 * and read without one.
 */
#include "fs/rpc/rpc_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/common/compress/Compression.h"
#include "fs/common/security/security.h"
#include "fs/common/util/guid.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_admin_server.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_trace.h"
#include "fs/rpc/secure_server.h"

namespace qorv::fs {

// Indexed by instance, then by server within the instance, with four servers at most. An empty
// slot holds null here and 0 in ListenPort.
std::atomic<RpcServer*> g_Server[GlobalDispatch::kMaxInstances][4];
std::atomic<uint16_t> ListenPort[GlobalDispatch::kMaxInstances][4];
std::atomic<bool> partOfSecureCluster{false};

namespace {

// Shared by the whole process, so a replacement set through SetInterfaceSource affects each server
// initialised after it.
RpcServer::IfAddrsFn g_getIfAddrs = ::getifaddrs;
RpcServer::FreeIfAddrsFn g_freeIfAddrs = ::freeifaddrs;

// RpcServerInit installs this as the dispatcher's poke hook. An index out of range or a slot with
// no server is ignored, so a poke may come before the server exists or after it is destroyed.
void PokeHook(int instance, int serverIndex) {
  if (instance < 0 || instance >= GlobalDispatch::kMaxInstances || serverIndex < 0 ||
      serverIndex > 3) {
    return;
  }
  RpcServer* rs = g_Server[instance][serverIndex].load(std::memory_order_acquire);
  if (rs != nullptr) rs->Poke();
}

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

// Both base versions fail an assertion, so a program has to override the form it is called
// through.
void RpcProgram::RequestArrived(RpcBinding*, RpcCallContext*, uint16_t, uint32_t, void*) {
  QORV_ASSERT(0);
}

void RpcProgram::RequestArrived(void*, RpcBinding*, RpcCallContext*, uint16_t, uint32_t,
                                void*) {
  QORV_ASSERT(0);
}

// A null argument restores the system function. The two must match, because the list returned by
// get is handed to release, and they must be set before RpcServerInit, which reads the interfaces.
void RpcServer::SetInterfaceSource(IfAddrsFn get, FreeIfAddrsFn release) {
  g_getIfAddrs = get != nullptr ? get : ::getifaddrs;
  g_freeIfAddrs = release != nullptr ? release : ::freeifaddrs;
}

RpcServer::~RpcServer() {
  for (int i = 0; i < numPorts_; ++i) {
    int s = socks_[i].load();
    if (s >= 0) close(s);
  }
  if (sockONC_.load() >= 0) close(sockONC_.load());
  if (wakeupSock_ >= 0) close(wakeupSock_);
  if (epollFd_ >= 0) close(epollFd_);
  if (epollAcceptFd_ >= 0) close(epollAcceptFd_);
  // Only a server whose threads never started is destroyed (one that could not listen).
  RpcServer* self = this;
  // Clears the slot only if it still points to this object. If another server has since been
  // published under the same instance and server number, the exchange fails and that entry stays.
  g_Server[iid_][serverId_].compare_exchange_strong(self, nullptr);
  delete rpcAdmin_;
  delete secureProg_;
}

// The order of the steps matters: local addresses are read after the subnet filter that selects
// them, and external addresses after the local ones they are compared with. A failure to create an
// epoll set is only traced, and initialisation goes on.
void RpcServer::RpcServerInit(bool separateThread, const char* clusterName,
                              bool populateHostNames, FILE* traceFp, int instanceId,
                              int serverId, pthread_key_t* cpuQKey,
                              uint32_t minLenForDeserialization, int compressionThreads,
                              bool vobd, uint64_t uid) {
  QORV_ASSERT(instanceId >= 0 && instanceId < GlobalDispatch::kMaxInstances);
  QORV_ASSERT(serverId >= 0 && serverId < 4);

  // 1. Every field to its empty state.
  numPorts_ = 0;
  // Descriptor 0 is valid, so -1 marks an unused slot. The destructor closes only values of 0 or
  // more.
  for (auto& s : socks_) s.store(-1);
  for (auto& p : ports_) p = 0;
  sockONC_.store(-1);
  portONC_ = 0;
  otherListenFd_.store(-1);
  wakeupSock_ = -1;
  fdListenCallback_.store(nullptr);
  for (auto& p : programs_) p.store(nullptr);
  for (auto& c : ctxTab_) c = nullptr;
  std::memset(ip_, 0, sizeof ip_);
  std::memset(eIP_, 0, sizeof eIP_);
  eIPCount_ = 0;
  ePort_ = externalPorts_t{};
  std::memset(subnetPrefix_, 0, sizeof subnetPrefix_);
  std::memset(subnetShift_, 0, sizeof subnetShift_);
  trace_.store(0);
  poked_.store(false);
  traceFp_ = stderr;
  doVmSplice_ = true;
  separateRpcThread_ = separateThread;
  serverId_ = serverId;
  iid_ = instanceId;
  vobd_ = vobd ? 1 : 0;
  // Replies parsed off the RPC thread go to worker queues 15 onwards: no more than exist.
  compressionThreads_ = Compression::EffectiveThreadCount(compressionThreads);
  minLenForDeserialization_ = minLenForDeserialization;

  // 2, 3. Publish the server and make sure its registry exists.
  g_Server[instanceId][serverId].store(this, std::memory_order_release);
  RpcBinding::EnsureInstance(instanceId, serverId);
  GlobalDispatch::SetRpcPokeHook(PokeHook);
  GlobalDispatch::SetRpcTraceHook(RpcTraceHook);

  // 5. Ids.
  if (uid == 0) {
    uid_ = GetHostId();
    exchangeId_ = uid_ & ((uint64_t{1} << 56) - 1);
  } else {
    uid_ = uid;
    exchangeId_ = uid;
  }

  // 6 to 8. Trace stream, trace level, zero-copy switch.
  if (traceFp != nullptr) traceFp_ = traceFp;
  if (const char* t = std::getenv("QORV_RPCTRACE")) {
    SetTraceLevel(static_cast<int>(std::strtol(t, nullptr, 10)));
  }
  if (const char* v = std::getenv("QORV_DISABLE_VMSPLICE")) {
    if (std::strtol(v, nullptr, 10) == 1) {
      doVmSplice_ = false;
      RpcTraceInstance(iid_, "Splice Disabled\n");
    }
  }

  // 9. Security object and the process-wide secure flag.
  Security* sec = Security::GetSecurityInstance();
  // With no cluster name the flag becomes false and the security object is not asked. The flag
  // belongs to the process, so the server initialised last decides its value.
  partOfSecureCluster.store(clusterName != nullptr && sec->IsSecurityEnabled(clusterName));

  // 10. Subnet filter.
  if (const char* s = std::getenv("QORV_SUBNETS")) {
    ExtractSubnets(s, subnetPrefix_, subnetShift_, MaxSubnets);
    if (TraceAbove(0)) {
      for (int k = 0; k < MaxSubnets; ++k) {
        if (subnetPrefix_[k] != 0) {
          RpcTraceInstance(iid_, "SUBNET: prefix %x, shift %d\n", subnetPrefix_[k],
                           subnetShift_[k]);
        }
      }
    }
  }

  // 11. Local addresses.
  RecordInterfaces();

  // 12. External addresses and ports.
  if (const char* e = std::getenv("QORV_EXTERNAL")) {
    uint32_t parsed[MaxLocalIps] = {};
    int count = 0;
    // The result is not checked: addresses and ports read before a syntax error stay in effect.
    ExtractExternalIPs(e, parsed, &ePort_, MaxLocalIps, &count);
    for (int i = 0; i < count && eIPCount_ < MaxLocalIps; ++i) {
      // An address this host already has is not external, so it is dropped. This needs the table
      // filled by RecordInterfaces.
      if (!IsLocalIP(parsed[i])) eIP_[eIPCount_++] = parsed[i];
    }
  }
  // The parser set this from the number of addresses it read. It is set again because the local
  // ones have been dropped since, perhaps leaving none.
  ePort_.ipset = eIPCount_ != 0;
  if (TraceAbove(0)) {
    for (int i = 0; i < eIPCount_; ++i) RpcTraceInstance(iid_, "External Ips: %x \n", eIP_[i]);
    for (int inst = 0; inst < GlobalDispatch::kMaxInstances; ++inst) {
      for (int k = 0; k < ePort_.instances[inst].numPorts; ++k) {
        RpcTraceInstance(iid_, "External Ports: instance %d port %d \n", inst,
                         ePort_.instances[inst].ports[k]);
      }
    }
  }
  const instancePorts_& mine = ePort_.instances[instanceId];
  extListenPort_ = serverId < mine.numPorts ? mine.ports[serverId] : 0;
  if (TraceAbove(0)) {
    RpcTraceInstance(iid_, "External port for instance %d server %d : %u \n", instanceId,
                     serverId, static_cast<unsigned>(extListenPort_));
  }

  // 13. A new epoch for every start.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  RpcBindingEpoch[instanceId][serverId].store(
      static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 100 +
                            static_cast<uint64_t>(tv.tv_usec)));

  // 14. The two epoll sets.
  epollFd_ = epoll_create(512);
  if (epollFd_ < 0) RpcTraceSysError("epoll create", errno);
  epollAcceptFd_ = epoll_create(16);
  if (epollAcceptFd_ < 0) RpcTraceSysError("epoll accept create", errno);

  // 15, 16. Admin and security programs.
  rpcAdmin_ = new RpcAdminServer(this);
  ExportProgram(rpcAdmin_, GlobalDispatch::GetRPCQid(serverId));
  // The security program changes the bindings of this server: it runs on their thread (for
  // server 0 that is queue 1).
  secureProg_ = new SecureServer(this, instanceId);
  ExportProgram(secureProg_, GlobalDispatch::GetRPCQid(serverId));
}

// Fills ip_ with the IPv4 addresses of interfaces that are up, stopping at MaxLocalIps. If the
// interface list cannot be read, the table stays empty after initialisation and ListenOn returns
// -1.
void RpcServer::RecordInterfaces() {
  numLocalIps_ = 0;
  struct ifaddrs* list = nullptr;
  if (g_getIfAddrs(&list) != 0) {
    RpcTraceSysError("getifaddrs", errno);
    return;
  }
  int n = 0;
  for (struct ifaddrs* ifa = list; ifa != nullptr && n < MaxLocalIps; ifa = ifa->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if ((ifa->ifa_flags & IFF_UP) == 0 || ifa->ifa_addr == nullptr ||
        ifa->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if (ifa->ifa_name != nullptr && std::strstr(ifa->ifa_name, ":~m") != nullptr) continue;
    uint32_t ip = ntohl(reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    if (IpInAllowedSubnets(ip)) {
      ip_[n++] = ip;
      // numLocalIps_ leaves out loopback addresses, so it can be smaller than the number of
      // entries in ip_.
      if (!IsLoopback(ip)) ++numLocalIps_;
    } else if (IsLoopback(ip)) {
      ip_[n++] = ip;
    }
  }
  g_freeIfAddrs(list);
}

uint64_t RpcServer::GetHostId() { return GenerateUid_64(); }

// Pushes the program at the head of its hash chain. The object must not be in the table already:
// pushing the head a second time would make its next_ point to itself and LookupProgram could loop
// forever. If two programs share an id, the one exported last is found.
bool RpcServer::ExportProgram(RpcProgram* program, int cpuq) {
  const uint32_t programId = program->programId_;
  QORV_ASSERT(programId != ReservedProgramId);
  std::lock_guard<std::mutex> lock(pokeMtx_);
  program->cpuQ_ = cpuq;
  auto& head = programs_[program->programId_ % ProgramTabSize];
  program->next_ = head.load(std::memory_order_relaxed);
  // next_ and cpuQ_ are written before this release store, so a LookupProgram running without the
  // mutex reaches a fully linked entry.
  head.store(program, std::memory_order_release);
  return true;
}

RpcProgram* RpcServer::LookupProgram(uint32_t programId) const {
  for (RpcProgram* p = programs_[programId % ProgramTabSize].load(std::memory_order_acquire);
       p != nullptr; p = p->next_) {
    if (p->programId_ == programId) return p;
  }
  return nullptr;
}

// Returns the port in use, or a negative value: -7 when four ports are already open, -1 when no
// local address is known, otherwise the negated errno from Listen.
int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer) {
  if (numPorts_ > 3) return -7;
  if (ip_[0] == 0) {
    RpcTraceInstance(iid_, "No IPs found on the machine\n");
    return -1;
  }
  int count = 0;
  while (count < MaxLocalIps && ip_[count] != 0) {
    if (TraceAbove(0)) {
      RpcTraceInstance(iid_, "Using IP %d.%d.%d.%d:%d\n", QORV_IP4(ip_[count]), port);
    }
    ++count;
  }
  int p = Listen(port, false, numPorts_);
  if (p < 0) return p;
  // Counted only after Listen succeeded, so a failed attempt leaves the index free for the next
  // call.
  numPorts_ += 1;

  // The binding to this host itself: calls through it are delivered in-process.
  uint16_t bport = isWellKnownServer ? static_cast<uint16_t>(p) : port;
  RpcBinding* b = RpcBinding::GetBindingTo(count, ip_, bport, bport, 0, false, nullptr,
                                           ServerKey, false, false, serverId_, 0, 0);
  b->doNotTimeout_ = 1;
  b->SetState(RpcBinding::Local);
  b->allowImpersonation_ = true;
  b->impersonationScoped_ = false;
  return p;
}

// Opens one socket and returns its port, or a negated errno. errno is saved at once on each
// failure, since tracing and close may change it. portIdx is used only when isONC is false.
int RpcServer::Listen(uint16_t port, bool isONC, int portIdx) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int e = errno;
    RpcTraceInstance(iid_, "socket: error %d\n", e);
    return -e;
  }
  int one = 1;
  // Lets the port be bound again after a restart while old connections still sit in TIME_WAIT. It
  // has to be set before bind.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  // The socket accepts on every IPv4 address of the host. The table in ip_ does not restrict it.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    RpcTraceInstance(iid_, "%s: %d: bind: error %d port %d\n", "Listen", __LINE__, e, port);
    close(s);
    return -e;
  }
  // For port 0 the kernel picks a free port during bind, so the number can only be read back
  // afterwards.
  if (port == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
      int e = errno;
      RpcTraceInstance(iid_, "getsockname: error %d\n", e);
      close(s);
      return -e;
    }
    port = ntohs(sa.sin_port);
  }
  if (listen(s, 3000) != 0) {
    int e = errno;
    RpcTraceInstance(iid_, "listen: error %d\n", e);
    close(s);
    return -e;
  }
  if (isONC) {
    portONC_ = port;
    sockONC_.store(s);
  } else {
    // A reopened port keeps its number; other threads read ports_ without a lock.
    if (ports_[portIdx] != port) ports_[portIdx] = port;
    socks_[portIdx].store(s);
    uint16_t expected = 0;
    // The first port opened is the one published. After 1191 and then 1192 are opened, ListenPort
    // still holds 1191.
    ListenPort[iid_][serverId_].compare_exchange_strong(expected, port);
  }
  AddSocketToListen(s);
  return port;
}

// Returns the index of the port that owns fd, or -1. The socket in sockONC_ is not looked at.
int RpcServer::IsListenSocket(int fd) const {
  for (int i = 0; i < numPorts_; ++i) {
    if (socks_[i].load(std::memory_order_relaxed) == fd) return i;
  }
  return -1;
}

// Loopback entries are skipped without using up room in ips, so the result counts the addresses
// copied, at most len.
int RpcServer::GetLocalIpAddresses(uint32_t* ips, int len) const {
  int n = 0;
  for (int i = 0; i < MaxLocalIps && ip_[i] != 0 && n < len; ++i) {
    if (!IsLoopback(ip_[i])) ips[n++] = ip_[i];
  }
  return n;
}

// A negative len copies nothing and returns 0.
int RpcServer::GetExternalIPAddresses(uint32_t* ips, int len) const {
  int n = len < eIPCount_ ? len : eIPCount_;
  for (int i = 0; i < n; ++i) ips[i] = eIP_[i];
  return n < 0 ? 0 : n;
}

bool RpcServer::IsLocalIP(uint32_t ip) const {
  for (int i = 0; i < MaxLocalIps && ip_[i] != 0; ++i) {
    if (ip_[i] == ip) return true;
  }
  return false;
}

void RpcServer::ExtractSubnets(const char* str, uint32_t* prefix, uint8_t* shift, int n) {
  if (n <= 0) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", str);
  int k = 0;
  char* save = nullptr;
  // strtok_r keeps its position in save, so the inner split on dots, with its own psave, does not
  // disturb this one.
  for (char* item = strtok_r(buf, ",", &save); item != nullptr && k < n;
       item = strtok_r(nullptr, ",", &save)) {
    char* slash = std::strchr(item, '/');
    if (slash == nullptr || slash[1] == '\0') break;
    char* end = nullptr;
    long len = std::strtol(slash + 1, &end, 10);
    // A length of 0 would mean "every address" and cannot be told apart from the end mark.
    if (*end != '\0' || len < 1 || len > 32) break;
    *slash = '\0';
    uint32_t value = 0;
    int parts = 0;
    bool bad = false;
    char* psave = nullptr;
    for (char* part = strtok_r(item, ".", &psave); part != nullptr;
         part = strtok_r(nullptr, ".", &psave)) {
      char* pend = nullptr;
      long v = std::strtol(part, &pend, 10);
      if (*pend != '\0' || v < 0 || v > 255 || parts == 4) {
        bad = true;
        break;
      }
      value = value * 256 + static_cast<uint32_t>(v);
      ++parts;
    }
    if (bad || parts == 0) break;
    // Missing trailing octets count as zero: "10.20/16" gives 0x0A14, moved left by 16 to
    // 0x0A140000. At least one part was read, so the shift is at most 24.
    if (parts < 4) value <<= 8 * (4 - parts);
    // The prefix is shifted down here so that IpInGivenSubnets needs only one shift and one
    // comparison per entry.
    prefix[k] = len == 32 ? value : value >> (32 - len);
    shift[k] = static_cast<uint8_t>(32 - len);
    ++k;
  }
  // A zero prefix ends a list that does not fill the arrays. A full list has no end mark, so
  // readers must also stop at n.
  if (k < n) {
    prefix[k] = 0;
    shift[k] = 0;
  }
}

bool RpcServer::IpInGivenSubnets(uint32_t ip, const uint32_t* prefix, const uint8_t* shift,
                                 int n) {
  if (n <= 0 || prefix[0] == 0) return true;
  for (int k = 0; k < n && prefix[k] != 0; ++k) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so that case is handled
    // separately.
    uint32_t masked = shift[k] >= 32 ? 0 : ip >> shift[k];
    if (masked == prefix[k]) return true;
  }
  return false;
}

// Reads addresses, then optionally a semicolon and ports. Returns 0 on success and -1 at the first
// error, with the results so far left in place. Ports are appended, so numPorts must be zero for
// each instance on entry. Input beyond 1024 characters is cut off.
int RpcServer::ExtractExternalIPs(const char* str, uint32_t* ips, externalPorts_t* ports,
                                  int len, int* count) {
  constexpr int kAddrTok = 15;
  constexpr int kPortTok = 5;
  *count = 0;
  char value[1025];
  std::snprintf(value, sizeof value, "%s", str);
  const char* p = value;
  char tok[kAddrTok + 2];
  int tl = 0;

  // Addresses, separated by commas, up to a semicolon or the end.
  for (;;) {
    char c = *p;
    // Blanks are skipped even inside an address, so "10. 1.2.3" is read as 10.1.2.3.
    if (c == ' ' || c == '\t') {
      ++p;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      if (tl == kAddrTok) {
        tok[tl] = '\0';
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Cannot convert %s to ip \n", tok);
        return -1;
      }
      tok[tl++] = c;
      ++p;
    } else if (c == ',' || c == ';' || c == '\0') {
      tok[tl] = '\0';
      if (tl == 0) {
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Empty string found \n");
        return -1;
      }
      in_addr_t a = inet_addr(tok);
      if (a == INADDR_NONE) {
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Cannot convert %s to ip \n", tok);
        return -1;
      }
      // Addresses beyond len are still checked for syntax but not stored.
      if (*count < len) ips[(*count)++] = ntohl(a);
      tl = 0;
      if (c == '\0') return 0;
      ++p;
      if (c == ';') break;
    } else {
      RpcTraceInstance(iid_, "QORV_EXTERNAL: Invalid character %c found \n", c);
      return -1;
    }
  }

  // Ports: per instance its servers' ports separated by commas, instances by colons.
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return 0;
  ports->ipset = *count != 0;
  int inst = 0;
  for (;;) {
    char c = *p;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (tl == kPortTok) {
        tok[tl] = '\0';
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Port %s out of range \n", tok);
        return -1;
      }
      tok[tl++] = c;
      ++p;
    } else if (c == ' ' || c == '\t') {
      ++p;
    } else if (c == ',' || c == ':' || c == ';' || c == '\0') {
      tok[tl] = '\0';
      if (tl == 0) {
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Empty string found \n");
        return -1;
      }
      long v = std::strtol(tok, nullptr, 10);
      // Five digits allow up to 99999, so the range needs its own test: 65535 passes and 65536 is
      // refused.
      if (v > 65535) {
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Port %s out of range \n", tok);
        return -1;
      }
      // Tested before the store, so neither the instance array nor the four port slots of an
      // instance can be overrun.
      if (inst >= GlobalDispatch::kMaxInstances || ports->instances[inst].numPorts >= 4) {
        RpcTraceInstance(iid_, "QORV_EXTERNAL: Too many ports, port %s ignored \n", tok);
        return -1;
      }
      instancePorts_& ip = ports->instances[inst];
      ip.ports[ip.numPorts++] = static_cast<int32_t>(v);
      tl = 0;
      if (c == '\0') return 0;
      ++p;
      // A semicolon may close the port list, but only blanks may follow it.
      if (c == ';') {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != '\0') {
          RpcTraceInstance(iid_, "QORV_EXTERNAL: Invalid character %c found at the end\n", *p);
          return -1;
        }
        return 0;
      }
      // The next port belongs to the following instance. An instance cannot be skipped, because
      // two colons in a row give an empty token and fail.
      if (c == ':') ++inst;
    } else {
      RpcTraceInstance(iid_, "QORV_EXTERNAL: Invalid character %c found \n", c);
      return -1;
    }
  }
}

}  // namespace qorv::fs
