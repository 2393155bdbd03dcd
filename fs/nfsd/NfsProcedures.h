// The NFS version 3 procedure table: per procedure its trace name, reply class, whether its
// AUTH_UNIX credentials are decoded, its codecs and its entry. The entry either returns a
// result that is ready at once (NULL, FSINFO, PATHCONF), or takes the call over and replies
// later (null result). Procedures whose operation is not built have no entry and are answered
// PROC_UNAVAIL.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "fs/nfsd/xdr/nfs3_prot.h"

namespace qorv::fs {

struct OncRpcContext;

enum ResponseCacheType : uint8_t {
  NoResponseObject = 1,   // a result ready at once
  ResponseNotCached = 2,  // a response object not kept after the reply
  ResponseReuse = 4,      // a response object kept by the duplicate-request cache
  ResponseCheck = 8,      // used by no procedure
};

using NfsProcEntry = void* (*)(void* args, OncRpcContext* c);

struct NfsProcInfo {
  const char* name;
  ResponseCacheType cls;
  bool creds;
  xdrproc_t decodeArgs;
  xdrproc_t encodeResult;
  NfsProcEntry entry;  // null: the operation is not served
};

constexpr uint32_t kNfsProcCount = 22;
extern NfsProcInfo nfsProcTable[kNfsProcCount];

// Installs entry as the operation of proc and returns the one it replaces: for a test that
// stands in for an operation not built yet. Queue 3, before calls of proc arrive.
NfsProcEntry ReplaceNfsProcEntry(uint32_t proc, NfsProcEntry entry);

// The trace name of a procedure number; null outside 0..21.
const char* NfsProcName(uint32_t proc);

// Room for the decoded arguments of any procedure.
union Nfs3Args {
  GETATTR3args getattr;
  SETATTR3args setattr;
  LOOKUP3args lookup;
  ACCESS3args access;
  READLINK3args readlink;
  READ3args read;
  WRITE3args write;
  CREATE3args create;
  MKDIR3args mkdir;
  SYMLINK3args symlink;
  MKNOD3args mknod;
  REMOVE3args remove;
  RMDIR3args rmdir;
  RENAME3args rename;
  LINK3args link;
  READDIR3args readdir;
  READDIRPLUS3args readdirplus;
  FSSTAT3args fsstat;
  FSINFO3args fsinfo;
  PATHCONF3args pathconf;
  COMMIT3args commit;
};

// The fixed answers, built once and never changed.
const FSINFO3res& StaticFsinfoResult();
const PATHCONF3res& StaticPathconfResult();

void* nfsproc3_null_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_getattr_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_setattr_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_access_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_lookup_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_readdir_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_readdirplus_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_read_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_create_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_write_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_commit_3_svc(void* args, OncRpcContext* c);
// A handle that does not decode gets NFS3ERR_BADHANDLE; any other the fixed answer.
void* nfsproc3_fsinfo_3_svc(void* args, OncRpcContext* c);
void* nfsproc3_pathconf_3_svc(void* args, OncRpcContext* c);

}  // namespace qorv::fs
