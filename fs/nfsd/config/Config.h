// The server's tunables: the key-value file "/conf/shareway.conf" under the install directory,
// read once at start-up before the command line is parsed. Setup keeps the value text of each
// known key; the typed getters return it or the caller's default, so each reader owns its
// default. Values outside a key's legal range are brought into it while the file is read, with a
// line on standard output, so every reader of a key sees the same usable value.
//
// Setup runs before any other thread exists; afterwards the store is read-only.
#pragma once

namespace qorv::fs {

class Config {
 public:
  // Key indexes; names in the file are matched ignoring case.
  enum Keys {
    Compression = 0,                 // "Compression": text, "true" turns compression on
    ChunkSize = 1,                   // "ChunkSize": chunk size given to new files
    DrCacheSize = 2,                 // "DrCacheSize": duplicate-request cache entries
    DrCacheTimeout = 3,              // "DrCacheTimeout": seconds a reply stays resendable
    CompThreads = 4,                 // "compthreads": worker threads
    LogLevel = 5,                    // "loglevel": "debug", "info", "warn" or "error"
    RamfsMntDir = 6,                 // "ramfsmntdir": directory of the buffer cache file
    RamfsSize = 7,                   // "ramfssize": fraction of memory for that file
    DrCacheTimeoutOpt = 8,           // "DrCacheTimeoutOpt": fraction of DrCacheTimeout
    Use32BitFileId = 9,              // "use32BitFileid": non-zero folds file ids to 31 bits
    MaxLogFileSize = 10,             // "MaxLogFileSize": log size limit in MiB
    AutoRefreshExportsTimeInterval = 11,  // minutes between exports-file checks; 0 never
    HeartBeatIntervalMilliSec = 12,  // heartbeat period
    LocalReadWrite = 13,             // read but without effect in this build
    MinLenForDeserialization = 14,   // reply size parsed off the RPC thread; 0 never
    NumRpcThreads = 15,              // RPC servers
    WindowsAceSupport = 16,          // files with access-control entries report mode 0777
    MaxKey = 17,
  };

  // Reads the file at path (see Config.cc for the line format). An unreadable file leaves every
  // key unset; malformed lines are reported on standard output and skipped.
  static void Setup(const char* path);

  // 1 when the value equals "true" ignoring case, else 0; def when the key is unknown or unset.
  static int GetBooleanOption(int key, int def);
  // The value as a base-10 integer (leading blanks skipped, digits up to the first other
  // character, 0 when there are none); def when the key is unknown or unset.
  static int GetIntOption(int key, int def);
  // The value as a decimal number; def when the key is unknown or unset.
  static double GetDoubleOption(int key, double def);
  // The stored text, owned by the store; def when the key is unknown or unset.
  static const char* GetStringOption(int key, const char* def);

  // Index of name in the key table, ignoring case; MaxKey for a name not in it.
  static int GetKeyIndex(const char* name);
  // Stores a copy of value as the value of the key at index (key names it, for messages).
  static void PopulateConfig(const char* key, const char* value, int index);

 private:
  static const char* Value(int key);
  static void ApplyLimits();
};

}  // namespace qorv::fs
