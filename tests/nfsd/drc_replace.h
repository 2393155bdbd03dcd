// Tests: the server's duplicate-request cache replaced by a new one of the given size, lifetime
// and minimum-pop fraction; the responses the old one kept go back to their pool.
// REQUIRES: queue 3.
#pragma once

#include "fs/nfsd/DrCache.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs::test {

inline void ReplaceDrCache(uint32_t size, uint32_t staleSecs, float minPopFraction) {
  DrCache* old = shareway_->drCache_;
  HashTableIterator it;
  old->InitIterator(&it);
  const OncKey* k = nullptr;
  OncResponse* v = nullptr;
  while (old->GetNextKeyValue(&it, &k, &v)) {
    if (v != nullptr) ReleaseResponse(v);
  }
  delete old;
  shareway_->drCache_ = CreateDrCache(size, staleSecs, minPopFraction);
}

}  // namespace qorv::fs::test
