// READLINK: the text of a symbolic link, read from any replica of its container. A table
// object, which listings and LOOKUP present as a link, gets a text the gateway makes itself
// ("qorv::table::" and its cid, cinum and uniq) after its attributes were fetched; no readlink
// request is sent for it. A text longer than an NFS path may be is refused.
#include <cstdio>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ops/NamespaceFrame.h"
#include "fs/proto/programs.h"

namespace qorv::fs {

namespace {

using ops::As;
using H = ReadlinkRequestHandle;
using Result = ops::Result<H, READLINK3res, &NFS3Response::readlink>;

constexpr size_t kMaxPathLen = 4096;  // the longest link text a reply carries

READLINK3res& Res(H* h) { return Result::Of(h); }
void ReadlinkReply(H* h) { Result::Send(h); }
// The status with no attributes and no text.
void ReadlinkFail(H* h, nfsstat3 status) { Result::Fail(h, status); }

// The attributes both arms carry at the same place, when there are any.
void SetLinkAttrs(H* h, const AttrMsg* attr) {
  post_op_attr& a = Res(h).resok.symlink_attributes;
  a.attributes_follow = attr != nullptr ? TRUE : FALSE;
  if (attr != nullptr) shareway_->Populatefattr3(&h->oncCtx->nfsHandle, *attr, &a.attributes);
}

// A success with the text (which stays valid until the reply is encoded).
void ReadlinkOk(H* h, const AttrMsg* attr, const char* text, size_t len) {
  if (len > kMaxPathLen) {
    NFSD_TRACE(Err, h->oncCtx->peer_, "Readlink: link text of %u bytes refused",
               static_cast<unsigned>(len));
    ReadlinkFail(h, NFS3ERR_NAMETOOLONG);
    return;
  }
  Res(h).status = NFS3_OK;
  SetLinkAttrs(h, attr);
  Res(h).resok.data = const_cast<char*>(text);
  ReadlinkReply(h);
}

// ---- A table object -------------------------------------------------------------------------

void TableGotAttrs(void* handle, int err) {
  auto* h = As<H>(handle);
  const NFSFileHandle& fh = h->oncCtx->nfsHandle;
  if (err != 0) {
    NFSD_TRACE(Err, h->oncCtx->peer_,
               "ReadlinkForQorvTable: failed to get attributes for fid %u.%u.%u, err %u", fh.cid,
               fh.cinum, fh.uniq, static_cast<unsigned>(err));
    ReadlinkFail(h, Shareway::MapErrorToNfsStat3(err));
    return;
  }
  const int n = snprintf(h->tableText, sizeof h->tableText, "qorv::table::%u.%u.%u", fh.cid,
                         fh.cinum, fh.uniq);
  ReadlinkOk(h, &h->attrResp.attr(), h->tableText, static_cast<size_t>(n));
}

void ReadlinkForQorvTable(H* h) {
  OncRpcContext* c = h->oncCtx;
  shareway_->GetAttrForHandle(&c->nfsHandle, c, &h->attrReq, &h->attrResp, &h->aces, &h->rpcWA,
                              TableGotAttrs, static_cast<BaseHandle*>(h), &h->attrWA);
}

// ---- A link of the file server ----------------------------------------------------------------

void ReadlinkResponseCallBack(void* handle, int err);

void SendReadlinkMsg(void* handle, int code) {
  // Any replica may answer.
  ops::SendHandleRequest<H>(handle, code, ReadlinkProc, 0, SendReadlinkMsg,
                            ReadlinkResponseCallBack);
}

void WarnNoAttr(H* h) {
  if (h->resp.has_attr()) return;
  NFSD_TRACE(Err, h->oncCtx->peer_,
             "Readlink Response: has_attr = false [nfsfh=%u.%u.%u.%u.%u] fs=%d.%d.%d.%d:%d",
             QORV_FH_ARGS(h->oncCtx->nfsHandle), QORV_PEER_ARGS(ops::PeerOf(h->fsBinding)));
}
const AttrMsg* AttrOf(H* h) { return h->resp.has_attr() ? &h->resp.attr() : nullptr; }

void LinkRead(BaseHandle* bh) {
  auto* h = As<H>(bh);
  WarnNoAttr(h);
  if (!h->resp.has_symname()) {
    NFSD_TRACE(Debug, h->oncCtx->peer_, "Readlink Response: has_symname = false");
    ReadlinkFail(h, NFS3ERR_INVAL);
    return;
  }
  ReadlinkOk(h, AttrOf(h), h->resp.symname().c_str(), h->resp.symname().size());
}

// The mapped status stands, with the attributes when they came.
void LinkRefused(BaseHandle* bh, nfsstat3 status) {
  auto* h = As<H>(bh);
  WarnNoAttr(h);
  Res(h).status = status;
  SetLinkAttrs(h, AttrOf(h));
  ReadlinkReply(h);
}

void ReadlinkResponseCallBack(void* handle, int err) {
  static const ops::NamespaceOp op{{"Readlink", "Readlink Response", ReadlinkProc, false, true},
                                   SendReadlinkMsg,
                                   LinkRead,
                                   LinkRefused,
                                   Result::Fail};
  auto* h = As<H>(handle);
  ops::NamespaceResponse(h, err, err == 0 ? h->resp.status() : 0, op);
}

}  // namespace

void Shareway::Readlink(READLINK3args* args, OncRpcContext* c) {
  auto* h = H::AllocObject(ReadlinkRequestProcId);
  h->oncCtx = c;
  if (!ops::TakeHandle(h, args->symlink, "Readlink", Result::Refuse)) return;
  if (c->nfsHandle.flags == F_QorvTable) {
    ReadlinkForQorvTable(h);
    return;
  }
  PopulateFidMsg(h->req.mutable_node(), &c->nfsHandle);
  h->req.set_needrespattrs(true);
  SendReadlinkMsg(static_cast<BaseHandle*>(h), 0);
}

}  // namespace qorv::fs
