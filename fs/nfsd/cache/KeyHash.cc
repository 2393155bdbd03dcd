/*
 * Computes hashes and equality for the keys that are structures or strings. Each hash uses only
 * fields that its equality also compares, or a value stored with the key, so a hash may be coarser
 * than the equality: differing keys can share a bucket and are told apart there.
 */
#include "fs/nfsd/cache/KeyHash.h"

#include "fs/common/util/guid.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/cache/AttrInfoCache.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileOffset.h"
#include "fs/nfsd/cache/VolKey.h"

namespace qorv::fs {

uint64_t StrHash(const char* s) {
  const uint64_t h = MurmurHash64A(s, strlen(s), kKeyHashSeed);
  // A hash of 0x12000000000000ff gives 0xed00000000000000, since 0x12 ^ 0xff is 0xed.
  const uint64_t r = (h & ~uint64_t{0xff}) ^ (h << 56);
  return r != 0 ? r : 1;
}

// Requests for different chunks of one file land in the same bucket.
uint64_t FidMapReqHash(const FidMapReq* r) {
  return uint64_t{r->handle.clusterID} << 32 | r->handle.cinum;
}

bool FidMapReqEq(const FidMapReq* a, const FidMapReq* b) {
  return NFSHandleEq(&a->handle, &b->handle) && a->chunkindex == b->chunkindex &&
         a->nchunks == b->nchunks;
}

uint64_t OncKeyHash(const OncKey* k) { return k->xid_; }

bool OncKeyCompare(const OncKey* a, const OncKey* b) {
  return a->xid_ == b->xid_ && a->host_ == b->host_ && a->port_ == b->port_ &&
         a->proc_ == b->proc_;
}

uint64_t VolKey::VolKeyHash() const { return StrHash(volname_); }

bool VolKey::VolKeyEquals(const VolKey& other) const {
  if (clusterID_ != other.clusterID_ || mirror_ != other.mirror_ ||
      !StrEq(volname_, other.volname_)) {
    return false;
  }
  // Two null source names, or one shared pointer, match without strcmp, which must not be given
  // null.
  if (srcClusterName_ == other.srcClusterName_) return true;
  if (srcClusterName_ == nullptr || other.srcClusterName_ == nullptr) return false;
  return StrEq(srcClusterName_, other.srcClusterName_);
}

uint64_t VolKeyHash(const VolKey* k) { return k->VolKeyHash(); }
bool VolKeyCompare(const VolKey* a, const VolKey* b) { return a->VolKeyEquals(*b); }

// Whoever builds the key must have set childHash_ consistently for equal names.
uint64_t PfhCnameHash(const LookupParams* p) { return p->childHash_; }

bool PfhCnameEq(const LookupParams* a, const LookupParams* b) {
  return NFSHandleEq(&a->parent_, &b->parent_) && StrEq(a->childName_, b->childName_);
}

// cid 1, cinum 2, offset 64 and uid 5 give 0x100000000 + 71.
uint64_t FileOffsetHash(const FileOffset* k) {
  return (uint64_t{k->fh.cid} << 32 | k->fh.cinum) + k->offset + k->uid;
}

bool FileOffsetEq(const FileOffset* a, const FileOffset* b) {
  return NFSHandleEq(&a->fh, &b->fh) && a->offset == b->offset && a->uid == b->uid;
}

}  // namespace qorv::fs
