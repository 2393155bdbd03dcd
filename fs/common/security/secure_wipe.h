#pragma once
// Wiping memory that held keys or plaintext, so that nothing secret outlives its use.
#include <cstddef>
#include <string>

namespace qorv::fs {

class Key;

// Overwrites len bytes at p with zeros; the compiler may not drop the stores.
void SecureWipe(void* p, size_t len);

// Wipes the string's whole capacity and leaves it empty.
void SecureWipe(std::string* s);

// Wipes the key bytes of a Key message and clears the field.
void WipeKey(Key* key);

// Wipes a Key message when the scope ends: for local copies of keys.
class KeyWiper {
 public:
  explicit KeyWiper(Key* key) : key_(key) {}
  ~KeyWiper() { WipeKey(key_); }
  KeyWiper(const KeyWiper&) = delete;
  KeyWiper& operator=(const KeyWiper&) = delete;

 private:
  Key* key_;
};

}  // namespace qorv::fs
