/*
 * One thread runs a poll loop that gathers each connection's fragments into a call record, decodes
 * and checks that record, stores a copy, and then writes back a canned reply. CheckCall runs the
 * same decoding and checking on a record that did not come over a socket. A mismatch is noted as
 * text and does not stop the exchange, because the reply depends on the program and procedure
 * numbers and not on the outcome of the check. The replies feed later calls: MNT hands out kRootFh
 * and LOOKUP hands out kChildFh, which are the handles the argument checks then expect. The
 * serving thread shares only the stored records and problems with callers, under a mutex.
 */
#include "nfsd_xdr/fake_nfs_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "fs/nfsd/xdr/mount3_prot.h"
#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "nfsd_xdr/libnfs_exchange.h"

namespace qorv::fs::test {
namespace {

using namespace xchg;

// The length is compared first, so a handle shorter than 20 bytes is rejected before memcmp could
// read beyond it.
bool SameFh(const nfs_fh3& fh, const unsigned char (&want)[20]) {
  return fh.data.data_len == sizeof want && memcmp(fh.data.data_val, want, sizeof want) == 0;
}

// The handle borrows the caller's array and copies nothing, so the array must outlive it and the
// result must not be released as decoded data. The const_cast is there because the XDR struct has
// a non-const pointer; encoding only reads through it.
nfs_fh3 Fh(const unsigned char (&bytes)[20]) {
  return nfs_fh3{{sizeof bytes, const_cast<char*>(reinterpret_cast<const char*>(bytes))}};
}

fattr3 Attr() {
  fattr3 a{};
  a.type = static_cast<ftype3>(kAttrType);
  a.mode = kAttrMode;
  a.nlink = kAttrNlink;
  a.uid = kAttrUid;
  a.gid = kAttrGid;
  a.size = kAttrSize;
  a.used = kAttrUsed;
  a.fsid = kAttrFsid;
  a.fileid = kAttrFileid;
  a.atime = {kAttrTimes[0], kAttrTimes[1]};
  a.mtime = {kAttrTimes[2], kAttrTimes[3]};
  a.ctime = {kAttrTimes[4], kAttrTimes[5]};
  return a;
}

// A decoded call: header fields, and the stream left positioned after the arguments.
struct Call {
  // All numbers stay 0 when the header does not decode. An empty problem means that every check
  // passed.
  uint32_t xid = 0, rpcvers = 0, prog = 0, vers = 0, proc = 0;
  std::string problem;
};

// Decodes T at the stream position, runs check on it, and releases it.
template <class T, class Check>
std::string Args(XDR* x, bool_t (*codec)(XDR*, T*), Check check) {
  // Zeroed pointers tell the XDR decoder to allocate storage for strings and opaque data.
  T args{};
  std::string problem = codec(x, &args) ? check(args) : "arguments do not decode";
  // Released after a failed decode as well, since a codec can allocate some members before it
  // fails. The result is a std::string of its own, so it stays valid after this.
  XdrRelease(codec, &args);
  return problem;
}

std::string Expect(bool ok, const char* what) { return ok ? "" : what; }

// Each case leaves the stream just after what its codec consumed, and DecodeCall uses that
// position to detect leftover bytes. The record itself is needed only for WRITE, whose data is
// compared in place.
std::string CheckNfsArgs(XDR* x, uint32_t proc, const Record& record) {
  switch (proc) {
    case NFSPROC3_NULL:
      return "";
    case NFSPROC3_GETATTR:
      return Args(x, xdr_GETATTR3args, [](const GETATTR3args& a) {
        return Expect(SameFh(a.object, kRootFh), "GETATTR handle");
      });
    case NFSPROC3_SETATTR:
      return Args(x, xdr_SETATTR3args, [](const SETATTR3args& a) {
        const sattr3& s = a.new_attributes;
        return Expect(SameFh(a.object, kRootFh) && s.mode.set_it && s.mode.mode == kSetattrMode &&
                          !s.uid.set_it && s.gid.set_it && s.gid.gid == kSetattrGid &&
                          !s.size.set_it && s.atime.set_it == DONT_CHANGE &&
                          s.mtime.set_it == SET_TO_CLIENT_TIME &&
                          s.mtime.mtime.seconds == kSetattrMtimeSec &&
                          s.mtime.mtime.nseconds == kSetattrMtimeNsec && !a.guard.check,
                      "SETATTR arguments");
      });
    case NFSPROC3_LOOKUP:
      return Args(x, xdr_LOOKUP3args, [](const LOOKUP3args& a) {
        return Expect(SameFh(a.what.dir, kRootFh) && strcmp(a.what.name, kLookupName) == 0,
                      "LOOKUP arguments");
      });
    case NFSPROC3_WRITE: {
      // The codec yields the data length but not the bytes, so this check covers only the length.
      std::string problem = Args(x, xdr_WRITE3args, [](const WRITE3args& a) {
        return Expect(SameFh(a.file, kChildFh) && a.offset == kWriteOffset &&
                          a.count == kWriteLen && a.stable == FILE_SYNC &&
                          a.data.data_len == kWriteLen,
                      "WRITE arguments");
      });
      if (!problem.empty()) return problem;
      // The data stays behind the arguments: the bytes, then padding to a multiple of 4.
      const size_t at = xdr_getpos(x);
      // Rounds the length up to a multiple of 4: 5 bytes would occupy (5 + 3) & ~3 = 8. The stream
      // starts at the record's first byte, so its position is also an index into the record.
      // Testing the exact size first keeps the loop below inside the record.
      if (record.size() != at + ((kWriteLen + 3) & ~3u)) return "WRITE data length on the wire";
      for (uint32_t i = 0; i < kWriteLen; ++i) {
        if (record[at + i] != WriteByte(i)) return "WRITE data bytes";
      }
      return "";
    }
    case NFSPROC3_CREATE:
      return Args(x, xdr_CREATE3args, [](const CREATE3args& a) {
        return Expect(SameFh(a.where.dir, kRootFh) && strcmp(a.where.name, kCreateName) == 0 &&
                          a.how.mode == EXCLUSIVE && memcmp(a.how.verf, kCreateVerf, 8) == 0,
                      "CREATE arguments");
      });
    case NFSPROC3_READDIRPLUS:
      return Args(x, xdr_READDIRPLUS3args, [](const READDIRPLUS3args& a) {
        // A listing that starts at cookie 0 carries an all-zero verifier, as no earlier reply has
        // supplied one.
        static const char zero[8] = {};
        return Expect(SameFh(a.dir, kRootFh) && a.cookie == 0 &&
                          memcmp(a.cookieverf, zero, 8) == 0 && a.dircount == kReaddirDircount &&
                          a.maxcount == kReaddirMaxcount,
                      "READDIRPLUS arguments");
      });
    case NFSPROC3_FSINFO:
      return Args(x, xdr_FSINFO3args, [](const FSINFO3args& a) {
        return Expect(SameFh(a.fsroot, kRootFh), "FSINFO handle");
      });
    case NFSPROC3_PATHCONF:
      return Args(x, xdr_PATHCONF3args, [](const PATHCONF3args& a) {
        return Expect(SameFh(a.object, kRootFh), "PATHCONF handle");
      });
  }
  return "NFS procedure " + std::to_string(proc) + " is not part of the exchange";
}

std::string CheckMountArgs(XDR* x, uint32_t proc) {
  switch (proc) {
    case MOUNTPROC3_NULL:
      return "";
    case MOUNTPROC3_MNT:
      return Args(x, xdr_dirpath, [](const dirpath& p) {
        return Expect(strcmp(p, kMountPath) == 0, "MNT path");
      });
  }
  return "MOUNT procedure " + std::to_string(proc) + " is not part of the exchange";
}

// Header fields are copied out before they are judged, so a caller still learns the program and
// procedure of a call that fails a check.
Call DecodeCall(const Record& record) {
  Call c;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(record.data())),
                static_cast<u_int>(record.size()), XDR_DECODE);
  rpc_msg msg{};
  // Room for the credential and the verifier, MAX_AUTH_BYTES each. With oa_base already set,
  // xdr_callmsg decodes into this buffer and allocates nothing that would have to be freed.
  char auth[2 * MAX_AUTH_BYTES];
  msg.rm_call.cb_cred.oa_base = auth;
  msg.rm_call.cb_verf.oa_base = auth + MAX_AUTH_BYTES;
  if (!xdr_callmsg(&x, &msg) || msg.rm_direction != CALL) {
    c.problem = "call header does not decode";
  } else {
    c.xid = msg.rm_xid;
    c.rpcvers = static_cast<uint32_t>(msg.rm_call.cb_rpcvers);
    c.prog = static_cast<uint32_t>(msg.rm_call.cb_prog);
    c.vers = static_cast<uint32_t>(msg.rm_call.cb_vers);
    c.proc = static_cast<uint32_t>(msg.rm_call.cb_proc);
    if (c.rpcvers != 2 || c.vers != 3) {
      c.problem = "RPC or program version";
    } else if (c.prog == NFS_PROGRAM) {
      c.problem = CheckNfsArgs(&x, c.proc, record);
    } else if (c.prog == MOUNT_PROGRAM) {
      c.problem = CheckMountArgs(&x, c.proc);
    } else {
      c.problem = "program " + std::to_string(c.prog);
    }
    // Catches trailing bytes that a codec did not consume. WRITE is exempt because its data is
    // still unread at this point; CheckNfsArgs has already compared the record size for it.
    if (c.problem.empty() && !(c.prog == NFS_PROGRAM && c.proc == NFSPROC3_WRITE) &&
        xdr_getpos(&x) != record.size()) {
      c.problem = "arguments do not fill the record";
    }
  }
  xdr_destroy(&x);
  return c;
}

