// Shareway: the NFS server of this process. One object (shareway_), built by
// RegisterNFSProgram and never freed, owns the NFS caches; the static functions are the ONC
// front's entry and release points and the build-variant answers.
//
// REQUIRES: everything but the signal handler runs on dispatch queue 3 (no locks).
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "fs/nfsd/DrCache.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/cache/AttrInfoCache.h"
#include "fs/nfsd/cache/CidBindingInfo.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileAttrCache.h"
#include "fs/nfsd/cache/GwBindingCache.h"
#include "fs/nfsd/cache/ReadAheadTracker.h"
#include "fs/nfsd/cache/RecyclePool.h"
#include "fs/nfsd/cache/TokenCache.h"
#include "fs/nfsd/cache/UidGidCache.h"
#include "fs/nfsd/cache/VolCache.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/proto/vesk.pb.h"
#include "fs/nfsd/xdr/nfs3_prot.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncRpcContext;
struct FidMapRequestHandle;
struct BaseHandle;
struct LookupReqBaseHandle;
struct ContainerLookupRequestHandle;
struct ContainerFailRequestHandle;
struct ServerKeyReqToVESKWA;
struct GetAttrForHandleWA;
struct LruWaitListWA;
struct RpcWorkArea;
struct GetFileAcesHandleWA;

class Shareway {
 public:
  static constexpr uint32_t DefaultCidCacheRefreshSecs = 3600;
  static constexpr uint32_t DefaultVolCacheRefreshSecs = 3600;
  // The "/qorv" root's fid: 2.2.2.
  static constexpr uint32_t SlashQorvRootFidPart = 2;

  // Builds the server object with every cache of this build, empty, and every record its
  // caches hand out made once; null when memory is short. The caller publishes it in shareway_.
  static Shareway* Create();
  // Frees the caches and every record they ever held (the server's object is never freed).
  ~Shareway();
  Shareway(const Shareway&) = delete;
  Shareway& operator=(const Shareway&) = delete;

  // ---- Build variant -------------------------------------------------------------------
  // This build is the client-host gateway: log and pid files named "tetherd", exports for
  // 127.0.0.1 only, client-mode security, registration as a client, no local shared memory.
  static constexpr bool IsTetherd() { return true; }
  static constexpr ServerKeyType GetKeyTypeForVeskBinding() { return ServerKey; }

  // ---- ONC front -----------------------------------------------------------------------
  // The intake of every ONC call (TCP: binding and context, client null, udpFD -1; UDP: the
  // caller's address and socket). msg stays valid until the call is replied or released.
  static void AllocOncContextAndCall(RpcBinding* binding, RpcCallContext* ctx, uint8_t* msg,
                                     uint32_t len, const struct sockaddr_in* client, int udpFD);
  // Decodes and dispatches the call held in the context (the pool's availability callback).
  static void OncAllocCallback(void* context, int err);
  // Drops one reference; at the last one the context goes back to its pool.
  static void FreeOncObject(OncRpcContext* c);
  // Logs the calls in progress, at most once every 300 seconds.
  static void LogInProgressOps();
  // Appends one entry per ONC call in progress, most recently started first: clientip
  // "a.b.c.d:port" (0.0.0.0:0 for a datagram call) and optype, the NFS name of the procedure
  // number (left unset outside 0..21).
  static void DumpInProgressOps(NFSDumpThreadInfoResponse* resp);

  // ---- Duplicate-request cache (drCache_) ------------------------------------------------
  // Asks the cache about a modifying call whose new response holds its key: the PopLRU
  // outcome (0: the call claimed an entry, kept in the context; *cached is a displaced
  // response to give back, or, for Entry_Filled, the cached one to resend).
  int CheckDRC(OncResponse* resp, OncResponse** cached, OncRpcContext* c, bool replace);
  // The call's reply has gone: its entry keeps the context's response.
  void PopulateDRC(OncRpcContext* c);
  // The call was given up: its entry is dropped (the response stays with the context).
  void AbandonDRC(OncRpcContext* c);

