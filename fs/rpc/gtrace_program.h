#pragma once
// The trace-control program (777): lets an operator's tool print, read back, resize, reset and
// steer the process's trace ring and the per-module trace levels. Served on the queue given at
// export (the NFS work queue in the server); every ring operation takes the ring's own mutex,
// so the workers may keep writing meanwhile.
#include <cstdint>

#include "fs/proto/gtrace.pb.h"
#include "fs/rpc/rpc_program.h"
#include "fs/rpc/rpc_work_area.h"

namespace qorv::fs {

class GTraceProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 777;
  // Sizes of setSize are in KiB and must stay below this.
  static constexpr uint32_t MaxSizeKiB = 2097152;
  // The most text one print returns.
  static constexpr uint32_t MaxPrintBytes = 65536;

  // One request, from its arrival until its reply has been sent.
  struct GTraceWA {
    GTraceResponse reply;
    RpcWorkArea rpcwa;
  };

  GTraceProgram();
  // Answers every call exactly once: procedure 1 with a GTraceResponse, any other with a
  // rejection.
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
  void RequestArrived(void* env, RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;

  // Completion of a reply: releases what the reply's work area holds and the record.
  static CallbackFunc GTraceReplySent;
};

}  // namespace qorv::fs
