/*
 * Holds secret text in a heap buffer one byte longer than the text and zeroes it through
 * OPENSSL_cleanse, which, unlike a plain memset, the optimiser does not drop. Destruction and move
 * assignment both go through clear(), and a move leaves the source empty, so one object at a time
 * has the wiping to do.
 */
#include "base/secret_string.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace quorvane_lib::base {

SecretString::SecretString(std::string_view text) : bytes_(new char[text.size() + 1]), size_(text.size()) {
  if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
  bytes_[size_] = '\0';
}

SecretString SecretString::take(std::string& text) {
  SecretString out(text);
  wipe(text);
  return out;
}

SecretString::SecretString(SecretString&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  // A self-move must do nothing, since clear() would wipe the very text being kept.
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

void wipe(std::string& text) noexcept {
  // Everything up to the capacity: a shorter value may have replaced a
  // longer one in the same buffer.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace quorvane_lib::base
