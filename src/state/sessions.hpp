#pragma once
// The conversation store: each conversation is the front end's own record,
// kept whole as compact JSON and listed most recently saved first. Only its
// `id` member is read here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/errors.hpp"

namespace quorvane_lib::state {

struct Native;

inline constexpr std::size_t session_limit = 8'000'000;
inline constexpr std::string_view session_id_missing_text = "Session id missing";
inline constexpr std::string_view session_too_large_text = "Session exceeds 8 MB.";
// The listing's bound on the stored text it reads and answers: the window's
// boot waits for the listing on the UI thread, and 200 sessions at the size
// limit would hold it for most of a minute and take gigabytes of memory.
inline constexpr std::size_t sessions_list_bytes = 64'000'000;

// Stores the record under its `id` (a row of that id is replaced whole) with
// `updated` as the time of this save. The record is checked and written out
// before the database is touched, so a refused record never waits for it.
std::expected<void, std::string> session_save(Native& native, const nlohmann::json& session,
                                              std::int64_t updated = now());

// The newest records by time of saving: at most 200, and no more than
// `sessions_list_bytes` of stored text in all, though always the newest one.
// One unreadable row fails the whole listing.
std::expected<nlohmann::json, std::string> sessions_list(Native& native);
// The same listing as compact JSON text (UTF-8), made of the stored texts as
// they are (each was written by `session_save`, so it is the record's own
// text): bytes, as the command answers them.
//
// Given `part`, runs of rows already read and checked are handed to it while
// the rest are read (each row's text, in order: the first run
// `first_list_part_bytes` or more, each next one at least
// `next_list_part_bytes` of what the one before it had to be), so the page
// can read one while the next is made, from soon after the start. Once a run
// went, the rows after the last of them, however long, go as one more at the
// end, and the answer is the empty array. A failure after a run still fails
// the whole listing: the runs are not a listing of their own. The rows are
// then read on a thread of their own; `part` is called on the calling
// thread, one run at a time and in order, and the texts it is given stay as
// they are until it returns. What `part` throws ends the listing (no run
// goes after it) and is thrown on once the reading is over.
inline constexpr std::size_t list_part_bytes = std::size_t{4} << 20;
inline constexpr std::size_t first_list_part_bytes = std::size_t{1} << 20;
// The least the run after one of at least `least` holds: half as much again,
// up to `list_part_bytes`. The page reads a run in a little less time than
// this side takes to make one twice its size: runs that doubled kept it
// waiting before the second and the third.
constexpr std::size_t next_list_part_bytes(std::size_t least) {
  return least + least / 2 < list_part_bytes ? least + least / 2 : list_part_bytes;
}
static_assert(next_list_part_bytes(first_list_part_bytes) > first_list_part_bytes);
using ListPart = std::function<void(std::span<const std::string_view> rows)>;
std::expected<std::string, std::string> sessions_list_text(Native& native, const ListPart& part = {});

// Removes the record of that id; an id that is not stored is no failure.
std::expected<void, std::string> session_delete(Native& native, std::string_view id);

}  // namespace quorvane_lib::state
