#pragma once
// The storage layout of the state database beyond its schema script: large
// pages (a conversation is megabytes of text) and an index for the session
// listing. Checked at every start; a file that has both is left as it is.

#include <cstdint>
#include <expected>
#include <string>

#include "state/db.hpp"

namespace quorvane_lib::state {

inline constexpr std::int64_t storage_page_size = 65536;
inline constexpr std::int64_t storage_version = 2;

// Before the schema script: every commit reaches the disk before it is
// acknowledged, freed pages are overwritten, and a file this connection
// creates gets the large pages from the start.
std::expected<void, std::string> configure_connection(Connection& db);

// After the schema script and the column probe. A file of smaller pages is
// rebuilt once: the write-ahead log is left for the rebuild, so that SQLite's
// rollback journal makes it all or nothing (a process killed at any moment
// leaves the old file or the new one, both complete), then taken up again.
// The listing's index follows, then `user_version` 2 records the upgrade.
// A failed step leaves a usable file (in the old layout) and is tried again
// at the next start; the error is answered for the caller to ignore.
std::expected<void, std::string> upgrade_storage(Connection& db);

}  // namespace quorvane_lib::state
