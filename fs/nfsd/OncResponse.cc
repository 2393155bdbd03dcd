/*
 * Hands out response slots and takes them back, delaying the return while resends still read a
 * slot. An owner's release during a lend only sets a mark, and the last returned lend then frees
 * the slot.
 */
#include "fs/nfsd/OncResponse.h"

#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/HandlePool.h"

namespace qorv::fs {

HandlePool<OncResponse> respHandles;

void* OncResponse::GetResult(uint32_t procedure) {
  const bool kept = (procedure >= 1 && procedure <= 5) || (procedure >= 7 && procedure <= 15) ||
                    procedure == 21;
  return kept ? &res_u : nullptr;
}

OncResponse* OncResponse::AllocObject(int) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == FSCpuQ);
  OncResponse* r = respHandles.GetBuffer();
  QORV_ASSERT(r != nullptr);
  return r;
}

void OncResponse::FreeObject(OncResponse* r) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == FSCpuQ);
  respHandles.FreeBuffer(r);
}

void ReleaseResponse(OncResponse* r) {
  if (r->lends_ != 0) {
    r->released_ = 1;
    return;
  }
  OncResponse::FreeObject(r);
}

void LendResponse(OncResponse* r) { ++r->lends_; }

void ReturnLentResponse(OncResponse* r) {
  QORV_ASSERT(r->lends_ > 0);
  if (--r->lends_ != 0 || r->released_ == 0) return;
  // Slots are reused as they were left, so a stale mark would let the next owner's first finished
  // resend free a response still in use.
  r->released_ = 0;
  OncResponse::FreeObject(r);
}

}  // namespace qorv::fs
