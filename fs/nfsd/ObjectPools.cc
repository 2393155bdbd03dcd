/*
 * Sizes and fills the object pools at start-up. InitializeGlobalHandle derives the number of ONC
 * contexts from NFS_HEAPSIZE and the host's memory, sizes the request and response pools from it,
 * backs the data buffers with a cache file on ramfs when PlanCacheFile allows it, and last cuts a
 * shared memory segment into shared buffers. The sizing functions collect their log lines and
 * leave the writing to the caller. The variables here have no lock, so the set-up must be over
 * before other threads use the buffers.
 */
#include "fs/nfsd/ObjectPools.h"

#include <fcntl.h>
#include <mntent.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/cache_file.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

HandlePool<ReadWriteBuffer> dataHandles;
HandlePool<SharedBuffer> sharedDataHandles;
// These two change together, and only when the cache file could be allocated; otherwise they stay
// -1 and null.
int sendFileFd_ = -1;
uint8_t* cacheBase_ = nullptr;

namespace {

constexpr uint32_t kSharedBufferBytes = 32 * 1024 * 1024;
constexpr double kHeapDataBufferShare = 0.3;  // data buffers per ONC context in heap mode
constexpr double kMemoryWhenUnreadable = 18446744073709551616.0;  // 2^64
constexpr double kMemoryWhenUnknown = 4294967296.0;               // 2^32

const char* const kDefaultMountTables[2] = {"/etc/mtab", "/etc/mnttab"};
const char* const kDefaultMeminfo = "/proc/meminfo";
std::string mountTables[2] = {kDefaultMountTables[0], kDefaultMountTables[1]};
std::string meminfoPath = kDefaultMeminfo;

void* sharedSegment = nullptr;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return line;
}

void Note(std::vector<PoolLogLine>* lines, TraceLevel level, std::string text) {
  lines->push_back({level, std::move(text)});
}

// The mount table that opens first, or null (each failure noted).
FILE* OpenMountTable(std::vector<PoolLogLine>* lines) {
  for (const std::string& table : mountTables) {
    const char* path = table.c_str();
    if (FILE* f = setmntent(path, "r")) {
      Note(lines, TraceLevel::Info, Format("using %s to check ramfs mount", path));
      return f;
    }
    Note(lines, TraceLevel::Debug, Format("error setmntent %s, err=%s", path, strerror(errno)));
  }
  return nullptr;
}

// The device of the ramfs mounted exactly at dir, or "" when there is none.
std::string FindRamfs(FILE* table, const char* dir) {
  struct mntent entry;
  char buf[4096];
  while (getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
    // The directory must match character for character, so a trailing slash in dir finds nothing
    // unless the table has it too; the type matches in either case of letters.
    if (strcmp(entry.mnt_dir, dir) == 0 && strcasecmp(entry.mnt_type, "ramfs") == 0) {
      return entry.mnt_fsname;
    }
  }
  return "";
}

// The host's total memory in bytes, from the first number of the memory table (its MemTotal
// line, in kB).
double TotalMemoryBytes(std::vector<PoolLogLine>* lines) {
  const char* path = meminfoPath.c_str();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Note(lines, TraceLevel::Err, Format("failed to open %s, err=%s", path, strerror(errno)));
    return kMemoryWhenUnreadable;
  }
  // Zeroed and read one byte short, so the text always ends in a null byte.
  char text[128] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  if (n < 0) {
    Note(lines, TraceLevel::Err, Format("failed to read %s, err=%s", path, strerror(errno)));
    text[0] = '\0';
  }
  close(fd);
  unsigned long long kb = 0;
  // The label is skipped and not counted, so success is 1. After a failed read the text is empty,
  // so this scan fails too and kb ends as 0.
  if (sscanf(text, "%*s %llu", &kb) != 1) {
    Note(lines, TraceLevel::Err, Format("sscanf failed %s, err=%s", path, "no MemTotal value"));
    kb = 0;
  }
  // A line "MemTotal: 16384000 kB" gives 16384000 * 1024 = 16777216000 bytes; a missing or zero
  // number gives 2^32.
  return kb == 0 ? kMemoryWhenUnknown : static_cast<double>(kb) * 1024.0;
}

