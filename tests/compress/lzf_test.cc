// The LZF codec: golden streams from the format's rules, interoperability with
// liblzf in both directions, scatter/gather splits and the decoder's limits.
#include <gtest/gtest.h>
#include <liblzf/lzf.h>

#include <cstring>
#include <string>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"

namespace qorv::fs {
namespace {

using testing::Bytes;
using testing::ReferenceCrc;

LZF g_lzf;

// The tests read len and crc only when rc is 0. Both start at 0, so a refused call does not leave
// them indeterminate.
struct Encoded {
  int rc;
  uint16_t len = 0;
  uint32_t crc = 0;
};

// The vector list is taken by value, so callers can pass a braced list and the codec still gets a
// mutable array. The static scratch carries state from one call to the next, so a stream must not
// depend on what an earlier block left there; it also rules out concurrent calls.
Encoded Compress(const Bytes& in, std::vector<iovec> ovec) {
  static CompressorScratchMem scratch;
  Encoded e;
  e.rc = g_lzf.Compress(in.data(), static_cast<unsigned>(in.size()), ovec.data(),
                        static_cast<int>(ovec.size()), &e.len, &e.crc, &scratch);
  return e;
}

// Trims out to the stream length only on success; after a failure it keeps all 8192 bytes, so
// check rc before using it.
Encoded CompressOne(const Bytes& in, Bytes* out) {
  out->assign(8192, 0);
  Encoded e = Compress(in, {{out->data(), out->size()}});
  if (e.rc == 0) out->resize(e.len);
  return e;
}

int Decompress(std::vector<iovec> ivec, uint8_t* out, int outLen) {
  static CompressorScratchMem scratch;
  return g_lzf.Decompress(ivec.data(), static_cast<int>(ivec.size()), out, outLen, &scratch);
}

// Clips n to what remains after from, so Iov(b, cut) means the rest of b. from must not exceed
// b.size(), or the subtraction wraps. The result points into b, which has to outlive it; some
// tests also use it as an output vector, and then b must not be const.
iovec Iov(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX) {
  return {const_cast<uint8_t*>(b.data()) + from, std::min(n, b.size() - from)};
}

Bytes Seq(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Streams derived by hand from the format: the match search, the third-last-byte
// limit, the 32-byte literal runs and the two trailing literals.
TEST(Lzf, EncoderGoldenStreams) {
  // Lengths add up token by token. For tenEqual, 0xA0 holds code 5, which copies 5 + 2 = 7 bytes:
  // 1 + 7 + 2 = 10. For runLimit, 0x1F means 32 literals, and the long reference copies 7 + 18 + 2
  // = 27: 32 + 3 + 27 + 2 = 64.
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      // literal 'a'; reference of 7 at distance 1 (code 5); last two bytes literal
      {"tenEqual", Bytes(10, 'a'), {0x00, 'a', 0xA0, 0x00, 0x01, 'a', 'a'}},
      // a full run of 32 literals, a run of 3, a reference of 27 (code 7 + 18)
      {"runLimit", Cat({Seq(0, 34), Bytes(30, 0)}),
       Cat({{0x1F}, Seq(0, 32), {0x02, 32, 33, 0}, {0xE0, 0x12, 0x00}, {0x01, 0, 0}})},
  };
  for (const auto& c : cases) {
    Bytes out;
    Encoded e = CompressOne(c.in, &out);
    ASSERT_EQ(e.rc, 0) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(e.crc, ReferenceCrc(c.out.data(), 0, static_cast<int>(c.out.size()))) << c.name;
  }
  Bytes out;
  // Worked from the seven golden bytes by position mod 4: 0x00 ^ 0x01 = 0x01, 'a' ^ 'a' = 0, 0xA0
  // ^ 'a' = 0xC1, and 0x00 on top.
  EXPECT_EQ(CompressOne(Bytes(10, 'a'), &out).crc, 0x00C10001u);
}

TEST(Lzf, DecoderGoldenStream) {
  // "abc"; 9 bytes at distance 1 (length code 7 + 0); 3 bytes at distance 12.
  const Bytes stream = {0x02, 'a', 'b', 'c', 0xE0, 0x00, 0x00, 0x20, 0x0B};
  // The first reference overlaps its own output, repeating the last 'c' nine times. That makes 12
  // bytes, so the reference at distance 12 reaches exactly back to the first one.
  const std::string want = "ab" + std::string(10, 'c') + "abc";
  uint8_t out[8192];
  ASSERT_EQ(Decompress({Iov(stream)}, out, 15), 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), want);
  // Every split into two vectors, tokens straddling the boundary included.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    // Clears the previous round's result, which would otherwise satisfy the comparison even if
    // this split wrote nothing.
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(Decompress({Iov(stream, 0, cut), Iov(stream, cut)}, out, 15), 15) << cut;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), want) << cut;
  }
  // The independent decoder reads the stream the same way.
  uint8_t ref[15];
  ASSERT_EQ(lzf_decompress(stream.data(), stream.size(), ref, sizeof ref), 15u);
  EXPECT_EQ(std::memcmp(ref, out, 15), 0);
}

