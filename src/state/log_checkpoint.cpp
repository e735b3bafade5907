#include "state/log_checkpoint.hpp"

#include <sqlite3.h>

#include "state/sql.hpp"

namespace quorvane_lib::state {

namespace {

void queue_checkpoint(Native& native) {
  if (native.checkpoint_queued.exchange(true)) return;
  native.post_background([weak = native.weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    // Cleared before the lock is taken: a commit made while this job waits
    // for it queues the next one, so none is left out.
    self->checkpoint_queued = false;
    checkpoint_log(*self);
  });
}

// Runs inside the commit, on the committing thread, with the database lock
// held: it only queues.
int on_commit(void* native, sqlite3*, const char*, int frames) {
  if (frames > 0) queue_checkpoint(*static_cast<Native*>(native));
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(Native& native, PostJob post) {
  native.post_background = std::move(post);
  auto guard = native.db.lock();
  if (!guard) return;
  // Takes the place of SQLite's own hook, the one that checkpoints inside
  // the commit. The connection belongs to `native`, so the pointer outlives it.
  sqlite3_wal_hook((**guard).handle(), on_commit, &native);
}

void checkpoint_log(Native& native) {
  auto guard = native.db.lock();
  if (!guard) return;
  (void)(**guard).exec(sql::checkpoint_log);
}

}  // namespace quorvane_lib::state
