#pragma once
// Installed keys by key type. REQUIRES: security_mtx held for every call.
#include <cstdint>
#include <memory>

#include "fs/proto/security.pb.h"

namespace qorv::fs {

class KeyStore {
 public:
  struct KeyInfo {
    Key key;                  // 32 AES-256 key bytes
    uint64_t expiryTime = 0;  // always 0 here; nothing reads it
    ~KeyInfo();
  };

  static constexpr ServerKeyType maxKeyType_ = ServerKeyTypeMax;

  // Installs a copy of key for type, wiping the one it replaces. 22 for a type outside 0..3.
  int SetKey(int type, const Key& key);
  // Copies the key of type into *out: 0, 22 for a type outside 0..3, 2 when none is
  // installed (then *out is left as it was).
  int GetKey(int type, Key* out) const;

  static bool IsValidType(int type) { return type >= 0 && type < maxKeyType_; }

 private:
  std::unique_ptr<KeyInfo> keyInfo_[maxKeyType_];
};

}  // namespace qorv::fs
