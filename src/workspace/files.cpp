#include "workspace/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"
#include "workspace/paths.hpp"
#include "workspace/walk.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

constexpr std::size_t block_size = 64 * 1024;

using base::fail;
// Not an error number of the system: the file is a device, pipe or socket.
constexpr int not_regular = -1;

std::unexpected<std::string> fail_errno(int error) {
  if (error == not_regular) return std::unexpected(std::string(not_regular_text));
  return std::unexpected(describe_errno(error));
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// A running SHA-256.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &length);
    return hex(md.data(), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Checks UTF-8 over a text that arrives in blocks: a character split across
// two blocks is held back until the rest of it has come.
class Utf8Stream {
 public:
  std::expected<void, std::string> feed(std::string_view block) {
    held_.append(block);
    const auto bad = base::utf8::first_invalid(held_);
    if (!bad) {
      consumed_ += held_.size();
      held_.clear();
      return {};
    }
    if (bad->len) return std::unexpected(base::utf8::describe({consumed_ + bad->index, bad->len}));
    consumed_ += bad->index;
    held_.erase(0, bad->index);
    return {};
  }
  std::expected<void, std::string> finish() const {
    if (held_.empty()) return {};
    return std::unexpected(base::utf8::describe({consumed_, std::nullopt}));
  }

 private:
  std::string held_;
  std::size_t consumed_ = 0;
};

// The name components of a workspace-relative text (a leading "." dropped).
std::vector<std::string_view> names_of(std::string_view relative) {
  std::vector<std::string_view> names;
  for (const Component& c : components(relative)) {
    if (c.kind == Component::Kind::name) names.push_back(c.text);
  }
  return names;
}

std::expected<std::size_t, int> read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the file named by `names` for reading, without following a link as
// its last component. `folder` receives the descriptor of its folder.
std::expected<Fd, int> open_file(const fs::path& root, std::span<const std::string_view> names, bool as_folder,
                                 Resolver resolver, Fd* folder_out = nullptr) {
  if (names.empty()) {
    auto folder = open_folder(root, names, false, resolver);
    if (!folder) return std::unexpected(folder.error());
    return std::move(*folder);
  }
  auto folder = open_folder(root, names.first(names.size() - 1), false, resolver);
  if (!folder) return std::unexpected(folder.error());
  const std::string name(names.back());
  // A device, pipe or socket is not even opened: opening some devices does
  // something by itself, and none of them has an end to read to.
  if (!as_folder) {
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
      return std::unexpected(not_regular);
    }
  }
  // O_NONBLOCK: a named pipe swapped in after the look-up must not hang the
  // command.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (as_folder ? O_DIRECTORY : 0);
  const int fd = ::openat(folder->get(), name.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  if (folder_out) *folder_out = std::move(*folder);
  return Fd(fd);
}

// What an open file is, as an error: none for a regular file, EISDIR for a
// folder, `not_regular` for anything else.
std::optional<int> not_a_file(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return std::nullopt;
  return S_ISDIR(info.st_mode) ? EISDIR : not_regular;
}

// The hash of the file's current text, streamed in blocks; fails when the
// text is not UTF-8 (it could not have been read, so no hash can match).
// Only a regular file gets here, so the stream ends.
std::expected<std::string, std::string> current_hash(int fd) {
  Digest digest;
  Utf8Stream text;
  std::vector<char> block(block_size);
  for (;;) {
    auto n = read_some(fd, block.data(), block.size());
    if (!n) return fail_errno(n.error());
    if (*n == 0) break;
    const std::string_view bytes(block.data(), *n);
    QV_TRY(valid, text.feed(bytes));
    digest.update(bytes);
  }
  QV_TRY(complete, text.finish());
  return digest.finish();
}

std::string temporary_file_name() {
  return std::string(temporary_prefix) + base::random_uuid() + std::string(temporary_suffix);
}

std::error_code cut_in(const FileOptions& options, FileStep step) {
  return options.before ? options.before(step) : std::error_code();
}

// The steps from the new temporary file to the rename. On failure the
// temporary file is removed again.
std::expected<void, std::string> replace(int folder, const std::string& name, std::string_view text,
                                         std::optional<mode_t> mode, const FileOptions& options) {
  if (auto cut = cut_in(options, FileStep::create_temporary)) return fail_errno(cut.value());
  const std::string temporary = temporary_file_name();
  Fd file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail_errno(errno);

  const auto attempt = [&]() -> std::expected<void, int> {
    if (auto cut = cut_in(options, FileStep::write)) return std::unexpected(cut.value());
    if (auto written = write_all(file.get(), text); !written) return written;
    if (mode) {
      if (auto cut = cut_in(options, FileStep::permissions)) return std::unexpected(cut.value());
      if (::fchmod(file.get(), *mode & 07777) != 0) return std::unexpected(errno);
    }
    if (auto cut = cut_in(options, FileStep::sync)) return std::unexpected(cut.value());
    if (::fsync(file.get()) != 0) return std::unexpected(errno);
    if (const int closed = file.close()) return std::unexpected(closed);
    if (auto cut = cut_in(options, FileStep::rename)) return std::unexpected(cut.value());
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return std::unexpected(errno);
    return {};
  };
  if (auto done = attempt(); !done) {
    file.close();
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail_errno(done.error());
  }
  // The rename itself is on disk only once the folder is. A file system
  // that cannot sync folders answers EINVAL. Either way the new text is in
  // place and is what every read now sees, so the write has happened: the
  // caller gets its new revision, and a failure to make the rename durable
  // is logged (the answer has no room for it).
  const std::error_code cut = cut_in(options, FileStep::sync_folder);
  const int synced = cut ? cut.value() : (::fsync(folder) == 0 ? 0 : errno);
  if (synced != 0 && synced != EINVAL) {
    std::fprintf(stderr, "quorvane: a written file's folder could not be synced: %s\n", describe_errno(synced).c_str());
  }
  return {};
}

// Write temporaries changed before this moment belong to an earlier process.
const std::int64_t process_started_ns = [] {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}();

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string hash(std::string_view text) {
  Digest digest;
  digest.update(text);
  return digest.finish();
}

bool temporary_name(std::string_view name) {
  if (!name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix)) return false;
  const std::string_view id =
      name.substr(temporary_prefix.size(), name.size() - temporary_prefix.size() - temporary_suffix.size());
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !lower_hex(id.substr(i, 1))) return false;
  }
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& root) {
  std::size_t removed = 0;
  for (const FileEntry& entry : Walk(root, {}, std::numeric_limits<std::size_t>::max(), Temporaries::only)) {
    const auto info = entry.metadata();
    if (!info || !S_ISREG(info->mode) || info->modified_ns >= process_started_ns) continue;
    if (entry.remove()) ++removed;
  }
  return removed;
}

