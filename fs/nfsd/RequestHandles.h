// Typed request handles: the state of one piece of asynchronous work, kept in a slot of the
// shared pool requestHandles. Each type's AllocObject takes a slot and constructs the type in
// it; FreeObject destroys it and returns the slot. Both run on dispatch queue 3 only (checked).
//
// The union holds the types of the work built so far: the reply carrier of the ONC front and
// the release of a dropped call. The operations add theirs.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/nfsd/HandlePool.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncRpcContext;
struct OncResponse;

// Tags written into a slot by the typed allocators (never read).
enum ReqProcedureIds : uint8_t {
  TempProcId = 27,
  ResFreeProcId = 31,
};

// The part every cluster-facing handle starts with.
struct BaseHandle {
  GlobalDispatchWA globalWA;
  RpcBinding* binding = nullptr;  // the file-server binding of the work
  OncRpcContext* context = nullptr;
};

// Carries a reply that the ONC front sends by itself: static results and error replies.
struct TempHandle : BaseHandle {
  RpcWorkArea rpcWA;
  uint8_t proc = 0;
  struct iovec iov = {};
  OncResponse* nfsResp = nullptr;

  static TempHandle* AllocObject(int tag);
  static void FreeObject(TempHandle* h);
};

// Carries the release of a call given up without a reply.
struct ResFreeHandle {
  RpcWorkArea rpcWA;
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;

  static ResFreeHandle* AllocObject(int tag);
  static void FreeObject(ResFreeHandle* h);
};

// The slot of requestHandles: room for any handle type.
union RequestHandle {
  alignas(TempHandle) unsigned char temp[sizeof(TempHandle)];
  alignas(ResFreeHandle) unsigned char resFree[sizeof(ResFreeHandle)];
};

extern HandlePool<RequestHandle> requestHandles;

// Completion of RpcBinding::ReleaseResources for a dropped call: frees the handle.
void DoneFreeingResources(void* handle, int err);

}  // namespace qorv::fs
