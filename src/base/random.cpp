/*
 * Sixteen random bytes are turned into a UUID's text in one function; the string forms call it and
 * copy or filter its output.
 */
#include "base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quorvane_lib::base {

void write_random_uuid(std::span<char, 36> out) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // The version goes in byte 6's high half, the variant in byte 8's top two bits: 0xFF becomes
  // 0x4F and 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 32 digits and these 4 hyphens fill `out` exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = hex[bytes[i] >> 4];
    out[at++] = hex[bytes[i] & 0x0F];
  }
  // A plain memset of a dying local could be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string random_uuid() {
  std::string text(36, '\0');
  write_random_uuid(std::span<char, 36>(text.data(), 36));
  return text;
}

std::string random_uuid_digits() {
  std::string digits;
  digits.reserve(32);
  for (const char c : random_uuid()) {
    if (c != '-') digits += c;
  }
  return digits;
}

}  // namespace quorvane_lib::base
