#include "fs/nfsd/config/Config.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qorv::fs {
namespace {

enum class Kind { Text, Integer, Decimal };

// A key's name in the file, how its value is read, and the values its readers can use; a
// number outside [lo, hi] becomes the nearer bound.
struct KeyInfo {
  const char* name;
  Kind kind;
  double lo;
  double hi;
};

constexpr double kIntMin = INT_MIN;
constexpr double kIntMax = INT_MAX;

const KeyInfo kKeys[Config::MaxKey] = {
    {"Compression", Kind::Text, 0, 0},
    // Data moves in 64 KiB clusters: a chunk must hold at least one.
    {"ChunkSize", Kind::Integer, 65536, kIntMax},
    // At least one entry (the cache divides by its size); at most what its 25-bit slot
    // indexes can name.
    {"DrCacheSize", Kind::Integer, 1, 33554431},
    {"DrCacheTimeout", Kind::Integer, 0, kIntMax},
    // The worker pool has at most five queues.
    {"compthreads", Kind::Integer, 0, 5},
    {"loglevel", Kind::Text, 0, 0},
    {"ramfsmntdir", Kind::Text, 0, 0},
    // A fraction of the host's memory; 0 turns the cache file off.
    {"ramfssize", Kind::Decimal, 0, 1},
    {"DrCacheTimeoutOpt", Kind::Decimal, 0, 1},
    {"use32BitFileid", Kind::Integer, kIntMin, kIntMax},
    {"MaxLogFileSize", Kind::Integer, 1, kIntMax},
    // Minutes, armed as a timer of minutes * 60000 milliseconds in a signed 32-bit count.
    {"AutoRefreshExportsTimeInterval", Kind::Integer, 0, INT_MAX / 60000},
    {"HeartBeatIntervalMilliSec", Kind::Integer, 1000, kIntMax},
    {"LocalReadWrite", Kind::Text, 0, 0},
    {"MinLenForDeserialization", Kind::Integer, 0, kIntMax},
    // Start-up replaces a count above 4 or below 0 by 1, with its own message.
    {"NumRpcThreads", Kind::Integer, kIntMin, kIntMax},
    {"WindowsAceSupport", Kind::Text, 0, 0},
};

// One private copy of the value text per key; null while the key is unset.
char* g_values[Config::MaxKey];

bool ValidKey(int key) { return key >= 0 && key < Config::MaxKey; }

// Value text without its line end: "\n", "\r\n", or nothing on a final line that has none.
void StripLineEnd(char* line, size_t* len) {
  if (*len > 0 && line[*len - 1] == '\n') line[--*len] = '\0';
  if (*len > 0 && line[*len - 1] == '\r') line[--*len] = '\0';
}

}  // namespace

const char* Config::Value(int key) { return ValidKey(key) ? g_values[key] : nullptr; }

int Config::GetKeyIndex(const char* name) {
  for (int i = 0; i < MaxKey; ++i) {
    if (strcasecmp(name, kKeys[i].name) == 0) return i;
  }
  return MaxKey;
}

void Config::PopulateConfig(const char* key, const char* value, int index) {
  if (!ValidKey(index)) return;
  char* copy = strdup(value);
  if (copy == nullptr) {
    printf("Out of memory storing the value of %s\n", key);
    return;
  }
  free(g_values[index]);
  g_values[index] = copy;
}

void Config::Setup(const char* path) {
  for (char*& v : g_values) {
    free(v);
    v = nullptr;
  }
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    printf("error opening config file: %s, %s\n", path, strerror(errno));
    return;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&line, &cap, fp)) >= 0) {
    if (line[0] == '#') continue;
    size_t len = static_cast<size_t>(got);
    StripLineEnd(line, &len);
    if (len == 0) continue;
    // Only blanks and '=' separate; tabs belong to the tokens.
    char* save = nullptr;
    const char* key = strtok_r(line, " =", &save);
    const char* value = key != nullptr ? strtok_r(nullptr, " =", &save) : nullptr;
    if (key == nullptr || value == nullptr) {
      printf("Failed to parse: %s\n", line);  // the line as far as its first separator
      continue;
    }
    int index = GetKeyIndex(key);
    if (index != MaxKey) PopulateConfig(key, value, index);
  }
  free(line);
  fclose(fp);
  ApplyLimits();
}

void Config::ApplyLimits() {
  for (int i = 0; i < MaxKey; ++i) {
    const KeyInfo& k = kKeys[i];
    const char* text = g_values[i];
    if (text == nullptr || k.kind == Kind::Text) continue;
    char fixed[32];
    if (k.kind == Kind::Integer) {
      const long v = strtol(text, nullptr, 10);  // saturates at LONG_MIN/LONG_MAX
      if (v >= k.lo && v <= k.hi) continue;
      const long use = v < k.lo ? static_cast<long>(k.lo) : static_cast<long>(k.hi);
      snprintf(fixed, sizeof fixed, "%ld", use);
    } else {
      const double v = strtod(text, nullptr);
      if (v >= k.lo && v <= k.hi) continue;  // false for NaN as well
      const double use = (std::isnan(v) || v < k.lo) ? k.lo : k.hi;
      snprintf(fixed, sizeof fixed, "%.17g", use);
    }
    printf("Value %s of %s is outside %.17g..%.17g, using %s\n", text, k.name, k.lo, k.hi,
           fixed);
    PopulateConfig(k.name, fixed, i);
  }
}

int Config::GetBooleanOption(int key, int def) {
  const char* v = Value(key);
  if (v == nullptr) return def;
  return strcasecmp(v, "true") == 0 ? 1 : 0;
}

int Config::GetIntOption(int key, int def) {
  const char* v = Value(key);
  if (v == nullptr) return def;
  return static_cast<int>(strtol(v, nullptr, 10));
}

double Config::GetDoubleOption(int key, double def) {
  const char* v = Value(key);
  if (v == nullptr) return def;
  return strtod(v, nullptr);
}

const char* Config::GetStringOption(int key, const char* def) {
  const char* v = Value(key);
  return v != nullptr ? v : def;
}

}  // namespace qorv::fs
