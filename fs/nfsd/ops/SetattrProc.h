// The file-server procedure of a setattr through an export: 125, or the older 2 for an export
// whose file servers lack 125, probing 125 again after every 128 requests. SETATTR and the
// ".dfs_attributes" update share it.
//
// REQUIRES: dispatch queue 3.
#pragma once

#include <cstdint>

#include "fs/nfsd/Exports.h"
#include "fs/proto/fileserver.pb.h"

namespace qorv::fs::ops {

inline constexpr int kOldSetattrProcTries = 128;

inline uint16_t ChooseSetattrProc(Export* e) {
  if (e->useSUProc) return SetattrSUProc;
  if (++e->numOldSetattrProc > kOldSetattrProcTries) {
    e->numOldSetattrProc = 0;
    e->useSUProc = true;  // try the newer procedure again
    return SetattrSUProc;
  }
  return SetattrProc;
}

}  // namespace qorv::fs::ops
