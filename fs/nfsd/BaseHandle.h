// The common shape of the typed request handles: the tag of each type, the head most types
// start with, and the take and return that every type shares. A handle lives in a slot of
// requestHandles (RequestHandles.h) from AllocObject to FreeObject, both on queue 3 only.
#pragma once

#include <cstdint>
#include <new>

#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/HandlePool.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

class RpcBinding;
struct OncRpcContext;

// The tag written into a slot by each type's AllocObject (never read: it names the type of a
// slot in a core file).
enum ReqProcedureIds : uint8_t {
  ContainerRootLookupReqProcId = 1,
  PathWalkRequestProcId = 2,
  RootRequestReqProcId = 3,
  GetAttrRequestProcId = 4,
  AccessRequestProcId = 5,
  LookupRequestProcId = 6,
  SetAttrRequestProcId = 7,
  ReadDirRequestProcId = 8,
  ReadDirPlusRequestProcId = 9,
  ReadFileRequestProcId = 10,
  CreateFileRequestProcId = 11,
  WriteFileRequestProcId = 12,
  CommitRequestProcId = 13,
  MkdirRequestProcId = 14,
  RemoveRequestProcId = 15,
  RmdirRequestProcId = 16,
  RenameRequestProcId = 17,
  SymlinkRequestProcId = 18,
  ReadlinkRequestProcId = 19,
  ReadCommonProcId = 20,
  WriteCommonProcId = 21,
  AllocateFidProcId = 22,
  GetFidMapRequestProcId = 23,
  ContainerLookupRequestProcId = 24,
  ContainerFailRequestProcId = 25,
  VolumeLookupRequestProcId = 26,
  TempProcId = 27,
  NFSMonReqProcId = 28,
  NFSMgmtReqProcId = 29,
  FsstatRequestProcId = 30,
  ResFreeProcId = 31,
  CreateDevRequestProcId = 32,
  HardLinkRequestProcId = 33,
  NFSDumpThreadInfoProcId = 34,
  GetTokenInfoProcId = 35,
  AdviseFileProcId = 36,
  DfsReadRequestProcId = 37,
};

// The head of most handle types. Binding and context are null at allocation.
struct BaseHandle {
  GlobalDispatchWA gWA;               // posts and timers of the handle's work
  RpcBinding* fsBinding = nullptr;    // the file server chosen for the call
  OncRpcContext* oncCtx = nullptr;    // the NFS call served
};

// A slot of requestHandles with the tag written, and its return. Queue 3 only (fatal).
void* TakeRequestSlot(int tag);
void ReturnRequestSlot(void* slot);
// Whether the slot is handed out (a handle freed twice must not be destroyed twice).
bool RequestSlotInUse(void* slot);

// Gives a handle type T its AllocObject and FreeObject. AllocObject constructs T in a fresh
// slot, so every message is empty (no credentials of an earlier call survive), every work area
// owns nothing and every counter and flag is clear; it never returns null (the pool has no
// bound; memory exhaustion is fatal). FreeObject destroys T, which frees whatever its messages
// and work areas own, and returns the slot.
template <class T>
struct PooledHandle {
  static T* AllocObject(int tag) { return new (TakeRequestSlot(tag)) T(); }
  static void FreeObject(T* h) {
    QORV_ASSERT(GlobalDispatch::GetMyQid() == FSCpuQ);
    QORV_ASSERT(RequestSlotInUse(h));
    h->~T();
    ReturnRequestSlot(h);
  }
};

constexpr int MaxVeskIps = 16;

// Copies count IPv4 addresses.
void CopyIps(uint16_t count, const uint32_t* from, uint32_t* to);

}  // namespace qorv::fs
