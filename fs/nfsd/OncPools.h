// The pools of the ONC front, filled once at start-up: the ONC contexts, whose bound N is the
// server's flow control, and the request handles. N comes from the environment variable
// NFS_HEAPSIZE (megabytes). The response and data-buffer pools come with the operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Sets up oncHandles (bound N, N slots) and requestHandles (unbounded, N slots), logging the
// sizing lines. Start-up, on queue 3. Returns N.
uint32_t InitializeOncPools();

}  // namespace qorv::fs
