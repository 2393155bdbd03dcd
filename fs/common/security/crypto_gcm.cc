/*
 * Encrypts and decrypts AES-GCM payloads scattered over iovec lists by pumping the input through a
 * Crypto++ authenticated filter that ends in an IOVecSink, which writes straight into the caller's
 * vectors. Encryption scatters the IV first and starts the sink right behind it; decryption
 * gathers the IV from the front of the input and feeds the filter from the next byte on. Once the
 * message has ended, the sink's byte count and overflow flag must agree with the computed length,
 * or the call fails.
 */
#include "fs/common/security/crypto_gcm.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/gcm.h>

#include "fs/common/security/iovec_sink.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/proto/security.pb.h"

namespace qorv::fs {

namespace {

// A read or write position in a vector list.
struct IovCursor {
  uint32_t index = 0;
  size_t offset = 0;
};

// Calls fn(pointer, n) for the next len bytes of the vectors from cur, and advances cur.
template <typename Fn>
void WalkIovs(const struct iovec* iov, int iovLen, size_t len, IovCursor* cur, Fn fn) {
  while (len > 0 && cur->index < static_cast<uint32_t>(iovLen)) {
    const struct iovec& v = iov[cur->index];
    // An empty vector gives n = 0 and is stepped over below. With 16 bytes to move over vectors of
    // 10 and 20, the steps are 10 and 6, and cur ends at index 1, offset 6.
    const size_t n = std::min(len, v.iov_len - cur->offset);
    fn(static_cast<uint8_t*>(v.iov_base) + cur->offset, n);
    len -= n;
    cur->offset += n;
    if (cur->offset == v.iov_len) {
      ++cur->index;
      cur->offset = 0;
    }
  }
}

void ScatterBytes(const struct iovec* iov, int iovLen, const uint8_t* src, size_t len,
                  IovCursor* cur) {
  WalkIovs(iov, iovLen, len, cur, [&src](uint8_t* at, size_t n) {
    std::memcpy(at, src, n);
    src += n;
  });
}

void GatherBytes(const struct iovec* iov, int iovLen, uint8_t* dst, size_t len, IovCursor* cur) {
  WalkIovs(iov, iovLen, len, cur, [&dst](const uint8_t* at, size_t n) {
    std::memcpy(dst, at, n);
    dst += n;
  });
}

// Zeroes the first len bytes of the vectors.
void WipeIovs(const struct iovec* iov, int iovLen, int64_t len) {
  for (int i = 0; i < iovLen && len > 0; ++i) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(len, iov[i].iov_len));
    SecureWipe(iov[i].iov_base, n);
    len -= static_cast<int64_t>(n);
  }
}

}  // namespace

int CryptoGCM::SumIovLengths(const struct iovec* iov, int iovLen, int64_t* sum) {
  int64_t total = 0;
  for (int i = 0; i < iovLen; ++i) {
    // A null base is refused even when its length is 0, and *sum is then left unwritten.
    if (iov[i].iov_base == nullptr) return 22;
    total += static_cast<int64_t>(iov[i].iov_len);
  }
  *sum = total;
  return 0;
}

int CryptoGCM::DoEncrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                         const struct iovec* outIov, int outIovLen, int* encryptedLength,
                         const uint8_t* iv, int ivSizeInBytes) {
  int64_t inLen = 0;
  SumIovLengths(inIov, inIovLen, &inLen);

  IovCursor cur;
  ScatterBytes(outIov, outIovLen, iv, static_cast<size_t>(ivSizeInBytes), &cur);
  int32_t delivered = 0;
  bool overflowed = false;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key, static_cast<size_t>(keyLen), iv, static_cast<size_t>(ivSizeInBytes));
    // The sink counts only what the filter emits, so the expected total leaves out the IV already
    // written: 100 bytes of input give 116.
    auto* sink = new IOVecSink(outIov, static_cast<uint32_t>(outIovLen), cur.index,
                               static_cast<uint32_t>(cur.offset),
                               static_cast<int32_t>(inLen + kTagSize), true, kTagSize);
    // The filter owns the sink from here on.
    CryptoPP::AuthenticatedEncryptionFilter filter(enc, sink, false, kTagSize);
    for (int i = 0; i < inIovLen; ++i) {
      filter.Put(static_cast<const CryptoPP::byte*>(inIov[i].iov_base), inIov[i].iov_len);
    }
    filter.MessageEnd();
    // Read before the try block ends, because the filter deletes the sink when it goes out of
    // scope.
    delivered = sink->GetTotalBytes();
    overflowed = sink->Overflowed();
  } catch (const CryptoPP::Exception&) {
    return 22;
  } catch (const std::bad_alloc&) {
    return 12;
  }
  // The sink does not report an overflow to the filter, so no exception signals it and it has to
  // be tested here.
  if (overflowed || delivered != inLen + kTagSize) return 22;
  if (encryptedLength != nullptr) *encryptedLength = ivSizeInBytes + delivered;
  return 0;
}

