#pragma once
// The one UTF-8 decoder of the program: checks, code points and the lossy
// conversion, shared by every module that turns outside bytes into text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_lib::base::utf8 {

// What a lead byte asks of the bytes after it: how many continuation bytes,
// and the range the first of them must lie in (which excludes overlong
// forms, surrogates and code points past U+10FFFF). False for a byte that
// cannot start a multi-byte sequence (ASCII included).
inline bool lead_byte(unsigned char b, std::size_t& need, unsigned char& lo, unsigned char& hi) noexcept {
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Length of the well-formed multi-byte sequence at p (a lead byte of 0x80 or
// more), or 0 when it is not one.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(*p, need, lo, hi)) return 0;
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return need + 1;
}

// One well-formed character: its code point and how many bytes it takes.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The character that starts at `at`, or none when no well-formed sequence
// starts there (or `at` is past the end).
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t at) noexcept;

// The character that ends the text, or none when the text is empty or does
// not end in a well-formed sequence.
std::optional<Decoded> decode_last(std::string_view bytes) noexcept;

// How many bytes the character led by `lead` claims: 2 to 4 for a byte that
// can start a multi-byte sequence, 1 for any other (ASCII included).
inline std::size_t claimed_length(unsigned char lead) noexcept {
  std::size_t need;
  unsigned char lo, hi;
  return lead_byte(lead, need, lo, hi) ? need + 1 : 1;
}

// Where to cut `bytes` at or before `at` without splitting a character:
// back from `at` over at most three continuation bytes (text that is not
// UTF-8 is cut where it is). At or past the end, the end.
inline std::size_t cut_before(std::string_view bytes, std::size_t at) noexcept {
  if (at >= bytes.size()) return bytes.size();
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; ++back) --at;
  return at;
}

struct Invalid {
  std::size_t index;               // where the bad sequence starts
  std::optional<std::size_t> len;  // bytes of the invalid sequence; none when the text ends inside one
};

// The first invalid sequence, or none when the bytes are valid UTF-8.
std::optional<Invalid> first_invalid(std::string_view bytes);

// "invalid utf-8 sequence of <n> bytes from index <i>" or
// "incomplete utf-8 byte sequence from index <i>".
std::string describe(const Invalid& invalid);

inline bool valid(std::string_view bytes) { return !first_invalid(bytes); }

// The bytes with every invalid sequence replaced by U+FFFD (one replacement
// per maximal invalid subpart, as WHATWG decoders do).
std::string lossy(std::string_view bytes);

}  // namespace quorvane_lib::base::utf8
