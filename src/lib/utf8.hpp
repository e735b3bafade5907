#pragma once
// UTF-8 checks shared by every module that turns outside bytes into text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_lib::utf8 {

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

}  // namespace quorvane_lib::utf8
