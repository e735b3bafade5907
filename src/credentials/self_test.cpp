#include "credentials/self_test.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "credentials/secret.hpp"

namespace quorvane_lib::credentials {
namespace {

// Formats into `out` (36 bytes) so the caller decides where the text lives.
void format_uuid(char* out) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = hex[bytes[i] >> 4];
    out[at++] = hex[bytes[i] & 0x0F];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

base::SecretString random_secret_value() {
  std::array<char, 36> text{};
  format_uuid(text.data());
  base::SecretString value(std::string_view(text.data(), text.size()));
  OPENSSL_cleanse(text.data(), text.size());
  return value;
}

}  // namespace

std::string random_uuid() {
  std::string text(36, '\0');
  format_uuid(text.data());
  return text;
}

std::expected<void, std::string> self_test(bool session, platform::keyring::Backend keyring) {
  try {
    SecretStore store(std::move(keyring));
    const std::string account = "diagnostic-" + random_uuid();
    // Built directly: the four product accounts are the only ones `secret`
    // hands out, and this item must never be one of them.
    const Secret diagnostic{account, platform::keyring::Entry{std::string(diagnostics_service), account}, &store};
    const base::SecretString value = random_secret_value();

    if (session) {
      diagnostic.set_session_password(value.view());
    } else if (auto written = diagnostic.set_password(value.view()); !written) {
      return std::unexpected(storage_error(written.error()));
    }
    const auto read = diagnostic.get_password();
    const auto removed = diagnostic.delete_credential();
    if (!read) return std::unexpected(error_text(read.error()));
    if (!removed) return std::unexpected(error_text(removed.error()));
    if (!(*read == value)) return std::unexpected(std::string(round_trip_mismatch_text));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quorvane_lib::credentials
