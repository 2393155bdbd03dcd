/*
 * Speaks NFS version 3 and MOUNT over one libnfs raw context and turns the replies into plain
 * records that outlive libnfs's memory. Connect comes first; then a call method fills the libnfs
 * arguments, queues them with a Pending that names the caller's record, and runs the context until
 * the count of open calls is zero. The callbacks lower that count and copy the reply. A record
 * tells two failures apart: rpcError when no reply was obtained, status for what the server
 * answered. After a time-out the context is gone, and further calls report "not connected".
 */
#include "tools/nfs_raw_client.h"

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw-mount.h>
// clang-format on
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <tuple>

namespace qorv::fs::test {

// The state behind the client, also handed to libnfs as the private data of the connection
// callback.
struct NfsRawClient::Impl {
  // Null when libnfs gave no context or when Service has destroyed it. Whoever uses the context
  // must test this first.
  rpc_context* rpc = nullptr;
  bool connected = false;
  // Set when the connection attempt fails; together with connected it tells Connect that the wait
  // is over.
  std::string connectError;

  // Services the context until done() or the deadline; false on a time-out or a dead socket.
  // Then the context goes at once: its callbacks still pending run now, while the records
  // they write are alive, and later calls fail.
  bool Service(int timeoutMs, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      // Built anew each round, as libnfs changes the descriptor and the events it wants while it
      // connects, sends and receives.
      pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      // The deadline is tested only while done() is false, so a reply that came in the last round
      // still counts. poll waits 20 ms at most, which bounds how late a time-out is noticed.
      if (std::chrono::steady_clock::now() >= deadline || poll(&pfd, 1, 20) < 0 ||
          rpc_service(rpc, pfd.revents) < 0) {
        rpc_destroy_context(rpc);
        // Null marks the client as finished: it keeps the destructor from destroying the context
        // twice and makes later calls return an error instead of using it.
        rpc = nullptr;
        return false;
      }
    }
    return true;
  }
};

namespace {

// Wraps the handle's bytes without copying them, so h must stay alive while the result is in use.
// The cast is needed because libnfs's type has no const.
nfs_fh3 Fh(const Handle& h) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(h.size());
  fh.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(h.data()));
  return fh;
}

Time3 T(const nfstime3& t) { return {t.seconds, t.nseconds}; }

// Copies the attributes field by field into the tests' own type, because libnfs's decoded reply is
// valid only during the callback.
Attr3 A(const fattr3& a) {
  Attr3 r;
  r.type = a.type;
  r.mode = a.mode;
  r.nlink = a.nlink;
  r.uid = a.uid;
  r.gid = a.gid;
  r.size = a.size;
  r.used = a.used;
  r.rdev1 = a.rdev.specdata1;
  r.rdev2 = a.rdev.specdata2;
  r.fsid = a.fsid;
  r.fileid = a.fileid;
  r.atime = T(a.atime);
  r.mtime = T(a.mtime);
  r.ctime = T(a.ctime);
  return r;
}

// Converts the attributes before and after an operation. Either side may be missing from a reply:
// then its flag is false and its fields keep their defaults. The before side carries no more than
// size, mtime and ctime in NFS version 3.
Wcc3 W(const wcc_data& w) {
  Wcc3 r;
  r.hasBefore = w.before.attributes_follow != 0;
  if (r.hasBefore) {
    r.beforeSize = w.before.pre_op_attr_u.attributes.size;
    r.beforeMtime = T(w.before.pre_op_attr_u.attributes.mtime);
    r.beforeCtime = T(w.before.pre_op_attr_u.attributes.ctime);
  }
  r.hasAfter = w.after.attributes_follow != 0;
  if (r.hasAfter) r.after = A(w.after.post_op_attr_u.attributes);
  return r;
}

// The private data of one queued call: the record its callback fills and the count it lowers.
// Calls sent as a batch have one Pending each but share the count. Both targets must live until
// the callback has run or the context is destroyed.
template <class R>
struct Pending {
  R* out;
  int* left;
};

// Turns a libnfs status into text. With RPC_STATUS_ERROR the data pointer is not a reply but
// libnfs's message; a cancelled call, as when the context is destroyed, has no data. What is left
// is reported by number with the context's last error.
std::string RpcError(rpc_context* rpc, int status, void* data) {
  if (status == RPC_STATUS_ERROR && data != nullptr) return static_cast<const char*>(data);
  if (status == RPC_STATUS_TIMEOUT) return "timeout";
  if (status == RPC_STATUS_CANCEL) return "cancelled";
  return std::string("rpc status ") + std::to_string(status) + ": " + rpc_get_error(rpc);
}

void GetattrCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<GetattrReply>*>(priv);
  // Lowered before the status is looked at, so that a failed call ends the wait too. The other
  // reply callbacks keep the same order.
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<GETATTR3res*>(data);
  p->out->status = res->status;
  if (res->status == NFS3_OK) p->out->attr = A(res->GETATTR3res_u.resok.obj_attributes);
}

void SetattrCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<SetattrReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<SETATTR3res*>(data);
  p->out->status = res->status;
  // The server sends these attributes with a refusal as well, only in the other arm of the union,
  // so the status chooses which arm to read.
  p->out->wcc = W(res->status == NFS3_OK ? res->SETATTR3res_u.resok.obj_wcc
                                         : res->SETATTR3res_u.resfail.obj_wcc);
}

void AccessCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<AccessReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<ACCESS3res*>(data);
  p->out->status = res->status;
  // Attributes may come with success or failure, but the granted access bits exist only on success
  // and are read separately below.
  const post_op_attr& pa = res->status == NFS3_OK ? res->ACCESS3res_u.resok.obj_attributes
                                                  : res->ACCESS3res_u.resfail.obj_attributes;
  p->out->hasAttr = pa.attributes_follow != 0;
  if (p->out->hasAttr) p->out->attr = A(pa.post_op_attr_u.attributes);
  if (res->status == NFS3_OK) p->out->access = res->ACCESS3res_u.resok.access;
}

// Copies a handle out of libnfs's memory, so that it can be used in later calls after the callback
// has returned.
Handle H(const nfs_fh3& fh) {
  const auto* p = reinterpret_cast<const uint8_t*>(fh.data.data_val);
  return Handle(p, p + fh.data.data_len);
}

// Copies optional attributes and tells whether there were any; without them *out is left as it
// was.
bool PostOp(const post_op_attr& pa, Attr3* out) {
  if (pa.attributes_follow == 0) return false;
  *out = A(pa.post_op_attr_u.attributes);
  return true;
}

void LookupCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<LookupReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<LOOKUP3res*>(data);
  LookupReply& r = *p->out;
  r.status = res->status;
  if (res->status == NFS3_OK) {
    const LOOKUP3resok& ok = res->LOOKUP3res_u.resok;
    r.object = H(ok.object);
    r.hasObjAttr = PostOp(ok.obj_attributes, &r.objAttr);
    r.hasDirAttr = PostOp(ok.dir_attributes, &r.dirAttr);
  } else {
    // A failed lookup may still carry the directory's attributes, but neither a handle nor
    // attributes of the object.
    r.hasDirAttr = PostOp(res->LOOKUP3res_u.resfail.dir_attributes, &r.dirAttr);
  }
}

// libnfs decodes directory entries into storage that is not always aligned for them: each is
// read through an aligned copy.
template <class E>
E Aligned(const E* p) {
  E e;
  // The pointer is passed as void so that the copy is made byte by byte, without assuming E's
  // alignment. The copy is shallow: its name and next pointers still lead into libnfs's memory and
  // are good only during the callback.
  memcpy(&e, static_cast<const void*>(p), sizeof e);
  return e;
}

void ReaddirCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<ReaddirReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<READDIR3res*>(data);
  ReaddirReply& r = *p->out;
  r.status = res->status;
  if (res->status != NFS3_OK) {
    // Only whether the directory's attributes came is kept; their values are dropped, here and on
    // success.
    Attr3 dir;
    r.hasDirAttr = PostOp(res->READDIR3res_u.resfail.dir_attributes, &dir);
    return;
  }
  const READDIR3resok& ok = res->READDIR3res_u.resok;
  Attr3 dir;
  r.hasDirAttr = PostOp(ok.dir_attributes, &dir);
  // Taken with an explicit length, since the verifier is raw bytes that may include zeros. Readdir
  // accepts the string back as its verifier argument.
  r.verifier.assign(ok.cookieverf, NFS3_COOKIEVERFSIZE);
  // Walks libnfs's linked list. The step to the next entry is taken from the aligned copy inside
  // the body, so the loop header has none; this p hides the Pending, which is no longer needed
  // once r is bound.
  for (const entry3* p = ok.reply.entries; p != nullptr;) {
    const entry3 e = Aligned(p);
    DirEntry3& d = r.entries.emplace_back();
    d.fileid = e.fileid;
    d.name = e.name;
    d.cookie = e.cookie;
    p = e.nextentry;
  }
  // When false, the listing goes on from the cookie of the last entry.
  r.eof = ok.reply.eof != 0;
}

// Like ReaddirCb, but an entry may also bring its attributes and its handle. The two are
// independent and optional, so a test must look at hasAttr and hasHandle before using them.
void ReaddirplusCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<ReaddirReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<READDIRPLUS3res*>(data);
  ReaddirReply& r = *p->out;
  r.status = res->status;
  if (res->status != NFS3_OK) {
    Attr3 dir;
    r.hasDirAttr = PostOp(res->READDIRPLUS3res_u.resfail.dir_attributes, &dir);
    return;
  }
  const READDIRPLUS3resok& ok = res->READDIRPLUS3res_u.resok;
  Attr3 dir;
  r.hasDirAttr = PostOp(ok.dir_attributes, &dir);
  r.verifier.assign(ok.cookieverf, NFS3_COOKIEVERFSIZE);
  for (const entryplus3* p = ok.reply.entries; p != nullptr;) {
    const entryplus3 e = Aligned(p);
    DirEntry3& d = r.entries.emplace_back();
    d.fileid = e.fileid;
    d.name = e.name;
    d.cookie = e.cookie;
    d.hasAttr = PostOp(e.name_attributes, &d.attr);
    d.hasHandle = e.name_handle.handle_follows != 0;
    if (d.hasHandle) d.handle = H(e.name_handle.post_op_fh3_u.handle);
    p = e.nextentry;
  }
  r.eof = ok.reply.eof != 0;
}

void MntCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<MntReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<mountres3*>(data);
  // A MOUNT status, not an NFS one; the two are separate sets of numbers that share 0 for success.
  p->out->status = res->fhs_status;
  if (res->fhs_status == MNT3_OK) {
    const fhandle3& fh = res->mountres3_u.mountinfo.fhandle;
    const auto* b = reinterpret_cast<const uint8_t*>(fh.fhandle3_val);
    p->out->handle = Handle(b, b + fh.fhandle3_len);
  }
}

void ReadCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<ReadReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<READ3res*>(data);
  p->out->status = res->status;
  if (res->status != NFS3_OK) return;
  const READ3resok& ok = res->READ3res_u.resok;
  // The count the server states and the bytes that came are stored separately, so a test can
  // compare them.
  p->out->count = ok.count;
  p->out->eof = ok.eof != 0;
  p->out->data.assign(ok.data.data_val, ok.data.data_len);
}

// Marks and copies only the attributes that are set in s. The target must be zeroed beforehand,
// because a field left alone has to read as "do not change". With only a size of 4096 given,
// size.set_it becomes 1 and the other set_it fields stay 0.
void FillSattr(const Sattr& s, sattr3* out) {
  sattr3& a = *out;
  if (s.mode) {
    a.mode.set_it = 1;
    a.mode.set_mode3_u.mode = *s.mode;
  }
  if (s.uid) {
    a.uid.set_it = 1;
    a.uid.set_uid3_u.uid = *s.uid;
  }
  if (s.gid) {
    a.gid.set_it = 1;
    a.gid.set_gid3_u.gid = *s.gid;
  }
  if (s.size) {
    a.size.set_it = 1;
    a.size.set_size3_u.size = *s.size;
  }
  if (s.atimeServer) a.atime.set_it = SET_TO_SERVER_TIME;
  // Comes after the server-time case, so an explicit time wins when both are set.
  if (s.atime) {
    a.atime.set_it = SET_TO_CLIENT_TIME;
    a.atime.set_atime_u.atime = {s.atime->sec, s.atime->nsec};
  }
  if (s.mtime) {
    a.mtime.set_it = SET_TO_CLIENT_TIME;
    a.mtime.set_mtime_u.mtime = {s.mtime->sec, s.mtime->nsec};
  }
}

// The common start of a callback: the call's result, or null (rpcError set) when no NFS reply
// came; *out is the caller's record.
template <class Res, class R>
const Res* Begin(rpc_context* rpc, int status, void* data, void* priv, R** out) {
  // R must be the record type the call was queued with, since the void pointer carries no type to
  // check. The count is lowered here, so callbacks that use Begin must not lower it again.
  auto* p = static_cast<Pending<R>*>(priv);
  --*p->left;
  *out = p->out;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return nullptr;
  }
  const auto* res = static_cast<const Res*>(data);
  // Recorded for refusals too; the result is then still returned, and the caller has to choose the
  // arm that fits the status.
  p->out->status = res->status;
  return res;
}

// CREATE, MKDIR, SYMLINK and MKNOD answer alike: the arms of each result.
const CREATE3resok& Ok(const CREATE3res& r) { return r.CREATE3res_u.resok; }
const MKDIR3resok& Ok(const MKDIR3res& r) { return r.MKDIR3res_u.resok; }
const SYMLINK3resok& Ok(const SYMLINK3res& r) { return r.SYMLINK3res_u.resok; }
const MKNOD3resok& Ok(const MKNOD3res& r) { return r.MKNOD3res_u.resok; }
// These overloads and those of Ok let one template serve four procedures: the result type picks
// the union member. A further procedure of this shape needs one overload of each.
const wcc_data& FailWcc(const CREATE3res& r) { return r.CREATE3res_u.resfail.dir_wcc; }
const wcc_data& FailWcc(const MKDIR3res& r) { return r.MKDIR3res_u.resfail.dir_wcc; }
const wcc_data& FailWcc(const SYMLINK3res& r) { return r.SYMLINK3res_u.resfail.dir_wcc; }
const wcc_data& FailWcc(const MKNOD3res& r) { return r.MKNOD3res_u.resfail.dir_wcc; }

// Handles the replies of the four procedures that make an object. A refusal brings only the
// directory's attributes. On success the handle and the object's attributes are both optional in
// the protocol, so a created object may come back without a handle and then has to be looked up.
template <class Res>
void CreationCb(rpc_context* rpc, int status, void* data, void* priv) {
  CreateReply* out = nullptr;
  const Res* res = Begin<Res>(rpc, status, data, priv, &out);
  if (res == nullptr) return;
  if (res->status != NFS3_OK) {
    out->dirWcc = W(FailWcc(*res));
    return;
  }
  const auto& ok = Ok(*res);
  out->hasHandle = ok.obj.handle_follows != 0;
  if (out->hasHandle) {
    const nfs_fh3& h = ok.obj.post_op_fh3_u.handle;
    out->handle.assign(h.data.data_val, h.data.data_val + h.data.data_len);
  }
  out->hasAttr = PostOp(ok.obj_attributes, &out->attr);
  out->dirWcc = W(ok.dir_wcc);
}
// Gives the CREATE instance a plain name for Create; Mkdir, Symlink and Mknod pass their instance
// of the template directly.
void CreateCb(rpc_context* rpc, int status, void* data, void* priv) {
  CreationCb<CREATE3res>(rpc, status, data, priv);
}

