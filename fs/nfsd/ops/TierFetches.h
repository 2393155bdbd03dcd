// The fetches of a purged cluster's stored bytes: a fragment from the file server that holds it
// (procedure 122 with the fragment's access token, failed transports and statuses 19 and 119
// retried on another replica), a fragment or the whole stored cluster through the volume's
// tiering gateway (procedure 4; status 11 resent on the same binding and failed transports on a
// binding looked up again, both after the Fibonacci back-off), the volume's tier from the
// gateway binding cache, and the waits of the cluster read's ladders through the retry-delay
// seam. Encrypted payloads are deciphered on a worker.
//
// REQUIRES: queue 3.
#pragma once

#include <cstdint>
#include <string>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/ops/TierClusterRead.h"

namespace qorv::fs {
struct OncRpcContext;
}

namespace qorv::fs::tier {

// What the fetches of a tiered read's cluster reads share, pointed to by ClusterReadWA::user;
// it outlives them.
struct FetchContext {
  OncRpcContext* ctx = nullptr;        // the NFS call (credentials, client address, trace id)
  NFSFileHandle* nfsHandle = nullptr;  // the call's handle: its container decides the gateway
  FidMsg chunkFid;
  uint64_t accessExpiry = 0;            // of the location reply's access tokens
  uint64_t locExpiry = 0;               // of the scan's location token
  const std::string* locToken = nullptr;
};

// The fetches above as a cluster read's operations.
const ClusterFetchOps* TierFetchOps();

}  // namespace qorv::fs::tier
