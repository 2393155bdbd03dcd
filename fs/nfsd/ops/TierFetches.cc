/*
 * Supplies the fetches behind a cluster read: one fragment from a file server, one fragment or the
 * whole stored cluster through the gateway, the volume's tier, and timed waits. Each fetch is a
 * heap-allocated handle that carries its state through a chain of callbacks: find a binding, send,
 * judge the reply, then receive, decipher or drain its data. Finish ends the chain by posting
 * Deliver, which frees the handle and calls done. Before a fetch starts, cr->user must point at
 * the FetchContext with the call and file handle, and cr must stay alive until done runs.
 */
#include "fs/nfsd/ops/TierFetches.h"

#include <new>

#include "fs/common/util/clock_seam.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/TierCall.h"
#include "fs/nfsd/ops/TierRequests.h"
#include "fs/proto/programs.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs::tier {

namespace kg = kelvgateway;

namespace {

using call::As;
using call::kEio;
using call::kStatusNoData;
using call::RetriedElsewhere;

FetchContext* Ctx(ClusterReadWA* cr) { return static_cast<FetchContext*>(cr->user); }

uint32_t IovBytes(const struct iovec* iov, int n) {
  uint64_t t = 0;
  for (int i = 0; i < n; ++i) t += iov[i].iov_len;
  return static_cast<uint32_t>(t);
}

// What every fetch holds: its own BaseHandle (binding, call), its slices and the receipt of
// the reply's data.
struct Fetch : BaseHandle {
  ClusterReadWA* cr = nullptr;
  CallbackFunc* done = nullptr;
  struct iovec iov[3] = {};
  int iovLen = 0;
  RpcWorkArea rpcWA;
  RpcWorkArea dataWA;
  CipheredPayload cipher;
  CallbackFunc* got = nullptr;  // after the data is in (or drained)
  int pending = 0;              // a verdict on the reply, given once its data is drained
  int code = 0;
};

// A fetch's completion always comes from the queue, never from inside the call that started
// it (a binding or gateway lookup may answer at once).
template <class W>
void Deliver(void* h, int) {
  // What done needs is copied out first, because the handle is gone by the time done runs, and
  // done may start the next fetch or end the cluster read.
  W* w = As<W>(h);
  ClusterReadWA* cr = w->cr;
  CallbackFunc* done = w->done;
  const int code = w->code;
  delete w;
  done(cr, code);
}
template <class W>
void Finish(W* w, int code) {
  // Deliver takes the code from the handle and ignores its own argument. W must be the concrete
  // handle type, since Deliver casts to it and deletes through it.
  w->code = code;
  ops::Post(w, Deliver<W>, code);
}

void GotOrDrained(void* h, int code) {
  Fetch* f = As<Fetch>(h);
  f->got(h, code);
}

// Reads and drops what is left of the reply's data, then got(f, 0) with f->pending set.
void Drain(Fetch* f, int verdict) {
  // The verdict must not be 0: the got callbacks read a pending of 0 as "no verdict" and would
  // take the drained reply for a good one.
  f->pending = verdict;
  RpcWorkArea& wa = f->rpcWA;
  if (wa.context == nullptr || wa.moreToRead == 0) {
    f->got(static_cast<BaseHandle*>(f), 0);
    return;
  }
  RpcCallContext* ctx = wa.context;
  wa.context = nullptr;
  wa.moreToRead = 0;
  wa.callBinding->GetData(ctx, 0, nullptr, GotOrDrained, static_cast<BaseHandle*>(f), &f->dataWA);
}

void Deciphered(void* h, int code) {
  Fetch* f = As<Fetch>(h);
  // The failure travels in pending, not in got's code, because a code there means a failed
  // transfer and would send a fragment read to the next replica or repeat a whole-cluster read.
  if (code != 0) f->pending = code;  // the payload does not open or its length is wrong
  f->got(h, 0);
}

void CipherIn(void* h, int code) {
  Fetch* f = As<Fetch>(h);
  // Deciphering gives the buffers back itself; when the transfer fails it never starts, so they
  // are returned here.
  if (code != 0) {
    FreeCipheredBufs(&f->cipher);
    f->got(h, code);
    return;
  }
  DecryptCipheredPayload(&f->cipher, Deciphered, h);
}

// The reply's data into the fetch's slices: plain bytes exactly filling them, or (key given)
// a ciphered payload of encLen bytes that opens into exactly that. A reply that does not add
// up is drained and ends the fetch with EIO; a failed receipt calls got with its code.
void Receive(Fetch* f, uint32_t plainLen, const Key* key, uint32_t encLen, CallbackFunc* got) {
  f->got = got;
  f->pending = 0;
  const uint32_t want = IovBytes(f->iov, f->iovLen);
  const uint32_t onWire = key != nullptr ? encLen : plainLen;
  // For 65536 wanted bytes a plain reply must announce 65536 and a ciphered one 65568, the 32
  // extra being IV and tag. The sum is taken in 64 bits so that it cannot wrap into a false match.
  const bool fits = key != nullptr ? encLen == uint64_t{want} + CipheredPayload::OverheadBytes
                                   : plainLen == want;
  RpcWorkArea& wa = f->rpcWA;
  if (!fits || wa.context == nullptr || wa.moreToRead < onWire) {
    NFSD_TRACE(Err, f->cr->peer, "Tier fetch: reply of %u bytes (encrypted %u, delivered %u) for %u",
               plainLen, key != nullptr ? encLen : 0,
               wa.context == nullptr ? 0 : wa.moreToRead, want);
    Drain(f, kEio);
    return;
  }
  RpcCallContext* ctx = wa.context;
  RpcBinding* b = wa.callBinding;
  // The context is handed to GetData once; clearing it here marks the data as taken, so Drain
  // would not ask for it again.
  wa.context = nullptr;
  wa.moreToRead = 0;
  if (key == nullptr) {
    b->GetData(ctx, f->iovLen, f->iov, got, static_cast<BaseHandle*>(f), &f->dataWA);
    return;
  }
  const int rc = AllocCipheredBufs(&f->cipher, key, encLen, f->iov, f->iovLen);
  if (rc != 0) {
    // Nothing has been read yet, so the context goes back for Drain to find; with a null context
    // it would skip the data still waiting on the connection.
    wa.context = ctx;
    wa.moreToRead = onWire;
    Drain(f, rc);
    return;
  }
  b->GetData(ctx, f->cipher.nCipher, f->cipher.cipher, CipherIn, static_cast<BaseHandle*>(f),
             &f->dataWA);
}

// Copies the slice descriptors, not the bytes: the caller's iov array may change afterwards, but
// the memory it describes must last until done.
void TakeSlices(Fetch* f, ClusterReadWA* cr, const struct iovec* iov, int iovLen,
                CallbackFunc* done) {
  FetchContext* x = Ctx(cr);
  f->oncCtx = x->ctx;
  f->cr = cr;
  f->done = done;
  f->iovLen = iovLen < 3 ? iovLen : 3;
  for (int i = 0; i < f->iovLen; ++i) f->iov[i] = iov[i];
}

// ---- A fragment from its file server ---------------------------------------------------

struct FragWA : Fetch {
  NFSFileHandle fsHandle{};  // the fragment fid's container
  ReadFileRequest req;
  ReadFileResponse resp;
  bool checkCrcOnServer = false;
};

void GetDataForFragment(void* h, int err);

// Runs once to start and again as the continuation given to SendStep and TryNextReplica, so
// f->fsBinding tells whether there is a server to send to yet.
void SendReadReqForFragment(void* h, int code) {
  FragWA* f = As<FragWA>(h);
  if (code != 0) {
    NFSD_TRACE(Err, f->cr->peer, "GetBinding failed. err: %d", code);
    Finish(f, code);
    return;
  }
  if (f->fsBinding != nullptr) {
    // A lookup that fails returns above without touching the flag, so it stays true if an earlier
    // replica had already been asked.
    f->cr->retryOnError = true;  // the request reaches a file server
    f->req.set_retryingoncrcfailure(f->checkCrcOnServer);
  }
  ops::SendStep(f, 0, &f->fsHandle, SendReadReqForFragment, GetDataForFragment, FileReadMCProc,
                &f->req, &f->resp, &f->rpcWA, BindEC);
}

void GotDataForFragment(void* h, int code) {
  FragWA* f = As<FragWA>(h);
  // Tested before code: after a drain, code only tells how the draining went, while pending holds
  // why the reply was refused. Such a reply ends the fetch without trying another replica.
  if (f->pending != 0) {
    Finish(f, f->pending);
    return;
  }
  if (code != 0) {
    NFSD_TRACE(Err, f->cr->peer, "GetData for fragment failed. err: %d", code);
    shareway_->TryNextReplica(&f->fsHandle, f, SendReadReqForFragment, 0, false, code);
    return;
  }
  // The stripelet is judged only once its data is in. With a stripe depth of 2 MiB, 256 written
  // blocks pass and 255 end the fetch with EIO. GetGwInfo must have set isEc and stripeDepth by
  // then.
  Finish(f, CheckStripelet(f->cr->peer, f->req.fid(), f->cr->isEc, f->cr->stripeDepth,
                           f->resp.lblocks()));
}

void GetDataForFragment(void* h, int err) {
  FragWA* f = As<FragWA>(h);
  int status = err == 0 ? f->resp.status() : 0;
  if (err == 0 && status == 0) {
    if (f->resp.count() != 0) {
      Receive(f, f->resp.count(), f->resp.has_encryptedlength() ? &f->resp.datakey() : nullptr,
              f->resp.encryptedlength(), GotDataForFragment);
      return;
    }
    // A successful reply without bytes cannot fill the slices, so it becomes a failure status and
    // takes the same path as the others.
    status = kStatusNoData;
  }
  if (RetriedElsewhere(err, status)) {
    const uint64_t peer = ops::PeerOf(f->fsBinding);
    NFSD_TRACE(Err, f->cr->peer, "err=%d status=%d fs=%d.%d.%d.%d:%d", err, status,
               QORV_PEER_ARGS(peer));
    // These errors end the fetch without another replica, and retryOnError is left as the send set
    // it, unlike after a definite status.
    if (IsQorvNFSError(err)) {
      Finish(f, err);
      return;
    }
    shareway_->TryNextReplica(&f->fsHandle, f, SendReadReqForFragment, 0, false, err);
    return;
  }
  f->cr->retryOnError = false;  // a definite answer: the ladder moves on
  Finish(f, status);
}

void ReadFragment(ClusterReadWA* cr, const kg::VcdLocationFragment& frag, const std::string& token,
                  bool checkCrcOnServer, struct iovec* iov, int iovLen, CallbackFunc* done) {
  FragWA* f = new (std::nothrow) FragWA();
  QORV_ASSERT(f != nullptr);  // as with the pooled handles, no memory is fatal
  TakeSlices(f, cr, iov, iovLen, done);
  FetchContext* x = Ctx(cr);
  NFSD_TRACE(Debug, cr->peer, "Reading fragFid:%u.%u.%u origFid:%u.%u.%u", frag.fid().cid(),
             frag.fid().cinum(), frag.fid().uniq(), x->chunkFid.cid(), x->chunkFid.cinum(),
             x->chunkFid.uniq());
  f->checkCrcOnServer = checkCrcOnServer;
  // The handle is built from the fragment's own container, not the chunk's, so that binding and
  // replica failover follow the fragment.
  MakePartialHandle(x->nfsHandle->clusterID, frag.fid().cid(), &f->fsHandle);
  ReadFileRequest& q = f->req;
  *q.mutable_fid() = frag.fid();
  q.set_offset(frag.offset());
  q.set_count(frag.length());
  q.set_isremote(true);
  const OncRpcContext* c = x->ctx;
  const uint32_t uid = c->aup != nullptr ? c->aup->aup_uid : 0;
  // Client address in the high 32 bits, uid in the low: address value 1 with uid 1000 gives
  // 0x00000001000003E8. Without Unix credentials the uid counts as 0.
  q.set_clientid((static_cast<uint64_t>(c->ClientIp()) << 32) | uid);
  q.set_needrespattrs(false);
  q.set_tieredaccesstoken(token);
  q.set_tieredtokenexpirytime(x->accessExpiry);
  SendReadReqForFragment(static_cast<BaseHandle*>(f), 0);
}

// ---- Reads through the tiering gateway -----------------------------------------------

struct GwReadWA : Fetch {
  bool whole = false;  // the whole stored cluster, else one fragment
  kg::VcdDataReadRequest req;
  kg::VcdDataReadResponse resp;
  RpcBinding* gwBinding = nullptr;
  uint32_t volId = 0;
  uint32_t numRetriesOnEagain = 0;
  GetGatewayWA getGWWA;
};

void GetDataFromGW(void* h, int err);

void SendReadReqToGW(void* h, int code) {
  GwReadWA* g = As<GwReadWA>(h);
  if (code != 0) {
    NFSD_TRACE(Err, g->cr->peer, "Error in getting gateway binding err: %d", code);
    Finish(g, code);
    return;
  }
  // First pass: the lookup fills the binding and the request's credentials, then calls back here
  // to send. Setting gwBinding to null is therefore enough to force a new lookup.
  if (g->gwBinding == nullptr) {
    shareway_->GetGWInfo(Ctx(g->cr)->nfsHandle, g, g->req.mutable_creds(), &g->gwBinding,
                         &g->volId, nullptr, nullptr, SendReadReqToGW, static_cast<BaseHandle*>(g),
                         &g->getGWWA);
    return;
  }
  // The same response object serves every resend, so fields of an earlier answer are cleared
  // first.
  g->resp.Clear();
  g->gwBinding->SendRequest(kTierGatewayProgram, kg::VcdDataReadProc, &g->req, -1, nullptr, 0,
                            nullptr, RpcBinding::timeoutSeconds_, &g->resp, nullptr, GetDataFromGW,
                            static_cast<BaseHandle*>(g), &g->rpcWA, true);
}

void GotDataFromGW(void* h, int code) {
  GwReadWA* g = As<GwReadWA>(h);
  if (g->pending != 0) {
    Finish(g, g->pending);
    return;
  }
  if (code == 0) {
    Finish(g, 0);
    return;
  }
  // Only a whole-cluster read goes on to use a new binding; a fragment ends with the code and
  // leaves the next step to the cluster read's ladder.
  g->gwBinding = nullptr;
  NFSD_TRACE(Err, g->cr->peer, "GetData from gateway failed. err: %d", code);
  if (g->whole) {
    SendReadReqToGW(h, 0);  // at once, on a binding looked up again
    return;
  }
  Finish(g, code);
}

void GetDataFromGW(void* h, int err) {
  GwReadWA* g = As<GwReadWA>(h);
  const int status = err == 0 ? g->resp.status() : 0;
  if (err == 0 && status == 0) {
    // When encrypted, totaldatalen counts the ciphered bytes, IV and tag included, so it serves as
    // both lengths and Receive expects the slices' total plus 32.
    const bool enc = g->resp.isdataencrypted();
    Receive(g, g->resp.totaldatalen(), enc ? &g->resp.encryptionkey() : nullptr,
            g->resp.totaldatalen(), GotDataFromGW);
    return;
  }
  call::AnswerGatewayFailure<GwReadWA, SendReadReqToGW>(g, g->cr->peer, err, status,
                                                         Finish<GwReadWA>);
}

GwReadWA* NewGwRead(ClusterReadWA* cr, struct iovec* iov, int iovLen, CallbackFunc* done) {
  GwReadWA* g = new (std::nothrow) GwReadWA();
  QORV_ASSERT(g != nullptr);  // as with the pooled handles, no memory is fatal
  TakeSlices(g, cr, iov, iovLen, done);
  g->req.set_isclient(true);
  return g;
}

void ReadFragmentFromGw(ClusterReadWA* cr, const kg::VcdLocationFragment& frag,
                        const std::string& token, struct iovec* iov, int iovLen,
                        CallbackFunc* done) {
  GwReadWA* g = NewGwRead(cr, iov, iovLen, done);
  FetchContext* x = Ctx(cr);
  NFSD_TRACE(Debug, cr->peer, "Reading from GW fragFid:%u.%u.%u origFid:%u.%u.%u",
             frag.fid().cid(), frag.fid().cinum(), frag.fid().uniq(), x->chunkFid.cid(),
             x->chunkFid.cinum(), x->chunkFid.uniq());
  kg::VcdDataReadRequest& q = g->req;
  q.set_requirecrccheck(false);
  q.set_objoffset(static_cast<uint32_t>(frag.offset()));
  q.set_objlen(frag.length());
  q.set_objtokenexpirytime(x->accessExpiry);
  q.set_objtoken(token);
  SendReadReqToGW(static_cast<BaseHandle*>(g), 0);
}

void ReadWholeFromGw(ClusterReadWA* cr, bool checkCrcOnGw, struct iovec* iov, int iovLen,
                     CallbackFunc* done) {
  GwReadWA* g = NewGwRead(cr, iov, iovLen, done);
  g->whole = true;
  FetchContext* x = Ctx(cr);
  // The request is filled once, here, and reused by resends; filling it again would append second
  // entries to its repeated fields.
  kg::VcdDataReadRequest& q = g->req;
  q.set_requirecrccheck(checkCrcOnGw);
  *q.add_lvcdids() = cr->clstInfo->lvcdid();
  q.set_expirytime(x->locExpiry);
  if (x->locToken != nullptr) q.set_vcdlocationtoken(*x->locToken);
  *q.add_fid() = x->chunkFid;
  // Cluster 3 starts at byte 196608. The length asked for below is the stored size, not 65536, so
  // the slices must total fragTotal or Receive refuses the reply.
  q.add_offset(cr->clstInfo->idx() * kClusterBytes);
  q.add_vcdoffset(0);
  q.add_vcdlen(cr->form.fragTotal);
  SendReadReqToGW(static_cast<BaseHandle*>(g), 0);
}

// ---- The volume's tier ------------------------------------------------------------------

struct GwInfoWA : BaseHandle {
  ClusterReadWA* cr = nullptr;
  CallbackFunc* done = nullptr;
  // Credentials, binding and volume id only give the lookup somewhere to write; the tier goes
  // straight into cr.
  CredentialsMsg creds;
  RpcBinding* binding = nullptr;
  uint32_t volId = 0;
  GetGatewayWA getGWWA;
  int code = 0;
};

void GwInfoDone(void* h, int code) { Finish(As<GwInfoWA>(h), code); }

void GetGwInfo(ClusterReadWA* cr, CallbackFunc* done) {
  GwInfoWA* w = new (std::nothrow) GwInfoWA();
  QORV_ASSERT(w != nullptr);  // as with the pooled handles, no memory is fatal
  w->oncCtx = Ctx(cr)->ctx;
  w->cr = cr;
  w->done = done;
  shareway_->GetGWInfo(Ctx(cr)->nfsHandle, w, &w->creds, &w->binding, &w->volId, &cr->isEc,
                       &cr->stripeDepth, GwInfoDone, static_cast<BaseHandle*>(w), &w->getGWWA);
}

void After(ClusterReadWA* cr, uint32_t ms, CallbackFunc* cb) {
  // Both branches use the one work area in cr, so a cluster read can have a single wait
  // outstanding. cb receives cr itself, not a fetch handle.
  if (ms == 0) {
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, cb, cr, 0, GlobalDispatch::GetDispatchId(),
                         &cr->gWA);
    return;
  }
  g_Dispatch.AddTimed(RetryDelayMillis(ms), cb, cr, 0, GlobalDispatch::GetDispatchId(), &cr->gWA);
}

// The entries are positional and must follow the member order of ClusterFetchOps.
const ClusterFetchOps kFetchOps{GetGwInfo, ReadFragment, ReadFragmentFromGw, ReadWholeFromGw,
                                After};

}  // namespace

// One constant table serves all cluster reads; what differs between them lives in cr and the fetch
// handles.
const ClusterFetchOps* TierFetchOps() { return &kFetchOps; }

}  // namespace qorv::fs::tier