// REMOVE and RMDIR: both arms are the wcc alone.
const wcc_data& DirWcc(const REMOVE3res& r) { return r.REMOVE3res_u.resok.dir_wcc; }
const wcc_data& DirWcc(const RMDIR3res& r) { return r.RMDIR3res_u.resok.dir_wcc; }

// Serves REMOVE and RMDIR. Begin has already stored the status, so only the directory's attributes
// are left to copy, whatever the outcome.
template <class Res>
void DirWccCb(rpc_context* rpc, int status, void* data, void* priv) {
  WccReply* out = nullptr;
  const Res* res = Begin<Res>(rpc, status, data, priv, &out);
  if (res != nullptr) out->dirWcc = W(DirWcc(*res));
}

void RenameCb(rpc_context* rpc, int status, void* data, void* priv) {
  RenameReply* out = nullptr;
  const RENAME3res* res = Begin<RENAME3res>(rpc, status, data, priv, &out);
  if (res == nullptr) return;
  const RENAME3resok& ok = res->RENAME3res_u.resok;  // the failure arm has the same layout
  // Both directories' attributes are copied for a refusal as well as for a success.
  out->fromWcc = W(ok.fromdir_wcc);
  out->toWcc = W(ok.todir_wcc);
}

void LinkCb(rpc_context* rpc, int status, void* data, void* priv) {
  LinkReply* out = nullptr;
  const LINK3res* res = Begin<LINK3res>(rpc, status, data, priv, &out);
  if (res == nullptr) return;
  const LINK3resok& ok = res->LINK3res_u.resok;  // the failure arm has the same layout
  out->hasAttr = PostOp(ok.file_attributes, &out->attr);
  out->dirWcc = W(ok.linkdir_wcc);
}

void ReadlinkCb(rpc_context* rpc, int status, void* data, void* priv) {
  ReadlinkReply* out = nullptr;
  const READLINK3res* res = Begin<READLINK3res>(rpc, status, data, priv, &out);
  if (res == nullptr) return;
  const READLINK3resok& ok = res->READLINK3res_u.resok;
  // Read before the status test because the attributes come first in both arms; the target exists
  // only in the success arm and waits for the test.
  out->hasAttr = PostOp(ok.symlink_attributes, &out->attr);
  if (res->status == NFS3_OK) out->target = ok.data;
}

void FsstatCb(rpc_context* rpc, int status, void* data, void* priv) {
  FsstatReply* out = nullptr;
  const FSSTAT3res* res = Begin<FSSTAT3res>(rpc, status, data, priv, &out);
  if (res == nullptr) return;
  const FSSTAT3resok& ok = res->FSSTAT3res_u.resok;
  out->hasAttr = ok.obj_attributes.attributes_follow != 0;
  if (res->status != NFS3_OK) return;
  // The two lists are matched by position, not by name, so a field added to one must be added at
  // the same place in the other.
  std::tie(out->tbytes, out->fbytes, out->abytes, out->tfiles, out->ffiles, out->afiles,
           out->invarsec) =
      std::tie(ok.tbytes, ok.fbytes, ok.abytes, ok.tfiles, ok.ffiles, ok.afiles, ok.invarsec);
}

void WriteCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<WriteReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<WRITE3res*>(data);
  p->out->status = res->status;
  if (res->status != NFS3_OK) {
    p->out->wcc = W(res->WRITE3res_u.resfail.file_wcc);
    return;
  }
  const WRITE3resok& ok = res->WRITE3res_u.resok;
  p->out->count = ok.count;
  // How firmly the server stored the data, which may be more than was asked for.
  p->out->committed = ok.committed;
  // Eight raw bytes. A test compares them with the verifier of a later Commit: if they differ, the
  // server may have lost unstable data in between, and the writes have to be sent again.
  p->out->verifier.assign(ok.verf, NFS3_WRITEVERFSIZE);
  p->out->wcc = W(ok.file_wcc);
}

void CommitCb(rpc_context* rpc, int status, void* data, void* priv) {
  auto* p = static_cast<Pending<CommitReply>*>(priv);
  --*p->left;
  if (status != RPC_STATUS_SUCCESS) {
    p->out->rpcError = RpcError(rpc, status, data);
    return;
  }
  auto* res = static_cast<COMMIT3res*>(data);
  p->out->status = res->status;
  if (res->status != NFS3_OK) {
    // A refused commit brings the file's attributes but no verifier, so that field keeps its
    // default.
    p->out->wcc = W(res->COMMIT3res_u.resfail.file_wcc);
    return;
  }
  p->out->verifier.assign(res->COMMIT3res_u.resok.verf, NFS3_WRITEVERFSIZE);
  p->out->wcc = W(res->COMMIT3res_u.resok.file_wcc);
}

// Unlike the reply callbacks it gets the Impl itself and lowers no count. It records the outcome
// in one of two fields, which Connect watches.
void ConnectedCb(rpc_context* rpc, int status, void*, void* priv) {
  auto* impl = static_cast<NfsRawClient::Impl*>(priv);
  if (status != RPC_STATUS_SUCCESS) {
    impl->connectError = rpc_get_error(rpc);
    return;
  }
  impl->connected = true;
}

}  // namespace

