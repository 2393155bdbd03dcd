// RENAME and LINK: the two operations on two handles. The request goes to the master of the
// first handle's container (the source directory, the file); the second (the target
// directory) is kept in the request handle so that it outlives failover and serves the cache
// updates. A target that the gateway answers for is refused with NFS3ERR_PERM and one of
// another export with NFS3ERR_XDEV; LINK also refuses another container with NFS3ERR_XDEV
// before the cluster is asked. Both answer with the wcc of the directories involved (LINK
// also with the file's attributes) and drop the lookup attribute records the change makes
// wrong.
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::As;

// The wcc of a directory the response names.
void WccOf(const NFSFileHandle* dir, bool hasPre, const AttrWeakMsg& pre, bool hasPost,
           const AttrMsg& post, wcc_data* wcc) {
  shareway_->PopulateWccData(dir, hasPre, pre, hasPost, post, wcc, nullptr);
}

struct RenameOp
    : ops::NamespaceOpBase<RenameOp, RenameRequestHandle, RENAME3res, &NFS3Response::rename> {
  static constexpr ops::OpTexts kTexts{"Rename", "Rename Response", RenameProc};

  // Both arms have the same layout: the two wcc from the response.
  static void StatusReply(BaseHandle* bh, nfsstat3 status) {
    auto* h = As<Handle>(bh);
    const RenameResponse& r = h->resp;
    R::Clear(h, status);
    RENAME3resok& ok = R::Of(h).resok;
    WccOf(&h->oncCtx->nfsHandle, r.has_presrcparentattr(), r.presrcparentattr(),
          r.has_postsrcparentattr(), r.postsrcparentattr(), &ok.fromdir_wcc);
    WccOf(&h->destDir, r.has_predstparentattr(), r.predstparentattr(), r.has_postdstparentattr(),
          r.postdstparentattr(), &ok.todir_wcc);
    R::Send(h);
  }
  // Both names' records, then both directories'.
  static void Success(BaseHandle* bh) {
    auto* h = As<Handle>(bh);
    const NFSFileHandle* from = &h->oncCtx->nfsHandle;
    shareway_->RemoveCachedAttrInfo(from, h->req.srcname().c_str(), nullptr);
    shareway_->RemoveCachedAttrInfo(&h->destDir, h->req.dstname().c_str(), nullptr);
    shareway_->RemoveCachedAttrInfo(nullptr, nullptr, from);
    shareway_->RemoveCachedAttrInfo(nullptr, nullptr, &h->destDir);
    StatusReply(h, NFS3_OK);
  }
};

struct LinkOp : ops::NamespaceOpBase<LinkOp, HardLinkRequestHandle, LINK3res, &NFS3Response::link> {
  // ENOSYS: a file server that does not know the procedure; no replica knows it better.
  static constexpr ops::OpTexts kTexts{"Link", "Link Response", HardLinkProc, true};

  static void StatusReply(BaseHandle* bh, nfsstat3 status) {
    auto* h = As<Handle>(bh);
    const HardLinkResponse& r = h->resp;
    R::Clear(h, status);
    LINK3resok& ok = R::Of(h).resok;
    WccOf(&h->destDir, r.has_pretargetdirattr(), r.pretargetdirattr(), r.has_posttargetdirattr(),
          r.posttargetdirattr(), &ok.linkdir_wcc);
    if (r.has_postsourceattr()) {
      ok.file_attributes.attributes_follow = TRUE;
      shareway_->Populatefattr3(&h->oncCtx->nfsHandle, r.postsourceattr(),
                                &ok.file_attributes.attributes);
    }
    R::Send(h);
  }
  static void Success(BaseHandle* bh) {
    auto* h = As<Handle>(bh);
    const HardLinkResponse& r = h->resp;
    ops::RefreshDirAttr(&h->destDir, r.has_posttargetdirattr() ? &r.posttargetdirattr() : nullptr);
    // The file's link count changed.
    shareway_->RemoveCachedAttrInfo(nullptr, nullptr, &h->oncCtx->nfsHandle);
    StatusReply(h, NFS3_OK);
  }
};

}  // namespace

void Shareway::Rename(RENAME3args* args, OncRpcContext* c) {
  auto* h = RenameRequestHandle::AllocObject(RenameRequestProcId);
  h->oncCtx = c;
  nfsstat3 refused =
      ops::TakeTwoHandles(c, args->from.dir, args->to.dir, &h->destDir,
                          "Rename: Bad src file handle", "Rename: Bad dest file handle");
  if (refused == NFS3_OK && (args->from.name == nullptr || args->to.name == nullptr)) {
    NFSD_TRACE(Err, c->peer_, "Rename: src or dest cannot be NULL");
    refused = NFS3ERR_INVAL;
  }
  if (refused != NFS3_OK) {
    RenameOp::R::Refuse(h, refused);
    return;
  }
  PopulateFidMsg(h->req.mutable_srcparent(), &c->nfsHandle);
  h->req.set_srcname(args->from.name);
  PopulateFidMsg(h->req.mutable_dstparent(), &h->destDir);
  h->req.set_dstname(args->to.name);
  h->req.set_needrespattrs(true);
  // A special name on either side is refused.
  const char* name = ops::IsSpecialName(args->to.name) ? args->to.name : args->from.name;
  if (ops::RefuseChange(h, c->nfsHandle, name, RenameOp::Call::Done)) return;
  NFSD_TRACE(Debug, c->peer_, "Rename: src=%s, dest=%s", args->from.name, args->to.name);
  RenameOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

void Shareway::Link(LINK3args* args, OncRpcContext* c) {
  auto* h = HardLinkRequestHandle::AllocObject(HardLinkRequestProcId);
  h->oncCtx = c;
  nfsstat3 refused =
      ops::TakeTwoHandles(c, args->file, args->link.dir, &h->destDir,
                          "link: Bad source file handle", "link: Bad dest dir handle");
  if (refused == NFS3_OK && args->link.name == nullptr) {
    NFSD_TRACE(Err, c->peer_, "Link: dest dir name cannot be NULL");
    refused = NFS3ERR_INVAL;
  }
  if (refused == NFS3_OK && h->destDir.cid != c->nfsHandle.cid) {
    NFSD_TRACE(Err, c->peer_,
               "Link: Cross-Cluster/Cross-Volume hardlinks are not supported "
               "[nfsfh=%u.%u.%u.%u.%u]",
               QORV_FH_ARGS(c->nfsHandle));
    refused = NFS3ERR_XDEV;
  }
  if (refused != NFS3_OK) {
    LinkOp::R::Refuse(h, refused);
    return;
  }
  PopulateFidMsg(h->req.mutable_sourcefid(), &c->nfsHandle);
  PopulateFidMsg(h->req.mutable_targetdirfid(), &h->destDir);
  h->req.set_linkname(args->link.name);
  h->req.set_needrespattrs(true);
  if (ops::RefuseChange(h, c->nfsHandle, args->link.name, LinkOp::Call::Done)) return;
  NFSD_TRACE(Debug, c->peer_, "Hardlink: link name=%s", args->link.name);
  LinkOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
