// Start-up of tetherd: one command becomes two processes, the NFS monitor (parent) and the NFS
// server (child), and the server is built inside the second. Also the port-mapper
// registration of the NFS program and the stop path.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::fs {

class Compression;
class RpcServer;

// Process-wide start-up state (written during start-up only).
extern RpcServer* rpcServers[4];
extern Compression* compDecomp_;
extern uint32_t refreshTimeInterval_;  // minutes between exports-file checks
extern uint32_t hbIntervalMilliSec_;   // heartbeat period (changed by heartbeat replies)
extern bool windowsAceSupport_;
extern uint32_t use32BitFileId;
extern bool enableLocalRead;   // always false in this build
extern bool enableLocalWrite;  // always false in this build

// The whole program: returns only through exit.
[[noreturn]] void TetherdMain(int argc, char** argv);

// Exports NFS and NFSACL on the server (queue 3), registers NFS version 3 over TCP with the
// port mapper, reads the NFS configuration keys and starts the worker pool. True only when the
// registration succeeded; everything else is built either way.
bool RegisterNFSProgram(RpcServer* server, uint16_t port);
bool UnRegisterNFSProgram();
// Removes every port-mapper registration of the server; before every exit after registering.
void UnRegister();

// Writes the pid as "%d\n" to path (created 0600, truncated): 0, or an errno-style code with
// *what naming the step that failed ("creating" or "writing").
int WritePidFile(const char* path, int pid, const char** what, int* written);
// path made absolute against the current directory (which detaching leaves).
std::string AbsolutePath(const std::string& path);

// The server's one-second check: on a stop signal, or when the monitor is gone, logs, removes
// the registrations and exits with status 0; otherwise checks again a second later. It runs
// beside the heartbeat chain, so a stop is taken also while a long wait of that chain lasts.
void CheckStop(void* arg, int err);
// The same decision without the re-arming: exits (status 0, after the unregistrations) on a
// stop signal or when the monitor is gone; else returns.
void ExitIfStopRequested();

// Writes out what the trace ring holds and ends the process at once (other threads are still
// running, so no destructors run).
[[noreturn]] void ExitServer(int status);

}  // namespace qorv::fs
