// Registration with the location database and the heartbeat that follows it: one timer chain
// on the file-system queue (registration reply -> heartbeat step -> heartbeat reply -> ...),
// driven through two process-wide handles. Replies carry commands: re-registration and
// volume-cache invalidation are handled here, the virtual-IP commands go to the NFS monitor
// (program 32 on 127.0.0.1 at the monitor's port).
//
// REQUIRES: everything runs on queue 3.
#pragma once

#include <cstdint>

#include "fs/proto/vesk.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace qorv::fs {

class RpcBinding;
class RpcServer;

enum VESKRegState : uint8_t {
  NotRegistered = 0,
  Registered = 1,
  ReRegister = 2,          // the next heartbeat step sends a registration
  TryNextInVESKChain = 3,  // defined, never set
};

struct VESKRegInfo {
  VESKRegState state = NotRegistered;
  int numFailed_ = 0;       // consecutive heartbeats without a reply
  uint8_t veskIdx = 0;      // the node in use in the first cluster's holder
  RpcBinding* binding = nullptr;  // to that node; null until the first send
};

struct VESKRegHandle {
  vesk::FileServerRegisterRequest req;
  vesk::FileServerRegisterResponse resp;
  RpcWorkArea wa;
  uint8_t initialized = 0;
  // The parts filled once are in place; later sends refresh the time, aliases, statistics
  // and interval only.
  uint8_t ifsOnly = 0;
  VESKRegInfo regInfo;
};

struct VESKHbHandle {
  vesk::FileServerHeartbeatRequest req;
  vesk::FileServerHeartbeatResponse resp;
  // Its failedvips collect what the monitor could not configure, for the next heartbeat.
  vesk::FileServerHeartbeatRequest monResp;
  RpcWorkArea wa;
  GlobalDispatchWA gWA;  // the chain's timers
  VESKRegInfo* regInfo = nullptr;
};

extern VESKRegHandle veskRegHandle_;
extern VESKHbHandle veskHbHandle_;
// The port the monitor serves program 32 on ("-M"); commands are sent there.
extern uint16_t nfsMonPort_;

// Start-up: reads the identity, sets up the statistics block and sends the first
// registration. 0 when it was started; -1 when the identity files cannot be read or no
// statistics area can be had (nothing sent, no timer).
int RegisterWithVESK(RpcServer* rpcserver, uint16_t thisPort, bool sendStats);
// Builds and sends the registration (also the re-registration of the heartbeat step).
void RegisterWithVESK(void* handle, int err);
void RegisterResponseCallback(void* handle, int err);

// The heartbeat step (timers) and its reply.
void HeartBeatWithVESK(void* handle, int err);
void HeartBeatRespCallback(void* handle, int err);

// Handles size commands of a reply that came on binding; with sendRespToVESK the monitor's
// failed virtual IPs ride the next heartbeat.
void FwdMsgToNFSMon(int size, RpcBinding* binding, bool sendRespToVESK,
                    const google::protobuf::RepeatedPtrField<vesk::FileServerCommand>& cmds);
void NFSMonResponseCallback(void* handle, int err);
// Asks the monitor to give up every virtual IP: without a completion, or with cb(cbarg, 0)
// once the monitor answered (whatever the outcome).
void DropAllvIPs(RpcBinding* binding);
void DropAllvIPs(CallbackFunc* cb, void* cbarg);
void DropAllvIPsDone(void* handle, int err);
// The volume-cache invalidation of a VOLUME_PROPERTIES command.
void VolCacheInvalidate(RpcBinding* binding, const vesk::FileServerCommand& cmd);

// The heartbeat period as waited (the test seam may shorten it).
uint32_t HeartbeatWaitMillis(uint32_t ms);

}  // namespace qorv::fs