// A reply record (with its record mark): accepted, SUCCESS, and the body the codec writes.
template <class T>
Record Reply(uint32_t xid, bool_t (*codec)(XDR*, T*), T* body) {
  // The first 4 bytes are kept free for the record mark, which can be filled in only once the
  // encoded length is known. A reply that does not fit makes the encoding fail, and the result is
  // then an empty record.
  Record out(64 * 1024);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()) + 4, out.size() - 4, XDR_ENCODE);
  rpc_msg msg{};
  msg.rm_xid = xid;
  msg.rm_direction = REPLY;
  msg.rm_reply.rp_stat = MSG_ACCEPTED;
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_stat = SUCCESS;
  msg.acpted_rply.ar_results.where = nullptr;
  // Through void(*)() because xdrproc_t is variadic.
  msg.acpted_rply.ar_results.proc =
      reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  bool ok = xdr_replymsg(&x, &msg) && (codec == nullptr || codec(&x, body));
  const uint32_t len = ok ? xdr_getpos(&x) : 0;
  xdr_destroy(&x);
  // The top bit marks the last fragment and the low 31 bits hold the length without the mark. A
  // reply with no body has six 4-byte header words, so its mark is 0x80000018 and the record is 28
  // bytes long.
  const uint32_t mark = htonl(0x80000000u | len);
  memcpy(out.data(), &mark, 4);
  out.resize(ok ? 4 + len : 0);
  return out;
}

