/*
 * Turns the daemon's command line into StartupOptions through getopt, and words the usage text.
 * Options overwrite what the caller put into the struct, so values not named on the command line
 * survive. The first unusable option ends the parse, with earlier ones already applied.
 */
#include "fs/nfsd/StartupOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fs/nfsd/log/Log.h"

namespace qorv::fs {

namespace {

// A port in base 10; anything but a whole number in 1..65535 is refused.
bool ParsePort(const char* text, uint16_t* port) {
  // strtol reports overflow only through errno and never clears it, so an old error would
  // otherwise refuse a good port.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // end == text catches a text without digits, and *end catches a tail as in "80x".
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int LogLevelFromText(const char* text) { return static_cast<int>(Log::LevelFromText(text)); }

// The unsigned comparison covers both ends: -1 becomes 4294967295 and 5 is above 4, so both give
// 1, while 0 to 4 pass unchanged.
int RpcServerCount(int configured, bool* beyondLimit) {
  *beyondLimit = static_cast<unsigned>(configured) > kMaxRpcServers;
  return *beyondLimit ? 1 : configured;
}

ParseResult ParseStartupOptions(int argc, char** argv, StartupOptions* opts, std::string* error) {
  // getopt keeps its position in a global; resetting it starts the scan at argv[1] on each call.
  optind = 1;
  // Keeps getopt from printing its own messages; the caller reports from the result.
  opterr = 0;
  int ch;
  while ((ch = getopt(argc, argv, "df:hl:m:M:nop:")) != -1) {
    uint16_t* port = nullptr;
    switch (ch) {
      case 'd':
        opts->detach = false;
        break;
      case 'f':
        opts->exportsFile = optarg;
        break;
      case 'l':
        opts->logLevel = LogLevelFromText(optarg);
        break;
      case 'm':
        port = &opts->mgmtPort;
        break;
      case 'M':
        port = &opts->monitorPort;
        break;
      case 'n':
        opts->sendStats = false;
        break;
      case 'p':
        port = &opts->nfsPort;
        break;
      default:
        return ParseResult::Usage;
    }
    // Only the three port options set the pointer, and a refused text leaves the port as it was.
    if (port != nullptr && !ParsePort(optarg, port)) {
      *error = std::string("-") + static_cast<char>(ch) + ": port '" + optarg +
               "' is not a number from 1 to 65535";
      return ParseResult::BadPort;
    }
  }
  return ParseResult::Ok;
}

std::string UsageText(const char* program) {
  char buf[1024];
  snprintf(buf, sizeof buf,
           "Usage: %s [-d] [-p port] [-m mgmt_port] [-f exports file] [-l log_level]\n"
           "  -f exports_file: uses the specified exports file [default=<install_dir>%s]\n"
           "  -l log_level: Log level: [case insensitive] debug, info or error [default=info]\n"
           "  -d: do not detach from terminal\n"
           "  -p port: port to listen on for NFS/mount requests [default=%d]\n"
           "  -m mgmt_port: port to listen on for NFS Management requests [default=%d]\n"
           "  -M nfsmon_port: port to listen on for NFS monitor [default=%d]\n",
           program, "/conf/exports", kDefaultNfsPort, kDefaultMgmtPort, kDefaultMonitorPort);
  return buf;
}

}  // namespace qorv::fs
