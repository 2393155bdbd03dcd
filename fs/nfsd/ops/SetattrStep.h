// The send step of a setattr on a file's master, shared by SETATTR and the ".dfs_attributes"
// update: without a binding (or with the credentials not yet filled) the binding step runs and
// calls self(h, code) again; then the export's procedure choice (125, or 2, ops::SetattrProcFor)
// and the request, completing in respCb(h, err). A code other than 0, or no export (90002),
// goes to respCb at once. The request's node and sattr are the caller's.
//
// REQUIRES: dispatch queue 3.
#pragma once

#include "fs/nfsd/RequestHandles.h"

namespace qorv::fs::ops {

void SendSetattrStep(SetAttrRequestHandle* h, int code, CallbackFunc* self, CallbackFunc* respCb);

}  // namespace qorv::fs::ops