// Encodes nothing and ignores its pointer, which lets Reply be called with a null body.
bool_t NoBody(XDR*, int*) { return TRUE; }

// Each result is value-initialized, so its status is 0, NFS3_OK, and the codec encodes the resok
// arm. Optional attributes and handles that are not set go out as absent. Results may point at
// locals and constants because Reply finishes encoding before it returns.
Record NfsReply(const Call& c) {
  switch (c.proc) {
    case NFSPROC3_GETATTR: {
      GETATTR3res r{};
      r.resok.obj_attributes = Attr();
      return Reply(c.xid, xdr_GETATTR3res, &r);
    }
    case NFSPROC3_SETATTR: {
      SETATTR3res r{};
      r.resok.obj_wcc.after = {TRUE, Attr()};
      return Reply(c.xid, xdr_SETATTR3res, &r);
    }
    case NFSPROC3_LOOKUP: {
      LOOKUP3res r{};
      r.resok.object = Fh(kChildFh);
      r.resok.obj_attributes = {TRUE, Attr()};
      return Reply(c.xid, xdr_LOOKUP3res, &r);
    }
    case NFSPROC3_WRITE: {
      WRITE3res r{};
      r.resok.count = kWriteLen;
      r.resok.committed = FILE_SYNC;
      memcpy(r.resok.verf, kWriteVerf, 8);
      return Reply(c.xid, xdr_WRITE3res, &r);
    }
    case NFSPROC3_CREATE: {
      CREATE3res r{};
      r.resok.obj = {TRUE, Fh(kChildFh)};
      return Reply(c.xid, xdr_CREATE3res, &r);
    }
    case NFSPROC3_READDIRPLUS: {
      // Built before the first entry, which links to it. This entry has neither attributes nor a
      // handle, so the listing covers both the present and the absent form.
      entryplus3 second{kEntryFileid[1], const_cast<char*>(kEntryName[1]), 2, {}, {}, nullptr};
      entryplus3 first{kEntryFileid[0], const_cast<char*>(kEntryName[0]), 1, {TRUE, Attr()},
                       {TRUE, Fh(kChildFh)}, &second};
      READDIRPLUS3res r{};
      memcpy(r.resok.cookieverf, kCookieVerf, 8);
      // TRUE is the end-of-directory flag: the two entries are the whole listing.
      r.resok.reply = {&first, TRUE};
      return Reply(c.xid, xdr_READDIRPLUS3res, &r);
    }
    case NFSPROC3_FSINFO: {
      FSINFO3res r{};
      r.resok = {{TRUE, Attr()}, kRtmax, kRtpref, kRtmult, kWtmax, kWtpref, kWtmult, kDtpref,
                 kMaxFileSize, {0, 1}, kProperties};
      return Reply(c.xid, xdr_FSINFO3res, &r);
    }
    case NFSPROC3_PATHCONF: {
      PATHCONF3res r{};
      r.resok = {{FALSE, {}}, kLinkMax, kNameMax, TRUE, TRUE, FALSE, TRUE};
      return Reply(c.xid, xdr_PATHCONF3res, &r);
    }
  }
  // Also reached for procedures without a case above, which get a successful reply with an empty
  // body.
  return Reply<int>(c.xid, NoBody, nullptr);  // NULL
}

