#include "workspace/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "state/errors.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  // A close interrupted by a signal has still released the descriptor on
  // Linux; only a real failure (EIO) is worth reporting.
  return (rc != 0 && errno != EINTR) ? errno : 0;
}

namespace {

// Cleared once the kernel (or a sandbox in front of it) turns openat2 down.
std::atomic<bool> openat2_usable{true};

std::expected<Fd, int> open_root(const fs::path& root, int flags) {
  const int fd = ::open(root.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// openat2 from the root's descriptor. ENOSYS: not available.
std::expected<Fd, int> open_beneath(const fs::path& root, std::span<const std::string_view> names) {
  auto base = open_root(root, O_PATH);
  if (!base) return std::unexpected(base.error());
  std::string relative = ".";
  for (const std::string_view name : names) {
    relative += '/';
    relative += name;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base->get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename somewhere in the tree; the kernel asks for
    // a retry rather than risk a wrong answer.
    if (errno == EAGAIN || errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

std::expected<Fd, int> open_each(const fs::path& root, std::span<const std::string_view> names, bool create) {
  auto current = open_root(root, O_PATH);
  if (!current) return std::unexpected(current.error());
  Fd folder = std::move(*current);
  for (const std::string_view part : names) {
    const std::string name(part);
    int fd = ::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    Fd next(fd);
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    folder = std::move(next);
  }
  const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

}  // namespace

std::expected<Fd, int> open_folder(const fs::path& root, std::span<const std::string_view> names, bool create,
                                   Resolver resolver) {
  if (resolver == Resolver::automatic && openat2_usable.load(std::memory_order_relaxed)) {
    auto opened = open_beneath(root, names);
    if (opened) return opened;
    const int error = opened.error();
    // Seccomp filters of some sandboxes answer EPERM for system calls they
    // do not know.
    if (error == ENOSYS || error == EPERM) {
      openat2_usable.store(false, std::memory_order_relaxed);
    } else if (!(error == ENOENT && create)) {
      return std::unexpected(error);
    }
  }
  return open_each(root, names, create);
}

std::string describe_errno(int error) {
  if (error == ELOOP) return std::string(symlink_text);
  if (error == EXDEV) return std::string(escape_text);
  return state::err(std::error_code(error, std::generic_category()));
}

}  // namespace quorvane_lib::workspace
