#pragma once
// Base class of every served program. A program is exported on an RpcServer under its number,
// together with the dispatch queue on which its calls run.
#include <atomic>
#include <cstdint>

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;

// Hands an incoming call to a program without going through a dispatch queue (the blocking
// facade of the monitor uses it).
using RpcProgramDispatchFunc = void(RpcBinding* binding, RpcCallContext* ctx);

class RpcProgram {
 public:
  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  RpcProgram(const RpcProgram&) = delete;
  RpcProgram& operator=(const RpcProgram&) = delete;
  virtual ~RpcProgram() = default;

  // Serves one call. The program must eventually answer it through the binding (SendReply,
  // SendONCReply, RejectCall) or release it (ReleaseResources). msg holds msgLen plain bytes.
  // The base is a fatal assertion: every served program overrides one of the two forms.
  virtual void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                              uint32_t msgLen, void* msg);
  // The form the facade's dispatch threads call when they run with an environment object.
  virtual void RequestArrived(void* env, RpcBinding* binding, RpcCallContext* ctx,
                              uint16_t procedureId, uint32_t msgLen, void* msg);
  // The queue on which a procedure runs: the queue given at export.
  virtual int CpuQ(uint16_t procedureId) { return cpuQ_; }

  uint32_t programId_;
  int32_t cpuQ_ = 0;                // set by ExportProgram
  // Chain within one bucket of the server's program table. Written before the program is
  // published at the bucket head and never changed afterwards.
  RpcProgram* next_ = nullptr;
  RpcProgramDispatchFunc* dispatchFunc_ = nullptr;
  // Calls are served only from peers on 127.0.0.0/8, or over a secure connection whose ticket
  // was validated; any other caller is refused and its connection closed. Set by the program
  // before it is exported (management, trace control, admin and monitor programs).
  bool loopbackOnly_ = false;
};

}  // namespace qorv::fs
