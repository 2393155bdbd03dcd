// What the operations' files share about their typed handles: the cast from the opaque
// callback argument, the result slot of the call's response, and the completion of a reply.
//
// REQUIRES: dispatch queue 3.
#pragma once

#include "fs/nfsd/BaseHandle.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs::ops {

template <class H>
H* As(void* handle) {
  return static_cast<H*>(static_cast<BaseHandle*>(handle));
}

inline NFS3Response& ResultOf(BaseHandle* h) { return h->oncCtx->nfsResp->res_u; }

// The completion of a reply: the context, then the handle.
template <class H>
void ReplySent(void* handle, int) {
  H* h = As<H>(handle);
  Shareway::FreeOncObject(h->oncCtx);
  H::FreeObject(h);
}

}  // namespace qorv::fs::ops