// A failure to get a context is not reported here: it leaves rpc null, and Connect then returns
// the error.
NfsRawClient::NfsRawClient() : impl_(new Impl()) { impl_->rpc = rpc_init_context(); }

NfsRawClient::~NfsRawClient() {
  // The context is already gone if an earlier wait failed.
  if (impl_->rpc != nullptr) rpc_destroy_context(impl_->rpc);
  delete impl_;
}

// Opens a version 3 connection to one RPC program on the local host. The program decides which
// calls can be answered: Mnt needs a client connected to the MOUNT program, the other calls one
// connected to NFS. The wait is fixed at 10 seconds and does not depend on the time-outs of the
// later calls.
bool NfsRawClient::Connect(int port, std::string* error, int program) {
  if (impl_->rpc == nullptr) {
    *error = "no libnfs context";
    return false;
  }
  if (rpc_connect_port_async(impl_->rpc, "127.0.0.1", port, program, 3, ConnectedCb, impl_) != 0) {
    *error = std::string("connect: ") + rpc_get_error(impl_->rpc);
    return false;
  }
  // The wait ends on success and on a reported failure alike, so connected is tested once more
  // afterwards. "no answer" is left for a wait that ended without any text.
  if (!impl_->Service(10000, [this] { return impl_->connected || !impl_->connectError.empty(); }) ||
      !impl_->connected) {
    *error = "connect: " + (impl_->connectError.empty() ? std::string("no answer")
                                                        : impl_->connectError);
    return false;
  }
  return true;
}

// Sets the credentials for calls queued from now on; it does nothing without a context. Without
// authUnix the calls carry no identity at all.
void NfsRawClient::SetIdentity(const NfsIdentity& id) {
  if (impl_->rpc == nullptr) return;
  // Copied because the libnfs function takes a pointer to non-const group ids.
  std::vector<uint32_t> groups = id.groups;
  AUTH* a = id.authUnix ? libnfs_authunix_create("client", id.uid, id.gid,
                                                 static_cast<uint32_t>(groups.size()),
                                                 groups.empty() ? nullptr : groups.data())
                        : libnfs_authnone_create();
  // The context takes over the credentials and frees them, so they are not destroyed here.
  rpc_set_auth(impl_->rpc, a);
}

// A batch of one, so it shares the time-out and error handling of GetattrMany.
GetattrReply NfsRawClient::Getattr(const Handle& fh, int timeoutMs) {
  std::vector<GetattrReply> r = GetattrMany(fh, 1, timeoutMs);
  if (r.empty()) {
    GetattrReply none;
    none.rpcError = "not sent";
    return none;
  }
  return r[0];
}

// Queues n GETATTR calls for the same handle before waiting, so that they are under way together
// on one connection. The result has n records in the order of queueing, whatever order the replies
// come in.
std::vector<GetattrReply> NfsRawClient::GetattrMany(const Handle& fh, int n, int timeoutMs) {
  std::vector<GetattrReply> out(static_cast<size_t>(n));
  if (impl_->rpc == nullptr) {
    for (GetattrReply& r : out) r.rpcError = "not connected";
    return out;
  }
  // Sized once and not resized afterwards: libnfs holds pointers to these elements and, through
  // them, to those of out.
  std::vector<Pending<GetattrReply>> pend(static_cast<size_t>(n));
  int left = n;
  GETATTR3args args{};
  args.object = Fh(fh);
  for (int i = 0; i < n; ++i) {
    pend[static_cast<size_t>(i)] = {&out[static_cast<size_t>(i)], &left};
    if (rpc_nfs3_getattr_async(impl_->rpc, GetattrCb, &args, &pend[static_cast<size_t>(i)]) != 0) {
      out[static_cast<size_t>(i)].rpcError = "not queued";
      // No callback will come for a call that was not queued, so it is taken off the count by
      // hand. With n = 3 and one such call the wait ends after two replies.
      --left;
    }
  }
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) {
    for (GetattrReply& r : out) {
      // After a time-out the replies that did come are kept. Only a record that holds neither an
      // error nor a status gets this text; one whose callback ran when the context was destroyed
      // already has its own.
      if (r.rpcError.empty() && r.status == -1) r.rpcError = "no reply in time";
    }
  }
  return out;
}

ReadReply NfsRawClient::Read(const Handle& fh, uint64_t offset, uint32_t count, int timeoutMs) {
  return ReadMany(fh, {{offset, count}}, timeoutMs)[0];
}

// Reads several ranges of one file at once. out[i] belongs to ranges[i] even when replies overtake
// each other, because each call has its own Pending. An empty list returns an empty result without
// waiting.
std::vector<ReadReply> NfsRawClient::ReadMany(
    const Handle& fh, const std::vector<std::pair<uint64_t, uint32_t>>& ranges, int timeoutMs) {
  std::vector<ReadReply> out(ranges.size());
  if (impl_->rpc == nullptr) {
    for (ReadReply& r : out) r.rpcError = "not connected";
    return out;
  }
  std::vector<Pending<ReadReply>> pend(ranges.size());
  int left = static_cast<int>(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Local to one round: the arguments are encoded when the call is queued and are not needed
    // when the reply comes.
    READ3args args{};
    args.file = Fh(fh);
    args.offset = ranges[i].first;
    args.count = ranges[i].second;
    pend[i] = {&out[i], &left};
    if (rpc_nfs3_read_async(impl_->rpc, ReadCb, &args, &pend[i]) != 0) {
      out[i].rpcError = "not queued";
      --left;
    }
  }
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) {
    for (ReadReply& r : out) {
      if (r.rpcError.empty() && r.status == -1) r.rpcError = "no reply in time";
    }
  }
  return out;
}

