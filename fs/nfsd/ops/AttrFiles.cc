// The two virtual files of every directory. ".dfs_attributes" shows the directory's default
// data attributes and its access-control entries as text; a WRITE of such text changes the
// defaults (one setattr on the directory's master). ".tier_attributes" takes one command per
// WRITE for the tiering gateway: the named file is looked up, the gateway of the directory's
// volume found, and the transfer command sent.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fs/common/ace/ace_utils.h"
#include "fs/common/compress/CompressionType.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/SetattrStep.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {

namespace kg = kelvgateway;

namespace {

using ops::As;
using ops::ReplyClass;

// Both headings start with '#', the character by which ParseDfsAttributes skips a line, so they
// may stay in text that is written back.
constexpr char kCommentLine[] = "# lines beginning with # are treated as comments";
constexpr char kAcesHeading[] = "# directory aces";
// Upper bound of one READ of the text; ReadDfsAttributes lowers larger counts to it.
constexpr uint32_t kMaxReadCount = 131072;
constexpr uint32_t kTierRetryMs = 3000;
// These codes go to the done callback of the WRITE, as do the cluster's own error codes.
constexpr int kEIO = 5;
constexpr int kENOENT = 2;
constexpr int kEINVAL = 22;

// The bounded areas of a tier command: what does not fit is refused, never cut.
constexpr size_t kTierWordBytes = 120;
// Includes the closing NUL, so the longest name accepted has 4095 bytes.
constexpr size_t kTierNameBytes = 4096;
// The path is the name plus three numbers, so a name that passes the limit above can still be
// refused when the path is built.
constexpr size_t kTierPathBytes = 1024;

// ---- Text ---------------------------------------------------------------------------------

// Appends to buf at *pos what snprintf makes of fmt, as far as it fits below len; the full
// length is always added to *pos.
template <class... A>
void Append(char* buf, size_t len, size_t* pos, const char* fmt, A... args) {
  // Once *pos has reached len, snprintf gets a null pointer and size 0, which it allows, and
  // merely measures. A call with len 0 thus computes the length of a text without a buffer.
  char* at = *pos < len ? buf + *pos : nullptr;
  const size_t room = *pos < len ? len - *pos : 0;
  const int n = snprintf(at, room, fmt, args...);
  // A negative result means a formatting error; adding it would move *pos backwards or wrap it.
  if (n > 0) *pos += static_cast<size_t>(n);
}

const char* CompressionText(const FileAttr& a) {
  if (!a.compressed) return "false";
  // Type 0 is shown as "true", and ApplyDfsLine turns "true" back into type 0, so this value
  // survives being read and written back.
  if (a.compressorType == 0) return "true";
  return CompressionName(a.compressorType);
}

// One span of the written text.
struct Span {
  // Points into the written text and has no closing NUL, so it is valid as long as that buffer and
  // must be printed with %.*s.
  const char* p = nullptr;
  size_t n = 0;
  // The length is compared first, which keeps memcmp inside the span and stops "lz" from matching
  // "lzf".
  bool Is(const char* s) const { return strlen(s) == n && memcmp(p, s, n) == 0; }
  bool IsNoCase(const char* s) const { return strlen(s) == n && strncasecmp(p, s, n) == 0; }
};

// strchr also finds the terminator of delims, so without the second test a NUL byte would count as
// a delimiter.
bool IsDelim(char ch, const char* delims) { return strchr(delims, ch) != nullptr && ch != '\0'; }

// The next token of [*at, end) between delimiters; false when there is none.
bool NextToken(const char** at, const char* end, const char* delims, Span* out) {
  // A run of delimiters counts as one, so "ChunkSize = 65536" and "ChunkSize=65536" give the same
  // two tokens. On success *at is left just behind the token, ready for the next call; on failure
  // it does not move.
  const char* p = *at;
  while (p < end && IsDelim(*p, delims)) ++p;
  if (p == end) return false;
  const char* q = p;
  while (q < end && !IsDelim(*q, delims)) ++q;
  *out = {p, static_cast<size_t>(q - p)};
  *at = q;
  return true;
}

// A signed decimal with nothing after its digits, within 64 bits.
bool ParseSigned(const Span& v, int64_t* out) {
  // strtoll needs a terminated string, which a span is not, hence the copy. A 64-bit decimal takes
  // at most 20 characters with its sign, so 32 bytes are enough for ordinary spellings and longer
  // ones are refused.
  char text[32];
  if (v.n == 0 || v.n >= sizeof text) return false;
  memcpy(text, v.p, v.n);
  text[v.n] = '\0';
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long n = strtoll(text, &end, 10);
  // In turn these refuse a number out of range, a token without digits, and trailing text such as
  // "64k".
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = n;
  return true;
}

// Applies one "key value" line to sattr; false (after its INFO line) when it is not valid.
bool ApplyDfsLine(const Span& line, SetattrMsg* sattr) {
  const char* at = line.p;
  const char* end = line.p + line.n;
  Span key, val;
  // Both a key and a value are needed. Tokens after the second are not looked at.
  if (!NextToken(&at, end, " \t=", &key) || !NextToken(&at, end, " \t=", &val)) {
    NFSD_TRACE(Info, 0, "Syntax error in line: %.*s\n", static_cast<int>(line.n), line.p);
    return false;
  }
  if (key.IsNoCase("Compression")) {
    // The position in this table is the number stored as compressor type, so the order matters:
    // "lz4" is found at index 2 and sets type 2. "default" is index 0 and has the same effect as
    // "true".
    static constexpr const char* kNames[] = {"default", "lzf", "lz4", "zlib"};
    if (val.IsNoCase("true")) {
      sattr->set_cancompress(true);
      sattr->set_compressortype(0);
      return true;
    }
    if (val.IsNoCase("false")) {
      // Only the switch is cleared; the compressor type is not put into the message.
      sattr->set_cancompress(false);
      return true;
    }
    for (uint32_t t = 0; t < 4; ++t) {
      // Unlike the key and the words true and false, these names must match in case.
      if (val.Is(kNames[t])) {
        sattr->set_cancompress(true);
        sattr->set_compressortype(t);
        return true;
      }
    }
    NFSD_TRACE(Info, 0, "Unknown attr val: %.*s\n", static_cast<int>(val.n), val.p);
    return false;
  }
  if (key.IsNoCase("ChunkSize")) {
    int64_t n = 0;
    // A chunk size of 0 or below would leave files without a layout.
    if (!ParseSigned(val, &n) || n <= 0) {
      NFSD_TRACE(Info, 0, "Unknown attr val: %.*s\n", static_cast<int>(val.n), val.p);
      return false;
    }
    // The test above leaves positive numbers only, so the cast to unsigned keeps the value.
    sattr->set_chunksize(static_cast<uint64_t>(n));
    return true;
  }
  NFSD_TRACE(Info, 0, "Unknown attr name: %.*s", static_cast<int>(key.n), key.p);
  return false;
}

// ---- Replies of the special READ --------------------------------------------------------

READ3res& ReadResultOf(BaseHandle* h) { return ops::ResultOf(h).read; }

// Completion of the special READ, for good and failed replies alike. The context is freed first
// because its pointer is kept in the handle. Nothing may use h, or the text that it owns,
// afterwards.
void DfsReadSent(void* handle, int) {
  auto* h = As<DfsReadRequestHandle>(handle);
  Shareway::FreeOncObject(h->oncCtx);
  DfsReadRequestHandle::FreeObject(h);
}

void DfsReadError(DfsReadRequestHandle* h, nfsstat3 status) {
  READ3res& res = ReadResultOf(h);
  res.status = status;
  res.resfail.file_attributes.attributes_follow = FALSE;
  ops::Reply(h, &res, &h->rpcWA, DfsReadSent);
}

// Formats the whole text for each READ and then cuts out the requested range, so a client that
// reads in pieces sees the state of the directory at each call.
void DfsReadGotAttrs(void* handle, int code) {
  auto* h = As<DfsReadRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  if (code != 0) {
    DfsReadError(h, Shareway::MapErrorToNfsStat3(code));
    return;
  }
  if (!h->resp.has_attr()) {
    NFSD_TRACE(Err, c->peer_, "ReadGetAttrCallBack: has_attr() == false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
               QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(ops::PeerOf(h->attrWA.fsBinding)));
    DfsReadError(h, NFS3ERR_SERVERFAULT);
    return;
  }
  FileAttr fa;
  shareway_->AddFileAttr(&c->nfsHandle, h->resp.attr(), &h->aces, &fa);
  // The first pass only measures. The second gets one byte more for the closing NUL, which also
  // lets the entries meet the full < len test.
  const size_t len = Shareway::PopulateDirectoryAttributes(nullptr, 0, &fa);
  h->text = static_cast<char*>(malloc(len + 1));
  if (h->text == nullptr) {
    DfsReadError(h, NFS3ERR_IO);
    return;
  }
  size_t written = 0;
  // written counts the bytes really placed in the buffer. The range below uses it instead of len,
  // so that if the entries drop out in the second pass no unfilled memory is sent.
  Shareway::PopulateDirectoryAttributes(h->text, len + 1, &fa, &written);
  // The client's range of the text; only bytes that exist are sent and counted.
  const uint64_t start = h->offset < written ? h->offset : written;
  // Subtracting start first avoids overflow of offset plus count. With 100 bytes written, offset
  // 90 and count 50 give n = 10 and eof; offset 200 is moved to 100, giving n = 0 and eof.
  const uint32_t n = static_cast<uint32_t>(
      written - start < h->count ? written - start : h->count);
  NFSD_TRACE(Info, c->peer_, "Sending Read (extended attrs): o=%u:c=%u (abs o=%lu:c=%lu)",
             static_cast<unsigned>(start), n, h->offset, static_cast<unsigned long>(h->count));
  READ3res& res = ReadResultOf(h);
  res.status = NFS3_OK;
  res.resok.file_attributes.attributes_follow = FALSE;
  res.resok.count = n;
  res.resok.eof = start + n >= written ? TRUE : FALSE;
  res.resok.data.data_len = n;
  // The pointer stays null because the bytes travel as a separate piece of outIov; only their
  // length is set in the result.
  res.resok.data.data_val = nullptr;
  if (n == 0) {
    ops::Reply(h, &res, &h->rpcWA, DfsReadSent);
    return;
  }
  // XDR fills opaque data up to a multiple of four: n = 10 needs 2 more bytes, n = 8 none. The
  // zeros are static because the send can outlast this function.
  static const uint8_t kPad[4] = {};
  const uint32_t pad = (4 - n % 4) % 4;
  // The message is prepared for n + pad bytes beyond the encoded result, which must equal what is
  // attached below. DfsReadSent is handed over here too, so after a false result h is left alone.
  if (!ops::KeepPrepared(h, OncRpc::PrepareRPCMessage(c, &res, n + pad, nullptr, 0, false),
                         DfsReadSent)) {
    return;
  }
  int iovs = 0;
  // The order is that of the wire: encoded header, text, padding. The array lives in the handle,
  // not on the stack, so it is still there while the send is under way.
  h->outIov[iovs++] = c->iov;
  h->outIov[iovs++] = {h->text + start, n};
  if (pad != 0) h->outIov[iovs++] = {const_cast<uint8_t*>(kPad), pad};
  c->oncBinding->SendONCReply(c->ctx, sendFileFd_, cacheBase_, iovs, h->outIov, DfsReadSent,
                              static_cast<BaseHandle*>(h), &h->rpcWA);
}

// ---- The ".dfs_attributes" update ---------------------------------------------------------

void FinishDfsUpdate(SetAttrRequestHandle* h, int code) {
  // The callback and its argument are copied out before the handle that holds them is freed.
  // Calling back last means that the WRITE can end its own work without this handle being in use.
  CallbackFunc* done = h->doneCb;
  void* arg = h->doneArg;
  SetAttrRequestHandle::FreeObject(h);
  done(arg, code);
}

void SetDfsAttrCallback(void* handle, int err);

// Serves as the first step and as the continuation: it passes itself on, so a binding fetch, an
// older procedure or another replica comes back through here.
void SendSetDfsAttributes(void* handle, int code) {
  ops::SendSetattrStep(As<SetAttrRequestHandle>(handle), code, SendSetDfsAttributes,
                       SetDfsAttrCallback);
}

void SetDfsAttrCallback(void* handle, int err) {
  auto* h = As<SetAttrRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  NFSFileHandle* fh = &c->nfsHandle;
  // Tested before the result is classified. A true result means that this call has taken the
  // handle over, with SendSetDfsAttributes as its way to send again, so nothing more may be done
  // here.
  if (ops::FallBackToOlderProc(h, err, h->setattrProcId, SetattrSUProc, *fh, "Setattr",
                               SendSetDfsAttributes)) {
    return;
  }
  // The response is meaningful only when the transport succeeded; otherwise the status counts as 0
  // and err decides.
  const int status = err == 0 ? h->resp.status() : 0;
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  switch (ops::Classify(err, status, true)) {
    case ReplyClass::Success:
      // The cached attributes are dropped before the WRITE is told of its success, so that a
      // request following the reply does not find the old ones.
      shareway_->RemoveCachedAttrInfo(nullptr, nullptr, fh);
      FinishDfsUpdate(h, 0);
      return;
    case ReplyClass::StatusError:
      // The WRITE answers with the cluster's reason (the status), not a text error.
      NFSD_TRACE(Warn, c->peer_, "SetDfsAttrCallback: status=%d", status);
      FinishDfsUpdate(h, status);
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  NFSD_TRACE(Err, c->peer_,
             "SetDfsAttrCallback: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             strerror(err != 0 ? err : status), err, status, QORV_FH_ARGS(*fh),
             QORV_PEER_ARGS(peer));
  // An error of the cluster's own kind is final and goes to the WRITE. Any other goes on to
  // TryNextReplica.
  if (IsQorvNFSError(err)) {
    FinishDfsUpdate(h, err);
    return;
  }
  shareway_->TryNextReplica(fh, h, SendSetDfsAttributes, status, true, err);
}

// All lines of the text become fields of a single request, so a key that appears twice ends with
// its last value. c and its handle must stay alive until done is called.
void SetDfsAttributes(OncRpcContext* c, const uint8_t* data, uint32_t len, CallbackFunc* done,
                      void* arg) {
  auto* h = SetAttrRequestHandle::AllocObject(SetAttrRequestProcId);
  h->oncCtx = c;
  h->doneCb = done;
  h->doneArg = arg;
  Shareway::PopulateFidMsg(h->req.mutable_node(), &c->nfsHandle);
  h->req.set_needrespattrs(false);
  const int n =
      Shareway::ParseDfsAttributes(reinterpret_cast<const char*>(data), len, h->req.mutable_sattr());
  NFSD_TRACE(Debug, c->peer_, "Num DFS attrs to set: %d", n);
  // Text with nothing but comments or blank lines ends as a success without a request. One bad
  // line refuses the whole text: fields set by earlier lines are discarded with the handle.
  if (n <= 0) {
    FinishDfsUpdate(h, n == 0 ? 0 : QORV_ERR_EINVAL);
    return;
  }
  SendSetDfsAttributes(static_cast<BaseHandle*>(h), 0);
}

// ---- Tier commands ------------------------------------------------------------------------

void FinishTierOp(LookupRequestHandle* h, int code) {
  // As in FinishDfsUpdate, the callback is saved before the handle goes and is called last.
  CallbackFunc* done = h->tierWA.doneCb;
  void* arg = h->tierWA.doneArg;
  LookupRequestHandle::FreeObject(h);
  done(arg, code);
}

void GetGatewayBinding(void* handle, int err);
void SendTierOpToGateway(void* handle, int code);

// Looks the named file up in the directory to learn its file id. SendStep gets this function to
// come back to and GetGatewayBinding for the answer.
void TierSendLookupMsg(void* handle, int code) {
  auto* h = As<LookupRequestHandle>(handle);
  ops::FileServerCall call;
  call.proc = LookupProc;
  call.req = &h->req;
  call.resp = &h->resp;
  call.wa = &h->rpcWA;
  call.creds = h->req.mutable_creds();
  ops::SendStep(h, code, &h->tierWA.specialFh, TierSendLookupMsg, GetGatewayBinding, call);
}

// Entry for the first gateway query and for each timed retry. The lookup's answer stays in
// h->resp, so a retry starts here without looking the file up again. GetGWInfo fills the binding
// and the volume id that SendTierOpToGateway uses.
void RetryGetGwBinding(void* handle, int) {
  auto* h = As<LookupRequestHandle>(handle);
  TierLookUpWA& t = h->tierWA;
  shareway_->GetGWInfo(&t.specialFh, h, &t.creds, &t.gwBinding, &t.volId, nullptr, nullptr,
                       SendTierOpToGateway, static_cast<BaseHandle*>(h), &t.gwWA);
}

void GetGatewayBinding(void* handle, int err) {
  auto* h = As<LookupRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_, "TierLookup error: %d", err);
    // Codes outside the cluster's own range are reported to the WRITE as one general I/O error;
    // the trace line keeps the real one.
    FinishTierOp(h, IsQorvNFSError(err) ? err : kEIO);
    return;
  }
  // Whatever status the lookup gave, the WRITE sees a missing file. The child is checked as well
  // because its id is needed for the path and the request.
  if (h->resp.status() != 0 || !h->resp.has_child()) {
    NFSD_TRACE(Err, c->peer_, "TierLookup file is not accessible: %d", h->resp.status());
    FinishTierOp(h, kENOENT);
    return;
  }
  RetryGetGwBinding(h, 0);
}

