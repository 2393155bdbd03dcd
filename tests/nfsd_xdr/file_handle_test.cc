// The 20-byte NFS file handle: its stored byte layout, wire extraction and log form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "fs/proto/common.pb.h"
#include "nfsd_xdr/trace_capture.h"
#include "nfsd_xdr/xdr_bytes.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::Hex;

class FileHandleTest : public ::testing::Test {
 protected:
  // Empties the ring before each test, so a message left by an earlier test can neither satisfy
  // nor spoil a later search of its text.
  void SetUp() override { test::TakeRingText(); }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Copies the object's storage as it stands, so the result shows host byte order and field
// placement rather than decoded values.
Bytes BytesOf(const NFSFileHandle& fh) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&fh);
  return Bytes(p, p + NFSFileHandle::Size);
}

TEST_F(FileHandleTest, StoredLayout) {
  NFSFileHandle fh;
  // The filler makes any byte that MakeFileHandle leaves unwritten show up as ee in the
  // comparison.
  memset(&fh, 0xee, sizeof fh);
  // The integers are stored little-endian: cluster 772 is 0x304 and becomes 04 03 00 00, container
  // 513 is 0x201 and becomes 01 02 00 00.
  MakeFileHandle(513, 16, 7, 772, &fh, 0);
  EXPECT_EQ(test::ToHex(BytesOf(fh)),
            test::ToHex(Hex("00 00 00 00 04 03 00 00 01 02 00 00 10 00 00 00 07 00 00 00")));

  MakeFileHandle(2, 2, 2, 0xa1b2c3d4, &fh, F_QorvClusterRoot);
  EXPECT_EQ(test::ToHex(BytesOf(fh)),
            test::ToHex(Hex("00 00 00 02 d4 c3 b2 a1 02 00 00 00 02 00 00 00 02 00 00 00")));
}

TEST_F(FileHandleTest, WireRoundTripThroughNfsFh3) {
  FidMsg fid;
  fid.set_cid(513);
  fid.set_cinum(16);
  fid.set_uniq(7);
  NFSFileHandle fh;
  MakeFileHandle(fid, 772, &fh, F_DfsAttrsFile);
  GETATTR3args args{};
  FillWireHandle(fh, &args.object);
  const Bytes wire = test::Encode(xdr_GETATTR3args, &args);
  // The handle travels as an opaque: a big-endian length of 0x14 (20), then the stored bytes
  // unswapped, with no padding because 20 is a multiple of 4.
  EXPECT_EQ(test::ToHex(wire),
            test::ToHex(Hex("00000014 00000001 04030000 01020000 10000000 07000000")));

  GETATTR3args back{};
  ASSERT_TRUE(test::Decode(xdr_GETATTR3args, wire, &back));
  NFSFileHandle got;
  EXPECT_EQ(ExtractFileHandle(back.object, &got), 0);
  EXPECT_EQ(BytesOf(got), BytesOf(fh));
  XdrRelease(xdr_GETATTR3args, &back);
  EXPECT_FALSE(Has(test::TakeRingText(), "bad file handle"));
}

TEST_F(FileHandleTest, OnlyTwentyByteHandlesAreAccepted) {
  for (u_int len : {0u, 19u, 21u, 32u, 64u}) {
    SCOPED_TRACE(len);
    std::vector<char> bytes(len == 0 ? 1 : len, 0x5a);
    nfs_fh3 wire{{len, len == 0 ? nullptr : bytes.data()}};
    NFSFileHandle fh;
    // Starting from 0xff shows that a refused handle is actively zeroed, not merely left alone.
    memset(&fh, 0xff, sizeof fh);
    EXPECT_EQ(ExtractFileHandle(wire, &fh), -1);
    EXPECT_EQ(BytesOf(fh), Bytes(20, 0));
    // Taking the text also empties the ring, so each length is matched against its own message
    // only.
    const std::string ring = test::TakeRingText();
    EXPECT_TRUE(Has(ring, " INFO ")) << ring;
    EXPECT_TRUE(Has(ring, "bad file handle: exp=20, recvd=" + std::to_string(len) + "\n")) << ring;
  }
}

TEST_F(FileHandleTest, PartialHandleIsTheContainerPart) {
  NFSFileHandle file, partial, expect;
  MakeFileHandle(513, 16, 7, 772, &file, F_TierAttrsFile);
  MakePartialHandle(file.clusterID, file.cid, &partial);
  // Starting from the full handle and clearing three fields leaves just clusterID and cid to agree
  // with the partial one.
  expect.CopyFrom(&file);
  expect.flags = 0;
  expect.cinum = 0;
  expect.uniq = 0;
  EXPECT_EQ(BytesOf(partial), BytesOf(expect));
}

TEST_F(FileHandleTest, LogForm) {
  NFSFileHandle fh;
  MakeFileHandle(513, 16, 7, 772, &fh, F_QorvTable);
  char text[64];
  FormatFileHandle(fh, text, sizeof text);
  EXPECT_STREQ(text, "4.772.513.16.7");
  LogFileHandle(fh, 0x7f000001000000abULL);  // the call from 127.0.0.1, transaction 0xab
  const std::string ring = test::TakeRingText();
  EXPECT_TRUE(Has(ring, " DEBUG ")) << ring;
  EXPECT_TRUE(Has(ring, "127.0.0.1[0xab] NFS FileHandle: 4.772.513.16.7\n")) << ring;
}

TEST(FileHandleDeathTest, CopyFromNullIsFatal) {
  NFSFileHandle fh{};
  EXPECT_DEATH(fh.CopyFrom(nullptr), "assertion failed: other");
}

}  // namespace
}  // namespace qorv::fs
