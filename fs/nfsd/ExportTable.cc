// The export table: the installed lists, the lookup tables built from them, the refresh and
// the lifetime of exports.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "baseutils/src/cc/security_helper.h"
#include "fs/common/security/security.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

// Holds the exports that requests are checked against and swaps in a new set when the exports file
// changes. SetupExportTable and RefreshExports parse the file into two lists and give them to
// AddToExports, which enters them in the path and id tables, drops the old lists' references and
// rebuilds what derives from the lists, such as the root export and the EXPORT chain. Both tables
// must exist before that call. A timer drives later refreshes, and the lookups at the end read the
// same tables.
Export* firstExport_ = nullptr;
Export* qorvClusters_ = nullptr;
VESKHolder* firstClusterInfo_ = nullptr;
exportnode* exportsList_ = nullptr;
Mounts* mountEntries_ = nullptr;
IpMap* veskIpToClusterID_ = nullptr;
std::string exportsFile_;
time_t lastMTime_ = 0;

namespace {

constexpr uint64_t kMillisPerMinute = 60000;
constexpr uint32_t kBaseLinks = 2;

// The line export of the "/qorv" root in the installed table (not counted: it is replaced
// whenever the lists are).
Export* rootExport_ = nullptr;
GlobalDispatchWA refreshWA;

// The next link is read before fn runs, because fn may destroy the export, as Export::Release does
// on the last reference.
template <class Fn>
void ForEach(Export* head, Fn fn) {
  for (Export* e = head; e != nullptr;) {
    Export* next = e->next_;
    fn(e);
    e = next;
  }
}

void FreeGroups(groupnode* g) {
  while (g != nullptr) {
    groupnode* next = g->gr_next;
    free(g->gr_name);
    free(g);
    g = next;
  }
}

// Later exports of a mount path displace earlier ones; an export whose id another export of a
// different path already has is refused, since the handles of the two could not be told apart.
void AddToMounts(Export* list) {
  for (Export* e = list; e != nullptr; e = e->next_) {
    if (e->deleted_) continue;
    Export* samePath = mountEntries_->Lookup(e->MountPath());
    Export* sameId = shareway_->GetExport(e->Id());
    // An equal id is accepted when it belongs to the export about to be displaced, as with a
    // repeated line. Otherwise the earlier owner keeps the id and the newcomer is marked for
    // PurgeDeletedEntries.
    if (sameId != nullptr && sameId != samePath) {
      NFSD_TRACE(Err, 0, "Export %s refused: export %s has its id %u", e->MountPath(),
                 sameId->MountPath(), e->Id());
      e->deleted_ = 1;
      e->ttl_ = 0;
      continue;
    }
    if (samePath != nullptr) {
      samePath->deleted_ = 1;
      samePath->ttl_ = 0;
      // The displaced export can have another id than its successor, as when an alias is reused
      // for a second path, so its id entry is removed explicitly.
      shareway_->RemoveVESKInfo(samePath->Id());
      NFSD_TRACE(Err, 0, "Conflict, path in QorvFS = %s, mount path = %s discarded",
                 samePath->pathToWalk_, samePath->MountPath());
    }
    mountEntries_->Insert(e->MountPath(), e);
    shareway_->AddVESKInfo(e->Id(), e);
  }
}

void DropListReferences(Export* head) { ForEach(head, [](Export* e) { Export::Release(e); }); }

// Unlinks and destroys the exports marked deleted whose time has come.
void PurgeDeletedEntries(Export** head, time_t now) {
  // Working on the link lets the head and a middle export be unlinked alike. The delete ignores
  // refCount_, so this must run before anyone holds the exports.
  for (Export** link = head; *link != nullptr;) {
    Export* e = *link;
    if (e->deleted_ && e->ttl_ <= now) {
      *link = e->next_;
      NFSD_TRACE(Info, 0, "Deleting export entry %llx",
                 static_cast<unsigned long long>(e->serial_));
      delete e;
    } else {
      link = &e->next_;
    }
  }
}

// A copy of an export's cluster data for registration and heartbeats: no topology, no ticket
// yet, the first node in use.
VESKHolder* CopyClusterInfo(const VESKHolder* from) {
  auto* h = new VESKHolder();
  h->clusterID_ = from->clusterID_;
  h->name_ = from->name_ != nullptr ? strdup(from->name_) : nullptr;
  const bool secure =
      h->name_ != nullptr && Security::GetSecurityInstance()->IsSecurityEnabled(h->name_);
  h->isSecurityOn_ = secure;
  h->isDataSeurityOn_ = secure;
  h->numAllocd_ = from->wIndex_;
  h->veskInfos_ = new VESKInfo[static_cast<size_t>(from->wIndex_ > 0 ? from->wIndex_ : 1)];
  for (int i = 0; i < from->wIndex_; ++i) {
    h->veskInfos_[i] = from->veskInfos_[i];
    h->veskInfos_[i].clusterID = from->clusterID_;
  }
  h->wIndex_ = from->wIndex_;
  return h;
}

Export* FirstWithPath(Export* head, const char* path) {
  for (Export* e = head; e != nullptr; e = e->next_) {
    if (strcmp(e->MountPath(), path) == 0) return e;
  }
  return nullptr;
}

}  // namespace