void TierOpRequestSent(void* handle, int err);

void SendTierOpToGateway(void* handle, int code) {
  auto* h = As<LookupRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  TierLookUpWA& t = h->tierWA;
  if (code != 0) {
    // The location database's answers are definite (its transport errors were retried on
    // the way): the command ends with the code instead of waiting for a gateway forever.
    NFSD_TRACE(Err, c->peer_, "Tier gateway of volume %u not found: %d", t.volId, code);
    // Must return before gwBinding is used, since a failed query need not have supplied one.
    FinishTierOp(h, code);
    return;
  }
  const FidMsg& child = h->resp.child();
  NFSD_TRACE(Debug, c->peer_, "FID %d %d %d", static_cast<int>(child.cid()),
             static_cast<int>(child.cinum()), static_cast<int>(child.uniq()));
  char path[kTierPathBytes];
  // The file id is appended to the name, so that files which share a name at different times get
  // different paths. A file "a.txt" with id 7, 12, 3 becomes "a.txt_7.12.3". snprintf returns the
  // untruncated length, which is how a path that does not fit is noticed.
  const int n = snprintf(path, sizeof path, "%s_%u.%u.%u", h->req.name().c_str(), child.cid(),
                         child.cinum(), child.uniq());
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    NFSD_TRACE(Err, c->peer_, "Tier path too long for file %s", h->req.name().c_str());
    FinishTierOp(h, kEINVAL);
    return;
  }
  // The request and response are kept in the handle and are used again on a retry, so both are
  // emptied before each send.
  t.ftReq.Clear();
  t.ftReq.set_opcode(t.op);
  t.ftReq.set_filepath(path, static_cast<size_t>(n));
  t.ftReq.set_isblockingreq(false);
  *t.ftReq.mutable_primaryfid() = child;
  t.ftReq.set_volid(t.volId);
  *t.ftReq.mutable_creds() = t.creds;
  t.ftResp.Clear();
  t.gwBinding->SendRequest(kTierGatewayProgram, kg::FileTransferProc, &t.ftReq, -1, nullptr, 0,
                           nullptr, RpcBinding::timeoutSeconds_, &t.ftResp, nullptr,
                           TierOpRequestSent, static_cast<BaseHandle*>(h), &h->rpcWA, true);
}

