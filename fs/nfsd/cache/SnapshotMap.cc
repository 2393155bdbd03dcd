// The snapshot container map: a snapshot container lives on the servers of the read-write
// container it was taken from, so once that pair is known the snapshot is served from the
// read-write container's cached locations. A pair goes when a request for the snapshot
// container itself has to ask the location database.
#include <cinttypes>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

namespace {

uint64_t SnapKey(uint64_t clusterId, uint32_t cid) { return clusterId << 32 | cid; }

}  // namespace

bool Shareway::isSnapShot(uint32_t cid) const {
  return cid > clusterDefs_->snapcontainermin() &&
         static_cast<int64_t>(cid) < clusterDefs_->snapcontainermax();
}

bool Shareway::IsSnapCid(uint32_t cid) const {
  return cid > clusterDefs_->snapcontainermin() &&
         static_cast<int64_t>(cid) <= clusterDefs_->snapcontainermax();
}

void Shareway::insertSnapMap(uint64_t clusterId, uint32_t snapCid, uint32_t rwCid) {
  if (!isSnapShot(snapCid)) return;
  const uint64_t key = SnapKey(clusterId, snapCid);
  snapCidRwMap_->Insert(key, rwCid);
  NFSD_TRACE(Debug, 0,
             "insertSnapMap()::Insert(clusterIdCid = %lu, snap cid = %d, rw cid = %d)",
             static_cast<unsigned long>(key), static_cast<int>(snapCid), static_cast<int>(rwCid));
}

uint32_t Shareway::getRWCid(uint64_t clusterId, uint32_t cid) {
  if (!isSnapShot(cid)) return 0;
  const uint64_t key = SnapKey(clusterId, cid);
  const uint32_t rw = snapCidRwMap_->Lookup(key);
  NFSD_TRACE(Debug, 0, "getRWCid():: clusterIdCid = %lu, snap cid = %d, rw cid = %d",
             static_cast<unsigned long>(key), static_cast<int>(cid), static_cast<int>(rw));
  return rw;
}

void Shareway::removeSnapMap(uint64_t clusterId, uint32_t snapCid) {
  if (!isSnapShot(snapCid)) return;
  const uint64_t key = SnapKey(clusterId, snapCid);
  snapCidRwMap_->Remove(key);
  NFSD_TRACE(Debug, 0, "removeSnapMap()::Remove(clusterIdCid = %lu, snap cid = %d)",
             static_cast<unsigned long>(key), static_cast<int>(snapCid));
}

}  // namespace qorv::fs
