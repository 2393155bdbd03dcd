#pragma once
// RpcThr: the blocking facade of the monitor process. It runs RPC servers of instance 0 on
// threads of their own, hands every call of a program exported through it to plain dispatch
// threads (which own no queue) through one process-wide first-in-first-out list, and lets
// those threads answer or refuse a call with operations that block until the RPC thread has
// taken the answer over. There is no shutdown: servers and threads live as long as the process.
#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

class RpcBinding;
class RpcProgram;
class RpcServer;
struct RpcCallContext;

// One call on its way to a dispatch thread, or one blocking answer on its way to the RPC thread.
class RpcThrWorkArea {
 public:
  // A reset area from the free list, or a new one. Any thread.
  static RpcThrWorkArea* AllocateWorkArea();
  // Back on the free list; areas are kept for reuse, never freed.
  static void FreeWorkArea(RpcThrWorkArea* area);

  // Posts cb(this, 0) to the RPC queue of binding's server and waits until Wakeup; returns
  // the status given to Wakeup. Called on a thread that owns no queue.
  int ScheduleOnServerThreadAndWait(CallbackFunc* cb);
  // Ends the wait of ScheduleOnServerThreadAndWait with err. The area is the waiter's again
  // as soon as this returns.
  void Wakeup(int err);

  RpcBinding* binding = nullptr;
  RpcWorkArea rpcWA;  // context: the call; replyMsg, iov, iovlen: the reply; err: its status
  GlobalDispatchWA globalWA_;
  std::condition_variable cond_;
  std::mutex mtx_;
  bool ready_ = false;  // under mtx_
  RpcThrWorkArea* next_ = nullptr;  // call list or free list

  static std::mutex availM_;  // the free list; also serialises server start-ups
  // Read without the lock only to skip it when empty.
  static std::atomic<RpcThrWorkArea*> availWA_;
};

// What a starting thread shares with a new server thread.
struct StartupArg {
  std::mutex m;
  std::condition_variable c;
  bool ready = false;     // under m
  int rsIdx = 0;
  int createdPort = 0;    // ListenOn's result, under m
  uint16_t listenPort = 0;
  char* clusterName = nullptr;  // owned copy, freed by the server thread
  bool populateHostNames = false;
  bool forceDisableVmSplice = false;
  uint64_t myHostId = 0;
};

class RpcThr {
 public:
  static constexpr int MaxServers = 4;

  // Starts min(numRpcThreads, 4) servers, indexes n-1 down to 0, and returns index 0's
  // result: the port it listens on, or 0 or a negative error. numRpcThreads <= 0 starts
  // nothing and returns 0. jvm is handed to every dispatch thread (null in this system: the
  // threads then call programs directly).
  static int Initialize(int port, const char* clusterName, int numThreads, void* jvm,
                        bool populateHostNames, bool forceDisableVmSplice, int numRpcThreads,
                        bool isClient, uint64_t myHostId);
  // Starts server index on port with numThreads more dispatch threads; returns the port it
  // listens on, or the non-positive result of listening (the server is then gone). An index
  // that already runs returns port at once.
  static int InternalInitialize(int index, int port, const char* clusterName, int numThreads,
                                void* jvm, int numPrograms, const int* progIds,
                                bool populateHostNames, bool forceDisableVmSplice,
                                bool isClient, uint64_t myHostId);
  static void* ServerThread(void* arg);

  // Routes the program's calls to the dispatch threads and exports it on server 0 (queue 1);
  // returns the export's result, 0 when server 0 does not run.
  static int ExportProgram(RpcProgram* program);
  // The program's dispatch function: queues the call (RPC thread).
  static void Dispatch(RpcBinding* binding, RpcCallContext* ctx);
  // Blocks until a call is queued and takes the oldest.
  static RpcThrWorkArea* FetchNewCall();
  static void* DispatchThread(void* jvm);

  // Sends the reply of a call and blocks until it has been sent; returns 0 or the error the
  // reply completed with. The caller keeps reply and iov untouched until then. Dispatch
  // threads only: on the RPC thread itself it would wait for its own queue.
  static int SendReply(RpcBinding* binding, RpcCallContext* ctx,
                       const google::protobuf::MessageLite* reply, int iovlen,
                       struct iovec* iov);
  // Refuses a call (program 1, procedure reason) from a dispatch thread: the rejection is
  // made on the RPC thread, whose pools it uses and returns to; blocks until it is handed
  // over. The binding's own RejectCall must not be used on a dispatch thread.
  static void RejectCall(RpcBinding* binding, RpcCallContext* ctx, int reason = 2);

  static CallbackFunc StartReply;
  static CallbackFunc ReplySent;
  static CallbackFunc StartReject;

  static std::atomic<int> numRpcThrServers_;

  // Process-wide state of the facade.
  static std::atomic<RpcServer*> rpcThrServers[MaxServers];  // servers that listen
  // The call list and dispThreadAvail. Plain pthread objects: they are never destroyed, so
  // dispatch threads still waiting when the process exits block nothing.
  static pthread_mutex_t dispMtx;
  static pthread_cond_t dispCond;
  static RpcThrWorkArea* dispHead;  // oldest call; null when the list is empty
  static RpcThrWorkArea* dispTail;
  static int dispThreadAvail;  // dispatch threads waiting for a call
};

}  // namespace qorv::fs