  // ---- Exports (ExportTable.cc) ------------------------------------------------------------
  // The export of a mount path whose rules admit the client, or null (traced).
  static Export* GetExport(const char* path, uint32_t client);
  // The export of an export id (a file handle's clusterID), or null.
  Export* GetExport(uint32_t exportId) const;
  // Store and remove by export id; each returns the export it replaced or removed.
  Export* AddVESKInfo(uint32_t exportId, Export* e);
  Export* RemoveVESKInfo(uint32_t exportId);
  static Export* GetQorvClusters();
  static VESKHolder* GetFirstClusterInfo();
  // The export id most recently mapped to a location-database node ((lowest address << 32) |
  // port), 0 if unknown; and every export id of the node, null if unknown.
  static uint32_t GetClusterID(uint64_t key);
  static const ExportIdList* GetClusterIDs(uint64_t key);
  // Reads the exports file and the cluster configuration file again and installs them; also
  // reads the server ticket entries again.
  static void RefreshExports();
  // True once when the exports file's modification time moved forward.
  static bool ExportFileIsModified();
  // Whether a call from a source port of 1024 or above may act on the object of fh: the
  // export's rule for the client has the option "insecure".
  bool UnreservedPortAllowed(const NFSFileHandle& fh, uint32_t client) const;

  // ---- MOUNT (MountProgram.cc) ------------------------------------------------------------
  // MNT of path: the result to reply with, or null when the call is answered (or will be)
  // by itself.
  static void* Mount(const char* path, OncRpcContext* c);
  // The "/qorv" root's cluster id: from the default cluster's name.
  void SetSlashQorvClusterId();
  // Fills a MNT3_OK result with the handle of fid under exportId (in the context) and the
  // flavour AUTH_UNIX, and prepares the reply. False when it could not be encoded.
  static bool PopulateMountResponse(const FidMsg& fid, uint32_t exportId, mountres3* result,
                                    OncRpcContext* c, uint8_t flags);
  // Records a successful MNT of dir in the mount list (one of the same host and directory is
  // replaced).
  static void AddMountEntry(const OncRpcContext* c, const char* dir);

  // ---- Management program (MgmtProgram.cc) -----------------------------------------------
  static void ServeRefresh(RpcBinding* binding, RpcCallContext* ctx, uint32_t msgLen, void* msg);
  static void DumpThreadInfo(RpcBinding* binding, RpcCallContext* ctx, uint32_t msgLen,
                             void* msg);
  static void NFSMgmtResponseSent(void* arg, int err);
  static void NFSDumpThreadInfoResponseSent(void* arg, int err);
  // Empties the group-list cache.
  void RefreshGidCache();
  // Refresh times from heartbeat replies (Registration.cc): 0 is ignored, an equal value
  // changes nothing, any other becomes the cache's stale time.
  void UpdateCidCacheRefreshSecs(uint32_t secs);
  void UpdateVolCacheRefreshSecs(uint32_t secs);

  // The handler of SIGHUP, SIGTERM, SIGINT and SIGQUIT: only records the request.
  static void NFSSigHandler(int signum, siginfo_t* info, void* data);
  static bool ExitRequested() { return exitSignalRecvd_.load(std::memory_order_relaxed); }

  // RPC servers of the process (N of start-up; 0 when the configuration asked for none).
  static int numRpcThreads_;

  // ---- Data-layout attributes (fileAttrCache_) -------------------------------------------
  // A regular file's complete record refreshes (or makes) its cached entry; a partial one
  // changes nothing. Then fAttr (when given) gets the cached layout with an empty ACE list, or
  // the record's own when nothing is cached. For the special attribute files (flags exactly
  // F_DfsAttrsFile or F_TierAttrsFile) fAttr gets the record's layout and fileAces; nothing
  // is cached. Any other object: nothing happens.
  void AddFileAttr(const NFSFileHandle* fh, const AttrMsg& attr, const FileACEs* fileAces,
                   FileAttr* fAttr);
  // The cached layout (with an empty ACE list) into fAttr when given; false when not cached.
  bool GetFileAttr(const NFSFileHandle* fh, FileAttr* fAttr);

