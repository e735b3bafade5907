#pragma once
// How a JSON value is named in the type and range errors of every reader of
// outside input (command arguments, stored records), and the one reader of
// outside JSON text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::base {

// "integer `5`", "string \"x\"", "map", "sequence", "null", …
std::string describe_json(const nlohmann::json& value);

// The deepest nesting of arrays and objects taken from outside. Copying,
// converting and writing a value recurse once per level, so a deeper value
// could exhaust the stack long after it was read.
inline constexpr std::size_t max_json_depth = 512;

inline constexpr std::string_view json_too_deep_text = "nested deeper than 512 levels";

inline constexpr std::string_view json_duplicate_key_text = "an object names the same key twice";

enum class JsonRefusal { malformed, too_deep, duplicate_key };

// What a reader does with a key an object names again. The general reader
// keeps the last value silently; a reader of requests refuses the text, so
// that a check made on one of the values can never be passed by the other.
enum class RepeatedKeys { keep_last, refuse };

// Whether the text opens more than `max_depth` arrays and objects inside one
// another (strings are skipped; the text need not be valid JSON). One pass,
// no recursion.
bool nested_deeper_than(std::string_view text, std::size_t max_depth = max_json_depth);

// Whether the value holds more than `max_depth` levels of arrays and objects;
// no recursion.
bool value_deeper_than(const nlohmann::json& value, std::size_t max_depth = max_json_depth);

// One JSON text from outside: refused before anything is built when nested
// deeper than `max_depth`; an escaped lone surrogate (what JSON.stringify
// writes for a text cut inside a pair) is read as U+FFFD instead of failing
// the whole text.
// With `RepeatedKeys::refuse`, a text in which an object names a key twice is
// refused as `duplicate_key`.
std::expected<nlohmann::json, JsonRefusal> parse_outside_json(std::string_view text,
                                                              std::size_t max_depth = max_json_depth,
                                                              RepeatedKeys keys = RepeatedKeys::keep_last);

}  // namespace quorvane_lib::base
