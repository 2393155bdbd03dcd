// READDIR and READDIRPLUS: one readdir request (procedure 9) to the file server of the listed
// directory, which does the paging; the gateway passes the client's cookie and limits, turns
// the entries into the reply's chain, resolves volume links to the mounted roots, records
// snapshot containers and, for READDIRPLUS, fills the lookup attribute caches. The "/qorv"
// pseudo-root is listed here: its entries are the configured clusters.
//
// The reply never exceeds the client's count (READDIR) or maxcount (READDIRPLUS) nor the
// reply buffer, whatever the file server sent: the chain is cut with eof cleared, and a reply
// that cannot hold a single entry is NFS3ERR_TOOSMALL.
#include <algorithm>
#include <cstring>
#include <deque>
#include <type_traits>
#include <string>

#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

// One reply entry: its fields live here, the XDR record points into them.
struct ListedEntry {
  uint64_t fileid = 0;
  uint64_t cookie = 0;
  // The reply's name pointer is this string's c_str(), so the name must not change once the entry
  // is linked.
  std::string name;
  // Left out of the reply but kept in the deque, since erasing it could move entries that pending
  // lookups still point at.
  bool dropped = false;
  bool hasAttr = false;
  fattr3 attr = {};
  bool hasHandle = false;
  NFSFileHandle fh = {};
  // Only one of e and p is linked into a reply: e for READDIR, p for READDIRPLUS.
  entry3 e = {};
  entryplus3 p = {};
};

// The reply's entries in listing order; addresses stay put while entries are added.
struct ReadDirListing {
  // A deque because emplace_back leaves references to existing elements valid. Volume and root
  // lookups hold ListedEntry pointers while later entries are still being added, and the XDR chain
  // points into the elements too.
  std::deque<ListedEntry> ents;
};

// delete needs the complete ReadDirListing, which is defined above. The listing has to outlive the
// sending of the reply, whose chain points into it.
ReadDirRequestHandle::~ReadDirRequestHandle() { delete listing; }
ReadDirPlusRequestHandle::~ReadDirPlusRequestHandle() { delete listing; }

namespace {

using ops::ReplyClass;

// READDIR has no dircount of its own and always passes this value; for READDIRPLUS it caps the
// client's.
constexpr uint32_t kMaxDirCount = 0x20000;   // 131072
constexpr uint32_t kMaxByteCount = 0x1FF80;  // 130944
constexpr uint32_t kReplyBuffer = 131072;
// Each successful reply carries this same verifier, whichever directory is listed.
constexpr char kVerifier[NFS3_COOKIEVERFSIZE] = {'1', '1', '1', '1', '1', '1', '1', '1'};
constexpr uint32_t kSnapshotDirCinum = 17;
// The "/qorv" listing's size accounting.
constexpr uint32_t kQorvListStart = 32;
// These are flat estimates that decide when the "/qorv" listing stops growing. The exact size of
// the reply is checked later with EntryBytes.
constexpr uint32_t kQorvEntryBytes = 32;
constexpr uint32_t kQorvEntryPlusBytes = 200;
constexpr uint32_t kQorvEntryPlusDirBytes = 36;
// In "/qorv" a cookie is the entry's position counted from 1, so the clusters start at 3.
constexpr uint64_t kDotCookie = 1;
constexpr uint64_t kDotDotCookie = 2;

// XDR sizes of the reply's parts.
constexpr uint32_t kFattrBytes = 84;
// XDR pads variable-length data to a multiple of 4: 5 bytes take 8, 8 bytes take 8.
constexpr uint32_t Pad4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }
// The 4-byte flag is sent even without attributes, so the result is 4 or 88.
uint32_t PostOpAttrBytes(bool present) { return 4 + (present ? kFattrBytes : 0); }
// status, dir_attributes, cookieverf, the chain's end and eof.
uint32_t ReplyBaseBytes(bool dirAttr) { return 4 + PostOpAttrBytes(dirAttr) + 8 + 4 + 4; }
// Counts the entry-follows flag, fileid, name length, padded name and cookie. A 5-byte name gives
// 4 + 8 + 4 + 8 + 8 = 32 bytes; READDIRPLUS without attributes or handle adds two 4-byte flags,
// making 40.
uint32_t EntryBytes(const ListedEntry& d, bool plus) {
  uint32_t n = 4 + 8 + 4 + Pad4(d.name.size()) + 8;
  if (plus) n += PostOpAttrBytes(d.hasAttr) + 4 + (d.hasHandle ? 4 + NFSFileHandle::Size : 0);
  return n;
}