TEST(Lzf, DecoderErrors) {
  // Each -7 stream breaks at one token: referenceTooFarBack asks for distance 3 with two bytes
  // written, and literalPastInput announces six literals but holds one. A well-formed stream that
  // ends before outLen gives -52 instead.
  struct Case {
    const char* name;
    Bytes stream;
    int outLen;
    int want;
  } cases[] = {
      {"referenceBeforeStart", {0x20, 0x00}, 8192, -7},
      {"referenceTooFarBack", {0x01, 'a', 'b', 0x20, 0x02}, 8192, -7},
      {"literalPastInput", {0x05, 'a'}, 8192, -7},
      {"lengthByteMissing", {0x00, 'a', 0xE0}, 8192, -7},
      {"offsetByteMissing", {0x00, 'a', 0x20}, 8192, -7},
      {"shortOutput", {0x02, 'a', 'b', 'c'}, 8192, -52},
      {"enoughOutput", {0x02, 'a', 'b', 'c'}, 3, 3},
  };
  for (const auto& c : cases) {
    uint8_t out[8192];
    EXPECT_EQ(Decompress({Iov(c.stream)}, out, c.outLen), c.want) << c.name;
  }
}

TEST(Lzf, InputOutsideTheContractIsRefused) {
  // This stream decodes to three bytes, as the last check shows, so the refusals that use it come
  // from the shape of the vector list. An empty second vector is accepted, an empty first one is
  // not.
  const Bytes ok = {0x02, 'a', 'b', 'c'};
  const Bytes big(8192, 0);
  Bytes empty;
  uint8_t out[8192];
  EXPECT_LT(Decompress({}, out, 3), 0);
  EXPECT_LT(Decompress({Iov(ok, 0, 1), Iov(ok, 1, 1), Iov(ok, 2)}, out, 3), 0);
  EXPECT_LT(Decompress({{empty.data(), 0}, Iov(ok)}, out, 3), 0);
  EXPECT_LT(Decompress({Iov(big)}, out, 8192), 0);
  EXPECT_LT(Decompress({Iov(big, 0, 4096), Iov(big, 4096)}, out, 8192), 0);
  EXPECT_EQ(Decompress({Iov(ok), {empty.data(), 0}}, out, 3), 3);
}

// outLen 100 still decodes whole tokens up to 364 bytes, never further.
TEST(Lzf, DecodeStopsNearOutLen) {
  Bytes block = testing::TextLike(8192, 3), comp;
  ASSERT_EQ(CompressOne(block, &comp).rc, 0);
  // The 0xEE fill shows how far the decoder wrote. The longest reference copies 7 + 255 + 2 = 264
  // bytes, hence 100 + 264 = 364. Output buffers therefore need room beyond outLen, although the
  // return value is still 100.
  Bytes out(8192, 0xEE);
  ASSERT_EQ(Decompress({Iov(comp)}, out.data(), 100), 100);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 100, out.begin()));
  for (size_t i = 364; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST(Lzf, OurBlocksDecodeWithLiblzf) {
  std::vector<testing::Sample> samples = testing::CompressibleBlocks();
  for (size_t n : {64, 100, 1000, 4095, 8191}) samples.push_back({"shortZeros", Bytes(n, 0)});
  for (size_t n : {1000, 4095, 8191}) {
    samples.push_back({"shortText", testing::TextLike(n, static_cast<uint32_t>(n))});
  }
  for (const auto& s : samples) {
    Bytes comp;
    Encoded e = CompressOne(s.data, &comp);
    ASSERT_EQ(e.rc, 0) << s.name << " " << s.data.size();
    // The encoder must save at least an eighth, rounded down: 8192 bytes may take 7168, and 100
    // bytes may take 88.
    EXPECT_LE(e.len, s.data.size() - s.data.size() / 8);
    EXPECT_EQ(e.crc, ReferenceCrc(comp.data(), 0, e.len)) << s.name;
    Bytes dec(8192);
    ASSERT_EQ(lzf_decompress(comp.data(), e.len, dec.data(), dec.size()), s.data.size())
        << s.name;
    dec.resize(s.data.size());
    EXPECT_EQ(dec, s.data) << s.name;
    // And our own decoder, with the block's length as outLen.
    Bytes ours(8192);
    ASSERT_EQ(Decompress({Iov(comp)}, ours.data(), static_cast<int>(s.data.size())),
              static_cast<int>(s.data.size()))
        << s.name;
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), ours.begin())) << s.name;
  }
}

TEST(Lzf, LiblzfBlocksDecodeWithOurs) {
  for (const auto& s : testing::CompressibleBlocks()) {
    // 7168 is 8192 - 8192/8, the same limit our encoder keeps. liblzf returns 0 when its output
    // does not fit.
    Bytes comp(7168);
    unsigned n = lzf_compress(s.data.data(), s.data.size(), comp.data(), comp.size());
    ASSERT_GT(n, 0u) << s.name;
    comp.resize(n);
    // Cut 0 stands for a single vector, since an empty first vector is refused. Cuts 1 and n - 1
    // leave one byte alone on either side.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{n / 3}, size_t{n - 1}}) {
      Bytes out(8192);
      std::vector<iovec> in = {Iov(comp)};
      if (cut != 0) in = {Iov(comp, 0, cut), Iov(comp, cut)};
      ASSERT_EQ(Decompress(in, out.data(), 8192), 8192) << s.name << " " << cut;
      EXPECT_EQ(out, s.data) << s.name << " " << cut;
    }
  }
}

