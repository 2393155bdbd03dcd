// The server process of the secure-link tests: one RPC server on a secure cluster as the
// gateway runs it (instance 0, server 0, client-mode security: its user's ticket file gives
// the key that decrypts the tickets presented to it), with its call timer and its wall clock
// driven by the test through commands on standard input (secure_peer_protocol.h).
//
//   rpc_secure_peer --tickets PATH --uid N [--trace FILE] [--trace-level N]
//
// The install directory (QORV_HOME, with the wrapping key file) comes from the environment.
// Prints "port <p>" once it listens; exits when its standard input closes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_types.h"
#include "rpc_secure/secure_peer_protocol.h"
#include "rpc_secure/secure_probe.h"

namespace qorv::fs::test {
namespace {

std::mutex g_outMtx;
std::atomic<int64_t> g_clockOffsetSec{0};

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMtx);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void ShiftedClock(struct timeval* tv) {
  gettimeofday(tv, nullptr);
  tv->tv_sec += g_clockOffsetSec.load(std::memory_order_relaxed);
}

struct TickJob {
  int count = 0;
  GlobalDispatchWA wa;
};

void RunTicks(void* arg, int) {
  auto* job = static_cast<TickJob*>(arg);
  RpcBindingInstance* rbi = RpcBinding::GetInstance(0, 0);
  for (int i = 0; i < job->count; ++i) rbi->Tick();
  Say("ticked " + std::to_string(rbi->rpcStartEra_));
  delete job;
}

// Reads the commands of the test; the thread owns no queue but posts to the RPC thread.
void ReadCommands() {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("tick ", 0) == 0) {
      auto* job = new TickJob();
      job->count = std::atoi(line.c_str() + 5);
      g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, RunTicks, job, 0, 0, &job->wa);
    } else if (line.rfind("clock ", 0) == 0) {
      g_clockOffsetSec.store(std::atoll(line.c_str() + 6));
      Say("clock " + std::to_string(g_clockOffsetSec.load()));
    } else {
      Say("unknown " + line);
    }
  }
  _exit(0);
}

// Client-mode security: the ticket file's ticket for the cluster supplies the server key.
int SetUpSecurity(const char* tickets) {
  Security* sec = Security::GetSecurityInstance();
  sec->GetClusterOptions().SetClusterOption(kSecureCluster, "secure", "true");
  {
    std::lock_guard<std::mutex> lock(security_mtx);
    if (int err = sec->LoadTicketFileAsCurrentLockTaken(tickets); err != 0) return err;
  }
  TicketAndKey tk;
  if (int err = sec->GetTicketAndKeyForCluster(ServerKey, kSecureCluster, &tk); err != 0) {
    return err;
  }
  const int err = sec->SetKey(ServerKey, tk.userkey());
  WipeKey(tk.mutable_userkey());
  return err;
}

int Main(int argc, char** argv) {
  const char* tracePath = nullptr;
  const char* tickets = nullptr;
  int traceLevel = 0;
  uint64_t uid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trace") == 0) tracePath = argv[i + 1];
    if (std::strcmp(argv[i], "--trace-level") == 0) traceLevel = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--tickets") == 0) tickets = argv[i + 1];
    if (std::strcmp(argv[i], "--uid") == 0) uid = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (tickets == nullptr) return 2;
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
  if (int err = SetUpSecurity(tickets); err != 0) {
    std::fprintf(stderr, "rpc_secure_peer: security set-up failed with %d\n", err);
    return 1;
  }
  GlobalDispatch::SetWallClock(ShiftedClock);
  RpcBinding::SetCallTimerDriven(true);
  FILE* traceFp = tracePath != nullptr ? std::fopen(tracePath, "a") : nullptr;
  auto* rs = new RpcServer();
  rs->RpcServerInit(true, kSecureCluster, false, traceFp, 0, 0, nullptr, 0, 0, false, uid);
  rs->SetTraceLevel(traceLevel);
  const int port = rs->ListenOn(0, false);
  if (port <= 0) return 1;
  rs->ExportProgram(new ProbeProgram(), GlobalDispatch::CpuQ_Rpc);
  std::thread(ReadCommands).detach();
  Say("port " + std::to_string(port));
  rs->Run(true);
  return 0;
}

}  // namespace
}  // namespace qorv::fs::test

int main(int argc, char** argv) { return qorv::fs::test::Main(argc, argv); }
