/*
 * Provides the plumbing under the gateway's operations: sending a request to a file server,
 * classifying the answer, replying to the NFS client and mapping error codes to NFS statuses.
 * SendStep is entered once to get a binding and again to use it, and the response callback then
 * relies on Classify. Flags and counters on the Export remember whether newer procedures work
 * there, so one ENOSYS moves later calls to the older procedure until enough of them have passed
 * to try again.
 */
#include "fs/nfsd/ops/OperationFrame.h"

#include "fs/common/compress/Compression.h"
#include "fs/common/util/guid.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace ops {

namespace {

constexpr int kStatusTryAgain = 3;
constexpr int kStatusNoDevice = 19;
constexpr int kStatusRetryLater = 119;
constexpr uint64_t kFileIdSeed = 0x32675431;
constexpr uint32_t kFileId31Bits = 0x7FFFFFFF;
constexpr int kOldDataProcTries = 8192;
constexpr int kOldProcRequests = 128;
constexpr int kErrNoSys = 38;  // requests with the older procedure before a re-probe

}  // namespace

// A nonzero code means the call itself failed, so status is looked at only when code is 0. For
// example, (0, 3, true) fails over, while (0, 3, false) is a StatusError.
ReplyClass Classify(int code, int status, bool status3) {
  if (code != 0) return IsQorvNFSError(code) ? ReplyClass::InternalError : ReplyClass::Failover;
  if (status == 0) return ReplyClass::Success;
  if (status == kStatusNoDevice || status == kStatusRetryLater ||
      (status3 && status == kStatusTryAgain)) {
    return ReplyClass::Failover;
  }
  return ReplyClass::StatusError;
}

void SendStep(BaseHandle* bh, int code, NFSFileHandle* fh, CallbackFunc* self,
              CallbackFunc* respCb, const FileServerCall& call) {
  // A failure to get a binding goes to the response callback, so every error is sorted in one
  // place.
  if (code != 0) {
    respCb(bh, code);
    return;
  }
  if (bh->fsBinding != nullptr) {
    // The same handle can be sent more than once, and fields left from an earlier answer must not
    // mix with the new one.
    call.resp->Clear();
    bh->fsBinding->SendRequest(kFileServerProgram, call.proc, call.req, -1, nullptr, 0, nullptr,
                               RpcBinding::timeoutSeconds_, call.resp, nullptr, respCb, bh,
                               call.wa, true);
    return;
  }
  // With no binding yet, self is handed over as the callback, which leads back into the send step.
  shareway_->GetBindingAndCall(fh, self, bh, call.creds, call.sMsg, call.flags);
}

void CountOlderDataProc(Export* e) {
  // Counting from 0, calls 1 to 8192 leave the flag alone and call 8193 turns it back on, so the
  // newer procedure gets another try.
  if (!e->useMCProc && ++e->numOldProc > kOldDataProcTries) {
    e->numOldProc = 0;
    e->useMCProc = true;
  }
}

// Falls back to a single local instance while compDecomp_ is null, so callers never get a null
// pointer.
Compression* Workers() {
  static Compression inlineOnly;
  return compDecomp_ != nullptr ? compDecomp_ : &inlineOnly;
}

// Queues cb instead of calling it, so the caller can return first. The handle must stay alive
// until cb has run, as it is both the argument and the owner of the work area.
void Post(BaseHandle* bh, CallbackFunc* cb, int code) {
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, bh, code, GlobalDispatch::GetDispatchId(),
                       &bh->gWA);
}

void Reply(BaseHandle* bh, void* result, RpcWorkArea* wa, CallbackFunc* sent) {
  SendPrepared(bh, OncRpc::PrepareRPCMessage(bh->oncCtx, result, 0, nullptr, 0, false), wa, sent);
}

// When preparing failed no response goes out, so the RPC context is freed here and sent runs with
// -1 to let the handle finish. On false the caller must not touch the handle again, since sent may
// have released it.
bool KeepPrepared(BaseHandle* bh, bool prepared, CallbackFunc* sent) {
  if (prepared) return true;
  OncRpcContext* c = bh->oncCtx;
  FreeRpcContext(c->oncBinding, c->ctx, &c->cAddr, c->udpFD);
  // Cleared before sent runs, so that sent cannot find the pointer just given to FreeRpcContext.
  c->ctx = nullptr;
  sent(bh, -1);
  return false;
}

void SendPrepared(BaseHandle* bh, bool prepared, RpcWorkArea* wa, CallbackFunc* sent) {
  if (KeepPrepared(bh, prepared, sent)) OncRpc::SendONCResponse(bh->oncCtx, wa, sent, bh);
}

uint64_t FileIdOf(uint32_t clusterID, uint32_t cid, uint32_t cinum) {
  if (use32BitFileId != 0) {
    // Folds the cid into the bits above the low ones of cinum: its bits 0 to 10 move to 21 and up,
    // bits 11 to 14 to 17 to 20, and the rest to 14 and up. With clusterID 0, cid 1 and cinum 5
    // the id is 0x200005.
    const uint32_t id = cinum ^ clusterID ^ (cid << 21) ^ ((cid >> 15) << 14) ^
                        ((cid << 6) & 0x1E0000u);
    // Clearing the top bit keeps the id positive for clients that hold it in a signed 32-bit
    // integer.
    return id & kFileId31Bits;
  }
  // The word order and the seed are part of the result: changing either would give existing files
  // new ids in the eyes of clients.
  const uint32_t words[3] = {clusterID, cid, cinum};  // little-endian on every build
  return MurmurHash64A(words, sizeof words, kFileIdSeed);
}