// ---- Export ------------------------------------------------------------------------------

VESKHolder::~VESKHolder() {
  free(name_);
  free(myTopology_);
  delete[] veskInfos_;
  delete[] bindings;
}

// With three nodes and node 2 in use, a failure on 2 moves to (2 + 1) % 3 = 0; a second failure
// reported for 2 then changes nothing. The early return avoids a modulo by zero.
uint8_t VESKHolder::MoveOnFrom(uint8_t used) {
  if (wIndex_ == 0) return 0;
  if (currIndex_ == used) currIndex_ = static_cast<uint8_t>((currIndex_ + 1) % wIndex_);
  return currIndex_;
}

// The node and its strings come from calloc and strdup, the holder and rules from new, and each is
// freed accordingly. ex_next is not followed, since that node belongs to another export.
Export::~Export() {
  delete cHolder_;
  free(pathToWalk_);
  if (expNode_ != nullptr) {
    free(expNode_->ex_dir);
    FreeGroups(expNode_->ex_groups);
    free(expNode_);
  }
  while (expInfo_ != nullptr) {
    ExportInfo* next = expInfo_->next;
    delete expInfo_;
    expInfo_ = next;
  }
}

const ExportInfo* Export::RuleFor(uint32_t client) const {
  for (const ExportInfo* r = expInfo_; r != nullptr; r = r->next) {
    if (r->Matches(client)) return r;
  }
  return nullptr;
}

void Export::Release(Export* e) {
  QORV_ASSERT(e->refCount_ > 0);
  if (--e->refCount_ != 0) return;
  NFSD_TRACE(Debug, 0, "Freeing export entry %llx (%s)", static_cast<unsigned long long>(e->serial_),
             e->MountPath());
  delete e;
}

// ---- Installation ------------------------------------------------------------------------

