// Typed request handles: the state of one piece of asynchronous NFS, MOUNT, registration or
// management work, kept in a slot of the shared pool requestHandles until the work ends. Each
// type holds the cluster request and response messages it sends and receives, the RPC work
// area of its outbound call and what its operation keeps until the completion. The union
// RequestHandle, the slot, is sized and aligned from every type.
//
// The operations that use a handle add their own working state to it.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/BaseHandle.h"
#include "fs/nfsd/HandlePool.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileAttrCache.h"
#include "fs/nfsd/cache/LruWaitList.h"
#include "fs/nfsd/xdr/mount3_prot.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/vesk.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncRpcContext;
struct OncResponse;
struct Export;
struct VESKHolder;
struct CidBindingInfo;

// ---- Nested records --------------------------------------------------------------------

// The access-control entries of a file, read as an extended attribute.
struct GetFileAcesHandleWA {
  GetXAttrRequest xattrReq;
  GetXAttrResponse xattrResp;
};

// The attribute fetch of one object (GetAttrForHandle): a head of its own (its binding,
// failover posts), the object, the caller's messages and its completion.
struct GetAttrForHandleWA : BaseHandle {
  NFSFileHandle* fh = nullptr;  // the caller's storage
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  GetattrRequest* req = nullptr;
  GetattrResponse* resp = nullptr;
  FileACEs* aces = nullptr;
  RpcWorkArea* wa = nullptr;
  GetFileAcesHandleWA acesWA;
};

// A LOOKUP that names a tier command: the caller's credentials and the tiering gateway's
// file-transfer call.
struct TierLookUpWA {
  CredentialsMsg creds;
  kelvgateway::FileTransferRequest ftReq;
  kelvgateway::FileTransferResponse ftResp;
};

// The request for a cluster's server key that precedes the first container lookup on a
// secure cluster.
struct ServerKeyReqToVESKWA {
  CredentialsMsg creds;
  GlobalDispatchWA gWA;
};

// ---- Abstract bases -------------------------------------------------------------------

// A chunk-fid fetch: the request in flight it belongs to, and the link of the callers waiting
// on an equal request.
struct FidMapRequestHandle : BaseHandle {
  FidMapReq* fReq = nullptr;
  FidMapRequestHandle* next = nullptr;
};

enum CacheUpdateRequest : uint8_t {
  LookupRequestType = 1,  // where a container lives
  ReportRequestType = 2,  // a file server failed for a container
};

// The two location-database container requests (procedures 4 and 8). The answers are read
// through the virtual operations, whatever the request was.
struct LookupReqBaseHandle {
  LruWaitListWA lruWaitListWA;  // first: waits for a slot of the container-location cache
  RpcWorkArea wa;
  uint16_t numIps = 0;
  uint32_t veskIPs[MaxVeskIps] = {};
  uint16_t veskPort = 0;
  uint8_t veskIdx = 0;   // address in use
  uint8_t numTried = 0;
  NFSFileHandle* fh = nullptr;  // the partial handle looked up
  uint8_t flags = 0;
  CredentialsMsg* cMsg = nullptr;
  SetattrMsg* sMsg = nullptr;
  uint8_t reqType = 0;   // CacheUpdateRequest
  Export* export_ = nullptr;
  void* arg = nullptr;
  BaseHandle* baseHandle = nullptr;
  CallbackFunc* callBack = nullptr;
  CidBindingInfo* cbInfo = nullptr;
  GlobalDispatchWA gWA;
  ServerKeyReqToVESKWA sKeyReqWa;
  LookupReqBaseHandle* next = nullptr;

  // Takes the holder's node idx: its addresses, their count and its port.
  void UseNode(const VESKHolder& holder, uint8_t idx);

  virtual ~LookupReqBaseHandle() = default;
  virtual int32_t status() const = 0;
  virtual bool has_container() const = 0;
  // REQUIRES (lookup): has_container(); an empty list is fatal.
  virtual const vesk::ContainerInfo& container() const = 0;
  // The source cluster the answer names, or null.
  virtual const char* srcClusterName() const = 0;
  virtual const char* type() const = 0;
};

// ---- The handle types -----------------------------------------------------------------

// A MNT, from the export's lookup until its reply has gone. It holds one reference on its
// export, dropped when the handle is freed.
struct ContainerRootLookupHandle : BaseHandle, PooledHandle<ContainerRootLookupHandle> {
  ~ContainerRootLookupHandle();
  RpcWorkArea rpcWA;
  vesk::ContainerRootLookupRequest req;
  vesk::ContainerRootLookupResponse resp;
  uint8_t numTried = 1;
  uint8_t veskIdx = 0;
  uint16_t numIps = 0;
  uint32_t veskIPs[MaxVeskIps] = {};
  uint16_t veskPort = 0;
  bool isSubDirMount = false;
  Export* export_ = nullptr;  // counted
  mountres3 result = {};      // the reply's result; its handle points into the context
};

