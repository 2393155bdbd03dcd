// Bounds and malformed input: what a client can send must fail cleanly, never allocate what the
// message does not carry, and never read past it.
#include <gtest/gtest.h>

#include <string>

#include "fs/nfsd/xdr/mount3_prot.h"
#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "nfsd_xdr/xdr_bytes.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::Decode;
using test::Hex;

// A length word followed by n bytes of 'x' and the padding.
Bytes Counted(uint32_t n) {
  Bytes b = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(4 + ((n + 3) & ~3u), 'x');
  for (size_t i = 4 + n; i < b.size(); ++i) b[i] = 0;
  return b;
}

template <class T>
bool DecodeAndRelease(bool_t (*codec)(XDR*, T*), const Bytes& bytes) {
  T obj{};
  bool ok = Decode(codec, bytes, &obj);
  XdrRelease(codec, &obj);
  return ok;
}

TEST(XdrLimits, LengthBoundsOfHandlesPathsAndNames) {
  struct Case {
    const char* what;
    bool (*decode)(const Bytes&);
    uint32_t longest;
  };
  const Case cases[] = {
      {"nfs_fh3", [](const Bytes& b) { return DecodeAndRelease(xdr_GETATTR3args, b); }, 64},
      {"fhandle3", [](const Bytes& b) { return DecodeAndRelease(xdr_fhandle3, b); }, 64},
      {"dirpath", [](const Bytes& b) { return DecodeAndRelease(xdr_dirpath, b); }, 1024},
      {"name", [](const Bytes& b) { return DecodeAndRelease(xdr_name, b); }, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.decode(Counted(0)));
    EXPECT_TRUE(c.decode(Counted(c.longest)));
    EXPECT_FALSE(c.decode(Counted(c.longest + 1)));
  }
}

TEST(XdrLimits, EncodeRefusesWhatCannotBeSent) {
  char big[65] = {};
  nfs_fh3 fh{{65, big}};
  GETATTR3args a{fh};
  bool ok = true;
  test::Encode(xdr_GETATTR3args, &a, &ok);
  EXPECT_FALSE(ok) << "a handle longer than 64 bytes";

  uint32 tooWide = 0x100000000ULL;
  test::Encode(xdr_uint32, &tooWide, &ok);
  EXPECT_FALSE(ok) << "a 32-bit field holding more than 32 bits";

  LOOKUP3args noName{};
  noName.what.dir = fh;
  noName.what.dir.data.data_len = 4;
  test::Encode(xdr_LOOKUP3args, &noName, &ok);
  EXPECT_FALSE(ok) << "a missing name";

  std::string path(1025, 'p');
  dirpath p = path.data();
  test::Encode(xdr_dirpath, &p, &ok);
  EXPECT_FALSE(ok) << "a MOUNT path of 1025 characters";
}

// Lengths and counts that claim far more than the message holds fail without allocating them.
TEST(XdrLimits, ForgedLengthsFailCleanly) {
  const Bytes shortName = Hex("00000004 01020304 ffffffff 61626364");
  EXPECT_FALSE(DecodeAndRelease(xdr_LOOKUP3args, shortName));
  const Bytes longLink = Hex("fffffffc 2f2f2f2f");
  EXPECT_FALSE(DecodeAndRelease(xdr_nfspath3, longLink));
  // A name that is long but genuinely present decodes whole.
  Bytes name = Counted(200000);
  filename3 got = nullptr;
  ASSERT_TRUE(Decode(xdr_filename3, name, &got));
  EXPECT_EQ(std::string(got), std::string(200000, 'x'));
  XdrRelease(xdr_filename3, &got);
  name.resize(name.size() - 8);
  EXPECT_FALSE(DecodeAndRelease(xdr_filename3, name));

  const Bytes flavors = Hex("00000000 00000004 01020304 3fffffff 00000001 00000001");
  EXPECT_FALSE(DecodeAndRelease(xdr_mountres3, flavors));
}

TEST(XdrLimits, UnionsWithoutAnArmForTheDiscriminant) {
  // createhow3 has arms only for UNCHECKED, GUARDED and EXCLUSIVE.
  EXPECT_FALSE(
      DecodeAndRelease(xdr_CREATE3args, Hex("00000004 01020304 00000001 66000000 00000003")));
  // mknoddata3 carries nothing for a regular file type.
  MKNOD3args m{};
  u_int used = 0;
  ASSERT_TRUE(
      Decode(xdr_MKNOD3args, Hex("00000004 01020304 00000001 66000000 00000001"), &m, &used));
  EXPECT_EQ(used, 20u);
  EXPECT_EQ(m.what.type, NF3REG);
  XdrRelease(xdr_MKNOD3args, &m);
}

// A list that breaks off in the middle leaves its decoded elements for XdrRelease (checked by
// the leak checker of the sanitizer build).
TEST(XdrLimits, BrokenListIsReleased) {
  const Bytes twoThenCut = Hex(
      "00000001 00000005 2f716f72 76000000 00000001 00000001 61000000 00000000"
      "00000001 00000002 2f620000 00000001");
  exports e = nullptr;
  EXPECT_FALSE(Decode(xdr_exports, twoThenCut, &e));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ex_dir, "/qorv");
  XdrRelease(xdr_exports, &e);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
}  // namespace qorv::fs
