#pragma once
// Counts the heap allocations of the whole process between start() and stop() (this test
// binary replaces the global operator new and aligned_alloc to do so). Not counted under
// ThreadSanitizer.
#include <cstdint>

namespace qv::test {

// False in a build whose allocator the counter cannot see.
bool allocations_counted();
void start_counting_allocations();
// Allocations since start_counting_allocations().
std::uint64_t stop_counting_allocations();

}  // namespace qv::test
