#include "fs/nfsd/HostInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fs/nfsd/HostIdFile.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

uint64_t boottime = 0;
bool sendStatsToVESK_ = true;

namespace {

constexpr int kCounters = sizeof(Stats) / sizeof(uint64_t);
static_assert(kCounters == 486);
constexpr int kMaxSubnets = 4;

uint64_t prevStats[kCounters];

int RealIoctl(int sock, unsigned long request, struct ifreq* ifr) {
  return ioctl(sock, request, ifr);
}

std::string g_procNetDev = "/proc/net/dev";
std::string g_sysClassNet = "/sys/class/net";
IfIoctlFn g_ioctl = RealIoctl;

std::string SysFile(const char* name, const char* leaf) {
  return g_sysClassNet + "/" + name + "/" + leaf;
}

// Connected unless the carrier file cannot be opened, its read fails, or it holds '0'.
bool HasCarrier(const char* name) {
  const int fd = open(SysFile(name, "carrier").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  ssize_t n;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  return n == 0 || c != '0';
}

// The candidates of the interface file, in its order.
std::vector<std::string> CandidateInterfaces() {
  std::vector<std::string> out;
  FILE* fp = fopen(g_procNetDev.c_str(), "r");
  if (fp == nullptr) return out;
  char piece[64];
  while (fgets(piece, sizeof piece, fp) != nullptr) {
    const char* p = piece;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* colon = strchr(p, ':');
    if (colon == nullptr) continue;
    const std::string name(p, static_cast<size_t>(colon - p));
    if (name.empty() || name.size() >= IFNAMSIZ) continue;
    if (HasCarrier(name.c_str())) {
      out.push_back(name);
    } else {
      NFSD_TRACE(Debug, 0, "No carrier-sense on %s, skipped", name.c_str());
    }
  }
  fclose(fp);
  return out;
}

// The MAC address text in lower case without its line end: 0, or -1 when the file cannot be
// opened, or the error of a failed read.
int ReadMac(const char* name, std::string* mac) {
  const int fd = open(SysFile(name, "address").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[64];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  mac->assign(buf, got > 0 ? got - 1 : 0);
  for (char& c : *mac) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return 0;
}

uint32_t AddrOf(const struct ifreq& ifr) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
}

// The subnets of QORV_SUBNETS when NFS_LOOPBACK_HONOUR_SUBNETS is exactly "true".
bool SubnetFilter(uint32_t* prefix, uint8_t* shift) {
  const char* honour = getenv("NFS_LOOPBACK_HONOUR_SUBNETS");
  const char* subnets = getenv("QORV_SUBNETS");
  if (honour == nullptr || subnets == nullptr) return false;
  if (strcmp(honour, "true") == 0) {
    RpcServer::ExtractSubnets(subnets, prefix, shift, kMaxSubnets);
    return true;
  }
  if (strcmp(honour, "false") != 0) {
    NFSD_TRACE(Err, 0, "Invalid value specified for NFS_LOOPBACK_HONOUR_SUBNETS: %s", honour);
  }
  return false;
}

uint64_t LoadCounter(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

}  // namespace

HostStatsSections* HostSections(Stats* s) {
  return reinterpret_cast<HostStatsSections*>(reinterpret_cast<uint8_t*>(s) + kHostStatsOffset);
}

void SetInterfaceQuery(const char* procNetDev, const char* sysClassNet, IfIoctlFn ioctlFn) {
  g_procNetDev = procNetDev != nullptr ? procNetDev : "/proc/net/dev";
  g_sysClassNet = sysClassNet != nullptr ? sysClassNet : "/sys/class/net";
  g_ioctl = ioctlFn != nullptr ? ioctlFn : RealIoctl;
}

void PopulateDeviceInfo(vesk::FileServerRegisterRequest* req) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    NFSD_TRACE(Err, 0, "socket failed: %s", strerror(errno));
    return;
  }
  uint32_t prefix[kMaxSubnets] = {};
  uint8_t shift[kMaxSubnets] = {};
  const bool filter = SubnetFilter(prefix, shift);
  for (const std::string& name : CandidateInterfaces()) {
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    if (g_ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
      NFSD_TRACE(Err, 0, "Couldn't get flags for: %s", name.c_str());
    } else if ((ifr.ifr_flags & (IFF_LOOPBACK | IFF_SLAVE)) != 0) {
      continue;
    }
    std::string mac;
    if (const int err = ReadMac(name.c_str(), &mac); err != 0) {
      NFSD_TRACE(Err, 0, "Couldn't get HW Addr of: %s error: %d", name.c_str(), err);
      continue;
    }
    InterfaceInfo rec;
    rec.set_devicename(name);
    rec.set_macaddress(mac);
    rec.set_serverid(static_cast<int64_t>(nodeId_));
    if (hname != nullptr) rec.set_hostname(hname);
    memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
    if (g_ioctl(sock, SIOCGIFADDR, &ifr) != 0) continue;
    const uint32_t ip = AddrOf(ifr);
    rec.set_ip(ip);
    if (filter && !RpcServer::IpInGivenSubnets(ip, prefix, shift, kMaxSubnets)) continue;
    memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
    if (g_ioctl(sock, SIOCGIFNETMASK, &ifr) == 0) {
      rec.set_netmask(ntohl(reinterpret_cast<const sockaddr_in*>(&ifr.ifr_netmask)->sin_addr.s_addr));
    }
    *req->add_devices() = rec;
  }
  close(sock);
}

