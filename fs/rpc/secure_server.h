#pragma once
// The security program (4001): the server side of connection authentication. Procedure 1
// checks the ticket a new connection came with, answers the client's challenge and hands out
// the binding's session key; procedure 2 takes a renewed ticket on an authenticated
// connection. Each RPC server exports one; its calls run on that server's RPC thread, which
// owns the bindings they change, so nothing here is locked.
#include <sys/types.h>

#include <cstdint>

#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_program.h"
#include "fs/rpc/rpc_work_area.h"
#include "fs/server/common/slab.h"

namespace qorv::fs {

class RpcBinding;
class RpcServer;
class SecureServer;
struct RpcCallContext;

// The record of one call of the security program, from its arrival until its reply is sent.
struct SecureServerWA {
  WADebugInfo dbgInfo;
  AuthenticationReq request;
  AuthenticationResp response;
  RefreshTicketReq refreshReq;
  RefreshTicketResp refreshResp;
  RpcWorkArea rpcWA;  // sends the reply
  RpcBinding* r = nullptr;
  RpcCallContext* ctx = nullptr;
  SecureServerWA* next = nullptr;  // pool link
  SecureServer* ss = nullptr;
  RpcServer* rs = nullptr;
  int iid = 0;
};

class SecureServer : public RpcProgram {
 public:
  static constexpr uint32_t kProgramId = 4001;

  SecureServer(RpcServer* rs, int iid);

  // Procedures 1 and 2; any other is rejected with reason 2.
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, void* msg) override;
  void RespondToChallenge(SecureServerWA* wa, uint32_t msgLen, void* msg);
  void RefreshTicket(SecureServerWA* wa, uint32_t msgLen, void* msg);
  // Records a copy of ticket and the peer's permissions on the binding: 0, or 22 when the
  // ticket's user is refused.
  int ValidateTicket(SecureServerWA* wa, const Ticket* ticket);
  // Returns the record to its pool; the reply-sent callback of both procedures.
  static CallbackFunc ResponseToChallengeSent;
  // Creates the record pool of (iid, serverId) once, on that server's RPC thread.
  static void SlabInit(int iid, int serverId);
  // The process's real user id, read once.
  static uid_t MyUid();

  RpcServer* rs_;
  int iid_;

 private:
  static ISlab<SecureServerWA>* slab_[4];
};

}  // namespace qorv::fs
