#pragma once
// A message on its way to the page, as the window takes it: written out
// already, so the window only joins and copies texts. Header-only, so that
// the outbox on the floor above makes them without the window's header.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace quorvane_lib::platform {

// One JSON text (ASCII, no NUL bytes), held either as a string or, for a
// long one written straight where the page helper reads it, as a sealed
// memory file (`sealed_file.hpp`) holding a batch of this message alone:
// "[", the text, "]" and a NUL. The message owns the file and closes it when
// it goes, unless the file was given away.
class PageMessage {
 public:
  PageMessage() = default;
  // Implicit: most messages are texts.
  PageMessage(std::string text) : text_(std::move(text)) {}
  // A sealed file of `bytes` bytes as above, now the message's.
  static PageMessage from_file(int fd, std::size_t bytes) {
    PageMessage message;
    message.fd_ = fd;
    message.file_bytes_ = bytes;
    return message;
  }
  PageMessage(PageMessage&& other) noexcept
      : text_(std::move(other.text_)), fd_(std::exchange(other.fd_, -1)), file_bytes_(other.file_bytes_) {}
  PageMessage& operator=(PageMessage&& other) noexcept {
    if (this != &other) {
      close_file();
      text_ = std::move(other.text_);
      fd_ = std::exchange(other.fd_, -1);
      file_bytes_ = other.file_bytes_;
    }
    return *this;
  }
  PageMessage(const PageMessage&) = delete;
  PageMessage& operator=(const PageMessage&) = delete;
  ~PageMessage() { close_file(); }

  bool in_file() const noexcept { return fd_ >= 0; }
  // The text's length, wherever it is held.
  std::size_t size() const noexcept { return in_file() ? file_bytes_ - 3 : text_.size(); }
  // The text of a message held as a string.
  const std::string& text() const noexcept { return text_; }

  // The text, read back from the file when it is held there (the file is
  // closed then); the message is left empty. A file that cannot be read
  // back answers `null`, which the page passes over as no message: a
  // listing that misses a part then fails there, as it should.
  std::string take_text() {
    if (!in_file()) return std::exchange(text_, std::string());
    std::string text(size(), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t got = pread(fd_, text.data() + done, text.size() - done, static_cast<off_t>(1 + done));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        text = "null";
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    close_file();
    return text;
  }
  // The file, given away to whoever sends it (-1 for a message held as a
  // string); the message is left empty.
  int release_file() noexcept {
    file_bytes_ = 0;
    return std::exchange(fd_, -1);
  }

 private:
  void close_file() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  std::string text_;
  int fd_ = -1;
  std::size_t file_bytes_ = 0;  // with the brackets and the NUL
};

}  // namespace quorvane_lib::platform