struct PathWalkRequestHandle : BaseHandle, PooledHandle<PathWalkRequestHandle> {
  RpcWorkArea rpcWA;
  PathWalkRequest req;
  PathWalkResponse resp;
};

struct RootRequestHandle : BaseHandle, PooledHandle<RootRequestHandle> {
  RpcWorkArea rpcWA;
  GetRootRequest req;
  GetRootResponse resp;
  uint16_t numIps = 0;
  uint32_t ips[MaxVeskIps] = {};
  uint16_t port = 0;
};

struct GetAttrRequestHandle : BaseHandle, PooledHandle<GetAttrRequestHandle> {
  RpcWorkArea rpcWA;
  GetattrRequest req;
  GetattrResponse resp;
  FileACEs aces;
  GetAttrForHandleWA attrWA;
  GetFileAcesHandleWA acesWA;
};

struct AccessRequestHandle : BaseHandle, PooledHandle<AccessRequestHandle> {
  RpcWorkArea rpcWA;
  PermissionRequest req;
  PermissionResponse resp;
  FileACEs aces;
  uint32_t mask = 0;  // the ACCESS3 bits asked for
  GetFileAcesHandleWA acesWA;
};

struct LookupRequestHandle : BaseHandle, PooledHandle<LookupRequestHandle> {
  RpcWorkArea rpcWA;
  LookupRequest req;
  LookupResponse resp;
  TierLookUpWA tierWA;
};

struct SetAttrRequestHandle : BaseHandle, PooledHandle<SetAttrRequestHandle> {
  RpcWorkArea rpcWA;
  GetattrRequest guardReq;  // the guard's read of the current attributes
  GetattrResponse guardResp;
  SetattrRequest req;
  SetattrResponse resp;
  uint16_t setattrProcId = 0;  // 125, or the older 2
  nfstime3 guardTime = {};     // the guard's ctime
  sattr3 inSattr = {};         // the call's attributes
  bool guardCheck = false;
  uint8_t numSet = 0;          // attributes the request sets
};

struct ReadDirRequestHandle : BaseHandle, PooledHandle<ReadDirRequestHandle> {
  RpcWorkArea rpcWA;
  ReaddirRequest req;
  ReaddirResponse resp;
};

struct ReadDirPlusRequestHandle : BaseHandle, PooledHandle<ReadDirPlusRequestHandle> {
  RpcWorkArea rpcWA;
  ReaddirRequest req;
  ReaddirResponse resp;
};

struct ReadFileRequestHandle : BaseHandle, PooledHandle<ReadFileRequestHandle> {
  RpcWorkArea rpcWA;
  ReadFileRequest req;
  ReadFileResponse resp;
  CompressionWA compWA;
  FidMsg fid;
};

struct CreateFileRequestHandle : BaseHandle, PooledHandle<CreateFileRequestHandle> {
  RpcWorkArea rpcWA;
  CreateRequest req;
  CreateResponse resp;
  uint32_t cMode = 0;   // createmode3: UNCHECKED 0, GUARDED 1, EXCLUSIVE 2
  sattr3 inSattr = {};  // the call's attributes (UNCHECKED, GUARDED)
  // UNCHECKED on an existing name: the call's attributes applied to that file.
  SetattrRequest setReq;
  SetattrResponse setResp;
};

struct WriteFileRequestHandle : BaseHandle, PooledHandle<WriteFileRequestHandle> {
  RpcWorkArea rpcWA;
  WriteFileRequest req;
  WriteFileResponse resp;
  CompressionWA compWA;
};

struct CommitRequestHandle : BaseHandle, PooledHandle<CommitRequestHandle> {
  RpcWorkArea rpcWA;
  GetattrRequest req;
  GetattrResponse resp;
};

struct MkdirRequestHandle : BaseHandle, PooledHandle<MkdirRequestHandle> {
  RpcWorkArea rpcWA;
  MkdirRequest req;
  MkdirResponse resp;
};

struct RemoveRequestHandle : BaseHandle, PooledHandle<RemoveRequestHandle> {
  RpcWorkArea rpcWA;
  UnlinkRequest req;
  UnlinkResponse resp;
};

struct RmdirRequestHandle : BaseHandle, PooledHandle<RmdirRequestHandle> {
  RpcWorkArea rpcWA;
  RmdirRequest req;
  RmdirResponse resp;
};

