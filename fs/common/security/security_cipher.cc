// The cipher and random members of Security, and the per-thread state they use.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <new>

#include <crypto++/osrng.h>

#include "fs/common/security/crypto_gcm.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

// Each thread reaches only its own copy, through the pthread key, so neither the generator nor the
// IV needs a lock.
struct ThreadSpecificSecurityInfo {
  CryptoPP::AutoSeededRandomPool rng_;  // seeds itself (32 bytes, non-blocking) when made
  // Random at first, then moved on by AdvanceIV for each encryption, because GCM loses its
  // protection when an IV repeats under the same key.
  uint8_t cachedIV_[CryptoGCM::kIVSize];
};

namespace {

// Holds a usable key only after EnsureThreadSpecificKey has run.
pthread_key_t security_key;
pthread_once_t securityKeyOnce = PTHREAD_ONCE_INIT;

// A pthread_once callback cannot return an error, so a failed key creation has to be caught by the
// assertion here.
void CreateSecurityKey() { QORV_ASSERT(Security::InitThreadSpecificSecurityInfo() == 0); }

// Number of significant bytes of a positive length (1 to 4).
int SignificantBytes(int dataLen) {
  if (dataLen <= 0xFF) return 1;
  if (dataLen <= 0xFFFF) return 2;
  if (dataLen <= 0xFFFFFF) return 3;
  return 4;
}

// Adds 256^k to the 16-byte big-endian counter iv, k being the significant bytes of dataLen
// (adds 1 when dataLen <= 0).
void AdvanceIV(uint8_t* iv, int dataLen) {
  // A length of 4096 has two significant bytes, so pos is 13 and the counter grows by 65536 while
  // bytes 14 and 15 stay as they are. The step is larger than dataLen in every case.
  int pos = dataLen > 0 ? CryptoGCM::kIVSize - 1 - SignificantBytes(dataLen)
                        : CryptoGCM::kIVSize - 1;
  // Big-endian add of one at byte pos; a carry out of byte 0 is dropped.
  for (; pos >= 0; --pos) {
    // A byte that wraps to 0 carries into the one before it: 01 FF becomes 02 00, and the loop
    // stops at the first byte that does not wrap.
    if (++iv[pos] != 0) break;
  }
}

}  // namespace

int Security::InitThreadSpecificSecurityInfo() {
  // At thread exit pthreads passes the thread's non-null value to the registered function. A
  // second call would overwrite security_key and cut threads off from the state stored under the
  // old one.
  return pthread_key_create(&security_key, FreeThreadSpecificSecurityInfo);
}

// Called on every state lookup as well as by the constructor, because the static cipher members
// may run before any Security object exists. Concurrent first callers wait until the key has been
// created.
void Security::EnsureThreadSpecificKey() { pthread_once(&securityKeyOnce, CreateSecurityKey); }

void Security::FreeThreadSpecificSecurityInfo(void* p) {
  if (p == nullptr) return;
  delete static_cast<ThreadSpecificSecurityInfo*>(p);
}

ThreadSpecificSecurityInfo* Security::GetThreadSpecificSecurityInfo() {
  EnsureThreadSpecificKey();
  auto* info = static_cast<ThreadSpecificSecurityInfo*>(pthread_getspecific(security_key));
  if (info != nullptr) return info;
  try {
    info = new ThreadSpecificSecurityInfo();
    // The random starting point keeps threads that share a key from counting through the same IVs.
    info->rng_.GenerateBlock(info->cachedIV_, sizeof(info->cachedIV_));
  } catch (const CryptoPP::Exception& e) {
    fprintf(stderr, "Unable to seed the random pool: %s\n", e.what());
    // Both handlers end in the assertion below, so a half-made state is never stored or returned.
    info = nullptr;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "Unable to allocate the thread's cipher state\n");
    info = nullptr;
  }
  QORV_ASSERT(info != nullptr);
  pthread_setspecific(security_key, info);
  return info;
}

uint8_t* Security::GetThreadSpecificIV() { return GetThreadSpecificSecurityInfo()->cachedIV_; }

CryptoPP::AutoSeededRandomPool& Security::GetThreadSpecificRandomPool() {
  return GetThreadSpecificSecurityInfo()->rng_;
}

void Security::GetAndUpdateIV(uint8_t* iv, int dataLen) {
  uint8_t* running = GetThreadSpecificIV();
  // The copy comes before the advance: the caller encrypts with the old value while the thread
  // already holds the next, so the IV is not handed out again even if that encryption fails.
  std::memcpy(iv, running, CryptoGCM::kIVSize);
  AdvanceIV(running, dataLen);
}

