// The 20-byte NFS file handle that names every object the gateway shows to NFS clients.
// Clients keep handles across calls and across restarts of the gateway, so the byte layout is a
// stored format: change nothing in it. The handle travels as the nfs_fh3 opaque and is copied
// between wire and memory as raw bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "fs/nfsd/xdr/nfs3_prot.h"

namespace qorv::fs {

class FidMsg;

// Bits of NFSFileHandle::flags: the gateway's virtual objects.
enum QorvSpecialFiles : uint8_t {
  F_DfsAttrsFile = 1,     // ".dfs_attributes" of the directory whose fid the handle carries
  F_QorvClusterRoot = 2,  // the "/qorv" pseudo-root listing the clusters
  F_QorvTable = 4,        // a table object
  F_TierAttrsFile = 8,    // ".tier_attributes" of the directory whose fid the handle carries
  MaxAttrs = 255,         // upper bound of the flags value
};

// ".dfs_attributes" and ".tier_attributes": files made up by the gateway from a directory.
constexpr uint8_t kSpecialFileFlags = F_DfsAttrsFile | F_TierAttrsFile;

// Multi-byte fields are in host order, little-endian on every build (see the assertion below).
struct NFSFileHandle {
  static constexpr size_t Size = 20;

  uint16_t unused1;    // always 0
  uint8_t unused2;     // always 0
  uint8_t flags;       // QorvSpecialFiles bits; 0 for an ordinary cluster object
  uint32_t clusterID;  // export id the object was reached through, or the "/qorv" root's id
  uint32_t cid;        // container id of the object's fid
  uint32_t cinum;      // inode number within the container
  uint32_t uniq;       // uniquifier

  // Copies all 20 bytes of *other. REQUIRES: other is not null (checked, fatal).
  void CopyFrom(const NFSFileHandle* other);
};

static_assert(sizeof(NFSFileHandle) == NFSFileHandle::Size);
static_assert(offsetof(NFSFileHandle, unused2) == 2 && offsetof(NFSFileHandle, flags) == 3 &&
              offsetof(NFSFileHandle, clusterID) == 4 && offsetof(NFSFileHandle, cid) == 8 &&
              offsetof(NFSFileHandle, cinum) == 12 && offsetof(NFSFileHandle, uniq) == 16);
static_assert(std::endian::native == std::endian::little,
              "handles already held by clients carry little-endian fields");

inline bool IsSpecialFile(const NFSFileHandle& fh) {
  return (fh.flags & kSpecialFileFlags) != 0;
}

// Fills *fh for the object (cid, cinum, uniq) reached through clusterId, with the given flags.
void MakeFileHandle(uint32_t cid, uint32_t cinum, uint32_t uniq, uint32_t clusterId,
                    NFSFileHandle* fh, uint8_t flags);
// The same for the object of a cluster fid.
void MakeFileHandle(const FidMsg& fid, uint32_t clusterId, NFSFileHandle* fh, uint8_t flags);

// The container-level handle that keys the container caches: flags 0, cinum and uniq 0.
void MakePartialHandle(uint32_t clusterId, uint32_t cid, NFSFileHandle* fh);

// Copies a 20-byte wire handle into *fh and returns 0. A handle of any other length sets *fh to
// zero bytes, traces it at INFO and returns -1; the caller answers with an NFS error.
int ExtractFileHandle(const nfs_fh3& wire, NFSFileHandle* fh);

// Points *wire at the handle's 20 bytes, for encoding; *fh must outlive the encode.
void FillWireHandle(const NFSFileHandle& fh, nfs_fh3* wire);

// Writes the log form "flags.clusterID.cid.cinum.uniq" into buf (snprintf rules).
int FormatFileHandle(const NFSFileHandle& fh, char* buf, size_t len);

// Traces DEBUG "NFS FileHandle: flags.clusterID.cid.cinum.uniq" under the call's trace id.
void LogFileHandle(const NFSFileHandle& fh, uint64_t traceId);

}  // namespace qorv::fs
