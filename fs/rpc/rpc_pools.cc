#include "fs/rpc/rpc_pools.h"

#include <atomic>
#include <mutex>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/secure_server.h"

namespace qorv::fs {

ISlab<ConnectionWA>* availConnectionWASlab[4] = {};
ISlab<AuthenticationWA>* authenticationWASlab[4] = {};
ISlab<ScratchSpace>* availScratchSpace[4] = {};
ISlab<SessionKeyHolder>* sessionKeyHolderSlab[4] = {};
ISlab<RefreshTicketWA>* refreshTicketWASlab[4] = {};

namespace {

// Creating an ISlab is rare (once per server index); a lock keeps two RPC threads of one
// index from creating it twice.
std::mutex g_slabInitMtx;
// Set once the RPC thread of (instance, server) has made its slabs; read by other threads.
std::atomic<bool> g_slabsReady[GlobalDispatch::kMaxInstances][4];

template <typename T>
bool Ensure(ISlab<T>*& pool, const char* typeName, int iid) {
  bool created = false;
  if (pool == nullptr) {
    pool = new ISlab<T>(typeName, RpcBinding::numInstances_);
    created = true;
  }
  pool->EnsureSlab(iid);
  return created;
}

// The authentication and ticket-refresh slabs keep as many free records as records of their
// fixed sizes fill 1 MiB (297 and 300), whatever this build's records measure.
constexpr int kAuthenticationWASize = 3520;
constexpr int kRefreshTicketWASize = 3488;

template <typename T>
void EnsureSized(ISlab<T>*& pool, const char* typeName, int iid, int objSize) {
  Ensure(pool, typeName, iid);
  pool->islabs_[iid]->SetSize(objSize);
}

template <typename T>
Slab<T>* MySlab(ISlab<T>* const* pools, int serverId) {
  ISlab<T>* pool = pools[serverId];
  QORV_ASSERT(pool != nullptr);
  Slab<T>* s = pool->islabs_[GlobalDispatch::GetMyInstanceId()];
  QORV_ASSERT(s != nullptr);
  return s;
}

bool OnRpcThreadOf(int serverId) {
  return GlobalDispatch::GetMyQid() == GlobalDispatch::GetRPCQid(serverId);
}

}  // namespace

void RpcSlabInit(int serverId) {
  std::lock_guard<std::mutex> lock(g_slabInitMtx);
  const int iid = GlobalDispatch::GetMyInstanceId();
  SecureServer::SlabInit(iid, serverId);
  Ensure(availConnectionWASlab[serverId], "RpcConnectionWA", iid);
  EnsureSized(authenticationWASlab[serverId], "AuthenticationWA", iid, kAuthenticationWASize);
  Ensure(availScratchSpace[serverId], "ScratchSpace", iid);
  Ensure(sessionKeyHolderSlab[serverId], "SessionKeyHolder", iid);
  // Every server's bindings take part in a ticket refresh, so each has the pool.
  EnsureSized(refreshTicketWASlab[serverId], "RefreshTicketWA", iid, kRefreshTicketWASize);
  g_slabsReady[iid][serverId].store(true, std::memory_order_release);
}

bool RpcSlabsReady(int iid, int serverId) {
  return g_slabsReady[iid][serverId].load(std::memory_order_acquire);
}

ConnectionWA* AllocConnectionWA(int serverId) {
  return MySlab(availConnectionWASlab, serverId)->Alloc();
}
void FreeConnectionWA(ConnectionWA* w, int serverId) {
  MySlab(availConnectionWASlab, serverId)->Free(w);
}
SessionKeyHolder* AllocSessionKeyHolder(int serverId) {
  SessionKeyHolder* h = MySlab(sessionKeyHolderSlab, serverId)->Alloc();
  *h = SessionKeyHolder{};
  return h;
}
void FreeSessionKeyHolder(SessionKeyHolder* h, int serverId) {
  MySlab(sessionKeyHolderSlab, serverId)->Free(h);
}

AuthenticationWA* AllocAuthenticationWA(int serverId) {
  return MySlab(authenticationWASlab, serverId)->Alloc();
}
void FreeAuthenticationWA(AuthenticationWA* w, int serverId) {
  MySlab(authenticationWASlab, serverId)->Free(w);
}
RefreshTicketWA* AllocRefreshTicketWA(int serverId) {
  return MySlab(refreshTicketWASlab, serverId)->Alloc();
}
void FreeRefreshTicketWA(RefreshTicketWA* w, int serverId) {
  MySlab(refreshTicketWASlab, serverId)->Free(w);
}

ScratchSpace* RpcBinding::AllocScratchSpace(int size, int serverId) {
  // Only the owning RPC thread may use its slab; any other caller gets a buffer of its own.
  if (size > kPooledScratchSize || !OnRpcThreadOf(serverId) ||
      availScratchSpace[serverId] == nullptr ||
      availScratchSpace[serverId]->islabs_[GlobalDispatch::GetMyInstanceId()] == nullptr) {
    auto* s = new ScratchSpace();
    s->sz = size > kPooledScratchSize ? size : kPooledScratchSize + 1;
    s->buf = new uint8_t[s->sz];
    return s;
  }
  ScratchSpace* s = MySlab(availScratchSpace, serverId)->Alloc();
  if (s->buf == nullptr) {
    s->buf = new uint8_t[kPooledScratchSize];
    s->sz = kPooledScratchSize;
  }
  return s;
}

void RpcBinding::ReleaseScratchSpace(ScratchSpace* s, int serverId) {
  if (s->sz > kPooledScratchSize) {
    delete[] s->buf;
    delete s;
    return;
  }
  Slab<ScratchSpace>* slab = MySlab(availScratchSpace, serverId);
  if (slab->availCount() >= slab->maxFreeCount()) {
    // Free destroys the record; its buffer goes with it.
    delete[] s->buf;
    s->buf = nullptr;
  }
  slab->Free(s);
}

}  // namespace qorv::fs
