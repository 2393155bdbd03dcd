// Counts every heap allocation of the test binary: the C allocator's entry points are wrapped at
// link time (-Wl,--wrap) and operator new is replaced to go through them, so code under test
// cannot allocate unseen.
#pragma once

#include <cstdint>

namespace qorv::test {

uint64_t AllocationCount();
// The allocations made so far by the calling thread alone.
uint64_t ThreadAllocationCount();

}  // namespace qorv::test