// Picks the handle type, result arm, trace name and volume lookup type at compile time, so that
// one set of templates serves both procedures.
template <bool Plus>
struct Kind;
template <>
struct Kind<false> {
  using H = ReadDirRequestHandle;
  using Res = READDIR3res;
  static Res& ResultOf(H* h) { return h->oncCtx->nfsResp->res_u.readdir; }
  static constexpr const char* kName = "ReadDir";
  static constexpr uint8_t kVolType = VolForReaddir;
};
template <>
struct Kind<true> {
  using H = ReadDirPlusRequestHandle;
  using Res = READDIRPLUS3res;
  static Res& ResultOf(H* h) { return h->oncCtx->nfsResp->res_u.readdirplus; }
  static constexpr const char* kName = "ReadDirPlus";
  static constexpr uint8_t kVolType = VolForReaddirPlus;
};

// The void pointer must have been made from a BaseHandle*, not directly from the derived handle:
// with a base at another offset the cast back would give a wrong address.
template <bool Plus>
typename Kind<Plus>::H* As(void* handle) {
  return static_cast<typename Kind<Plus>::H*>(static_cast<BaseHandle*>(handle));
}

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// End of the request, whatever the send's code. The context goes first because it is reached
// through h; neither may be used afterwards.
template <bool Plus>
void ReplySent(void* handle, int) {
  auto* h = As<Plus>(handle);
  Shareway::FreeOncObject(h->oncCtx);
  Kind<Plus>::H::FreeObject(h);
}

// Also used after a success result has been started: the status selects the failure arm, so
// nothing of the earlier content is encoded.
template <bool Plus>
void SendError(typename Kind<Plus>::H* h, nfsstat3 status) {
  auto& res = Kind<Plus>::ResultOf(h);
  res.status = status;
  res.resfail.dir_attributes.attributes_follow = FALSE;
  ops::Reply(h, &res, &h->rpcWA, ReplySent<Plus>);
}

// Callback form of SendError, in which the code is already an nfsstat3 and not an errno.
template <bool Plus>
void SendErrorCB(void* handle, int code) {
  SendError<Plus>(As<Plus>(handle), static_cast<nfsstat3>(code));
}

// Links the entries that were kept into the reply's chain, as many as the client's limit and
// the buffer allow, and sends it.
template <bool Plus>
void SendReadDirResponse(typename Kind<Plus>::H* h) {
  auto& res = Kind<Plus>::ResultOf(h);
  auto& ok = res.resok;
  // clientCount is the client's own figure, not the capped one sent to the file server. Room for
  // the RPC header is kept back from the buffer.
  const uint32_t limit = std::min(h->clientCount, kReplyBuffer - kReplyHeaderMax);
  uint32_t used = ReplyBaseBytes(ok.dir_attributes.attributes_follow != 0);
  using Ent = std::conditional_t<Plus, entryplus3, entry3>;
  // link addresses the pointer to fill next, first the chain's head and then each entry's
  // nextentry, so the first entry needs no special case.
  Ent** link = &ok.reply.entries;
  *link = nullptr;
  bool cut = false;
  size_t linked = 0;
  for (ListedEntry& d : h->listing->ents) {
    if (d.dropped) continue;
    const uint32_t n = EntryBytes(d, Plus);
    // Stops at the first entry that does not fit instead of trying smaller ones after it: the
    // client resumes from the last cookie it got and would never see a skipped entry. With a limit
    // of 100, no directory attributes (base 24) and 32-byte entries, the sizes run 56, 88, 120, so
    // two are sent.
    if (used + n > limit) {
      cut = true;
      break;
    }
    used += n;
    Ent* x;
    if constexpr (Plus) {
      x = &d.p;
      x->name_attributes.attributes_follow = d.hasAttr ? TRUE : FALSE;
      if (d.hasAttr) x->name_attributes.attributes = d.attr;
      x->name_handle.handle_follows = d.hasHandle ? TRUE : FALSE;
      if (d.hasHandle) {
        x->name_handle.handle.data.data_len = NFSFileHandle::Size;
        // Points into the listing, not at a copy, so the handle must stay in place until
        // ReplySent.
        x->name_handle.handle.data.data_val = reinterpret_cast<char*>(&d.fh);
      }
    } else {
      x = &d.e;
    }
    x->fileid = d.fileid;
    x->name = const_cast<char*>(d.name.c_str());
    x->cookie = d.cookie;
    x->nextentry = nullptr;
    *link = x;
    link = &x->nextentry;
    ++linked;
  }
  // Without a cut the eof set by the caller stands. A listing that is empty, or whose entries were
  // all dropped, is therefore a success with an empty chain, not NFS3ERR_TOOSMALL.
  if (cut) {
    if (linked == 0) {
      NFSD_TRACE(Info, h->oncCtx->peer_, "%s: no entry fits in %u bytes", Kind<Plus>::kName,
                 static_cast<unsigned>(limit));
      SendError<Plus>(h, NFS3ERR_TOOSMALL);
      return;
    }
    // Entries remain even if the file server reported the end of the directory.
    ok.reply.eof = FALSE;
  }
  ops::Reply(h, &res, &h->rpcWA, ReplySent<Plus>);
}

