#include "workspace/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "state/errors.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

// Opens a folder of the walk, never through a link.
Fd open_dir(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder's entries are read straight from the kernel into a buffer of the
// walk's own, one per level and kept from folder to folder: the C library's
// reader adds two system calls and a fresh 32 KiB buffer for each folder,
// a third of the walk's time.
constexpr std::size_t listing_bytes = std::size_t{32} << 10;

}  // namespace

struct OpenFolder {
  Fd handle;
  int fd() const noexcept { return handle.get(); }
};

FileEntry::FileEntry(std::shared_ptr<const fs::path> root, std::string relative, std::weak_ptr<const OpenFolder> folder,
                     std::string name)
    : root_(std::move(root)), relative_(std::move(relative)), folder_(std::move(folder)), name_(std::move(name)) {}

int FileEntry::folder(std::shared_ptr<const OpenFolder>& held, Fd& opened) const {
  if (kept_) return kept_->fd();
  held = folder_.lock();
  if (held) return held->fd();
  std::vector<std::string_view> names;
  std::string_view rest = relative_;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    names.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  auto reopened = open_folder(*root_, names, false);
  if (!reopened) {
    errno = reopened.error();
    return -1;
  }
  opened = std::move(*reopened);
  return opened.get();
}

std::expected<FileInfo, std::string> FileEntry::metadata() const {
  std::shared_ptr<const OpenFolder> held;
  Fd opened;
  const int at = folder(held, opened);
  struct stat info {};
  if (at < 0 || ::fstatat(at, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(state::err(std::error_code(errno, std::generic_category())));
  }
  FileInfo out;
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.mode = info.st_mode;
  out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return out;
}

FileEntry::Read FileEntry::read_into(std::string& buffer, std::size_t limit) const {
  buffer.clear();
  // O_NONBLOCK: a named pipe swapped in for the file must not hang the caller.
  std::shared_ptr<const OpenFolder> held;
  Fd opened;
  const int at = folder(held, opened);
  const int fd = at < 0 ? -1 : ::openat(at, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  const auto grow = [&buffer](std::size_t size) {
    buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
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

bool FileEntry::remove() const {
  std::shared_ptr<const OpenFolder> held;
  Fd opened;
  const int at = folder(held, opened);
  return at >= 0 && ::unlinkat(at, name_.c_str(), 0) == 0;
}

// One open folder per level on the way down (at most walk_depth of them):
// reading each folder from its own handle keeps the file system's order
// without holding a listing in memory beyond one buffer per level.
struct Walk::State {
  struct Frame {
    std::shared_ptr<OpenFolder> dir;
    std::string relative;  // of the folder; empty for the root
    int level;             // of the folder, also its place in the stack
    std::size_t at = 0;    // the next entry in its level's listing
    std::size_t end = 0;   // the end of what was read into it
  };
  std::shared_ptr<const fs::path> root;
  std::vector<std::string> skip;
  std::size_t limit;
  Temporaries temporaries = Temporaries::passed_over;
  std::size_t yielded = 0;
  std::vector<Frame> stack;
  std::vector<std::unique_ptr<char[]>> listings;  // by level, made when first needed

  char* listing(int level) {
    const auto at = static_cast<std::size_t>(level);
    if (listings.size() <= at) listings.resize(at + 1);
    if (!listings[at]) listings[at] = std::make_unique_for_overwrite<char[]>(listing_bytes);
    return listings[at].get();
  }
};

Walk::Walk(fs::path root, std::span<const std::string_view> skip_names, std::size_t limit, Temporaries temporaries)
    : state_(std::make_unique<State>()) {
  state_->root = std::make_shared<const fs::path>(std::move(root));
  state_->skip.assign(skip_names.begin(), skip_names.end());
  state_->limit = limit;
  state_->temporaries = temporaries;
  if (Fd dir = open_dir(AT_FDCWD, state_->root->c_str())) {
    state_->stack.push_back({std::make_shared<OpenFolder>(std::move(dir)), std::string(), 0});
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
    char* const listing = s.listing(top.level);
    if (top.at == top.end) {
      const ssize_t read = ::getdents64(top.dir->fd(), listing, listing_bytes);
      if (read <= 0) {
        // The end of the folder, or a folder that cannot be read further:
        // either way the walk goes on with its parent.
        s.stack.pop_back();
        continue;
      }
      top.at = 0;
      top.end = static_cast<std::size_t>(read);
    }
    const auto* entry = reinterpret_cast<const dirent64*>(listing + top.at);
    top.at += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The folders above were tested already, so the entry's own name
    // decides whether its relative path is protected.
    if (protected_path(name)) continue;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(top.dir->fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    std::string relative = top.relative.empty() ? std::string(name) : top.relative + '/' + std::string(name);

    if (type == DT_DIR) {
      const int level = top.level + 1;
      if (level >= walk_depth) continue;
      if (std::find(s.skip.begin(), s.skip.end(), name) != s.skip.end()) continue;
      Fd dir = open_dir(top.dir->fd(), entry->d_name);
      if (!dir) continue;
      s.stack.push_back({std::make_shared<OpenFolder>(std::move(dir)), std::move(relative), level});
      continue;
    }
    if (type != DT_REG) continue;
    if (temporary_name(name) != (s.temporaries == Temporaries::only)) continue;
    ++s.yielded;
    return FileEntry(s.root, std::move(relative), top.dir, std::string(name));
  }
  return std::nullopt;
}

Walk walk(const fs::path& root, std::span<const std::string_view> skip_names) { return Walk(root, skip_names); }

Walk source_files(const fs::path& root) { return Walk(root, {}, source_files_limit); }

}  // namespace quorvane_lib::workspace
