// Every NFS v3 procedure's arguments and both arms of its result, and the MOUNT values: each
// populated value encodes, decodes to the same bytes, consumes exactly what it encoded, and
// fails cleanly on every truncation of itself.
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

// The handle bytes behind each Fh() value. They are not const because the XDR handle holds a plain
// char pointer. The 20 bytes are a multiple of four and below the 64-byte limit, so a handle
// encodes as 4 + 20 = 24 bytes without padding.
char kFh[20] = {0, 0, 0, 1, 4, 3, 0, 0, 1, 2, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0};
// XDR strings are plain char pointers, so const is cast away here. That holds only while the
// result is just encoded: a value built from a literal must not be written to or passed to
// XdrRelease.
char* S(const char* s) { return const_cast<char*>(s); }

nfs_fh3 Fh() { return nfs_fh3{{sizeof kFh, kFh}}; }

// size and used need more than 32 bits, so both words of their 64-bit fields carry data, and atime
// holds the largest 32-bit seconds with the largest valid nanoseconds. The id tells one object's
// attributes from another's.
fattr3 Attr(uint64_t id) {
  fattr3 a{};
  a.type = NF3REG;
  a.mode = 0644;
  a.nlink = 1;
  a.uid = 1000;
  a.gid = 100;
  a.size = 0x123456789ULL;
  a.used = 0x200000000ULL;
  a.rdev = {3, 4};
  a.fsid = 0xfeedULL;
  a.fileid = id;
  a.atime = {0xffffffffu, 999999999};
  a.mtime = {2, 3};
  a.ctime = {4, 5};
  return a;
}

post_op_attr Post(uint64_t id) { return post_op_attr{TRUE, Attr(id)}; }

// Both optional halves are present, so this is the longest form of the type.
wcc_data Wcc() {
  wcc_data w{};
  w.before = {TRUE, {10, {1, 2}, {3, 4}}};
  w.after = Post(42);
  return w;
}

// Mixes the forms a settable field can take: uid stays zeroed and is sent as FALSE alone, atime
// carries its time, and mtime asks for the server's clock and carries none. That makes 8 + 4 + 8 +
// 12 + 12 + 4 = 48 bytes.
sattr3 Sattr() {
  sattr3 s{};
  s.mode = {TRUE, 0700};
  s.gid = {TRUE, 5};
  s.size = {TRUE, 77};
  s.atime.set_it = SET_TO_CLIENT_TIME;
  s.atime.atime = {8, 9};
  s.mtime.set_it = SET_TO_SERVER_TIME;
  return s;
}

diropargs3 Dir(const char* name) { return diropargs3{Fh(), S(name)}; }

// T is deduced from both the codec and the value, so their types must match exactly. The value is
// a copy whose pointers still lead to the caller's memory; here it is only encoded, and XdrRelease
// runs on the decoded parts alone.
template <class T>
void RoundTrip(const char* what, bool_t (*codec)(XDR*, T*), T value) {
  SCOPED_TRACE(what);
  bool ok = false;
  const Bytes bytes = Encode(codec, &value, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(bytes.size() % 4, 0u);
  test::ExpectDecodesBack(codec, bytes);
  // Cuts at each byte, not just at word boundaries: a 24-byte GETATTR argument gives the prefixes
  // of 0 to 23 bytes. The full length is left to ExpectDecodesBack.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // Zeroed anew for each cut, so that pointers start null and XdrRelease meets only what this
    // decode stored.
    T part{};
    const Bytes prefix(bytes.begin(), bytes.begin() + cut);
    EXPECT_FALSE(Decode(codec, prefix, &part)) << "decoded from " << cut << " bytes";
    // Needed after a failed decode too, since fields read before the cut may already own memory.
    XdrRelease(codec, &part);
  }
}