// Output over two vectors, split at every position: the same bytes and checksum as
// one buffer, nothing written past the stream, and it decodes with the same split.
TEST(Lzf, EverySplitOfTheOutputMatchesOneBuffer) {
  const Bytes block = testing::TextLike(8192, 4);
  Bytes whole;
  Encoded one = CompressOne(block, &whole);
  ASSERT_EQ(one.rc, 0);
  // Stops before whole.size(), so the second vector always receives at least one byte and one.len
  // - cut stays positive.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    Bytes a(cut, 0xEE), b(8192, 0xEE);
    Encoded two = Compress(block, {{a.data(), a.size()}, {b.data(), b.size()}});
    ASSERT_EQ(two.rc, 0) << cut;
    ASSERT_EQ(two.len, one.len) << cut;
    ASSERT_EQ(two.crc, one.crc) << cut;
    ASSERT_TRUE(std::equal(a.begin(), a.end(), whole.begin())) << cut;
    ASSERT_TRUE(std::equal(b.begin(), b.begin() + (one.len - cut), whole.begin() + cut)) << cut;
    // The first byte after the stream must still hold the fill value.
    ASSERT_EQ(b[one.len - cut], 0xEE) << cut;
    Bytes out(8192);
    ASSERT_EQ(Decompress({Iov(a), Iov(b, 0, one.len - cut)}, out.data(), 8192), 8192) << cut;
    ASSERT_EQ(out, block) << cut;
  }
}

TEST(Lzf, DocumentedSplitOf100And8000) {
  const Bytes block = testing::TextLike(8192, 5);
  Bytes a(100), b(8000), whole;
  Encoded two = Compress(block, {{a.data(), a.size()}, {b.data(), b.size()}});
  Encoded one = CompressOne(block, &whole);
  ASSERT_EQ(two.rc, 0);
  EXPECT_EQ(two.crc, one.crc);
  Bytes out(8192);
  // The first vector is filled completely before the second is used, so the second holds the
  // remaining two.len - 100 bytes.
  ASSERT_EQ(Decompress({Iov(a), Iov(b, 0, two.len - 100)}, out.data(), 8192), 8192);
  EXPECT_EQ(out, block);
}

// Vectors beyond the ones that hold inLen - inLen/8 bytes are never written.
TEST(Lzf, VectorsPastTheSizeLimitAreIgnored) {
  const Bytes block = testing::TextLike(8192, 6);
  struct Case {
    size_t len[3];
    size_t used;  // vectors that may be written
  } cases[] = {{{8000, 100, 100}, 1}, {{7168, 50, 50}, 1}, {{100, 8000, 64}, 2}};
  for (const auto& c : cases) {
    Bytes v[3] = {Bytes(c.len[0], 0xEE), Bytes(c.len[1], 0xEE), Bytes(c.len[2], 0xEE)};
    Encoded e = Compress(block, {Iov(v[0]), Iov(v[1]), Iov(v[2])});
    ASSERT_EQ(e.rc, 0);
    for (size_t i = c.used; i < 3; ++i) {
      EXPECT_EQ(v[i], Bytes(c.len[i], 0xEE)) << c.len[0] << " vector " << i;
    }
  }
}

TEST(LzfDeathTest, ThreeVectorsBelowTheSizeLimitAreFatal) {
  const Bytes block = testing::TextLike(8192, 6);
  Bytes a(100), b(100), c(8000);
  // The first two vectors hold 200 bytes, far below 7168, so a third would be needed. The call
  // runs in a child process, which lets the test itself survive the abort.
  EXPECT_DEATH(Compress(block, {Iov(a), Iov(b), Iov(c)}), "assertion failed");
}

// Ten equal bytes encode to 7 bytes (golden above): the vectors decide.
TEST(Lzf, OutputThatDoesNotFitGivesUp) {
  const Bytes in(10, 'a');
  struct Case {
    std::vector<size_t> lens;
    int want;
  } cases[] = {
      {{7}, 0}, {{6}, -7}, {{3, 4}, 0}, {{3, 3}, -7}, {{1, 6}, 0}, {{0, 8}, -7}, {{}, -7},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> bufs;
    std::vector<iovec> iov;
    // The extra byte keeps data() usable for a length of 0; the codec is told only the length n.
    for (size_t n : c.lens) bufs.emplace_back(n + 1);
    for (size_t i = 0; i < c.lens.size(); ++i) iov.push_back({bufs[i].data(), c.lens[i]});
    EXPECT_EQ(Compress(in, iov).rc, c.want) << c.lens.size();
  }
  Bytes out;
  // Empty input gives up as well, rather than producing an empty stream.
  EXPECT_EQ(CompressOne(Bytes(), &out).rc, -7);
}

}  // namespace
}  // namespace qorv::fs
