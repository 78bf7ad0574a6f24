// The process's memory budget: how the allocator is set up so that freed
// memory goes back to the system, and the soft limit.
//
// The large buffers (a media source's window, the output's ring, the
// decoder's bigger blocks) are plain allocations. With the allocator's
// mapping threshold fixed, each of them is a mapping of its own that goes
// back to the system when it is freed; left to itself, glibc raises that
// threshold after the first large block is freed, and every later window
// then comes from an arena that keeps it after it is freed. What is left
// free in the arenas (the many small blocks of a decoder, a transfer, a
// controller) is given back after a release and whenever the process comes
// near its soft limit.
#pragma once

#include <cstddef>

namespace base {

// The service's soft limit: 48 MiB.
inline constexpr size_t serviceMemoryLimit = 50'331'648;

// Sets the allocator up for a small board: few arenas, and a fixed mapping
// and trim threshold that never rise with use. Call once, in main, before
// any thread starts. Never fails; where the allocator has no such settings
// it does nothing.
void configureAllocator() noexcept;

// Sets the soft limit to `bytes` (0: none, the start value). Call once, at
// the service's start, before the tasks that allocate start. A soft limit
// never makes an allocation fail: near it the process gives free memory
// back instead of growing on.
void setSoftMemoryLimit(size_t bytes) noexcept;

// Gives back to the system what the allocator holds free. Any thread; takes
// the allocator's locks for about a millisecond, so call it where a large
// buffer has just been released (a source's close), never under a lock that
// a real-time path waits for.
void giveBackFreeMemory() noexcept;

// Called before a large allocation of `bytes`: when the process's resident
// size and `bytes` together come near the soft limit, gives back free memory
// first, and the first time says so in the log. Any thread; never fails and
// never refuses: the allocation goes ahead either way.
void makeRoomFor(size_t bytes) noexcept;

// The process's resident size in bytes, as the kernel counts it; 0 when it
// cannot be read.
size_t residentBytes() noexcept;

}  // namespace base
