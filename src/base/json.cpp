/*
 * Words JSON values for error texts and reads JSON that comes from outside. Reading starts with
 * one pass over the raw text, which finds excessive nesting before the parser builds anything and
 * notes where lone surrogate escapes stand. Those are overwritten in a copy, and the text then
 * goes to nlohmann's parser, with a callback that tracks keys when repeats are to be refused. A
 * separate walk measures the depth of values already built.
 */
#include "base/json.hpp"

#include "base/excerpt.hpp"
#include "base/secret_string.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane_lib::base {

std::string describe_json(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // The value is cut before it is quoted, so escapes can make the result longer than the
      // excerpt. Without the replace handler, `dump` would throw on invalid UTF-8.
      return "string " +
             json(excerpt(value.get_ref<const std::string&>())).dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Reads exactly four hex digits in either case, so "00e9" gives 0xE9; none when the text ends
// early or holds another character there.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool high_surrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool low_surrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// One pass over the text: the depth check, and where the escapes of lone
// surrogates start (each is six bytes, as is "\ufffd").
struct Scan {
  bool too_deep = false;
  std::vector<std::size_t> lone;
};

// Brackets count only outside strings, and the two kinds are not matched against each other. The
// scan stops at the first bracket too deep, so `lone` is complete only when `too_deep` is false.
Scan scan(std::string_view text, std::size_t max_depth, bool find_lone) {
  Scan out;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] != 'u' || !find_lone) {
          // Passing the escaped character too keeps an escaped quote from ending the string.
          ++i;
          continue;
        }
        const auto first = hex4(text, i + 2);
        if (!first) {
          ++i;
          continue;
        }
        if (high_surrogate(*first)) {
          const auto second =
              i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(text, i + 8) : std::nullopt;
          const bool paired = second && low_surrogate(*second);
          if (paired) {
            i += 11;
            continue;
          }
          out.lone.push_back(i);
        } else if (low_surrogate(*first)) {
          out.lone.push_back(i);
        }
        i += 5;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        out.too_deep = true;
        return out;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for a depth above 0 keeps a stray closing bracket from wrapping the unsigned
      // count.
      --depth;
    }
  }
  return out;
}

// Parses with a callback that keeps, for each open object, the keys it has
// named so far (after unescaping, so "a" and "\u0061" are one key).
nlohmann::json parse_watching_keys(std::string_view text, bool& repeated) {
  // One list per open object, dropped when it ends, so the same name in a nested or sibling object
  // is no repeat.
  std::vector<std::vector<std::string>> open;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    using enum nlohmann::json::parse_event_t;
    switch (event) {
      case object_start: open.emplace_back(); break;
      case object_end:
        if (!open.empty()) open.pop_back();
        break;
      case key:
        if (!open.empty() && parsed.is_string()) {
          auto& seen = open.back();
          const auto& name = parsed.get_ref<const std::string&>();
          // Objects of outside text are small; a sorted list keeps each look-up short.
          const auto at = std::lower_bound(seen.begin(), seen.end(), name);
          if (at != seen.end() && *at == name) repeated = true;
          else seen.insert(at, name);
        }
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which the caller tests for.
  return nlohmann::json::parse(text, watch, false);
}

}  // namespace

bool nested_deeper_than(std::string_view text, std::size_t max_depth) { return scan(text, max_depth, false).too_deep; }

bool value_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  struct Level {
    const nlohmann::json* node;
    std::size_t depth;
  };
  // An explicit stack takes the place of recursion. With a limit of 1, [1] passes, while the inner
  // array of [[1]] sits at depth 1 and 1 + 1 exceeds the limit.
  std::vector<Level> pending{{&value, 0}};
  while (!pending.empty()) {
    const Level level = pending.back();
    pending.pop_back();
    if (!level.node->is_structured()) continue;
    // `depth` counts the levels around this one.
    if (level.depth + 1 > max_depth) return true;
    for (const auto& child : *level.node) {
      if (child.is_structured()) pending.push_back({&child, level.depth + 1});
    }
  }
  return false;
}

std::expected<nlohmann::json, JsonRefusal> parse_outside_json(std::string_view text, std::size_t max_depth,
                                                              RepeatedKeys keys) {
  const Scan found = scan(text, max_depth, true);
  if (found.too_deep) return std::unexpected(JsonRefusal::too_deep);
  bool repeated = false;
  const auto parse = [&](std::string_view t) {
    if (keys == RepeatedKeys::keep_last) return nlohmann::json::parse(t, nullptr, false);
    return parse_watching_keys(t, repeated);
  };
  nlohmann::json value;
  if (found.lone.empty()) {
    value = parse(text);
  } else {
    std::string mended(text);
    // Both escapes are six bytes long, so the later offsets stay valid. Keys that differ only in
    // their lone surrogates become equal here and count as repeated under `refuse`.
    for (const auto at : found.lone) mended.replace(at, 6, "\\ufffd");
    value = parse(mended);
    // The copy may hold an API key on its way to the keyring.
    wipe(mended);
  }
  // Checked before `repeated`, so text with both faults is reported as malformed.
  if (value.is_discarded()) return std::unexpected(JsonRefusal::malformed);
  if (repeated) return std::unexpected(JsonRefusal::duplicate_key);
  return value;
}

}  // namespace quorvane_lib::base