// While the flag is off, 128 requests use the older procedure and the next one turns the flag on
// and probes the newer.
uint16_t ChooseSUProc(Export* e, uint16_t newer, uint16_t older) {
  if (e->useSUProc) return newer;
  if (++e->numOldSetattrProc > kOldProcRequests) {
    e->numOldSetattrProc = 0;
    e->useSUProc = true;
    return newer;
  }
  return older;
}

bool FallBackToOlderProc(BaseHandle* bh, int err, uint16_t proc, uint16_t newer,
                         const NFSFileHandle& fh, const char* op, CallbackFunc* send) {
  return FallBackToOlderProc(bh, err, proc, newer, fh, op, send, &Export::useSUProc);
}

bool FallBackToOlderProc(BaseHandle* bh, int err, uint16_t proc, uint16_t newer,
                         const NFSFileHandle& fh, const char* op, CallbackFunc* send,
                         bool Export::*useNewer) {
  // Only ENOSYS from the newer procedure qualifies, so the older one failing the same way cannot
  // loop back here.
  if (err != kErrNoSys || proc != newer) return false;
  NFSD_TRACE(Err, bh->oncCtx->peer_, "%s Failed with ENOSYS, procId: %u", op,
             static_cast<unsigned>(proc));
  Export* e = shareway_->GetExport(fh.clusterID);
  if (e == nullptr) {
    // Passing an error into the send step makes SendStep hand it to the response callback without
    // sending anything.
    send(bh, QORV_ERR_STALE);
    return true;
  }
  // Must be cleared before the resend, because ChooseSUProc reads the flag to pick the procedure.
  e->*useNewer = false;
  send(bh, 0);
  return true;
}

RpcBinding* VeskBinding(uint16_t numIps, const uint32_t* ips, uint16_t port,
                        const char* clusterName) {
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  return RpcBinding::GetBindingTo(numIps, ips, port, listenPort, 0, false, clusterName,
                                  Shareway::GetKeyTypeForVeskBinding(), false, false, 0, 0, 0);
}

// Gives 0 when no binding was made, so trace lines can be written for calls that failed early.
uint64_t PeerOf(RpcBinding* b) { return b != nullptr ? b->GetPeer() : 0; }

}  // namespace ops

// ---- The error map ------------------------------------------------------------------------

nfsstat3 Shareway::MapErrorToNfsStat3(int code) {
  // Takes Linux errno values and the gateway's own codes alike. Zero has no case and would come
  // out as NFS3ERR_SERVERFAULT, so call this only for failures.
  switch (code) {
    case 1:
    case QORV_ERR_EPERM:
      return NFS3ERR_PERM;
    case 2:
      return NFS3ERR_NOENT;
    case 5:
    case 38:
      return NFS3ERR_IO;
    case 6:
      return NFS3ERR_NXIO;
    case 13:
      return NFS3ERR_ACCES;
    case 17:
      return NFS3ERR_EXIST;
    case 18:
      return NFS3ERR_XDEV;
    case 19:
      return NFS3ERR_NODEV;
    case 20:
      return NFS3ERR_NOTDIR;
    case 21:
      return NFS3ERR_ISDIR;
    case 22:
    case QORV_ERR_EINVAL:
      return NFS3ERR_INVAL;
    case 27:
      return NFS3ERR_FBIG;
    case 28:
      return NFS3ERR_NOSPC;
    case 30:
    case QORV_ERR_ROFS:
      return NFS3ERR_ROFS;
    case 31:
      return NFS3ERR_MLINK;
    case 36:
      return NFS3ERR_NAMETOOLONG;
    case 39:
      return NFS3ERR_NOTEMPTY;
    case 66:
      return NFS3ERR_REMOTE;
    case 116:
    case QORV_ERR_STALE:
      return NFS3ERR_STALE;
    case 122:
      return NFS3ERR_DQUOT;
    default:
      return NFS3ERR_SERVERFAULT;
  }
}

// ---- Small tables -------------------------------------------------------------------------

const char* Shareway::GetFileAceDesc(FSAccessType type) {
  switch (type) {
    case AceRead:
      return "readfile";
    case AceWrite:
      return "writefile";
    case AceExecute:
      return "executefile";
    case AceReadDir:
      return "readdir";
    case AceAddChild:
      return "addchild";
    case AceDeleteChild:
      return "deletchild";
    case AceLookupDir:
      return "lookupdir";
    default:
      return "";
  }
}

uint64_t Shareway::FibbonacciNum(unsigned short n) {
  static constexpr int kTableLen = 80;
  // Filled at compile time, so a call is a plain lookup; 10 gives 55.
  static constexpr auto kTable = [] {
    struct {
      uint64_t v[kTableLen];
    } t{};
    t.v[0] = 0;
    t.v[1] = 1;
    for (int i = 2; i < kTableLen; ++i) t.v[i] = t.v[i - 1] + t.v[i - 2];
    return t;
  }();
  return kTable.v[n <= 15 ? n : (n & 15)];
}

// The cluster is not part of the message, so whoever rebuilds a handle from a FidMsg must supply
// it.
void Shareway::PopulateFidMsg(FidMsg* fid, const NFSFileHandle* fh) {
  fid->set_cid(fh->cid);
  fid->set_cinum(fh->cinum);
  fid->set_uniq(fh->uniq);
}

}  // namespace qorv::fs