  // ---- Chunk fids (fidCache_, fidMapReqCache_) -----------------------------------------
  // A page for chunkindex's ten-aligned range, every fid cleared, or one filled from a fid-map
  // reply for the range starting at bChunk; owned by the caller until AddFid takes it. Null
  // when memory is short.
  FidMap* CreateNewFidPage(int64_t chunkindex);
  FidMap* CreateNewFidPage(const GetFidMapResponse& reply, int64_t bChunk);
  // Gives a page the cache did not take back.
  void FreeFidPage(FidMap* page);
  // Stores the fid of one chunk of the file (a new holder when the file has no valid one).
  void InsertFid(const NFSFileHandle* fh, int64_t chunkindex, const FidMsg& fid);
  // Gives the cache a page of the file (a new holder when the file has no valid one).
  void AddFid(const NFSFileHandle* fh, FidMap* page);
  // The fid of a chunk when a held page covers it (its cid may be 0: no chunk there).
  bool GetFidMsg(const NFSFileHandle* fh, int64_t index, FidMsg* out);
  // Cuts [offset, offset + count) into at most nCinfos descriptions and fills each chunk's fid
  // from the cache; *nFound counts the descriptions whose fid is known. With dataInPrimaryFid
  // and offset below 64 KiB the first description is the primary fid's part (REQUIRES: the
  // range reaches beyond 64 KiB). A zero fid is FidEmpty for a read; a write looks on in newer
  // pages and may end FidNotSet. Returns the number of descriptions.
  int GetFids(const NFSFileHandle* fh, uint64_t offset, uint32_t count, uint64_t chunksize,
              ChunkInfo* cInfo, int nCinfos, uint8_t* nFound, bool dataInPrimaryFid, bool write);
  // The descriptions of a range that lies in the primary fid: the part below 64 KiB (with
  // dataInPrimaryFid) and the rest as one more; at most nCinfos.
  static int PopulatePrimaryFidChunkInfos(uint64_t offset, uint32_t count,
                                          bool dataInPrimaryFid, ChunkInfo* cInfo, int nCinfos);
  // Drops the file's holder and its pages.
  void RemoveFid(const NFSFileHandle* fh);
  // The file's next WRITE id (32 bits, wrapping), or 0 without a holder.
  uint32_t IncrementWriteReqId(const NFSFileHandle* fh);
  // Whether the WRITE reqId must push the file's modification time: always without a holder;
  // never when this or a later WRITE pushed, or a push was at most 2 seconds ago; else the push
  // is recorded and the answer is yes.
  bool NeedsMtimeUpdate(const NFSFileHandle* fh, uint32_t reqId);
  void SetTimeUpdatedWriteReqId(const NFSFileHandle* fh, uint32_t reqId);
  // The table's own copy of tmpl, with first as its first and only caller (first->fReq points
  // at the copy). False when memory is short (nothing added). REQUIRES: no equal request in
  // flight (GetFidMapReq first; fatal otherwise, its callers would never be answered).
  bool CopyAndAddReq(const FidMapReq& tmpl, FidMapRequestHandle* first);
  // The request in flight equal to tmpl, or null.
  FidMapReq* GetFidMapReq(const FidMapReq& tmpl);
  // Removes and frees the table's copy.
  void RemoveFidMapReq(FidMapReq* req);

  // ---- Lookup attributes (fhAttrCache_, fhNameAttrCache_, fhMtimeCache_) ----------------
  // Caches a listed child (not "." or ".."), with the listing caller's creds, unless the
  // server recorded a newer modification time for it. pAttr is not used.
  void CacheAttrInfo(const NFSFileHandle* parent, const AttrMsg* pAttr, const ReaddirEnt& ent,
                     const CredentialsMsg& creds);
  // The record of child (null: of parent and name), when valid and made for the same caller;
  // by handle also null while a modification-time record stands for it.
  AttrInfo* CheckAttrInfoCache(const NFSFileHandle* parent, const char* name,
                               const NFSFileHandle* child, const CredentialsMsg& creds);
  // New attributes of a child from an operation's reply (older than a recorded modification
  // time: ignored).
  void UpdateCachedAttr(const NFSFileHandle* child, const AttrMsg& attr);
  // Records the modification time the server pushed for child (only mtime is read).
  void CacheAttrMtime(const NFSFileHandle* child, const AttrMtime& mtime);
  // Drops the record of child (null: of parent and name) from both caches.
  void RemoveCachedAttrInfo(const NFSFileHandle* parent, const char* name,
                            const NFSFileHandle* child);