// The status, then each arm: the ok arm under NFS3_OK and the failure arm under an error.
template <class Res, class Ok, class Fail>
void ResultRoundTrips(const char* what, bool_t (*codec)(XDR*, Res*), const Ok& ok,
                      const Fail& fail) {
  // The status selects the arm that the codec handles, so it must agree with the member filled in
  // after it.
  Res r{};
  r.status = NFS3_OK;
  r.resok = ok;
  RoundTrip(what, codec, r);
  Res f{};
  f.status = NFS3ERR_IO;
  f.resfail = fail;
  RoundTrip(what, codec, f);
}

TEST(XdrRoundTrip, ArgumentsOfEveryProcedure) {
  RoundTrip("GETATTR", xdr_GETATTR3args, GETATTR3args{Fh()});
  RoundTrip("SETATTR", xdr_SETATTR3args, SETATTR3args{Fh(), Sattr(), {TRUE, {6, 7}}});
  RoundTrip("LOOKUP", xdr_LOOKUP3args, LOOKUP3args{Dir("name")});
  RoundTrip("ACCESS", xdr_ACCESS3args, ACCESS3args{Fh(), ACCESS3_READ | ACCESS3_EXECUTE});
  RoundTrip("READLINK", xdr_READLINK3args, READLINK3args{Fh()});
  RoundTrip("READ", xdr_READ3args, READ3args{Fh(), 0xfffffffffffULL, 131072});
  // Five bytes of data with a null pointer: the round trip can hold only if the codec handles the
  // length without following the pointer. The READ result does the same with 100.
  RoundTrip("WRITE", xdr_WRITE3args, WRITE3args{Fh(), 65536, 5, DATA_SYNC, {5, nullptr}});
  CREATE3args guarded{Dir("new"), {}};
  // GUARDED sends the attributes; EXCLUSIVE, below, sends the 8-byte verifier in their place.
  guarded.how.mode = GUARDED;
  guarded.how.obj_attributes = Sattr();
  RoundTrip("CREATE guarded", xdr_CREATE3args, guarded);
  CREATE3args exclusive{Dir("new"), {}};
  exclusive.how.mode = EXCLUSIVE;
  memcpy(exclusive.how.verf, "12345678", 8);
  RoundTrip("CREATE exclusive", xdr_CREATE3args, exclusive);
  RoundTrip("MKDIR", xdr_MKDIR3args, MKDIR3args{Dir("d"), Sattr()});
  RoundTrip("SYMLINK", xdr_SYMLINK3args, SYMLINK3args{Dir("l"), {Sattr(), S("../target")}});
  MKNOD3args chr{Dir("c"), {}};
  // A device sends its attributes and then the device numbers, while the fifo below sends
  // attributes alone.
  chr.what.type = NF3CHR;
  chr.what.device = {Sattr(), {1, 3}};
  RoundTrip("MKNOD chr", xdr_MKNOD3args, chr);
  MKNOD3args fifo{Dir("p"), {}};
  fifo.what.type = NF3FIFO;
  fifo.what.pipe_attributes = Sattr();
  RoundTrip("MKNOD fifo", xdr_MKNOD3args, fifo);
  RoundTrip("REMOVE", xdr_REMOVE3args, REMOVE3args{Dir("gone")});
  RoundTrip("RMDIR", xdr_RMDIR3args, RMDIR3args{Dir("gone")});
  RoundTrip("RENAME", xdr_RENAME3args, RENAME3args{Dir("from"), Dir("to")});
  RoundTrip("LINK", xdr_LINK3args, LINK3args{Fh(), Dir("link")});
  // An array member can't be initialized from a char pointer or assigned, so the verifier starts
  // empty and memcpy fills exactly 8 bytes, without a terminator.
  READDIR3args rd{Fh(), 7, {}, 4096};
  memcpy(rd.cookieverf, "11111111", 8);
  RoundTrip("READDIR", xdr_READDIR3args, rd);
  READDIRPLUS3args rdp{Fh(), 9, {}, 1024, 32768};
  memcpy(rdp.cookieverf, "11111111", 8);
  RoundTrip("READDIRPLUS", xdr_READDIRPLUS3args, rdp);
  RoundTrip("FSSTAT", xdr_FSSTAT3args, FSSTAT3args{Fh()});
  RoundTrip("FSINFO", xdr_FSINFO3args, FSINFO3args{Fh()});
  RoundTrip("PATHCONF", xdr_PATHCONF3args, PATHCONF3args{Fh()});
  RoundTrip("COMMIT", xdr_COMMIT3args, COMMIT3args{Fh(), 0, 0});
}

