/*
 * Attaches the shared statistics segment and records this process in its process table.
 * GetVobdPort yields the port used as the segment's key, CreateShm maps the segment of a key, and
 * FillProcessInfo then writes the name, pid and start time into the row of this kind of process.
 * The start time is parsed from the process's own stat text. Failures give a fallback value: the
 * default port, a null block or a start time of 0.
 */
#include "fs/common/stats/stats.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

// Must follow the order of StatsProcessId; a missing entry would be a null pointer that
// FillProcessInfo reads through.
const char* const statsProcNames[StatsProcessIdMax] = {"P0", "P1", "NFS", "P3", "P4",
                                                       "P5", "P6", "P7",  "P8"};

constinit Stats ss{};
constinit std::atomic<Stats*> serverStats{&ss};

namespace {

constexpr size_t kPathBufLen = 128;
constexpr size_t kLineLen = 128;  // lines of up to 127 characters
constexpr size_t kStatReadLen = 2046;
constexpr const char* kProcStat = "/proc/self/stat";

}  // namespace

int Stats::GetVobdPort() {
  const char* home = getenv("QORV_HOME");
  const std::string path = std::string(home ? home : "/opt/qorv") + "/conf/vobd.conf";
  // An install directory too long for the path buffer counts as no configuration file.
  FILE* f = path.size() < kPathBufLen ? fopen(path.c_str(), "r") : nullptr;
  if (!f) {
    printf("cant open %s. shm key uses default port %d", path.c_str(), kDefaultVobdPort);
    return kDefaultVobdPort;
  }
  char line[kLineLen];
  while (fgets(line, sizeof line, f)) {
    int port;
    // The first line that starts with this key wins: "vobd.server.port=5661" returns 5661, while a
    // leading blank or '#' prevents the match.
    if (sscanf(line, "vobd.server.port=%d", &port) == 1) {
      fclose(f);
      printf("shm key uses port %d", port);
      return port;
    }
  }
  fclose(f);
  printf("no vobd.server.port found. shm key uses default port %d", kDefaultVobdPort);
  return kDefaultVobdPort;
}

// A segment that opens at once keeps its contents, so the rows and counters of other processes
// survive. The size must cover a whole Stats, since a row is written right after attaching.
Stats* Stats::CreateShm(key_t key, size_t size, int processId, int mode) {
  int id;
  // The mask keeps only permission bits, so mode cannot add flags such as IPC_EXCL.
  while ((id = shmget(key, size, IPC_CREAT | (mode & 0777))) < 0) {
    // A segment of this key exists but cannot be opened with this size or mode: find it
    // whatever its size (size 0) and remove it, then create it again.
    const int old = shmget(key, 0, IPC_CREAT);
    if (old < 0 || shmctl(old, IPC_RMID, nullptr) < 0) {
      printf("***shmget failed, key %d, errno %d\n", static_cast<int>(key), errno);
      return nullptr;
    }
  }
  void* addr = shmat(id, nullptr, 0);
  // shmat reports failure as -1, not as a null pointer.
  if (addr == reinterpret_cast<void*>(-1)) {
    printf("shmat: could not attach, errno %d\n", errno);
    return nullptr;
  }
  auto* stats = static_cast<Stats*>(addr);
  FillProcessInfo(stats, processId);
  return stats;
}

void Stats::FillProcessInfo(Stats* stats, int processId) {
  QORV_ASSERT(processId >= 0 && processId < StatsProcessIdMax);
  StatsProcessInfo& row = stats->attachedProcesses[processId];
  const char* name = statsProcNames[processId];
  const size_t len = strcspn(name, " ");
  memset(row.procName, 0, sizeof row.procName);
  // Copies at most 7 bytes, so the cleared row always keeps a terminating NUL.
  memcpy(row.procName, name, len < sizeof row.procName ? len : sizeof row.procName - 1);
  row.pid = getpid();
  row.startTime = GetProcessStartTime();
  stats->lastPid = row.pid;
}

uint64_t ParseProcStatStartTime(const char* text) {
  const char* open = strchr(text, '(');
  if (!open) return 0;
  // The command name may itself hold ')': it ends at the last one.
  const char* p = strrchr(open, ')');
  if (!p) return 0;
  // Field 3 follows the first blank after ')', so field 22 follows the 20th.
  for (int blanks = 0; blanks < 20; ++p) {
    if (*p == '\0') return 0;
    if (*p == ' ') ++blanks;
  }
  unsigned long v;
  return sscanf(p, "%lu", &v) == 1 ? v : 0;
}

uint64_t GetProcessStartTime() {
  char buf[kStatReadLen + 1];
  FILE* f = fopen(kProcStat, "r");
  const size_t n = f ? fread(buf, 1, kStatReadLen, f) : 0;
  if (!f || (n == 0 && ferror(f))) {
    // Saved first, because fclose may change errno.
    const int err = errno;
    if (f) fclose(f);
    fprintf(stderr, "%s: %s\n", kProcStat, strerror(err));
    return 0;
  }
  fclose(f);
  buf[n] = '\0';
  return ParseProcStatStartTime(buf);
}

}  // namespace qorv::fs