std::expected<FileText, std::string> read(const fs::path& root, std::string_view relative, const FileOptions& options) {
  QV_TRY(checked, safe_path(root, relative));
  const auto names = names_of(relative);
  auto file = open_file(root, names, names_folder(relative), options.resolver);
  if (!file) return fail_errno(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail_errno(errno);
  if (!names_folder(relative)) {
    if (const auto kind = not_a_file(info)) return fail_errno(*kind);
  }
  if (info.st_size > static_cast<off_t>(file_limit)) return fail(too_large_text);
  if (auto cut = cut_in(options, FileStep::measured)) return fail_errno(cut.value());

  // Reading stops one byte past the limit: that byte tells a file that grew
  // after its size was taken. The buffer starts at the measured size.
  constexpr std::size_t cap = file_limit + 1;
  std::string content(std::min<std::size_t>(cap, static_cast<std::size_t>(info.st_size) + 1), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() == cap) break;
      content.resize(std::min(cap, content.size() * 2));
    }
    auto n = read_some(file->get(), content.data() + filled, content.size() - filled);
    if (!n) return fail_errno(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > file_limit) return fail(too_large_text);
  content.resize(filled);
  if (const auto bad = base::utf8::first_invalid(content)) return std::unexpected(base::utf8::describe(*bad));
  FileText out;
  out.path = std::string(relative);
  out.hash = hash(content);
  out.content = std::move(content);
  return out;
}

