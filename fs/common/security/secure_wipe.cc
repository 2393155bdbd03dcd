#include "fs/common/security/secure_wipe.h"

#include <cstring>

#include "fs/proto/security.pb.h"

namespace qorv::fs {

void SecureWipe(void* p, size_t len) {
  if (p == nullptr || len == 0) return;
  std::memset(p, 0, len);
  // Tells the compiler the zeros are observed, so the memset above is kept.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void SecureWipe(std::string* s) {
  if (s == nullptr) return;
  // Bytes past size() may still hold an earlier, longer value.
  s->resize(s->capacity());
  SecureWipe(s->data(), s->size());
  s->clear();
}

void WipeKey(Key* key) {
  if (key == nullptr || !key->has_key()) return;
  SecureWipe(key->mutable_key());
  key->clear_key();
}

}  // namespace qorv::fs
