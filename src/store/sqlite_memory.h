#pragma once

struct sqlite3_mem_methods;

namespace quor::store {

// Gives SQLite its memory through per-thread caches of freed blocks, once per process and before
// SQLite starts (later calls, or a SQLite already started by another user, change nothing).
// SQLite as packaged here has no lookaside memory, so each statement step asks the allocator for
// several small blocks; from the process's allocator, whose arenas the threads share, the group
// committer would wait on worker threads for each of them.
void configure_sqlite_memory();

// The allocator given to SQLite, for tests that use it whether or not SQLite took it.
const sqlite3_mem_methods& sqlite_memory_methods();

}  // namespace quor::store