SetattrReply NfsRawClient::Setattr(const Handle& fh, const Sattr& s, int timeoutMs) {
  SetattrReply out;
  if (impl_->rpc == nullptr) {
    out.rpcError = "not connected";
    return out;
  }
  int left = 1;
  Pending<SetattrReply> p{&out, &left};
  // Zeroed, as FillSattr requires, which also leaves the guard off unless it is set below.
  SETATTR3args args{};
  args.object = Fh(fh);
  FillSattr(s, &args.new_attributes);
  // With a guard the server changes the attributes only if the object's ctime still equals this
  // one, and otherwise refuses with NFS3ERR_NOT_SYNC.
  if (s.guardCtime) {
    args.guard.check = 1;
    args.guard.sattrguard3_u.obj_ctime = {s.guardCtime->sec, s.guardCtime->nsec};
  }
  if (rpc_nfs3_setattr_async(impl_->rpc, SetattrCb, &args, &p) != 0) {
    out.rpcError = "not queued";
    return out;
  }
  // Overwrites the text the callback may have left when the context was destroyed, so a single
  // call reports a failed wait in one way.
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) out.rpcError = "no reply in time";
  return out;
}

AccessReply NfsRawClient::Access(const Handle& fh, uint32_t mask, int timeoutMs) {
  AccessReply out;
  if (impl_->rpc == nullptr) {
    out.rpcError = "not connected";
    return out;
  }
  int left = 1;
  Pending<AccessReply> p{&out, &left};
  ACCESS3args args{};
  args.object = Fh(fh);
  // The bits asked about; the reply's access field holds those of them the server grants.
  args.access = mask;
  if (rpc_nfs3_access_async(impl_->rpc, AccessCb, &args, &p) != 0) {
    out.rpcError = "not queued";
    return out;
  }
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) out.rpcError = "no reply in time";
  return out;
}

CreateReply NfsRawClient::Create(const Handle& dir, const std::string& name, int mode,
                                 const Sattr& s, const std::string& verf, int timeoutMs) {
  CreateReply out;
  if (impl_->rpc == nullptr) {
    out.rpcError = "not connected";
    return out;
  }
  int left = 1;
  Pending<CreateReply> p{&out, &left};
  CREATE3args args{};
  args.where.dir = Fh(dir);
  args.where.name = const_cast<char*>(name.c_str());
  args.how.mode = static_cast<createmode3>(mode);
  // An exclusive create sends a verifier in place of attributes, so s is ignored in this mode.
  // Eight bytes are sent: a longer verifier is cut and a shorter one is followed by zeros, so
  // "abc" goes out as three bytes and five zeros.
  if (mode == EXCLUSIVE) {
    memcpy(args.how.createhow3_u.verf, verf.data(), std::min<size_t>(verf.size(), 8));
  } else {
    FillSattr(s, &args.how.createhow3_u.obj_attributes);
  }
  if (rpc_nfs3_create_async(impl_->rpc, CreateCb, &args, &p) != 0) {
    out.rpcError = "not queued";
    return out;
  }
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) out.rpcError = "no reply in time";
  return out;
}

}  // namespace qorv::fs::test

