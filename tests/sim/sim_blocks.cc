/*
 * Wraps and unwraps single blocks for the simulated peers: compression, AES-GCM sealing and the
 * checksum. CompressBlock and DecompressBlock switch on the same type numbers, so the type has to
 * travel with the block. Seal and Open agree on one layout: IV, ciphertext, tag. No function keeps
 * state of its own between calls, and the compression and sealing functions report failure as
 * false or an empty string.
 */
#include "sim/sim_blocks.h"

#include <liblzf/lzf.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <memory>

namespace qorv::fs::sim {

uint32_t ByteChecksum(const void* p, size_t n, size_t start) {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  size_t i = 0;
  // Byte by byte up to a word position; then words, eight bytes at a time (both halves of a
  // little-endian 64-bit word sit at word positions, so they fold into one); then the tail.
  for (; i < n && (start + i) % 4 != 0; ++i) sum ^= uint32_t{b[i]} << (8 * ((start + i) % 4));
  uint64_t wide = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy, because i is aligned to positions in the stream and not to addresses, so b + i may
    // be unfit for a direct 64-bit load.
    memcpy(&w, b + i, 8);
    wide ^= w;
  }
  sum ^= static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
  // Bytes 1 to 5 with start 0 all come through here: 5 stands at position 4, shares bits 0 to 7
  // with 1, and 1 ^ 5 = 4 gives 0x04030204.
  for (; i < n; ++i) sum ^= uint32_t{b[i]} << (8 * ((start + i) % 4));
  return sum;
}

namespace {

// The longest result worth keeping: 8192 - 1024 = 7168 for a full block. Below 8 bytes n / 8 is 0,
// so the limit is n itself.
size_t Limit(size_t n) { return n - n / 8; }

bool ZlibCompress(const void* in, size_t n, std::string* out) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&s, n));
  s.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  s.avail_in = static_cast<uInt>(n);
  s.next_out = reinterpret_cast<Bytef*>(out->data());
  s.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&s, Z_FINISH);
  out->resize(s.total_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

bool ZlibDecompress(const void* in, size_t n, void* out, size_t outLen) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  s.avail_in = static_cast<uInt>(n);
  s.next_out = static_cast<Bytef*>(out);
  s.avail_out = static_cast<uInt>(outLen);
  // Output beyond outLen keeps inflate from reaching Z_STREAM_END, and a shorter stream leaves
  // total_out below outLen; both give false.
  const int rc = inflate(&s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s.total_out == outLen;
  inflateEnd(&s);
  return ok;
}

}  // namespace

bool CompressBlock(uint32_t type, const void* in, size_t n, std::string* out) {
  if (n == 0) return false;
  switch (type) {
    case kOldLzf:
    case kLzf: {
      // The buffer is the size rule here: lzf_compress returns 0 when the result does not fit, so
      // this case can return without the check at the end.
      out->resize(Limit(n));
      const unsigned k = lzf_compress(in, static_cast<unsigned>(n), out->data(),
                                      static_cast<unsigned>(out->size()));
      if (k == 0) return false;
      out->resize(k);
      return true;
    }
    case kLz4: {
      out->resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
      const int k = LZ4_compress_default(static_cast<const char*>(in), out->data(),
                                         static_cast<int>(n), static_cast<int>(out->size()));
      if (k <= 0) return false;
      out->resize(static_cast<size_t>(k));
      break;
    }
    case kZlib:
      if (!ZlibCompress(in, n, out)) return false;
      break;
    default:
      return false;
  }
  // LZ4 and ZLIB got room for their worst case, so the rule is applied afterwards: 7168 bytes of
  // 8192 pass, 7169 do not. On false, out may hold leftovers.
  return out->size() <= Limit(n);
}

bool DecompressBlock(uint32_t type, const void* in, size_t n, void* out, size_t outLen) {
  if (n == 0) return false;
  switch (type) {
    case kOldLzf:
    case kLzf:
      return lzf_decompress(in, static_cast<unsigned>(n), out, static_cast<unsigned>(outLen)) ==
             outLen;
    case kLz4:
      return LZ4_decompress_safe(static_cast<const char*>(in), static_cast<char*>(out),
                                 static_cast<int>(n), static_cast<int>(outLen)) ==
             static_cast<int>(outLen);
    case kZlib:
      return ZlibDecompress(in, n, out, outLen);
    default:
      return false;
  }
}

std::string RandomKey() {
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32);
  return k;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const auto* U8(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

std::string Seal(const std::string& key, const void* plain, size_t n) {
  if (n == 0 || key.size() != 32) return std::string();
  std::string out(n + kCipherOverhead, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  RAND_bytes(o, 16);
  CipherCtx c = NewCtx();
  int len = 0;
  int fin = 0;
  // The order matters: the 16-byte IV length is set after the cipher and before the IV, as GCM
  // otherwise takes 12 bytes. For n = 100 the ciphertext fills bytes 16 to 115 and the tag 116 to
  // 131.
  const bool ok =
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, U8(key.data()), o) == 1 &&
      EVP_EncryptUpdate(c.get(), o + 16, &len, U8(plain), static_cast<int>(n)) == 1 &&
      EVP_EncryptFinal_ex(c.get(), o + 16 + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, o + 16 + n) == 1;
  return ok ? out : std::string();
}

bool Open(const std::string& key, const void* payload, size_t n, std::string* out) {
  // Cleared before payload is read, so payload must not point into *out.
  out->clear();
  if (key.size() != 32 || n < kCipherOverhead) return false;
  const unsigned char* p = U8(payload);
  std::string plain(n - kCipherOverhead, '\0');
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c = NewCtx();
  int len = 0;
  int fin = 0;
  const bool ok =
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, U8(key.data()), p) == 1 &&
      EVP_DecryptUpdate(c.get(), o, &len, p + 16, static_cast<int>(plain.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<unsigned char*>(p + n - 16)) == 1 &&
      EVP_DecryptFinal_ex(c.get(), o + len, &fin) == 1;
  // Decrypted bytes leave the local buffer only after EVP_DecryptFinal_ex has checked the tag.
  if (ok) *out = std::move(plain);
  return ok;
}

}  // namespace qorv::fs::sim
