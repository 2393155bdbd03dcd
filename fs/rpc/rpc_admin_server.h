#pragma once
// The admin program (3001) that every RPC server serves on its own RPC queue: read and set the
// server's RPC trace level, page through a snapshot of its connections, and close and
// blacklist every connection to one peer address. Every procedure, the snapshot walk, the
// snapshot timer and the reply completions run on the RPC thread of the server concerned.
#include <cstdint>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_program.h"
#include "fs/rpc/rpc_work_area.h"
#include "fs/rpc/rpcadminserver.pb.h"

namespace qorv::fs {

class RpcAdminServer;
class RpcBinding;
class RpcServer;
struct RpcCallContext;

// The most connection records in one QueryBindingsResponse.
extern int MAX_CONNECTIONS_IN_PROTOBUF;

// The record of the timer that drops a connection snapshot.
struct RpcAdminTimerWA {
  RpcAdminServer* adminServer = nullptr;
  GlobalDispatchWA dispWA;
};

// One admin request, from its arrival until its reply has been sent.
struct RpcAdminWA {
  RpcBinding* r = nullptr;       // the caller's binding
  RpcCallContext* ctx = nullptr;
  RpcTraceRequest traceReq;
  QueryBindingsRequest queryBindingsReq;
  RemoveBindingRequest removeBindingReq;
  RpcTraceResponse traceResp;
  QueryBindingsResponse queryBindingsResp;
  RemoveBindingResponse removeBindingResp;
  RpcWorkArea rpcWA;             // the reply, and before it the work posted to the bindings
  RpcAdminWA* next = nullptr;
  RpcAdminServer* adminServer = nullptr;  // set while a snapshot is taken
};

class RpcAdminServer : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 3001;
  // How long a snapshot may be paged after it was taken.
  static constexpr uint64_t SnapshotLifetimeMs = 2000;

  explicit RpcAdminServer(RpcServer* rs);
  // Serves procedures 1 to 3; any other is traced and rejected.
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;

  // Copies up to count records of snapshot from start on into response, with hasmore and
  // the next start when records remain. REQUIRES: 0 <= start < the snapshot's size.
  static void CopyNumConnections(QueryBindingsResponse* response,
                                 const QueryBindingsResponse& snapshot, int start, int count);

  bool iteratorInUse_ = false;   // a snapshot exists or is being taken
  bool iteratorValid_ = false;   // the snapshot is complete and may be paged
  QueryBindingsResponse bindingsIterator_;
  RpcAdminTimerWA timerWA_;
  RpcServer* rs_;

 private:
  void DoTraceLevelProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg);
  void QueryBindingsProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg);
  void RemoveBindingProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg);
  static CallbackFunc QueryBindingsProcDone;
  static CallbackFunc RemoveBindingProcDone;
  static CallbackFunc InvalidateQueryBindings;
  // Completion of every reply: releases the request record.
  static CallbackFunc ReplySent;
  static void Reply(RpcAdminWA* wa, const google::protobuf::MessageLite* response,
                    CallbackFunc* replySent);
};

}  // namespace qorv::fs
