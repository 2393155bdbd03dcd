/*
 * Hands out and takes back the pool slots that request handles live in, and holds the cleanup some
 * of them need when their work ends. Handles with a counted export drop it in their destructors,
 * while the two container requests go through FreeLookupHandle. Their accessors let a caller read
 * two differently shaped answers in one way.
 */
#include "fs/nfsd/RequestHandles.h"

#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/nfsd/Exports.h"

namespace qorv::fs {

HandlePool<RequestHandle> requestHandles;

// The slot is plain bytes, so no handle is constructed here. An exhausted pool fails the
// assertion. The tag keeps its low eight bits, so 256 is stored as 0.
void* TakeRequestSlot(int tag) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == FSCpuQ);
  RequestHandle* slot = requestHandles.GetBuffer();
  QORV_ASSERT(slot != nullptr);
  HandlePool<RequestHandle>::SlotOf(slot)->procedureId = static_cast<uint8_t>(tag);
  return slot;
}

// Runs no handle destructor, so whatever the handle owns must be released before.
void ReturnRequestSlot(void* slot) {
  QORV_ASSERT(GlobalDispatch::GetMyQid() == FSCpuQ);
  requestHandles.FreeBuffer(static_cast<RequestHandle*>(slot));
}

bool RequestSlotInUse(void* slot) {
  return HandlePool<RequestHandle>::SlotOf(static_cast<RequestHandle*>(slot))->inUse != 0;
}

// count is in addresses, not bytes: 3 copies 12 bytes.
void CopyIps(uint16_t count, const uint32_t* from, uint32_t* to) {
  memcpy(to, from, count * sizeof(uint32_t));
}

ContainerRootLookupHandle::~ContainerRootLookupHandle() {
  if (export_ != nullptr) Export::Release(export_);
}

RootRequestHandle::~RootRequestHandle() {
  if (export_ != nullptr) Export::Release(export_);
}

LookupRequestHandle::~LookupRequestHandle() {
  if (export_ != nullptr) Export::Release(export_);
}

VolumeLookupRequestHandle::~VolumeLookupRequestHandle() {
  if (export_ != nullptr) Export::Release(export_);
}

FsstatRequestHandle::~FsstatRequestHandle() {
  if (export_ != nullptr) Export::Release(export_);
}

void DoneFreeingResources(void* handle, int) {
  ResFreeHandle::FreeObject(static_cast<ResFreeHandle*>(handle));
}

void LookupReqBaseHandle::UseNode(const VESKHolder& holder, uint8_t idx) {
  UseVeskNode(this, holder, idx);
}

// reqType must match the concrete type, since it alone picks the cast; any value but
// ReportRequestType is freed as a lookup.
void FreeLookupHandle(LookupReqBaseHandle* h) {
  if (h->export_ != nullptr) Export::Release(h->export_);
  h->export_ = nullptr;
  if (h->reqType == ReportRequestType) {
    ContainerFailRequestHandle::FreeObject(static_cast<ContainerFailRequestHandle*>(h));
  } else {
    ContainerLookupRequestHandle::FreeObject(static_cast<ContainerLookupRequestHandle*>(h));
  }
}

int32_t ContainerLookupRequestHandle::status() const { return resp.status(); }
bool ContainerLookupRequestHandle::has_container() const { return resp.containers_size() > 0; }
const vesk::ContainerInfo& ContainerLookupRequestHandle::container() const {
  QORV_ASSERT(resp.containers_size() > 0);
  return resp.containers(0);
}
// A missing and an empty name both give null. The pointer is into resp and lasts no longer than
// it.
const char* ContainerLookupRequestHandle::srcClusterName() const {
  if (resp.srcclusternames_size() == 0 || resp.srcclusternames(0).empty()) return nullptr;
  return resp.srcclusternames(0).c_str();
}
const char* ContainerLookupRequestHandle::type() const { return "ContainerLookup"; }

int32_t ContainerFailRequestHandle::status() const { return resp.status(); }
bool ContainerFailRequestHandle::has_container() const { return resp.has_container(); }
// An unset container yields protobuf's default instance, so check has_container() first.
const vesk::ContainerInfo& ContainerFailRequestHandle::container() const {
  return resp.container();
}
const char* ContainerFailRequestHandle::srcClusterName() const { return nullptr; }
const char* ContainerFailRequestHandle::type() const { return "ReportFailure"; }

}  // namespace qorv::fs