template <bool Plus>
void OneVolumeDone(typename Kind<Plus>::H* h) {
  // The build and each pending lookup count once, so two outstanding links make three; whichever
  // finishes last sends the reply. h may be freed by that, so callers do this as their final step.
  if (++h->numVolResps == h->numVolLookups) SendReadDirResponse<Plus>(h);
}

// The fields of a listed object: its fileid and, for READDIRPLUS, its handle and attributes.
template <bool Plus>
void PopulateEntry(typename Kind<Plus>::H* h, ListedEntry* d, const FidMsg& fid, bool hasAttr,
                   const AttrMsg& attr) {
  const uint32_t clusterID = h->oncCtx->nfsHandle.clusterID;
  d->fileid = ops::FileIdOf(clusterID, fid.cid(), fid.cinum());
  if constexpr (Plus) {
    // Without attributes the type is unknown and the handle carries no table flag.
    const uint8_t flags = hasAttr && attr.type() == FTKvstore ? F_QorvTable : 0;
    // Made before the attributes, because Populatefattr3 is handed this handle.
    MakeFileHandle(fid, clusterID, &d->fh, flags);
    d->hasHandle = true;
    d->hasAttr = hasAttr;
    if (hasAttr) shareway_->Populatefattr3(&d->fh, attr, &d->attr);
  }
}

// A link resolved to the mounted root: it keeps its name and cookie; a root that is the
// listed directory itself is left out.
template <bool Plus>
void PopulateMountedRoot(typename Kind<Plus>::H* h, ListedEntry* d, const ReaddirEnt& root) {
  if (SameFid(root.node(), h->req.parent())) {
    d->dropped = true;
    return;
  }
  // The fileid, handle and attributes are those of the mounted root, not of the link.
  PopulateEntry<Plus>(h, d, root.node(), true, root.attr());
  // The cache entry needs the name under which the client sees the root in this directory, so a
  // copy is built with the link's name. This happens for READDIR as well.
  ReaddirEnt named;
  named.mutable_node()->CopyFrom(root.node());
  named.set_name(d->name);
  named.mutable_attr()->CopyFrom(root.attr());
  shareway_->CacheAttrInfo(&h->oncCtx->nfsHandle, nullptr, named, h->req.creds());
}

template <bool Plus>
void PopulateEntryVol(void* answer, int code) {
  auto* a = static_cast<VolLookupAnswer*>(answer);
  auto* h = As<Plus>(a->bh);
  auto* d = static_cast<ListedEntry*>(a->cEntry);
  // A link that cannot be resolved disappears from the listing instead of failing it, but is still
  // counted as answered below.
  if (code != 0) {
    d->dropped = true;
  } else {
    PopulateMountedRoot<Plus>(h, d, a->vEntry->mountedEnt);
  }
  OneVolumeDone<Plus>(h);
}