TEST(XdrRoundTrip, ResultsOfEveryProcedure) {
  // Kept out of ResultRoundTrips because a failed GETATTR carries nothing after its status: 4
  // bytes in all.
  GETATTR3res ga{};
  ga.status = NFS3_OK;
  ga.resok.obj_attributes = Attr(1);
  RoundTrip("GETATTR ok", xdr_GETATTR3res, ga);
  GETATTR3res gaFail{};
  gaFail.status = NFS3ERR_STALE;
  RoundTrip("GETATTR fail", xdr_GETATTR3res, gaFail);

  ResultRoundTrips("SETATTR", xdr_SETATTR3res, SETATTR3resok{Wcc()}, SETATTR3resfail{Wcc()});
  ResultRoundTrips("LOOKUP", xdr_LOOKUP3res, LOOKUP3resok{Fh(), Post(2), Post(3)},
                   LOOKUP3resfail{Post(3)});
  ResultRoundTrips("ACCESS", xdr_ACCESS3res, ACCESS3resok{Post(2), ACCESS3_MODIFY},
                   ACCESS3resfail{Post(2)});
  ResultRoundTrips("READLINK", xdr_READLINK3res, READLINK3resok{Post(2), S("/a/b")},
                   READLINK3resfail{Post(2)});
  ResultRoundTrips("READ", xdr_READ3res, READ3resok{Post(2), 100, TRUE, {100, nullptr}},
                   READ3resfail{Post(2)});
  WRITE3resok w{Wcc(), 5, FILE_SYNC, {}};
  memcpy(w.verf, "verifier", 8);
  ResultRoundTrips("WRITE", xdr_WRITE3res, w, WRITE3resfail{Wcc()});
  const post_op_fh3 newFh{TRUE, Fh()};
  ResultRoundTrips("CREATE", xdr_CREATE3res, CREATE3resok{newFh, Post(4), Wcc()},
                   CREATE3resfail{Wcc()});
  ResultRoundTrips("MKDIR", xdr_MKDIR3res, MKDIR3resok{newFh, Post(4), Wcc()},
                   MKDIR3resfail{Wcc()});
  // The absent handle is a lone FALSE word; CREATE and MKDIR above cover the present one.
  ResultRoundTrips("SYMLINK", xdr_SYMLINK3res, SYMLINK3resok{{FALSE, {}}, Post(4), Wcc()},
                   SYMLINK3resfail{Wcc()});
  ResultRoundTrips("MKNOD", xdr_MKNOD3res, MKNOD3resok{newFh, {FALSE, {}}, Wcc()},
                   MKNOD3resfail{Wcc()});
  ResultRoundTrips("REMOVE", xdr_REMOVE3res, REMOVE3resok{Wcc()}, REMOVE3resfail{Wcc()});
  ResultRoundTrips("RMDIR", xdr_RMDIR3res, RMDIR3resok{Wcc()}, RMDIR3resfail{Wcc()});
  ResultRoundTrips("RENAME", xdr_RENAME3res, RENAME3resok{Wcc(), Wcc()},
                   RENAME3resfail{Wcc(), Wcc()});
  ResultRoundTrips("LINK", xdr_LINK3res, LINK3resok{Post(5), Wcc()},
                   LINK3resfail{Post(5), Wcc()});

  // Built from the tail, since each entry points to the next. The nodes live on the stack, so they
  // must outlast the call and must not be released.
  entry3 e2{11, S("second"), 2, nullptr};
  entry3 e1{10, S("first"), 1, &e2};
  READDIR3resok rd{Post(6), {}, {&e1, TRUE}};
  memcpy(rd.cookieverf, "11111111", 8);
  ResultRoundTrips("READDIR", xdr_READDIR3res, rd, READDIR3resfail{Post(6)});

  // The first entry has attributes and a handle and the second has neither, so both forms meet in
  // one list.
  entryplus3 p2{21, S("b"), 2, {FALSE, {}}, {FALSE, {}}, nullptr};
  entryplus3 p1{20, S("a"), 1, Post(20), newFh, &p2};
  READDIRPLUS3resok rdp{Post(6), {}, {&p1, FALSE}};
  memcpy(rdp.cookieverf, "11111111", 8);
  ResultRoundTrips("READDIRPLUS", xdr_READDIRPLUS3res, rdp, READDIRPLUS3resfail{{FALSE, {}}});

  ResultRoundTrips("FSSTAT", xdr_FSSTAT3res,
                   FSSTAT3resok{Post(7), 1ULL << 40, 1ULL << 39, 1ULL << 38, 1000, 900, 800, 0},
                   FSSTAT3resfail{Post(7)});
  ResultRoundTrips("FSINFO", xdr_FSINFO3res,
                   FSINFO3resok{Post(8), 131072, 131072, 4096, 131072, 131072, 4096, 4096,
                                ~0ULL >> 1, {0, 1}, FSF3_LINK | FSF3_SYMLINK},
                   FSINFO3resfail{Post(8)});
  ResultRoundTrips("PATHCONF", xdr_PATHCONF3res,
                   PATHCONF3resok{Post(9), 32000, 255, TRUE, TRUE, FALSE, TRUE},
                   PATHCONF3resfail{Post(9)});
  COMMIT3resok c{Wcc(), {}};
  memcpy(c.verf, "verifier", 8);
  ResultRoundTrips("COMMIT", xdr_COMMIT3res, c, COMMIT3resfail{Wcc()});
}

