// LZ4 and ZLIB blocks: byte-identical to the libraries' own output with the same
// settings, decodable by the libraries' own decoders, and decodable by ours from
// every documented shape of input.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compressor.h"

namespace qorv::fs {
namespace {

using testing::Bytes;
using testing::ReferenceCrc;

LZ4Compressor g_lz4;
ZLIBCompressor g_zlib;

// The library called directly: LZ4's block compressor, and zlib with the block settings.
Bytes RawLz4(const Bytes& in) {
  Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                               reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                               static_cast<int>(out.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

Bytes RawZlib(const Bytes& in, int level = 6, int windowBits = 13, int memLevel = 6) {
  z_stream s{};
  Bytes out(deflateBound(&s, in.size()) + 64);
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY), Z_OK);
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct Method {
  const char* name;
  BaseCompressor* codec;
  std::function<Bytes(const Bytes&)> raw;
};

const Method kMethods[] = {
    {"lz4", &g_lz4, [](const Bytes& b) { return RawLz4(b); }},
    {"zlib", &g_zlib, [](const Bytes& b) { return RawZlib(b); }},
};

struct Result {
  int rc;
  uint16_t len = 0;
  uint32_t crc = 0;
  Bytes out;
};

Result Compress(const Method& m, const Bytes& in, size_t outRoom = 8192) {
  static CompressorScratchMem scratch;
  Result r;
  r.out.assign(outRoom, 0);
  iovec v = {r.out.data(), r.out.size()};
  r.rc = m.codec->Compress(in.data(), static_cast<unsigned>(in.size()), &v, 1, &r.len, &r.crc,
                           &scratch);
  if (r.rc == 0) r.out.resize(r.len);
  return r;
}

int Decompress(const Method& m, std::vector<iovec> ivec, uint8_t* out, int outLen = 8192) {
  static CompressorScratchMem scratch;
  return m.codec->Decompress(ivec.data(), static_cast<int>(ivec.size()), out, outLen, &scratch);
}

TEST(Lz4Zlib, BlocksAreTheLibraryOutputWithTheirChecksum) {
  for (const auto& m : kMethods) {
    for (const auto& s : testing::CompressibleBlocks()) {
      Result r = Compress(m, s.data);
      ASSERT_EQ(r.rc, 0) << m.name << " " << s.name;
      EXPECT_EQ(r.out, m.raw(s.data)) << m.name << " " << s.name;
      EXPECT_EQ(r.crc, ReferenceCrc(r.out.data(), 0, r.len)) << m.name << " " << s.name;
    }
  }
}

TEST(Lz4Zlib, BlocksDecodeWithTheLibrariesDefaults) {
  for (const auto& s : testing::CompressibleBlocks()) {
    Bytes out(8192);
    Result lz = Compress(kMethods[0], s.data);
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(lz.out.data()),
                                  reinterpret_cast<char*>(out.data()), lz.len, 8192),
              8192)
        << s.name;
    EXPECT_EQ(out, s.data) << s.name;

    Result z = Compress(kMethods[1], s.data);
    // RFC 1950 header: deflate with a 2^13 window (CMF 0x58), default level (FLG 0x85).
    ASSERT_GE(z.len, 2);
    EXPECT_EQ(z.out[0], 0x58) << s.name;
    EXPECT_EQ(z.out[1], 0x85) << s.name;
    uLongf outLen = out.size();
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(uncompress(out.data(), &outLen, z.out.data(), z.len), Z_OK) << s.name;
    EXPECT_EQ(outLen, 8192u);
    EXPECT_EQ(out, s.data) << s.name;
  }
}

// One vector, two vectors 2:3, one vector with padding after the block, and a first
// vector longer than any block followed by junk.
TEST(Lz4Zlib, EveryInputShapeGivesTheSameBlock) {
  const Bytes block = testing::RandomThenZeros(8192, 4900, 9);
  const Bytes zlibWide = RawZlib(block, 9, 15, 9);  // zlib defaults: window 2^15
  struct Input {
    const char* method;
    Bytes comp;
  } inputs[] = {{"lz4", RawLz4(block)}, {"zlib", RawZlib(block)}, {"zlib", zlibWide}};
  for (const auto& in : inputs) {
    const Method& m = std::string(in.method) == "lz4" ? kMethods[0] : kMethods[1];
    const size_t n = in.comp.size();
    ASSERT_GT(n, 4900u);
    ASSERT_LT(n, 7168u);
    Bytes a(in.comp.begin(), in.comp.begin() + n * 2 / 5), b(in.comp.begin() + n * 2 / 5,
                                                               in.comp.end());
    Bytes padded = in.comp;
    padded.resize(7500, 0x5A);
    Bytes junk = testing::RandomBytes(3000, 10);
    std::vector<std::vector<iovec>> shapes = {
        {{const_cast<uint8_t*>(in.comp.data()), n}},
        {{a.data(), a.size()}, {b.data(), b.size()}},
        {{padded.data(), padded.size()}},
        {{padded.data(), padded.size()}, {junk.data(), junk.size()}},
    };
    for (size_t i = 0; i < shapes.size(); ++i) {
      Bytes out(8192, 0);
      ASSERT_EQ(Decompress(m, shapes[i], out.data()), 8192) << m.name << " shape " << i;
      EXPECT_EQ(out, block) << m.name << " shape " << i;
    }
  }
}

// The size rule at its edge, with the library itself as the oracle: a block is
// accepted exactly when its compressed form is at most 7168 bytes.
TEST(Lz4Zlib, SizeRuleBoundary) {
  for (const auto& m : kMethods) {
    bool sawAccept = false, sawReject = false;
    for (size_t randomLen = 7080; randomLen <= 7200; ++randomLen) {
      const Bytes block = testing::RandomThenZeros(8192, randomLen, 11);
      const size_t rawLen = m.raw(block).size();
      Result r = Compress(m, block);
      if (rawLen <= 7168) {
        ASSERT_EQ(r.rc, 0) << m.name << " " << rawLen;
        ASSERT_EQ(r.len, rawLen);
        sawAccept = true;
      } else {
        ASSERT_EQ(r.rc, -7) << m.name << " " << rawLen;
        sawReject = true;
      }
    }
    EXPECT_TRUE(sawAccept && sawReject) << m.name;
  }
}

TEST(Lz4Zlib, OutputVectorsTooSmallGiveMinusSeven) {
  const Bytes block = testing::TextLike(8192, 12);
  for (const auto& m : kMethods) {
    const size_t n = m.raw(block).size();
    EXPECT_EQ(Compress(m, block, n - 1).rc, -7) << m.name;
    EXPECT_EQ(Compress(m, block, n).rc, 0) << m.name;
    // Two vectors that together hold it exactly.
    static CompressorScratchMem scratch;
    Bytes a(n / 2), b(n - n / 2);
    iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    uint16_t len;
    uint32_t crc;
    ASSERT_EQ(m.codec->Compress(block.data(), 8192, v, 2, &len, &crc, &scratch), 0);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, m.raw(block)) << m.name;
    EXPECT_EQ(crc, ReferenceCrc(a.data(), 0, len)) << m.name;
    EXPECT_EQ(m.codec->Compress(block.data(), 8192, v, 0, &len, nullptr, &scratch), -7);
  }
}

