// Test tools: libnfs's raw NFS version 3 client for forged file handles and chosen identities:
// one connection to 127.0.0.1:port (from a reserved port when the tests run as root), the
// caller's AUTH_UNIX uid, gid and groups (or AUTH_NULL), and GETATTR, SETATTR, ACCESS, READ
// and CREATE either one at a time or many in flight at once; LOOKUP, READDIR, READDIRPLUS and
// MOUNT's MNT. Results come back as plain records, so that tests do
// not meet libnfs's own declarations of the NFS types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::fs::test {

using Handle = std::vector<uint8_t>;

// NFS version 3 status values the tests expect.
enum : int {
  kOk = 0,
  kPerm = 1,
  kNoEnt = 2,
  kIo = 5,
  kAcces = 13,
  kExist = 17,
  kXdev = 18,
  kInval = 22,
  kRofs = 30,
  kNameTooLong = 63,
  kNotEmpty = 66,
  kStale = 70,
  kBadHandle = 10001,
  kNotSync = 10002,
  kNotSupp = 10004,
  kServerFault = 10006,
};

struct NfsIdentity {
  bool authUnix = true;  // false: AUTH_NULL
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;

  static NfsIdentity Unix(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {}) {
    NfsIdentity id;
    id.uid = uid;
    id.gid = gid;
    id.groups = std::move(groups);
    return id;
  }
  static NfsIdentity None() {
    NfsIdentity id;
    id.authUnix = false;
    return id;
  }
};

struct Time3 {
  uint32_t sec = 0, nsec = 0;
  bool operator==(const Time3&) const = default;
};

struct Attr3 {
  uint32_t type = 0, mode = 0, nlink = 0, uid = 0, gid = 0;
  uint64_t size = 0, used = 0;
  uint32_t rdev1 = 0, rdev2 = 0;
  uint64_t fsid = 0, fileid = 0;
  Time3 atime, mtime, ctime;
};

struct Wcc3 {
  bool hasBefore = false;
  uint64_t beforeSize = 0;
  Time3 beforeMtime, beforeCtime;
  bool hasAfter = false;
  Attr3 after;
};

// What a call got: rpcError is empty when an NFS reply came (status is then its NFS status).
struct GetattrReply {
  std::string rpcError;
  int status = -1;
  Attr3 attr;
};
struct SetattrReply {
  std::string rpcError;
  int status = -1;
  Wcc3 wcc;
};
struct AccessReply {
  std::string rpcError;
  int status = -1;
  bool hasAttr = false;
  Attr3 attr;
  uint32_t access = 0;
};

struct LookupReply {
  std::string rpcError;
  int status = -1;
  Handle object;
  bool hasObjAttr = false;
  Attr3 objAttr;
  bool hasDirAttr = false;
  Attr3 dirAttr;
};

// One entry of a READDIR (handle and attributes: READDIRPLUS only).
struct DirEntry3 {
  uint64_t fileid = 0;
  std::string name;
  uint64_t cookie = 0;
  bool hasAttr = false;
  Attr3 attr;
  bool hasHandle = false;
  Handle handle;
};
struct ReaddirReply {
  std::string rpcError;
  int status = -1;
  bool hasDirAttr = false;
  std::string verifier;  // the 8 bytes
  std::vector<DirEntry3> entries;
  bool eof = false;
};

struct MntReply {
  std::string rpcError;
  int status = -1;
  Handle handle;
};

struct ReadReply {
  std::string rpcError;
  int status = -1;
  uint32_t count = 0;
  bool eof = false;
  std::string data;
};

struct CreateReply {
  std::string rpcError;
  int status = -1;
  bool hasHandle = false;
  Handle handle;
  bool hasAttr = false;
  Attr3 attr;
  Wcc3 dirWcc;
};

struct WriteReply {
  std::string rpcError;
  int status = -1;
  uint32_t count = 0;
  int committed = -1;
  std::string verifier;  // the 8 bytes
  Wcc3 wcc;
};

// The answer to a COMMIT.
struct CommitReply {
  std::string rpcError;
  int status = -1;
  std::string verifier;
  Wcc3 wcc;
};

// REMOVE and RMDIR: the directory's wcc.
struct WccReply {
  std::string rpcError;
  int status = -1;
  Wcc3 dirWcc;
};
struct RenameReply {
  std::string rpcError;
  int status = -1;
  Wcc3 fromWcc, toWcc;
};
struct LinkReply {
  std::string rpcError;
  int status = -1;
  bool hasAttr = false;
  Attr3 attr;  // the file's
  Wcc3 dirWcc;
};
struct ReadlinkReply {
  std::string rpcError;
  int status = -1;
  bool hasAttr = false;
  Attr3 attr;
  std::string target;
};
struct FsstatReply {
  std::string rpcError;
  int status = -1;
  bool hasAttr = false;
  uint64_t tbytes = 0, fbytes = 0, abytes = 0, tfiles = 0, ffiles = 0, afiles = 0;
  uint32_t invarsec = 0;
};

