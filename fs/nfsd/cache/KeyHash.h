// The key hash and equality functions of every NFS cache and table. A key's bucket depends on
// them, and StrHash also makes the export ids that file handles carry (clients keep those), so
// each must compute exactly what it does here.
//
// The templates take a function as a type (KeyFn<StrHash>), so each call is direct and inlined
// rather than made through a pointer.
#pragma once

#include <cstdint>
#include <cstring>

#include "fs/nfsd/NFSFileHandle.h"

namespace qorv::fs {

struct OncKey;
struct FidMapReq;
struct VolKey;
struct LookupParams;
struct FileOffset;

template <auto Fn>
struct KeyFn {
  template <class... A>
  auto operator()(const A&... a) const {
    return Fn(a...);
  }
};

// The seed of every MurmurHash64A of a key.
constexpr uint64_t kKeyHashSeed = 0x7fffffff;

// MurmurHash64A of the string's bytes (seed 0x7fffffff), then shuffled: the low 8 bits are
// cleared, the top byte becomes the top byte XOR the bottom byte, and 0 becomes 1.
// REQUIRES: s is NUL-terminated and shorter than 2^31 bytes (the hash counts its length as a
// signed 32-bit number).
uint64_t StrHash(const char* s);
inline bool StrEq(const char* a, const char* b) { return strcmp(a, b) == 0; }

// The low 32 bits of StrHash of the export's key text (a multiple of 256).
inline uint32_t ExportIdOf(const char* keyText) {
  return static_cast<uint32_t>(StrHash(keyText));
}

inline uint64_t Uint32Hash(uint32_t v) { return v; }
inline bool Uint32eq(uint32_t a, uint32_t b) { return a == b; }
inline uint64_t Uint64Hash(uint64_t v) { return v; }
inline bool Uint64eq(uint64_t a, uint64_t b) { return a == b; }
inline uint64_t Uint32PtrHash(const uint32_t* v) { return *v; }
inline bool Uint32PtrEq(const uint32_t* a, const uint32_t* b) { return *a == *b; }
inline uint64_t Uint64PtrHash(const uint64_t* v) { return *v; }
inline bool Uint64PtrEq(const uint64_t* a, const uint64_t* b) { return *a == *b; }

// Handles: the flags byte and the unused leading bytes never take part.
// Container level (the partial handle): cluster id and container id.
inline uint64_t NFSHandlePartialHash(const NFSFileHandle* fh) {
  return uint64_t{fh->clusterID} << 32 | fh->cid;
}
inline bool NFSHandlePartialEq(const NFSFileHandle* a, const NFSFileHandle* b) {
  return a->clusterID == b->clusterID && a->cid == b->cid;
}
// One object: hashed by container and inode, equal in all four identifying fields.
inline uint64_t NFSHandleHash(const NFSFileHandle* fh) {
  return uint64_t{fh->cid} << 32 | fh->cinum;
}
inline bool NFSHandleEq(const NFSFileHandle* a, const NFSFileHandle* b) {
  return a->clusterID == b->clusterID && a->cid == b->cid && a->cinum == b->cinum &&
         a->uniq == b->uniq;
}

// The chunk-fid request: its handle's cluster id and inode; same file, first chunk and count.
uint64_t FidMapReqHash(const FidMapReq* r);
bool FidMapReqEq(const FidMapReq* a, const FidMapReq* b);

// The duplicate-request key: hashed by transaction id, equal in every field.
uint64_t OncKeyHash(const OncKey* k);
bool OncKeyCompare(const OncKey* a, const OncKey* b);

// The volume key: StrHash of the volume name; VolKey::VolKeyEquals.
uint64_t VolKeyHash(const VolKey* k);
bool VolKeyCompare(const VolKey* a, const VolKey* b);

// Parent and child name: the hash computed with the key; same parent object and same name.
uint64_t PfhCnameHash(const LookupParams* p);
bool PfhCnameEq(const LookupParams* a, const LookupParams* b);

// The token key: (cid << 32 | cinum) + offset + uid, modulo 2^64; same file, offset and user.
uint64_t FileOffsetHash(const FileOffset* k);
bool FileOffsetEq(const FileOffset* a, const FileOffset* b);

}  // namespace qorv::fs
