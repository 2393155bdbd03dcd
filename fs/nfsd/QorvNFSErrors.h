// The internal error codes of the NFS server. The binding step and the operations produce
// them and hand them to continuations like errno values; they never go on the wire: the one
// error map of the operations (Shareway::MapErrorToNfsStat3) turns each into an NFS status.
#pragma once

namespace qorv::fs {

enum QorvNFSErrors : int {
  QORV_ERR_ROFS = 90001,         // a change through a read-only export rule
  QORV_ERR_STALE = 90002,        // no export, cluster or container for the handle
  QORV_ERR_EPERM = 90003,        // a refused namespace change
  QORV_ERR_EINVAL = 90004,       // a rejected special-file text
  QORV_ERR_SERVERFAULT = 90005,  // an internal failure (a location-database answer unusable)
};

inline bool IsQorvNFSError(int code) {
  return code >= QORV_ERR_ROFS && code <= QORV_ERR_SERVERFAULT;
}

}  // namespace qorv::fs
