/*
 * Registers each new slab at the head of its creating thread's list and derives its free-object
 * limit.
 */
#include "fs/server/common/slab.h"

namespace qorv::fs {

BaseSlab* BaseSlab::slabHead[MaxInstances][MaxQueues] = {};

BaseSlab::BaseSlab(const char* name, int objSize) {
  iid_ = static_cast<int16_t>(GlobalDispatch::GetMyInstanceId());
  qid_ = static_cast<int16_t>(GlobalDispatch::GetMyQid());
  next_ = slabHead[iid_][qid_];
  slabHead[iid_][qid_] = this;
  SetSize(objSize);
  std::snprintf(objName_, sizeof objName_, "%s", name);
}

void BaseSlab::SetSize(int size) {
  QORV_ASSERT(size);
  objSize_ = size;
  // 4096-byte objects give 256; above 1 MiB the limit is 0.
  maxFreeCount_ = DefaultMaxFreeSize / size;
}

}  // namespace qorv::fs
