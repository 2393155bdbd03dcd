/*
 * Counts heap allocations, for the whole process and for the calling thread. With the linker's
 * --wrap option, calls to the malloc family arrive at the __wrap_ functions, which count and then
 * pass the call on to the __real_ ones. The replaced operator new goes through malloc or
 * posix_memalign and is counted there, so it must not count again itself. Attempts are counted,
 * including failed ones and each realloc; frees are not.
 */
#include "nfsd_cache/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
thread_local uint64_t t_allocations = 0;
void Count() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
}
}  // namespace

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
void* __real_aligned_alloc(size_t align, size_t n);
int __real_posix_memalign(void** p, size_t align, size_t n);

void* __wrap_malloc(size_t n) {
  Count();
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t size) {
  Count();
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n) {
  Count();
  return __real_realloc(p, n);
}
void* __wrap_aligned_alloc(size_t align, size_t n) {
  Count();
  return __real_aligned_alloc(align, n);
}
int __wrap_posix_memalign(void** p, size_t align, size_t n) {
  Count();
  return __real_posix_memalign(p, align, n);
}
}

namespace {
// Zero bytes become one, since operator new must return a non-null pointer. Running out of memory
// aborts instead of throwing.
void* NewBytes(size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) abort();
  return p;
}
void* NewAligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  void* p = nullptr;
  // posix_memalign takes no alignment smaller than a pointer, so on a 64-bit system 4 is raised to
  // 8.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n != 0 ? n : 1) != 0) {
    abort();
  }
  return p;
}
}  // namespace

void* operator new(size_t n) { return NewBytes(n); }
void* operator new[](size_t n) { return NewBytes(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void* operator new(size_t n, std::align_val_t a) { return NewAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return NewAligned(n, a); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

namespace qorv::test {
uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t ThreadAllocationCount() { return t_allocations; }
}  // namespace qorv::test
