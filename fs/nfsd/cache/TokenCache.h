// The tier-token cache (Shareway::vcdTokenCache_): per chunk, 64-cluster group and user, the
// scan of the group's clusters with the tiering gateway's locations and access tokens of its
// purged clusters, kept 300 seconds. A tiered read inside a cached group sends neither a scan
// nor a gateway request; a READ whose clusters the cache shows purged skips the file server.
//
// Fills run detached from the NFS call that asked for them (the reads that follow find the
// entry or miss); each fill and each advice it sends holds one reference on the call's ONC
// context until it ends. The cluster requests of a fill (scan, locations, advice) are made by
// the tiered read through TierFillOps.
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/FileOffset.h"
#include "fs/nfsd/cache/HashTable.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"

namespace qorv::fs {

struct OncRpcContext;

constexpr uint32_t TokenTabSize = 81920;
constexpr uint32_t TokenCacheRefreshSecs = 300;
constexpr uint32_t ClustersPerTokenGroup = 64;
constexpr uint64_t ClusterBytes = 65536;
// Advice asks for at least this many bytes of a fragment file.
constexpr uint64_t MinAdviseBytes = 524288;
// Distinct fragment files of one group: 64 location entries of two fragments at most.
constexpr int MaxAdviseFids = 128;

// The group a cluster index belongs to, as the key stores it.
inline uint64_t TokenGroupOf(uint64_t cluster) { return cluster & ~uint64_t{63}; }

// The cached value of one (chunk, group, user). Every user's entry of a group is linked into
// one list, so a WRITE can drop them all without walking the cache.
struct TokenInfo {
  ScanFileClustersResponse* scanResp = nullptr;
  kelvgateway::GetVcdLocationsResponse* vcdLocResp = nullptr;
  bool skipAdvise = true;  // the group's fragments have not been advised yet
  FileOffset key{};        // the entry's own key: the cache's key pointer points here
  FileOffset* tokenKey = &key;
  FileOffset groupKey{};  // key with uid 0: the key of the group list
  TokenInfo* groupNext = nullptr;
  TokenInfo* groupPrev = nullptr;

  TokenInfo() = default;
  TokenInfo(const TokenInfo&) = delete;
  TokenInfo& operator=(const TokenInfo&) = delete;
  ~TokenInfo();
};

// The requests a fill and its advice make; each calls done(arg, code) exactly once, on queue 3
// and after it returned. The tiered read provides them (scan of the chunk's clusters, gateway
// locations, file-server advice, procedure 126).
struct TierFillOps {
  // count clusters of the chunk fid from cluster first into *out.
  void (*scan)(const NFSFileHandle* chunk, OncRpcContext* c, const FidMsg& fid, uint64_t first,
               uint32_t count, ScanFileClustersResponse* out, CallbackFunc* done, void* arg);
  // The gateway's locations and tokens of the scan's purged clusters into *out.
  void (*locate)(const NFSFileHandle* chunk, OncRpcContext* c, const ScanFileClustersResponse& scan,
                 kelvgateway::GetVcdLocationsResponse* out, CallbackFunc* done, void* arg);
  // Sends req to the file server of fileHandle; done gets the RPC error or the reply's status.
  void (*advise)(OncRpcContext* c, const NFSFileHandle* fileHandle, const AdviseFileRequest& req,
                 CallbackFunc* done, void* arg);
};

// One fragment file of a group and the byte range its fragments span.
struct UniqFid {
  const FidMsg* fid = nullptr;
  uint64_t minOff = 0;
  uint64_t maxOff = 0;
};

// The distinct fragment fids of a location reply in order of first appearance, each with the
// union of its fragments' ranges; returns their number (at most max).
int CollectUniqFids(const kelvgateway::GetVcdLocationsResponse& loc, UniqFid* table, int max);

// The uid a call's token entries are kept under: its AUTH_UNIX uid, the anonymous id without.
uint32_t TokenUidOf(const OncRpcContext* c);

class VcdTokenCache {
 public:
  using TokenCache = LRU<const FileOffset*, TokenInfo*, KeyFn<FileOffsetHash>, KeyFn<FileOffsetEq>>;
  using TokenFillTable =
      HashTable<const FileOffset*, int, KeyFn<FileOffsetHash>, KeyFn<FileOffsetEq>>;
  using GroupTable =
      HashTable<const FileOffset*, TokenInfo*, KeyFn<FileOffsetHash>, KeyFn<FileOffsetEq>>;

