#pragma once
// The workspace's text files: bounded UTF-8 text with a revision token (the
// SHA-256 of the text), writes that replace a file in one rename after its
// new text is on disk, and the explorer's listing of one folder.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "state/native.hpp"
#include "workspace/beneath.hpp"

namespace quorvane_lib::workspace {

inline constexpr std::size_t file_limit = 1'000'000;
inline constexpr std::size_t listing_limit = 500;
inline constexpr std::string_view too_large_text = "File exceeds 1 MB.";
inline constexpr std::string_view gone_text = "File no longer exists.";
inline constexpr std::string_view stale_text =
    "File changed or revision hash missing. Read the file again before editing.";
inline constexpr std::string_view not_regular_text =
    "Only regular files can be read or changed; this is a device, pipe or socket.";
inline constexpr std::string_view temporary_prefix = ".quorvane-";
inline constexpr std::string_view temporary_suffix = ".tmp";

struct FileText {
  std::string path;  // as the caller passed it
  std::string content;
  std::string hash;
};

struct WriteResult {
  std::string path;  // as the caller passed it
  std::size_t bytes = 0;
  std::string hash;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool directory = false;
};

// The points of a read or write at which a test may cut in: `open_folder`
// comes right after the path check of a write, before any descriptor is
// opened; `measured` after a read has checked the file's size; `sync_folder`
// the folder's sync after the rename.
enum class FileStep { open_folder, measured, create_temporary, write, permissions, sync, rename, sync_folder };

struct FileOptions {
  Resolver resolver = Resolver::automatic;
  // Called at each step; an error code makes that step fail with it. Empty
  // in the product.
  std::function<std::error_code(FileStep)> before;
};

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string hash(std::string_view text);

// Whether `name` has the form of a write's temporary file:
// ".quorvane-" + a lower-case version-4 UUID + ".tmp".
bool temporary_name(std::string_view name);

// Removes the write temporaries below `root` that an earlier process left
// behind (killed between creating and renaming one): files whose name has
// the temporary form and that were last changed before this process started.
// Nothing else is touched. Answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& root);

// The whole file as UTF-8 text with its hash; at most 1,000,000 bytes.
std::expected<FileText, std::string> read(const std::filesystem::path& root, std::string_view relative,
                                          const FileOptions& options = {});

// Replaces (or creates) the file with `text`. An existing file is replaced
// only when `expected_hash` equals the hash of its current text; a missing
// one only when no hash is expected.
std::expected<WriteResult, std::string> write_file(const std::filesystem::path& root, std::string_view relative,
                                                   std::string_view text,
                                                   const std::optional<std::string>& expected_hash,
                                                   const FileOptions& options = {});

// Removes the file, through the descriptor of its folder reached beneath the
// root: a folder on the way swapped for a link after the path check makes it
// fail, never reach outside.
std::expected<void, std::string> remove_file(const std::filesystem::path& root, std::string_view relative,
                                             const FileOptions& options = {});

// How a folder listing counts and orders its entries.
enum class Listing {
  // The explorer's: the survivors of the first 500 entries, folders first,
  // then by name byte by byte; an entry that cannot be read fails it.
  explorer,
  // The agent's: the first 500 survivors in the order the file system
  // lists them; entries that cannot be read are passed over.
  tool,
};

// One level of a folder, protected names and links dropped.
std::expected<std::vector<DirEntry>, std::string> list_folder(const std::filesystem::path& root,
                                                              std::string_view relative,
                                                              const FileOptions& options = {},
                                                              Listing listing = Listing::explorer);

// The records as the front end receives them (keys in byte order).
nlohmann::json to_json(const FileText& file);
nlohmann::json to_json(const WriteResult& result);
nlohmann::json to_json(const std::vector<DirEntry>& entries);

// The command bodies: the current root, then `read` or `list_folder`.
std::expected<nlohmann::json, std::string> file_read(state::Native& native, std::string_view relative);
std::expected<nlohmann::json, std::string> directory_list(state::Native& native, std::string_view relative);

}  // namespace quorvane_lib::workspace
