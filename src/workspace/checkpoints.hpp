#pragma once
// Checkpoints: bounded snapshots of the workspace's text files, one database
// row each, stored before every change the tools make and restored on
// request. A restore first stores a safety checkpoint of what it is about to
// overwrite, so it can itself be undone; it never deletes anything.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/native.hpp"

namespace quorvane_lib::workspace {

inline constexpr std::string_view safety_label = "Before restore / safety backup";
inline constexpr std::string_view invalid_checkpoint_text = "Invalid checkpoint";
inline constexpr std::string_view invalid_file_text = "Invalid file";
inline constexpr std::string_view no_rows_text = "Query returned no rows";
inline constexpr std::string_view partial_note =
    "This checkpoint is partial: the workspace was larger than a checkpoint can hold, so files outside it were not "
    "restored. Newer files are preserved.";
inline constexpr std::string_view complete_note = "Newer files are preserved. This restores captured text files only.";
inline constexpr std::int64_t checkpoints_kept = 100;

struct SnapshotLimits {
  std::size_t files = 1'500;         // captured files (walked reads that fail count too)
  std::size_t bytes = 8'000'000;     // captured text in total
  std::size_t walked = 10'000;       // files taken from the walk
  std::size_t file_bytes = 250'000;  // a walked file larger than this is passed over
};

struct Snapshot {
  nlohmann::json files = nlohmann::json::object();  // relative path to text, keys in byte order
  bool truncated = false;
};

// Unix milliseconds.
using Clock = std::function<std::int64_t()>;

// The leading paths first (read with the 1 MB limit of a file read, each
// passed over when it cannot be read), then the checkpoint walk, until the
// first limit is reached. Files whose relative path is not UTF-8, or holds
// a backslash, are left out: no path a tool accepts names them.
Snapshot snapshot(const std::filesystem::path& root, std::span<const std::string> leading,
                  const SnapshotLimits& limits = {});

// Stores a snapshot of `root` as a new row, then keeps only the newest 100
// rows of that workspace; answers {id, label, truncated}.
std::expected<nlohmann::json, std::string> checkpoint(state::Native& native, const std::filesystem::path& root,
                                                      std::string_view label, std::span<const std::string> leading,
                                                      const Clock& now = {}, const SnapshotLimits& limits = {});

// The body of `checkpoints_list`: the newest 100 checkpoints of the current
// workspace as {id, label, time, truncated}, newest first.
std::expected<nlohmann::json, std::string> checkpoints_list(state::Native& native);

// Writes the texts of checkpoint `id` back after storing a safety checkpoint
// of the paths that differ; answers {backup, note, restored, truncated}.
// The stored row is checked whole before anything is stored or written.
std::expected<nlohmann::json, std::string> restore(state::Native& native, const std::filesystem::path& root,
                                                   std::string_view id, const Clock& now = {});

}  // namespace quorvane_lib::workspace
