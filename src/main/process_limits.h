#pragma once

#include <cstddef>

// Settings of the whole process that the gateway makes at start, before it starts a thread.
namespace quor::main {

// Raises the soft limit of open descriptors toward the hard limit, as far as `wanted`: every
// client connection takes one, and the server's connection cap follows the soft limit. Never
// lowers it; a limit that cannot be raised is left as it is.
void raise_descriptor_limit(size_t wanted);

// Arenas the allocator may keep (glibc's default is eight per core): each thread that allocates
// at once would otherwise get one of its own, and the memory of large answers built on the
// worker threads stays spread over all of them. Fewer than eight and the group committer waits
// for the arena it shares with the request threads (at 32 clients, some 3% fewer decisions
// a second with four); eight keep repeated whole views within some 15% of four.
inline constexpr int kAllocatorArenas = 8;

// Bounds the allocator's arenas to kAllocatorArenas, unless MALLOC_ARENA_MAX was set.
void bound_allocator_arenas();

}  // namespace quor::main
