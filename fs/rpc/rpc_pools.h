#pragma once
// The slab pools of the RPC runtime, one ISlab per RPC server index. Each RPC thread creates
// its instance's slabs when it starts; every allocation and return then happens on that
// thread.
#include "fs/rpc/rpc_binding.h"
#include "fs/server/common/slab.h"

namespace qorv::fs {

extern ISlab<ConnectionWA>* availConnectionWASlab[4];
extern ISlab<AuthenticationWA>* authenticationWASlab[4];
extern ISlab<ScratchSpace>* availScratchSpace[4];
extern ISlab<SessionKeyHolder>* sessionKeyHolderSlab[4];
extern ISlab<RefreshTicketWA>* refreshTicketWASlab[4];

// Scratch buffers up to this size are pooled; larger ones are made and freed each time.
constexpr int kPooledScratchSize = 2048;

// Creates the slabs of (serverId, the calling thread's instance); a second call creates
// nothing. Called by each RPC thread when it starts, on that thread.
void RpcSlabInit(int serverId);
// Whether the RPC thread of (iid, serverId) has started and made its slabs. Any thread.
bool RpcSlabsReady(int iid, int serverId);

// The calling thread's slab of a pool for serverId. REQUIRES: the caller is the RPC thread of
// serverId of its instance and RpcSlabInit ran there.
ConnectionWA* AllocConnectionWA(int serverId);
void FreeConnectionWA(ConnectionWA* w, int serverId);
SessionKeyHolder* AllocSessionKeyHolder(int serverId);
void FreeSessionKeyHolder(SessionKeyHolder* h, int serverId);
AuthenticationWA* AllocAuthenticationWA(int serverId);
void FreeAuthenticationWA(AuthenticationWA* w, int serverId);
RefreshTicketWA* AllocRefreshTicketWA(int serverId);
void FreeRefreshTicketWA(RefreshTicketWA* w, int serverId);

}  // namespace qorv::fs
