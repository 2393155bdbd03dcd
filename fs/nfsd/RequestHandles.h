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
#include <string>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/BaseHandle.h"
#include "fs/nfsd/HandlePool.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileAttrCache.h"
#include "fs/nfsd/cache/GwBindingCache.h"
#include "fs/nfsd/cache/LruWaitList.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/ops/RWBuffers.h"
#include "fs/nfsd/ops/WriteEncoding.h"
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
struct ReadCommonHandle;
namespace tier {
struct TierRdWA;
}

// ---- Nested records --------------------------------------------------------------------

// The access-control entries of a directory, read as its extended attribute "ace": a head of
// its own (its binding, failover posts), the caller's messages and its completion.
struct GetFileAcesHandleWA : BaseHandle {
  GetXAttrRequest xattrReq;
  GetXAttrResponse xattrResp;
  NFSFileHandle* fh = nullptr;  // the caller's storage
  FileACEs* aces = nullptr;
  RpcWorkArea* wa = nullptr;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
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

// A tier command written to ".tier_attributes": the file-server lookup of the named file runs
// in the LookupRequestHandle that holds this; then the gateway of the directory's volume and
// its file-transfer call, and the WRITE's completion.
struct TierLookUpWA {
  CredentialsMsg creds;  // the caller's, for the gateway
  kelvgateway::FileTransferRequest ftReq;
  kelvgateway::FileTransferResponse ftResp;
  kelvgateway::FidTransferOp op = kelvgateway::OFFLOAD;
  NFSFileHandle specialFh = {};  // the ".tier_attributes" handle (the directory's fid)
  RpcBinding* gwBinding = nullptr;
  uint32_t volId = 0;
  GetGatewayWA gwWA;
  CallbackFunc* doneCb = nullptr;  // the WRITE's completion
  void* doneArg = nullptr;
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

// The root lookup of a cluster (location database procedure 5): for a MNT, from the export's
// lookup until its reply has gone or the root handle takes over; for a directory-entry caller
// (GetContainerRoot) until the root handle takes over. It holds one reference on its export,
// dropped when the handle is freed.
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
  // A directory-entry caller: its handle, its opaque entry (non-null) and its completion.
  BaseHandle* bh = nullptr;
  void* dirEntry = nullptr;
  CallbackFunc* dirEntCB = nullptr;
};

// The path walk of a MNT below a cluster's root (file-server procedure 18), until its reply.
// It holds no export reference: it keeps the export id.
struct PathWalkRequestHandle : BaseHandle, PooledHandle<PathWalkRequestHandle> {
  RpcWorkArea rpcWA;
  PathWalkRequest req;
  PathWalkResponse resp;
  std::string mntent_;  // the name of the volume link the walk stopped at
  std::string volname_;  // the volume it links
  NFSFileHandle rootHandle = {};  // the directory the walk starts from
  uint32_t clusterID = 0;         // the export id
  mountres3 result = {};
};

// The root fid of a cluster (file-server procedure 63), for a MNT or a directory-entry caller.
// It holds one reference on its export.
struct RootRequestHandle : BaseHandle, PooledHandle<RootRequestHandle> {
  ~RootRequestHandle();
  RpcWorkArea rpcWA;
  GetRootRequest req;
  GetRootResponse resp;
  uint16_t numIps = 0;
  uint32_t ips[MaxVeskIps] = {};
  uint16_t port = 0;
  bool isSubDirMount = false;
  Export* export_ = nullptr;  // counted
  mountres3 result = {};
  NFSFileHandle partialHandle = {};  // the root container's
  BaseHandle* bh = nullptr;
  void* dirEntry = nullptr;
  CallbackFunc* dirEntCB = nullptr;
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
  ~LookupRequestHandle();
  RpcWorkArea rpcWA;
  LookupRequest req;
  LookupResponse resp;
  TierLookUpWA tierWA;
  uint16_t numVolLookups = 0;  // volume lookups started and answered
  uint16_t numVolResps = 0;
  bool slashQorv = false;      // the lookup runs in "/qorv"
  NFSFileHandle savedParent = {};  // the "/qorv" handle of such a lookup
  Export* export_ = nullptr;   // the cluster's export of a "/qorv" lookup (counted)
  // The outcome of the volume lookup of a link: its code, and the mounted root.
  int volCode = 0;
  FidMsg volFid;
  AttrMsg volAttr;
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
  // A ".dfs_attributes" update carried for a WRITE: its completion (null for a SETATTR).
  CallbackFunc* doneCb = nullptr;
  void* doneArg = nullptr;
};

// READ of ".dfs_attributes": the directory's attributes and entries, the rendered text (owned)
// and the reply's vectors.
struct DfsReadRequestHandle : BaseHandle, PooledHandle<DfsReadRequestHandle> {
  ~DfsReadRequestHandle();
  RpcWorkArea rpcWA;
  GetattrRequest req;
  GetattrResponse resp;
  FileACEs aces;
  GetAttrForHandleWA attrWA;
  uint64_t offset = 0;
  uint32_t count = 0;
  char* text = nullptr;  // malloc'd
  struct iovec outIov[3] = {};
};

// READDIR and READDIRPLUS: the reply's entry chain is kept in the handle's own storage and
// released with it (ops/Readdir.cc).
struct ReadDirListing;
struct ReadDirRequestHandle : BaseHandle, PooledHandle<ReadDirRequestHandle> {
  ~ReadDirRequestHandle();
  RpcWorkArea rpcWA;
  ReaddirRequest req;
  ReaddirResponse resp;
  ReadDirListing* listing = nullptr;  // owned
  uint32_t clientCount = 0;           // the client's count (READDIRPLUS: maxcount)
  uint16_t numVolLookups = 0;
  uint16_t numVolResps = 0;
};

struct ReadDirPlusRequestHandle : BaseHandle, PooledHandle<ReadDirPlusRequestHandle> {
  ~ReadDirPlusRequestHandle();
  RpcWorkArea rpcWA;
  ReaddirRequest req;
  ReaddirResponse resp;
  ReadDirListing* listing = nullptr;  // owned
  uint32_t clientCount = 0;           // the client's count (READDIRPLUS: maxcount)
  uint16_t numVolLookups = 0;
  uint16_t numVolResps = 0;
};

// The messages of one READ piece, kept between calls (ops/Read.cc recycles them) so that a
// warm READ allocates nothing for them.
struct ReadPieceMsgs {
  ReadFileRequest req;
  ReadFileResponse resp;
};

// One piece of a READ: its file-server read, its data description and the records of its
// hand-overs (the bulk-data read, the worker jobs, the back-off timer, the pool queue).
struct ReadFileRequestHandle : BaseHandle, PooledHandle<ReadFileRequestHandle> {
  static constexpr int MaxCipherVecs = 2;  // the data buffer and the spill of IV and tag
  RpcWorkArea rpcWA;
  RpcWorkArea dataWA;                 // the bulk data of the reply
  ReadPieceMsgs* msgs = nullptr;      // req and resp
  CompressionWA compWA;
  PoolWaitWA bufWait;                 // waits at the data pool's bound
  ReadCommonHandle* common = nullptr;
  NFSFileHandle fileHandle{};         // the call's handle, or the chunk container's
  RWBuffers rwBuffers;
  struct iovec cvec[MaxCipherVecs] = {};
  uint8_t cipherIVSpill[32] = {};
  ReadWriteBuffer* cipherBuf = nullptr;
  uint8_t ncvecs = 0;
  uint8_t seqId = 0;                  // the piece's index in the READ
  uint8_t numRetriesOnCrcError = 0;
  uint8_t numRereadsOnBadData = 0;    // undelivered or undecipherable data
  uint8_t extraBuffers = 0;           // buffers beyond the receive buffer the last reply needed
  bool compressed = false;
  bool isEOF = false;
  uint16_t readProcId = 0;            // 122, or the older 22
  uint32_t numRetriesOnEmoved = 0;    // try-again-later answers
  uint32_t expectBytes = 0;           // bulk bytes the reply announced
  int decipherErr = 0;                // worker results, applied on queue 3
  int decompressErr = 0;
  int decompressIdx = -1;
  tier::TierRdWA* trWA = nullptr;     // the tiered read of the piece while one runs
  uint8_t tierRounds = 0;             // tiered reads that handed back a resident prefix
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

// One piece of a WRITE (ops/Write.cc): its file-server write, encoded once and sent as it is
// on every resend, and, on the last piece answered, the fix-up setattr and the reply.
struct WriteCommonHandle;
struct WriteFileRequestHandle : BaseHandle, PooledHandle<WriteFileRequestHandle> {
  RpcWorkArea rpcWA;
  WriteFileRequest req;
  WriteFileResponse resp;
  ops::WriteEncoding enc;             // the bytes on the wire and their buffers
  PoolWaitWA bufWait;                 // waits at the data pool's bound for the encoding's buffers
  WriteCommonHandle* common = nullptr;
  SetAttrRequestHandle* srh = nullptr;  // the fix-up setattr, while it runs
  NFSFileHandle fileHandle{};         // the call's handle, or the chunk container's
  uint16_t writeProcId = 0;           // 123, or the older 23
  uint8_t seqId = 0;                  // the piece's index in the WRITE
  bool encoded = false;               // the encoding is built (resends reuse it)
  uint32_t numRetriesOnEmoved = 0;    // try-again-later answers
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
  uint16_t procId = 0;  // the procedure of the last send: 124, or the older 12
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
  NFSFileHandle destDir = {};  // the target directory (the source one is the context's)
};

struct SymlinkRequestHandle : BaseHandle, PooledHandle<SymlinkRequestHandle> {
  RpcWorkArea rpcWA;
  SymlinkRequest req;
  SymlinkResponse resp;
};

struct ReadlinkRequestHandle : BaseHandle, PooledHandle<ReadlinkRequestHandle> {
  static constexpr int TableTextLen = 48;  // "qorv::table::" and three 10-digit numbers
  RpcWorkArea rpcWA;
  ReadlinkRequest req;
  ReadlinkResponse resp;
  // A table object: its attributes, and the link text the gateway makes for it.
  GetattrRequest attrReq;
  GetattrResponse attrResp;
  FileACEs aces;
  GetAttrForHandleWA attrWA;
  char tableText[TableTextLen] = {};
};

// The attribute reads of one READ (at the start, and for end of file), recycled like the
// piece messages.
struct ReadAttrMsgs {
  GetattrRequest req;
  GetattrResponse resp;
};

// The per-call state of one READ: up to three pieces.
struct ReadCommonHandle : BaseHandle, PooledHandle<ReadCommonHandle> {
  static constexpr int MaxPieces = 3;
  static constexpr int MaxOutIovs = 36;
  RpcWorkArea rpcWA;                  // the attribute reads and the reply
  ReadAttrMsgs* attr = nullptr;       // an attribute read in flight
  ReadFileRequestHandle* readHandle = nullptr;  // kept while the end-of-file getattr runs
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t readCount = 0;             // bytes gathered so far
  uint8_t numGetDataRecvd = 0;
  uint8_t iovOutLen = 0;
  uint8_t nFidsInCache = 0;
  uint8_t nFidsToWaitFor = 0;
  uint8_t numEstaleRetries = 0;
  bool needEstaleRetry = false;
  bool isEOF = false;
  uint8_t determineEOF = 0;           // ReadEofMode (ops/Read.cc)
  uint8_t nChunkInfos = 0;
  ChunkInfo chunks[MaxPieces];
  uint8_t seqIds[MaxPieces] = {};     // the fid-map request each piece waits for
  struct iovec outIov[MaxOutIovs] = {};
  FileAttr fAttr;
  RWBuffers rwBuffers[MaxPieces];     // each piece's buffers once gathered
};

// The per-call state of one WRITE: its data, up to three pieces (ops/Write.cc).
struct WriteCommonHandle : BaseHandle, PooledHandle<WriteCommonHandle> {
  static constexpr int MaxPieces = 3;
  RpcWorkArea rpcWA;          // the attribute getattr and the reply
  RpcWorkArea errWA;          // the data read from the connection and the early replies
  GetattrRequest attrReq;     // the attribute getattr, when the layout is not cached
  GetattrResponse attrResp;
  PoolWaitWA bufWait;         // waits at the data pool's bound for the receive buffers
  uint64_t offset = 0;
  uint64_t count = 0;
  uint64_t dataLength = 0;    // data_len
  uint32_t toRead = 0;        // bytes still in the connection, pad included
  uint32_t writtenCount = 0;  // the contiguous prefix of the pieces' counts
  uint8_t padLen = 0;
  uint8_t numResponses = 0;
  uint8_t primaryFidOnly = 0;
  uint8_t nFidsInCache = 0;
  uint8_t nFidsToWaitFor = 0;
  uint8_t nChunkInfos = 0;
  uint8_t numEstaleRetries = 0;
  bool writesPrimaryFid = false;      // the file server sets the primary's times itself
  bool setMtimeOnPrimaryFid = false;  // a piece landed in a chunk that is not the last filelet
  bool clearSetUidBits = false;
  bool needEstaleRetry = false;
  uint32_t writeReqId = 0;
  uint32_t curFileMode = 0;
  uint8_t drain[4] = {};      // the target of a drain: the runtime drops what does not fit
  struct iovec drainIov = {};
  WriteFileRequestHandle* lastPiece = nullptr;  // the piece that carries the reply
  ChunkInfo chunks[MaxPieces];
  ops::PieceSlice slices[MaxPieces];
  uint32_t pieceCount[MaxPieces] = {};  // the count each piece's reply gave
  RWBuffers rwBuffers;        // the received data, all in the first entry
  FileAttr fAttr;
};

// A chunk allocation (procedure 19), shared by every WRITE that needs the same chunk.
struct AllocateFidHandle : FidMapRequestHandle, PooledHandle<AllocateFidHandle> {
  RpcWorkArea rpcWA;
  AllocateFidRequest req;
  AllocateFidResponse resp;
  WriteCommonHandle* common = nullptr;  // the WRITE that waits on it
  NFSFileHandle fh{};                   // that WRITE's file
  uint8_t seqNum = 0;                   // its piece
};

struct GetFidMapRequestHandle : FidMapRequestHandle, PooledHandle<GetFidMapRequestHandle> {
  RpcWorkArea rpcWA;
  GetFidMapRequest req;
  GetFidMapResponse resp;
  ReadCommonHandle* common = nullptr;  // the READ that made it
  NFSFileHandle fh{};                  // the READ's file
  uint8_t seqNum = 0;                  // the first piece that asked
  int64_t chunkIndex = 0;              // the page's first chunk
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

struct VolEntry;
struct VolumeLookupRequestHandle;

// The cluster calls of one volume lookup carry the caller's context on a head of their own:
// the caller's binding and work record stay the caller's.
struct VolLookupCarrier : BaseHandle {
  VolumeLookupRequestHandle* owner = nullptr;
};

// One caller of a volume lookup (cache/VolCache.cc), from CheckAndSendVolumeLookup until its
// completion has run. It holds one reference on its export once it asks the location database.
struct VolumeLookupRequestHandle : PooledHandle<VolumeLookupRequestHandle> {
  ~VolumeLookupRequestHandle();
  LruWaitListWA lruWaitListWA;  // first: waits for a slot of the volume cache
  RpcWorkArea rpcWA;
  vesk::ContainerRootLookupRequest req;
  vesk::ContainerRootLookupResponse resp;
  bool vEntryOwner = false;  // this handle started the lookup
  uint8_t reqType = 0;
  uint32_t clusterID = 0;
  uint16_t numIps = 0;
  uint32_t veskIPs[MaxVeskIps] = {};
  uint16_t veskPort = 0;
  uint8_t veskIdx = 0;
  uint8_t numTried = 0;
  BaseHandle* bh = nullptr;  // the caller's request handle
  void* cEntry = nullptr;    // the caller's opaque pointer, returned untouched
  AttrMsg attr;              // the link's attributes
  std::string mntname;
  std::string volname;
  std::string srcClusterName;
  bool hasSrcCluster = false;
  ReaddirEnt dotDot;
  bool hasDotDot = false;
  uint32_t cid = 0;  // the container that holds the link
  Export* export_ = nullptr;  // counted
  VolEntry* vEntry = nullptr;
  CallbackFunc* cb = nullptr;
  NFSFileHandle nfshandle = {};  // container-level handle of the link's container
  CredentialsMsg cMsg;           // the caller's credentials
  VolumeLookupRequestHandle* next = nullptr;  // the next caller of the same entry
  GlobalDispatchWA gWA;
  // The root getattr, or the container binding the lookup waits for.
  VolLookupCarrier carrier;
  NFSFileHandle volFH = {};
  GetattrRequest getReq;
  GetattrResponse getResp;
  RpcWorkArea getWA;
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
  bool sendRespToVESK = false;  // failed virtual IPs of the reply ride the next heartbeat
};

struct NFSMgmtReqHandle : PooledHandle<NFSMgmtReqHandle> {
  RpcWorkArea rpcWA;
  NFSMgmtRequest req;
  NFSMgmtResponse resp;
};

// FSSTAT's location-database requests, sent to one node of the cluster at a time. It holds one
// reference on its export, dropped when the handle is freed.
struct FsstatRequestHandle : BaseHandle, PooledHandle<FsstatRequestHandle> {
  ~FsstatRequestHandle();
  RpcWorkArea rpcWA;
  vesk::ClusterInfoRequest req;
  vesk::ClusterInfoResponse resp;
  vesk::VolumeLookupRequest volReq;
  vesk::VolumeLookupResponse volResp;
  Export* export_ = nullptr;  // counted
  uint16_t numIps = 0;        // the node in use
  uint32_t veskIPs[MaxVeskIps] = {};
  uint16_t veskPort = 0;
  uint8_t veskIdx = 0;
  uint8_t numTried = 1;       // tries of both requests together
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
  NFSFileHandle destDir = {};  // the link directory (the file is the context's)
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
  QORV_HANDLE_MEMBER(DfsReadRequestHandle, dfsRead);
};
#undef QORV_HANDLE_MEMBER

extern HandlePool<RequestHandle> requestHandles;

// Drops a container request handle's export reference and frees it by its request type.
void FreeLookupHandle(LookupReqBaseHandle* h);

// Completion of RpcBinding::ReleaseResources for a dropped call: frees the handle.
void DoneFreeingResources(void* handle, int err);

}  // namespace qorv::fs
