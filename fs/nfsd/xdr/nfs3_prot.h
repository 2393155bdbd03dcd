// NFS version 3 (program 100003) protocol types and their XDR codecs, after RFC 1813.
//
// Structures follow the protocol's type definitions field by field under the protocol's names.
// Every 32-bit protocol integer is held in a 64-bit unsigned field (`uint32`); the codecs send
// it as the standard 4-byte big-endian value and refuse to encode one that does not fit.
// A discriminated union keeps its discriminant and its arms side by side; only the arm the
// discriminant selects is coded. Lists are linked chains (entry3, entryplus3).
//
// Two codecs leave bulk data to the caller: xdr_WRITE3args stops after the data length, and
// xdr_READ3resok sends only the length; the data bytes travel outside the codec.
//
// See xdr_helpers.h for the memory rules of decoding and for XdrRelease.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

namespace qorv::fs {

// An RPC call names its target by program, version and procedure number, so this value, NFS_V3 and
// a member of Nfs3Proc together identify one operation.
constexpr uint32_t NFS_PROGRAM = 100003;
constexpr uint32_t NFS_V3 = 3;

// This is an upper bound: a handle travels with its own length and may be shorter. The three
// verifier sizes below are exact, and those fields carry no length on the wire.
constexpr u_int NFS3_FHSIZE = 64;
constexpr u_int NFS3_COOKIEVERFSIZE = 8;
constexpr u_int NFS3_CREATEVERFSIZE = 8;
constexpr u_int NFS3_WRITEVERFSIZE = 8;
// Names and paths have no bound of their own below the largest XDR length.
constexpr u_int NFS3_UNBOUNDED = ~0u;

// The numbers run from 0 to 21 without a gap, so they can index a table directly. NFSPROC3_NULL
// has no argument or result type here; each of the other 21 has an args and a res structure below.
enum Nfs3Proc : uint32_t {
  NFSPROC3_NULL = 0,
  NFSPROC3_GETATTR = 1,
  NFSPROC3_SETATTR = 2,
  NFSPROC3_LOOKUP = 3,
  NFSPROC3_ACCESS = 4,
  NFSPROC3_READLINK = 5,
  NFSPROC3_READ = 6,
  NFSPROC3_WRITE = 7,
  NFSPROC3_CREATE = 8,
  NFSPROC3_MKDIR = 9,
  NFSPROC3_SYMLINK = 10,
  NFSPROC3_MKNOD = 11,
  NFSPROC3_REMOVE = 12,
  NFSPROC3_RMDIR = 13,
  NFSPROC3_RENAME = 14,
  NFSPROC3_LINK = 15,
  NFSPROC3_READDIR = 16,
  NFSPROC3_READDIRPLUS = 17,
  NFSPROC3_FSSTAT = 18,
  NFSPROC3_FSINFO = 19,
  NFSPROC3_PATHCONF = 20,
  NFSPROC3_COMMIT = 21,
};

// ACCESS3 request and reply bits.
constexpr uint32_t ACCESS3_READ = 0x0001;
constexpr uint32_t ACCESS3_LOOKUP = 0x0002;
constexpr uint32_t ACCESS3_MODIFY = 0x0004;
constexpr uint32_t ACCESS3_EXTEND = 0x0008;
constexpr uint32_t ACCESS3_DELETE = 0x0010;
// The six bits are distinct and together make 0x003f. The codec does not mask the access fields,
// so a handler can receive bits outside this set.
constexpr uint32_t ACCESS3_EXECUTE = 0x0020;

// FSINFO3 properties bits.
constexpr uint32_t FSF3_LINK = 0x0001;
constexpr uint32_t FSF3_SYMLINK = 0x0002;
constexpr uint32_t FSF3_HOMOGENEOUS = 0x0008;
constexpr uint32_t FSF3_CANSETTIME = 0x0010;

// ---- basic types ----

typedef u_long uint32;
typedef uint64_t uint64;
typedef uint64 cookie3;
// The verifier types are arrays, so a codec parameter of this type is really a char pointer:
// callers pass the field itself, as in p->verf, without taking its address.
typedef char cookieverf3[NFS3_COOKIEVERFSIZE];
typedef char createverf3[NFS3_CREATEVERFSIZE];
typedef char writeverf3[NFS3_WRITEVERFSIZE];
typedef char* filename3;
typedef char* nfspath3;
typedef uint64 fileid3;
typedef uint32 mode3;
typedef uint32 uid3;
typedef uint32 gid3;
typedef uint64 size3;
typedef uint64 offset3;
typedef uint32 count3;

// These are protocol numbers, not the host's errno values: NFS3ERR_STALE is 70 and
// NFS3ERR_NAMETOOLONG is 63, while Linux uses 116 and 36, so an errno has to be mapped and not
// cast. The fixed int32_t base lets a variable hold unlisted numbers too.
enum nfsstat3 : int32_t {
  NFS3_OK = 0,
  NFS3ERR_PERM = 1,
  NFS3ERR_NOENT = 2,
  NFS3ERR_IO = 5,
  NFS3ERR_NXIO = 6,
  NFS3ERR_ACCES = 13,
  NFS3ERR_EXIST = 17,
  NFS3ERR_XDEV = 18,
  NFS3ERR_NODEV = 19,
  NFS3ERR_NOTDIR = 20,
  NFS3ERR_ISDIR = 21,
  NFS3ERR_INVAL = 22,
  NFS3ERR_FBIG = 27,
  NFS3ERR_NOSPC = 28,
  NFS3ERR_ROFS = 30,
  NFS3ERR_MLINK = 31,
  NFS3ERR_NAMETOOLONG = 63,
  NFS3ERR_NOTEMPTY = 66,
  NFS3ERR_DQUOT = 69,
  NFS3ERR_STALE = 70,
  NFS3ERR_REMOTE = 71,
  NFS3ERR_BADHANDLE = 10001,
  NFS3ERR_NOT_SYNC = 10002,
  NFS3ERR_BAD_COOKIE = 10003,
  NFS3ERR_NOTSUPP = 10004,
  NFS3ERR_TOOSMALL = 10005,
  NFS3ERR_SERVERFAULT = 10006,
  NFS3ERR_BADTYPE = 10007,
  NFS3ERR_JUKEBOX = 10008,
};

// Numbering starts at 1, so a zero-filled fattr3 has no listed type and needs one set before it is
// sent. These are not the type bits of a POSIX st_mode, which have to be translated.
enum ftype3 : int32_t {
  NF3REG = 1,
  NF3DIR = 2,
  NF3BLK = 3,
  NF3CHR = 4,
  NF3LNK = 5,
  NF3SOCK = 6,
  NF3FIFO = 7,
};

// The members rise in strength: a server may answer a write with a stronger level than was asked,
// for example FILE_SYNC for UNSTABLE.
enum stable_how : int32_t { UNSTABLE = 0, DATA_SYNC = 1, FILE_SYNC = 2 };
enum time_how : int32_t { DONT_CHANGE = 0, SET_TO_SERVER_TIME = 1, SET_TO_CLIENT_TIME = 2 };
enum createmode3 : int32_t { UNCHECKED = 0, GUARDED = 1, EXCLUSIVE = 2 };

// data_len counts the bytes at data_val. They have no terminator and can include zeros, so handles
// are compared by length and memory content, not as strings.
struct nfs_fh3 {
  struct {
    u_int data_len;
    char* data_val;
  } data;
};

struct diropargs3 {
  nfs_fh3 dir;
  filename3 name;
};

struct specdata3 {
  uint32 specdata1;
  uint32 specdata2;
};

// Both parts are unsigned 32-bit values on the wire, so a time before 1970 has no direct form and
// seconds end at 4294967295.
struct nfstime3 {
  uint32 seconds;
  uint32 nseconds;
};

// In memory the 32-bit fields are wider than on the wire, so this structure cannot be copied into
// a message as it stands and has to go through its codec.
struct fattr3 {
  ftype3 type;
  mode3 mode;
  uint32 nlink;
  uid3 uid;
  gid3 gid;
  size3 size;
  size3 used;
  specdata3 rdev;
  uint64 fsid;
  fileid3 fileid;
  nfstime3 atime;
  nfstime3 mtime;
  nfstime3 ctime;
};

// Attributes are optional because a server may be unable to read them after the operation. The
// coded form is 4 bytes with the flag false and 4 + 84 = 88 with it true.
struct post_op_attr {
  bool_t attributes_follow;
  fattr3 attributes;  // when attributes_follow
};

struct wcc_attr {
  size3 size;
  nfstime3 mtime;
  nfstime3 ctime;
};

struct pre_op_attr {
  bool_t attributes_follow;
  wcc_attr attributes;  // when attributes_follow
};

struct wcc_data {
  pre_op_attr before;
  post_op_attr after;
};

struct post_op_fh3 {
  bool_t handle_follows;
  nfs_fh3 handle;  // when handle_follows
};

// The flag separates "leave alone" from a real value: mode 0 with set_it true is a request, while
// mode means nothing when set_it is false. The uid, gid and size structures below work the same
// way.
struct set_mode3 {
  bool_t set_it;
  mode3 mode;
};
struct set_uid3 {
  bool_t set_it;
  uid3 uid;
};
struct set_gid3 {
  bool_t set_it;
  gid3 gid;
};
struct set_size3 {
  bool_t set_it;
  size3 size;
};
// set_it is a three-way choice here, not a bool. A plain truth test on it would also take
// SET_TO_SERVER_TIME, which is 1, as having a timestamp in atime.
struct set_atime {
  time_how set_it;
  nfstime3 atime;  // when SET_TO_CLIENT_TIME
};
struct set_mtime {
  time_how set_it;
  nfstime3 mtime;  // when SET_TO_CLIENT_TIME
};

// Each of the six parts has its own switch, so a request can change any subset. The coded length
// runs from 24 bytes, with no value present, to 60 with all of them.
struct sattr3 {
  set_mode3 mode;
  set_uid3 uid;
  set_gid3 gid;
  set_size3 size;
  set_atime atime;
  set_mtime mtime;
};

struct sattrguard3 {
  bool_t check;
  nfstime3 obj_ctime;  // when check
};

// The two arms share storage, so mode has to be read before either is touched: writing verf
// overwrites the first 8 bytes of obj_attributes.
struct createhow3 {
  createmode3 mode;
  union {
    sattr3 obj_attributes;  // UNCHECKED, GUARDED
    createverf3 verf;       // EXCLUSIVE
  };
};

// A null nextentry ends the chain. cookie marks the position after this entry, so a client resumes
// from the cookie of the last entry it took. With the name "abc" an entry in a list codes to 28
// bytes: 4 for the marker that it follows, 8 for fileid, 8 for the padded name with its length,
// and 8 for cookie.
struct entry3 {
  fileid3 fileid;
  filename3 name;
  cookie3 cookie;
  entry3* nextentry;
};

struct dirlist3 {
  entry3* entries;
  bool_t eof;
};

// An entry grows quickly with its optional parts: one named "abc" takes 36 coded bytes with both
// flags false, and 156 with attributes and a 32-byte handle. Code that fills a reply up to a byte
// limit has to count these.
struct entryplus3 {
  fileid3 fileid;
  filename3 name;
  cookie3 cookie;
  post_op_attr name_attributes;
  post_op_fh3 name_handle;
  entryplus3* nextentry;
};

struct dirlistplus3 {
  entryplus3* entries;
  bool_t eof;
};

struct symlinkdata3 {
  sattr3 symlink_attributes;
  nfspath3 symlink_data;
};

struct devicedata3 {
  sattr3 dev_attributes;
  specdata3 spec;
};

// The remaining types have no arm: the codec accepts them and leaves the union unset, so a handler
// has to look at type before using either member.
struct mknoddata3 {
  ftype3 type;
  union {
    devicedata3 device;      // NF3CHR, NF3BLK
    sattr3 pipe_attributes;  // NF3SOCK, NF3FIFO
  };
};

// ---- per procedure ----
// A result carries its status and the arm it selects: resok for NFS3_OK, resfail otherwise.

struct GETATTR3args {
  nfs_fh3 object;
};
struct GETATTR3resok {
  fattr3 obj_attributes;
};
struct GETATTR3res {
  nfsstat3 status;
  GETATTR3resok resok;  // GETATTR has no failure arm
};

struct SETATTR3args {
  nfs_fh3 object;
  sattr3 new_attributes;
  sattrguard3 guard;
};
struct SETATTR3resok {
  wcc_data obj_wcc;
};
struct SETATTR3resfail {
  wcc_data obj_wcc;
};
struct SETATTR3res {
  nfsstat3 status;
  union {
    SETATTR3resok resok;
    SETATTR3resfail resfail;
  };
};

struct LOOKUP3args {
  diropargs3 what;
};
struct LOOKUP3resok {
  nfs_fh3 object;
  post_op_attr obj_attributes;
  post_op_attr dir_attributes;
};
struct LOOKUP3resfail {
  post_op_attr dir_attributes;
};
// status and the filled arm have to agree. If status were changed to an error after resok was
// filled, the encoder would read the handle's data_len as attributes_follow: 32 would count as
// true, and the memory behind it would go out as attributes.
struct LOOKUP3res {
  nfsstat3 status;
  union {
    LOOKUP3resok resok;
    LOOKUP3resfail resfail;
  };
};

struct ACCESS3args {
  nfs_fh3 object;
  uint32 access;
};
struct ACCESS3resok {
  post_op_attr obj_attributes;
  uint32 access;
};
struct ACCESS3resfail {
  post_op_attr obj_attributes;
};
struct ACCESS3res {
  nfsstat3 status;
  union {
    ACCESS3resok resok;
    ACCESS3resfail resfail;
  };
};

struct READLINK3args {
  nfs_fh3 symlink;
};
struct READLINK3resok {
  post_op_attr symlink_attributes;
  nfspath3 data;
};
struct READLINK3resfail {
  post_op_attr symlink_attributes;
};
struct READLINK3res {
  nfsstat3 status;
  union {
    READLINK3resok resok;
    READLINK3resfail resfail;
  };
};

struct READ3args {
  nfs_fh3 file;
  offset3 offset;
  count3 count;
};
struct READ3resok {
  post_op_attr file_attributes;
  count3 count;
  bool_t eof;
  struct {
    u_int data_len;   // coded; the data_len bytes themselves follow outside the codec
    char* data_val;   // never read or written by the codec
  } data;
};
struct READ3resfail {
  post_op_attr file_attributes;
};
struct READ3res {
  nfsstat3 status;
  union {
    READ3resok resok;
    READ3resfail resfail;
  };
};

// Since data is the last member, the stream stands at the first data byte once these arguments are
// decoded. The codec does not compare count with data.data_len, so that is left to the code that
// takes the data.
struct WRITE3args {
  nfs_fh3 file;
  offset3 offset;
  count3 count;
  stable_how stable;
  struct {
    u_int data_len;   // coded; the data bytes behind it stay in the stream
    char* data_val;   // never read or written by the codec
  } data;
};
struct WRITE3resok {
  wcc_data file_wcc;
  count3 count;
  stable_how committed;
  writeverf3 verf;
};
struct WRITE3resfail {
  wcc_data file_wcc;
};
struct WRITE3res {
  nfsstat3 status;
  union {
    WRITE3resok resok;
    WRITE3resfail resfail;
  };
};

struct CREATE3args {
  diropargs3 where;
  createhow3 how;
};
struct CREATE3resok {
  post_op_fh3 obj;
  post_op_attr obj_attributes;
  wcc_data dir_wcc;
};
struct CREATE3resfail {
  wcc_data dir_wcc;
};
// dir_wcc exists in both arms but at different offsets, because resok starts with the handle and
// attributes. It has to be stored through the arm that status selects; the same holds for MKDIR,
// SYMLINK and MKNOD.
struct CREATE3res {
  nfsstat3 status;
  union {
    CREATE3resok resok;
    CREATE3resfail resfail;
  };
};

struct MKDIR3args {
  diropargs3 where;
  sattr3 attributes;
};
struct MKDIR3resok {
  post_op_fh3 obj;
  post_op_attr obj_attributes;
  wcc_data dir_wcc;
};
struct MKDIR3resfail {
  wcc_data dir_wcc;
};
struct MKDIR3res {
  nfsstat3 status;
  union {
    MKDIR3resok resok;
    MKDIR3resfail resfail;
  };
};

struct SYMLINK3args {
  diropargs3 where;
  symlinkdata3 symlink;
};
struct SYMLINK3resok {
  post_op_fh3 obj;
  post_op_attr obj_attributes;
  wcc_data dir_wcc;
};
struct SYMLINK3resfail {
  wcc_data dir_wcc;
};
struct SYMLINK3res {
  nfsstat3 status;
  union {
    SYMLINK3resok resok;
    SYMLINK3resfail resfail;
  };
};

struct MKNOD3args {
  diropargs3 where;
  mknoddata3 what;
};
struct MKNOD3resok {
  post_op_fh3 obj;
  post_op_attr obj_attributes;
  wcc_data dir_wcc;
};
struct MKNOD3resfail {
  wcc_data dir_wcc;
};
struct MKNOD3res {
  nfsstat3 status;
  union {
    MKNOD3resok resok;
    MKNOD3resfail resfail;
  };
};

struct REMOVE3args {
  diropargs3 object;
};
struct REMOVE3resok {
  wcc_data dir_wcc;
};
struct REMOVE3resfail {
  wcc_data dir_wcc;
};
struct REMOVE3res {
  nfsstat3 status;
  union {
    REMOVE3resok resok;
    REMOVE3resfail resfail;
  };
};

struct RMDIR3args {
  diropargs3 object;
};
struct RMDIR3resok {
  wcc_data dir_wcc;
};
struct RMDIR3resfail {
  wcc_data dir_wcc;
};
struct RMDIR3res {
  nfsstat3 status;
  union {
    RMDIR3resok resok;
    RMDIR3resfail resfail;
  };
};

struct RENAME3args {
  diropargs3 from;
  diropargs3 to;
};
struct RENAME3resok {
  wcc_data fromdir_wcc;
  wcc_data todir_wcc;
};
struct RENAME3resfail {
  wcc_data fromdir_wcc;
  wcc_data todir_wcc;
};
struct RENAME3res {
  nfsstat3 status;
  union {
    RENAME3resok resok;
    RENAME3resfail resfail;
  };
};

struct LINK3args {
  nfs_fh3 file;
  diropargs3 link;
};
struct LINK3resok {
  post_op_attr file_attributes;
  wcc_data linkdir_wcc;
};
struct LINK3resfail {
  post_op_attr file_attributes;
  wcc_data linkdir_wcc;
};
struct LINK3res {
  nfsstat3 status;
  union {
    LINK3resok resok;
    LINK3resfail resfail;
  };
};

// cookie and cookieverf go together: a client sends back the verifier from the reply that gave it
// the cookie, and NFS3ERR_BAD_COOKIE answers a pair that is no longer valid.
struct READDIR3args {
  nfs_fh3 dir;
  cookie3 cookie;
  cookieverf3 cookieverf;
  count3 count;
};
struct READDIR3resok {
  post_op_attr dir_attributes;
  cookieverf3 cookieverf;
  dirlist3 reply;
};
struct READDIR3resfail {
  post_op_attr dir_attributes;
};
struct READDIR3res {
  nfsstat3 status;
  union {
    READDIR3resok resok;
    READDIR3resfail resfail;
  };
};

// Two limits replace the single count of READDIR: dircount covers the name part of the entries and
// maxcount the whole result with attributes and handles.
struct READDIRPLUS3args {
  nfs_fh3 dir;
  cookie3 cookie;
  cookieverf3 cookieverf;
  count3 dircount;
  count3 maxcount;
};
struct READDIRPLUS3resok {
  post_op_attr dir_attributes;
  cookieverf3 cookieverf;
  dirlistplus3 reply;
};
struct READDIRPLUS3resfail {
  post_op_attr dir_attributes;
};
struct READDIRPLUS3res {
  nfsstat3 status;
  union {
    READDIRPLUS3resok resok;
    READDIRPLUS3resfail resfail;
  };
};

struct FSSTAT3args {
  nfs_fh3 fsroot;
};
struct FSSTAT3resok {
  post_op_attr obj_attributes;
  size3 tbytes;
  size3 fbytes;
  size3 abytes;
  size3 tfiles;
  size3 ffiles;
  size3 afiles;
  uint32 invarsec;
};
struct FSSTAT3resfail {
  post_op_attr obj_attributes;
};
struct FSSTAT3res {
  nfsstat3 status;
  union {
    FSSTAT3resok resok;
    FSSTAT3resfail resfail;
  };
};

struct FSINFO3args {
  nfs_fh3 fsroot;
};
struct FSINFO3resok {
  post_op_attr obj_attributes;
  uint32 rtmax;
  uint32 rtpref;
  uint32 rtmult;
  uint32 wtmax;
  uint32 wtpref;
  uint32 wtmult;
  uint32 dtpref;
  size3 maxfilesize;
  nfstime3 time_delta;
  uint32 properties;
};
struct FSINFO3resfail {
  post_op_attr obj_attributes;
};
struct FSINFO3res {
  nfsstat3 status;
  union {
    FSINFO3resok resok;
    FSINFO3resfail resfail;
  };
};

struct PATHCONF3args {
  nfs_fh3 object;
};
struct PATHCONF3resok {
  post_op_attr obj_attributes;
  uint32 linkmax;
  uint32 name_max;
  bool_t no_trunc;
  bool_t chown_restricted;
  bool_t case_insensitive;
  bool_t case_preserving;
};
struct PATHCONF3resfail {
  post_op_attr obj_attributes;
};
struct PATHCONF3res {
  nfsstat3 status;
  union {
    PATHCONF3resok resok;
    PATHCONF3resfail resfail;
  };
};

struct COMMIT3args {
  nfs_fh3 file;
  offset3 offset;
  count3 count;
};
// A client compares verf with the one it got from earlier unstable writes; a different value tells
// it to send that data again. WRITE and COMMIT therefore have to report the same verifier for as
// long as the server still holds its unstable data.
struct COMMIT3resok {
  wcc_data file_wcc;
  writeverf3 verf;
};
struct COMMIT3resfail {
  wcc_data file_wcc;
};
struct COMMIT3res {
  nfsstat3 status;
  union {
    COMMIT3resok resok;
    COMMIT3resfail resfail;
  };
};

// ---- codecs ----

bool_t xdr_cookieverf3(XDR*, cookieverf3);
// The same function encodes, decodes or frees, depending on the operation set in the XDR stream. A
// FALSE return can leave a structure partly decoded and the stream partly advanced.
bool_t xdr_createverf3(XDR*, createverf3);
bool_t xdr_writeverf3(XDR*, writeverf3);
bool_t xdr_uint64(XDR*, uint64*);
bool_t xdr_cookie3(XDR*, cookie3*);
bool_t xdr_nfs_fh3(XDR*, nfs_fh3*);
bool_t xdr_filename3(XDR*, filename3*);
bool_t xdr_nfspath3(XDR*, nfspath3*);
bool_t xdr_diropargs3(XDR*, diropargs3*);
bool_t xdr_ftype3(XDR*, ftype3*);
bool_t xdr_uint32(XDR*, uint32*);
bool_t xdr_mode3(XDR*, mode3*);
bool_t xdr_uid3(XDR*, uid3*);
bool_t xdr_gid3(XDR*, gid3*);
bool_t xdr_size3(XDR*, size3*);
bool_t xdr_fileid3(XDR*, fileid3*);
bool_t xdr_offset3(XDR*, offset3*);
bool_t xdr_count3(XDR*, count3*);
bool_t xdr_specdata3(XDR*, specdata3*);
bool_t xdr_nfstime3(XDR*, nfstime3*);
bool_t xdr_fattr3(XDR*, fattr3*);
bool_t xdr_post_op_attr(XDR*, post_op_attr*);
bool_t xdr_nfsstat3(XDR*, nfsstat3*);
bool_t xdr_stable_how(XDR*, stable_how*);
bool_t xdr_wcc_attr(XDR*, wcc_attr*);
bool_t xdr_pre_op_attr(XDR*, pre_op_attr*);
bool_t xdr_wcc_data(XDR*, wcc_data*);
bool_t xdr_time_how(XDR*, time_how*);
bool_t xdr_set_mode3(XDR*, set_mode3*);
bool_t xdr_set_uid3(XDR*, set_uid3*);
bool_t xdr_set_gid3(XDR*, set_gid3*);
bool_t xdr_set_size3(XDR*, set_size3*);
bool_t xdr_set_atime(XDR*, set_atime*);
bool_t xdr_set_mtime(XDR*, set_mtime*);
bool_t xdr_sattr3(XDR*, sattr3*);
bool_t xdr_sattrguard3(XDR*, sattrguard3*);
bool_t xdr_createmode3(XDR*, createmode3*);
bool_t xdr_createhow3(XDR*, createhow3*);
bool_t xdr_post_op_fh3(XDR*, post_op_fh3*);
// An entry and the chain of entries behind it.
bool_t xdr_entry3(XDR*, entry3*);
bool_t xdr_entryplus3(XDR*, entryplus3*);
bool_t xdr_dirlist3(XDR*, dirlist3*);
bool_t xdr_dirlistplus3(XDR*, dirlistplus3*);
bool_t xdr_symlinkdata3(XDR*, symlinkdata3*);
bool_t xdr_devicedata3(XDR*, devicedata3*);
bool_t xdr_mknoddata3(XDR*, mknoddata3*);

// A resok or resfail codec handles one arm without the status in front of it. A complete reply
// goes through the matching res codec, which codes the status first.
bool_t xdr_GETATTR3args(XDR*, GETATTR3args*);
bool_t xdr_GETATTR3resok(XDR*, GETATTR3resok*);
bool_t xdr_GETATTR3res(XDR*, GETATTR3res*);
bool_t xdr_SETATTR3args(XDR*, SETATTR3args*);
bool_t xdr_SETATTR3resok(XDR*, SETATTR3resok*);
bool_t xdr_SETATTR3resfail(XDR*, SETATTR3resfail*);
bool_t xdr_SETATTR3res(XDR*, SETATTR3res*);
bool_t xdr_LOOKUP3args(XDR*, LOOKUP3args*);
bool_t xdr_LOOKUP3resok(XDR*, LOOKUP3resok*);
bool_t xdr_LOOKUP3resfail(XDR*, LOOKUP3resfail*);
bool_t xdr_LOOKUP3res(XDR*, LOOKUP3res*);
bool_t xdr_ACCESS3args(XDR*, ACCESS3args*);
bool_t xdr_ACCESS3resok(XDR*, ACCESS3resok*);
bool_t xdr_ACCESS3resfail(XDR*, ACCESS3resfail*);
bool_t xdr_ACCESS3res(XDR*, ACCESS3res*);
bool_t xdr_READLINK3args(XDR*, READLINK3args*);
bool_t xdr_READLINK3resok(XDR*, READLINK3resok*);
bool_t xdr_READLINK3resfail(XDR*, READLINK3resfail*);
bool_t xdr_READLINK3res(XDR*, READLINK3res*);
bool_t xdr_READ3args(XDR*, READ3args*);
bool_t xdr_READ3resok(XDR*, READ3resok*);
bool_t xdr_READ3resfail(XDR*, READ3resfail*);
bool_t xdr_READ3res(XDR*, READ3res*);
bool_t xdr_WRITE3args(XDR*, WRITE3args*);
bool_t xdr_WRITE3resok(XDR*, WRITE3resok*);
bool_t xdr_WRITE3resfail(XDR*, WRITE3resfail*);
bool_t xdr_WRITE3res(XDR*, WRITE3res*);
bool_t xdr_CREATE3args(XDR*, CREATE3args*);
bool_t xdr_CREATE3resok(XDR*, CREATE3resok*);
bool_t xdr_CREATE3resfail(XDR*, CREATE3resfail*);
bool_t xdr_CREATE3res(XDR*, CREATE3res*);
bool_t xdr_MKDIR3args(XDR*, MKDIR3args*);
bool_t xdr_MKDIR3resok(XDR*, MKDIR3resok*);
bool_t xdr_MKDIR3resfail(XDR*, MKDIR3resfail*);
bool_t xdr_MKDIR3res(XDR*, MKDIR3res*);
bool_t xdr_SYMLINK3args(XDR*, SYMLINK3args*);
bool_t xdr_SYMLINK3resok(XDR*, SYMLINK3resok*);
bool_t xdr_SYMLINK3resfail(XDR*, SYMLINK3resfail*);
bool_t xdr_SYMLINK3res(XDR*, SYMLINK3res*);
bool_t xdr_MKNOD3args(XDR*, MKNOD3args*);
bool_t xdr_MKNOD3resok(XDR*, MKNOD3resok*);
bool_t xdr_MKNOD3resfail(XDR*, MKNOD3resfail*);
bool_t xdr_MKNOD3res(XDR*, MKNOD3res*);
bool_t xdr_REMOVE3args(XDR*, REMOVE3args*);
bool_t xdr_REMOVE3resok(XDR*, REMOVE3resok*);
bool_t xdr_REMOVE3resfail(XDR*, REMOVE3resfail*);
bool_t xdr_REMOVE3res(XDR*, REMOVE3res*);
bool_t xdr_RMDIR3args(XDR*, RMDIR3args*);
bool_t xdr_RMDIR3resok(XDR*, RMDIR3resok*);
bool_t xdr_RMDIR3resfail(XDR*, RMDIR3resfail*);
bool_t xdr_RMDIR3res(XDR*, RMDIR3res*);
bool_t xdr_RENAME3args(XDR*, RENAME3args*);
bool_t xdr_RENAME3resok(XDR*, RENAME3resok*);
bool_t xdr_RENAME3resfail(XDR*, RENAME3resfail*);
bool_t xdr_RENAME3res(XDR*, RENAME3res*);
bool_t xdr_LINK3args(XDR*, LINK3args*);
bool_t xdr_LINK3resok(XDR*, LINK3resok*);
bool_t xdr_LINK3resfail(XDR*, LINK3resfail*);
bool_t xdr_LINK3res(XDR*, LINK3res*);
bool_t xdr_READDIR3args(XDR*, READDIR3args*);
bool_t xdr_READDIR3resok(XDR*, READDIR3resok*);
bool_t xdr_READDIR3resfail(XDR*, READDIR3resfail*);
bool_t xdr_READDIR3res(XDR*, READDIR3res*);
bool_t xdr_READDIRPLUS3args(XDR*, READDIRPLUS3args*);
bool_t xdr_READDIRPLUS3resok(XDR*, READDIRPLUS3resok*);
bool_t xdr_READDIRPLUS3resfail(XDR*, READDIRPLUS3resfail*);
bool_t xdr_READDIRPLUS3res(XDR*, READDIRPLUS3res*);
bool_t xdr_FSSTAT3args(XDR*, FSSTAT3args*);
bool_t xdr_FSSTAT3resok(XDR*, FSSTAT3resok*);
bool_t xdr_FSSTAT3resfail(XDR*, FSSTAT3resfail*);
bool_t xdr_FSSTAT3res(XDR*, FSSTAT3res*);
bool_t xdr_FSINFO3args(XDR*, FSINFO3args*);
bool_t xdr_FSINFO3resok(XDR*, FSINFO3resok*);
bool_t xdr_FSINFO3resfail(XDR*, FSINFO3resfail*);
bool_t xdr_FSINFO3res(XDR*, FSINFO3res*);
bool_t xdr_PATHCONF3args(XDR*, PATHCONF3args*);
bool_t xdr_PATHCONF3resok(XDR*, PATHCONF3resok*);
bool_t xdr_PATHCONF3resfail(XDR*, PATHCONF3resfail*);
bool_t xdr_PATHCONF3res(XDR*, PATHCONF3res*);
bool_t xdr_COMMIT3args(XDR*, COMMIT3args*);
bool_t xdr_COMMIT3resok(XDR*, COMMIT3resok*);
bool_t xdr_COMMIT3resfail(XDR*, COMMIT3resfail*);
bool_t xdr_COMMIT3res(XDR*, COMMIT3res*);

}  // namespace qorv::fs