void AddToExports(Export* newLines, Export* newClusters) {
  AddToMounts(newLines);
  AddToMounts(newClusters);

  // The old lists' references; exports still held elsewhere live on.
  Export* oldLines = firstExport_;
  Export* oldClusters = qorvClusters_;
  DropListReferences(oldLines);
  if (oldClusters != oldLines) DropListReferences(oldClusters);
  firstExport_ = newLines;
  qorvClusters_ = newClusters;

  // Purging comes before references are taken and before the first export is chosen, so nothing
  // below is derived from a displaced export. A ttl_ of 0 is due at once.
  const time_t now = time(nullptr);
  PurgeDeletedEntries(&firstExport_, now);
  PurgeDeletedEntries(&qorvClusters_, now);

  delete firstClusterInfo_;
  firstClusterInfo_ = nullptr;
  const Export* first = qorvClusters_ != nullptr ? qorvClusters_ : firstExport_;
  if (first != nullptr && first->cHolder_ != nullptr) {
    firstClusterInfo_ = CopyClusterInfo(first->cHolder_);
  }

  // Each export gets one reference while the lists are still apart. If there are no line exports,
  // firstExport_ then becomes the cluster list without a second reference, which is why equal old
  // heads are released once above.
  ForEach(firstExport_, [](Export* e) { e->Hold(); });
  if (qorvClusters_ != firstExport_) ForEach(qorvClusters_, [](Export* e) { e->Hold(); });
  if (firstExport_ == nullptr) firstExport_ = qorvClusters_;

  // Cached containers follow their export to the new table, or hold none.
  if (shareway_ != nullptr) shareway_->RepointCidBindings();

  rootExport_ = nullptr;
  for (Export* e = firstExport_; e != nullptr; e = e->next_) {
    if (e->isRoot_) rootExport_ = e;
  }
  // Three named clusters give 2 + 3 = 5 links, the count a directory with three subdirectories has
  // by Unix custom.
  uint32_t links = kBaseLinks;
  for (const Export* e = qorvClusters_; e != nullptr; e = e->next_) {
    if (e->cHolder_ != nullptr && e->cHolder_->name_ != nullptr) ++links;
  }
  if (shareway_ != nullptr) shareway_->slashQorvAttrs_.set_nlink(links);

  // The EXPORT reply: line exports, then the per-cluster ones (once when the lists are one).
  exportsList_ = nullptr;
  exportnode** link = &exportsList_;
  auto chain = [&link](Export* head) {
    for (Export* e = head; e != nullptr; e = e->next_) {
      *link = e->expNode_;
      e->expNode_->ex_next = nullptr;
      link = &e->expNode_->ex_next;
    }
  };
  chain(firstExport_);
  if (qorvClusters_ != firstExport_) chain(qorvClusters_);
}

Export* RepointExport(Export* old) {
  if (old == nullptr) return nullptr;
  Export* now = FirstWithPath(firstExport_, old->MountPath());
  if (now == nullptr) now = FirstWithPath(qorvClusters_, old->MountPath());
  // The paths are compared before the release, which may destroy old and its strings. Afterwards
  // only now is used, and its list keeps that alive.
  const bool same = now != nullptr && now->pathToWalk_ != nullptr && old->pathToWalk_ != nullptr &&
                    strcmp(now->pathToWalk_, old->pathToWalk_) == 0;
  Export::Release(old);
  if (!same) return nullptr;
  now->Hold();
  return now;
}

// shareway_ and its id table must exist before this runs, since AddToMounts enters each id there.
void SetupExportTable(const char* exportsFile) {
  if (mountEntries_ == nullptr) mountEntries_ = Mounts::Create(MountsTabSize, {}, {});
  exportsFile_ = exportsFile;
  ExpWrapper w;
  SetupExports(exportsFile_.c_str(), &w);
  AddToExports(w.expHead, w.qorvClusters);
  RecordExportsFileTime();
}

void RecordExportsFileTime() {
  struct stat st;
  if (stat(exportsFile_.c_str(), &st) != 0) {
    NFSD_TRACE(Err, 0, "stat filed: %s on exports file %s", strerror(errno), exportsFile_.c_str());
    return;
  }
  lastMTime_ = st.st_mtime;
}

void Shareway::RefreshExports() {
  SecurityHelper::AddNewQorvServerTicketEntries();
  ExpWrapper w;
  SetupExports(exportsFile_.c_str(), &w);
  // With both tables new, AddToMounts compares the new exports only with each other; otherwise
  // every unchanged line would displace its predecessor and log a conflict.
  delete mountEntries_;
  mountEntries_ = Mounts::Create(MountsTabSize, {}, {});
  delete shareway_->veskInfoCache_;
  shareway_->veskInfoCache_ = VESKInfoCache::Create(VESKTabSize, {}, {});
  AddToExports(w.expHead, w.qorvClusters);
  shareway_->slashQorvAttrs_.mutable_mtime()->set_sec(static_cast<uint32_t>(time(nullptr)));
  shareway_->slashQorvAttrs_.mutable_mtime()->set_husec(0);
}

