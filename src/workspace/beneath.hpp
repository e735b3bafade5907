#pragma once
// Opening folders below the workspace root through descriptors, so that the
// last open, create and rename of a file operation cannot be sent elsewhere
// by a symbolic link swapped in after the path check: every folder on the
// way is reached from the root's descriptor without following any link.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_lib::workspace {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now; the error number of a failed close, 0 otherwise.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// How folders below the root are reached: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW. `automatic` picks the first and falls back by itself.
enum class Resolver { automatic, per_component };

// Opens the folder `root`/`names...` for reading (usable with fsync, fdopendir
// and the *at calls). With `create`, missing folders are made with 0777
// reduced by the file-creation mask. Fails with the error number: ELOOP for
// a symbolic link on the way, ENOTDIR for a file, ENOENT for a missing part.
std::expected<Fd, int> open_folder(const std::filesystem::path& root, std::span<const std::string_view> names,
                                   bool create, Resolver resolver = Resolver::automatic);

// The display text of an error number met below the root: a link on the way
// gets the path rules' symbolic-link sentence, everything else the system's
// description.
std::string describe_errno(int error);

}  // namespace quorvane_lib::workspace