  // An empty cache of TokenTabSize entries (capacity for tests); null when memory is short.
  static VcdTokenCache* Create(uint32_t capacity = TokenTabSize);
  ~VcdTokenCache();
  VcdTokenCache(const VcdTokenCache&) = delete;
  VcdTokenCache& operator=(const VcdTokenCache&) = delete;

  // The requests fills make; until set, FillTokenInfo does nothing.
  void SetFillOps(const TierFillOps& ops) { ops_ = ops; }

  // 0 when the user's valid entry of first's group holds count (1 to 3) consecutive purged
  // clusters from first; the replies then describe exactly those clusters in order, with every
  // access token of the entry (token indexes stay valid). Else 2, both replies cleared.
  int GetTokenInfo(const NFSFileHandle* chunk, uint64_t first, uint32_t count, uint32_t uid,
                   ScanFileClustersResponse* scanOut, kelvgateway::GetVcdLocationsResponse* locOut);

  // The user's valid entry of first's group shows all count clusters from first as purged
  // (never true for a range that reaches into the next group).
  bool IsPurged(const NFSFileHandle* chunk, uint64_t first, uint32_t count, uint32_t uid);

  // Makes sure the call user's entry of cluster's group is cached or being cached, and
  // advises its fragments when skipAdvice is false and they were not advised yet.
  void FillTokenInfo(OncRpcContext* c, const NFSFileHandle* chunk, uint64_t cluster,
                     bool skipAdvice);

  // A WRITE of clusters first..last of the chunk: every user's entries of every group the
  // range touches are dropped (their tokens describe data the write replaced), and fills of
  // those groups under way cache nothing.
  void DropWrittenRange(const NFSFileHandle* chunk, uint64_t firstCluster, uint64_t lastCluster);
  // The same for a WRITE of count bytes at chunk-relative offset (nothing for count 0).
  void DropWrittenBytes(const NFSFileHandle* chunk, uint64_t offset, uint64_t count) {
    if (count != 0)
      DropWrittenRange(chunk, offset / ClusterBytes, (offset + count - 1) / ClusterBytes);
  }

  // Advises the file servers that hold the entry's fragments: one request per distinct fid,
  // over the union of its fragments' ranges and at least MinAdviseBytes.
  void DoNfsAdviseFile(const TokenInfo* entry, OncRpcContext* c);

  bool FillRunning(const FileOffset& key) const { return fillTable_->Lookup(&key) != 0; }
  uint32_t FillsRunning() const { return fillsRunning_; }
  uint32_t AdvicesRunning() const { return advicesRunning_; }

 private:
  struct Fill;
  struct Advice;
  VcdTokenCache() = default;

  TokenInfo* ValidEntry(const NFSFileHandle* chunk, uint64_t cluster, uint32_t uid);
  // Takes value into the cache and its group list; frees what the cache hands back.
  void Cache(TokenInfo* value);
  void Unlink(TokenInfo* t);
  void FreeEntry(TokenInfo* t);
  void AdviseFile(OncRpcContext* c, const NFSFileHandle* chunk, const FidMsg& fid, uint64_t offset,
                  uint64_t length);

  static void GetVcdLocations(void* fill, int code);
  static void CacheTokenInfo(void* fill, int code);
  static void FinishFillTokenInfo(Fill* f);
  static void FinishAdviseFile(void* advice, int code);

  TokenCache* tokenCache_ = nullptr;
  TokenFillTable* fillTable_ = nullptr;
  GroupTable* groups_ = nullptr;
  TierFillOps ops_{};
  Fill* running_ = nullptr;  // every fill under way, so a WRITE can void them
  uint32_t fillsRunning_ = 0;
  uint32_t advicesRunning_ = 0;
};

// Checks a scan of the clusters from first: no more to come (hasmore clear), at most count
// clusters whose indexes rise by exactly one from first, each with 1 to 8 block records of
// clen at most 8192. 0, or 5 (EIO) when the peer's reply does not hold together.
int CheckScanReply(const ScanFileClustersResponse& scan, uint64_t first, uint32_t count);
// Checks a location reply against its scan: an entry for every purged cluster. 0 or 5.
int CheckLocationReply(const ScanFileClustersResponse& scan,
                       const kelvgateway::GetVcdLocationsResponse& loc);

}  // namespace qorv::fs
