#pragma once
// Copying the write-ahead log into the database ("checkpointing") off the
// thread that commits. Left to SQLite, the commit that fills the log copies
// it, so every few large saves one of them, on the UI thread, also writes and
// syncs the whole log into the database file.

#include "state/native.hpp"

namespace quorvane_lib::state {

// Switches SQLite's own checkpoint off and, after every commit, queues one
// passive checkpoint through `post` unless one is queued already: a queued
// checkpoint covers every commit made before it runs. The log (whose file
// SQLite writes again from its start after a complete checkpoint) thus stays
// as long as what is committed while one checkpoint waits for its turn.
void checkpoint_in_background(Native& native, PostJob post);

// The queued job: a passive checkpoint under the database lock. Its failure
// (another process reading, a poisoned lock) is dropped: the next commit
// queues another.
void checkpoint_log(Native& native);

}  // namespace quorvane_lib::state
