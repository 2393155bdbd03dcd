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

}  // namespace qorv::fs
