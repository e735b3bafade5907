#pragma once
// Compact JSON text for large values (the conversation rows, the providers'
// requests and answers), written and read without the per-character overhead
// of the general JSON layer: a conversation is megabytes of message text,
// and saving or listing them runs on the UI thread. Both produce and accept exactly what the general layer does (its
// compact dump with the replace handler, its strict parse); the reader falls
// back to the general parser for anything it does not take itself, so error
// texts are the general layer's.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvane_lib::base::json_text {

// The value as compact text: no white space, object members in the value's
// (byte) order, invalid UTF-8 in strings replaced by U+FFFD.
std::string write(const nlohmann::json& value);

// One JSON text; nothing but white space may follow it. The error is the
// JSON reader's message with its position.
std::expected<nlohmann::json, std::string> read(std::string_view text);

enum class FastRefusal { not_taken, duplicate_key };

// The fast path alone: the value, `not_taken` for a text it leaves to a
// general reader (that reader then decides and words the answer), or
// `duplicate_key` when `keys` refuses repeated keys and an object of the text
// names one twice.
std::expected<nlohmann::json, FastRefusal> read_fast(std::string_view text, RepeatedKeys keys);

// Whether `read` takes the text, decided without building the value where
// the fast path can (the listing checks tens of megabytes of rows with it);
// the error is `read`'s.
std::expected<void, std::string> check(std::string_view text);

// A member of a top-level object as the text has it: its key's characters
// between the quotes (escapes as written) and its value's text.
struct MemberText {
  std::string_view key;
  std::string_view value;
};

// Whether the fast path takes the text as one value nested at most
// `max_depth` deep, decided in one pass that builds nothing; for an object,
// `member` sees each of its members in order (repeated keys too). False
// leaves the text to `read`, which may still take it (a byte-order mark,
// numbers out of range) or words why not. A relayed event is checked and
// its few wanted members found this way, the rest passed on as written.
bool scan(std::string_view text, std::size_t max_depth, const std::function<void(MemberText)>& member);

// The JSON reader's or writer's message without the library's own prefix;
// positions as " at line <l> column <c>".
std::string error_text(const nlohmann::json::exception& e);

}  // namespace quorvane_lib::base::json_text
