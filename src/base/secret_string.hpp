#pragma once
// The one wiped secret string of the program (API keys, tokens, bearer
// values). A secret's text in one fixed heap buffer that is overwritten with zeros
// before it is released. The buffer never grows, so no stale copy is left
// behind by a reallocation; the type is move-only so copies are explicit.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_lib::base {

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes the text and wipes the caller's buffer.
  static SecretString take(std::string& text);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  // The bytes, valid while this object lives and is not moved from. The
  // buffer is also NUL-terminated for C interfaces.
  std::string_view view() const noexcept { return {data(), size_}; }
  const char* data() const noexcept { return bytes_ ? bytes_.get() : ""; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // A second wiped buffer with the same bytes.
  SecretString clone() const { return SecretString(view()); }

  // Wipes and releases the buffer now; the object is empty afterwards.
  void clear() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Overwrites a plain string's bytes (including unused capacity) with zeros
// and empties it: for the copies that arrive from outside, such as a decoded
// command argument, once they have been moved into a SecretString.
void wipe(std::string& text) noexcept;
// Overwrites bytes held elsewhere (a C library's buffer) with zeros.
void wipe(std::span<char> bytes) noexcept;

}  // namespace quorvane_lib::base