struct RenameRequestHandle : BaseHandle, PooledHandle<RenameRequestHandle> {
  RpcWorkArea rpcWA;
  RenameRequest req;
  RenameResponse resp;
};

struct SymlinkRequestHandle : BaseHandle, PooledHandle<SymlinkRequestHandle> {
  RpcWorkArea rpcWA;
  SymlinkRequest req;
  SymlinkResponse resp;
};

struct ReadlinkRequestHandle : BaseHandle, PooledHandle<ReadlinkRequestHandle> {
  RpcWorkArea rpcWA;
  ReadlinkRequest req;
  ReadlinkResponse resp;
  GetattrRequest attrReq;
  GetattrResponse attrResp;
  FileACEs aces;
};

// The per-call state of one READ: up to three pieces.
struct ReadCommonHandle : BaseHandle, PooledHandle<ReadCommonHandle> {
  static constexpr int MaxPieces = 3;
  static constexpr int MaxOutIovs = 36;
  ChunkInfo chunks[MaxPieces];
  struct iovec outIov[MaxOutIovs] = {};
  FileAttr fAttr;
};

// The per-call state of one WRITE: up to three pieces.
struct WriteCommonHandle : BaseHandle, PooledHandle<WriteCommonHandle> {
  static constexpr int MaxPieces = 3;
  ChunkInfo chunks[MaxPieces];
  FileAttr fAttr;
  RpcWorkArea errWA;  // the reply of a failed WRITE
};

struct AllocateFidHandle : FidMapRequestHandle, PooledHandle<AllocateFidHandle> {
  RpcWorkArea rpcWA;
  AllocateFidRequest req;
  AllocateFidResponse resp;
};

struct GetFidMapRequestHandle : FidMapRequestHandle, PooledHandle<GetFidMapRequestHandle> {
  RpcWorkArea rpcWA;
  GetFidMapRequest req;
  GetFidMapResponse resp;
};

struct ContainerLookupRequestHandle : LookupReqBaseHandle,
                                      PooledHandle<ContainerLookupRequestHandle> {
  vesk::ContainerLookupRequest req;
  vesk::ContainerLookupResponse resp;

  int32_t status() const override;
  bool has_container() const override;
  const vesk::ContainerInfo& container() const override;
  const char* srcClusterName() const override;
  const char* type() const override;
};

struct ContainerFailRequestHandle : LookupReqBaseHandle, PooledHandle<ContainerFailRequestHandle> {
  vesk::ContainerOnFileServerFailRequest req;
  vesk::ContainerOnFileServerFailResponse resp;

  int32_t status() const override;
  bool has_container() const override;
  const vesk::ContainerInfo& container() const override;
  const char* srcClusterName() const override;
  const char* type() const override;
};

struct VolumeLookupRequestHandle : PooledHandle<VolumeLookupRequestHandle> {
  LruWaitListWA lruWaitListWA;  // first: waits for a slot of the volume cache
  RpcWorkArea rpcWA;
  vesk::ContainerRootLookupRequest req;
  vesk::ContainerRootLookupResponse resp;
};

// Carries a reply that the ONC front sends by itself: static results, error replies and
// duplicate-request resends.
struct TempHandle : BaseHandle, PooledHandle<TempHandle> {
  RpcWorkArea rpcWA;
  uint8_t proc = 0;
  struct iovec iov = {};
  OncResponse* nfsResp = nullptr;
};

struct NFSMonReqHandle : PooledHandle<NFSMonReqHandle> {
  RpcWorkArea rpcWA;
  NFSMonRequest req;
  NFSMonResponse resp;
  CallbackFunc* cb = nullptr;  // completion of the monitor call
  void* cbArg = nullptr;
};

struct NFSMgmtReqHandle : PooledHandle<NFSMgmtReqHandle> {
  RpcWorkArea rpcWA;
  NFSMgmtRequest req;
  NFSMgmtResponse resp;
};

struct FsstatRequestHandle : BaseHandle, PooledHandle<FsstatRequestHandle> {
  RpcWorkArea rpcWA;
  vesk::ClusterInfoRequest req;
  vesk::ClusterInfoResponse resp;
  vesk::VolumeLookupRequest volReq;
  vesk::VolumeLookupResponse volResp;
};

// Carries the release of a call given up without a reply.
struct ResFreeHandle : PooledHandle<ResFreeHandle> {
  RpcWorkArea rpcWA;
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
};

struct CreateDevRequestHandle : BaseHandle, PooledHandle<CreateDevRequestHandle> {
  RpcWorkArea rpcWA;
  CreateDevRequest req;
  CreateDevResponse resp;
};

