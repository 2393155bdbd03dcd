// LZF stream format: no header, no end marker. A control byte c < 32 starts a
// literal run of c + 1 bytes; otherwise it starts a back reference of
// (c >> 5) + 2 bytes (a length code of 7 takes one more byte that is added to
// it) at distance (c & 31) * 256 + <offset byte> + 1.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fs/common/compress/BlockIo.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

namespace {

using compress_detail::MaxCompressedLen;

constexpr unsigned kHashLog = 13;
constexpr unsigned kHashSize = 1u << kHashLog;
constexpr unsigned kMaxLiteral = 32;   // bytes in one literal run
constexpr unsigned kMaxDistance = 8192;
constexpr unsigned kMaxMatch = 264;    // bytes copied by one reference
constexpr unsigned kMaxInput = 8191;   // compressed bytes a decode accepts
constexpr unsigned kMaxOutput = 8192;

static_assert(sizeof(LZF_STATE) == kHashSize * sizeof(uint16_t));

// h holds the three bytes at a position in its low 24 bits; higher bits do not
// reach the slot, so h may be rolled on with NextHash.
inline uint32_t FirstHash(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t NextHash(uint32_t h, const uint8_t* p) { return (h << 8) | p[2]; }
inline unsigned Slot(uint32_t h) { return ((h >> (24 - kHashLog)) - h) & (kHashSize - 1); }

// The three bytes at a equal those at b. REQUIRES: four readable bytes at both.
inline bool Same3(const uint8_t* a, const uint8_t* b) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return ((x ^ y) & 0xFFFFFF) == 0;
}

// Output of the encoder over one or two vectors. The checksum of a vector is
// taken when the encoder leaves it; a literal run's control byte is written when
// the run closes, so one that lies in an already summed vector is added then.
class LzfSink {
 public:
  LzfSink(const LZF::Vec* vec, int nvec)
      : vec_(vec), nvec_(nvec), op_(vec[0].base), end_(vec[0].base + vec[0].len) {}

  // With kChecked false the caller has made sure of the room (HasRoom).
  template <bool kChecked = true>
  bool Put(uint8_t b) {
    if (kChecked && op_ == end_ && !NextVector()) return false;
    *op_++ = b;
    return true;
  }

  bool HasRoom(unsigned n) const { return static_cast<size_t>(end_ - op_) >= n; }

  // Keeps a byte for the control byte of the literal run that starts here.
  template <bool kChecked = true>
  bool OpenRun() {
    if (kChecked && op_ == end_ && !NextVector()) return false;
    ctrl_ = op_;
    ctrlVec_ = cur_;
    ctrlPos_ = Position();
    *op_++ = 0;
    return true;
  }

  void CloseRun(unsigned literals) {
    uint8_t c = static_cast<uint8_t>(literals - 1);
    *ctrl_ = c;
    if (ctrlVec_ != cur_) crc_ ^= XorCrc32::AtPosition(c, ctrlPos_);
  }

  // The stream length; *crc receives the checksum of the whole stream.
  uint32_t Finish(uint32_t* crc) {
    uint32_t used = static_cast<uint32_t>(op_ - vec_[cur_].base);
    *crc = crc_ ^ XorCrc32::AtPosition(
                      XorCrc32::ComputeUnalign(vec_[cur_].base, 0, static_cast<int>(used)),
                      done_);
    return done_ + used;
  }

 private:
  uint32_t Position() const { return done_ + static_cast<uint32_t>(op_ - vec_[cur_].base); }

  bool NextVector() {
    while (cur_ + 1 < nvec_) {
      crc_ ^= XorCrc32::AtPosition(XorCrc32::ComputeUnalign(vec_[cur_].base, 0, vec_[cur_].len),
                                   done_);
      done_ += static_cast<uint32_t>(vec_[cur_].len);
      ++cur_;
      op_ = vec_[cur_].base;
      end_ = op_ + vec_[cur_].len;
      if (op_ != end_) return true;
    }
    return false;
  }