template <bool Plus>
void HandleEntry(typename Kind<Plus>::H* h, const ReaddirEnt& ent, const ReaddirEnt* dotDot,
                 ListedEntry* d) {
  // A link is recognised only by its attributes; an entry that came without them is listed as an
  // ordinary object.
  const bool link = ent.has_attr() && ent.attr().type() == FTVolLink;
  if (!link) {
    PopulateEntry<Plus>(h, d, ent.node(), ent.has_attr(), ent.attr());
    if (Plus && ent.has_attr()) {
      shareway_->CacheAttrInfo(&h->oncCtx->nfsHandle, nullptr, ent, h->req.creds());
    }
    return;
  }
  // Raised before the call, so that an answer arriving during it is already accounted for.
  ++h->numVolLookups;
  const ReaddirEnt* root = Shareway::CheckAndSendVolumeLookup(
      h, &ent.attr(), ent.name().c_str(), ent.attr().volname().c_str(), h->req.mutable_creds(),
      PopulateEntryVol<Plus>, Plus ? dotDot : nullptr, d, h->oncCtx->nfsHandle.clusterID,
      ent.node().cid(), Kind<Plus>::kVolType, nullptr);
  // A root returned directly means no callback will count this link, so its count is taken back.
  // On null, PopulateEntryVol finishes the entry.
  if (root != nullptr) {
    --h->numVolLookups;
    PopulateMountedRoot<Plus>(h, d, *root);
  }
}

template <bool Plus>
void PopulateReadDirResponse(typename Kind<Plus>::H* h) {
  OncRpcContext* c = h->oncCtx;
  auto& res = Kind<Plus>::ResultOf(h);
  auto& ok = res.resok;
  res.status = NFS3_OK;
  ok.reply.eof = h->resp.eod() ? TRUE : FALSE;
  memcpy(ok.cookieverf, kVerifier, sizeof kVerifier);
  ok.dir_attributes.attributes_follow = h->resp.has_parentattr() ? TRUE : FALSE;
  if (h->resp.has_parentattr()) {
    shareway_->Populatefattr3(&c->nfsHandle, h->resp.parentattr(), &ok.dir_attributes.attributes);
  }
  // One count for the build itself, so that a lookup answered meanwhile cannot reply early.
  h->numVolLookups = 1;
  h->numVolResps = 0;
  const ReaddirEnt* dotDot = nullptr;
  const bool snapshots = c->nfsHandle.cinum == kSnapshotDirCinum;
  for (const ReaddirEnt& ent : h->resp.ent()) {
    // Noted before HandleEntry runs, so ".." itself and the entries after it can pass it on; a
    // link listed earlier passes null. It points into h->resp, which must stay unchanged
    // meanwhile.
    if (dotDot == nullptr && ent.name() == "..") dotDot = &ent;
    ListedEntry& d = h->listing->ents.emplace_back();
    d.cookie = ent.cookie();
    d.name = ent.name();
    HandleEntry<Plus>(h, ent, dotDot, &d);
    // Maps each listed entry's container to the container of the directory being listed.
    if (snapshots) {
      shareway_->insertSnapMap(c->nfsHandle.clusterID, ent.node().cid(), c->nfsHandle.cid);
    }
  }
  // Gives up the build's own count; with no link pending this sends the reply at once.
  OneVolumeDone<Plus>(h);
}

template <bool Plus>
void ResponseCallBack(void* handle, int err);

// Both the first send and the continuation: SendStep and TryNextReplica are given this same
// function to come back to.
template <bool Plus>
void SendReadDirMsg(void* handle, int code) {
  auto* h = As<Plus>(handle);
  ops::SendStep(h, code, &h->oncCtx->nfsHandle, SendReadDirMsg<Plus>, ResponseCallBack<Plus>,
                ReaddirProc, &h->req, &h->resp, &h->rpcWA);
}

