// Wire bytes of NFS v3 and MOUNT v3 values, written out by hand from the protocol's layout:
// 4-byte big-endian integers and booleans, 8-byte hypers, opaques and strings as a length and
// bytes padded to 4, unions as discriminant then arm, lists as a boolean before each element.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/nfsd/xdr/mount3_prot.h"
#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "nfsd_xdr/xdr_bytes.h"

namespace qorv::fs {
namespace {

using test::Bytes;
using test::Decode;
using test::Encode;
using test::Hex;

// Static storage keeps the pointer inside every handle returned by Fh4 valid.
char kFh4[] = {0x01, 0x02, 0x03, 0x04};
nfs_fh3 Fh4() { return nfs_fh3{{4, kFh4}}; }
// The structs take char*, but literals passed through here are only encoded. They must not be
// given to XdrRelease, which frees what a decode allocated.
char* S(const char* s) { return const_cast<char*>(s); }

// Encodes value, compares with the expected hex, and decodes the hex back to the same bytes.
template <class T>
void ExpectWire(bool_t (*codec)(XDR*, T*), T value, const char* hex) {
  Bytes want = Hex(hex);
  bool ok = false;
  EXPECT_EQ(test::ToHex(Encode(codec, &value, &ok)), test::ToHex(want));
  EXPECT_TRUE(ok);
  // Decoding starts from the handwritten hex, not from the bytes just encoded, so an error made
  // alike in both directions is still caught.
  test::ExpectDecodesBack(codec, want);
}

// uid, gid and rdev stay zero. Mode 0755 appears on the wire as 0x1ed, and the whole set takes 21
// words, or 84 bytes.
fattr3 SampleAttr() {
  fattr3 a{};
  a.type = NF3DIR;
  a.mode = 0755;
  a.nlink = 2;
  a.size = 4096;
  a.used = 4096;
  a.fsid = 0x11;
  a.fileid = 0x22;
  a.atime = {1, 2};
  a.mtime = {3, 4};
  a.ctime = {5, 6};
  return a;
}

TEST(XdrGolden, GetattrArgsAndAttributes) {
  ExpectWire(xdr_GETATTR3args, GETATTR3args{Fh4()}, "00000004 01020304");
  GETATTR3res res{};
  res.status = NFS3_OK;
  res.resok.obj_attributes = SampleAttr();
  ExpectWire(xdr_GETATTR3res, res,
             "00000000"
             "00000002 000001ed 00000002 00000000 00000000"
             "00000000 00001000 00000000 00001000"
             "00000000 00000000"
             "00000000 00000011 00000000 00000022"
             "00000001 00000002 00000003 00000004 00000005 00000006");
  // A failed GETATTR has no body: status 70 (0x46) is the entire result.
  GETATTR3res stale{};
  stale.status = NFS3ERR_STALE;
  ExpectWire(xdr_GETATTR3res, stale, "00000046");
}

TEST(XdrGolden, LookupNameIsPaddedString) {
  // Three characters need one zero byte to reach a multiple of 4; the four of the next case need
  // none, and no terminator is sent.
  ExpectWire(xdr_LOOKUP3args, LOOKUP3args{{Fh4(), S("abc")}},
             "00000004 01020304 00000003 61626300");
  ExpectWire(xdr_LOOKUP3args, LOOKUP3args{{Fh4(), S("abcd")}},
             "00000004 01020304 00000004 61626364");
}

TEST(XdrGolden, SetattrWithEverySetForm) {
  SETATTR3args a{};
  a.object = Fh4();
  a.new_attributes.mode = {TRUE, 0644};
  // Size 0 with the switch on is a real request to truncate, and must encode differently from a
  // size that is not set.
  a.new_attributes.size = {TRUE, 0};
  a.new_attributes.atime.set_it = SET_TO_SERVER_TIME;
  a.new_attributes.mtime.set_it = SET_TO_CLIENT_TIME;
  a.new_attributes.mtime.mtime = {0x10, 0x20};
  a.guard.check = TRUE;
  a.guard.obj_ctime = {7, 8};
  ExpectWire(xdr_SETATTR3args, a,
             "00000004 01020304"
             "00000001 000001a4"           // mode
             "00000000"                    // uid
             "00000000"                    // gid
             "00000001 00000000 00000000"  // size
             "00000001"                    // atime: server time, no value
             "00000002 00000010 00000020"  // mtime: client time
             "00000001 00000007 00000008");  // guard
}

TEST(XdrGolden, CreateExclusiveCarriesVerifier) {
  CREATE3args a{};
  a.where = {Fh4(), S("f")};
  a.how.mode = EXCLUSIVE;
  // The verifier has a fixed size, so it follows the mode word (2) without a length in front.
  memcpy(a.how.verf, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  ExpectWire(xdr_CREATE3args, a, "00000004 01020304 00000001 66000000 00000002 01020304 05060708");
}

TEST(XdrGolden, WriteArgsStopAtDataLength) {
  WRITE3args a{};
  a.file = Fh4();
  // A value above 32 bits with different halves shows the word order: the high word 1 is sent
  // before the low word 2.
  a.offset = 0x100000002ULL;
  a.count = 8192;
  a.stable = FILE_SYNC;
  // data_val stays null, since encoding writes the length and never touches the data.
  a.data.data_len = 8192;
  const char* header = "00000004 01020304 00000001 00000002 00002000 00000002 00002000";
  ExpectWire(xdr_WRITE3args, a, header);

  // A call record of 8 KiB data: the codec stops in front of the data.
  Bytes call = Hex(header);
  // Seven words, 28 bytes. The data begins at this offset, so used must equal it after the decode.
  const size_t headerLen = call.size();
  call.resize(headerLen + 8192, 0xab);
  WRITE3args got{};
  u_int used = 0;
  ASSERT_TRUE(Decode(xdr_WRITE3args, call, &got, &used));
  EXPECT_EQ(got.data.data_len, 8192u);
  // The decoder reports the length but no pointer; the data has to be picked up from the record at
  // offset used.
  EXPECT_EQ(got.data.data_val, nullptr);
  EXPECT_EQ(used, headerLen);
  EXPECT_EQ(got.offset, 0x100000002ULL);
  EXPECT_EQ(got.stable, FILE_SYNC);
  XdrRelease(xdr_WRITE3args, &got);
}

TEST(XdrGolden, ReadResultSendsOnlyTheDataLength) {
  READ3res r{};
  r.status = NFS3_OK;
  r.resok.count = 5;
  r.resok.eof = TRUE;
  // The result ends with the length word 5; neither the five bytes nor their three bytes of
  // padding are the codec's business.
  r.resok.data.data_len = 5;
  ExpectWire(xdr_READ3res, r, "00000000 00000000 00000005 00000001 00000005");
}

TEST(XdrGolden, ReaddirEmptyAndWithEntries) {
  READDIR3res empty{};
  empty.status = NFS3_OK;
  memcpy(empty.resok.cookieverf, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  empty.resok.reply.eof = TRUE;
  // attributes absent, verifier, no entry, eof
  ExpectWire(xdr_READDIR3res, empty, "00000000 00000000 11223344 55667788 00000000 00000001");

  // Built back to front because first points to second. On the wire each entry is preceded by a 1,
  // and a 0 ends the list.
  entry3 second{6, S("bc"), 2, nullptr};
  entry3 first{5, S("a"), 1, &second};
  // Copying keeps the status and verifier, so the expected bytes differ from the empty case only
  // from the list onwards.
  READDIR3res two = empty;
  two.resok.reply.entries = &first;
  // The last two zero words are separate facts: no further entry in this reply, and the
  // directory's end not reached.
  two.resok.reply.eof = FALSE;
  ExpectWire(xdr_READDIR3res, two,
             "00000000 00000000 11223344 55667788"
             "00000001 00000000 00000005 00000001 61000000 00000000 00000001"
             "00000001 00000000 00000006 00000002 62630000 00000000 00000002"
             "00000000 00000000");
}

TEST(XdrGolden, FsinfoAndPathconf) {
  FSINFO3res fi{};
  fi.status = NFS3_OK;
  FSINFO3resok& ok = fi.resok;
  ok.rtmax = ok.rtpref = ok.wtmax = ok.wtpref = 131072;
  ok.rtmult = ok.wtmult = ok.dtpref = 4096;
  ok.maxfilesize = 0x7fffffffffffffffULL;
  ok.time_delta = {0, 1};
  // The bits are 1 + 2 + 8 + 0x10 = 0x1b, the final word of the expected bytes.
  ok.properties = FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  ExpectWire(xdr_FSINFO3res, fi,
             "00000000 00000000 00020000 00020000 00001000 00020000 00020000 00001000"
             "00001000 7fffffff ffffffff 00000000 00000001 0000001b");

  PATHCONF3res pc{};
  pc.status = NFS3_OK;
  pc.resok.linkmax = 1024;
  pc.resok.name_max = 255;
  // Of the four booleans only the first and last are set, so a swap with either neighbour would
  // show.
  pc.resok.no_trunc = TRUE;
  pc.resok.case_preserving = TRUE;
  ExpectWire(xdr_PATHCONF3res, pc,
             "00000000 00000000 00000400 000000ff 00000001 00000000 00000000 00000001");

  // Status 10001 is 0x2711. Unlike GETATTR, a failed PATHCONF still carries the optional
  // attributes, here one zero word for absent.
  PATHCONF3res bad{};
  bad.status = NFS3ERR_BADHANDLE;
  ExpectWire(xdr_PATHCONF3res, bad, "00002711 00000000");
}

TEST(XdrGolden, MountResultAndExports) {
  char fh[20] = {0, 0, 0, 2, 4, 3, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  int flavors[] = {1};
  mountres3 ok{};
  ok.fhs_status = MNT3_OK;
  ok.mountinfo.fhandle = {20, fh};
  ok.mountinfo.auth_flavors = {1, flavors};
  ExpectWire(xdr_mountres3, ok,
             "00000000 00000014 00000002 04030000 02000000 02000000 02000000 00000001 00000001");
  mountres3 denied{};
  denied.fhs_status = MNT3ERR_ACCES;
  ExpectWire(xdr_mountres3, denied, "0000000d");

  // Lists nest here: the 9-byte host name is padded to 12, one zero word ends the groups of this
  // export and another ends the exports.
  groupnode host{S("127.0.0.1"), nullptr};
  exportnode root{S("/qorv"), &host, nullptr};
  ExpectWire(xdr_exports, &root,
             "00000001 00000005 2f716f72 76000000"
             "00000001 00000009 3132372e 302e302e 31000000 00000000"
             "00000000");
  // The list type is itself a pointer, so null is the empty list. The cast is needed because a
  // bare nullptr would not deduce the same T as the codec.
  ExpectWire(xdr_exports, static_cast<exports>(nullptr), "00000000");
}

}  // namespace
}  // namespace qorv::fs
