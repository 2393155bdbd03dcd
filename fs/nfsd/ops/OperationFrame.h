// What every NFS operation that needs the cluster shares: the send step through the binding
// step, the classes a file-server reply falls into, posting an outcome decided inside an entry,
// the reply step, the fileid of an object, and the fields of the trace lines. The conversions
// and the error map are Shareway's (Shareway.h, "Operation frame").
//
// The life of one operation: the entry takes its typed handle and decodes the file handle
// (a bad one is answered NFS3ERR_BADHANDLE), fills its cluster request, runs its send step; the
// response callback builds the result in the call's response object and runs the reply step,
// whose completion releases the context and the handle. Every call gets exactly one reply.
//
// REQUIRES: everything on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/BaseHandle.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/proto/common.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

class Compression;
class RpcBinding;
struct RpcWorkArea;
struct Export;

namespace ops {

// How a response callback sorts (its code, the reply's status).
enum class ReplyClass {
  Success,        // code 0, status 0
  Failover,       // status 19 or 119 (and 3 where the operation says), or a transport error
  StatusError,    // any other status: mapped and replied
  InternalError,  // an internal code (90001..90005): mapped and replied
};
// status3: the operation takes status 3 to the failover path too (SETATTR, the writing and
// namespace operations).
ReplyClass Classify(int code, int status, bool status3);

// The file-server call of one send step.
struct FileServerCall {
  uint16_t proc = 0;
  const google::protobuf::MessageLite* req = nullptr;
  google::protobuf::MessageLite* resp = nullptr;
  RpcWorkArea* wa = nullptr;
  CredentialsMsg* creds = nullptr;  // the request's own field, filled once by the binding step
  SetattrMsg* sMsg = nullptr;       // owners a squashing export rewrites; null for most calls
  uint32_t flags = 0;               // BindingFlags
};

// The send step: a code other than 0 goes to respCb(bh, code); with a binding the request goes
// to the file server and its completion to respCb(bh, err); without one the binding step runs
// and calls self(bh, code) again (at once when the container's location is cached).
void SendStep(BaseHandle* bh, int code, NFSFileHandle* fh, CallbackFunc* self,
              CallbackFunc* respCb, const FileServerCall& call);
// The same for a request with its own `creds` field, which the binding step fills once; sMsg
// as in FileServerCall.
template <class Req>
void SendStep(BaseHandle* bh, int code, NFSFileHandle* fh, CallbackFunc* self,
              CallbackFunc* respCb, uint16_t proc, Req* req, google::protobuf::MessageLite* resp,
              RpcWorkArea* wa, uint32_t flags = 0, SetattrMsg* sMsg = nullptr) {
  FileServerCall call;
  call.proc = proc;
  call.req = req;
  call.resp = resp;
  call.wa = wa;
  call.creds = req->mutable_creds();
  call.sMsg = sMsg;
  call.flags = flags;
  SendStep(bh, code, fh, self, respCb, call);
}

// The procedure choice an export keeps for READ and WRITE (one counter for both): while it is
// off the newer procedures every request counts, and after 8192 the newer ones are tried again.
void CountOlderDataProc(Export* e);

// The worker pool of the process; without one (a test of the operations alone) the jobs run
// inline.
Compression* Workers();

// Posts cb(bh, code) to queue 3 through bh's work record: an outcome decided inside an entry
// completes after the entry has returned.
void Post(BaseHandle* bh, CallbackFunc* cb, int code);

// Encodes result as the reply of bh's call and sends it through wa; sent(bh, err) runs once it
// has gone, and must release the context and the handle. A reply that cannot be encoded is not
// sent: the call is given up and sent still runs.
void Reply(BaseHandle* bh, void* result, RpcWorkArea* wa, CallbackFunc* sent);
// The same for a reply already prepared in the context (prepared false: it could not be).
void SendPrepared(BaseHandle* bh, bool prepared, RpcWorkArea* wa, CallbackFunc* sent);
// For a reply whose data the caller sends itself: true when it was prepared; else false, with
// the call given up and sent(bh, -1) run.
bool KeepPrepared(BaseHandle* bh, bool prepared, CallbackFunc* sent);

// The fileid of (clusterID, cid, cinum): 31 bits, or all 64 with use32BitFileid 0. Listings
// use the same rule, so that they agree with GETATTR.
uint64_t FileIdOf(uint32_t clusterID, uint32_t cid, uint32_t cinum);

// The procedure of a request that has a newer file-server form (newer) and an older one: the
// newer until a file server refused it (the caller then clears e->useSUProc), then the older
// for 128 requests, after which the newer is tried again. SETATTR (with WRITE's fix-up and the
// ".dfs_attributes" update) and MKDIR share the export's choice and its counter.
uint16_t ChooseSUProc(Export* e, uint16_t newer, uint16_t older);
// The other half: a request refused for want of the newer procedure (err 38 for proc newer)
// moves the export of fh's cluster to the older one, and send(bh, 0) sends the request again
// (send(bh, 90002) when the export is gone); op names the ERROR line ("Mkdir" gives "Mkdir
// Failed with ENOSYS, procId: 124"). False for any other answer.
bool FallBackToOlderProc(BaseHandle* bh, int err, uint16_t proc, uint16_t newer,
                         const NFSFileHandle& fh, const char* op, CallbackFunc* send);
// The same for another of the export's choices: READ's and WRITE's &Export::useMCProc.
bool FallBackToOlderProc(BaseHandle* bh, int err, uint16_t proc, uint16_t newer,
                         const NFSFileHandle& fh, const char* op, CallbackFunc* send,
                         bool Export::*useNewer);

// The binding to a location-database node (its addresses and port) of the named cluster, from
// RPC server 0 of the calling thread's instance.
RpcBinding* VeskBinding(uint16_t numIps, const uint32_t* ips, uint16_t port,
                        const char* clusterName);

// The peer of a binding for the trace lines (zero without one).
uint64_t PeerOf(RpcBinding* b);

}  // namespace ops

// "[nfsfh=%u.%u.%u.%u.%u]" and "fs=%d.%d.%d.%d:%d" arguments.
#define QORV_FH_ARGS(fh)                                                                   \
  static_cast<unsigned>((fh).flags), (fh).clusterID, (fh).cid, (fh).cinum, (fh).uniq
#define QORV_PEER_ARGS(peer)                                                               \
  static_cast<int>(((peer) >> 56) & 0xFF), static_cast<int>(((peer) >> 48) & 0xFF),        \
      static_cast<int>(((peer) >> 40) & 0xFF), static_cast<int>(((peer) >> 32) & 0xFF),    \
      static_cast<int>((peer) & 0xFFFF)

}  // namespace qorv::fs
