/*
 * Decodes and checks UTF-8 over raw bytes by the rules of lead_byte(). The decoding functions
 * return one character or none, while first_invalid() and lossy() walk the whole text through
 * step(), which also measures how much of a bad sequence to pass over. That length is at least one
 * on failure, so lossy() moves forward on every turn.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvane_lib::base::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart (0 when the text ends inside it).
std::size_t step(std::string_view s, std::size_t i, std::size_t& bad, bool& truncated) {
  const auto b = static_cast<unsigned char>(s[i]);
  truncated = false;
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(b, need, lo, hi)) {
    bad = 1;
    return 0;
  }
  // On failure `bad` counts the lead and the continuation bytes accepted so far, also when the
  // text runs out. In E2 41 the 41 fails at k = 1, so one byte is bad and lossy() then reads "A"
  // on its own.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      truncated = true;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at) noexcept {
  if (at >= bytes.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
  if (*p < 0x80) return Decoded{*p, 1};
  const std::size_t n = sequence_length(p, end);
  if (n == 0) return std::nullopt;
  // The mask leaves the lead byte's payload bits, and each further byte adds six: E2 82 AC goes
  // 0x2, 0x82, 0x20AC.
  char32_t cp = *p & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return Decoded{cp, n};
}

std::optional<Decoded> decode_last(std::string_view bytes) noexcept {
  // A character is at most four bytes: its lead is one of the last four.
  for (std::size_t n = 1; n <= 4 && n <= bytes.size(); ++n) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - n]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    auto decoded = decode_at(bytes, bytes.size() - n);
    // The length must reach exactly to the end: in "A" followed by 80, the lead found is "A" with
    // length 1 instead of 2, so the stray byte gives none.
    if (decoded && decoded->length == n) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Invalid> first_invalid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Most text is ASCII: it is passed over eight bytes at a time.
    for (std::uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set high bit in some byte means non-ASCII; `i` stays at this word's start and step()
      // goes on from there.
      if (word & 0x8080808080808080u) break;
    }
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    bool truncated = false;
    const std::size_t n = step(bytes, i, bad, truncated);
    if (n == 0) {
      if (truncated) return Invalid{i, std::nullopt};
      return Invalid{i, bad};
    }
    i += n;
  }
  return std::nullopt;
}

std::string describe(const Invalid& invalid) {
  if (!invalid.len) return "incomplete utf-8 byte sequence from index " + std::to_string(invalid.index);
  return "invalid utf-8 sequence of " + std::to_string(*invalid.len) + " bytes from index " +
         std::to_string(invalid.index);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    bool truncated = false;
    const std::size_t n = step(bytes, i, bad, truncated);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorvane_lib::base::utf8
