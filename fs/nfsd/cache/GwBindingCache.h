// The tiering gateway that serves a volume: its binding, whether the volume's tier is
// erasure-coded and its stripe depth, cached per (cluster, volume) for an hour in
// Shareway::gwBindingCache_. A miss asks the location database (procedure 260) and keeps
// asking, node after node, until it gets an answer; a failed answer is never cached.
//
// REQUIRES: dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/BaseHandle.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/vesk.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace qorv::fs {

class RpcBinding;
struct Export;

// The cached answer. The cache's key points at hash, so key and value live and die together.
struct GwBindingInfo {
  bool isEc = false;             // the volume's tier is erasure-coded
  uint64_t ecStripeDepthMB = 0;  // its stripe depth in MiB
  RpcBinding* gwBinding = nullptr;  // never freed (bindings live for the process)
  uint64_t hash = 0;             // clusterID << 32 | volume id
};

using VolGwCache =
    LRU<const uint64_t*, GwBindingInfo*, KeyFn<Uint64PtrHash>, KeyFn<Uint64PtrEq>>;
constexpr uint32_t VolGWTabSize_ = 8192;
constexpr uint32_t VolGWCacheRefreshSecs = 3600;

// One location-database request of a fill, embedded in its caller's work area. It holds one
// reference on the export of the handle's cluster while it runs.
struct FillGwWA {
  const NFSFileHandle* fh = nullptr;
  uint32_t volId = 0;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  RpcWorkArea rpcWA;
  GlobalDispatchWA gWA;  // the retry timer
  Export* exp = nullptr;  // counted
  uint16_t numIps = 0;
  uint32_t veskIPs[MaxVeskIps] = {};
  uint16_t veskPort = 0;
  uint8_t veskIdx = 0;   // the node in use in the cluster's holder
  uint8_t numTried = 0;  // nodes moved on to
  vesk::VolumeTierGatewayRequest volGwReq;
  vesk::VolumeTierGatewayResponse volGwResp;
};

// One resolution of Shareway::GetGWInfo, embedded in the caller's work area. Each output
// pointer may be null: that output is not wanted.
struct GetGatewayWA {
  FillGwWA fillGwWA;
  NFSFileHandle* fh = nullptr;
  uint32_t volId = 0;
  uint32_t* retVolId = nullptr;
  BaseHandle* bh = nullptr;
  RpcBinding** binding = nullptr;
  bool* isEc = nullptr;
  uint64_t* stripeDepth = nullptr;
  CredentialsMsg* creds = nullptr;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  bool credsUpdated = false;  // the binding acquisition ran for this resolution
};

class GwBinding {
 public:
  // Delays between location-database requests of one fill, before the retry-delay seam.
  static constexpr uint32_t kNextNodeDelayMs = 1000;  // until every node was tried once
  static constexpr uint32_t kRetryDelayMs = 3000;

  // An empty cache; null when memory is short.
  static GwBinding* Create();
  // Frees every cached value (the bindings stay).
  ~GwBinding();
  GwBinding(const GwBinding&) = delete;
  GwBinding& operator=(const GwBinding&) = delete;

  // The cached answer for the handle's cluster and volId, or null (absent or older than an
  // hour). The value stays the cache's.
  GwBindingInfo* GetGWInfo(const NFSFileHandle* fh, uint32_t volId);
  // Asks the location database for the gateway of volId and caches the answer; then
  // cb(cbarg, 0 or error), never before this returns. wa must live until then.
  void FillGW(const NFSFileHandle* fh, uint32_t volId, CallbackFunc* cb, void* cbarg,
              FillGwWA* wa);

  static uint64_t Key(uint32_t clusterID, uint32_t volId) {
    return (static_cast<uint64_t>(clusterID) << 32) | volId;
  }

  VolGwCache* volGwCache = nullptr;

 private:
  GwBinding() = default;
  static void GWLookup(void* wa, int err);
  static void GWLookupDone(void* wa, int err);
  void FinishFillGW(FillGwWA* w, int err);
};

}  // namespace qorv::fs
