// The NFS monitor: the parent process after start-up's fork. It watches the server (its child),
// stops it when another process asks (SIGINT: SIGTERM to the server every 5 seconds until it has
// died) and ends when the server has died. It ignores SIGHUP, SIGTERM, SIGQUIT and a SIGINT the
// kernel raised.
//
// It serves monitor program 32 (NFSMonProgram, loopback callers only, or callers that
// authenticated with a valid ticket on a secure cluster) through the blocking RPC facade on the monitor port: the
// server forwards the virtual-IP commands of the location database, and the monitor runs the
// virtual-IP script for each address (fork and execv, never a shell), keeping the addresses it
// brought up, which it takes down last-in first-out when told to and when the server dies.
//
// Threads: the main thread takes every signal synchronously (they are blocked in all threads)
// and checks the server with waitpid at least every 5 seconds; the facade's two dispatch
// threads serve requests. mtx_ guards the list of addresses.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fs/proto/nfsmon.pb.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {

enum NFSVersion { NFSVersion3 = 3, NFSVersion4 = 4 };

struct NFSMonArgs {
  pid_t sharewayPid = 0;     // the server process
  int port = 0;              // the monitor port ("-M")
  char vipScriptPath[128] = {};
  char vipsFilePath[128] = {};
  NFSVersion nfsVersion = NFSVersion3;
};

struct ConfIps {
  char device[64] = {};
  uint32_t vIP = 0;  // host order
};

class NFSMon {
 public:
  // Serves and watches until the server has died and returns the status for the monitor's
  // exit: 0 when the server exited with 0, else 1 (a server that failed or was killed is not
  // a success). A null argument returns 1 at once.
  static int NfsHAMonitor(NFSMonArgs* args);

  // Blocks the watched signals in the calling thread (and the threads it starts later).
  static void RegisterSignalHandlers();

  // The exit status for a wait status of the server.
  static int ExitStatusFor(int waitStatus);

  // The monitor of this process (set by NfsHAMonitor, or by a test through Install).
  static NFSMon* Get();
  static NFSMon* Install(NFSMonArgs* args);

  void HandleRequest(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure,
                     uint32_t msgLen, const void* msg);
  // Parses and carries out one request into resp (what HandleRequest replies with). The
  // serverkey is taken only when authenticated is set.
  void HandleNFSMonRequest(const void* msg, uint32_t msgLen, bool authenticated,
                           NFSMonResponse* resp);

  // REQUIRES: mtx_ held.
  void ifup(const vesk::FileServerCommand& cmd, NFSMonResponse* resp);
  void ifdown(const vesk::FileServerCommand& cmd, NFSMonResponse* resp);
  // Runs the down command: -1 when it could not run or a signal ended it, else its status.
  int DownvIP(const char* device, uint32_t address);
  // Takes mtx_; every address down, last brought up first.
  void DownAllvIPs();
  void RemovevIpFromList(const char* device, uint32_t address);

  // The addresses brought up, in order (a copy, under mtx_).
  std::vector<ConfIps> Configured();

 private:
  explicit NFSMon(NFSMonArgs* args) : nfsMonArgs_(args) {}
  int Run();

  NFSMonArgs* nfsMonArgs_;
  std::mutex mtx_;
  std::vector<ConfIps*> confDevices_;  // under mtx_
};

// Whether a device name taken from a message may reach a command line: 1 to 15 of
// [A-Za-z0-9_.:-].
bool ValidDeviceName(const std::string& name);

}  // namespace qorv::fs