// MNT returns kRootFh with a single authentication flavor; other procedures get an empty success.
// The zeroed status is MNT3_OK, which selects the mountinfo arm.
Record MountReply(const Call& c) {
  if (c.proc == MOUNTPROC3_MNT) {
    int flavors[] = {1};
    mountres3 r{};
    const nfs_fh3 fh = Fh(kRootFh);
    r.mountinfo.fhandle = {fh.data.data_len, fh.data.data_val};
    r.mountinfo.auth_flavors = {1, flavors};
    return Reply(c.xid, xdr_mountres3, &r);
  }
  return Reply<int>(c.xid, NoBody, nullptr);
}

// Loops because write on a socket may accept only part of the buffer. An empty record, as Reply
// returns when encoding fails, sends nothing and counts as success.
bool WriteAll(int fd, const Record& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string CheckCall(const Record& record, uint32_t* prog, uint32_t* proc) {
  Call c = DecodeCall(record);
  *prog = c.prog;
  *proc = c.proc;
  return c.problem;
}

// The port is left at 0 in the bind address so that the kernel picks a free one, and getsockname
// reads it back. If a step fails, port_ stays 0 and no thread starts; the destructor closes
// whatever was opened.
FakeNfsServer::FakeNfsServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe(wakeFd_) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve reads the descriptors without a lock.
  thread_ = std::thread([this] { Serve(); });
}

FakeNfsServer::~FakeNfsServer() {
  if (thread_.joinable()) {
    // The byte makes the wake pipe readable, which ends a poll that otherwise waits without a
    // timeout. The descriptors are closed only after the join, while nothing polls them any more.
    char stop = 1;
    (void)!write(wakeFd_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// Returns a copy, so the caller can go through it while the server keeps adding records.
std::vector<Record> FakeNfsServer::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Holds entries only for calls that failed a check, so positions here do not correspond to
// positions in Records.
std::vector<std::string> FakeNfsServer::Problems() const {
  std::lock_guard<std::mutex> lock(mu_);
  return problems_;
}

void FakeNfsServer::Handle(int fd, const Record& record) {
  Call c = DecodeCall(record);
  {
    // The record is stored before the reply is sent, so a client that has its reply can rely on
    // the call being visible in Records. The lock is dropped before the socket write, which may
    // block.
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(record);
    if (!c.problem.empty()) problems_.push_back(c.problem);
  }
  // A call with wrong arguments is still answered. One whose header does not decode has program 0
  // and gets no reply.
  if (c.prog == NFS_PROGRAM || c.prog == MOUNT_PROGRAM) {
    WriteAll(fd, c.prog == NFS_PROGRAM ? NfsReply(c) : MountReply(c));
  }
}

void FakeNfsServer::Serve() {
  // Per connection: bytes received and not yet a whole record, and the fragments gathered.
  struct Conn {
    Record in;
    Record record;
  };
  std::map<int, Conn> conns;
  for (;;) {
    // Rebuilt on each pass because connections come and go. Slot 0 is the wake pipe, slot 1 the
    // listener, and connections start at slot 2.
    std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& [fd, conn] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept(listenFd_, nullptr, nullptr);
      // Creates the empty state for the connection. It is not in this pass's poll set, so its
      // first read comes after the next poll.
      if (fd >= 0) conns[fd];
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Any event leads to a read, including hangup and error, where a result of 0 or less closes
      // the connection and drops its partial data.
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      Conn& conn = conns[fd];
      uint8_t buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        conns.erase(fd);
        continue;
      }
      conn.in.insert(conn.in.end(), buf, buf + n);
      // One read can deliver several fragments or just part of one, so this takes out as many
      // whole fragments as have arrived and leaves the rest for the next read.
      while (conn.in.size() >= 4) {
        uint32_t mark;
        memcpy(&mark, conn.in.data(), 4);
        mark = ntohl(mark);
        const size_t len = mark & 0x7fffffffu;
        if (conn.in.size() < 4 + len) break;
        // Fragments of one record are joined without their marks: marks 0x00000008 and then
        // 0x80000004 give a 12-byte record, handled once the second fragment is complete.
        conn.record.insert(conn.record.end(), conn.in.begin() + 4, conn.in.begin() + 4 + len);
        conn.in.erase(conn.in.begin(), conn.in.begin() + 4 + len);
        if (mark & 0x80000000u) {
          Handle(fd, conn.record);
          conn.record.clear();
        }
      }
    }
  }
  for (auto& [fd, conn] : conns) close(fd);
}

}  // namespace qorv::fs::test