TEST(XdrRoundTrip, MountValues) {
  RoundTrip("dirpath", xdr_dirpath, S("/qorv/cluster1/vol"));
  int flavors[] = {1, 0, 6};
  mountres3 ok{};
  ok.fhs_status = MNT3_OK;
  ok.mountinfo.fhandle = {sizeof kFh, kFh};
  ok.mountinfo.auth_flavors = {3, flavors};
  RoundTrip("mountres3 ok", xdr_mountres3, ok);
  mountres3 fail{};
  fail.fhs_status = MNT3ERR_NOTDIR;
  RoundTrip("mountres3 fail", xdr_mountres3, fail);

  mountbody m2{S("127.0.0.1"), S("/qorv/b"), nullptr};
  mountbody m1{S("localhost"), S("/qorv"), &m2};
  // The list codec puts a presence word before the first node, while the body codec starts at the
  // node's own fields; both then follow the links to the end.
  RoundTrip("mountlist", xdr_mountlist, &m1);
  RoundTrip("mountbody", xdr_mountbody, m1);
  // The cast is needed because T can't be deduced from a bare nullptr. An empty list is one FALSE
  // word, so the cuts are 0 to 3 bytes.
  RoundTrip("empty mountlist", xdr_mountlist, static_cast<mountlist>(nullptr));

  groupnode g2{S("b"), nullptr};
  groupnode g1{S("127.0.0.1"), &g2};
  exportnode x2{S("/qorv/c"), nullptr, nullptr};
  exportnode x1{S("/qorv"), &g1, &x2};
  RoundTrip("exports", xdr_exports, &x1);
  RoundTrip("exportnode", xdr_exportnode, x1);
  RoundTrip("groups", xdr_groups, &g1);
}

}  // namespace
}  // namespace qorv::fs
