// The group-list cache: a user's full list of groups, by user id, for the callers whose
// AUTH_UNIX credential carries too few of them. The cache owns its lists.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"

namespace qorv::fs {

// One user's groups; the cache's key points at uid.
struct GidsListType {
  GidsListType() = default;
  GidsListType(const GidsListType&) = delete;
  GidsListType& operator=(const GidsListType&) = delete;
  ~GidsListType() { delete[] gids; }

  uint32_t uid = 0;
  uint32_t gidCount = 0;
  uint32_t* gids = nullptr;  // owned
};

using UidGidCache = LRU<const uint32_t*, GidsListType*, KeyFn<Uint32PtrHash>, KeyFn<Uint32PtrEq>>;
constexpr uint32_t UidGidTabSize = 128;
constexpr uint32_t DefaultUidGidCacheRefreshSecs = 3600;

}  // namespace qorv::fs
