#pragma once
// AES-256-GCM over lists of I/O vectors. A payload is IV (16) | ciphertext (n) | tag (16),
// n being the plaintext length; it may be split over vectors at any byte. The key is used
// as given, the whole 16-byte IV is the GCM IV, and there is no additional data.
#include <sys/uio.h>

#include <cstdint>

namespace qorv::fs {

class Key;

// Stateless: the caller supplies the IV, so every function may run on any thread at once.
class CryptoGCM {
 public:
  static constexpr int kKeySize = 32;
  static constexpr int kIVSize = 16;
  static constexpr int kTagSize = 16;
  static constexpr int kOverhead = kIVSize + kTagSize;
  // Largest plaintext one call encrypts (256 MiB).
  static constexpr int64_t kMaxPlainSize = 0x10000000;

  // Writes iv, then the ciphertext and tag of the input vectors, over the output vectors.
  // The arguments must already be valid (Security::DoEncrypt checks them): non-empty input,
  // output room of input + 32, a 32-byte key. Returns 0 and sets *encryptedLength (when
  // given) to input + 32, or 22 (12 when out of memory) if the library fails.
  static int DoEncrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                       const struct iovec* outIov, int outIovLen, int* encryptedLength,
                       const uint8_t* iv, int ivSizeInBytes);

  // Decrypts and verifies a payload spread over the input vectors into the output vectors.
  // Returns 0 with *decryptedLength = input - 32; 0 with length 0 for empty input; 28 when
  // the output room is below input - 32; 22 for a null argument, a key that is not 32 bytes,
  // a payload shorter than 32 bytes or one that does not verify; 7 for a payload longer than
  // any this cipher writes. On every failure the output vectors hold no plaintext.
  static int Decrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                     const struct iovec* outIov, int outIovLen, int* decryptedLength);
  static int Decrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                     const struct iovec* outIov, int outIovLen, int* decryptedLength);

  // plainTextSize + 32, and 0 for 0.
  static int GetEncryptedSize(int plainTextSize);
  // cipherTextSize - 32, and 0 for 0 (sizes 1 to 31 give a negative number).
  static int GetDecryptedSize(int cipherTextSize);

  // Adds up the vector lengths into *sum (0 for a count of 0 or less). 22 when a vector has
  // a null base.
  static int SumIovLengths(const struct iovec* iov, int iovLen, int64_t* sum);
};

}  // namespace qorv::fs
