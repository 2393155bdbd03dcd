#include "fs/nfsd/HostIdFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"

namespace qorv::fs {

char* hname = nullptr;
uint64_t nodeId_ = 0;

namespace {

// Failures go to the trace ring at ERROR.
template <class... A>
void Error(FileId file, uint16_t line, TraceFormat<std::type_identity_t<A>...> fmt, A... args) {
  GT->Gtrace<A...>(file, line, Module::NFSD, TraceLevel::Err, 0, fmt, args...);
}

std::string InstallPath(const char* suffix) {
  const char* home = getenv("QORV_HOME");
  return std::string(home != nullptr ? home : "/opt/qorv") + suffix;
}

// Opens path for reading; logs the failure.
FILE* OpenForRead(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "r");
  if (fp == nullptr) {
    Error(QORV_FILE_ID, __LINE__, "fopen %s failed : %s", path.c_str(), strerror(errno));
  }
  return fp;
}

// The first line of the host name file, as a new allocation; null on failure.
char* ReadHostName(const std::string& path) {
  FILE* fp = OpenForRead(path);
  if (fp == nullptr) return nullptr;
  struct stat st;
  char* name = nullptr;
  if (fstat(fileno(fp), &st) != 0) {
    Error(QORV_FILE_ID, __LINE__, "Could not find size of hostname file %s",
             path.c_str());
  } else if (st.st_size == 0) {
    Error(QORV_FILE_ID, __LINE__, "Could not get hostname from %s", path.c_str());
  } else if (st.st_size > INT_MAX - 1) {
    Error(QORV_FILE_ID, __LINE__, "Hostname file %s is too large %ld", path.c_str(),
             static_cast<long>(st.st_size));
  } else if ((name = static_cast<char*>(malloc(st.st_size + 1))) == nullptr) {
    Error(QORV_FILE_ID, __LINE__, "Could not allocate memory to read hostname from file %s",
          path.c_str());
  } else if (GetLineFromFile(name, static_cast<int>(st.st_size + 1), path.c_str(), fp) == 0) {
    Error(QORV_FILE_ID, __LINE__, "Could not get hostname from %s", path.c_str());
    free(name);
    name = nullptr;
  }
  fclose(fp);
  return name;
}

// The host id on the first line of the host id file, read as hexadecimal.
bool ReadHostId(const std::string& path, uint64_t* id) {
  FILE* fp = OpenForRead(path);
  if (fp == nullptr) return false;
  char line[256];
  bool ok = false;
  if (GetLineFromFile(line, sizeof line, path.c_str(), fp) != 0) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(line, &end, 16);
    // A line without hexadecimal digits, or with more than 64 bits of them, names no host.
    ok = end != line && errno != ERANGE;
    if (ok) *id = v;
  }
  if (!ok) Error(QORV_FILE_ID, __LINE__, "Could not get hostid from %s", path.c_str());
  fclose(fp);
  return ok;
}

}  // namespace

size_t GetLineFromFile(char* buf, int len, const char* filename, FILE* fp) {
  if (fgets(buf, len, fp) == nullptr) {
    Error(QORV_FILE_ID, __LINE__, "read from HostNameFile %s failed %d", filename,
             ferror(fp));
    return 0;
  }
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  return n;
}

int GetHostNameAndNodeIdFromFile(uint64_t* nodeId) {
  char* name = ReadHostName(InstallPath("/hostname"));
  if (name == nullptr) return -1;
  uint64_t id = 0;
  if (!ReadHostId(InstallPath("/hostid"), &id)) {
    free(name);
    return -1;
  }
  // Earlier readers may still hold the previous name, so it stays allocated.
  hname = name;
  nodeId_ = id;
  *nodeId = id;
  Log::LogMsg(FileIdPath(static_cast<uint16_t>(QORV_FILE_ID)), __LINE__, TraceLevel::Info,
              "hostname: %s, hostid: 0x%llx", hname,
              static_cast<unsigned long long>(nodeId_));
  return 0;
}

}  // namespace qorv::fs
