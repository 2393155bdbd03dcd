// What the operations that change a directory share (CREATE, MKDIR, SYMLINK, MKNOD, REMOVE,
// RMDIR, RENAME, LINK): the result slot with its empty reply, the first checks of an entry,
// the changes the gateway refuses by itself, the creation reply, the directory's wcc and
// cached attributes, and the one way a file-server answer is sorted. READLINK and FSSTAT use
// the result slot and the first check of an entry too (READLINK also the sorting, as a read).
//
// REQUIRES: dispatch queue 3.
#pragma once

#include <cstring>

#include "fs/nfsd/ops/HandleReply.h"
#include "fs/nfsd/ops/OperationFrame.h"

namespace qorv::fs::ops {

// The result Res of handle type H, member M of the call's response object.
template <class H, class Res, Res NFS3Response::*M>
struct Result {
  static Res& Of(BaseHandle* h) { return ResultOf(h).*M; }
  // Every optional part absent (all of them are flags that read 0), and the status.
  static void Clear(BaseHandle* h, nfsstat3 status) {
    Res& r = Of(h);
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.status = status;
  }
  static void Send(BaseHandle* bh) {
    H* h = As<H>(bh);
    Reply(h, &Of(h), &h->rpcWA, ReplySent<H>);
  }
  static void SendCB(void* bh, int) { Send(static_cast<BaseHandle*>(bh)); }
  // The error reply: the status, nothing else.
  static void Fail(BaseHandle* h, nfsstat3 status) {
    Clear(h, status);
    Send(h);
  }
  // The same decided inside an entry: sent after the entry has returned.
  static void Refuse(BaseHandle* h, nfsstat3 status) {
    Clear(h, status);
    Post(h, SendCB, 0);
  }
};

// The send step of a handle whose request (req, with its creds and, when it has one, its
// sattr) and response (resp) go to a file server of the context's handle's container, with
// the binding flags given.
template <class H>
void SendHandleRequest(void* handle, int code, uint16_t proc, uint32_t flags, CallbackFunc* self,
                       CallbackFunc* respCb) {
  H* h = As<H>(handle);
  SetattrMsg* sMsg = nullptr;
  if constexpr (requires { h->req.mutable_sattr(); }) sMsg = h->req.mutable_sattr();
  SendStep(h, code, &h->oncCtx->nfsHandle, self, respCb, proc, &h->req, &h->resp, &h->rpcWA,
           flags, sMsg);
}

// The first step of an entry: the call's handle decodes into the context. False when it does
// not: the call is then answered NFS3ERR_BADHANDLE through refuse (a Result's Refuse), after
// the trace line "<op>: Bad file handle".
bool TakeHandle(BaseHandle* h, const nfs_fh3& wire, const char* op,
                void (*refuse)(BaseHandle*, nfsstat3));

// The names of the special attribute files: never made, removed or renamed through NFS.
bool IsSpecialName(const char* name);
// A handle the gateway answers for (the "/qorv" root, a special attribute file): never the
// directory of a change nor the object of a link.
bool IsGatewayObject(const NFSFileHandle& fh);

// The first steps of an entry on (directory, name): the directory decodes into the context and
// the name is there. False when they fail: the call is then answered with NFS3ERR_BADHANDLE
// or NFS3ERR_INVAL through refuse (a Result's Refuse), after op's trace line.
bool TakeDirAndName(BaseHandle* h, const diropargs3& where, const char* op,
                    void (*refuse)(BaseHandle*, nfsstat3));

// The first steps of an entry on two handles (RENAME, LINK): the first decodes into the
// context, the second into target; neither is the gateway's own (NFS3ERR_PERM) and the second
// lies in the first one's export (NFS3ERR_XDEV). NFS3_OK, or the status to refuse the call with.
nfsstat3 TakeTwoHandles(OncRpcContext* c, const nfs_fh3& first, const nfs_fh3& second,
                        NFSFileHandle* target, const char* badFirstLine, const char* badSecondLine);

// Refuses a change the gateway does not let through: true when it posted respCb(h, 90003),
// which answers NFS3ERR_PERM, because dir is a gateway object or name (when given) is special.
bool RefuseChange(BaseHandle* h, const NFSFileHandle& dir, const char* name, CallbackFunc* respCb);

// The directory's cached attributes after a change: the reply's after attributes, or none.
void RefreshDirAttr(const NFSFileHandle* dir, const AttrMsg* post);

// A wcc from a file-server response's parent attributes (each when present).
template <class Resp>
void DirWccFrom(const NFSFileHandle* dir, const Resp& r, wcc_data* wcc) {
  shareway_->PopulateWccData(dir, r.has_preparentattr(), r.preparentattr(), r.has_postparentattr(),
                             r.postparentattr(), wcc, nullptr);
}

// The success arm of a creation: the new handle (kept in the context's response, so that a
// cached reply stays whole), its attributes (childAttr, when given), the directory's wcc and
// cached attributes. op names the trace lines ("Mkdir" gives "Mkdir Response: ..."). Returns
// the new handle (cleared when the response named none).
struct CreatedParts {
  const FidMsg* child = nullptr;
  const AttrMsg* childAttr = nullptr;
  const AttrWeakMsg* preDir = nullptr;
  const AttrMsg* postDir = nullptr;
};
NFSFileHandle* FillCreated(BaseHandle* h, const char* op, const CreatedParts& parts,
                           post_op_fh3* obj, post_op_attr* objAttr, wcc_data* dirWcc);

template <class Resp, class ResOk>
NFSFileHandle* FillCreatedFrom(BaseHandle* h, const char* op, const Resp& r,
                               const AttrMsg* childAttr, ResOk* ok) {
  CreatedParts p;
  p.child = r.has_child() ? &r.child() : nullptr;
  p.childAttr = childAttr;
  p.preDir = r.has_preparentattr() ? &r.preparentattr() : nullptr;
  p.postDir = r.has_postparentattr() ? &r.postparentattr() : nullptr;
  return FillCreated(h, op, p, &ok->obj, &ok->obj_attributes, &ok->dir_wcc);
}

// The constants of one operation.
struct OpTexts {
  const char* name;           // "Rename": the ERROR line "Rename Response: %s, err=..."
  const char* statusLine;     // the DEBUG line of a mapped status: "<statusLine>: status=%d"
  uint16_t proc = 0;          // the file-server procedure (0: chosen per call)
  bool noSysIsFinal = false;  // ENOSYS (38) answers NFS3ERR_IO instead of failing over
  bool anyReplica = false;    // a read: any replica, and status 3 is an answer
};

// What one operation gives the shared sorting of its file-server answers.
struct NamespaceOp {
  OpTexts texts;
  CallbackFunc* send;  // the send step that failover runs again
  void (*success)(BaseHandle*);
  void (*statusReply)(BaseHandle*, nfsstat3);  // a file-server status, mapped
  void (*fail)(BaseHandle*, nfsstat3);         // the reply with every optional part absent
};

// The response callback's common part, for the call on the context's handle: status 0
// succeeds; a status other than 19 and 119 (and 3, for a change) is mapped; an internal code
// is answered; the rest fails over (a change: to the master found again).
void NamespaceResponse(BaseHandle* h, int err, int status, const NamespaceOp& op);

// Hooks of a namespace operation that it may leave as they are.
struct NamespaceHooks {
  // Before a send (code as the send step got it); false when it answered the call itself.
  static bool Prepare(BaseHandle*, int) { return true; }
  // Before the answer is sorted; true when it took the answer over.
  static bool Intercept(BaseHandle*, int) { return false; }
};

// The send step and the response callback of operation T on handle H, to the master of the
// context's handle. T gives kTexts (a proc of 0: the handle's procId, set by Prepare), Success,
// StatusReply and Fail, and the hooks.
template <class H, class T>
struct NamespaceCall {
  static void Send(void* handle, int code) {
    H* h = As<H>(handle);
    if (!T::Prepare(h, code)) return;
    uint16_t proc = T::kTexts.proc;
    if constexpr (T::kTexts.proc == 0) proc = h->procId;
    SendHandleRequest<H>(h, code, proc, BindMaster, Send, Done);
  }
  static void Done(void* handle, int err) {
    H* h = As<H>(handle);
    if (T::Intercept(h, err)) return;
    NamespaceResponse(h, err, err == 0 ? h->resp.status() : 0, Op());
  }
  static const NamespaceOp& Op() {
    static const NamespaceOp op{T::kTexts, Send, T::Success, T::StatusReply, T::Fail};
    return op;
  }
};

// The base of an operation Op (CRTP) on handle H with result Res, member M of the response
// object: its result, its call, and the error reply.
template <class Op, class H, class Res, Res NFS3Response::*M>
struct NamespaceOpBase : NamespaceHooks {
  using Handle = H;
  using R = Result<H, Res, M>;
  using Call = NamespaceCall<H, Op>;
  static void Fail(BaseHandle* bh, nfsstat3 status) { R::Fail(bh, status); }
};

// The handle of an entry on (directory, name), taken with tag, with its request's parent and
// name set; null when the call was refused by TakeDirAndName.
template <class Op>
typename Op::Handle* StartOnDirAndName(const diropargs3& where, OncRpcContext* c, const char* op,
                                       int tag) {
  auto* h = Op::Handle::AllocObject(tag);
  h->oncCtx = c;
  if (!TakeDirAndName(h, where, op, Op::R::Refuse)) return nullptr;
  Shareway::PopulateFidMsg(h->req.mutable_parent(), &c->nfsHandle);
  h->req.set_name(where.name);
  return h;
}

}  // namespace qorv::fs::ops