bool Shareway::ExportFileIsModified() {
  struct stat st;
  if (stat(exportsFile_.c_str(), &st) != 0) {
    NFSD_TRACE(Err, 0, "stat filed: %s on exports file %s", strerror(errno), exportsFile_.c_str());
    return false;
  }
  // The new time is stored here, so a change is reported once and the caller has to act on it. A
  // file put back with an older time, say 900 after 1000, counts as unchanged.
  if (st.st_mtime <= lastMTime_) return false;
  NFSD_TRACE(Debug, 0, "exports file %s is modified", exportsFile_.c_str());
  lastMTime_ = st.st_mtime;
  return true;
}

void AutoRefreshExportsOnce() {
  if (Shareway::ExportFileIsModified()) Shareway::RefreshExports();
  NFSD_TRACE(Debug, 0, "AutoRefresh the exports file: %s", exportsFile_.c_str());
}

// Each run arms the next one only after its refresh is done, so two runs cannot overlap and the
// single work area is free again.
void AutoRefreshExports(void*, int) {
  AutoRefreshExportsOnce();
  ArmExportsRefresh();
}

void ArmExportsRefresh() {
  g_Dispatch.AddTimed(uint64_t{refreshTimeInterval_} * kMillisPerMinute, AutoRefreshExports,
                      nullptr, 0, GlobalDispatch::GetDispatchId(), &refreshWA);
}

// ---- Lookups -----------------------------------------------------------------------------

Export* Shareway::GetExport(const char* path, uint32_t client) {
  Export* e = mountEntries_ != nullptr ? mountEntries_->Lookup(path) : nullptr;
  if (e == nullptr) return nullptr;
  // A known path without a rule for the client gives null, just as an unknown path does.
  if (e->RuleFor(client) != nullptr) return e;
  NFSD_TRACE(Info, 0, "No entry found for: %u.%u.%u.%u", client >> 24, (client >> 16) & 0xFF,
             (client >> 8) & 0xFF, client & 0xFF);
  return nullptr;
}

// No client rule is checked here; a caller serving a client must ask RuleFor itself, as
// UnreservedPortAllowed does.
Export* Shareway::GetExport(uint32_t exportId) const {
  return veskInfoCache_ != nullptr ? veskInfoCache_->Lookup(exportId) : nullptr;
}

Export* Shareway::AddVESKInfo(uint32_t exportId, Export* e) {
  return veskInfoCache_->Insert(exportId, e);
}

Export* Shareway::RemoveVESKInfo(uint32_t exportId) { return veskInfoCache_->Remove(exportId); }

Export* Shareway::GetQorvClusters() { return qorvClusters_; }
VESKHolder* Shareway::GetFirstClusterInfo() { return firstClusterInfo_; }

// A node shared by several exports yields the id entered last: ids 7 then 9 give 9. An unknown
// node gives 0.
uint32_t Shareway::GetClusterID(uint64_t key) {
  const ExportIdList* list = GetClusterIDs(key);
  return list != nullptr && !list->ids.empty() ? list->ids.back() : 0;
}

const ExportIdList* Shareway::GetClusterIDs(uint64_t key) {
  return veskIpToClusterID_ != nullptr ? veskIpToClusterID_->Lookup(key) : nullptr;
}

// Handles flagged as the cluster root are judged by the root line, others by their clusterID. Only
// the first rule that admits the client counts, and a missing export or rule means refusal.
bool Shareway::UnreservedPortAllowed(const NFSFileHandle& fh, uint32_t client) const {
  const Export* e = (fh.flags & F_QorvClusterRoot) != 0 ? rootExport_ : GetExport(fh.clusterID);
  const ExportInfo* rule = e != nullptr ? e->RuleFor(client) : nullptr;
  return rule != nullptr && (rule->flags & ExportInsecure) != 0;
}

}  // namespace qorv::fs
