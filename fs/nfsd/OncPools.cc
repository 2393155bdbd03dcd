/*
 * Turns a heap size in megabytes into the number of calls the server may have in progress, and
 * sizes the context and request pools from it. The sizing step only computes and collects log
 * lines, so it can run with made-up inputs; InitializeOncPools feeds it the real environment and
 * memory size, logs those lines and fills the pools.
 */
#include "fs/nfsd/OncPools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/NfsTrace.h"

namespace qorv::fs {

namespace {

std::string Format(const char* fmt, unsigned v) {
  char line[160];
  snprintf(line, sizeof line, fmt, v);
  return line;
}

}  // namespace

OncContextCount ComputeOncContextCount(const char* heapSizeEnv, uint64_t physBytes) {
  OncContextCount r;
  uint64_t mb = kDefaultHeapMB;
  if (heapSizeEnv == nullptr) {
    r.lines.push_back(Format("using default NFS_HEAPSIZE: %u MB", kDefaultHeapMB));
  } else {
    r.lines.push_back(std::string("found NFS_HEAPSIZE env var: ") + heapSizeEnv);
    // Text without a leading number parses as 0 and so falls to the minimum, as a negative value
    // does; "64abc" counts as 64.
    const long long v = strtoll(heapSizeEnv, nullptr, 10);
    if (v < static_cast<long long>(kMinHeapMB)) {
      r.lines.push_back(Format("specified NFS_HEAPSIZE less than min, using %u MB", kMinHeapMB));
      mb = kMinHeapMB;
    } else {
      mb = static_cast<uint64_t>(v);
    }
  }
  // Start-up never asks for more than half of the host's memory.
  const uint64_t halfMB = physBytes / 2 / 1048576;
  // An unknown memory size (0) skips the cap. The cut stops at 32 MB even when half the memory is
  // less.
  if (physBytes != 0 && mb > halfMB) {
    const uint64_t cut = halfMB > kMinHeapMB ? halfMB : kMinHeapMB;
    char line[160];
    snprintf(line, sizeof line,
             "NFS_HEAPSIZE of %llu MB is more than half of physical memory, using %llu MB",
             static_cast<unsigned long long>(mb), static_cast<unsigned long long>(cut));
    r.lines.push_back(line);
    mb = cut;
  }
  r.heapMB = static_cast<uint32_t>(mb);
  // Rounds down: 512 MB is 536870912 bytes, giving 2762 contexts; the 32 MB minimum gives 172.
  r.contexts = static_cast<uint32_t>(mb * 1048576 / kBytesPerOncContext);
  return r;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint32_t InitializeOncPools() {
  OncContextCount n = ComputeOncContextCount(getenv("NFS_HEAPSIZE"), PhysicalMemoryBytes());
  for (const std::string& line : n.lines) {
    NFSD_LOG(Info, "%s", line.c_str());
  }
  oncHandles.Init(n.contexts, true, Shareway::OncAllocCallback, n.contexts);
  requestHandles.Init(0, true, nullptr, n.contexts);
  return n.contexts;
}

}  // namespace qorv::fs
