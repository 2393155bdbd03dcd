// The NFS monitor: the parent process after start-up's fork. It watches the server (its child),
// stops it when another process asks (SIGINT: SIGTERM to the server every 5 seconds until it has
// died) and ends when the server has died. It ignores SIGHUP, SIGTERM, SIGQUIT and a SIGINT the
// kernel raised.
//
// The monitor program that brings virtual IP addresses up and down for the server is served
// once it is built; this process only watches and stops.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace qorv::fs {

enum NFSVersion { NFSVersion3 = 3, NFSVersion4 = 4 };

struct NFSMonArgs {
  pid_t sharewayPid = 0;     // the server process
  int port = 0;              // the monitor port ("-M")
  char vipScriptPath[128] = {};
  char vipsFilePath[128] = {};
  NFSVersion nfsVersion = NFSVersion3;
};

class NFSMon {
 public:
  // Watches the server until it has died and returns the status for the monitor's exit: 0 when
  // the server exited with 0, else 1 (a server that failed or was killed is not a success).
  // A null argument returns 1 at once.
  static int NfsHAMonitor(NFSMonArgs* args);

  static void RegisterSignalHandlers();
  static void SigHandler(int signum, siginfo_t* info, void* ctx);

  // The exit status for a wait status of the server.
  static int ExitStatusFor(int waitStatus);

 private:
  static int Run(NFSMonArgs* args);
};

}  // namespace qorv::fs
