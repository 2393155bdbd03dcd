#pragma once
// The statistics segment: a System V shared-memory segment, keyed by the local file server's
// port, that the statistics display tool of the product line reads. This process fills its
// row of the process table and adds to the NFS and RPC counters of its instance's block.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qorv::fs {

// Kinds of processes that attach to the segment; this system is StatsProcessIdNFS. The other
// kinds belong to other programs of the product line.
enum StatsProcessId {
  StatsProcessId0 = 0,
  StatsProcessId1 = 1,
  StatsProcessIdNFS = 2,
  StatsProcessId3 = 3,
  StatsProcessId4 = 4,
  StatsProcessId5 = 5,
  StatsProcessId6 = 6,
  StatsProcessId7 = 7,
  StatsProcessId8 = 8,
  StatsProcessIdMax = 9,
};
// Short name of each kind, indexed by StatsProcessId.
extern const char* const statsProcNames[StatsProcessIdMax];

// A counter of the segment: a u64 that other processes read without a lock. Adds are relaxed
// atomic adds, because several RPC threads add to one block.
using StatCounter = std::atomic<uint64_t>;
static_assert(sizeof(StatCounter) == 8 && alignof(StatCounter) == 8);
inline void StatsAdd(StatCounter& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

// One row of the process table.
struct StatsProcessInfo {
  char procName[8];    // the kind's short name, NUL-padded
  int32_t pid;
  uint32_t pad;
  uint64_t startTime;  // clock ticks after boot (field 22 of /proc/self/stat)
};
static_assert(sizeof(StatsProcessInfo) == 24);
static_assert(offsetof(StatsProcessInfo, pid) == 8);
static_assert(offsetof(StatsProcessInfo, startTime) == 16);

// Counters of the NFS operations; written on queue 3.
struct SharewayStats {
  StatCounter numRequests;
  StatCounter droppedCalls;
  StatCounter inReadReqs;
  StatCounter outReadResp;
  StatCounter inReadDataReq;
  StatCounter outReadDataResp;
  StatCounter inWriteReq;
  StatCounter outWriteResp;
  StatCounter inWriteDataReq;
  StatCounter outWriteDataResp;
};
static_assert(sizeof(SharewayStats) == 80);

// Counters of the RPC runtime; written by the RPC threads.
struct RpcStats {
  StatCounter callsRecd;
  StatCounter bytesRecd;
  StatCounter callsMade;
  StatCounter bytesSent;
  StatCounter localCallsRecd;
  StatCounter splicedBytes;
  StatCounter pokes;
  StatCounter falsePokes;
};
static_assert(sizeof(RpcStats) == 64);

// One statistics block, as laid out in the segment (one block per instance).
struct Stats {
  StatsProcessInfo attachedProcesses[StatsProcessIdMax];
  int32_t lastPid;  // pid of the process that filled a row last
  uint32_t pad;
  SharewayStats nfs;
  uint8_t otherPrograms1_[1168];  // counters of other programs; never touched here
  RpcStats rpc;
  uint8_t otherPrograms2_[2352];  // counters of other programs; never touched here

  // The segment's key: the port of the line "vobd.server.port=<n>" in
  // $QORV_HOME/conf/vobd.conf (QORV_HOME defaults to "/opt/qorv"), 5660 when there is none.
  // Prints one line of information on standard output.
  static int GetVobdPort();
  // Creates (or re-creates when the existing one cannot be opened with this size and mode)
  // the segment of key, attaches it and fills the row of processId. Returns the attached
  // block, nullptr on failure (with a message). The segment is never detached or removed.
  static Stats* CreateShm(key_t key, size_t size, int processId, int mode);
  // Fills the row of processId with this process and sets lastPid; nothing else changes.
  static void FillProcessInfo(Stats* stats, int processId);
};
static_assert(sizeof(Stats) == 3888);
static_assert(offsetof(Stats, lastPid) == 216);
static_assert(offsetof(Stats, nfs) == 224);
static_assert(offsetof(Stats, rpc) == 1472);

constexpr int kDefaultVobdPort = 5660;
// The size of the segment this system creates, and its mode.
constexpr size_t kStatsSegmentSize = 127880;
constexpr int kStatsSegmentMode = 0644;

// The private block counting starts in, before (or without) the segment.
extern Stats ss;
// The block of instance 0; instance i's block is serverStats + i. Points at ss until the
// registration code stores the segment (or a zeroed private block) here.
extern std::atomic<Stats*> serverStats;
inline Stats* StatsOf(int instance) {
  return serverStats.load(std::memory_order_acquire) + instance;
}

// This process's start time in clock ticks after boot; 0 when it cannot be read.
uint64_t GetProcessStartTime();
// Field 22 of a /proc/<pid>/stat text; 0 when the text does not have that shape.
uint64_t ParseProcStatStartTime(const char* text);

}  // namespace qorv::fs
