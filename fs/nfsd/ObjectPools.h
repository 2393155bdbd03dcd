// The object pools of the NFS server, filled once at start-up (InitializeGlobalHandle) so that
// an ordinary call allocates nothing on its way: ONC contexts (oncHandles, bound N: the
// server's flow control), request handles (requestHandles), responses (respHandles), 128 KiB
// data buffers (dataHandles) and pieces of a shared-memory segment (sharedDataHandles). N comes
// from the environment variable NFS_HEAPSIZE (megabytes).
//
// Cache-file mode: when a ramfs is mounted at the configured directory, a cache file on it of
// D x 131096 bytes is mapped for the READ replies, and the data pool is bounded at D buffers;
// a READ or WRITE that finds the bound reached gives back what it took and queues for a posted
// restart (HandlePool::GetBuffers), so queue 3 never blocks.
//
// REQUIRES: every call on dispatch queue 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/trace/TraceTypes.h"
#include "fs/nfsd/HandlePool.h"

namespace qorv::fs {

constexpr uint32_t kDefaultHeapMB = 512;
constexpr uint32_t kMinHeapMB = 32;
constexpr uint64_t kBytesPerOncContext = 194345;  // heap budget of one call in progress

struct OncContextCount {
  uint32_t heapMB = 0;             // the size used
  uint32_t contexts = 0;           // N
  std::vector<std::string> lines;  // what start-up logs about it, in order
};

// N for the value of NFS_HEAPSIZE (null when unset) on a host with physBytes of memory: unset
// means 512 MB; below 32 (text that is not a number included) means 32; more than half of the
// host's memory is cut to half of it. N = heap MB * 1 MiB / 194345.
OncContextCount ComputeOncContextCount(const char* heapSizeEnv, uint64_t physBytes);

// The host's physical memory in bytes (0 when unknown).
uint64_t PhysicalMemoryBytes();

// ---- Data buffers -------------------------------------------------------------------------

constexpr uint32_t kDataBufferBytes = 131072;
constexpr uint64_t kCacheFileBytesPerBuffer = 131096;  // a buffer and its bookkeeping
constexpr uint32_t kPageBytes = 4096;

// One data buffer of a READ or WRITE piece; page-aligned, so that it can be handed to the
// kernel and the ciphers as whole pages.
struct alignas(kPageBytes) ReadWriteBuffer {
  uint8_t data[kDataBufferBytes];

  // A buffer, or null at the pool's bound (cache-file mode) or when callers are queued at it.
  // The tag is ignored.
  static ReadWriteBuffer* AllocObject(int tag);
  // count buffers at once, or none: see HandlePool::GetBuffers for the queue at the bound.
  static bool AllocObjects(uint32_t count, ReadWriteBuffer** out, PoolWaitWA* wait);
  static void FreeObject(ReadWriteBuffer* b);
};
using DataHandle = PoolSlot<ReadWriteBuffer>;
extern HandlePool<ReadWriteBuffer> dataHandles;

// A 128 KiB piece of the shared-memory segment. No path of this build takes one.
struct SharedBuffer {
  uint8_t* buf;

  static SharedBuffer* AllocObject(int tag);
  static void FreeObject(SharedBuffer* b);
};
using SharedDataHandle = PoolSlot<SharedBuffer>;
extern HandlePool<SharedBuffer> sharedDataHandles;

// The cache file's descriptor (-1 without one) and base address (null without one), passed
// along with READ replies.
extern int sendFileFd_;
extern uint8_t* cacheBase_;

// ---- Start-up -------------------------------------------------------------------------

struct PoolLogLine {
  TraceLevel level;
  std::string text;
};

// What cache-file mode would use on this host. on: a ramfs is mounted at the directory and D
// is usable (1 .. 2^32 - 1 buffers).
struct CacheFilePlan {
  bool on = false;
  std::string path;        // "<ramfs dir>/shareway-cachefile"
  uint64_t buffers = 0;    // D = floor(memory x fraction / 131096)
  uint64_t fileBytes = 0;  // D x 131096
  std::vector<PoolLogLine> lines;  // what start-up logs about it, in order
};

// Reads the mount table ("/etc/mtab", failing that "/etc/mnttab") for an entry whose directory
// is exactly ramfsDir and whose type is "ramfs" (any case), and the host's total memory from
// "/proc/meminfo" (unreadable: 2^64 bytes; no number or 0: 2^32 bytes). Tried only for a
// fraction above 0.
CacheFilePlan PlanCacheFile(const char* ramfsDir, double fraction);

// The system files PlanCacheFile reads (copied); null restores the real one. For tests.
void SetPoolSystemFiles(const char* mtab, const char* mnttab, const char* meminfo);

// Creates the private 32 MiB (bytes) shared-memory segment, removed from the system at once so
// that it goes with the process, and fills sharedDataHandles with its 128 KiB pieces. 0, or the
// failing call's error number.
int InitSharedBuffers(int bytes);

// Sets up and fills every pool: oncHandles (bound N, N contexts), requestHandles and
// respHandles (N each), dataHandles (cache-file mode: bound and pre-fill D; else unbounded,
// floor(0.3 x N)), sharedDataHandles; logs the sizing lines. Returns InitSharedBuffers' result
// (start-up goes on either way). Start-up, on queue 3, after the location-database
// registration started.
int InitializeGlobalHandle(const char* ramfsDir, double ramfsFraction);

}  // namespace qorv::fs
