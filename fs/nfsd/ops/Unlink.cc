// REMOVE and RMDIR: a name out of a directory, by one request to the master of the directory's
// container. Both answer with the directory's wcc and drop what the lookup attribute caches
// hold for the name and refresh the directory's record. They differ where the file server
// refuses: REMOVE answers without wcc and leaves the caches alone; RMDIR answers with the
// response's wcc and drops the name's record.
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::As;

template <class Resp>
const AttrMsg* PostDir(const Resp& r) {
  return r.has_postparentattr() ? &r.postparentattr() : nullptr;
}

struct RemoveOp
    : ops::NamespaceOpBase<RemoveOp, RemoveRequestHandle, REMOVE3res, &NFS3Response::remove> {
  static constexpr ops::OpTexts kTexts{"Remove", "Unlink Response", UnlinkProc};

  static void Success(BaseHandle* bh) {
    auto* h = As<Handle>(bh);
    const NFSFileHandle* dir = &h->oncCtx->nfsHandle;
    R::Clear(h, NFS3_OK);
    ops::DirWccFrom(dir, h->resp, &R::Of(h).resok.dir_wcc);
    shareway_->RemoveCachedAttrInfo(dir, h->req.name().c_str(), nullptr);
    ops::RefreshDirAttr(dir, PostDir(h->resp));
    R::Send(h);
  }
  // A refusal carries no wcc and changes no cache.
  static void StatusReply(BaseHandle* bh, nfsstat3 status) { R::Fail(bh, status); }
};

struct RmdirOp
    : ops::NamespaceOpBase<RmdirOp, RmdirRequestHandle, RMDIR3res, &NFS3Response::rmdir> {
  static constexpr ops::OpTexts kTexts{"Rmdir", "Rmdir Response", RmdirProc};

  // Both arms carry the response's wcc; the name's record goes either way, the directory's
  // is refreshed only after a success.
  static void StatusReply(BaseHandle* bh, nfsstat3 status) {
    auto* h = As<Handle>(bh);
    const NFSFileHandle* dir = &h->oncCtx->nfsHandle;
    R::Clear(h, status);
    if (status == NFS3_OK) ops::RefreshDirAttr(dir, PostDir(h->resp));
    ops::DirWccFrom(dir, h->resp, &R::Of(h).resfail.dir_wcc);
    shareway_->RemoveCachedAttrInfo(dir, h->req.name().c_str(), nullptr);
    R::Send(h);
  }
  static void Success(BaseHandle* bh) { StatusReply(bh, NFS3_OK); }
};

}  // namespace

void Shareway::Remove(REMOVE3args* args, OncRpcContext* c) {
  auto* h = ops::StartOnDirAndName<RemoveOp>(args->object, c, "Remove", RemoveRequestProcId);
  if (h == nullptr) return;
  h->req.set_needrespattrs(true);
  NFSD_TRACE(Debug, c->peer_, "Remove: file=%s, parent= fs=%d.%d.%d.%d:%d", args->object.name,
             static_cast<int>(c->nfsHandle.flags), static_cast<int>(c->nfsHandle.clusterID),
             static_cast<int>(c->nfsHandle.cid), static_cast<int>(c->nfsHandle.cinum),
             static_cast<int>(c->nfsHandle.uniq));
  if (ops::RefuseChange(h, c->nfsHandle, args->object.name, RemoveOp::Call::Done)) return;
  RemoveOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

void Shareway::Rmdir(RMDIR3args* args, OncRpcContext* c) {
  auto* h = ops::StartOnDirAndName<RmdirOp>(args->object, c, "Rmdir", RmdirRequestProcId);
  if (h == nullptr) return;
  h->req.set_needrespattrs(true);
  // A directory of any name may go: only a directory the gateway answers for is refused.
  if (ops::RefuseChange(h, c->nfsHandle, nullptr, RmdirOp::Call::Done)) return;
  RmdirOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
