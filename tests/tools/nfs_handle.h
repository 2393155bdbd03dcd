// Test tools: the 20 bytes of a gateway file handle, as a client holds them.
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "sim/sim_model.h"
#include "tools/nfs_raw_client.h"

namespace qorv::fs::test {

inline Handle FileHandleBytes(uint32_t exportId, uint32_t cid, uint32_t cinum, uint32_t uniq,
                              uint8_t flags = 0) {
  NFSFileHandle fh;
  MakeFileHandle(cid, cinum, uniq, exportId, &fh, flags);
  const auto* p = reinterpret_cast<const uint8_t*>(&fh);
  return Handle(p, p + sizeof fh);
}

// The handle of a cluster fid under the export whose id is exportId (ExportIdOf its path).
inline Handle FileHandleOf(const sim::Fid& f, uint32_t exportId, uint8_t flags = 0) {
  return FileHandleBytes(exportId, f.cid, f.cinum, f.uniq, flags);
}

}  // namespace qorv::fs::test