  const LZF::Vec* vec_;
  int nvec_;
  int cur_ = 0;
  uint8_t* op_;
  uint8_t* end_;
  uint32_t done_ = 0;  // bytes in the vectors before the current one
  uint32_t crc_ = 0;   // checksum of those vectors
  uint8_t* ctrl_ = nullptr;
  int ctrlVec_ = 0;
  uint32_t ctrlPos_ = 0;
};

// Returns the compressed length, or 0 when the output does not fit.
uint32_t Encode(const uint8_t* in, unsigned inLen, const LZF::Vec* vec, int nvec,
                uint16_t* table, uint32_t* crc) {
  std::memset(table, 0, sizeof(LZF_STATE));
  LzfSink out(vec, nvec);
  unsigned lit = 0;  // bytes in the open literal run
  unsigned i = 0;

  auto literal = [&]<bool kChecked>(uint8_t b) {
    if (lit == 0 && !out.OpenRun<kChecked>()) return false;
    if (!out.Put<kChecked>(b)) return false;
    if (++lit == kMaxLiteral) {
      out.CloseRun(lit);
      lit = 0;
    }
    return true;
  };

  // A match needs five bytes left (i + 4 < inLen); after that every byte goes out
  // as a literal, so the last two always do.
  uint32_t h = inLen >= 2 ? FirstHash(in) : 0;
  while (i + 4 < inLen) {
    const uint8_t* p = in + i;
    h = NextHash(h, p);
    unsigned slot = Slot(h);
    unsigned r = table[slot];
    table[slot] = static_cast<uint16_t>(i);
    const uint8_t* ref = in + r;
    // r < i is implied: for r >= i the unsigned distance wraps far past the limit.
    if (i - r - 1 < kMaxDistance && Same3(ref, p)) {
      // A match ends at the third-last input byte at the latest.
      unsigned maxLen = std::min(inLen - i - 2, kMaxMatch);
      unsigned len = 3;
      while (len < maxLen && ref[len] == p[len]) ++len;
      if (lit != 0) {
        out.CloseRun(lit);
        lit = 0;
      }
      unsigned dist = i - r - 1;
      unsigned code = len - 2;
      uint8_t high = static_cast<uint8_t>(dist >> 8);
      bool ok = code < 7 ? out.Put(static_cast<uint8_t>((code << 5) | high))
                         : out.Put(static_cast<uint8_t>((7 << 5) | high)) &&
                               out.Put(static_cast<uint8_t>(code - 7));
      if (!ok || !out.Put(static_cast<uint8_t>(dist))) return 0;
      i += len;
      if (i + 2 >= inLen) break;
      // Enter the match's last byte again, so that a repeat of it is found next.
      h = NextHash(FirstHash(in + i - 1), in + i - 1);
      table[Slot(h)] = static_cast<uint16_t>(i - 1);
    } else {
      bool ok = out.HasRoom(2) ? literal.operator()<false>(*p) : literal.operator()<true>(*p);
      if (!ok) return 0;
      ++i;
    }
  }
  for (; i < inLen; ++i) {
    if (!literal.operator()<true>(in[i])) return 0;
  }
  if (lit != 0) out.CloseRun(lit);
  return out.Finish(crc);
}

// Compressed input over one or two vectors; a token may straddle them.
class LzfSource {
 public:
  LzfSource(const LZF::Vec* vec, int nvec)
      : p_(vec[0].base),
        end_(vec[0].base + vec[0].len),
        next_(nvec > 1 ? vec[1].base : nullptr),
        nextEnd_(nvec > 1 ? vec[1].base + vec[1].len : nullptr) {}

  bool Byte(unsigned* v) {
    if (p_ == end_ && !NextVector()) return false;
    *v = *p_++;
    return true;
  }

  bool Copy(uint8_t* dst, unsigned n) {
    while (n != 0) {
      if (p_ == end_ && !NextVector()) return false;
      unsigned k = std::min(n, static_cast<unsigned>(end_ - p_));
      std::memcpy(dst, p_, k);
      dst += k;
      p_ += k;
      n -= k;
    }
    return true;
  }

