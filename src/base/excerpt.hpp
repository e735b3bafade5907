#pragma once
// How an error text repeats a value that came from outside (a command name,
// an argument, an address): in full when short, else only its beginning, so
// that a hostile value never turns its own refusal into a copy of itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_lib::base {

// The most bytes of an outside value an error text repeats.
inline constexpr std::size_t max_excerpt_bytes = 100;

// `value` itself when it has at most `max_excerpt_bytes` bytes; else its
// first bytes, never ending inside a UTF-8 sequence, followed by "…".
std::string excerpt(std::string_view value);

}  // namespace quorvane_lib::base
