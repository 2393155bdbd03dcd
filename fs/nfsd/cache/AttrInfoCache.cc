/*
 * Keeps the attribute records of directory listings in two caches at once, by child handle and by
 * parent plus name, and the modification times that decide which attributes may enter.
 * CacheAttrInfo fills a pooled record and puts it in both caches; CheckAttrInfoCache finds it by
 * either key and compares the caller. Whatever leaves one cache is taken out of the other before
 * it returns to the pool, because both keys point into the record itself.
 */
#include "fs/nfsd/cache/AttrInfoCache.h"

#include <cstring>

#include "fs/common/util/guid.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

namespace {

// Removes aInfo from the other cache under its own key there. The two caches hold the same
// records, so anything else found is a broken invariant.
template <class Cache, class Key>
void DropFromOther(Cache* other, Key key, AttrInfo* aInfo) {
  // The key usually lies inside aInfo, so the record may go back to the pool only after this call.
  AttrInfo* bInfo = other->Remove(key);
  QORV_ASSERT(aInfo == bInfo);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

void LookupParams::Set(const NFSFileHandle& parent, const char* name) {
  parent_ = parent;
  childName_ = name;
  // The parent's cid fills the upper half and its cinum the lower: cid 2 and cinum 5 give
  // 0x200000005, which is XORed into the name's hash.
  childHash_ = MurmurHash64A(name, strlen(name), kKeyHashSeed) ^
               (uint64_t{parent.cid} << 32 | parent.cinum);
}

bool AttrInfo::SameCaller(const CredentialsMsg& creds) const {
  // Comparing the group counts first keeps the loop within both lists.
  if (creds.uid() != uid_ || static_cast<uint32_t>(creds.gids_size()) != numGids_) return false;
  for (uint32_t i = 0; i < numGids_; ++i) {
    if (creds.gids(static_cast<int>(i)) != gids_[i]) return false;
  }
  return true;
}

void Shareway::FreeAttrInfo(AttrInfo* a) { attrInfos_.Give(a); }

// Decides whether attributes with time t may be cached. With a recorded time of 10:00, attributes
// from 09:59 are refused; those from 10:00 or later are admitted and retire the time record, since
// the cluster has caught up with it.
bool Shareway::AdmitOverMtimeRecord(const NFSFileHandle* child, const FileTimeMsg& t) {
  AttrMtime* m = fhMtimeCache_->Get(child);
  if (m == nullptr) return true;
  if (FileTimeOrder(t) < FileTimeOrder(m->mtime)) return false;
  fhMtimeCache_->Remove(child);
  attrMtimes_.Give(m);
  return true;
}

void Shareway::CacheAttrInfo(const NFSFileHandle* parent, const AttrMsg*, const ReaddirEnt& ent,
                             const CredentialsMsg& creds) {
  const std::string& name = ent.name();
  if (IsDotName(name)) return;
  // A record holds its name and its caller inline; a listing beyond either is not cached (a
  // name with a NUL could never be asked for either).
  if (name.size() > MaxCachedNameLen || memchr(name.data(), 0, name.size()) != nullptr ||
      static_cast<uint32_t>(creds.gids_size()) > MaxCachedGids) {
    return;
  }
  AttrInfo* rec = attrInfos_.Take();
  if (rec == nullptr) return;
  if (ent.has_attr()) {
    rec->childAttr_.CopyFrom(ent.attr());
  } else {
    rec->childAttr_.Clear();
  }
  memcpy(rec->name_, name.data(), name.size());
  rec->name_[name.size()] = '\0';
  // The key must be built from the record's own copy of the name, as the listing entry does not
  // live as long as the record.
  rec->lParams_.Set(*parent, rec->name_);
  const uint8_t flags = ent.has_attr() && ent.attr().type() == FTKvstore ? F_QorvTable : 0;
  MakeFileHandle(ent.node(), parent->clusterID, &rec->child_, flags);
  rec->uid_ = creds.uid();
  rec->numGids_ = static_cast<uint32_t>(creds.gids_size());
  for (uint32_t i = 0; i < rec->numGids_; ++i) rec->gids_[i] = creds.gids(static_cast<int>(i));

  // Checked before either Put, so a refused record is in no cache and can simply be given back.
  if (!AdmitOverMtimeRecord(&rec->child_, rec->childAttr_.mtime())) {
    FreeAttrInfo(rec);
    return;
  }
  // A record pushed out here is still listed by name; it must leave that cache too before its
  // memory is reused.
  if (AttrInfo* d = fhAttrCache_->Put(&rec->child_, rec)) {
    DropFromOther(fhNameAttrCache_, &d->lParams_, d);
    FreeAttrInfo(d);
  }
  // This displaces, for example, a record of the same name that led to a different child handle.
  if (AttrInfo* d = fhNameAttrCache_->Put(&rec->lParams_, rec)) {
    DropFromOther(fhAttrCache_, &d->child_, d);
    FreeAttrInfo(d);
  }
}

// A child handle takes precedence over parent and name. The returned record still belongs to the
// caches.
AttrInfo* Shareway::CheckAttrInfoCache(const NFSFileHandle* parent, const char* name,
                                       const NFSFileHandle* child, const CredentialsMsg& creds) {
  AttrInfo* rec = nullptr;
  if (child != nullptr) {
    if (fhMtimeCache_->Get(child) != nullptr) return nullptr;
    rec = fhAttrCache_->Get(child);
  } else {
    if (parent == nullptr || name == nullptr) return nullptr;
    const LookupParams key(*parent, name);
    rec = fhNameAttrCache_->Get(&key);
  }
  // A different caller gets a miss, and the record stays for the one whose listing made it.
  return rec != nullptr && rec->SameCaller(creds) ? rec : nullptr;
}

void Shareway::UpdateCachedAttr(const NFSFileHandle* child, const AttrMsg& attr) {
  if (child == nullptr) return;
  if (!AdmitOverMtimeRecord(child, attr.mtime())) return;
  if (AttrInfo* rec = fhAttrCache_->Get(child)) rec->childAttr_.CopyFrom(attr);
}

void Shareway::CacheAttrMtime(const NFSFileHandle* child, const AttrMtime& mtime) {
  if (child == nullptr) return;
  AttrMtime* cur = fhMtimeCache_->Get(child);
  if (cur != nullptr && FileTimeOrder(mtime.mtime) < FileTimeOrder(cur->mtime)) {
    cur->mtime.CopyFrom(mtime.mtime);
    return;
  }
  AttrMtime* rec = attrMtimes_.Take();
  // With the pool empty the time is not recorded, and an existing record stays as it is.
  if (rec == nullptr) return;
  rec->child_ = *child;
  rec->mtime.CopyFrom(mtime.mtime);
  if (AttrMtime* old = fhMtimeCache_->Put(&rec->child_, rec)) attrMtimes_.Give(old);
}

void Shareway::RemoveCachedAttrInfo(const NFSFileHandle* parent, const char* name,
                                    const NFSFileHandle* child) {
  AttrInfo* aInfo = nullptr;
  if (child != nullptr) {
    aInfo = fhAttrCache_->Remove(child);
    if (aInfo == nullptr) return;
    // The name key is read from the removed record, as the caller may have given only the handle.
    DropFromOther(fhNameAttrCache_, &aInfo->lParams_, aInfo);
  } else {
    if (parent == nullptr || name == nullptr) return;
    const LookupParams key(*parent, name);
    aInfo = fhNameAttrCache_->Remove(&key);
    if (aInfo == nullptr) return;
    DropFromOther(fhAttrCache_, &aInfo->child_, aInfo);
  }
  FreeAttrInfo(aInfo);
}

}  // namespace qorv::fs
