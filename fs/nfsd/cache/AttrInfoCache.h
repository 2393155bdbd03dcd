// The lookup attribute caches: for two seconds after a directory listing with attributes,
// LOOKUP of its children and GETATTR of their handles are answered from the listing. One
// record sits in two caches at once: Shareway::fhAttrCache_ by child handle and
// Shareway::fhNameAttrCache_ by parent and name (2048 entries, 2 seconds each). A record is in
// both or in neither. Shareway::fhMtimeCache_ (2048, 300 seconds) holds, for files whose
// modification time the server itself just pushed, that time: attributes older than it are
// kept out of the two others. A record answers only callers with the uid and groups of the
// listing that made it: attributes seen with one user's rights are never shown to another.
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/common.pb.h"

namespace qorv::fs {

constexpr uint32_t AttrCacheSizeDef_ = 2048;
constexpr uint32_t MtimeCacheSizeDef_ = 2048;
constexpr uint32_t AttrCacheStaleSecs = 2;
constexpr uint32_t MtimeCacheStaleSecs = 300;
// Longest child name a record holds, and most groups of the listing's caller. Listings beyond
// either are not cached.
constexpr uint32_t MaxCachedNameLen = 255;
constexpr uint32_t MaxCachedGids = 64;

// Parent directory and child name; the name is borrowed (a record points it at its own copy).
struct LookupParams {
  NFSFileHandle parent_{};
  const char* childName_ = "";
  uint64_t childHash_ = 0;  // MurmurHash64A(name) XOR (parent cid << 32 | parent cinum)

  LookupParams() = default;
  LookupParams(const NFSFileHandle& parent, const char* name) { Set(parent, name); }
  void Set(const NFSFileHandle& parent, const char* name);
};

struct AttrInfo {
  NFSFileHandle child_{};  // key of fhAttrCache_
  AttrMsg childAttr_;
  LookupParams lParams_;   // key of fhNameAttrCache_
  char name_[MaxCachedNameLen + 1] = {};  // lParams_.childName_ points here
  // The caller of the listing that filled the record.
  uint32_t uid_ = 0;
  uint32_t numGids_ = 0;
  uint32_t gids_[MaxCachedGids] = {};

  // Whether creds names the caller of the listing (same uid, same groups in the same order).
  bool SameCaller(const CredentialsMsg& creds) const;
};

struct AttrMtime {
  NFSFileHandle child_{};  // the key
  FileTimeMsg mtime;
};

// A file time in 100-microsecond units: the order of modification times.
inline int64_t FileTimeOrder(const FileTimeMsg& t) {
  return static_cast<int64_t>(t.sec()) * 10000 + t.husec();
}

using FHAttrCache = LRU<const NFSFileHandle*, AttrInfo*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;
using FHNameAttrCache =
    LRU<const LookupParams*, AttrInfo*, KeyFn<PfhCnameHash>, KeyFn<PfhCnameEq>>;
using InvalidatedFHMtimeCache =
    LRU<const NFSFileHandle*, AttrMtime*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;

}  // namespace qorv::fs
