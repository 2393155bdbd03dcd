// The volume cache: where the volume a volume link names has its root, seen from one cluster
// (Shareway::volCache_, 8192 entries, `volCacheRefreshSecs_` each). An entry is made pinned
// with the caller that starts its lookup (location database procedure 5, then a file-server
// getattr of the root); callers of the same volume meanwhile wait on the entry and are all
// answered by that one lookup. The service is Shareway::CheckAndSendVolumeLookup
// (cache/VolCache.cc), shared by the MOUNT path walk, LOOKUP and READDIR(PLUS).
//
// REQUIRES: every call on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/nfsd/cache/VolKey.h"
#include "fs/proto/fileserver.pb.h"

namespace qorv::fs {

struct BaseHandle;
struct VolumeLookupRequestHandle;

constexpr uint32_t VolCacheTabSize = 8192;

// Who asks for a volume, which also tells whose request the root getattr's credentials are.
enum VolLookupType : uint8_t {
  VolForReaddir = 1,
  VolForReaddirPlus = 2,
  VolForLookup = 3,
  VolForPathWalk = 4,
};

// One cached volume; owned by its cache slot, its key's texts owned by the entry.
struct VolEntry {
  VolKey key;  // first: the slot's key points here
  bool deleted = false;  // invalidated while its lookup was in flight
  uint64_t volLinkMTimeMilliSec = 0;  // the link's mtime when the entry was made
  ReaddirEnt mountedEnt;     // the mounted root: node (fid) and attr
  ReaddirEnt mntsParentEnt;  // the first ".." a READDIRPLUS caller gave for the link
  VolumeLookupRequestHandle* vCallers = nullptr;  // the lookup in flight and its waiters
  ~VolEntry();
};

using VolCache = LRU<const VolKey*, VolEntry*, KeyFn<VolKeyHash>, KeyFn<VolKeyCompare>>;

// What a caller's completion receives as its argument (valid only while it runs).
struct VolLookupAnswer {
  uint8_t reqType = 0;
  VolEntry* vEntry = nullptr;  // null when the code is not 0
  bool vEntryOwner = false;
  uint32_t clusterID = 0;
  BaseHandle* bh = nullptr;
  void* cEntry = nullptr;
};

// The link time of a link's attributes: mtime seconds x 1000 + husec / 10.
uint64_t VolLinkTimeMillis(const AttrMsg& attr);

}  // namespace qorv::fs