std::expected<WriteResult, std::string> write_file(const fs::path& root, std::string_view relative,
                                                   std::string_view text,
                                                   const std::optional<std::string>& expected_hash,
                                                   const FileOptions& options) {
  if (text.size() > file_limit) return fail(too_large_text);
  QV_TRY(checked, safe_path(root, relative));
  const auto names = names_of(relative);
  // The root itself, or a path ending in "/": a folder, never a file.
  if (names.empty() || names_folder(relative)) return fail_errno(EISDIR);
  const std::string name(names.back());
  if (auto cut = cut_in(options, FileStep::open_folder)) return fail_errno(cut.value());

  std::optional<mode_t> mode;
  {
    auto existing = open_file(root, names, false, options.resolver);
    if (!existing) {
      if (existing.error() != ENOENT) return fail_errno(existing.error());
      if (expected_hash) return fail(gone_text);
    } else {
      struct stat info {};
      if (::fstat(existing->get(), &info) != 0) return fail_errno(errno);
      if (const auto kind = not_a_file(info)) return fail_errno(*kind);
      mode = info.st_mode;
      QV_TRY(current, current_hash(existing->get()));
      if (!expected_hash || *expected_hash != *current) return fail(stale_text);
    }
  }

  auto folder = open_folder(root, std::span(names).first(names.size() - 1), true, options.resolver);
  if (!folder) return fail_errno(folder.error());
  QV_TRY(replaced, replace(folder->get(), name, text, mode, options));

  WriteResult out;
  out.path = std::string(relative);
  out.bytes = text.size();
  out.hash = hash(text);
  return out;
}

std::expected<void, std::string> remove_file(const fs::path& root, std::string_view relative,
                                             const FileOptions& options) {
  QV_TRY(checked, safe_path(root, relative));
  const auto names = names_of(relative);
  if (names.empty() || names_folder(relative)) return fail_errno(EISDIR);
  if (auto cut = cut_in(options, FileStep::open_folder)) return fail_errno(cut.value());
  auto folder = open_folder(root, std::span(names).first(names.size() - 1), false, options.resolver);
  if (!folder) return fail_errno(folder.error());
  const std::string name(names.back());
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0) return fail_errno(errno);
  return {};
}

std::expected<std::vector<DirEntry>, std::string> list_folder(const fs::path& root, std::string_view relative,
                                                              const FileOptions& options, Listing listing) {
  const bool tool = listing == Listing::tool;
  QV_TRY(checked, safe_path(root, relative));
  const auto names = names_of(relative);
  auto folder = open_folder(root, names, false, options.resolver);
  if (!folder) return fail_errno(folder.error());
  // The stream owns its own copy of the descriptor, so both close cleanly.
  const int own = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail_errno(errno);
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(own));
  if (!dir) {
    const int error = errno;
    ::close(own);
    return fail_errno(error);
  }

  std::string prefix;
  for (const std::string_view n : names) {
    prefix += base::utf8::lossy(n);
    prefix += '/';
  }
  std::replace(prefix.begin(), prefix.end(), '\\', '/');

  std::vector<DirEntry> out;
  for (std::size_t examined = 0; examined < listing_limit && out.size() < listing_limit;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0 && !tool) return fail_errno(errno);
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // A write's temporary is never shown; one left by a killed process is
    // removed when the workspace opens.
    if (temporary_name(raw)) continue;
    if (!tool) ++examined;
    std::string name = base::utf8::lossy(raw);
    std::string path = prefix + name;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (protected_path(path)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(folder->get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (tool) continue;
        return fail_errno(errno);
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;
    out.push_back(DirEntry{std::move(name), std::move(path), type == DT_DIR});
  }
  if (tool) return out;
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.directory != b.directory) return a.directory;
    return a.name < b.name;
  });
  return out;
}

nlohmann::json to_json(const FileText& file) {
  return nlohmann::json{{"content", file.content}, {"hash", file.hash}, {"path", file.path}};
}

nlohmann::json to_json(const WriteResult& result) {
  return nlohmann::json{{"bytes", result.bytes}, {"hash", result.hash}, {"path", result.path}};
}

nlohmann::json to_json(const std::vector<DirEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const DirEntry& e : entries) {
    out.push_back(nlohmann::json{{"directory", e.directory}, {"name", e.name}, {"path", e.path}});
  }
  return out;
}

std::expected<nlohmann::json, std::string> file_read(state::Native& native, std::string_view relative) {
  QV_TRY(root, native.workspace());
  QV_TRY(file, read(*root, relative));
  return to_json(*file);
}

std::expected<nlohmann::json, std::string> directory_list(state::Native& native, std::string_view relative) {
  QV_TRY(root, native.workspace());
  QV_TRY(entries, list_folder(*root, relative));
  return to_json(*entries);
}

}  // namespace quorvane_lib::workspace
