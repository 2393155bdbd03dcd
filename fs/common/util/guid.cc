/*
 * Builds identifiers by packing a hardware address, the wall clock and a random number into a
 * fixed little-endian key and hashing it into word 0, while word 1 carries the time in plain form.
 * The address comes from walking the interface list through a replaceable table of system calls.
 * The 64-bit identifier is word 0 of a fresh GUID.
 */
#include "fs/common/util/guid.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {

namespace {

int SysOpenSocket() { return socket(AF_INET, SOCK_DGRAM, 0); }
int SysIoctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
int SysClose(int fd) { return close(fd); }
constexpr NetIfOps kSysNetIfOps = {&SysOpenSocket, &SysIoctl, &SysClose};
std::atomic<const NetIfOps*> g_netIfOps{&kSysNetIfOps};

constexpr size_t kIfConfBufLen = 4096;

void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The first interface of the list that qualifies; fd is an open socket.
int FindMAC(const NetIfOps& ops, int fd, void* buffer, size_t size) {
  alignas(struct ifreq) char buf[kIfConfBufLen];
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ops.ioctl(fd, SIOCGIFCONF, &ifc) < 0 || ifc.ifc_len <= 0) return 1;
  const size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
  const auto* list = reinterpret_cast<const struct ifreq*>(buf);
  // The second bound keeps the walk inside buf whatever length the call reported.
  for (size_t i = 0; i < count && i < kIfConfBufLen / sizeof(struct ifreq); ++i) {
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, list[i].ifr_name, IFNAMSIZ);
    req.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ops.ioctl(fd, SIOCGIFFLAGS, &req) < 0) continue;
    // Flags and hardware address share a union in ifreq, so the flags must be tested before the
    // next call overwrites them.
    if (req.ifr_flags & (IFF_LOOPBACK | IFF_SLAVE)) continue;
    if (ops.ioctl(fd, SIOCGIFHWADDR, &req) < 0) continue;
    memcpy(buffer, req.ifr_hwaddr.sa_data, size);
    return 0;
  }
  return 1;
}

}  // namespace

void SetNetIfOps(const NetIfOps* ops) {
  g_netIfOps.store(ops ? ops : &kSysNetIfOps, std::memory_order_release);
}

int GetMACAddress(void* buffer, size_t size) {
  // The copy in FindMAC reads from sa_data, so a larger size would run past that array.
  QORV_ASSERT(size <= sizeof(sockaddr::sa_data));
  const NetIfOps& ops = *g_netIfOps.load(std::memory_order_acquire);
  const int fd = ops.openSocket();
  if (fd < 0) return -1;
  const int rc = FindMAC(ops, fd, buffer, size);
  ops.close(fd);
  return rc;
}

// Bytes are read in little-endian order, so a key hashes alike on any host. The 30-byte key takes
// three 8-byte blocks and a tail of 6 bytes.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* p = static_cast<const uint8_t*>(key);
  uint64_t h = seed ^ (len * m);
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k = GetLE64(p + 8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = p + 8 * blocks;
  const size_t rest = len & 7;
  if (rest) {
    for (size_t i = rest; i-- > 0;) h ^= static_cast<uint64_t>(tail[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// The fields start at offsets 0, 6, 14 and 22 without padding, which fills exactly 30 bytes.
void BuildUidKey(const uint8_t mac[6], int64_t sec, int64_t usec, int rnd,
                 uint8_t key[kUidKeyLen]) {
  memcpy(key, mac, 6);
  PutLE64(key + 6, static_cast<uint64_t>(sec));
  PutLE64(key + 14, static_cast<uint64_t>(usec));
  // Widening through int64_t extends the sign, so a negative rnd fills the upper four bytes with
  // 0xff.
  PutLE64(key + 22, static_cast<uint64_t>(static_cast<int64_t>(rnd)));
}

void GenerateGuid(GUID* out) {
  struct timeval tv;
  WallClockNow(&tv);
  const int rnd = rand();
  out->word[0] = out->word[1] = 0;
  uint8_t mac[6];
  // Without a usable address the key still varies through the time and the random number.
  if (GetMACAddress(mac, sizeof mac) != 0) memset(mac, 0, sizeof mac);
  uint8_t key[kUidKeyLen];
  BuildUidKey(mac, tv.tv_sec, tv.tv_usec, rnd, key);
  out->word[0] = MurmurHash64A(key, sizeof key, kUidSeed);
  WallClockNow(&tv);
  // Microseconds stay below 1000000 and fit in 24 bits, so they never overlap the seconds: 1 s and
  // 5 us give 0x1000005.
  out->word[1] = (static_cast<uint64_t>(tv.tv_usec) & 0xffffff) |
                 (static_cast<uint64_t>(tv.tv_sec) << 24);
}

uint64_t GenerateUid_64() {
  GUID g;
  GenerateGuid(&g);
  return g.word[0];
}

}  // namespace qorv::fs