int CryptoGCM::Decrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                       const struct iovec* outIov, int outIovLen, int* decryptedLength) {
  if (key == nullptr) return 22;
  const std::string& bytes = key->key();
  return Decrypt(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                 inIov, inIovLen, outIov, outIovLen, decryptedLength);
}

int CryptoGCM::Decrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                       const struct iovec* outIov, int outIovLen, int* decryptedLength) {
  if (key == nullptr || inIov == nullptr || outIov == nullptr) return 22;
  int64_t inLen = 0;
  int64_t outRoom = 0;
  if (SumIovLengths(inIov, inIovLen, &inLen) != 0) return 22;
  if (SumIovLengths(outIov, outIovLen, &outRoom) != 0) return 22;
  if (inLen == 0) {
    if (decryptedLength != nullptr) *decryptedLength = 0;
    return 0;
  }
  // A payload under 32 bytes makes the right side negative, so it passes this test and gets 22
  // below: 20 bytes compare the room with -12.
  if (outRoom < inLen - kOverhead) return 28;
  // IV and tag need 32 bytes; a shorter payload cannot verify.
  if (inLen < kOverhead) return 22;
  // Also keeps the sink's 32-bit byte count from overflowing.
  if (inLen > kMaxPlainSize + kOverhead) return 7;
  if (keyLen != kKeySize) return 22;

  const int64_t plainLen = inLen - kOverhead;
  uint8_t iv[kIVSize];
  IovCursor cur;
  GatherBytes(inIov, inIovLen, iv, kIVSize, &cur);
  bool verified = false;
  int32_t delivered = 0;
  bool overflowed = false;
  int err = 0;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(key, kKeySize, iv, kIVSize);
    // The filter keeps the tag to itself, so the sink receives plaintext only and needs no tag
    // handling.
    auto* sink = new IOVecSink(outIov, static_cast<uint32_t>(outIovLen), 0, 0, 0, false, 0);
    // No THROW_EXCEPTION flag: a tag mismatch is reported through GetLastResult.
    CryptoPP::AuthenticatedDecryptionFilter filter(
        dec, sink, CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END, kTagSize);
    for (uint32_t i = cur.index; i < static_cast<uint32_t>(inIovLen); ++i) {
      // Only the vector in which the IV ended is entered part-way: if the IV took 10 bytes of one
      // vector and 6 of the next, feeding starts at offset 6 of the second.
      const size_t skip = (i == cur.index) ? cur.offset : 0;
      filter.Put(static_cast<const CryptoPP::byte*>(inIov[i].iov_base) + skip,
                 inIov[i].iov_len - skip);
    }
    filter.MessageEnd();
    verified = filter.GetLastResult();
    delivered = sink->GetTotalBytes();
    overflowed = sink->Overflowed();
  } catch (const CryptoPP::Exception&) {
    // Recorded rather than returned, so that the wipe below still runs; the filter may already
    // have delivered plaintext.
    err = 22;
  } catch (const std::bad_alloc&) {
    err = 12;
  }
  if (err == 0 && (!verified || overflowed || delivered != plainLen)) err = 22;
  if (err != 0) {
    // Plaintext released before the tag check must not survive a failure.
    WipeIovs(outIov, outIovLen, plainLen);
    return err;
  }
  if (decryptedLength != nullptr) *decryptedLength = delivered;
  return 0;
}

// An empty plaintext has no payload at all, not even an IV and tag, which matches what
// Security::DoEncrypt does with empty input.
int CryptoGCM::GetEncryptedSize(int plainTextSize) {
  return plainTextSize == 0 ? 0 : plainTextSize + kOverhead;
}

int CryptoGCM::GetDecryptedSize(int cipherTextSize) {
  return cipherTextSize == 0 ? 0 : cipherTextSize - kOverhead;
}

}  // namespace qorv::fs
