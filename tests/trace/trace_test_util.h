/*
 * Gives tests control of time and a place to write and read back log files. A test builds paths
 * under a TempDir, then passes them to ReadFile and splits the result with Lines. Clock time and
 * the TZ setting are process-wide, so they carry across objects and calls.
 */
#pragma once
// Helpers of the trace tests: a hand-moved clock, UTC local time, a scratch directory.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/common/trace/TraceTypes.h"

namespace qorv::fs::test {

// 2026-03-04 17:05:09 UTC.
constexpr time_t kMarch4 = 1772643909;

inline void UseTimeZone(const char* tz) {
  // Stays in force after the call; tzset makes the C library reread TZ.
  setenv("TZ", tz, 1);
  tzset();
}

// Installs itself as the trace clock for its lifetime.
class ManualClock {
 public:
  ManualClock(time_t sec, suseconds_t usec) {
    // Set before installing, so the first read already sees this time.
    Set(sec, usec);
    SetTraceClock(&Read);
  }
  ~ManualClock() { SetTraceClock(nullptr); }
  static void Set(time_t sec, suseconds_t usec) { now_ = {sec, usec}; }
  static void AdvanceUsec(long usec) {
    long total = now_.tv_usec + usec;
    // Carries whole seconds: 999999 plus 2 gives one more second and tv_usec 1.
    now_.tv_sec += total / 1000000;
    now_.tv_usec = total % 1000000;
  }

 private:
  static void Read(struct timeval* tv) { *tv = now_; }
  static inline struct timeval now_ {};
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/trace_test.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS doesn't
    // follow symlinks.
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened reads as empty text.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // A final newline adds no empty line, and an unterminated last line is kept.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace qorv::fs::test