bool CompareInterFaceInfo(const InterfaceInfo& i, const InterfaceInfo& j) {
  return i.ip() != j.ip() || i.netmask() != j.netmask() || i.macaddress() != j.macaddress() ||
         i.devicename() != j.devicename() || i.hostname() != j.hostname();
}

bool ChangeInDeviceInfo(const vesk::FileServerRegisterRequest& curr,
                        const vesk::FileServerRegisterRequest& prev) {
  const int n = curr.devices_size();
  if (n != prev.devices_size()) return true;
  for (int k = 0; k < n; ++k) {
    if (!CompareInterFaceInfo(curr.devices(k), prev.devices(k))) continue;
    bool found = false;
    for (int j = 0; j < n && !found; ++j) {
      found = j != k && !CompareInterFaceInfo(curr.devices(k), prev.devices(j));
    }
    if (!found) return true;
  }
  return false;
}

void ResetPreviousStats() { memset(prevStats, 0, sizeof prevStats); }

void FillHeartbeatStats(vesk::FileServerHeartbeatStats* s) {
  if (!sendStatsToVESK_) return;
  Stats* block = serverStats.load(std::memory_order_acquire);
  const auto* words = reinterpret_cast<const uint64_t*>(block);
  uint64_t cur[kCounters];
  uint64_t diff[kCounters];
  for (int i = 0; i < kCounters; ++i) {
    cur[i] = LoadCounter(words + i);
    diff[i] = cur[i] - prevStats[i];
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  s->mutable_servertime()->set_sec(static_cast<uint32_t>(tv.tv_sec));
  s->mutable_servertime()->set_husec(static_cast<uint32_t>(tv.tv_usec / 100));

  // The same sections in the current and the difference arrays.
  const auto* now = reinterpret_cast<const HostStatsSections*>(
      reinterpret_cast<const uint8_t*>(cur) + kHostStatsOffset);
  const auto* d = reinterpret_cast<const HostStatsSections*>(
      reinterpret_cast<const uint8_t*>(diff) + kHostStatsOffset);
  if (boottime != 0) s->set_cpuuptime(boottime);
  uint64_t idle = 99;
  if (d->cpu.uptime != 0) {
    idle = d->cpu.idle * 100 / d->cpu.uptime;
    if (idle > 99) idle = 99;
  }
  s->set_cpuidle(idle);
  s->set_cpucount(static_cast<uint32_t>(now->cpu.cpuCount));
  s->set_cpusystem(now->cpu.sys);
  s->set_cpunice(now->cpu.nice);
  s->set_cpuuser(now->cpu.user);
  s->set_memorytotalmb(static_cast<uint32_t>(now->mem.totalMB));
  s->set_memoryusedmb(static_cast<uint32_t>(now->mem.usedMB));
  s->set_memorycached(now->mem.cached);
  s->set_memoryshared(now->mem.shared);
  s->set_memorybuffers(now->mem.buffers);
  s->set_swaptotal(now->mem.swapTotal);
  s->set_swapfree(now->mem.swapFree);
  s->set_loadoneperc(now->load.load_one_perc);
  s->set_loadfiveperc(now->load.load_five_perc);
  s->set_procrun(now->load.proc_run);
  s->set_diskcount(static_cast<uint32_t>(now->disk.diskCount));
  s->set_localdiskflags(now->localdisk.flags);
  s->set_ttmapslots(static_cast<uint32_t>(now->tt.totalMapSlots));
  s->set_ttmapused(static_cast<uint32_t>(now->tt.runningMaps));
  s->set_ttreduceslots(static_cast<uint32_t>(now->tt.totalReduceSlots));
  s->set_ttreduceused(static_cast<uint32_t>(now->tt.runningReducers));
  uint64_t in = 0, out = 0, pin = 0, pout = 0;
  for (int i = 0; i < 8 && now->netw.bytesIn[i] != 0; ++i) {
    in += d->netw.bytesIn[i];
    out += d->netw.bytesOut[i];
    pin += d->netw.pktsIn[i];
    pout += d->netw.pktsOut[i];
  }
  s->set_networkbytesrecd(in);
  s->set_networkbytesxmit(out);
  s->set_pktsin(pin);
  s->set_pktsout(pout);
  s->set_rpccount(diff[offsetof(Stats, rpc) / 8 + 0]);
  s->set_rpcinbytes(diff[offsetof(Stats, rpc) / 8 + 1]);
  s->set_rpcoutbytes(diff[offsetof(Stats, rpc) / 8 + 3]);
  s->set_diskreadops(d->disk.readOps);
  s->set_diskwriteops(d->disk.writeOps);
  s->set_diskreadkbytes(d->disk.readKBytes);
  s->set_diskwritekbytes(d->disk.writeKBytes);
  s->set_servercapacitysizemb(0);
  s->set_serverusedsizemb(0);
  s->set_serveravailablesizemb(0);

  HostStatsSections* live = HostSections(block);
  for (uint64_t& c : live->fsadd) __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
  for (int i = 0; i < kCounters; ++i) prevStats[i] = LoadCounter(words + i);
  if (GT != nullptr && GT->IsOn(Module::NFSD, TraceLevel::Debug)) s->set_debugloglevel(true);
}

uint64_t GetBoottime() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(time(nullptr)) - static_cast<uint64_t>(si.uptime);
}

}  // namespace qorv::fs
