// The duplicate-request cache: for each of the eleven modifying procedures (reply class
// ResponseReuse) it remembers, per call, whether the call is still in progress or what its
// reply was, so that a client's retransmission never runs the operation twice. A
// retransmission of a call in progress is dropped; one of a call answered recently gets the
// remembered reply again; only calls the cache has not seen run.
//
// The key of a call is its transaction id, the client's address and port and the procedure.
// A call claims an entry when it starts (the entry is in progress); the response object stays
// with the call and goes into the entry once the reply has been sent. A call given up without
// a reply leaves no response in the cache. A cached response lent to a resend stays alive
// until the resend is done, whatever the cache does with its entry meanwhile.
//
// REQUIRES: everything on dispatch queue 3 (no locks).
#pragma once

#include <cstdint>

#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"

namespace qorv::fs {

struct OncRpcContext;
union Nfs3Args;

using DrCache = LRU<const OncKey*, OncResponse*, KeyFn<OncKeyHash>, KeyFn<OncKeyCompare>>;

constexpr uint32_t DrCacheSizeDef_ = 614400;  // entries
constexpr uint32_t StaleTimeDef_ = 62;        // seconds an answered call stays resendable
constexpr float StaleTimeOptDef_ = 0.5f;      // of that, the time below which it is not kept
constexpr uint32_t kDrainBufferBytes = 131072;

// A cache of size entries with the given lifetime and minimum-pop fraction (a lifetime of 0
// keeps nothing); null when memory is short or the size is out of range.
DrCache* CreateDrCache(uint32_t size, uint32_t staleSecs, float minPopFraction);

// Ends a call that is not to be run (outcomes Entry_AddedToWaitQ, Entry_Filled,
// Entry_NoSpaceInLRU): the new response goes back to its pool; a WRITE's data still in the
// socket is read and dropped first; then the cached reply (when given) is sent again, or the
// call is released without a reply. The decoded arguments are not kept.
void DrainSocketAndFreeContexts(OncRpcContext* c, OncResponse* newResp, const Nfs3Args* args,
                                uint32_t proc, OncResponse* cached);

// The step after the drain (a TempHandle, the drain's result).
void SendONCResponse(void* handle, int err);

}  // namespace qorv::fs