TEST(Lz4, BlockThatIsNotExactly8192BytesFails) {
  Bytes out(8192);
  const Bytes shortBlock = RawLz4(testing::TextLike(4000, 13));
  EXPECT_EQ(Decompress(kMethods[0], {{const_cast<uint8_t*>(shortBlock.data()), shortBlock.size()}},
                       out.data(), 4000),
            -52);
  // A full block asked for more than 8192 bytes cannot deliver them.
  const Bytes full = RawLz4(testing::TextLike(8192, 13));
  iovec v = {const_cast<uint8_t*>(full.data()), full.size()};
  EXPECT_EQ(Decompress(kMethods[0], {v}, out.data(), 8192), 8192);
  EXPECT_EQ(Decompress(kMethods[0], {v}, out.data(), 100), 100);
  EXPECT_EQ(Decompress(kMethods[0], {v}, out.data(), 9000), -52);
}

TEST(Zlib, ShortAndDamagedStreams) {
  Bytes out(8192);
  const Bytes shortBlock = RawZlib(testing::TextLike(4000, 14));
  auto iov = [](const Bytes& b, size_t n) { return iovec{const_cast<uint8_t*>(b.data()), n}; };
  EXPECT_EQ(Decompress(kMethods[1], {iov(shortBlock, shortBlock.size())}, out.data()), -52);
  EXPECT_EQ(Decompress(kMethods[1], {iov(shortBlock, shortBlock.size())}, out.data(), 4000), 4000);
  // Cut short: no input left, stream not finished.
  EXPECT_EQ(Decompress(kMethods[1], {iov(shortBlock, shortBlock.size() / 2)}, out.data()),
            Z_DATA_ERROR);
  Bytes bad = shortBlock;
  bad[0] ^= 0x01;  // header check fails
  EXPECT_EQ(Decompress(kMethods[1], {iov(bad, bad.size())}, out.data()), Z_DATA_ERROR);
  // A preset dictionary request (FDICT set, header check kept valid).
  Bytes dict = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
  EXPECT_EQ(Decompress(kMethods[1], {iov(dict, dict.size())}, out.data()), Z_DATA_ERROR);
  // More than 8192 bytes of output: the space runs out with input left.
  const Bytes large = RawZlib(Bytes(9000, 0));
  EXPECT_EQ(Decompress(kMethods[1], {iov(large, large.size())}, out.data()), Z_BUF_ERROR);
}

// zlib's memory comes only from the arena; running out is an error, not a crash.
TEST(Zlib, ArenaExhaustionIsAMemoryError) {
  static uint8_t arena[4096];
  MemInfo mi;
  mi.Reset(arena, sizeof arena);
  z_stream s{};
  s.zalloc = MemInfo::DumbAlloc;
  s.zfree = MemInfo::DumbFree;
  s.opaque = &mi;
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY), Z_MEM_ERROR);
  EXPECT_EQ(mi.numAllocs_, mi.numFrees_);
  EXPECT_EQ(mi.left_ + (mi.curr_ - mi.scratch_), mi.len_);
  EXPECT_EQ(MemInfo::DumbAlloc(&mi, 1, sizeof arena + 1), nullptr);
}

}  // namespace
}  // namespace qorv::fs
