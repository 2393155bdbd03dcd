// The ONC programs that RPC server 0 hands to the NFS front, and the thread body of the further
// RPC servers.
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {

NFSProgram::NFSProgram() : RpcProgram(kProgramId) {}

// The procedure is read from the call header itself, not from the runtime's copy.
void NFSProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t len,
                                void* msg) {
  Shareway::AllocOncContextAndCall(binding, ctx, static_cast<uint8_t*>(msg), len, nullptr, -1);
}

NFSACLProgram::NFSACLProgram() : RpcProgram(kProgramId) {}

void NFSACLProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t,
                                   uint32_t len, void* msg) {
  Shareway::AllocOncContextAndCall(binding, ctx, static_cast<uint8_t*>(msg), len, nullptr, -1);
}

void* RunRpcThread(void* server) {
  static_cast<RpcServer*>(server)->Run(true);
  return nullptr;
}

}  // namespace qorv::fs
