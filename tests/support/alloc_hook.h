// Heap hook for the test binaries.
//
// Every test binary is linked with -Wl,--wrap for malloc, calloc and realloc,
// so the project's own objects reach the C heap through the wrappers here;
// operator new is replaced as well. The hook counts allocations and can make
// a chosen one fail, which is how the tests reach the out-of-memory paths of
// code that allocates with the C heap. Allocations made inside shared
// libraries (glibc, libstdc++) are not wrapped, only counted when they go
// through operator new. Single-threaded use only.
#pragma once

#include <cstdint>

namespace alloc_hook
{

// Allocations (malloc, calloc, realloc, operator new) since the last reset.
std::uint64_t count();
void reset_count();

// Make the allocation `n` calls from now fail (0: the next one). Only the C
// heap calls fail; operator new is never failed. -1 turns failing off.
void fail_after(int n);

// Make every C heap allocation fail until fail_after(-1).
void fail_all();

} // namespace alloc_hook
