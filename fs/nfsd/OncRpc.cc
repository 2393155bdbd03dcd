/*
 * Carries an ONC call from its arrival to the release of its last resource. Intake takes a context
 * from the bounded pool, decodes header and arguments from the message and runs the procedure's
 * table entry, which either returns a result to encode at once or leaves the reply for later.
 * Replies are encoded into a buffer of the context and sent with a handle whose completion drops a
 * reference to that context. When the last reference goes, the context settles its response with
 * the duplicate-request cache and returns to the pool.
 */
#include "fs/nfsd/OncRpc.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs/common/stats/stats.h"
#include "fs/nfsd/DrCache.h"
#include "fs/nfsd/MountProgram.h"
#include "fs/nfsd/NfsProcedures.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"

namespace qorv::fs {

HandlePool<OncRpcContext> oncHandles;
// Calls turned away for want of a context. It also thins out the log: drops 1, 101, 201 and so on
// are reported.
uint32_t nDroppedReqs_ = 0;

namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kNfsAclProgram = 100227;
constexpr uint32_t kNfsVersion = 3;
constexpr uint16_t kFirstUnreservedPort = 1024;
// Top bit of the TCP record mark: this fragment ends the record. The other 31 bits hold the
// fragment's length.
constexpr uint32_t kLastFragment = 0x80000000u;
// The credential area holds the raw credential body, then the raw verifier body, kMaxAuthBytes
// each, and from this offset the decoded Unix credentials.
constexpr uint32_t kAupOffset = 2 * kMaxAuthBytes;
constexpr time_t kInProgressDumpSecs = 300;

time_t lastInProgressDump = 0;

// Four int arguments for "%d.%d.%d.%d" from a host-order address: 0x7F000001 gives 127, 0, 0, 1.
// The argument is evaluated four times.
#define IP4(ip) \
  static_cast<int>(((ip) >> 24) & 0xFF), static_cast<int>(((ip) >> 16) & 0xFF), \
      static_cast<int>(((ip) >> 8) & 0xFF), static_cast<int>((ip) & 0xFF)

bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }

uint32_t MarkLen(const OncRpcContext* c) { return c->IsUdp() ? 0 : 4; }

// Encodes r into out (after room for the record mark on TCP); sets buflen and iov. dataLen
// counts bytes the caller sends after the encoded reply.
bool EncodeReply(OncRpcContext* c, struct rpc_msg* r, uint8_t* out, uint32_t room,
                 uint32_t dataLen) {
  // On TCP the mark takes the first 4 bytes and does not count itself. A 100-byte reply followed
  // by 4096 data bytes gives buflen 100, iov_len 104 and the mark 0x80001064 (4196 plus the top
  // bit). From here on buflen is the reply's length; the call's length is gone.
  const uint32_t mark = MarkLen(c);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out + mark), room - mark, XDR_ENCODE);
  const bool ok = xdr_replymsg(&x, r);
  c->buflen = xdr_getpos(&x);
  xdr_destroy(&x);
  c->iov.iov_base = out;
  c->iov.iov_len = c->buflen + mark;
  if (mark != 0) {
    const uint32_t be = htonl((c->buflen + dataLen) | kLastFragment);
    memcpy(out, &be, sizeof be);
  }
  return ok;
}

void StartReply(OncRpcContext* c, enum reply_stat stat) {
  struct rpc_msg& r = c->replyMsg;
  memset(&r, 0, sizeof r);
  r.rm_xid = c->reqMsg.rm_xid;
  r.rm_direction = REPLY;
  r.rm_reply.rp_stat = stat;
}

// Sends the context's encoded reply with handle h; both are released once it has gone.
void SendEncoded(OncRpcContext* c, TempHandle* h) {
  // The handle must name its context before the send, because a UDP send runs the completion
  // before it returns. Neither c nor h may be touched after SendONCResponse.
  h->oncCtx = c;
  h->iov = c->iov;
  OncRpc::SendONCResponse(c, &h->rpcWA, OncRpc::FreeTempArea, h);
}

