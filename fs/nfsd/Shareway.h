// Shareway: the NFS server of this process. The functions here are the ONC front's entry and
// release points and the build-variant answers; the per-process caches join it with the
// operations that use them.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "fs/proto/security.pb.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncRpcContext;

class Shareway {
 public:
  // This build is the client-host gateway: log and pid files named "tetherd", exports for
  // 127.0.0.1 only, client-mode security, registration as a client, no local shared memory.
  static constexpr bool IsTetherd() { return true; }
  static constexpr ServerKeyType GetKeyTypeForVeskBinding() { return ServerKey; }

  // The intake of every ONC call (TCP: binding and context, client null, udpFD -1; UDP: the
  // caller's address and socket). msg stays valid until the call is replied or released.
  static void AllocOncContextAndCall(RpcBinding* binding, RpcCallContext* ctx, uint8_t* msg,
                                     uint32_t len, const struct sockaddr_in* client, int udpFD);
  // Decodes and dispatches the call held in the context (the pool's availability callback).
  static void OncAllocCallback(void* context, int err);
  // Drops one reference; at the last one the context goes back to its pool.
  static void FreeOncObject(OncRpcContext* c);
  // Logs the calls in progress, at most once every 300 seconds.
  static void LogInProgressOps();

  // The handler of SIGHUP, SIGTERM, SIGINT and SIGQUIT: only records the request.
  static void NFSSigHandler(int signum, siginfo_t* info, void* data);
  static bool ExitRequested() { return exitSignalRecvd_.load(std::memory_order_relaxed); }

  // RPC servers of the process (N of start-up; 0 when the configuration asked for none).
  static int numRpcThreads_;

 private:
  static std::atomic<bool> exitSignalRecvd_;
};
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");

}  // namespace qorv::fs