  // ---- Container-location cache (cache/CidBindingCache.cc) ------------------------------
  // The entry of the handle's container: for a snapshot container with a recorded read-write
  // container, that container's entry when it is cached; else the container's own. An expired
  // listed entry is a miss; a pinned one is always found.
  CidBindingInfo* GetCidBindingInfo(const NFSFileHandle* fh);
  // A new listed entry of (export, cid); what the cache hands back is destroyed.
  CidBindingInfo* CreateAndCacheCidBindingInfo(uint32_t cid, Export* e);
  // A new pinned entry, or null when every slot is pinned: then restartCb(cbarg, 0) runs once a
  // slot is unpinned (wa carries it).
  CidBindingInfo* CreateAndCacheCidBindingInfo(uint32_t cid, Export* e, CallbackFunc* restartCb,
                                               void* cbarg, LruWaitListWA* wa);
  // The pre-fill of a container the location database named on the way (the volume cache):
  // nothing when it is cached or every slot is pinned, else a listed entry set up from info.
  void CreateAndCacheCidBindingInfo(uint32_t cid, Export* e, const vesk::ContainerInfo& info,
                                    const char* clusterName);
  // Pin and unpin the entry a request carries (never one found again from a handle, which a
  // snapshot redirect may resolve to another entry). Unpinning wakes one caller waiting for a
  // slot.
  void RemoveCidBindingFromLru(CidBindingInfo* entry);
  void AddCidBindingInfoToLruHead(CidBindingInfo* entry);
  // Unpins the entry, takes it out of the cache and destroys it.
  void RemoveAndReleaseCidBindingInfo(CidBindingInfo* entry);
  // A request handle with its request filled: the lookup of cid, or the report that the
  // entry's master failed. The caller fills the rest of the handle.
  ContainerLookupRequestHandle* CreateContainerLookupReq(uint32_t cid);
  ContainerFailRequestHandle* CreateContainerFailureReq(CidBindingInfo* cbInfo,
                                                        uint32_t clusterID, uint32_t cid);
  // Schedules the handle's request: 3 s after the container's last request (200 ms for a
  // report in the same second), never later than retryTime ms when that is not 0.
  static void SendContainerMsgTimed(LookupReqBaseHandle* h, int err, uint32_t retryTime);
  // Timer callbacks that send the lookup (procedure 4) or the report (procedure 8).
  static void SendContainerLookupMsg(void* handle, int err);
  static void ReportContainerFailure(void* handle, int err);
  // The completion of either request: moves on to the next node, retries, or answers every
  // caller chained on the entry.
  static void ContainerRequestCallback(void* handle, int err);
  // The cluster's server ticket for the holder; cb(cbarg, result) runs before it returns.
  static int GetServerTicket(VESKHolder* holder, ServerKeyReqToVESKWA* wa, CallbackFunc* cb,
                             void* cbarg);
  static void GotServerTicket(void* handle, int err);
  // Fills the entry from a container record (servers in topology order, bindings to the master
  // and the first eligible replica) and returns the replica binding; *master (when given) gets
  // the master binding, null while the master counts as failed. useOldInfo keeps what the
  // entry has and returns its master binding. REQUIRES: a validated record (ValidRecord).
  RpcBinding* SetupBinding(VESKHolder* holder, CidBindingInfo* cbInfo,
                           const vesk::ContainerInfo* record, const char* clusterName,
                           RpcBinding** master, bool useOldInfo, bool reportResponse);
  // The binding of the next server after the current one that has not been cleared; null at
  // the end of the list (the index never wraps).
  RpcBinding* GetNextReplica(CidBindingInfo* cbInfo);
  // Answers a chain of callers with code; the entry goes when the chain's first handle carried
  // its request and no request is in flight any more (else it is unpinned once none is).
  void DispatchError(LookupReqBaseHandle* h, CidBindingInfo* cbInfo, int code);
  static void DispatchErrorCB(void* handle, int err);
  static const char* GetClusterNameForHandle(const LookupReqBaseHandle* h);
  // Re-points every entry's export after an exports refresh.
  void RepointCidBindings();
  // Whether a server id is among the recently failed servers.
  bool RecentlyFailed(uint64_t serverId);