// Encodes a reply without a result into the inline buffer and sends it.
void SendHeaderOnlyReply(OncRpcContext* c, const char* what) {
  // No temporary handle has been taken yet when encoding fails, so giving up the context is
  // enough.
  if (!EncodeReply(c, &c->replyMsg, c->bufInline, BLEN, 0)) {
    NFSD_TRACE(Err, c->peer_, "Error encoding message in %s", what);
    OncRpc::GiveUp(c);
    return;
  }
  SendEncoded(c, TempHandle::AllocObject(TempProcId));
}

void ReleaseTempHandle(TempHandle* h) {
  // A handle that carries a response holds it on loan from the cache; the loan ends here, which
  // may free the response if its owner let go of it meanwhile.
  if (h->nfsResp != nullptr) ReturnLentResponse(h->nfsResp);
  h->nfsResp = nullptr;
  TempHandle::FreeObject(h);
}

// A call from a source port of 1024 or above may act on files only under an export rule with
// the option "insecure": the rule of the export whose id the call's file handle (the first
// argument of every procedure but NULL) carries.
bool UnreservedCallAllowed(OncRpcContext* c, uint32_t proc, const uint8_t* data) {
  if (proc >= kNfsProcCount || shareway_ == nullptr) return false;
  // Reads the file handle through a second stream that starts at the current position, so c->xdrs
  // stays in front of the arguments for the real decoding later.
  const uint32_t pos = xdr_getpos(&c->xdrs);
  if (pos >= c->buflen) return false;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)) + pos, c->buflen - pos,
                XDR_DECODE);
  nfs_fh3 wire{};
  // The length must match exactly before the bytes are copied into the fixed-size handle. A short,
  // long or undecodable handle refuses the call.
  const bool ok = xdr_nfs_fh3(&x, &wire) && wire.data.data_len == NFSFileHandle::Size;
  NFSFileHandle fh{};
  if (ok) memcpy(&fh, wire.data.data_val, sizeof fh);
  XdrRelease(xdr_nfs_fh3, &wire);
  xdr_destroy(&x);
  return ok && shareway_->UnreservedPortAllowed(fh, c->ClientIp());
}

// Class 4: the duplicate-request cache decides whether the call runs. False when the call
// ended here (dropped, or answered from the cache).
bool AdmitModifyingCall(OncRpcContext* c, OncResponse* r, const Nfs3Args* args, uint32_t proc) {
  OncResponse* cached = nullptr;
  const int outcome = shareway_->CheckDRC(r, &cached, c, false);
  switch (outcome) {
    case 0:
      // Claimed; a response displaced from a reused entry goes back.
      if (cached != nullptr) ReleaseResponse(cached);
      c->nfsResp = r;
      return true;
    case Entry_UnSupportedOp:
      c->nfsResp = r;  // runs; nothing is kept
      return true;
    // From here on the call does not run. c->nfsResp stays null, so releasing the context cannot
    // free r as well: r goes to DrainSocketAndFreeContexts together with the context, and the
    // caller must not use either afterwards.
    case Entry_AddedToWaitQ:
      NFSD_TRACE(Warn, c->peer_, "DRC hit: previous request still pending");
      DrainSocketAndFreeContexts(c, r, args, proc, nullptr);
      return false;
    case Entry_Filled:
      NFSD_TRACE(Info, c->peer_, "DRC hit: resending previous response: other=%#lx",
                 static_cast<unsigned long>(cached->oncKey_.xid_));
      DrainSocketAndFreeContexts(c, r, args, proc, cached);
      return false;
    default:
      NFSD_TRACE(Err, c->peer_, "No Space in DRC. NFS Program:%s", nfsProcTable[proc].name);
      DrainSocketAndFreeContexts(c, r, args, proc, nullptr);
      return false;
  }
}

}  // namespace

