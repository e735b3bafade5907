#include "workspace/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "state/errors.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

using DirHandle = std::unique_ptr<DIR, CloseDir>;

DirHandle open_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DirHandle();
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return DirHandle(dir);
}

}  // namespace

std::expected<FileInfo, std::string> FileEntry::metadata() const {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return std::unexpected(state::err(std::error_code(errno, std::generic_category())));
  FileInfo out;
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.mode = info.st_mode;
  out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return out;
}

FileEntry::Read FileEntry::read_into(std::string& buffer, std::size_t limit) const {
  buffer.clear();
  // O_NONBLOCK: a named pipe swapped in for the file must not hang the caller.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Opening fails for more reasons than looking the file up does: only
    // a file that is gone or too large counts as passed over.
    const auto info = metadata();
    return !info || info->size > limit ? Read::passed_over : Read::failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Read::passed_over;
  if (!S_ISREG(info.st_mode)) return Read::failed;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return Read::passed_over;
  // One byte more than the measured size is asked for: a regular file
  // answers less than that only at its end, so a single read usually does.
  const std::size_t cap = limit + 1;
  std::size_t want = std::min<std::size_t>(cap, static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  // Sized without filling: the bytes are about to be read over.
  const auto grow = [&buffer](std::size_t size) { buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  grow(want);
  const auto measured = static_cast<std::size_t>(info.st_size);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + filled, want - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      buffer.clear();
      return Read::failed;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == want) {
      // Filled to the asked size: the file grew after it was measured.
      if (want == cap) break;
      want = std::min(cap, want * 2);
      grow(want);
    } else if (filled == measured) {
      break;
    }
  }
  buffer.resize(filled);
  if (filled > limit) {
    buffer.clear();
    return Read::passed_over;
  }
  return Read::done;
}

// One open folder per level on the way down (at most walk_depth of them):
// reading each folder from its own handle keeps the file system's order
// without holding a listing in memory.
struct Walk::State {
  struct Frame {
    DirHandle dir;
    std::string relative;  // of the folder; empty for the root
    int level;             // of the folder
  };
  fs::path root;
  std::vector<std::string> skip;
  std::size_t limit;
  std::size_t yielded = 0;
  std::vector<Frame> stack;
};

Walk::Walk(fs::path root, std::span<const std::string_view> skip_names, std::size_t limit)
    : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->skip.assign(skip_names.begin(), skip_names.end());
  state_->limit = limit;
  if (DirHandle dir = open_dir(AT_FDCWD, state_->root.c_str())) {
    state_->stack.push_back({std::move(dir), std::string(), 0});
  }
}

Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
Walk::~Walk() = default;

std::optional<FileEntry> Walk::next() {
  State& s = *state_;
  while (!s.stack.empty()) {
    if (s.yielded >= s.limit) {
      s.stack.clear();
      break;
    }
    State::Frame& top = s.stack.back();
    const dirent* entry = ::readdir(top.dir.get());
    if (!entry) {
      // The end of the folder, or a folder that cannot be read further:
      // either way the walk goes on with its parent.
      s.stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The folders above were tested already, so the entry's own name
    // decides whether its relative path is protected.
    if (protected_path(name)) continue;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(top.dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    std::string relative = top.relative.empty() ? std::string(name) : top.relative + '/' + std::string(name);

    if (type == DT_DIR) {
      const int level = top.level + 1;
      if (level >= walk_depth) continue;
      if (std::find(s.skip.begin(), s.skip.end(), name) != s.skip.end()) continue;
      DirHandle dir = open_dir(::dirfd(top.dir.get()), entry->d_name);
      if (!dir) continue;
      s.stack.push_back({std::move(dir), std::move(relative), level});
      continue;
    }
    if (type != DT_REG) continue;
    ++s.yielded;
    fs::path path = s.root / relative;
    return FileEntry(std::move(path), std::move(relative));
  }
  return std::nullopt;
}

Walk walk(const fs::path& root, std::span<const std::string_view> skip_names) { return Walk(root, skip_names); }

Walk source_files(const fs::path& root) { return Walk(root, {}, source_files_limit); }

}  // namespace quorvane_lib::workspace
