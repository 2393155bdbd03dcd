// What the gateway tells the location database about its host besides its name and id
// (HostIdFile.h): one record per usable network interface, and host statistics read from the
// statistics block as differences since the previous fill.
//
// Everything here runs on the file-system queue, except GetBoottime (start-up, once).
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <string>

#include "fs/common/stats/stats.h"
#include "fs/proto/vesk.pb.h"

namespace qorv::fs {

// The host's boot second, read once at start-up; sent as the statistics' cpuuptime.
extern uint64_t boottime;
// Statistics are sent (false with "-n").
extern bool sendStatsToVESK_;

// The host statistics kept in the block beside the NFS and RPC counters, at the start of the
// area the block leaves to other programs (offset 304). Other daemons of the host fill them;
// the gateway only reads them, and resets fsadd at every fill.
struct HostStatsSections {
  struct Disk {
    uint64_t diskCount, readOps, readKBytes, writeOps, writeKBytes;
  } disk;
  struct Mem {
    uint64_t totalMB, usedMB, cached, shared, buffers, swapTotal, swapFree;
  } mem;
  struct Netw {
    uint64_t bytesIn[8], bytesOut[8], pktsIn[8], pktsOut[8];
  } netw;
  struct Tt {
    uint64_t totalMapSlots, runningMaps, totalReduceSlots, runningReducers;
  } tt;
  uint64_t fsadd[5];
  struct Load {
    uint64_t load_one_perc, load_five_perc, load_fifteen_perc, proc_run;
  } load;
  struct LocalDisk {
    uint64_t flags;
  } localdisk;
  struct Cpu {
    uint64_t cpuCount, uptime, idle, user, nice, sys, wio;
  } cpu;
};
constexpr size_t kHostStatsOffset = 304;
static_assert(kHostStatsOffset + sizeof(HostStatsSections) <= 1472, "inside the first gap");
// The host sections of a block.
HostStatsSections* HostSections(Stats* s);

// Where the interface scan looks: the proc and sys trees and the interface I/O controls.
// Tests replace them to control the list; the program keeps the host's.
using IfIoctlFn = int (*)(int sock, unsigned long request, struct ifreq* ifr);
void SetInterfaceQuery(const char* procNetDev, const char* sysClassNet, IfIoctlFn ioctlFn);

// Appends one device record per usable interface to req's devices.
void PopulateDeviceInfo(vesk::FileServerRegisterRequest* req);
// True when the two records differ in ip, netmask, macaddress, devicename or hostname.
bool CompareInterFaceInfo(const InterfaceInfo& i, const InterfaceInfo& j);
// True when the device lists differ; the same records in another order are no change.
bool ChangeInDeviceInfo(const vesk::FileServerRegisterRequest& curr,
                        const vesk::FileServerRegisterRequest& prev);

// Fills s from the statistics block when statistics are sent; else leaves it empty.
void FillHeartbeatStats(vesk::FileServerHeartbeatStats* s);
// Forgets the previous fill (the next fill's differences count from zero). For tests.
void ResetPreviousStats();

// The current second minus the system's uptime; 0 when the uptime cannot be read.
uint64_t GetBoottime();

}  // namespace qorv::fs
