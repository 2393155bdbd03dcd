// Per-cluster security options: the 'key=value' tokens of a cluster line in the
// cluster configuration file, validated and kept per cluster name.
//
// The process holds one QorvClusterOptions, embedded in the Security object as
// `qorvClusterOptions_` and built with a reference to `security_mtx`, the lock that
// guards its lists. Every method below takes that lock itself where it reads or
// writes the lists, so callers must NOT hold it when they call in.
//
// Cluster names compare without regard to ASCII case here, exactly as
// ClusterConfParser::FindEntry compares them: a cluster found under any spelling of
// its name reads the same options, so "MY.CLUSTER" is secure when "my.cluster" is.
#pragma once

#include <atomic>
#include <mutex>

namespace qorv::fs {

enum ClusterConfKeyType {
  SecurityKey = 0,                // "secure"
  VeskHttpsPortKey = 1,           // "veskHttpsPort"
  UseKerberoseKey = 2,            // "kerberosEnable"
  DisableReplayDetectionKey = 3,  // "disableReplayDetection"
  VeskPrincipalKey = 4,           // "veskPrincipal"
  OpMaxKeyType = 5,               // number of keys; ends the table
};

enum ClusterConfValueType {
  boolType = 0,
  intType = 1,
  strType = 2,
  InvalidValueType = 3,
};

// One row of the option table.
struct ClusterConfEntryType {
  ClusterConfKeyType key;
  ClusterConfValueType type;
  char name[32];
  char defaultValue[32];
  bool canOverRide;  // false in every row: the first value given stays
};

// Rows 0..4 are the options in key order; row OpMaxKeyType ends the table.
extern const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1];

class QorvClusterOptions {
 public:
  static const int MAX_PORT_NO = 65535;

  // `mtx` guards the option lists and must outlive this object.
  explicit QorvClusterOptions(std::mutex& mtx);
  ~QorvClusterOptions();
  QorvClusterOptions(const QorvClusterOptions&) = delete;
  QorvClusterOptions& operator=(const QorvClusterOptions&) = delete;

  // Records `value` for option `key` (its file name, any case) of `clusterName`.
  // Returns 0 when stored or when it equals the value already stored; 22 for a null
  // argument, an unknown key, an invalid value or a different value for an option
  // already set; 12 when out of memory. Errors write one line to standard error.
  // Marks the options parsed whatever the result (except for null arguments).
  int SetClusterOption(const char* clusterName, const char* key, const char* value);

  // Whether the cluster's "secure" option is true; false for a null name, for a
  // cluster without the option and before anything was parsed.
  bool IsSecurityEnabled(const char* clusterName);

  // The option's value as a number (booleans 0 or 1, strings -1), the default's
  // value for a cluster without the option, or -1 for a null name or when nothing
  // was parsed yet (with a line on standard error).
  int GetIntValue(const char* clusterName, ClusterConfKeyType key);

  void SetParsingDone() { isParsingDone_.store(true, std::memory_order_release); }
  bool IsParsingDone() const { return isParsingDone_.load(std::memory_order_acquire); }

  static bool IsValidValue(ClusterConfKeyType key, const char* value);
  static int ConvertValueToInt(ClusterConfKeyType key, const char* value);

 private:
  struct ClusterOptionInfo {
    ClusterConfKeyType key;
    char* clusterName;  // owned
    char* value;        // owned, as given in the file
    ClusterOptionInfo* next;
  };

  // The cluster's record in the key's list, or null. REQUIRES: mtx_ held.
  ClusterOptionInfo* GetRecord(const char* clusterName, ClusterConfKeyType key);

  std::mutex& mtx_;
  ClusterOptionInfo* optionInfo_[OpMaxKeyType];  // newest first; guarded by mtx_
  std::atomic<bool> isParsingDone_;              // only ever turns true
};

// The options of this process: the store of the Security object.
QorvClusterOptions& ProcessClusterOptions();

// Splits `token` at its first '=' (in place) and records it for `clusterName` in
// `opts`. Returns 0, 12 or 22 (null argument, no '=', or SetClusterOption's 22).
int ParseClusterOptions(QorvClusterOptions& opts, char* clusterName, char* token);
// The same against the process's store.
int ParseClusterOptions(char* clusterName, char* token);

// Marks the process's options parsed: the cluster file produced a cluster line.
void SetClusterConfParsingDone();

}  // namespace qorv::fs
