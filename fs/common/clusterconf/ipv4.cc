/*
 * Turns dotted text and host names into IPv4 numbers. Dotted text is parsed without a lookup and
 * gives host byte order, while names go through a process-wide replaceable function pointer and
 * come back in network byte order, so results of the two paths cannot be compared without
 * converting one.
 */
#include "fs/common/clusterconf/ipv4.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qorv::fs {
namespace {

int GetAddrInfoLookup(const char* host, std::vector<uint32_t>* addrs) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Without a fixed protocol getaddrinfo may list the same address once per socket type.
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -1;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    addrs->push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(res);
  return 0;
}

std::atomic<Ipv4LookupFn> g_lookup{GetAddrInfoLookup};

}  // namespace

bool ConvertIP(const char* text, uint32_t* addr) {
  int a, b, c, d;
  *addr = 0;
  if (text == nullptr || sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
  // A part outside a byte is not an address; taking it would silently name another host.
  for (int part : {a, b, c, d}) {
    if (part < 0 || part > 255) return false;
  }
  *addr = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
          static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
  return true;
}

int GetIpv4AddrByName(const char* host, void* buf, int len, int* count) {
  if (host == nullptr || buf == nullptr || len <= 0 || count == nullptr) return 0;
  *count = 0;
  std::vector<uint32_t> addrs;
  if (g_lookup.load(std::memory_order_acquire)(host, &addrs) != 0) return -1;
  // Whole addresses only: a len of 10 leaves room for two, and further ones are dropped without an
  // error.
  const size_t room = static_cast<size_t>(len) / sizeof(uint32_t);
  auto* out = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < addrs.size() && i < room; i++) {
    memcpy(out + i * sizeof(uint32_t), &addrs[i], sizeof(uint32_t));
    (*count)++;
  }
  return 0;
}

Ipv4LookupFn SetIpv4LookupForTest(Ipv4LookupFn fn) {
  return g_lookup.exchange(fn != nullptr ? fn : GetAddrInfoLookup, std::memory_order_acq_rel);
}

}  // namespace qorv::fs
