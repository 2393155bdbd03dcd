// The exports file and the export table. Each accepted line of the exports file becomes an
// Export: a mount path under the "/qorv" root, the client rules of the line and the
// location-database nodes of its cluster. A line that exports the "/qorv" root also makes one
// export per cluster of the cluster configuration file. Every file handle issued under an
// export carries the export's id (its clusterID): the low 32 bits of StrHash of the export's
// key text.
//
// Exports are reference counted: the lists hold one reference, and so does every request
// handle or cache entry that keeps an export. A refresh builds new lists and tables; an old
// export lives until its last holder lets it go.
//
// This build serves only its own host: a rule admits the client 127.0.0.1 alone.
//
// REQUIRES: everything on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "fs/nfsd/cache/HashTable.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/xdr/mount3_prot.h"
#include "fs/proto/common.pb.h"

namespace qorv::fs {

class RpcBinding;
struct ClusterConfEntry;
class ClusterConfParser;

// Bits of ExportInfo::flags.
enum ExportRuleFlags : uint32_t {
  ExportReadOnly = 1,    // "ro"
  ExportRootSquash = 2,  // "root_squash"
  ExportAllSquash = 4,   // "all_squash"
  ExportInsecure = 8,    // "insecure": calls from source ports of 1024 and above are served
};

constexpr uint32_t kAnonymousId = 65534;
constexpr uint32_t kLocalClient = 0x7F000001;  // 127.0.0.1, the one client of this build

// One client rule of an export.
struct ExportInfo {
  ExportInfo* next = nullptr;
  uint32_t flags = 0;
  uint32_t id_uid = kAnonymousId;  // the anonymous user
  uint32_t id_gid = kAnonymousId;  // the anonymous group
  uint32_t ipAddr = 0;
  uint32_t mask = 0;

  bool Matches(uint32_t client) const { return ((client ^ ipAddr) & mask) == 0; }
};

constexpr int kMaxNodeIps = 16;

// One location-database node of an export's cluster.
struct VESKInfo {
  uint32_t hostIPs[kMaxNodeIps] = {};
  uint16_t numIps = 0;
  uint16_t port = 0;
  uint32_t clusterID = 0;  // the export id
};

// The cluster data of one export; owned by the export.
struct VESKHolder {
  VESKHolder() = default;
  VESKHolder(const VESKHolder&) = delete;
  VESKHolder& operator=(const VESKHolder&) = delete;
  ~VESKHolder();

  VESKInfo* veskInfos_ = nullptr;  // one per node, numAllocd_ allocated, wIndex_ filled
  uint32_t clusterID_ = 0;         // the export id
  int numAllocd_ = 0;
  uint8_t currIndex_ = 0;  // the node in use for location-database calls
  uint8_t wIndex_ = 0;
  FidMsg rootFid_;  // the cluster's root directory once a MNT found it (cid 0 until then)
  uint32_t rootFidLastRefreshed_ = 0;
  char* name_ = nullptr;  // the cluster name, owned
  bool hasServerTicket_ = false;
  bool isSecurityOn_ = false;
  bool isDataSeurityOn_ = false;
  char* myTopology_ = nullptr;  // owned
  int myTopologyLen_ = 0;
  uint32_t myTopologyLastRefreshed_ = 0;
  RpcBinding** bindings = nullptr;  // owned array (the bindings themselves live forever)

  // The node rotation that every request made through this holder shares: a request that
  // failed on node `used` moves the holder on by one (wrapping) unless another request already
  // moved it; later requests start from the node in use. Returns that node's index.
  uint8_t MoveOnFrom(uint8_t used);
};

// A record that asks the location database (veskIdx, numIps, veskIPs, veskPort) takes the
// holder's node idx: its addresses, their count and its port.
template <class R>
void UseVeskNode(R* r, const VESKHolder& holder, uint8_t idx) {
  const VESKInfo& node = holder.veskInfos_[idx];
  r->veskIdx = idx;
  r->numIps = node.numIps;
  for (uint16_t i = 0; i < node.numIps; ++i) r->veskIPs[i] = node.hostIPs[i];
  r->veskPort = node.port;
}

// One export. Made by the exports-file parser with no reference; the lists take one.
struct Export {
  Export() = default;
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  ~Export();