int Security::Encrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                      const struct iovec* outIov, int outIovLen, int* encryptedLength) {
  if (key == nullptr) return 22;
  const std::string& bytes = key->key();
  return DoEncrypt(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                   inIov, inIovLen, outIov, outIovLen, encryptedLength);
}

int Security::Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* encryptedLength) {
  // Negative lengths must be stopped before the casts below, which would turn them into huge
  // sizes.
  if (inBufLen < 0 || outBufLen < 0) return 22;
  // An iovec has no const form, hence the cast; the encryption path only reads through this
  // pointer.
  struct iovec in = {const_cast<uint8_t*>(inBuf), static_cast<size_t>(inBufLen)};
  struct iovec out = {outBuf, static_cast<size_t>(outBufLen)};
  return Encrypt(key, &in, 1, &out, 1, encryptedLength);
}

int Security::Encrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                      const struct iovec* outIov, int outIovLen, int* encryptedLength) {
  return DoEncrypt(key, keyLen, inIov, inIovLen, outIov, outIovLen, encryptedLength);
}

// Checks everything CryptoGCM::DoEncrypt takes for granted, then draws an IV. Empty input is
// settled before the output vectors and the key length are looked at, so it succeeds even with no
// output room or a key of the wrong size.
int Security::DoEncrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                        const struct iovec* outIov, int outIovLen, int* encryptedLength) {
  if (key == nullptr || inIov == nullptr || outIov == nullptr) return 22;
  if (inIovLen <= 0) {
    if (encryptedLength != nullptr) *encryptedLength = 0;
    return 0;
  }
  int64_t inLen = 0;
  if (CryptoGCM::SumIovLengths(inIov, inIovLen, &inLen) != 0) return 22;
  if (inLen == 0) {
    if (encryptedLength != nullptr) *encryptedLength = 0;
    return 0;
  }
  if (inLen > CryptoGCM::kMaxPlainSize) return 7;
  int64_t outRoom = 0;
  if (CryptoGCM::SumIovLengths(outIov, outIovLen, &outRoom) != 0) return 22;
  if (outRoom < inLen + CryptoGCM::kOverhead) return 28;
  if (keyLen != CryptoGCM::kKeySize) return 22;

  uint8_t iv[CryptoGCM::kIVSize];
  // The size limit above makes the narrowing lossless: inLen is at most 0x10000000, which has four
  // significant bytes and moves the IV on by 256^4.
  GetAndUpdateIV(iv, static_cast<int>(inLen));
  return CryptoGCM::DoEncrypt(key, keyLen, inIov, inIovLen, outIov, outIovLen, encryptedLength,
                              iv, CryptoGCM::kIVSize);
}

int Security::Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* decryptedLength) {
  // As in Encrypt, this comes before the casts to size_t; the null checks are left to
  // CryptoGCM::Decrypt.
  if (inBufLen < 0 || outBufLen < 0) return 22;
  struct iovec in = {const_cast<uint8_t*>(inBuf), static_cast<size_t>(inBufLen)};
  struct iovec out = {outBuf, static_cast<size_t>(outBufLen)};
  return CryptoGCM::Decrypt(key, &in, 1, &out, 1, decryptedLength);
}

int Security::Decrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                      const struct iovec* outIov, int outIovLen, int* decryptedLength) {
  return CryptoGCM::Decrypt(key, inIov, inIovLen, outIov, outIovLen, decryptedLength);
}

int Security::GetEncryptedSize(int plainTextSize) {
  return CryptoGCM::GetEncryptedSize(plainTextSize);
}

int Security::GetDecryptedSize(int cipherTextSize) {
  return CryptoGCM::GetDecryptedSize(cipherTextSize);
}

uint64_t Security::GenerateRandomNumber() {
  uint64_t n = 0;
  // Fills all eight bytes, so any 64-bit value can come out, 0 included.
  GetThreadSpecificRandomPool().GenerateBlock(reinterpret_cast<CryptoPP::byte*>(&n), sizeof(n));
  return n;
}

void Security::GenerateRandomKey(Key* key) {
  std::string* bytes = key->mutable_key();
  // The old key is wiped before the resize, which may move the string to a new buffer and release
  // the old one with its bytes intact.
  SecureWipe(bytes);
  bytes->resize(CryptoGCM::kKeySize);
  GetThreadSpecificRandomPool().GenerateBlock(reinterpret_cast<CryptoPP::byte*>(bytes->data()),
                                              bytes->size());
}

}  // namespace qorv::fs