  // ---- Binding acquisition and failover (cache/BindingAcquisition.cc) --------------------
  // Finds the file server for a call on fh's container, checks the export rule of the client,
  // fills cMsg (and squashes sMsg's owners) once, and calls cb(arg, 0) with bh->fsBinding set,
  // or cb(arg, code) with an internal code. cb runs exactly once, possibly before this returns.
  // fh must stay valid until cb has run.
  void GetBindingAndCall(NFSFileHandle* fh, CallbackFunc* cb, BaseHandle* bh, void* arg,
                         CredentialsMsg* cMsg, SetattrMsg* sMsg, uint32_t flags);
  void GetBindingAndCall(NFSFileHandle* fh, CallbackFunc* cb, BaseHandle* bh,
                         CredentialsMsg* cMsg, SetattrMsg* sMsg, uint32_t flags);
  // The restart of a call that waited for a free slot (its lookup handle as argument).
  static void GetBindingAndCall(void* handle, int err);
  // The export check of a call on the entry's container: 0, 90001 or 90002.
  int CheckExportsAndRootSquash(CidBindingInfo* cbInfo, uint32_t clusterID, CredentialsMsg* cMsg,
                                SetattrMsg* sMsg, BaseHandle* bh, bool write);
  // The rule part of that check for an export: the client's rule, read-only, credentials.
  int ApplyExportRule(const Export* e, CredentialsMsg* cMsg, SetattrMsg* sMsg, BaseHandle* bh,
                      bool write);
  int RefreshExportInfo(CidBindingInfo* cbInfo, uint32_t clusterID);
  // A squashed caller cannot give a file to another owner: set owners become uid and gid.
  static void SetUserGroupInfo(SetattrMsg* sMsg, uint32_t uid, uint32_t gid);
  // Whether the file server this call would use runs on this host.
  bool IsLocalBinding(const NFSFileHandle* fh, uint32_t flags);
  // Forgets a binding that failed; true when no replica after the current one remains.
  bool RemoveBinding(RpcBinding* b, const NFSFileHandle* fh, int retryStatus, bool master,
                     int err);
  // After a file-server error: forgets bh's binding and posts cb(arg, 0) (after 3 s for status
  // 119 from a master), so that the send step asks for a binding again. False only for a soft
  // caller whose last replica failed.
  bool TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb, bool hardMount,
                      void* arg, int retryStatus, bool master, int err);
  bool TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb, int err);
  bool TryNextReplica(NFSFileHandle* fh, BaseHandle* bh, CallbackFunc* cb, int retryStatus,
                      bool master, int err);
  // Marks a file server as failed for an hour and clears it from every cached container.
  void PurgeServerFromCidCache(uint64_t serverId);

  // ---- Volume cache (cache/VolCache.cc) --------------------------------------------------
  // Resolves a volume link: the mounted root's entry (fresh attributes; *retVEntry set) when
  // the cache can answer, else null, and then cb(VolLookupAnswer*, code) runs exactly once,
  // possibly before this returns. creds are the caller's request credentials (copied).
  static const ReaddirEnt* CheckAndSendVolumeLookup(BaseHandle* bh, const AttrMsg* attr,
                                                    const char* mntname, const char* volname,
                                                    CredentialsMsg* creds, CallbackFunc* cb,
                                                    const ReaddirEnt* dotDot, void* cEntry,
                                                    uint32_t clusterID, uint32_t cid,
                                                    uint8_t type, VolEntry** retVEntry);
  VolEntry* GetVolEntry(const VolKey& key);
  // A listed entry goes (freed); one whose lookup is in flight is only marked deleted.
  void RemoveVolEntry(const VolKey& key, bool unused);
  // The container is gone: the first entry mounted on it goes, and the root fids of the
  // exports on it are looked up again.
  void RemoveVolEntryForRootCid(uint32_t clusterId, uint32_t cid);
  // A new pinned entry, or null when every slot is pinned (restartCb(restartArg, 0) then runs
  // once one is unpinned).
  VolEntry* CreateAndAddVolEntry(const char* volname, const char* srcClusterName,
                                 uint32_t clusterID, bool mirror, uint64_t linkTime,
                                 CallbackFunc* restartCb, void* restartArg, LruWaitListWA* wa);
  // The holder's cluster root fid is known and younger than volCacheRefreshSecs_ (when not 0).
  static bool IsRootFidUsable(const VESKHolder* holder);
  // Whether a root lookup should ask for this client's topology: the holder has none, or it is
  // older than cidCacheRefreshSecs_ (when not 0).
  static bool ClientTopologyDue(const VESKHolder* holder);
  // A topology from the location database: refreshed now, kept when it differs.
  static void SetClientTopology(VESKHolder* holder, const std::string& topo);

  // ---- MNT path resolution (ops/MountWalk.cc) ---------------------------------------------
  // The MNT of a path inside a cluster: the root lookup, the root fid and the walk, answered
  // by itself.
  static void MountClusterPath(OncRpcContext* c, Export* e, bool subDirMount);
  // The cluster root for a directory-entry caller: dirEntCB(RootRequestHandle*, code) runs
  // later with the holder's rootFid_ filled on success; the handle goes after it returns.
  static void GetContainerRoot(BaseHandle* bh, Export* e, void* dirEntry, CallbackFunc* dirEntCB);

  // ---- LOOKUP, READDIR, READDIRPLUS (ops/Lookup.cc, ops/Readdir.cc) -----------------------
  static void Lookup(LOOKUP3args* args, OncRpcContext* c);
  static void ReadDir(READDIR3args* args, OncRpcContext* c);
  static void ReadDirPlus(READDIRPLUS3args* args, OncRpcContext* c);

  // ---- Snapshot container map (cache/SnapshotMap.cc) -----------------------------------
  // Snapshot container ids lie between the cluster defaults' bounds: exclusive at both ends
  // for the map, inclusive at the top for the volume id of a binding set-up.
  bool isSnapShot(uint32_t cid) const;
  bool IsSnapCid(uint32_t cid) const;
  void insertSnapMap(uint64_t clusterId, uint32_t snapCid, uint32_t rwCid);
  // The read-write container recorded for a snapshot container, 0 when none.
  uint32_t getRWCid(uint64_t clusterId, uint32_t cid);
  void removeSnapMap(uint64_t clusterId, uint32_t snapCid);

  // ---- Operation frame (ops/OperationFrame.cc, ops/Credentials.cc, ops/AttrConversion.cc) --
  static void PopulateFidMsg(FidMsg* fid, const NFSFileHandle* fh);
  // The caller's AUTH_UNIX identity: uid, groups by the 0, 1-15 and 16 rules, client address.
  void PopulateCredentials(CredentialsMsg* cMsg, OncRpcContext* c);
  static void PopulateCredentials(CredentialsMsg* cMsg, int uid, int gid, unsigned int clientIp);
  // The system's full group list of a user (owned by the caller), or null.
  static GidsListType* GetGroups(unsigned int uid);
  // The one map of errno values, cluster statuses and internal codes to NFS status values.
  static nfsstat3 MapErrorToNfsStat3(int code);
  void Populatefattr3(const NFSFileHandle* fh, const AttrMsg& attr, fattr3* out);
  void PopulateWccData(const NFSFileHandle* child, bool hasBefore, const AttrWeakMsg& before,
                       bool hasAfter, const AttrMsg& after, wcc_data* wcc,
                       const NFSFileHandle* parent);
  static void PopulateFileTimeMsg(const nfstime3* t, FileTimeMsg* out);
  // The other way: seconds and husec x 100000 nanoseconds (a husec of 10000 or more carries).
  static void PopulateNfsTime3(const FileTimeMsg& t, nfstime3* out);
  // Copies what the sattr3 sets; the number of attributes set.
  static uint8_t MapSattr3ToSetattrMsg(const sattr3* in, SetattrMsg* out, bool setSize);
  // The owner of a new object: the caller's ids where the sattr3 leaves them unset.
  static void SetUserGroupInfo(const sattr3* in, SetattrMsg* out, OncRpcContext* c);
  static const char* GetFileAceDesc(FSAccessType type);
  // The back-off factor of the nth retry: Fibonacci numbers 0, 1, 1, 2 ... 610, repeating.
  static uint64_t FibbonacciNum(unsigned short n);

  // ---- GETATTR, SETATTR, ACCESS (ops/Attributes.cc) ------------------------------------
  // The entries: each takes the call over and replies once.
  static void GetAttr(GETATTR3args* args, OncRpcContext* c);
  static void SetAttr(SETATTR3args* args, OncRpcContext* c);
  static void Access(ACCESS3args* args, OncRpcContext* c);

  // ---- READ (ops/Read.cc, ops/ReadData.cc) ---------------------------------------------
  // The entry: takes the call over and replies once, with the data as extra I/O vectors.
  static void ReadFile(READ3args* args, OncRpcContext* c);
  // An object's attributes into resp->attr: from the "/qorv" root, the lookup attribute cache
  // or a file-server getattr; cb(arg, 0) or cb(arg, code), possibly before this returns.
  void GetAttrForHandle(NFSFileHandle* fh, OncRpcContext* c, GetattrRequest* req,
                        GetattrResponse* resp, FileACEs* aces, RpcWorkArea* wa,
                        CallbackFunc* cb, void* arg, GetAttrForHandleWA* wa2);

  // ---- Tier-gateway binding (cache/GwBindingCache.cc) -----------------------------------
  // The tiering gateway of fh's volume: fills creds for the call (export rules) once, then
  // every output that is not null, then cb(cbarg, 0); or cb(cbarg, error) with the outputs
  // untouched, except *binding, which is null from the start. cb may run before this returns.
  // fh, bh, creds and w must live until cb has run.
  void GetGWInfo(NFSFileHandle* fh, BaseHandle* bh, CredentialsMsg* creds, RpcBinding** binding,
                 uint32_t* retVolId, bool* isEc, uint64_t* stripeDepth, CallbackFunc* cb,
                 void* cbarg, GetGatewayWA* w);

  // ---- Special attribute files (ops/AttrFiles.cc, ops/FileAces.cc) ------------------
  // The text of ".dfs_attributes" for fAttr into buf (at most len bytes, NUL-terminated when
  // len > 0): the comment, Compression and ChunkSize lines, then the ACE lines when the whole
  // text fits below len. Returns the whole text's length, written or not; *written (when
  // given) gets the bytes written. A len of 0 only measures.
  static size_t PopulateDirectoryAttributes(char* buf, size_t len, const FileAttr* fAttr,
                                            size_t* written = nullptr);
  // Parses a written ".dfs_attributes" text into sattr: the number of attribute lines, 0 for
  // comments only, -1 when any line is not valid (then nothing may be applied).
  static int ParseDfsAttributes(const char* data, size_t len, SetattrMsg* sattr);
  // The command and file name of a written ".tier_attributes" text; 0, or -1 when not valid.
  static int ParseTierBuffer(const char* data, size_t len, char* name, size_t nameLen,
                             kelvgateway::FidTransferOp* op);
  // The errno-style code of a tiering gateway's transfer status.
  static int ErrnoFromTierFileTransferStatus(int transferStatus);
  // A WRITE of a special attribute file (handle flags F_DfsAttrsFile or F_TierAttrsFile in
  // c->nfsHandle): the update of the directory's defaults or the tier command, then
  // done(arg, code) with 0 or a code whose MapErrorToNfsStat3 is the WRITE's status. The
  // bytes are copied; done may run before this returns.
  void WriteSpecialFile(OncRpcContext* c, const uint8_t* data, uint32_t len, CallbackFunc* done,
                        void* arg);
  // READ of ".dfs_attributes": the text's bytes [offset, offset + count), eof at its end.
  static void ReadDfsAttributes(uint64_t offset, uint32_t count, OncRpcContext* c);
  // The access-control entries of fh's directory (its "ace" attribute) into aces; cb(arg, 0)
  // or cb(arg, code). An absent attribute is no entries. The request goes through rpcWA,
  // which must be free until cb runs.
  void GetFileAces(NFSFileHandle* fh, OncRpcContext* c, FileACEs* aces, GetFileAcesHandleWA* wa,
                   RpcWorkArea* rpcWA, CallbackFunc* cb, void* arg);
  // GETATTR and ACCESS attributes of a special handle: a regular file of the text's length
  // with zero times; everything else stays the directory's.
  static void Changefattr3ForSpecialFiles(const NFSFileHandle& fh, const FileAttr& fAttr,
                                          fattr3* out);

  // ---- CREATE (ops/Create.cc) -----------------------------------------------------------
  static void Create(CREATE3args* args, OncRpcContext* c);

  // ---- WRITE and COMMIT (ops/Write.cc, ops/Commit.cc) -----------------------------------
  // WRITE takes the call over, reads the rest of its data from the connection and replies
  // once (FILE_SYNC with WriteVerfCookie_), or gives the call up without a reply when the data
  // cannot be read. COMMIT is answered by the gateway alone with the same verifier.
  static void Write(WRITE3args* args, OncRpcContext* c);
  static void Commit(COMMIT3args* args, OncRpcContext* c);
  // ---- Namespace operations (ops/MakeNode.cc, ops/Unlink.cc, ops/Rename.cc) -------------
  // MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR, RENAME and LINK: each one file-server request to
  // the master of the (first) handle's container; each takes the call over and replies once.
  static void Mkdir(MKDIR3args* args, OncRpcContext* c);
  static void Symlink(SYMLINK3args* args, OncRpcContext* c);
  static void Mknod(MKNOD3args* args, OncRpcContext* c);
  static void Remove(REMOVE3args* args, OncRpcContext* c);
  static void Rmdir(RMDIR3args* args, OncRpcContext* c);
  static void Rename(RENAME3args* args, OncRpcContext* c);
  static void Link(LINK3args* args, OncRpcContext* c);

  // ---- READLINK and FSSTAT (ops/Readlink.cc, ops/Fsstat.cc) -------------------------------
  static void Readlink(READLINK3args* args, OncRpcContext* c);
  // The space figures of the handle's volume, or its cluster's, from the location database.
  static void Fsstat(FSSTAT3args* args, OncRpcContext* c);

  // ---- Members, in the server object's order ---------------------------------------------
  uint32_t SlashQorvClusterId_ = 0;  // set once MOUNT is registered
  bool userMode = false;
  uint8_t WriteVerfCookie_[8] = {};  // time() at construction, host byte order
  snapRWMap* snapCidRwMap_ = nullptr;         // snapshot container -> read-write container
  NFSHandleBindingCache* cidBinding_ = nullptr;  // container -> its locations (owns entries)
  uint32_t cidCacheRefreshSecs_ = DefaultCidCacheRefreshSecs;
  RecentFailedServerCache* recentFailedServers_ = nullptr;
  VESKInfoCache* veskInfoCache_ = nullptr;  // export id -> export
  FileAttrCache* fileAttrCache_ = nullptr;
  FidCache* fidCache_ = nullptr;
  ReadAheadTracker* raTrackerCache_ = nullptr;  // tiered chunk -> its read-ahead tracker
  FidMapReqCache* fidMapReqCache_ = nullptr;
  uint32_t volCacheRefreshSecs_ = DefaultVolCacheRefreshSecs;
  VolCache* volCache_ = nullptr;  // volume -> its mounted root (owns entries)
  GwBinding* gwBindingCache_ = nullptr;  // (cluster, volume) -> its tiering gateway
  VcdTokenCache* vcdTokenCache_ = nullptr;  // (chunk, group, user) -> scan and tokens
  DrCache* drCache_ = nullptr;
  FHAttrCache* fhAttrCache_ = nullptr;
  FHNameAttrCache* fhNameAttrCache_ = nullptr;
  InvalidatedFHMtimeCache* fhMtimeCache_ = nullptr;
  UidGidCache* uidGidCache_ = nullptr;  // owns its lists
  QorvClusterDefaults* clusterDefs_ = nullptr;  // points at clDefsObj
  QorvClusterDefaults clDefsObj;
  AttrMsg slashQorvAttrs_;   // "/qorv": a directory, 0555, 2 links, built at construction
  FidMsg SlashQorvRootFid_;  // 2.2.2

 private:
  Shareway() = default;
  bool Build();

  FidMapHolder* NewHolder(const NFSFileHandle* fh, FidMap* page);
  void FreeHolder(FidMapHolder* h);
  FidMapHolder* ValidHolder(const NFSFileHandle* fh);
  void FreeAttrInfo(AttrInfo* a);
  // Drops an AttrMtime record for child when attributes with modification time t may enter
  // the caches; false when t is older than the recorded time.
  bool AdmitOverMtimeRecord(const NFSFileHandle* child, const FileTimeMsg& t);

  // The records the caches hand out, made once.
  RecyclePool<CachedFileAttr> fileAttrRecords_;
  RecyclePool<FidMapHolder> fidHolders_;
  RecyclePool<FidMap> fidPages_;
  RecyclePool<FidMapReq> fidMapReqs_;
  RecyclePool<AttrInfo> attrInfos_;
  RecyclePool<AttrMtime> attrMtimes_;
  RecyclePool<FailedServer> failedServers_;

  static std::atomic<bool> exitSignalRecvd_;
};
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");

// The server object, published by RegisterNFSProgram.
extern Shareway* shareway_;

}  // namespace qorv::fs
