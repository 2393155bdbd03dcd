// MKDIR, SYMLINK and MKNOD: a new object that is not a regular file, by one request to the
// master of the directory's container, answered like CREATE (the new handle, its attributes,
// the directory's wcc). MKDIR uses the newer mkdir procedure until a file server refuses it,
// then the older one, with the re-probe that SETATTR shares; MKNOD maps the NFS device types.
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::As;

// The three share everything but their request and their texts: Op is the operation itself
// (CRTP), for its texts.
template <class Op, class H, class Res, Res NFS3Response::*M>
struct MakeOp : ops::NamespaceOpBase<Op, H, Res, M> {
  using R = ops::Result<H, Res, M>;

  static void Success(BaseHandle* bh) {
    H* h = As<H>(bh);
    Res& res = R::Of(h);
    res.status = NFS3_OK;
    const AttrMsg* childAttr = h->resp.has_postchildattr() ? &h->resp.postchildattr() : nullptr;
    ops::FillCreatedFrom(h, Op::kTexts.name, h->resp, childAttr, &res.resok);
    R::Send(h);
  }
  static void StatusReply(BaseHandle* bh, nfsstat3 status) {
    H* h = As<H>(bh);
    R::Clear(h, status);
    ops::DirWccFrom(&h->oncCtx->nfsHandle, h->resp, &R::Of(h).resfail.dir_wcc);
    R::Send(h);
  }
};

// MKDIR chooses its procedure per export, and falls back to the older one on ENOSYS.
struct MkdirOp : MakeOp<MkdirOp, MkdirRequestHandle, MKDIR3res, &NFS3Response::mkdir> {
  static constexpr ops::OpTexts kTexts{"Mkdir", "MkdirResponseCallBack", 0};

  static bool Prepare(BaseHandle* bh, int code) {
    auto* h = As<MkdirRequestHandle>(bh);
    if (code != 0 || h->fsBinding == nullptr) return true;
    Export* e = shareway_->GetExport(h->oncCtx->nfsHandle.clusterID);
    if (e == nullptr) {
      MkdirOp::Call::Done(h, QORV_ERR_STALE);
      return false;
    }
    h->procId = ops::ChooseSUProc(e, MkdirSUProc, MkdirProc);
    return true;
  }
  static bool Intercept(BaseHandle* bh, int err) {
    auto* h = As<MkdirRequestHandle>(bh);
    return ops::FallBackToOlderProc(h, err, h->procId, MkdirSUProc, h->oncCtx->nfsHandle,
                                    kTexts.name, MkdirOp::Call::Send);
  }
};

struct SymlinkOp : MakeOp<SymlinkOp, SymlinkRequestHandle, SYMLINK3res, &NFS3Response::symlink> {
  static constexpr ops::OpTexts kTexts{"Symlink", "Symlink Response", SymlinkProc};
};

struct MknodOp : MakeOp<MknodOp, CreateDevRequestHandle, MKNOD3res, &NFS3Response::mknod> {
  static constexpr ops::OpTexts kTexts{"CreateDev", "CreateDev Response", CreateDevProc};
};

// The device kind of an NFS type, and the attributes that come with it; false for a type
// that is not a device, socket or pipe.
bool MapDeviceType(const mknoddata3& what, CreateDevRequest* req, const sattr3** attrs) {
  switch (what.type) {
    case NF3BLK:
    case NF3CHR:
      req->set_subtype(what.type == NF3BLK ? FSTDevBlock : FSTDevChar);
      req->set_major(static_cast<int32_t>(what.device.spec.specdata1));
      req->set_minor(static_cast<int32_t>(what.device.spec.specdata2));
      *attrs = &what.device.dev_attributes;
      return true;
    case NF3SOCK:
    case NF3FIFO:
      req->set_subtype(what.type == NF3SOCK ? FSTDevSocket : FSTDevPipe);
      *attrs = &what.pipe_attributes;
      return true;
    default:
      return false;
  }
}

// The new object's attributes: the call's, without a size for a directory or a link, and the
// caller as owner where the call sets none.
void FillSattr(const sattr3* in, bool setSize, SetattrMsg* out, OncRpcContext* c) {
  Shareway::MapSattr3ToSetattrMsg(in, out, setSize);
  Shareway::SetUserGroupInfo(in, out, c);
}

}  // namespace

void Shareway::Mkdir(MKDIR3args* args, OncRpcContext* c) {
  auto* h = ops::StartOnDirAndName<MkdirOp>(args->where, c, "Mkdir", MkdirRequestProcId);
  if (h == nullptr) return;
  h->req.set_needrespattrs(true);
  if (ops::RefuseChange(h, c->nfsHandle, args->where.name, MkdirOp::Call::Done)) return;
  FillSattr(&args->attributes, false, h->req.mutable_sattr(), c);
  MkdirOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

void Shareway::Symlink(SYMLINK3args* args, OncRpcContext* c) {
  auto* h = ops::StartOnDirAndName<SymlinkOp>(args->where, c, "Symlink", SymlinkRequestProcId);
  if (h == nullptr) return;
  if (args->symlink.symlink_data == nullptr) {
    NFSD_TRACE(Err, c->peer_, "Symlink: src or dest cannot be NULL");
    SymlinkOp::R::Refuse(h, NFS3ERR_INVAL);
    return;
  }
  h->req.set_symname(args->symlink.symlink_data);
  h->req.set_needrespattrs(true);
  if (ops::RefuseChange(h, c->nfsHandle, args->where.name, SymlinkOp::Call::Done)) return;
  FillSattr(&args->symlink.symlink_attributes, false, h->req.mutable_sattr(), c);
  SymlinkOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

void Shareway::Mknod(MKNOD3args* args, OncRpcContext* c) {
  auto* h = ops::StartOnDirAndName<MknodOp>(args->where, c, "Mknod", CreateDevRequestProcId);
  if (h == nullptr) return;
  const sattr3* attrs = nullptr;
  if (!MapDeviceType(args->what, &h->req, &attrs)) {
    NFSD_TRACE(Err, c->peer_, "Mknod: unknown device type");
    MknodOp::R::Refuse(h, NFS3ERR_INVAL);
    return;
  }
  // The reply carries the new object's attributes, so they are asked for.
  h->req.set_needrespattrs(true);
  if (ops::RefuseChange(h, c->nfsHandle, args->where.name, MknodOp::Call::Done)) return;
  FillSattr(attrs, true, h->req.mutable_sattr(), c);
  MknodOp::Call::Send(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
