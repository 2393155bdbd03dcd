// Test helper: the process's log set up once in a scratch directory, and the text of what the
// trace ring holds.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"
#include "trace/trace_test_util.h"

namespace qorv::fs::test {

// Log::Init runs once per process, at DEBUG; returns the log file's path.
inline const std::string& TestLogPath() {
  static TempDir* dir = nullptr;
  static pid_t owner = 0;
  static const std::string path = [] {
    dir = new TempDir();
    owner = getpid();
    // Registered before Init, so it runs after the ring's own write-out at exit; children of
    // death tests leave the directory to the test process.
    atexit([] {
      if (getpid() == owner) delete dir;
    });
    std::string p = dir->Path("tetherd.log");
    Log::Init("tetherd", "NFSD", 4, true, p.c_str(), 1024);
    return p;
  }();
  return path;
}

// Everything the log file holds so far.
inline std::string TestLogText() {
  std::ifstream in(TestLogPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ring's entries as printed (header line first, then newest entry first), and empties it.
inline std::string TakeRingText() {
  TestLogPath();
  std::vector<char> buf(1 << 20);
  GTraceSingleThread* ring = GT->GetMyGT();
  int n = ring->Print(buf.data(), static_cast<uint32_t>(buf.size()));
  ring->Reset();
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace qorv::fs::test
