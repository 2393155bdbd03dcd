// The host identifier that hostuuid prints and the gateway reads from its "/hostid" file:
// MurmurHash64A over a hardware address of the host, the time in microseconds, four random
// bytes and the process id, with the top bit cleared. It differs between hosts and between runs.
//
// Failures are reported on standard error without a line end, as the tool always has; each
// function returns 0 on success and the failing step's status otherwise.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fs/common/util/guid.h"

namespace qorv::fs::hostuuid {

// The first six bytes of the hardware address of the first listed interface that is neither
// loopback nor a bonding slave, in bytes 0 to 5 of *mac (little-endian), bytes 6 and 7 zero.
inline int GetMacAddr(uint64_t* mac) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    fprintf(stderr, "socket failed :%s %d", strerror(errno), errno);
    return -1;
  }
  char buf[4096];
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
    fprintf(stderr, "ioctl SIOCGIFCONF, failed :%s %d", strerror(errno), errno);
    close(sock);
    return 1;
  }
  const size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
  for (size_t i = 0; i < count; ++i) {
    struct ifreq ifr;
    memcpy(&ifr, buf + i * sizeof(struct ifreq), sizeof ifr);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
      fprintf(stderr, "ioctl SIOCGIFFLAGS, failed :%s %d", strerror(errno), errno);
      continue;
    }
    if (ifr.ifr_flags & (IFF_LOOPBACK | IFF_SLAVE)) continue;
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
      fprintf(stderr, "ioctl SIOCGIFHWADDR, failed :%s %d", strerror(errno), errno);
      continue;
    }
    *mac = 0;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(sock);
    return 0;
  }
  fprintf(stderr, "failed to get MAC address:%s %d", strerror(errno), errno);
  close(sock);
  return 1;
}

// The current time in microseconds; the clock call's result.
inline int GetTimeOfDay(uint64_t* usec) {
  struct timeval tv;
  int rc = gettimeofday(&tv, nullptr);
  if (rc == 0) {
    *usec = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  }
  return rc;
}

// Four bytes from "/dev/urandom".
inline int GetRandomNumber(uint32_t* value) {
  int fd = open("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "Failed to open the file/dev/urandom err %u", static_cast<unsigned>(errno));
    return 1;
  }
  ssize_t got = read(fd, value, sizeof *value);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof *value)) {
    fprintf(stderr, "Failed to read from/dev/urandom read size %u", static_cast<unsigned>(got));
    return 1;
  }
  return 0;
}

// The 24-byte record that is hashed; every field little-endian.
struct UuidRecord {
  uint64_t mac;
  uint64_t usec;
  uint32_t random;
  uint32_t pid;
};
static_assert(sizeof(UuidRecord) == 24);

inline uint64_t HashUuidRecord(const UuidRecord& rec) {
  return MurmurHash64A(&rec, sizeof rec, kUidSeed) & 0x7fffffffffffffffULL;
}

inline int GetUUID(uint64_t* uuid) {
  UuidRecord rec{};
  int st = GetMacAddr(&rec.mac);
  if (st != 0) {
    fprintf(stderr, "Failed to get the mac address status %u", static_cast<unsigned>(st));
    return st;
  }
  st = GetTimeOfDay(&rec.usec);
  if (st != 0) {
    fprintf(stderr, "Failed to get time of day, status %u", static_cast<unsigned>(st));
    return st;
  }
  st = GetRandomNumber(&rec.random);
  if (st != 0) {
    fprintf(stderr, "Failed to get random number, status %u", static_cast<unsigned>(st));
    return st;
  }
  rec.pid = static_cast<uint32_t>(getpid());
  *uuid = HashUuidRecord(rec);
  return 0;
}

}  // namespace qorv::fs::hostuuid
