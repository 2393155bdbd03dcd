#pragma once
// An independent AES-256-GCM (OpenSSL EVP) with the gateway's payload layout
// IV (16) | ciphertext | tag (16), for interoperability tests and benchmarks.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qorv::fs::test {

// Seals n bytes of plain into out (n + 32 bytes) with a 16-byte IV. ctx is reused by the
// caller across calls.
inline bool OpenSslSealTo(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv,
                          const uint8_t* plain, int n, uint8_t* out) {
  int len = 0;
  memcpy(out, iv, 16);
  return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(ctx, out + 16, &len, plain, n) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + 16 + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 16 + n) == 1;
}

// Opens a payload of n + 32 bytes into plain (n bytes); false when it does not verify.
inline bool OpenSslOpenTo(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* payload,
                          int payloadLen, uint8_t* plain) {
  if (payloadLen < 32) return false;
  const int n = payloadLen - 32;
  uint8_t tag[16];
  memcpy(tag, payload + 16 + n, 16);
  int len = 0;
  return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, payload) == 1 &&
         EVP_DecryptUpdate(ctx, plain, &len, payload + 16, n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, plain + len, &len) == 1;
}

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// String forms for tests. Seal returns "" on failure.
inline std::string OpenSslSeal(const std::string& key, const std::string& iv,
                               const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 32, '\0');
  const bool ok = OpenSslSealTo(ctx, Bytes(key), Bytes(iv), Bytes(plain),
                                static_cast<int>(plain.size()),
                                reinterpret_cast<uint8_t*>(out.data()));
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : std::string();
}

inline bool OpenSslOpen(const std::string& key, const std::string& payload, std::string* plain) {
  if (payload.size() < 32) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(payload.size() - 32, '\0');
  const bool ok = OpenSslOpenTo(ctx, Bytes(key), Bytes(payload), static_cast<int>(payload.size()),
                                reinterpret_cast<uint8_t*>(out.data()));
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *plain = out;
  return ok;
}

}  // namespace qorv::fs::test