struct HardLinkRequestHandle : BaseHandle, PooledHandle<HardLinkRequestHandle> {
  RpcWorkArea rpcWA;
  HardLinkRequest req;
  HardLinkResponse resp;
};

struct NFSDumpThreadInfoReqHandle : PooledHandle<NFSDumpThreadInfoReqHandle> {
  RpcWorkArea rpcWA;
  NFSDumpThreadInfoRequest req;
  NFSDumpThreadInfoResponse resp;
};

struct GetVcdTokenHandle : BaseHandle, PooledHandle<GetVcdTokenHandle> {
  FidMsg fid;
};

struct AdviseRequestHandle : BaseHandle, PooledHandle<AdviseRequestHandle> {
  RpcWorkArea rpcWA;
  AdviseFileRequest req;
  AdviseFileResponse resp;
};

// ---- The slot -------------------------------------------------------------------------

#define QORV_HANDLE_MEMBER(T, m) alignas(T) unsigned char m[sizeof(T)]
union RequestHandle {
  QORV_HANDLE_MEMBER(ContainerRootLookupHandle, containerRootLookup);
  QORV_HANDLE_MEMBER(PathWalkRequestHandle, pathWalk);
  QORV_HANDLE_MEMBER(RootRequestHandle, root);
  QORV_HANDLE_MEMBER(GetAttrRequestHandle, getAttr);
  QORV_HANDLE_MEMBER(AccessRequestHandle, access);
  QORV_HANDLE_MEMBER(LookupRequestHandle, lookup);
  QORV_HANDLE_MEMBER(SetAttrRequestHandle, setAttr);
  QORV_HANDLE_MEMBER(ReadDirRequestHandle, readDir);
  QORV_HANDLE_MEMBER(ReadDirPlusRequestHandle, readDirPlus);
  QORV_HANDLE_MEMBER(ReadFileRequestHandle, readFile);
  QORV_HANDLE_MEMBER(CreateFileRequestHandle, createFile);
  QORV_HANDLE_MEMBER(WriteFileRequestHandle, writeFile);
  QORV_HANDLE_MEMBER(CommitRequestHandle, commit);
  QORV_HANDLE_MEMBER(MkdirRequestHandle, mkdir);
  QORV_HANDLE_MEMBER(RemoveRequestHandle, remove);
  QORV_HANDLE_MEMBER(RmdirRequestHandle, rmdir);
  QORV_HANDLE_MEMBER(RenameRequestHandle, rename);
  QORV_HANDLE_MEMBER(SymlinkRequestHandle, symlink);
  QORV_HANDLE_MEMBER(ReadlinkRequestHandle, readlink);
  QORV_HANDLE_MEMBER(ReadCommonHandle, readCommon);
  QORV_HANDLE_MEMBER(WriteCommonHandle, writeCommon);
  QORV_HANDLE_MEMBER(AllocateFidHandle, allocateFid);
  QORV_HANDLE_MEMBER(GetFidMapRequestHandle, getFidMap);
  QORV_HANDLE_MEMBER(ContainerLookupRequestHandle, containerLookup);
  QORV_HANDLE_MEMBER(ContainerFailRequestHandle, containerFail);
  QORV_HANDLE_MEMBER(VolumeLookupRequestHandle, volumeLookup);
  QORV_HANDLE_MEMBER(TempHandle, temp);
  QORV_HANDLE_MEMBER(NFSMonReqHandle, nfsMon);
  QORV_HANDLE_MEMBER(NFSMgmtReqHandle, nfsMgmt);
  QORV_HANDLE_MEMBER(FsstatRequestHandle, fsstat);
  QORV_HANDLE_MEMBER(ResFreeHandle, resFree);
  QORV_HANDLE_MEMBER(CreateDevRequestHandle, createDev);
  QORV_HANDLE_MEMBER(HardLinkRequestHandle, hardLink);
  QORV_HANDLE_MEMBER(NFSDumpThreadInfoReqHandle, dumpThreadInfo);
  QORV_HANDLE_MEMBER(GetVcdTokenHandle, getVcdToken);
  QORV_HANDLE_MEMBER(AdviseRequestHandle, advise);
};
#undef QORV_HANDLE_MEMBER

extern HandlePool<RequestHandle> requestHandles;

// Drops a container request handle's export reference and frees it by its request type.
void FreeLookupHandle(LookupReqBaseHandle* h);

// Completion of RpcBinding::ReleaseResources for a dropped call: frees the handle.
void DoneFreeingResources(void* handle, int err);

}  // namespace qorv::fs
