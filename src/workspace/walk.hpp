#pragma once
// The walk over the workspace's files that checkpoints and code search use.
// Lazy: each step reads only as far as the next file, so a caller stops it
// as soon as its own limits are reached. Depth first, in the order the file
// system lists each folder; links are neither followed nor yielded;
// protected names and the caller's skip names are pruned before they are
// entered; whatever cannot be read is passed over.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/beneath.hpp"

namespace quorvane_lib::workspace {

// Folders the checkpoint walk never enters (compared exactly with the
// folder's own name). Code search passes none.
inline constexpr std::array<std::string_view, 9> checkpoint_skip_names = {
    ".venv", "venv", "__pycache__", ".next", ".nuxt", ".turbo", ".cache", ".mypy_cache", ".pytest_cache",
};

// Levels below the root that are visited (the root is level 0); folders at
// the last level are not entered.
inline constexpr int walk_depth = 24;
inline constexpr std::size_t source_files_limit = 10'000;

struct FileInfo {
  std::uint64_t size = 0;
  mode_t mode = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
};

// An open folder of the walk.
struct OpenFolder;

// One regular file of the workspace. It is looked up and opened relative to
// a descriptor of its folder, never by path: through the walk's own while
// the walk is still in that folder, else through the folder opened again
// from the root without following any link. A folder on the way swapped for
// a link after it was entered cannot send the read elsewhere. (The walk's
// folders are not kept open for entries read later, unless the caller asks,
// so a search that reads far behind its walk holds no more descriptors than
// the walk.)
class FileEntry {
 public:
  FileEntry(std::shared_ptr<const std::filesystem::path> root, std::string relative,
            std::weak_ptr<const OpenFolder> folder, std::string name);

  // The root joined with `relative`, for showing; reads go through the
  // folder's descriptor. Joined when asked for: a walk makes thousands of
  // entries, and a search shows none of them this way.
  std::filesystem::path path() const { return *root_ / relative_; }
  // From the root, "/" between components; the file system's bytes, which
  // need not be UTF-8.
  const std::string& relative() const noexcept { return relative_; }
  // Looked up when asked for, without following links.
  std::expected<FileInfo, std::string> metadata() const;

  enum class Read { done, passed_over, failed };
  // Reads the whole file into `buffer` (which keeps its capacity between
  // calls) unless it is larger than `limit` bytes. `passed_over`: its
  // metadata cannot be read or it is too large (also when it grew past the
  // limit while being read); `failed`: it could not be opened or read.
  // Links are not followed.
  Read read_into(std::string& buffer, std::size_t limit) const;

  // Removes the file from its folder (the descriptor it was listed in);
  // false when that fails.
  bool remove() const;

  // Keeps the folder's descriptor open for as long as this entry lives, so
  // that a read after the walk has left the folder need not open it again
  // from the root. Each entry kept so may hold a descriptor: the caller
  // bounds how many it keeps.
  void keep_folder() { kept_ = folder_.lock(); }

 private:
  // The descriptor of the entry's folder, or -1 (errno set); `held` or
  // `opened` keeps it open for the caller.
  int folder(std::shared_ptr<const OpenFolder>& held, Fd& opened) const;

  std::shared_ptr<const std::filesystem::path> root_;
  std::string relative_;
  std::weak_ptr<const OpenFolder> folder_;
  std::shared_ptr<const OpenFolder> kept_;
  std::string name_;  // within the folder
};

// A write's temporary file (".quorvane-<id>.tmp") is no file of the
// workspace: walks pass over them, except the one that looks for leftovers.
enum class Temporaries { passed_over, only };

class Walk {
 public:
  Walk(std::filesystem::path root, std::span<const std::string_view> skip_names,
       std::size_t limit = std::numeric_limits<std::size_t>::max(), Temporaries temporaries = Temporaries::passed_over);
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;
  ~Walk();

  // The next file, or none when the walk is over (or `limit` files were
  // yielded). Open folders are closed as the walk leaves them.
  std::optional<FileEntry> next();

  class iterator {
   public:
    using value_type = FileEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Walk* walk) : walk_(walk) { ++*this; }
    const FileEntry& operator*() const { return *current_; }
    const FileEntry* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = walk_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    Walk* walk_ = nullptr;
    std::optional<FileEntry> current_;
  };

  // One pass: the range continues where `next` left off.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every regular file below `root`, skipping folders named in `skip_names`.
Walk walk(const std::filesystem::path& root, std::span<const std::string_view> skip_names);

// The code-search walk: no skip names, at most 10,000 files.
Walk source_files(const std::filesystem::path& root);

}  // namespace quorvane_lib::workspace
