#include "fs/common/clusterconf/cluster_conf_parser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "fs/common/clusterconf/ipv4.h"
#include "fs/common/security/cluster_name.h"
#include "fs/common/security/cluster_options.h"

namespace qorv::fs {
namespace {

const char* const kDefaultHome = "/opt/qorv";
const char* const kConfFile = "/conf/qorv-clusters.conf";

// fgets that also returns how many bytes it stored, so that a NUL byte inside a line
// cannot hide where the line ends. -1 when nothing was read (end of file or error).
long ReadPart(FILE* fp, char* buf, int size) {
  long n = 0;
  while (n < size - 1) {
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return -1;
  buf[n] = '\0';
  return n;
}

uint32_t LineHash(const char* s) {
  uint32_t h = 0;
  for (; *s != '\0'; s++) h = h * 31 + static_cast<uint32_t>(static_cast<int8_t>(*s));
  return h;
}

}  // namespace

ClusterConfParser::ClusterConfParser(const char* path, QorvClusterOptions* options)
    : options_(options) {
  vec_.reserve(MaxVESKHosts);
  std::string defaultPath;
  if (path == nullptr) {
    const char* home = getenv("QORV_HOME");
    defaultPath = std::string(home != nullptr ? home : kDefaultHome) + kConfFile;
    path = defaultPath.c_str();
  }
  confFp_ = fopen(path, "r");
  if (confFp_ == nullptr) {
    printf("error opening %s, err=%s\n", path, strerror(errno));
    fflush(stdout);
    return;
  }
  struct stat st;
  if (fstat(fileno(confFp_), &st) != 0) {
    printf("stat on file %s returned error: %s", path, strerror(errno));
    fflush(stdout);
    fclose(confFp_);
    confFp_ = nullptr;
    return;
  }
  confFileSize_ = static_cast<uint64_t>(st.st_size);
}

ClusterConfParser::~ClusterConfParser() {
  if (confFp_ != nullptr) fclose(confFp_);
  if (line_ != bufInline_) free(line_);
}

// Reads one line, newline included, into line_; false when there are no more lines.
// The buffer doubles from 4096 up to kBufSizeMax for a long line; a line that still
// does not fit ends the reading until the next rewind.
bool ClusterConfParser::GetNextLine(size_t* len) {
  long got = ReadPart(confFp_, line_, lineSize_);
  if (got < 0) return false;
  size_t used = static_cast<size_t>(got);
  while (line_[used - 1] != '\n') {
    // A line without a newline in a file smaller than the buffer is its last one.
    if (confFileSize_ < lineSize_) return false;
    if (lineSize_ >= kBufSizeMax) {
      stopped_ = true;
      return false;
    }
    const int oldSize = lineSize_;
    char* bigger = static_cast<char*>(malloc(2 * static_cast<size_t>(oldSize)));
    if (bigger == nullptr) {
      stopped_ = true;
      return false;
    }
    memcpy(bigger, line_, used);
    // used <= oldSize - 1, so this read ends inside the doubled buffer.
    got = ReadPart(confFp_, bigger + used, oldSize);
    if (got < 0) {
      free(bigger);
      return false;
    }
    if (line_ != bufInline_) free(line_);
    line_ = bigger;
    lineSize_ = static_cast<uint16_t>(2 * oldSize);
    used += static_cast<size_t>(got);
  }
  *len = used;
  return true;
}

void ClusterConfParser::Rewind() {
  if (confFp_ != nullptr) rewind(confFp_);
  stopped_ = false;
}

ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  entry_ = ClusterConfEntry{};
  vec_.clear();
  if (confFp_ == nullptr || stopped_) return nullptr;
  size_t len = 0;
  while (GetNextLine(&len)) {
    if (line_[0] == '#') continue;
    line_[--len] = '\0';
    if (len > 0 && line_[len - 1] == '\r') line_[--len] = '\0';
    if (len == 0) continue;
    if (ParseLine(line_)) return &entry_;
  }
  entry_ = ClusterConfEntry{};
  vec_.clear();
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  Rewind();
  ClusterConfEntry* e = GetNextEntry();
  return e != nullptr ? e->name_ : nullptr;
}

ClusterConfEntry* ClusterConfParser::FindEntry(const char* name) {
  Rewind();
  if (name == nullptr) return nullptr;
  for (ClusterConfEntry* e = GetNextEntry(); e != nullptr; e = GetNextEntry()) {
    if (SameClusterName(e->name_, name)) return e;
  }
  return nullptr;
}

bool ClusterConfParser::ParseLine(char* line) {
  entry_ = ClusterConfEntry{};
  vec_.clear();
  entry_.hash_ = LineHash(line);
  char* save = nullptr;
  char* name = strtok_r(line, " ", &save);
  if (name == nullptr) return false;
  entry_.name_ = name;
  entry_.vec_ = &vec_;
  QorvClusterOptions& options = options_ != nullptr ? *options_ : ProcessClusterOptions();
  for (char* tok = strtok_r(nullptr, " ", &save); tok != nullptr;
       tok = strtok_r(nullptr, " ", &save)) {
    if (strchr(tok, '=') != nullptr) {
      if (ParseClusterOptions(options, name, tok) != 0) return false;
      continue;
    }
    if (vec_.size() >= static_cast<size_t>(MaxVESKHosts)) continue;
    VESKHost* node = &veskHost_[vec_.size()];
    ParseNode(tok, node);
    if (node->numIps_ > 0) vec_.push_back(node);
  }
  if (vec_.empty()) return false;
  options.SetParsingDone();
  return true;
}

void ClusterConfParser::ParseNode(char* token, VESKHost* node) {
  node->host_ = nullptr;
  node->numIps_ = 0;
  node->port_ = DefaultPort;
  char* save = nullptr;
  for (char* part = strtok_r(token, ";", &save); part != nullptr && node->numIps_ < VESKHost::MaxIps;
       part = strtok_r(nullptr, ";", &save)) {
    char* name = nullptr;
    char* addr = part;
    if (char* comma = strchr(part, ','); comma != nullptr) {
      *comma = '\0';
      name = part;
      addr = comma + 1;
    }
    if (char* colon = strchr(addr, ':'); colon != nullptr) {
      *colon = '\0';
      // Only a real port counts; a larger number would not fit the node's port.
      long port = strtol(colon + 1, nullptr, 10);
      if (port > 0 && port <= 65535) node->port_ = static_cast<int>(port);
    }
    uint32_t ip = 0;
    if (ConvertIP(addr, &ip)) {
      if (name != nullptr) node->host_ = name;
    } else {
      node->host_ = addr;
      uint32_t found[256];
      int count = 0;
      if (GetIpv4AddrByName(addr, found, sizeof(found), &count) == 0 && count > 0) ip = ntohl(found[0]);
    }
    if (ip != 0) node->ips_[node->numIps_++] = ip;
  }
}

}  // namespace qorv::fs
