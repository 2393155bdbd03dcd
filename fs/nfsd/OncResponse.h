// The result of one NFS call: a slot of respHandles, taken when a procedure with a response
// object starts and returned after its reply has gone, unless the duplicate-request cache keeps
// it for resends until the cache displaces it.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/HandlePool.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/xdr/nfs3_prot.h"

namespace qorv::fs {

// The identity of one call for the duplicate-request cache. A retransmission carries the same
// transaction id from the same client address and port for the same procedure; two different
// calls that share only a transaction id are told apart by the other fields.
struct OncKey {
  uint64_t xid_ = 0;   // transaction id
  uint32_t host_ = 0;  // client IPv4 address, host order
  uint16_t port_ = 0;  // client source port
  uint8_t proc_ = 0;   // NFS procedure number
};

union NFS3Response {
  GETATTR3res getattr;
  SETATTR3res setattr;
  LOOKUP3res lookup;
  ACCESS3res access;
  READLINK3res readlink;
  READ3res read;
  WRITE3res write;
  CREATE3res create;
  MKDIR3res mkdir;
  SYMLINK3res symlink;
  MKNOD3res mknod;
  REMOVE3res remove;
  RMDIR3res rmdir;
  RENAME3res rename;
  LINK3res link;
  READDIR3res readdir;
  READDIRPLUS3res readdirplus;
  FSSTAT3res fsstat;
  COMMIT3res commit;
};

struct OncResponse {
  OncKey oncKey_;         // the duplicate-request cache's key points here
  uint8_t nfsProc_;       // the procedure whose result res_u holds
  NFS3Response res_u;
  NFSFileHandle child;    // a handle the result names; the reply points into it
  uint16_t lends_;        // resends that encode this response right now
  uint8_t released_;      // let go by its owner while lent: freed when the last resend is done

  // The result a resend encodes: res_u for the procedures whose responses the cache keeps or
  // that answer from a response object (1 to 5, 7 to 15, 21); null for any other procedure.
  void* GetResult(uint32_t procedure);

  // A slot of respHandles as its last user left it (the intake clears what it uses); never
  // null unless memory is exhausted, which is fatal. The tag is ignored.
  static OncResponse* AllocObject(int tag);
  static void FreeObject(OncResponse* r);
};

// Gives a response back to its pool; while a resend still encodes it, once that resend is done.
void ReleaseResponse(OncResponse* r);
// A resend borrows a cached response, and gives it back when its reply has gone.
void LendResponse(OncResponse* r);
void ReturnLentResponse(OncResponse* r);

using ResponseHandle = PoolSlot<OncResponse>;
extern HandlePool<OncResponse> respHandles;

}  // namespace qorv::fs
