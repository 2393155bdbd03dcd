// The cluster requests of tiered reads: the scan of a chunk's clusters (file-server procedure
// 129, failed transports and statuses 19 and 119 retried on another replica), the locations
// and access tokens of a scan's purged clusters (tiering-gateway procedure 2, through the
// volume's gateway binding; status 11 resent on the same binding and failed transports on a
// binding looked up again, both after the Fibonacci back-off) and the advice to the file
// server of a fragment file (procedure 126); and the fid-map request (procedure 6) of a
// read-ahead that runs into the next chunk.
//
// REQUIRES: queue 3.
#pragma once

#include <cstdint>

#include "fs/nfsd/cache/TokenCache.h"

namespace qorv::fs::tier {

// The back-off before the n-th resend of a location request (n from 1): FibbonacciNum(n)
// seconds, through the retry-delay seam.
uint32_t LocationBackoffMillis(uint32_t n);

// The fids of the ten chunks from nextChunk of file (the NFS handle) into *out: done(arg, 0)
// with the reply, or done(arg, code) with its definite status or an internal code. Failed
// transports and statuses 19 and 119 are sent again on another replica.
void FetchChunkFids(OncRpcContext* c, const NFSFileHandle* file, uint64_t nextChunk,
                    GetFidMapResponse* out, CallbackFunc* done, void* arg);

// The fill requests of the token cache, made with the requests above.
TierFillOps ClusterFillOps();

}  // namespace qorv::fs::tier