namespace qorv::fs::test {

namespace {

// One call: queue sends it (0 when queued), then the context is serviced until its reply.
template <class R, class Q>
R CallOne(NfsRawClient::Impl* impl, int timeoutMs, Q queue) {
  // The record, the count and the Pending all live on this stack. That holds because the function
  // returns only when nothing was queued, when the reply has been handled, or after Service has
  // destroyed the context and with it the open call.
  R out;
  if (impl->rpc == nullptr) {
    out.rpcError = "not connected";
    return out;
  }
  int left = 1;
  Pending<R> p{&out, &left};
  // The lambda given by the caller runs here and nowhere else, so it may refer to the caller's
  // local arguments.
  if (queue(&p) != 0) {
    out.rpcError = "not queued";
    return out;
  }
  if (!impl->Service(timeoutMs, [&left] { return left == 0; })) out.rpcError = "no reply in time";
  return out;
}

}  // namespace

LookupReply NfsRawClient::Lookup(const Handle& dir, const std::string& name, int timeoutMs) {
  LOOKUP3args args{};
  args.what.dir = Fh(dir);
  args.what.name = const_cast<char*>(name.c_str());
  // The lambda's parameter type must name the same record as CallOne and the callback; the
  // callback casts from void, so the compiler cannot notice a mismatch.
  return CallOne<LookupReply>(impl_, timeoutMs, [&](Pending<LookupReply>* p) {
    return rpc_nfs3_lookup_async(impl_->rpc, LookupCb, &args, p);
  });
}

ReaddirReply NfsRawClient::Readdir(const Handle& dir, uint64_t cookie, uint32_t count,
                                   const std::string& verifier, int timeoutMs) {
  READDIR3args args{};
  args.dir = Fh(dir);
  args.cookie = cookie;
  // An empty verifier leaves zeros, which together with cookie 0 starts a listing. To go on, pass
  // the last entry's cookie and the verifier of the earlier reply.
  memcpy(args.cookieverf, verifier.data(), std::min<size_t>(verifier.size(), NFS3_COOKIEVERFSIZE));
  args.count = count;
  return CallOne<ReaddirReply>(impl_, timeoutMs, [&](Pending<ReaddirReply>* p) {
    return rpc_nfs3_readdir_async(impl_->rpc, ReaddirCb, &args, p);
  });
}

ReaddirReply NfsRawClient::Readdirplus(const Handle& dir, uint64_t cookie, uint32_t dircount,
                                       uint32_t maxcount, int timeoutMs) {
  // There is no verifier parameter, so zeros are sent for any cookie. dircount limits the bytes of
  // names and cookies, maxcount the whole reply.
  READDIRPLUS3args args{};
  args.dir = Fh(dir);
  args.cookie = cookie;
  args.dircount = dircount;
  args.maxcount = maxcount;
  return CallOne<ReaddirReply>(impl_, timeoutMs, [&](Pending<ReaddirReply>* p) {
    return rpc_nfs3_readdirplus_async(impl_->rpc, ReaddirplusCb, &args, p);
  });
}

WriteReply NfsRawClient::Write(const Handle& fh, uint64_t offset, const std::string& data,
                               int stable, int timeoutMs) {
  WRITE3args args{};
  args.file = Fh(fh);
  args.offset = offset;
  // The count and the length of the data are separate fields in the protocol; both are taken from
  // the string, so they agree.
  args.count = static_cast<count3>(data.size());
  args.stable = static_cast<stable_how>(stable);
  args.data.data_len = static_cast<u_int>(data.size());
  args.data.data_val = const_cast<char*>(data.data());
  return CallOne<WriteReply>(impl_, timeoutMs, [&](Pending<WriteReply>* p) {
    return rpc_nfs3_write_async(impl_->rpc, WriteCb, &args, p);
  });
}

// Sends several writes to one file at once. They go out as UNSTABLE, so the server may keep them
// in memory until a Commit; the verifiers of the replies are there to be compared with the
// Commit's. The records follow the order of writes.
std::vector<WriteReply> NfsRawClient::WriteMany(
    const Handle& fh, const std::vector<std::pair<uint64_t, std::string>>& writes,
    int timeoutMs) {
  std::vector<WriteReply> out(writes.size());
  if (impl_->rpc == nullptr) {
    for (WriteReply& r : out) r.rpcError = "not connected";
    return out;
  }
  std::vector<Pending<WriteReply>> pend(writes.size());
  int left = static_cast<int>(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    WRITE3args args{};
    args.file = Fh(fh);
    args.offset = writes[i].first;
    args.count = static_cast<count3>(writes[i].second.size());
    args.stable = UNSTABLE;
    args.data.data_len = static_cast<u_int>(writes[i].second.size());
    // Points into the caller's strings, which stay alive and unchanged until the wait below is
    // over, whereas args ends with this round.
    args.data.data_val = const_cast<char*>(writes[i].second.data());
    pend[i] = {&out[i], &left};
    if (rpc_nfs3_write_async(impl_->rpc, WriteCb, &args, &pend[i]) != 0) {
      out[i].rpcError = "not queued";
      --left;
    }
  }
  if (!impl_->Service(timeoutMs, [&left] { return left == 0; })) {
    for (WriteReply& r : out) {
      if (r.rpcError.empty() && r.status == -1) r.rpcError = "no reply in time";
    }
  }
  return out;
}

// Asks the server to put earlier unstable writes on stable storage. In the protocol a count of 0
// means everything from offset to the end of the file.
CommitReply NfsRawClient::Commit(const Handle& fh, uint64_t offset, uint32_t count,
                                 int timeoutMs) {
  COMMIT3args args{};
  args.file = Fh(fh);
  args.offset = offset;
  args.count = count;
  return CallOne<CommitReply>(impl_, timeoutMs, [&](Pending<CommitReply>* p) {
    return rpc_nfs3_commit_async(impl_->rpc, CommitCb, &args, p);
  });
}

// Asks for the root handle of an exported path, the starting point for Lookup. The reply's status
// is MOUNT's own, and the client must have been connected to that program.
MntReply NfsRawClient::Mnt(const std::string& path, int timeoutMs) {
  return CallOne<MntReply>(impl_, timeoutMs, [&](Pending<MntReply>* p) {
    return rpc_mount3_mnt_async(impl_->rpc, MntCb, const_cast<char*>(path.c_str()), p);
  });
}

namespace {

// Builds the directory and name pair used by the calls below. It only borrows the bytes of both,
// so dir and name must outlive the call that uses the result; a name ends at its first zero byte.
diropargs3 Where(const Handle& dir, const std::string& name) {
  diropargs3 w{};
  w.dir = Fh(dir);
  w.name = const_cast<char*>(name.c_str());
  return w;
}

}  // namespace

CreateReply NfsRawClient::Mkdir(const Handle& dir, const std::string& name, const Sattr& s,
                                int timeoutMs) {
  MKDIR3args args{};
  args.where = Where(dir, name);
  // Relies on args being zeroed above, as do the calls below that fill in attributes.
  FillSattr(s, &args.attributes);
  return CallOne<CreateReply>(impl_, timeoutMs, [&](Pending<CreateReply>* p) {
    return rpc_nfs3_mkdir_async(impl_->rpc, CreationCb<MKDIR3res>, &args, p);
  });
}

CreateReply NfsRawClient::Symlink(const Handle& dir, const std::string& name,
                                  const std::string& target, const Sattr& s, int timeoutMs) {
  SYMLINK3args args{};
  args.where = Where(dir, name);
  // Passed as a C string and not interpreted here, so a target may be relative or lead nowhere.
  args.symlink.symlink_data = const_cast<char*>(target.c_str());
  FillSattr(s, &args.symlink.symlink_attributes);
  return CallOne<CreateReply>(impl_, timeoutMs, [&](Pending<CreateReply>* p) {
    return rpc_nfs3_symlink_async(impl_->rpc, CreationCb<SYMLINK3res>, &args, p);
  });
}

CreateReply NfsRawClient::Mknod(const Handle& dir, const std::string& name, int type,
                                const Sattr& s, uint32_t major, uint32_t minor, int timeoutMs) {
  MKNOD3args args{};
  args.where = Where(dir, name);
  args.what.type = static_cast<ftype3>(type);
  // The type selects which arm of the union is sent. Devices carry attributes and the two device
  // numbers, sockets and FIFOs attributes alone. For another type just the number goes out, and s,
  // major and minor are ignored.
  if (type == NF3CHR || type == NF3BLK) {
    devicedata3& d = type == NF3CHR ? args.what.mknoddata3_u.chr_device
                                    : args.what.mknoddata3_u.blk_device;
    FillSattr(s, &d.dev_attributes);
    d.spec.specdata1 = major;
    d.spec.specdata2 = minor;
  } else if (type == NF3SOCK || type == NF3FIFO) {
    sattr3& a = type == NF3SOCK ? args.what.mknoddata3_u.sock_attributes
                                : args.what.mknoddata3_u.pipe_attributes;
    FillSattr(s, &a);
  }
  return CallOne<CreateReply>(impl_, timeoutMs, [&](Pending<CreateReply>* p) {
    return rpc_nfs3_mknod_async(impl_->rpc, CreationCb<MKNOD3res>, &args, p);
  });
}

WccReply NfsRawClient::Remove(const Handle& dir, const std::string& name, int timeoutMs) {
  REMOVE3args args{};
  // The name is resolved by the server within dir; no handle of the object itself is sent, here or
  // in Rmdir.
  args.object = Where(dir, name);
  return CallOne<WccReply>(impl_, timeoutMs, [&](Pending<WccReply>* p) {
    return rpc_nfs3_remove_async(impl_->rpc, DirWccCb<REMOVE3res>, &args, p);
  });
}

WccReply NfsRawClient::Rmdir(const Handle& dir, const std::string& name, int timeoutMs) {
  RMDIR3args args{};
  args.object = Where(dir, name);
  return CallOne<WccReply>(impl_, timeoutMs, [&](Pending<WccReply>* p) {
    return rpc_nfs3_rmdir_async(impl_->rpc, DirWccCb<RMDIR3res>, &args, p);
  });
}

RenameReply NfsRawClient::Rename(const Handle& fromDir, const std::string& fromName,
                                 const Handle& toDir, const std::string& toName, int timeoutMs) {
  RENAME3args args{};
  // The directories may be the same or different; the reply has attributes for both in either
  // case, the source in fromWcc and the target in toWcc.
  args.from = Where(fromDir, fromName);
  args.to = Where(toDir, toName);
  return CallOne<RenameReply>(impl_, timeoutMs, [&](Pending<RenameReply>* p) {
    return rpc_nfs3_rename_async(impl_->rpc, RenameCb, &args, p);
  });
}

LinkReply NfsRawClient::Link(const Handle& file, const Handle& dir, const std::string& name,
                             int timeoutMs) {
  LINK3args args{};
  // The existing object is given by handle, the new name by directory and name, so the result
  // describes two things: attr the object, dirWcc the directory that gained the name.
  args.file = Fh(file);
  args.link = Where(dir, name);
  return CallOne<LinkReply>(impl_, timeoutMs, [&](Pending<LinkReply>* p) {
    return rpc_nfs3_link_async(impl_->rpc, LinkCb, &args, p);
  });
}

ReadlinkReply NfsRawClient::Readlink(const Handle& fh, int timeoutMs) {
  // The handle must be that of the link itself, as Lookup returns it; the server does not follow
  // it.
  READLINK3args args{};
  args.symlink = Fh(fh);
  return CallOne<ReadlinkReply>(impl_, timeoutMs, [&](Pending<ReadlinkReply>* p) {
    return rpc_nfs3_readlink_async(impl_->rpc, ReadlinkCb, &args, p);
  });
}

FsstatReply NfsRawClient::Fsstat(const Handle& fh, int timeoutMs) {
  FSSTAT3args args{};
  // The protocol names this field the root, but the handle is sent as given.
  args.fsroot = Fh(fh);
  return CallOne<FsstatReply>(impl_, timeoutMs, [&](Pending<FsstatReply>* p) {
    return rpc_nfs3_fsstat_async(impl_->rpc, FsstatCb, &args, p);
  });
}

}  // namespace qorv::fs::test
