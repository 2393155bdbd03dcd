#include "fs/nfsd/RequestHandles.h"

#include <new>

#include "fs/common/util/qorv_assert.h"

namespace qorv::fs {

HandlePool<RequestHandle> requestHandles;

namespace {

// Takes a slot and constructs T in it. The pool never refuses (it has no bound) unless memory
// is exhausted, which is fatal here as for any allocation.
template <class T>
T* Construct(int tag) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_FS);
  RequestHandle* slot = requestHandles.GetBuffer();
  QORV_ASSERT(slot != nullptr);
  HandlePool<RequestHandle>::SlotOf(slot)->procedureId = static_cast<uint8_t>(tag);
  return new (slot) T();
}

template <class T>
void Destroy(T* h) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_FS);
  h->~T();  // the work area frees what it owns
  requestHandles.FreeBuffer(reinterpret_cast<RequestHandle*>(h));
}

}  // namespace

TempHandle* TempHandle::AllocObject(int tag) { return Construct<TempHandle>(tag); }
void TempHandle::FreeObject(TempHandle* h) { Destroy(h); }

ResFreeHandle* ResFreeHandle::AllocObject(int tag) { return Construct<ResFreeHandle>(tag); }
void ResFreeHandle::FreeObject(ResFreeHandle* h) { Destroy(h); }

void DoneFreeingResources(void* handle, int) {
  ResFreeHandle::FreeObject(static_cast<ResFreeHandle*>(handle));
}

}  // namespace qorv::fs
