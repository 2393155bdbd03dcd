#pragma once
// What the RPC runtime relies on from the NFS server process: the programs it serves, the
// handler of the MOUNT datagram socket, the body of the further RPC threads and the end of a
// ticket refresh. Declared here once; the bodies come with the NFS server.
#include "fs/rpc/rpc_program.h"

namespace qorv::fs {

// Programs of the NFS server, exported on RPC server 0 with queue 3 and no dispatch function.
// Each answers every call it receives through the binding.
class NFSProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 100003;
  NFSProgram();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
};

class NFSACLProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 100227;
  NFSACLProgram();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
};

class MountProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 100005;
  MountProgram();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
};

class NFSMgmtProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 31;
  NFSMgmtProgram();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
};

// The monitor program of the monitor process, exported through the blocking facade.
class NFSMonProgram : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 32;
  NFSMonProgram();
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
};

// The extra-descriptor handler of the MOUNT UDP socket: posts the datagram's handling to
// queue 3 and returns 0 so that the socket stays registered.
int UDPMessageCallback(int fd);

// Thread body of RPC servers 1 to N-1: runs RpcServer::Run(true) on the server given.
void* RunRpcThread(void* server);

// End of RpcBinding::RefreshTicketOnAllBinding, called once on the RPC thread with the
// UpdateAllBindingWA (which it frees) and the error of the last refresh that failed for good.
void NfsRefreshTicketCB(void* arg, int err);

}  // namespace qorv::fs
