// Dispatch by method code, names, and the behaviour every method shares.
#include <gtest/gtest.h>

#include <string>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compressor.h"

namespace qorv::fs {
namespace {

using testing::Bytes;

TEST(Compressor, Names) {
  struct Case {
    uint8_t type;
    const char* name;
  } cases[] = {{0, "default"}, {1, "lzf"}, {2, "lz4"}, {3, "zlib"},
               {4, "unknown"}, {31, "unknown"}, {255, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(CompressionName(c.type), c.name) << int{c.type};
  EXPECT_EQ(CompressionType::DefaultCompressionType, CompressionType::LZF);
  EXPECT_EQ(CompressionType::MaxVal, CompressionType::ZLIB);
}

TEST(Compressor, UnknownTypesTouchNothing) {
  const Bytes block(8192, 7);
  for (uint32_t type : {4u, 31u, 0xFFFFFFFFu}) {
    Bytes out(8192, 0xEE);
    iovec v = {out.data(), out.size()};
    uint16_t len = 0x1234;
    uint32_t crc = 0x89ABCDEF;
    EXPECT_EQ(Compressor::Compress(type, block.data(), 8192, &v, 1, &len, &crc, nullptr), -22);
    EXPECT_EQ(out, Bytes(8192, 0xEE));
    EXPECT_EQ(len, 0x1234);
    EXPECT_EQ(crc, 0x89ABCDEFu);
    iovec in = {const_cast<uint8_t*>(block.data()), 100};
    EXPECT_EQ(Compressor::Decompress(type, &in, 1, out.data(), 8192, nullptr), -22);
    EXPECT_EQ(out, Bytes(8192, 0xEE));
  }
}

// Every method through the dispatcher with the thread's own scratch: equal bytes
// shrink far below the limit and come back; random bytes and over-long input are
// refused; a null length or checksum pointer is allowed.
TEST(Compressor, EveryMethodRoundTripsAndRefuses) {
  const Bytes equal(8192, 0x42);
  const Bytes random = testing::RandomBytes(8192, 21);
  const Bytes tooLong(8193, 0);
  for (uint32_t type = 0; type <= CompressionType::MaxVal; ++type) {
    Bytes a(4000), b(4192);
    iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    uint16_t len = 0;
    uint32_t crc = 0;
    ASSERT_EQ(Compressor::Compress(type, equal.data(), 8192, v, 2, &len, &crc, nullptr), 0)
        << type;
    EXPECT_LT(len, 200) << type;
    EXPECT_EQ(crc, testing::ReferenceCrc(a.data(), 0, len)) << type;
    iovec in = {a.data(), len};
    Bytes out(8192);
    ASSERT_EQ(Compressor::Decompress(type, &in, 1, out.data(), 8192, nullptr), 8192) << type;
    EXPECT_EQ(out, equal) << type;

    EXPECT_EQ(Compressor::Compress(type, random.data(), 8192, v, 2, &len, &crc, nullptr), -7)
        << type;
    Bytes big(9000);
    iovec bv = {big.data(), big.size()};
    EXPECT_EQ(Compressor::Compress(type, tooLong.data(), 8193, &bv, 1, &len, &crc, nullptr), -7)
        << type;
    EXPECT_EQ(Compressor::Compress(type, equal.data(), 8192, v, 2, nullptr, nullptr, nullptr), 0)
        << type;
  }
}

}  // namespace
}  // namespace qorv::fs
