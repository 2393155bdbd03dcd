#pragma once
// Host identifiers: a 128-bit GUID and its 64-bit form, the RPC server's host id.
#include <cstddef>
#include <cstdint>

namespace qorv::fs {

struct GUID {
  // word[0]: hash of (MAC address, time, rand); word[1]: (usec & 0xffffff) | (sec << 24).
  uint64_t word[2];
};
static_assert(sizeof(GUID) == 16);

void GenerateGuid(GUID* out);
// Word 0 of a new GUID.
uint64_t GenerateUid_64();

// Copies size (at most 14) bytes of the hardware address of the first interface that has an
// IPv4 address and is neither loopback nor a bonding slave. 0 when found, 1 when none
// qualifies or the interface list cannot be read, -1 when no socket can be opened.
int GetMACAddress(void* buffer, size_t size);

// The system calls GetMACAddress makes; tests install their own to present any interfaces.
struct NetIfOps {
  int (*openSocket)();  // an IPv4 datagram socket, or -1
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*close)(int fd);
};
// nullptr restores the system's calls.
void SetNetIfOps(const NetIfOps* ops);

// The 30-byte key that word 0 hashes: MAC, seconds, microseconds, rand (little-endian).
constexpr size_t kUidKeyLen = 30;
void BuildUidKey(const uint8_t mac[6], int64_t sec, int64_t usec, int rnd,
                 uint8_t key[kUidKeyLen]);
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);
constexpr uint64_t kUidSeed = 0x7fffffff;

}  // namespace qorv::fs
