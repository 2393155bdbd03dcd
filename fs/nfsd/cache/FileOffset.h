// The key of the tier-token tables: one user's view of one 64-cluster group of a chunk.
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"

namespace qorv::fs {

struct FileOffset {
  NFSFileHandle fh{};   // the chunk's handle
  uint64_t offset = 0;  // a cluster index with its 6 low bits cleared
  uint32_t uid = 0;     // the NFS caller's uid: tokens are obtained with its credentials
};

}  // namespace qorv::fs
