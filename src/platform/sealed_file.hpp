#pragma once
// Sealed memory files: how the window and its page helper in the web process
// hand each other large texts. The writer seals the file before it goes, so
// the reader can map it and read it in place while nobody can change it,
// shorten it or grow it. Header-only, plain POSIX: both the window and the
// helper module (which links nothing of ours) use it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_lib::platform::sealed_file {

// A new memory file, open to writing and to sealing, or -1 when one cannot
// be made.
inline int create(const char* name) { return memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING); }

// Writes `bytes` at the file's end; false when it could not.
inline bool append(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Seals a file made by `create`: from here on nobody can change it, shorten
// it or grow it. False when it could not.
inline bool seal(int fd) {
  return fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

// A new sealed file holding `pieces` one after another, or -1 when one
// cannot be made.
inline int write(std::span<const std::string_view> pieces, const char* name) {
  const int fd = create(name);
  if (fd < 0) return -1;
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (const auto piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  // Written in runs of at most IOV_MAX pieces; a short write goes on from
  // where it stopped.
  std::size_t next = 0;
  while (next < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - next, IOV_MAX));
    const ssize_t wrote = writev(fd, left.data() + next, count);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      close(fd);
      return -1;
    }
    auto done = static_cast<std::size_t>(wrote);
    while (done && done >= left[next].iov_len) done -= left[next++].iov_len;
    if (done) {
      left[next].iov_base = static_cast<char*>(left[next].iov_base) + done;
      left[next].iov_len -= done;
    }
  }
  if (!seal(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A sealed file mapped for reading, unmapped when it goes.
class Mapping {
 public:
  Mapping(const char* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(Mapping&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }

  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_;
  std::size_t size_;
};

enum class Refusal {
  not_sealed,  // empty, or open to change: not read at all
  too_large,   // sealed, but longer than the reader takes: not read at all
  unmapped,    // sealed, but the mapping failed
};

// The file `fd` mapped for reading, when it holds at most `limit` bytes: a
// file is mapped with every page read in, so a huge (even sparse) one from
// the other side must not be. `fd` stays open.
inline std::expected<Mapping, Refusal> map(int fd, std::size_t limit = SIZE_MAX) {
  constexpr int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat info {};
  if (seals < 0 || (seals & needed) != needed || fstat(fd, &info) != 0 || info.st_size <= 0) {
    return std::unexpected(Refusal::not_sealed);
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > limit) return std::unexpected(Refusal::too_large);
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(Refusal::unmapped);
  return Mapping(static_cast<const char*>(data), size);
}

}  // namespace quorvane_lib::platform::sealed_file