// ---- Intake -----------------------------------------------------------------------------

void Shareway::AllocOncContextAndCall(RpcBinding* binding, RpcCallContext* ctx, uint8_t* msg,
                                      uint32_t len, const struct sockaddr_in* client,
                                      int udpFD) {
  if (ctx != nullptr && binding->State() != RpcBinding::Connected) {
    // The connection went while the call waited: nobody can be answered, nothing is logged.
    FreeRpcContext(binding, ctx, client, udpFD);
    return;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  OncRpc::ClientOf(client, ctx, &ip, &port);
  if (!IsLoopback(ip)) {
    // Only this host's clients are served; anything else is refused before it costs a context.
    NFSD_TRACE(Warn, uint64_t{ip} << 32, "NFS: call from %d.%d.%d.%d:%d refused: not a local client",
               IP4(ip), static_cast<int>(port));
    FreeRpcContext(binding, ctx, client, udpFD);
    return;
  }
  OncRpcContext* c = oncHandles.GetBuffer();
  if (c == nullptr) {
    if (nDroppedReqs_++ % 100 == 0) {
      NFSD_TRACE(Err, uint64_t{ip} << 32,
                 "cannot allocate more OncRpcContexts: [numDropped=%u] dropping connection from "
                 " nfsc=%d.%d.%d.%d:%d",
                 nDroppedReqs_, IP4(ip), static_cast<int>(port));
    }
    StatsAdd(StatsOf(0)->nfs.droppedCalls, 1);
    LogInProgressOps();
    FreeRpcContext(binding, ctx, client, udpFD);
    return;
  }
  StatsAdd(StatsOf(0)->nfs.numRequests, 1);
  // A reused context still carries its last call's state, and FreeOncObject leaves buf null, so
  // the fields that the release path examines are reset before anything can fail.
  c->partialDataBuf = nullptr;
  c->partialDataLen = 0;
  c->incomingData = nullptr;
  c->credsParsed = 0;
  c->nfsResp = nullptr;
  c->drCacheEntry_ = nullptr;
  c->extraBuf = nullptr;
  memset(c->credArea, 0, sizeof c->credArea);
  // The call's own reference, dropped by FreeTempArea once the reply has gone, or by GiveUp.
  c->ref = 1;
  c->replied_ = 0;
  c->buf = c->bufInline;
  OncRpc::SetupWorkArea(c, binding, ctx);
  c->buflen = len;
  c->udpFD = udpFD;
  if (client != nullptr) {
    c->cAddr = *client;
  } else {
    memset(&c->cAddr, 0, sizeof c->cAddr);
  }
  c->clientPort = port;
  c->peer_ = uint64_t{ip} << 32;
  c->incomingData = msg;
  OncAllocCallback(c, 0);
}

void OncRpc::ClientOf(const struct sockaddr_in* client, const RpcCallContext* ctx, uint32_t* ip,
                      uint16_t* port) {
  *ip = 0;
  *port = 0;
  if (client != nullptr) {
    *ip = ntohl(client->sin_addr.s_addr);
    *port = ntohs(client->sin_port);
  } else if (ctx != nullptr) {
    *ip = ctx->peerIp_;
    *port = ctx->peerPort_;
  }
}

void OncRpc::KeepPartialData(OncRpcContext* c, uint8_t* data, uint32_t pos) {
  // With 200 bytes received and the arguments ending at 168, the remaining 32 bytes are kept as a
  // pointer into the message, not copied. Must run before a reply is encoded, since that
  // overwrites buflen.
  if (pos >= c->buflen) return;
  NFSD_TRACE(Debug, c->peer_, "Got partial Data: curr=%d, bufLen=%d", static_cast<int>(pos),
             static_cast<int>(c->buflen));
  c->partialDataBuf = data + pos;
  c->partialDataLen = c->buflen - pos;
}

void OncRpc::SetupWorkArea(OncRpcContext* c, RpcBinding* binding, RpcCallContext* ctx) {
  c->oncBinding = binding;
  c->ctx = ctx;
  memset(&c->reqMsg, 0, sizeof c->reqMsg);
  // The header decoder writes the authentication bodies to these addresses; with null bases it
  // would allocate memory instead. They are set after the memset, which would wipe them.
  c->reqMsg.rm_call.cb_cred.oa_base = reinterpret_cast<caddr_t>(c->credArea);
  c->reqMsg.rm_call.cb_verf.oa_base = reinterpret_cast<caddr_t>(c->credArea + kMaxAuthBytes);
  c->aup = reinterpret_cast<struct authunix_parms*>(c->credArea + kAupOffset);
}

bool OncRpc::ParseCredentials(OncRpcContext* c) {
  const struct opaque_auth& cred = c->reqMsg.rm_call.cb_cred;
  auto* p = reinterpret_cast<struct authunix_parms*>(c->credArea + kAupOffset);
  // aup stays null unless a Unix credential decodes completely. The intake ignores the return
  // value, so a procedure that needs the caller's identity has to test aup.
  c->aup = nullptr;
  if (cred.oa_flavor != AUTH_UNIX) return false;
  // The XDR decoder allocates where it finds null pointers and writes through others, so leftovers
  // from an earlier call must be cleared first.
  memset(p, 0, sizeof *p);
  XDR x;
  xdrmem_create(&x, cred.oa_base, cred.oa_length, XDR_DECODE);
  c->credsParsed = 1;  // whatever the decoder allocated is freed with the context
  const bool ok = xdr_authunix_parms(&x, p);
  xdr_destroy(&x);
  if (!ok) return false;
  c->aup = p;
  return true;
}

void Shareway::OncAllocCallback(void* context, int) {
  auto* c = static_cast<OncRpcContext*>(context);
  uint8_t* data = c->incomingData != nullptr ? c->incomingData : c->buf;
  xdrmem_create(&c->xdrs, reinterpret_cast<char*>(data), c->buflen, XDR_DECODE);
  struct rpc_msg& m = c->reqMsg;
  const bool headerOk = xdr_callmsg(&c->xdrs, &m);
  c->peer_ |= m.rm_xid;
  if (!headerOk) {
    NFSD_TRACE(Warn, c->peer_, "NFS: decoding rpc msg failed: bufLen=%d",
               static_cast<int>(c->buflen));
    OncRpc::ReportRpcError(c, OncGarbageArgs);
    return;
  }
  const unsigned long prog = m.rm_call.cb_prog;
  const unsigned long vers = m.rm_call.cb_vers;
  const uint32_t proc = static_cast<uint32_t>(m.rm_call.cb_proc);
  if (prog == kMountProgram) {
    mount_program_3(c);
    return;
  }
  if (prog == kNfsAclProgram) {
    OncRpc::ReportRpcError(c, OncProgUnavail);  // access lists are not offered
    return;
  }
  if (prog == kNfsProgram && vers != kNfsVersion) {
    NFSD_TRACE(Warn, c->peer_, "NFS: unsupported NFS version:%lu, prog=%lu, bufLen=%d", vers,
               prog, static_cast<int>(c->buflen));
    OncRpc::ReportRpcError(c, OncProgMismatch);
    return;
  }
  if (prog != kNfsProgram) {
    NFSD_TRACE(Warn, c->peer_, "Unsupported NFS Program:%lu/Version:%lu, bufLen=%d\n", prog, vers,
               static_cast<int>(c->buflen));
    OncRpc::ReportRpcError(c, OncProgUnavail);
    return;
  }
  // Runs before the procedure number is checked: an unknown procedure from port 1024 or above gets
  // an authentication error, and from a lower port "procedure unavailable". NULL passes from
  // either.
  if (proc != NFSPROC3_NULL && c->clientPort >= kFirstUnreservedPort &&
      !UnreservedCallAllowed(c, proc, data)) {
    // Only privileged clients may act on files, unless the export says "insecure".
    NFSD_TRACE(Warn, c->peer_, "NFS: proc %u from unreserved port %d refused", proc,
               static_cast<int>(c->clientPort));
    OncRpc::ReportAuthError(c, AUTH_TOOWEAK);
    return;
  }
  if (proc >= kNfsProcCount) {
    OncRpc::ReportRpcError(c, OncProcUnavail);
    return;
  }
  const NfsProcInfo& row = nfsProcTable[proc];
  NFSD_TRACE(Debug, c->peer_, "NFS Proc=%s", row.name);
  // Set before the entry runs, because encoding the result relies on it, including for a reply
  // sent later.
  c->xdr_encode_result = row.encodeResult;
  Nfs3Args args;
  // Null pointers make the decoder allocate, and let xdr_free clean up after a decoding that
  // stopped halfway.
  memset(&args, 0, sizeof args);
  if (!row.decodeArgs(&c->xdrs, &args)) {
    NFSD_TRACE(Err, c->peer_, "error decoding arguments for: prog=%ld, proc=%ld\n",
               static_cast<long>(prog), static_cast<long>(proc));
    xdr_free(row.decodeArgs, reinterpret_cast<char*>(&args));
    OncRpc::ReportRpcError(c, OncGarbageArgs);
    return;
  }
  // Only now does the stream stand just behind the arguments, where any trailing bytes begin.
  OncRpc::KeepPartialData(c, data, xdr_getpos(&c->xdrs));
  if (row.creds) OncRpc::ParseCredentials(c);
  if (row.entry == nullptr) {
    // The operation is not built: the procedure is not offered (and nothing is cached).
    NFSD_TRACE(Info, c->peer_, "NFS: %s is not served", row.name);
    xdr_free(row.decodeArgs, reinterpret_cast<char*>(&args));
    OncRpc::ReportRpcError(c, OncProcUnavail);
    return;
  }
  if (row.cls == ResponseNotCached || row.cls == ResponseReuse) {
    OncResponse* r = OncResponse::AllocObject(0);
    r->oncKey_ = OncKey{m.rm_xid, c->ClientIp(), c->clientPort, static_cast<uint8_t>(proc)};
    r->nfsProc_ = static_cast<uint8_t>(proc);
    memset(&r->res_u, 0, sizeof r->res_u);
    memset(&r->child, 0, sizeof r->child);
    if (row.cls == ResponseNotCached) {
      // The context owns the response from here and releases it in FreeOncObject. For the other
      // class, AdmitModifyingCall decides who owns it.
      c->nfsResp = r;
    } else if (!AdmitModifyingCall(c, r, &args, proc)) {
      xdr_free(row.decodeArgs, reinterpret_cast<char*>(&args));
      return;
    }
  }
  // A null result means nothing is sent from here. The arguments live on this stack frame and are
  // freed below, so an entry that finishes later must copy what it still needs.
  void* result = row.entry(&args, c);
  if (result != nullptr) {
    TempHandle* h = TempHandle::AllocObject(TempProcId);
    h->oncCtx = c;
    OncRpc::ReplyOnc(h, result);
  }
  // A UDP reply may already have returned c to its pool, so only the arguments and the static
  // table row are used here.
  xdr_free(row.decodeArgs, reinterpret_cast<char*>(&args));
}

// ---- Replies ----------------------------------------------------------------------------

bool OncRpc::PrepareRPCMessage(OncRpcContext* c, void* result, uint32_t dataLen, uint8_t* outBuf,
                               uint32_t outLen, bool freeResult) {
  uint8_t* out = outBuf;
  uint32_t room = outLen;
  if (out == nullptr) {
    // Without a caller's buffer, a result that may not fit inline gets a heap buffer, which stays
    // with the context until FreeOncObject because the reply is sent from it. If malloc fails, out
    // is null and the encoding is skipped as a failure.
    const u_long estimate = xdr_sizeof(c->xdr_encode_result, result) + kReplyHeaderMax;
    if (estimate > BLEN) {
      c->extraBuf = static_cast<uint8_t*>(malloc(estimate));
      out = c->extraBuf;
      room = static_cast<uint32_t>(estimate);
    } else {
      out = c->bufInline;
      room = BLEN;
    }
  }
  StartReply(c, MSG_ACCEPTED);
  struct accepted_reply& ar = c->replyMsg.acpted_rply;
  // The call's verifier comes back when it has a body; otherwise AUTH_NULL.
  if (c->reqMsg.rm_call.cb_verf.oa_length != 0) {
    ar.ar_verf = c->reqMsg.rm_call.cb_verf;
  } else {
    ar.ar_verf = _null_auth;
  }
  ar.ar_stat = SUCCESS;
  ar.ar_results.where = static_cast<caddr_t>(result);
  ar.ar_results.proc = c->xdr_encode_result;
  bool ok = out != nullptr && EncodeReply(c, &c->replyMsg, out, room, dataLen);
  // Marks the reply as encoded, not delivered. The cache therefore keeps the response even when
  // the send fails, and a retransmission can be answered from it.
  if (ok) c->replied_ = 1;
  if (!ok) {
    NFSD_TRACE(Err, c->peer_, "PrepareRpcMessage xdr_replymsg() failed: len=%d",
               static_cast<int>(c->buflen));
  }
  // The encoded bytes are a copy, so the result can go whether or not the encoding worked.
  if (freeResult) xdr_free(c->xdr_encode_result, static_cast<char*>(result));
  return ok;
}

void OncRpc::ReportRpcError(OncRpcContext* c, OncAcceptStat stat) {
  StartReply(c, MSG_ACCEPTED);
  struct accepted_reply& ar = c->replyMsg.acpted_rply;
  ar.ar_verf = _null_auth;
  ar.ar_stat = static_cast<enum accept_stat>(stat);
  // A version mismatch must also tell the client the supported range, here 3 to 3.
  if (stat == OncProgMismatch) {
    ar.ar_vers.low = kNfsVersion;
    ar.ar_vers.high = kNfsVersion;
  }
  SendHeaderOnlyReply(c, "ReportRpcError");
}

void OncRpc::ReportAuthError(OncRpcContext* c, enum auth_stat why) {
  StartReply(c, MSG_DENIED);
  struct rejected_reply& rj = c->replyMsg.rjcted_rply;
  rj.rj_stat = AUTH_ERROR;
  rj.rj_why = why;
  SendHeaderOnlyReply(c, "ReportAuthError");
}

void OncRpc::ReplyOnc(TempHandle* h, void* result) {
  OncRpcContext* c = h->oncCtx;
  // Nothing was sent, so no completion will run: the handle and the context are both released
  // here.
  if (!PrepareRPCMessage(c, result, 0, nullptr, 0, false)) {
    ReleaseTempHandle(h);
    GiveUp(c);
    return;
  }
  SendEncoded(c, h);
}

void OncRpc::SendUDPResponse(OncRpcContext* c, CallbackFunc* completion, void* arg) {
  // A full socket buffer makes the send fail at once rather than stall the queue. The completion
  // runs on both outcomes, or the context would never be released.
  const ssize_t n = sendto(c->udpFD, c->iov.iov_base, c->iov.iov_len, MSG_DONTWAIT,
                           reinterpret_cast<const struct sockaddr*>(&c->cAddr), sizeof c->cAddr);
  if (n < 0) {
    NFSD_TRACE(Err, c->peer_, "UDP response failed: %s", strerror(errno));
    completion(arg, -1);
    return;
  }
  completion(arg, 0);
}

void OncRpc::SendONCResponse(OncRpcContext* c, RpcWorkArea* wa, CallbackFunc* completion,
                             void* arg) {
  if (c->IsUdp()) {
    SendUDPResponse(c, completion, arg);
    return;
  }
  c->oncBinding->SendONCReply(c->ctx, -1, nullptr, 1, &c->iov, completion, arg, wa);
}

void OncRpc::FreeTempArea(void* handle, int) {
  // The status is ignored: a failed send releases the same things as a good one.
  auto* h = static_cast<TempHandle*>(handle);
  Shareway::FreeOncObject(h->oncCtx);
  ReleaseTempHandle(h);
}

void OncRpc::GiveUp(OncRpcContext* c) {
  // Releases the connection's resources for TCP and does nothing for UDP. ctx is cleared since it
  // is no longer this context's to use.
  FreeRpcContext(c->oncBinding, c->ctx, &c->cAddr, c->udpFD);
  c->ctx = nullptr;
  Shareway::FreeOncObject(c);
}

// ---- Release ----------------------------------------------------------------------------

void FreeRpcContext(RpcBinding* binding, RpcCallContext* ctx, const struct sockaddr_in*,
                    int udpFD) {
  // A UDP call holds no connection resources. For TCP the handle carries binding and ctx to
  // DoneFreeingResources and must outlive this function.
  if (udpFD != -1 || ctx == nullptr) return;
  ResFreeHandle* h = ResFreeHandle::AllocObject(ResFreeProcId);
  h->binding = binding;
  h->ctx = ctx;
  binding->ReleaseResources(ctx, DoneFreeingResources, h, &h->rpcWA);
}

void Shareway::FreeOncObject(OncRpcContext* c) {
  QORV_ASSERT(c->ref > 0);
  // With two references the first call only counts down to 1; the second does the release. No
  // caller may touch c after giving up its own reference.
  if (--c->ref != 0) return;
  if (c->credsParsed) {
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms),
             reinterpret_cast<char*>(c->credArea + kAupOffset));
    c->credsParsed = 0;
  }
  c->aup = nullptr;
  if (c->nfsResp != nullptr) {
    // Without a cache entry the response simply goes back. With one, the cache takes it over if a
    // reply was encoded; otherwise the entry is abandoned first, while c still points to the
    // response.
    if (c->drCacheEntry_ == nullptr) {
      ReleaseResponse(c->nfsResp);
    } else if (c->replied_) {
      shareway_->PopulateDRC(c);  // the cache keeps the response now
    } else {
      // Given up without a reply: a resend must run the call, not find an empty answer.
      shareway_->AbandonDRC(c);
      ReleaseResponse(c->nfsResp);
    }
    c->nfsResp = nullptr;
  }
  c->drCacheEntry_ = nullptr;
  free(c->extraBuf);
  c->extraBuf = nullptr;
  // The inline buffer is part of the context and must not reach free.
  if (c->buf != c->bufInline) free(c->buf);
  c->buf = nullptr;
  oncHandles.FreeBuffer(c);
}

void Shareway::LogInProgressOps() {
  const time_t now = time(nullptr);
  // At most one dump in 300 seconds, however many calls are dropped: after one at second 1000,
  // second 1299 is silent and second 1300 logs again.
  if (now - lastInProgressDump < kInProgressDumpSecs) return;
  NFSD_TRACE(Info, 0, " NFS ops in Progress = %d", static_cast<int>(oncHandles.NumWorking()));
  for (OncRpcContext* c = oncHandles.FirstWorking(); c != nullptr;
       c = HandlePool<OncRpcContext>::NextWorking(c)) {
    const uint32_t ip = c->IsUdp() || c->oncBinding == nullptr ? 0 : c->ClientIp();
    const int port = c->IsUdp() ? 0 : c->clientPort;
    NFSD_TRACE(Info, c->peer_, " nfsc=%d.%d.%d.%d:%d : Op = %s", IP4(ip), port,
               NfsProcName(static_cast<uint32_t>(c->reqMsg.rm_call.cb_proc)));
  }
  lastInProgressDump = now;
}

}  // namespace qorv::fs