void TierOpRequestSent(void* handle, int err) {
  auto* h = As<LookupRequestHandle>(handle);
  OncRpcContext* c = h->oncCtx;
  TierLookUpWA& t = h->tierWA;
  if (err != 0) {
    NFSD_TRACE(Err, c->peer_, "Tier SendRequest error: %d", err);
    // A failed send does not end the command. It is scheduled again from the gateway query, so a
    // later attempt works with a newly obtained binding. The handle stays allocated meanwhile and
    // the WRITE stays unanswered.
    g_Dispatch.AddTimed(RetryDelayMillis(kTierRetryMs), RetryGetGwBinding,
                        static_cast<BaseHandle*>(h), 0, GlobalDispatch::GetDispatchId(), &h->gWA);
    return;
  }
  // The transfer status alone decides the code given to the WRITE; the response's other status
  // field is merely traced.
  const int code = Shareway::ErrnoFromTierFileTransferStatus(t.ftResp.transferstatus());
  if (code == kENOENT) {
    NFSD_TRACE(Err, c->peer_, "Tier file or job is not available");
  } else {
    const kg::FileTransferId& id = t.ftResp.ftid();
    // The hash is a repeated field that may hold fewer than two values, so each index is checked
    // and 0 is printed in its place.
    NFSD_TRACE(Err, c->peer_, "Tier ftid: %lu %lu %lu",
               static_cast<unsigned long>(id.shahash_size() > 0 ? id.shahash(0) : 0),
               static_cast<unsigned long>(id.shahash_size() > 1 ? id.shahash(1) : 0),
               static_cast<unsigned long>(id.uniq()));
    NFSD_TRACE(Err, c->peer_, "Tier command response status: %d", t.ftResp.status());
  }
  FinishTierOp(h, code);
}

