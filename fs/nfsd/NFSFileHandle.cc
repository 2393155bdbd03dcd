/*
 * Builds, copies and prints the 20-byte handle. The other builders end in the MakeFileHandle that
 * takes single values, which sets every field, so a built handle keeps nothing from the earlier
 * use of its storage.
 */
#include "fs/nfsd/NFSFileHandle.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fs/common/trace/GTrace.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/proto/common.pb.h"

namespace qorv::fs {

void NFSFileHandle::CopyFrom(const NFSFileHandle* other) {
  QORV_ASSERT(other);
  memcpy(this, other, Size);
}

void MakeFileHandle(uint32_t cid, uint32_t cinum, uint32_t uniq, uint32_t clusterId,
                    NFSFileHandle* fh, uint8_t flags) {
  fh->unused1 = 0;
  fh->unused2 = 0;
  fh->flags = flags;
  fh->clusterID = clusterId;
  fh->cid = cid;
  fh->cinum = cinum;
  fh->uniq = uniq;
}

void MakeFileHandle(const FidMsg& fid, uint32_t clusterId, NFSFileHandle* fh, uint8_t flags) {
  MakeFileHandle(fid.cid(), fid.cinum(), fid.uniq(), clusterId, fh, flags);
}

void MakePartialHandle(uint32_t clusterId, uint32_t cid, NFSFileHandle* fh) {
  MakeFileHandle(cid, 0, 0, clusterId, fh, 0);
}

int ExtractFileHandle(const nfs_fh3& wire, NFSFileHandle* fh) {
  if (wire.data.data_len == NFSFileHandle::Size && wire.data.data_val != nullptr) {
    memcpy(fh, wire.data.data_val, NFSFileHandle::Size);
    return 0;
  }
  // A handle of 16 bytes, say, leaves zeros here, so the caller does not see part of the client's
  // bytes.
  memset(fh, 0, NFSFileHandle::Size);
  GT->Gtrace(QORV_FILE_ID, __LINE__, Module::NFSD, TraceLevel::Info, 0,
             "bad file handle: exp=%d, recvd=%lu", static_cast<int>(NFSFileHandle::Size),
             static_cast<unsigned long>(wire.data.data_len));
  return -1;
}

void FillWireHandle(const NFSFileHandle& fh, nfs_fh3* wire) {
  wire->data.data_len = NFSFileHandle::Size;
  // The cast only fits the wire type's non-const pointer; nothing is copied, so the encoder reads
  // fh itself.
  wire->data.data_val = reinterpret_cast<char*>(const_cast<NFSFileHandle*>(&fh));
}

// flags 0, clusterID 5, cid 2049, cinum 16 and uniq 9 give "0.5.2049.16.9". The longest form has
// 47 characters, so 48 bytes hold any handle.
int FormatFileHandle(const NFSFileHandle& fh, char* buf, size_t len) {
  return snprintf(buf, len, "%u.%u.%u.%u.%u", static_cast<unsigned>(fh.flags), fh.clusterID,
                  fh.cid, fh.cinum, fh.uniq);
}

void LogFileHandle(const NFSFileHandle& fh, uint64_t traceId) {
  GT->Gtrace(QORV_FILE_ID, __LINE__, Module::NFSD, TraceLevel::Debug, traceId,
             "NFS FileHandle: %u.%u.%u.%u.%u", static_cast<unsigned>(fh.flags), fh.clusterID,
             fh.cid, fh.cinum, fh.uniq);
}

}  // namespace qorv::fs
