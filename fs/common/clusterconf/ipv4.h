// IPv4 address helpers shared by the cluster configuration file and the exports code.
#pragma once

#include <cstdint>
#include <vector>

namespace qorv::fs {

// True when `text` starts with a dotted IPv4 address "a.b.c.d" (each part 0 to 255);
// stores a << 24 | b << 16 | c << 8 | d in `*addr` (host byte order). On false stores 0.
bool ConvertIP(const char* text, uint32_t* addr);

// Resolves `host` to its IPv4 addresses and copies them, in the resolver's order and
// in network byte order, as 4-byte values into `buf`, at most `len` / 4 of them,
// storing how many in `*count`. Returns 0 (also, without touching `*count`, when an
// argument is null or `len` is not positive) or -1 when the name does not resolve.
// May block in name resolution.
int GetIpv4AddrByName(const char* host, void* buf, int len, int* count);

// The name-resolution seam under GetIpv4AddrByName: fills `addrs` with the host's
// IPv4 addresses in network byte order; 0 on success, -1 when the name does not
// resolve. The default asks getaddrinfo (IPv4, TCP).
using Ipv4LookupFn = int (*)(const char* host, std::vector<uint32_t>* addrs);

// Installs `fn` (null restores the default) and returns the previous lookup.
// For tests, which must not depend on the host's resolver.
Ipv4LookupFn SetIpv4LookupForTest(Ipv4LookupFn fn);

}  // namespace qorv::fs