// Parsing and the export rule come before the first message, so a refused command costs no
// request. These refusals call done before this function returns.
void PerformTierOperation(OncRpcContext* c, const uint8_t* data, uint32_t len, CallbackFunc* done,
                          void* arg) {
  auto* h = LookupRequestHandle::AllocObject(LookupRequestProcId);
  h->oncCtx = c;
  TierLookUpWA& t = h->tierWA;
  t.doneCb = done;
  t.doneArg = arg;
  // The handle is copied into the work area because the later steps take its address and may
  // change what it points to.
  t.specialFh = c->nfsHandle;
  char name[kTierNameBytes];
  if (Shareway::ParseTierBuffer(reinterpret_cast<const char*>(data), len, name, sizeof name,
                                &t.op) != 0) {
    FinishTierOp(h, kEINVAL);
    return;
  }
  // A command changes where the file's data lives: a read-only export refuses it before
  // anything is sent. The credentials are the export rule's (squashed where it says so).
  const Export* e = shareway_->GetExport(c->nfsHandle.clusterID);
  // A cluster without an export is answered as a stale handle. The credentials stored in t.creds
  // are the ones later copied into the gateway request.
  const int rc = e == nullptr ? QORV_ERR_STALE
                              : shareway_->ApplyExportRule(e, &t.creds, nullptr, h, true);
  if (rc != 0) {
    FinishTierOp(h, rc);
    return;
  }
  h->req.set_name(name);
  // The handle of the special file carries the ids of its directory, so it can serve directly as
  // the parent of the lookup.
  Shareway::PopulateFidMsg(h->req.mutable_parent(), &c->nfsHandle);
  h->req.set_needrespattrs(false);
  NFSD_TRACE(Debug, c->peer_, "parent  %d %d %d", static_cast<int>(c->nfsHandle.cid),
             static_cast<int>(c->nfsHandle.cinum), static_cast<int>(c->nfsHandle.uniq));
  TierSendLookupMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace

// Releases the buffer that DfsReadGotAttrs allocated. On the paths that fail earlier the pointer
// is expected to be null, which free accepts.
DfsReadRequestHandle::~DfsReadRequestHandle() { free(text); }

// ---- Text ---------------------------------------------------------------------------------

size_t Shareway::PopulateDirectoryAttributes(char* buf, size_t len, const FileAttr* a,
                                             size_t* written) {
  // Returns the length of the complete text even if buf is null or too small, while *written tells
  // how much was stored. GETATTR uses the first as the file size and READ the second, so both must
  // come from this one function.
  size_t pos = 0;
  Append(buf, len, &pos, "%s\n%s=%s\n", kCommentLine, "Compression", CompressionText(*a));
  Append(buf, len, &pos, "%s=%lu\n", "ChunkSize", static_cast<unsigned long>(a->chunksize));
  // Without entries, or when they do not fit, the text shown is lines 1 to 3.
  size_t shown = pos;
  const int n = a->aces.aces_size();
  if (n > 0) {
    // Zeroed, so an expression that was not produced stays null, prints as empty and can be passed
    // to free. If the array itself cannot be allocated, the entries are still listed, with empty
    // expressions.
    char** texts = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    // The 2 stands for the newlines before and after the heading. It has to agree with the format
    // string used below.
    size_t full = pos + 2 + strlen(kAcesHeading);
    for (int i = 0; i < n; ++i) {
      const FileACE& ace = a->aces.aces(i);
      if (texts != nullptr) {
        AceUtils::ToInfix(StringRef(ace.boolexp().data(), ace.boolexp().size()), &texts[i]);
      }
      // Here the 2 covers the '=' and the newline of an entry's line. A change to that line's
      // format must be made here too, or the reported file size will be wrong.
      full += strlen(GetFileAceDesc(ace.accesstype())) +
              (texts != nullptr && texts[i] != nullptr ? strlen(texts[i]) : 0) + 2;
    }
    // The entries are shown completely or not at all. The strict comparison keeps a byte for the
    // closing NUL.
    if (full < len) {
      Append(buf, len, &pos, "\n%s\n", kAcesHeading);
      for (int i = 0; i < n; ++i) {
        const char* t = texts != nullptr && texts[i] != nullptr ? texts[i] : "";
        Append(buf, len, &pos, "%s=%s\n", GetFileAceDesc(a->aces.aces(i).accesstype()), t);
      }
      shown = full;
    }
    // Set whether or not the entries were stored, so that the measuring pass returns their length
    // as well.
    pos = full;
    if (texts != nullptr) {
      for (int i = 0; i < n; ++i) free(texts[i]);
      free(texts);
    }
  }
  // Text that did not fit is cut by snprintf, which keeps the last byte for its NUL: with len 10
  // and 80 bytes to show, 9 are stored.
  if (written != nullptr) *written = len == 0 ? 0 : (shown < len ? shown : len - 1);
  return pos;
}

int Shareway::ParseDfsAttributes(const char* data, size_t len, SetattrMsg* sattr) {
  // The text ends at its length or at a NUL, whichever comes first.
  const char* end = data + strnlen(data, len);
  const char* at = data;
  int count = 0;
  Span line;
  // Adjacent newlines are one delimiter, so blank lines vanish and a line has at least one
  // character for the test below.
  while (NextToken(&at, end, "\n", &line)) {
    // Only a '#' in the first column marks a comment; an indented one is parsed as a key.
    if (line.p[0] == '#') continue;
    // Fields from earlier lines are still in sattr at this point, so a caller that gets -1 must
    // throw the message away.
    if (!ApplyDfsLine(line, sattr)) return -1;
    ++count;
  }
  return count;
}

// Reads one command and one file name from the first line and ignores the lines after it. name and
// *op are written only when 0 is returned. Blanks and tabs separate the words, so a name cannot
// contain them.
int Shareway::ParseTierBuffer(const char* data, size_t len, char* name, size_t nameLen,
                              kg::FidTransferOp* op) {
  const char* end = data + strnlen(data, len);
  const char* nl = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
  if (nl != nullptr) end = nl;
  const char* at = data;
  Span cmd, file;
  if (!NextToken(&at, end, " \t", &cmd)) {
    NFSD_TRACE(Err, 0, "failed extract processing buffer");
    return -1;
  }
  if (!NextToken(&at, end, " \t", &file)) {
    NFSD_TRACE(Err, 0, "Received command %.*s without a file", static_cast<int>(cmd.n), cmd.p);
    return -1;
  }
  // What does not fit its area is refused rather than cut to another name; a name is one
  // entry of the directory, never a path or a link to another one.
  const size_t nameMax = nameLen < kTierNameBytes ? nameLen : kTierNameBytes;
  // Using >= for the name leaves a byte for the NUL added below.
  if (cmd.n >= kTierWordBytes || file.n >= nameMax || memchr(file.p, '/', file.n) != nullptr ||
      file.Is(".") || file.Is("..")) {
    NFSD_TRACE(Err, 0, "Received nonvalid command  for file %.*s", static_cast<int>(file.n),
               file.p);
    return -1;
  }
  static constexpr struct {
    const char* word;
    kg::FidTransferOp op;
  } kCommands[] = {{"offload", kg::OFFLOAD},
                   {"recall", kg::RECALL},
                   {"tierjobstatus", kg::STATUS},
                   {"tierjobabort", kg::ABORT}};
  for (const auto& k : kCommands) {
    if (cmd.Is(k.word)) {
      // The span is not terminated, so the NUL is added by hand; the length test above guarantees
      // the room.
      memcpy(name, file.p, file.n);
      name[file.n] = '\0';
      *op = k.op;
      return 0;
    }
  }
  NFSD_TRACE(Err, 0, "Received nonvalid command  for file %.*s", static_cast<int>(file.n),
             file.p);
  return -1;
}

// Several statuses share a code, so a queued file and one already in transfer look alike to the
// WRITE. The parameter is a plain int, which lets a value outside the known ones reach the
// default.
int Shareway::ErrnoFromTierFileTransferStatus(int s) {
  switch (s) {
    case kg::FILE_TRANSFER_SUCCESS:
    case kg::FILE_EMPTY:
      return 0;
    case kg::FILE_NOT_FOUND:
    case kg::FILE_JOB_NOT_AVAILABLE:
      return kENOENT;
    case kg::FILE_TRANSFER_IN_PROGRESS:
    case kg::FILE_QUEUED:
      return 17;
    case kg::FILE_MAX_PENDING_REACHED:
      return 39;
    case kg::FILE_PERMISSION_DENIED:
      return 13;
    default:  // failures, aborts, a volume without a tier and values nobody knows
      return kEIO;
  }
}

// Must run after Populatefattr3, whose values it partly replaces; mode, owner and link count
// remain those of the directory. Handles of other files pass through unchanged.
void Shareway::Changefattr3ForSpecialFiles(const NFSFileHandle& fh, const FileAttr& fAttr,
                                           fattr3* out) {
  if (!IsSpecialFile(fh)) return;
  // fAttr must already contain the access-control entries. Without them the size would be shorter
  // than the text that a READ produces, and clients would stop before its end.
  const size_t len = PopulateDirectoryAttributes(nullptr, 0, &fAttr);
  out->type = NF3REG;
  out->size = len;
  out->used = len;
  out->atime = {0, 0};
  out->mtime = {0, 0};
  out->ctime = {0, 0};
}

// ---- Entries ------------------------------------------------------------------------------

void Shareway::WriteSpecialFile(OncRpcContext* c, const uint8_t* data, uint32_t len,
                                CallbackFunc* done, void* arg) {
  // Whatever lacks this flag is treated as a tier command, so the caller must already know that
  // the handle is a special file's. done may run before this function returns.
  if ((c->nfsHandle.flags & F_DfsAttrsFile) != 0) {
    SetDfsAttributes(c, data, len, done, arg);
  } else {
    PerformTierOperation(c, data, len, done, arg);
  }
}

// The offset is stored unchecked, because the length of the text is not known until the attributes
// and entries have arrived.
void Shareway::ReadDfsAttributes(uint64_t offset, uint32_t count, OncRpcContext* c) {
  auto* h = DfsReadRequestHandle::AllocObject(DfsReadRequestProcId);
  h->oncCtx = c;
  h->offset = offset;
  h->count = count > kMaxReadCount ? kMaxReadCount : count;
  shareway_->GetAttrForHandle(&c->nfsHandle, c, &h->req, &h->resp, &h->aces, &h->rpcWA,
                              DfsReadGotAttrs, static_cast<BaseHandle*>(h), &h->attrWA);
}

}  // namespace qorv::fs