// The attributes a SETATTR sets (times: SET_TO_CLIENT_TIME when given) and its guard.
struct Sattr {
  std::optional<uint32_t> mode, uid, gid;
  std::optional<uint64_t> size;
  bool atimeServer = false;
  std::optional<Time3> atime, mtime;
  std::optional<Time3> guardCtime;

  Sattr& Mode(uint32_t m) {
    mode = m;
    return *this;
  }
  Sattr& Owner(uint32_t u, uint32_t g) {
    uid = u;
    gid = g;
    return *this;
  }
  Sattr& Size(uint64_t n) {
    size = n;
    return *this;
  }
  Sattr& Guard(Time3 ctime) {
    guardCtime = ctime;
    return *this;
  }
};

class NfsRawClient {
 public:
  NfsRawClient();
  ~NfsRawClient();
  NfsRawClient(const NfsRawClient&) = delete;
  NfsRawClient& operator=(const NfsRawClient&) = delete;

  // Connects to 127.0.0.1:port (version 3 of program: NFS, or MOUNT 100005); false with
  // *error.
  bool Connect(int port, std::string* error, int program = 100003);
  // The identity of the calls that follow.
  void SetIdentity(const NfsIdentity& id);

  GetattrReply Getattr(const Handle& fh, int timeoutMs = 20000);
  SetattrReply Setattr(const Handle& fh, const Sattr& s, int timeoutMs = 20000);
  AccessReply Access(const Handle& fh, uint32_t mask, int timeoutMs = 20000);
  LookupReply Lookup(const Handle& dir, const std::string& name, int timeoutMs = 20000);
  // Sends verifier as the cookie verifier (8 bytes, zeros when empty).
  ReaddirReply Readdir(const Handle& dir, uint64_t cookie, uint32_t count,
                       const std::string& verifier = "", int timeoutMs = 20000);
  ReaddirReply Readdirplus(const Handle& dir, uint64_t cookie, uint32_t dircount,
                           uint32_t maxcount, int timeoutMs = 20000);
  // MOUNT version 3 MNT (on a client connected to program 100005).
  MntReply Mnt(const std::string& path, int timeoutMs = 20000);
  ReadReply Read(const Handle& fh, uint64_t offset, uint32_t count, int timeoutMs = 20000);
  // READs of fh at (offset, count) each, all in flight at once; replies in the order asked.
  std::vector<ReadReply> ReadMany(const Handle& fh,
                                  const std::vector<std::pair<uint64_t, uint32_t>>& ranges,
                                  int timeoutMs = 20000);
  // CREATE of name in dir: UNCHECKED (0) and GUARDED (1) with s, EXCLUSIVE (2) with verf.
  CreateReply Create(const Handle& dir, const std::string& name, int mode, const Sattr& s,
                     const std::string& verf = std::string(8, '\0'), int timeoutMs = 20000);
  // WRITE of data at offset (count = data length) asking for stable (0 UNSTABLE .. 2 FILE_SYNC).
  WriteReply Write(const Handle& fh, uint64_t offset, const std::string& data, int stable = 0,
                   int timeoutMs = 20000);
  // WRITEs of (offset, data) each, all in flight at once; replies in the order asked.
  std::vector<WriteReply> WriteMany(const Handle& fh,
                                    const std::vector<std::pair<uint64_t, std::string>>& writes,
                                    int timeoutMs = 20000);
  CommitReply Commit(const Handle& fh, uint64_t offset, uint32_t count, int timeoutMs = 20000);
  // The namespace operations. MKNOD's type is an ftype3 (NF3CHR 4, NF3FIFO 7 ...); major and
  // minor travel only for block and character devices.
  CreateReply Mkdir(const Handle& dir, const std::string& name, const Sattr& s,
                    int timeoutMs = 20000);
  CreateReply Symlink(const Handle& dir, const std::string& name, const std::string& target,
                      const Sattr& s, int timeoutMs = 20000);
  CreateReply Mknod(const Handle& dir, const std::string& name, int type, const Sattr& s,
                    uint32_t major = 0, uint32_t minor = 0, int timeoutMs = 20000);
  WccReply Remove(const Handle& dir, const std::string& name, int timeoutMs = 20000);
  WccReply Rmdir(const Handle& dir, const std::string& name, int timeoutMs = 20000);
  RenameReply Rename(const Handle& fromDir, const std::string& fromName, const Handle& toDir,
                     const std::string& toName, int timeoutMs = 20000);
  LinkReply Link(const Handle& file, const Handle& dir, const std::string& name,
                 int timeoutMs = 20000);
  ReadlinkReply Readlink(const Handle& fh, int timeoutMs = 20000);
  FsstatReply Fsstat(const Handle& fh, int timeoutMs = 20000);
  // n GETATTRs of fh in flight at once; the replies in the order they came.
  std::vector<GetattrReply> GetattrMany(const Handle& fh, int n, int timeoutMs = 20000);

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace qorv::fs::test