 private:
  bool NextVector() {
    if (next_ == nullptr || next_ == nextEnd_) return false;
    p_ = next_;
    end_ = nextEnd_;
    next_ = nullptr;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* next_;
  const uint8_t* nextEnd_;
};

// Decodes into out[0, limit). Returns the bytes produced, stopping early (not an
// error) before a token that would pass the limit; 0 when the input ends inside a
// token or a reference points before the start of out.
unsigned Decode(const LZF::Vec* vec, int nvec, uint8_t* out, unsigned limit) {
  LzfSource in(vec, nvec);
  uint8_t* op = out;
  uint8_t* const oend = out + limit;
  unsigned c;
  while (in.Byte(&c)) {
    if (c < 32) {
      unsigned len = c + 1;
      if (len > static_cast<unsigned>(oend - op)) break;
      if (!in.Copy(op, len)) return 0;
      op += len;
      continue;
    }
    unsigned len = c >> 5;
    unsigned low;
    if (len == 7) {
      unsigned extra;
      if (!in.Byte(&extra)) return 0;
      len += extra;
    }
    if (!in.Byte(&low)) return 0;
    len += 2;
    if (len > static_cast<unsigned>(oend - op)) break;
    unsigned dist = ((c & 31) << 8) + low + 1;
    if (dist > static_cast<unsigned>(op - out)) return 0;
    const uint8_t* ref = op - dist;
    if (dist >= len) {
      std::memcpy(op, ref, len);
      op += len;
    } else {
      // Overlapping: each byte may be one this reference just produced.
      for (uint8_t* e = op + len; op != e;) *op++ = *ref++;
    }
  }
  return static_cast<unsigned>(op - out);
}

}  // namespace

int LZF::Compress(const uint8_t* in, unsigned inLen, struct iovec* ovec, int nvec,
                  uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  if (inLen > static_cast<unsigned>(CompressChunkSize)) return -7;
  // Trim the first three vectors to the largest length worth sending.
  const int limit = MaxCompressedLen(inLen);
  Vec vec[MaxNVec];
  int n = 0;
  for (int total = 0; n < std::min(nvec, MaxNVec) && total < limit; ++n) {
    size_t len = std::min(ovec[n].iov_len, static_cast<size_t>(limit - total));
    vec[n] = {static_cast<uint8_t*>(ovec[n].iov_base), static_cast<int32_t>(len)};
    total += static_cast<int>(len);
  }
  QORV_ASSERT(n < MaxNVec);
  if (inLen == 0 || n == 0 || vec[0].len == 0) return -7;

  uint32_t sum;
  uint32_t len = Encode(in, inLen, vec, n, scratch->lzfState, &sum);
  if (len == 0) return -7;
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(len);
  if (crc != nullptr) *crc = sum;
  return 0;
}

int LZF::Decompress(const struct iovec* ivec, int nvec, uint8_t* out, int outLen,
                    CompressorScratchMem* scratch) {
  // Outside the contract (a damaged reply can describe such input): refuse it.
  if (nvec < 1 || nvec >= MaxNVec || ivec[0].iov_len == 0) return -22;
  Vec vec[MaxNVec - 1];
  size_t total = 0;
  for (int i = 0; i < nvec; ++i) {
    if (ivec[i].iov_len > kMaxInput) return -22;
    vec[i] = {static_cast<uint8_t*>(ivec[i].iov_base), static_cast<int32_t>(ivec[i].iov_len)};
    total += ivec[i].iov_len;
  }
  if (total > kMaxInput) return -22;

  unsigned limit =
      std::min<unsigned>(static_cast<uint16_t>(static_cast<unsigned>(outLen) + 264u), kMaxOutput);
  int count = static_cast<int>(Decode(vec, nvec, out, limit));
  if (count == 0) return -7;
  if (count >= outLen) return outLen;
  std::printf("inflate EBADE: ret:%d outLen:%d\n", count, outLen);
  return -52;
}

}  // namespace qorv::fs
