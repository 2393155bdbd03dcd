/*
 * Connects NFS version 3 procedure numbers to the code that decodes, runs and encodes them. The
 * row of nfsProcTable for a procedure number names an entry that takes the decoded arguments and
 * the call's context. Most entries pass both to a Shareway operation and return null, which means
 * the reply comes later; NULL, FSINFO and PATHCONF return a pointer to a result at once. The
 * FSINFO and PATHCONF results are constants shared by all calls, so receivers may only read them.
 */
#include "fs/nfsd/NfsProcedures.h"

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/xdr/xdr_helpers.h"

namespace qorv::fs {

namespace {

constexpr uint32_t kMaxTransfer = 131072;  // largest READ and WRITE, and the directory size

FSINFO3res MakeFsinfo() {
  FSINFO3res r{};
  r.status = NFS3_OK;
  FSINFO3resok& ok = r.resok;
  // One result answers every handle, so it cannot carry the attributes of a particular object.
  ok.obj_attributes.attributes_follow = FALSE;
  // Preferred and largest sizes are equal, which invites clients to use full 131072-byte (128 KiB)
  // transfers; the multiple of 1 asks for no particular size step.
  ok.rtmax = kMaxTransfer;
  ok.rtpref = kMaxTransfer;
  ok.rtmult = 1;
  ok.wtmax = kMaxTransfer;
  ok.wtpref = kMaxTransfer;
  ok.wtmult = 1;
  ok.dtpref = kMaxTransfer;
  ok.maxfilesize = ~uint64_t{0};
  ok.time_delta.seconds = 1;
  ok.time_delta.nseconds = 0;
  // Hard links are not offered.
  ok.properties = FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  return r;
}

PATHCONF3res MakePathconf() {
  PATHCONF3res r{};
  r.status = NFS3_OK;
  PATHCONF3resok& ok = r.resok;
  ok.obj_attributes.attributes_follow = FALSE;
  ok.linkmax = 4294967295u;
  ok.name_max = 255;
  ok.no_trunc = TRUE;
  ok.chown_restricted = FALSE;
  ok.case_insensitive = FALSE;
  ok.case_preserving = TRUE;
  return r;
}

// The answers to a handle that does not decode: the status and no attributes.
FSINFO3res MakeFsinfoBadHandle() {
  FSINFO3res r{};
  // The status chooses the union arm: for anything but NFS3_OK the encoder reads resfail, so the
  // attribute flag is set there and not in resok.
  r.status = NFS3ERR_BADHANDLE;
  r.resfail.obj_attributes.attributes_follow = FALSE;
  return r;
}

PATHCONF3res MakePathconfBadHandle() {
  PATHCONF3res r{};
  r.status = NFS3ERR_BADHANDLE;
  r.resfail.obj_attributes.attributes_follow = FALSE;
  return r;
}

// NULL's result: nothing on the wire, but the entry must return non-null.
char nullResult;

// The codecs have differing parameter types, and the casts bring them to the table's one xdrproc_t
// type. A template instance passed as entry needs parentheses, since the preprocessor would
// otherwise split the row at the comma between its template arguments.
#define NFS_ROW(name, cls, creds, args, res, entry)                                          \
  {name, cls, creds, reinterpret_cast<xdrproc_t>(args), reinterpret_cast<xdrproc_t>(res), entry}

}  // namespace

const FSINFO3res& StaticFsinfoResult() {
  // A function-local static is initialised once even when several threads make the first call at
  // the same time; later calls return the same object.
  static const FSINFO3res r = MakeFsinfo();
  return r;
}

const PATHCONF3res& StaticPathconfResult() {
  static const PATHCONF3res r = MakePathconf();
  return r;
}

// Returns an address although there is nothing to send, because a null return would say that the
// call was taken over.
void* nfsproc3_null_3_svc(void*, OncRpcContext*) { return &nullResult; }

void* nfsproc3_getattr_3_svc(void* args, OncRpcContext* c) {
  // The cast is unchecked, so the argument type must be the one that the row's decoder fills; the
  // same holds for the other entries.
  Shareway::GetAttr(static_cast<GETATTR3args*>(args), c);
  return nullptr;
}

void* nfsproc3_read_3_svc(void* args, OncRpcContext* c) {
  Shareway::ReadFile(static_cast<READ3args*>(args), c);
  return nullptr;
}

void* nfsproc3_setattr_3_svc(void* args, OncRpcContext* c) {
  Shareway::SetAttr(static_cast<SETATTR3args*>(args), c);
  return nullptr;
}

void* nfsproc3_write_3_svc(void* args, OncRpcContext* c) {
  Shareway::Write(static_cast<WRITE3args*>(args), c);
  return nullptr;
}

void* nfsproc3_commit_3_svc(void* args, OncRpcContext* c) {
  Shareway::Commit(static_cast<COMMIT3args*>(args), c);
  return nullptr;
}

void* nfsproc3_create_3_svc(void* args, OncRpcContext* c) {
  Shareway::Create(static_cast<CREATE3args*>(args), c);
  return nullptr;
}

// The entries of the namespace operations, READLINK and FSSTAT: each takes the call over.
template <class Args, void (*Entry)(Args*, OncRpcContext*)>
void* TakeOver(void* args, OncRpcContext* c) {
  // Entry is a template argument, so each instance is a function of its own with the plain
  // NfsProcEntry signature: TakeOver<MKDIR3args, Shareway::Mkdir> calls Shareway::Mkdir directly.
  Entry(static_cast<Args*>(args), c);
  return nullptr;
}

void* nfsproc3_access_3_svc(void* args, OncRpcContext* c) {
  Shareway::Access(static_cast<ACCESS3args*>(args), c);
  return nullptr;
}

void* nfsproc3_lookup_3_svc(void* args, OncRpcContext* c) {
  Shareway::Lookup(static_cast<LOOKUP3args*>(args), c);
  return nullptr;
}

void* nfsproc3_readdir_3_svc(void* args, OncRpcContext* c) {
  Shareway::ReadDir(static_cast<READDIR3args*>(args), c);
  return nullptr;
}

void* nfsproc3_readdirplus_3_svc(void* args, OncRpcContext* c) {
  Shareway::ReadDirPlus(static_cast<READDIRPLUS3args*>(args), c);
  return nullptr;
}

void* nfsproc3_fsinfo_3_svc(void* args, OncRpcContext* c) {
  if (ExtractFileHandle(static_cast<FSINFO3args*>(args)->fsroot, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Fsinfo: Bad file handle");
    static const FSINFO3res bad = MakeFsinfoBadHandle();
    // NfsProcEntry returns a plain void pointer, hence the cast; the object itself stays const, so
    // writing through the pointer is not allowed.
    return const_cast<FSINFO3res*>(&bad);
  }
  return const_cast<FSINFO3res*>(&StaticFsinfoResult());
}

void* nfsproc3_pathconf_3_svc(void* args, OncRpcContext* c) {
  if (ExtractFileHandle(static_cast<PATHCONF3args*>(args)->object, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "Pathconf: Bad file handle");
    static const PATHCONF3res bad = MakePathconfBadHandle();
    return const_cast<PATHCONF3res*>(&bad);
  }
  return const_cast<PATHCONF3res*>(&StaticPathconfResult());
}

// The index is the procedure number, so the rows must keep the protocol's order: NULL is 0, MKDIR
// 9 and COMMIT 21. Procedures that change files or directories are ResponseReuse, since a
// retransmitted call should get the first reply again: a REMOVE carried out twice would report a
// missing file although the first run succeeded.
NfsProcInfo nfsProcTable[kNfsProcCount] = {
    NFS_ROW("NFSPROC3_NULL", NoResponseObject, false, XdrVoid, XdrVoid, nfsproc3_null_3_svc),
    NFS_ROW("NFSPROC3_GETATTR", ResponseNotCached, true, xdr_GETATTR3args, xdr_GETATTR3res,
            nfsproc3_getattr_3_svc),
    NFS_ROW("NFSPROC3_SETATTR", ResponseReuse, true, xdr_SETATTR3args, xdr_SETATTR3res,
            nfsproc3_setattr_3_svc),
    NFS_ROW("NFSPROC3_LOOKUP", ResponseNotCached, true, xdr_LOOKUP3args, xdr_LOOKUP3res,
            nfsproc3_lookup_3_svc),
    NFS_ROW("NFSPROC3_ACCESS", ResponseNotCached, true, xdr_ACCESS3args, xdr_ACCESS3res,
            nfsproc3_access_3_svc),
    NFS_ROW("NFSPROC3_READLINK", ResponseNotCached, true, xdr_READLINK3args, xdr_READLINK3res,
            (TakeOver<READLINK3args, Shareway::Readlink>)),
    NFS_ROW("NFSPROC3_READ", ResponseNotCached, true, xdr_READ3args, xdr_READ3res,
            nfsproc3_read_3_svc),
    NFS_ROW("NFSPROC3_WRITE", ResponseReuse, true, xdr_WRITE3args, xdr_WRITE3res,
            nfsproc3_write_3_svc),
    NFS_ROW("NFSPROC3_CREATE", ResponseReuse, true, xdr_CREATE3args, xdr_CREATE3res,
            nfsproc3_create_3_svc),
    NFS_ROW("NFSPROC3_MKDIR", ResponseReuse, true, xdr_MKDIR3args, xdr_MKDIR3res,
            (TakeOver<MKDIR3args, Shareway::Mkdir>)),
    NFS_ROW("NFSPROC3_SYMLINK", ResponseReuse, true, xdr_SYMLINK3args, xdr_SYMLINK3res,
            (TakeOver<SYMLINK3args, Shareway::Symlink>)),
    NFS_ROW("NFSPROC3_MKNOD", ResponseReuse, true, xdr_MKNOD3args, xdr_MKNOD3res,
            (TakeOver<MKNOD3args, Shareway::Mknod>)),
    NFS_ROW("NFSPROC3_REMOVE", ResponseReuse, true, xdr_REMOVE3args, xdr_REMOVE3res,
            (TakeOver<REMOVE3args, Shareway::Remove>)),
    NFS_ROW("NFSPROC3_RMDIR", ResponseReuse, true, xdr_RMDIR3args, xdr_RMDIR3res,
            (TakeOver<RMDIR3args, Shareway::Rmdir>)),
    NFS_ROW("NFSPROC3_RENAME", ResponseReuse, true, xdr_RENAME3args, xdr_RENAME3res,
            (TakeOver<RENAME3args, Shareway::Rename>)),
    NFS_ROW("NFSPROC3_LINK", ResponseReuse, true, xdr_LINK3args, xdr_LINK3res,
            (TakeOver<LINK3args, Shareway::Link>)),
    NFS_ROW("NFSPROC3_READDIR", ResponseNotCached, true, xdr_READDIR3args, xdr_READDIR3res,
            nfsproc3_readdir_3_svc),
    NFS_ROW("NFSPROC3_READDIRPLUS", ResponseNotCached, true, xdr_READDIRPLUS3args,
            xdr_READDIRPLUS3res, nfsproc3_readdirplus_3_svc),
    NFS_ROW("NFSPROC3_FSSTAT", ResponseNotCached, true, xdr_FSSTAT3args, xdr_FSSTAT3res,
            (TakeOver<FSSTAT3args, Shareway::Fsstat>)),
    NFS_ROW("NFSPROC3_FSINFO", NoResponseObject, false, xdr_FSINFO3args, xdr_FSINFO3res,
            nfsproc3_fsinfo_3_svc),
    NFS_ROW("NFSPROC3_PATHCONF", NoResponseObject, false, xdr_PATHCONF3args, xdr_PATHCONF3res,
            nfsproc3_pathconf_3_svc),
    NFS_ROW("NFSPROC3_COMMIT", ResponseReuse, true, xdr_COMMIT3args, xdr_COMMIT3res,
            nfsproc3_commit_3_svc),
};

NfsProcEntry ReplaceNfsProcEntry(uint32_t proc, NfsProcEntry entry) {
  NfsProcEntry old = nfsProcTable[proc].entry;
  // A plain store without a lock, and proc indexes the table unchecked, so it must be below
  // kNfsProcCount. Passing the returned entry back restores the row.
  nfsProcTable[proc].entry = entry;
  return old;
}

const char* NfsProcName(uint32_t proc) {
  return proc < kNfsProcCount ? nfsProcTable[proc].name : nullptr;
}

}  // namespace qorv::fs
