// The container-location cache: where each container lives (its master and the file servers
// that hold active replicas), with ready bindings to the master and to one chosen replica, per
// container of an export (Shareway::cidBinding_). Filled from the location database by two
// requests, the container lookup (procedure 4) and the failure report (procedure 8); while one
// is in flight for a container, later callers wait on the entry's chain and all of them are
// answered by its one reply. Beside it: the file servers that failed recently
// (Shareway::recentFailedServers_), which new bindings avoid for an hour, and the snapshot
// container map (Shareway::snapCidRwMap_), by which a snapshot container is served from its
// read-write container's entry.
//
// The functions are Shareway's (CidBindingCache.cc, BindingAcquisition.cc, SnapshotMap.cc).
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>
#include <ctime>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/HashTable.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/common.pb.h"

namespace qorv::fs {

class RpcBinding;
struct Export;
struct LookupReqBaseHandle;

// What the binding step is asked for (bits of its flags argument).
enum BindingFlags : uint32_t {
  BindMaster = 1,  // the call changes the container: only its master serves it
  BindEC = 2,      // an erasure-coded tier operation: fails fast after a reply without master
};
inline bool NeedsMaster(uint32_t flags) { return (flags & BindMaster) != 0; }
inline bool IsEC(uint32_t flags) { return (flags & BindEC) != 0; }

// Bits of CidBindingInfo::requestType.
enum CidRequestBits : uint8_t {
  MasterFailedBit = 2,  // the next caller that needs the master first reports its failure
};

// The file servers of one container as the last usable reply named them.
struct fs_binding_wrapper {
  RpcBinding* master = nullptr;   // null until set up
  RpcBinding* binding = nullptr;  // the current replica; null when none or it failed
  uint32_t cid = 0;
  uint32_t clusterID = 0;  // not filled
  uint16_t size = 0;       // entries of servers
  uint16_t idx = 0;        // the current replica's index in servers
  Server* servers = nullptr;      // owned: the active servers in topology order; id 0: skipped
  RpcBinding** bound = nullptr;   // owned, size entries: the binding made for each server
  uint32_t masterIP = 0;          // the master's first address and its port: they tell the
  uint16_t masterPort = 0;        // master apart among servers
};

// One cached container; owned by its cache slot (whoever gets it back from the cache destroys
// it). Bindings are never freed: they live as long as the process.
struct CidBindingInfo {
  CidBindingInfo() = default;
  CidBindingInfo(const CidBindingInfo&) = delete;
  CidBindingInfo& operator=(const CidBindingInfo&) = delete;
  // Drops the export reference and frees the server list and the source cluster name.
  ~CidBindingInfo();

  bool isMirror = false;
  char* srcClusterName = nullptr;  // owned, may be null
  Export* export_ = nullptr;       // counted
  uint32_t volId = 0;              // a snapshot's: its read-write volume's
  NFSFileHandle handle{};          // the container-level key (flags 0, cinum 0, uniq 0)
  fs_binding_wrapper bInfo;
  uint8_t requestType = 0;                   // CidRequestBits
  LookupReqBaseHandle* lCallers = nullptr;   // callers of the lookup in flight, newest first
  LookupReqBaseHandle* rCallers = nullptr;   // callers of the failure report in flight
  time_t lastReqTime = 0;           // second of the last lookup or report sent
  time_t lastMstrFailTime = 0;      // second in which a caller last started a failure report
  time_t lastVeskReqFailTime = 0;   // the last reply without master (erasure-coded callers)
  int lastVeskReqFailError = 0;

  bool MasterFailed() const { return (requestType & MasterFailedBit) != 0; }
  bool RequestInFlight() const { return lCallers != nullptr || rCallers != nullptr; }
  // Drops the export reference (the export goes with its last one) and clears export_.
  void LoseExportRef();
  // Frees the server list and clears every field of bInfo.
  void CleanBindingInfo();
};

using NFSHandleBindingCache = LRU<const NFSFileHandle*, CidBindingInfo*,
                                  KeyFn<NFSHandlePartialHash>, KeyFn<NFSHandlePartialEq>>;
constexpr uint32_t NFSBindingTabSize = 65536;

// A file server that failed: its id is the key of recentFailedServers_.
struct FailedServer {
  uint64_t serverId = 0;
};
using RecentFailedServerCache =
    LRU<const uint64_t*, FailedServer*, KeyFn<Uint64PtrHash>, KeyFn<Uint64PtrEq>>;
constexpr uint32_t RecentFailedServerTabSize = 128;
constexpr uint32_t DefaultRecentFailedServersRefreshSecs = 3600;

// Snapshot container -> read-write container, keyed by (export id << 32) | snapshot id.
using snapRWMap = HashTable<uint64_t, uint32_t, KeyFn<Uint64Hash>, KeyFn<Uint64eq>>;
constexpr uint32_t snapMapSize = 2053;

// The waits between requests of one container, in the program's milliseconds (tests scale
// them through the retry-delay seam).
constexpr uint32_t kLookupSpacingMs = 3000;       // lookups, and reports moved on often
constexpr uint32_t kReportSpacingMs = 200;        // reports within one second
constexpr uint32_t kNextNodeCapMs = 1000;         // until every node was tried once
constexpr uint32_t kMaster119RetryMs = 3000;      // a master that answered 119
constexpr uint8_t kReportQuickTries = 5;          // reports spaced by 200 ms this many times
constexpr time_t kMasterFailWindowSecs = 29;      // reads go to the master after a report
constexpr time_t kECFailFastSecs = 299;           // erasure-coded calls fail after no master

// The wait before a container request: a report (tried at most 5 times) waits 200 ms when the
// container's last request went out in this second, any other request 3000 ms when it went out
// less than 3 s ago; never longer than retryTime when that is not 0. In the program's ms.
uint32_t ContainerRequestWaitMs(bool report, uint8_t numTried, time_t sinceLast,
                                uint32_t retryTime);

// The file-server addresses of a server: the host of each of its first count addresses.
void GetIpsFromServer(int count, uint32_t* ips, const Server& server);

}  // namespace qorv::fs