template <bool Plus>
void ResponseCallBack(void* handle, int err) {
  auto* h = As<Plus>(handle);
  OncRpcContext* c = h->oncCtx;
  // The reply's status is looked at only when the call itself succeeded.
  const int status = err == 0 ? h->resp.status() : 0;
  switch (ops::Classify(err, status, false)) {
    case ReplyClass::Success:
      PopulateReadDirResponse<Plus>(h);
      return;
    case ReplyClass::StatusError:
      SendError<Plus>(h, Shareway::MapErrorToNfsStat3(status));
      return;
    case ReplyClass::InternalError:
    case ReplyClass::Failover:
      break;
  }
  const uint64_t peer = ops::PeerOf(h->fsBinding);
  NFSD_TRACE(Err, c->peer_,
             "%s Response: %s, err=%d, status=%d [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             Plus ? "ReaddirPlus" : "Readdir", strerror(err != 0 ? err : status), err, status,
             QORV_FH_ARGS(c->nfsHandle), QORV_PEER_ARGS(peer));
  // Errors of this kind are answered to the client directly; others move the request to another
  // replica. err is 0 there when the reply's status was the cause.
  if (IsQorvNFSError(err)) {
    SendError<Plus>(h, Shareway::MapErrorToNfsStat3(err));
    return;
  }
  shareway_->TryNextReplica(&c->nfsHandle, h, SendReadDirMsg<Plus>, err);
}

// ---- "/qorv" ------------------------------------------------------------------------------

template <bool Plus>
void PopulateClusterEntry(typename Kind<Plus>::H* h, ListedEntry* d, const VESKHolder* holder) {
  d->fileid = ops::FileIdOf(holder->clusterID_, holder->rootFid_.cid(), holder->rootFid_.cinum());
  if constexpr (Plus) {
    MakeFileHandle(holder->rootFid_, holder->clusterID_, &d->fh, 0);
    d->hasHandle = true;
  }
  (void)h;
}

template <bool Plus>
void PopulateClusterEntryCB(void* rootHandle, int code) {
  auto* r = static_cast<RootRequestHandle*>(static_cast<BaseHandle*>(rootHandle));
  auto* h = As<Plus>(r->bh);
  auto* d = static_cast<ListedEntry*>(r->dirEntry);
  // A cluster whose root cannot be obtained is left out; the others are still listed.
  if (code != 0) {
    d->dropped = true;
  } else {
    PopulateClusterEntry<Plus>(h, d, r->export_->cHolder_);
  }
  OneVolumeDone<Plus>(h);
}

template <bool Plus>
void ListQorvClusters(typename Kind<Plus>::H* h) {
  OncRpcContext* c = h->oncCtx;
  Shareway* s = shareway_;
  auto& res = Kind<Plus>::ResultOf(h);
  auto& ok = res.resok;
  res.status = NFS3_OK;
  ok.dir_attributes.attributes_follow = TRUE;
  s->Populatefattr3(&c->nfsHandle, s->slashQorvAttrs_, &ok.dir_attributes.attributes);
  memcpy(ok.cookieverf, kVerifier, sizeof kVerifier);
  h->numVolLookups = 1;
  h->numVolResps = 0;
  Export* clusters = Shareway::GetQorvClusters();
  ok.reply.eof = TRUE;
  // No clusters configured: the reply is an empty listing with eof set, without the dot entries.
  if (clusters == nullptr) {
    OneVolumeDone<Plus>(h);
    return;
  }
  const uint64_t cookie = h->req.cookie();
  const uint32_t byteLimit = h->req.bytecount();
  const uint32_t dirLimit = h->req.dircount();
  uint32_t bytes = kQorvListStart;
  uint32_t dirBytes = 0;
  // Counts one listed entry; true when the listing must stop after it.
  auto full = [&] {
    if (Plus) {
      bytes += kQorvEntryPlusBytes;
      dirBytes += kQorvEntryPlusDirBytes;
      return dirBytes >= dirLimit || bytes >= byteLimit;
    }
    bytes += kQorvEntryBytes;
    return bytes >= byteLimit;
  };
  uint64_t pos = 0;
  for (const char* dot : {".", ".."}) {
    ++pos;
    // Positions are counted even when skipped, so cookies do not depend on where a listing starts:
    // cookie 0 begins at ".", cookie 2 at the first cluster.
    if (pos <= cookie) continue;
    ListedEntry& d = h->listing->ents.emplace_back();
    d.name = dot;
    d.cookie = pos;
    // Both "." and ".." stand for the pseudo-root itself.
    d.fileid = ops::FileIdOf(s->SlashQorvClusterId_, s->SlashQorvRootFid_.cid(),
                             s->SlashQorvRootFid_.cinum());
    if (Plus) {
      MakeFileHandle(s->SlashQorvRootFid_, s->SlashQorvClusterId_, &d.fh, F_QorvClusterRoot);
      d.hasHandle = true;
      d.hasAttr = true;
      s->Populatefattr3(&d.fh, s->slashQorvAttrs_, &d.attr);
    }
    if (full()) {
      // The cluster chain is not empty here, so there are positions left to visit.
      ok.reply.eof = FALSE;
      OneVolumeDone<Plus>(h);
      return;
    }
  }
  static_assert(kDotDotCookie == kDotCookie + 1);
  for (Export* e = clusters; e != nullptr; e = e->next_) {
    // Advanced before the checks below, so an export without a holder or name still uses up a
    // cookie and those after it keep theirs while the chain is unchanged.
    ++pos;
    if (pos <= cookie) continue;
    VESKHolder* holder = e->cHolder_;
    if (holder == nullptr || holder->name_ == nullptr) continue;
    ListedEntry& d = h->listing->ents.emplace_back();
    d.name = holder->name_;
    d.cookie = pos;
    if (Shareway::IsRootFidUsable(holder)) {
      PopulateClusterEntry<Plus>(h, &d, holder);
    } else {
      // Counted before the request, as for volume links; the entry already has its name and cookie
      // and waits for its fileid.
      ++h->numVolLookups;
      Shareway::GetContainerRoot(h, e, &d, PopulateClusterEntryCB<Plus>);
    }
    if (full()) {
      // Stopping exactly on the last export leaves eof set.
      if (e->next_ != nullptr) ok.reply.eof = FALSE;
      break;
    }
  }
  OneVolumeDone<Plus>(h);
}