void LogLines(const std::vector<PoolLogLine>& lines) {
  for (const PoolLogLine& l : lines) {
    if (static_cast<uint8_t>(l.level) > logLevel_) continue;
    // The text goes in as an argument, not as the format, since a path in it may contain a percent
    // sign.
    Log::LogMsg(FileIdPath(static_cast<uint16_t>(QORV_FILE_ID)), __LINE__, l.level, "%s",
                l.text.c_str());
  }
}

}  // namespace

OncContextCount ComputeOncContextCount(const char* heapSizeEnv, uint64_t physBytes) {
  OncContextCount r;
  uint64_t mb = kDefaultHeapMB;
  if (heapSizeEnv == nullptr) {
    r.lines.push_back(Format("using default NFS_HEAPSIZE: %u MB", kDefaultHeapMB));
  } else {
    r.lines.push_back(std::string("found NFS_HEAPSIZE env var: ") + heapSizeEnv);
    // Text without a leading number reads as 0 and a negative number stays negative, so both end
    // at the minimum; "4096MB" reads as 4096.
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
  // A physBytes of 0 means the memory size is unknown, and the cap is skipped. On an 8 GiB host
  // halfMB is 4096, so 6000 is cut to 4096, or to kMinHeapMB if that is larger.
  if (physBytes != 0 && mb > halfMB) {
    const uint64_t cut = halfMB > kMinHeapMB ? halfMB : kMinHeapMB;
    r.lines.push_back(Format("NFS_HEAPSIZE of %llu MB is more than half of physical memory, "
                             "using %llu MB",
                             static_cast<unsigned long long>(mb),
                             static_cast<unsigned long long>(cut)));
    mb = cut;
  }
  r.heapMB = static_cast<uint32_t>(mb);
  r.contexts = static_cast<uint32_t>(mb * 1048576 / kBytesPerOncContext);
  return r;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; the 0 returned here turns off the cap in
  // ComputeOncContextCount.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// ---- Data and shared buffers ------------------------------------------------------------

ReadWriteBuffer* ReadWriteBuffer::AllocObject(int) { return dataHandles.GetBuffer(); }

bool ReadWriteBuffer::AllocObjects(uint32_t count, ReadWriteBuffer** out, PoolWaitWA* wait) {
  return dataHandles.GetBuffers(count, out, wait);
}

void ReadWriteBuffer::FreeObject(ReadWriteBuffer* b) { dataHandles.FreeBuffer(b); }

SharedBuffer* SharedBuffer::AllocObject(int) { return sharedDataHandles.GetBuffer(); }

void SharedBuffer::FreeObject(SharedBuffer* b) { sharedDataHandles.FreeBuffer(b); }

int InitSharedBuffers(int bytes) {
  if (sharedSegment != nullptr) {
    shmdt(sharedSegment);  // a second set-up replaces the first (tests)
    sharedSegment = nullptr;
  }
  const int id = shmget(IPC_PRIVATE, static_cast<size_t>(bytes), IPC_CREAT | 0600);
  if (id < 0) {
    // Saved at once, because the logging may change errno before it is returned.
    const int err = errno;
    NFSD_LOG(Err, "shmget of %d bytes failed, err=%s", bytes, strerror(err));
    return err;
  }
  void* base = shmat(id, nullptr, 0);
  // shmat reports failure as -1 and not as null. A System V segment outlives its process, so it
  // must be removed on this path as well.
  if (base == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    NFSD_LOG(Err, "shmat failed, err=%s", strerror(err));
    shmctl(id, IPC_RMID, nullptr);
    return err;
  }
  // Marked for removal now, the segment disappears with the process whatever its end.
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    const int err = errno;
    NFSD_LOG(Err, "shmctl IPC_RMID failed, err=%s", strerror(err));
    shmdt(base);
    return err;
  }
  sharedSegment = base;
  const uint32_t count = static_cast<uint32_t>(bytes) / kDataBufferBytes;
  if (!sharedDataHandles.Init(count, false, nullptr, count)) return ENOMEM;
  // Every piece is taken before the first is given back. Freeing each in turn could make the pool
  // hand out the same object again and leave others without memory.
  std::vector<SharedBuffer*> pieces(count);
  for (uint32_t i = 0; i < count; ++i) {
    pieces[i] = sharedDataHandles.GetBuffer();
    pieces[i]->buf = static_cast<uint8_t*>(base) + uint64_t{i} * kDataBufferBytes;
  }
  for (SharedBuffer* p : pieces) sharedDataHandles.FreeBuffer(p);
  return 0;
}

// ---- Start-up ---------------------------------------------------------------------------

void SetPoolSystemFiles(const char* mtab, const char* mnttab, const char* meminfo) {
  // Null restores the default, so a call with three nulls undoes an earlier one.
  mountTables[0] = mtab != nullptr ? mtab : kDefaultMountTables[0];
  mountTables[1] = mnttab != nullptr ? mnttab : kDefaultMountTables[1];
  meminfoPath = meminfo != nullptr ? meminfo : kDefaultMeminfo;
}

CacheFilePlan PlanCacheFile(const char* ramfsDir, double fraction) {
  CacheFilePlan plan;
  // Written as a negation so that NaN is turned away along with zero and negative fractions.
  if (!(fraction > 0)) return plan;
  FILE* table = OpenMountTable(&plan.lines);
  if (table == nullptr) return plan;
  const std::string device = FindRamfs(table, ramfsDir);
  endmntent(table);
  if (device.empty()) return plan;
  Note(&plan.lines, TraceLevel::Debug, Format("using %s for sendfile", device.c_str()));
  plan.path = std::string(ramfsDir) + "/shareway-cachefile";
  const double memory = TotalMemoryBytes(&plan.lines);
  // Computed in double, where even a memory figure of 2^64 does not overflow; floor drops a part
  // buffer. With 8 GiB and a fraction of 0.25, 2 GiB are divided by the bytes per buffer.
  const double d = std::floor(memory * fraction / static_cast<double>(kCacheFileBytesPerBuffer));
  // The pool counts in 32 bits and the file size must fit an offset: anything beyond is a
  // memory figure that cannot be right, and the mode stays off rather than wrap.
  if (d < 1 || d > static_cast<double>(UINT32_MAX)) {
    Note(&plan.lines, TraceLevel::Err,
         Format("cache file of %.0f buffers is out of range: sendfile disabled", d));
    return plan;
  }
  plan.buffers = static_cast<uint64_t>(d);
  plan.fileBytes = plan.buffers * kCacheFileBytesPerBuffer;
  plan.on = true;
  return plan;
}

// Only the shared buffers decide the result: 0, or the error of InitSharedBuffers. Without a cache
// file the data buffers come from the heap, and a pool that could not be filled is logged but does
// not stop the start-up.
int InitializeGlobalHandle(const char* ramfsDir, double ramfsFraction) {
  const OncContextCount n = ComputeOncContextCount(getenv("NFS_HEAPSIZE"), PhysicalMemoryBytes());
  for (const std::string& line : n.lines) NFSD_LOG(Info, "%s", line.c_str());
  const uint32_t contexts = n.contexts;
  bool filled = oncHandles.Init(contexts, true, Shareway::OncAllocCallback, contexts);
  // Init stands to the left of && so that it runs even when an earlier pool failed, while filled
  // still remembers the failure.
  filled = requestHandles.Init(0, true, nullptr, contexts) && filled;
  filled = respHandles.Init(0, false, nullptr, contexts) && filled;

  CacheFilePlan plan = PlanCacheFile(ramfsDir, ramfsFraction);
  bool cacheFileMode = false;
  if (plan.on) {
    int fd = -1;
    void* base = AllocateCacheFile(static_cast<long>(plan.fileBytes), plan.path.c_str(), &fd);
    if (base != nullptr) {
      sendFileFd_ = fd;
      cacheBase_ = static_cast<uint8_t*>(base);
      cacheFileMode = true;
      Note(&plan.lines, TraceLevel::Info, "sendfile support enabled");
    } else {
      Note(&plan.lines, TraceLevel::Info, "AllocateCacheFile returned NULL: sendfile disabled");
    }
  }
  // Written only now, so that the outcome of AllocateCacheFile is among the lines.
  LogLines(plan.lines);
  if (cacheFileMode) {
    const auto d = static_cast<uint32_t>(plan.buffers);
    filled = dataHandles.Init(d, false, nullptr, d, cacheBase_) && filled;
  } else {
    // Rounded down: 1005 contexts give 301 data buffers.
    const auto count = static_cast<uint32_t>(kHeapDataBufferShare * contexts);
    filled = dataHandles.Init(0, false, nullptr, count) && filled;
  }
  if (!filled) NFSD_LOG(Err, "out of memory filling the object pools: they grow on demand");
  const int shm = InitSharedBuffers(static_cast<int>(kSharedBufferBytes));
  if (shm != 0) NFSD_LOG(Info, "Failed to allocate shared buffers");
  return shm;
}

}  // namespace qorv::fs