  exportnode* expNode_ = nullptr;  // its EXPORT reply node; ex_dir is the mount path
  VESKHolder* cHolder_ = nullptr;  // owned
  int refCount_ = 0;
  uint8_t deleted_ = 0;  // displaced by a later export of the same mount path
  time_t ttl_ = 0;       // from when a deleted export may be purged
  uint64_t hash_ = 0;    // the line's hash, or the cluster line's for a per-cluster export
  char* pathToWalk_ = nullptr;  // owned: the path inside the cluster; null for a whole cluster
  Export* next_ = nullptr;      // the next export of its list
  ExportInfo* expInfo_ = nullptr;  // the rules, in the order of the line (owned)
  // The file-server procedures the operations choose (newer ones until a peer refuses them).
  bool useMCProc = true;
  bool useSUProc = true;
  int numOldProc = 0;
  int numOldSetattrProc = 0;
  bool isRoot_ = false;  // the line exports the "/qorv" root itself
  uint64_t serial_ = 0;  // tells exports apart in the log

  const char* MountPath() const { return expNode_->ex_dir; }
  uint32_t Id() const { return cHolder_ != nullptr ? cHolder_->clusterID_ : 0; }
  // The first rule that admits the client, or null.
  const ExportInfo* RuleFor(uint32_t client) const;

  void Hold() { ++refCount_; }
  // Drops one reference; the last one destroys the export (logged).
  static void Release(Export* e);
};

// The two lists one parse of the exports file yields: the line exports in file order and the
// per-cluster exports of a "/qorv" line in cluster-file order.
struct ExpWrapper {
  Export* expHead = nullptr;
  Export* qorvClusters = nullptr;
};

using Mounts = HashTable<const char*, Export*, KeyFn<StrHash>, KeyFn<StrEq>>;
using VESKInfoCache = HashTable<uint32_t, Export*, KeyFn<Uint32Hash>, KeyFn<Uint32eq>>;
// The export ids of one location-database node: every export of the node's cluster, so that
// news about the node (a changed cluster, an invalidation) reaches each of them. Only grows.
struct ExportIdList {
  std::vector<uint32_t> ids;  // in the order first seen
};
using IpMap = HashTable<uint64_t, ExportIdList*, KeyFn<Uint64Hash>, KeyFn<Uint64eq>>;

constexpr uint32_t VESKTabSize = 17;
constexpr uint32_t MountsTabSize = 17;

// ---- The exports file (ExportsFile.cc) ---------------------------------------------------

// The longest line taken, its newline not counted: longer lines are refused whole.
constexpr size_t kMaxExportLine = 8189;
// The longest path and alias: a path token of 255 characters or more is refused, an alias
// of more than 254.
constexpr size_t kMaxExportPath = 254;

// Runs of "/" become one "/", a trailing "/" is dropped ("/" stays "/"); nothing is added in
// front. The result is never longer than the input.
std::string CopyAndSqueeze(const std::string& path);
// h = h * 31 + c over the bytes as signed chars, in 32 bits.
uint64_t ExportLineHash(const std::string& line);

// Parses the exports file into two new lists (out). 0 when the file cannot be opened, else 1
// plus the number of lines that reached the creation of an export.
int SetupExports(const char* path, ExpWrapper* out);

// Fills the export's cluster data for a cluster line: the export id from keyText, the nodes
// (each one's binding made, its lowest address and port mapped to the id, among the ids of
// the node's other exports, in veskIpToClusterID_), the security flags. The number of nodes recorded; 0 for no entry.
int ParseVESKInfo(const ClusterConfEntry* entry, const char* keyText, Export* e,
                  const char* clusterName);

// ---- The export table (ExportTable.cc) --------------------------------------------------

// Installs a parsed pair of lists as the export table (replacing the current lists).
void AddToExports(Export* newLines, Export* newClusters);
// The export that a holder of old keeps after a refresh (one reference taken on it; the
// holder's reference on old is dropped): the current export of the same mount path when both
// designate the same path inside the cluster, else none.
Export* RepointExport(Export* old);
// The refresh timer (armed by RegisterMountProgram when the interval is set): each run
// refreshes the table when the exports file's modification time moved forward, then arms
// itself again for refreshTimeInterval_ minutes.
void AutoRefreshExports(void* arg, int err);
void AutoRefreshExportsOnce();
void ArmExportsRefresh();
// Start-up: the table's containers, the file's path, the first parse and installation, and
// the file's modification time.
void SetupExportTable(const char* exportsFile);
// Records the exports file's modification time (ERROR line when it cannot be read).
void RecordExportsFileTime();

// The per-cluster exports, and the cluster data used for registration and heartbeats.
extern Export* qorvClusters_;
extern Export* firstExport_;
extern VESKHolder* firstClusterInfo_;
extern exportnode* exportsList_;  // the chain the EXPORT procedure returns
extern Mounts* mountEntries_;
extern IpMap* veskIpToClusterID_;
extern std::string exportsFile_;
extern time_t lastMTime_;

}  // namespace qorv::fs