template <bool Plus, class Args>
void Start(Args* args, OncRpcContext* c, uint32_t dircount, uint32_t bytecount,
           uint32_t clientCount) {
  using H = typename Kind<Plus>::H;
  H* h = H::AllocObject(Plus ? ReadDirPlusRequestProcId : ReadDirRequestProcId);
  h->oncCtx = c;
  h->listing = new ReadDirListing();
  // Kept uncapped beside the capped bytecount, because the final size check is made against what
  // the client asked for.
  h->clientCount = clientCount;
  if (ExtractFileHandle(args->dir, &c->nfsHandle) != 0) {
    NFSD_TRACE(Info, c->peer_, "%s: Bad file handle", Kind<Plus>::kName);
    ops::Post(h, SendErrorCB<Plus>, NFS3ERR_BADHANDLE);
    return;
  }
  LogFileHandle(c->nfsHandle, c->peer_);
  Shareway::PopulateFidMsg(h->req.mutable_parent(), &c->nfsHandle);
  h->req.set_cookie(args->cookie);
  h->req.set_needrespattrsparent(true);
  if (Plus) h->req.set_needrespattrschild(true);
  h->req.set_dircount(dircount);
  h->req.set_bytecount(bytecount);
  // The pseudo-root is answered from the configuration and never reaches a file server.
  if ((c->nfsHandle.flags & F_QorvClusterRoot) != 0) {
    ListQorvClusters<Plus>(h);
    return;
  }
  if (IsSpecialFile(c->nfsHandle)) {
    ops::Post(h, SendErrorCB<Plus>, NFS3ERR_NOTDIR);
    return;
  }
  SendReadDirMsg<Plus>(static_cast<BaseHandle*>(h), 0);
}

}  // namespace

void Shareway::ReadDir(READDIR3args* args, OncRpcContext* c) {
  // The file server is asked for at most kMaxByteCount, while the reply is still measured against
  // the client's own count.
  Start<false>(args, c, kMaxDirCount, std::min<uint32_t>(args->count, kMaxByteCount), args->count);
}

void Shareway::ReadDirPlus(READDIRPLUS3args* args, OncRpcContext* c) {
  Start<true>(args, c, std::min<uint32_t>(args->dircount, kMaxDirCount),
              std::min<uint32_t>(args->maxcount, kMaxByteCount), args->maxcount);
}

}  // namespace qorv::fs
