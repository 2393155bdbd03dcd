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
#include "fs/nfsd/cache/AttrInfoCache.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileAttrCache.h"
#include "fs/nfsd/cache/RecyclePool.h"
#include "fs/nfsd/cache/UidGidCache.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/security.pb.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncRpcContext;
struct FidMapRequestHandle;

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

  // ---- Management program (MgmtProgram.cc) -----------------------------------------------
  static void ServeRefresh(RpcBinding* binding, RpcCallContext* ctx, uint32_t msgLen, void* msg);
  static void DumpThreadInfo(RpcBinding* binding, RpcCallContext* ctx, uint32_t msgLen,
                             void* msg);
  static void NFSMgmtResponseSent(void* arg, int err);
  static void NFSDumpThreadInfoResponseSent(void* arg, int err);
  // Empties the group-list cache.
  void RefreshGidCache();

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

  // ---- Members, in the server object's order ---------------------------------------------
  uint32_t SlashQorvClusterId_ = 0;  // set once MOUNT is registered
  bool userMode = false;
  uint8_t WriteVerfCookie_[8] = {};  // time() at construction, host byte order
  // The snapshot container map comes with the snapshot redirects, the container-location
  // cache (cidBinding_) with the binding acquisition.
  uint32_t cidCacheRefreshSecs_ = DefaultCidCacheRefreshSecs;
  // recentFailedServers_ comes with replica failover.
  VESKInfoCache* veskInfoCache_ = nullptr;  // export id -> export
  FileAttrCache* fileAttrCache_ = nullptr;
  FidCache* fidCache_ = nullptr;
  // raTrackerCache_ comes with read-ahead.
  FidMapReqCache* fidMapReqCache_ = nullptr;
  uint32_t volCacheRefreshSecs_ = DefaultVolCacheRefreshSecs;
  // volCache_, gwBindingCache_ and vcdTokenCache_ come with the volume cache and the tiered
  // reads.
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

  static std::atomic<bool> exitSignalRecvd_;
};
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");

// The server object, published by RegisterNFSProgram.
extern Shareway* shareway_;

}  // namespace qorv::fs
