/*
 * Saves a conversation to a file the user picks. The size is checked first, then a cleaned name is
 * proposed in the dialog, and the chosen path is written on a thread pool so that the awaiting
 * thread is not blocked by the disk.
 */
#include "state/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::state {

namespace {

bool kept(unsigned char c) {
  const auto ch = static_cast<char>(c);
  return base::ascii::is_alpha(ch) || base::ascii::is_digit(ch) || c == '-' || c == '.' || c == '_';
}

// Reads errno, so it must come directly after the failed call.
std::string os_error() { return err(std::error_code(errno, std::generic_category())); }

}  // namespace

std::string export_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  // Counts characters, not bytes: in "é/a" the two bytes of "é" become one "-", the slash another,
  // and the result is "--a".
  for (std::size_t chars = 0; i < name.size() && chars < 100; ++chars) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // A byte that cannot start a character counts as a character of its own.
    std::size_t n = base::utf8::claimed_length(lead);
    if (n > 1) {
      // A cut-off or malformed sequence ends at its first byte that is not a
      // continuation byte.
      std::size_t k = 1;
      while (k < n && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
      n = k;
    }
    out += (n == 1 && kept(lead)) ? static_cast<char>(lead) : '-';
    i += n;
  }
  // Dots go after the cut to 100 characters: "..a" gives "a", while "..." and an empty name fall
  // back to the fixed name.
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "conversation.md";
  return out.substr(first);
}

std::expected<void, std::string> write_export(const std::filesystem::path& path, std::string_view content) {
  // The process's umask narrows the 0666 mode, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again. A short
      // write is no error either: the loop goes on from `done`.
      if (errno == EINTR) continue;
      // Taken before the close, which may overwrite errno.
      const auto text = os_error();
      ::close(fd);
      return std::unexpected(text);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return std::unexpected(os_error());
  return {};
}

asio::awaitable<std::expected<bool, std::string>> conversation_export(const platform::Shell& shell,
                                                                      asio::thread_pool& blocking, std::string name,
                                                                      std::string content) {
  // Counts bytes, and exactly 1,000,000 still passes.
  if (content.size() > export_limit) co_return std::unexpected(std::string(export_too_large_text));
  // The proposed name is the dialog's only setting; title, filter, folder
  // and parent are the dialog's own defaults.
  platform::SaveRequest request;
  request.default_name = export_name(name);
  QV_CO_TRY(picked, co_await platform::pick_save_file(shell, std::move(request)));
  if (!*picked) co_return false;
  const std::filesystem::path path = std::move(**picked);
  // The lambda may capture by reference because path and content live in this coroutine's frame,
  // which stays suspended until the write has ended.
  QV_CO_TRY(written, co_await base::on_blocking(blocking, [&] { return write_export(path, content); }));
  co_return true;
}

}  // namespace quorvane_lib::state
