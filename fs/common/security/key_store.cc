/*
 * Holds at most one key per type and hands out copies, never pointers into the store.
 */
#include "fs/common/security/key_store.h"

#include "fs/common/security/secure_wipe.h"

namespace qorv::fs {

KeyStore::KeyInfo::~KeyInfo() { WipeKey(&key); }

int KeyStore::SetKey(int type, const Key& key) {
  if (!IsValidType(type)) return 22;
  auto info = std::make_unique<KeyInfo>();
  info->key.CopyFrom(key);
  // The assignment destroys the previous entry, whose destructor wipes the old key.
  keyInfo_[type] = std::move(info);
  return 0;
}

int KeyStore::GetKey(int type, Key* out) const {
  if (!IsValidType(type)) return 22;
  if (!keyInfo_[type]) return 2;
  out->CopyFrom(keyInfo_[type]->key);
  return 0;
}

}  // namespace qorv::fs
