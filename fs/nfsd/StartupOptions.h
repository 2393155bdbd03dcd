// The command line of tetherd (getopt "df:hl:m:M:nop:") and the start-up values taken from the
// configuration file before it.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::fs {

constexpr uint16_t kDefaultNfsPort = 2049;
constexpr uint16_t kDefaultMgmtPort = 9998;
constexpr uint16_t kDefaultMonitorPort = 9997;
constexpr int kMaxRpcServers = 4;

struct StartupOptions {
  bool detach = true;          // "-d" stays attached to the terminal
  std::string exportsFile;     // "-f"; empty: "<install dir>/conf/exports"
  int logLevel = 3;            // "-l", or the configuration's loglevel
  uint16_t mgmtPort = kDefaultMgmtPort;        // "-m"
  uint16_t monitorPort = kDefaultMonitorPort;  // "-M"
  bool sendStats = true;       // "-n" sends none
  uint16_t nfsPort = kDefaultNfsPort;          // "-p"
};

enum class ParseResult {
  Ok,
  Usage,    // "-h", "-o" or an unknown option: the usage text, exit status 1
  BadPort,  // a port outside 1..65535: an error line, exit status 1
};

// The level of a level text: the first of "debug" 4, "info" 3, "warn" 2, "error" 1 it holds,
// ignoring case; 0 for anything else.
int LogLevelFromText(const char* text);

// The number of RPC servers for the configured NumRpcThreads: a value above 4 (negative ones
// included) becomes 1 and sets *beyondLimit; 0 is kept.
int RpcServerCount(int configured, bool* beyondLimit);

// Parses argv into *opts (which holds the configuration's values on entry). On BadPort *error
// says which option.
ParseResult ParseStartupOptions(int argc, char** argv, StartupOptions* opts, std::string* error);

// The usage text, the program named as invoked.
std::string UsageText(const char* program);

}  // namespace qorv::fs
