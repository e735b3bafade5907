#pragma once
// What the page reads from an answer or a channel message, whichever form
// the program handed it in: a value, or JSON text passed on as written.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "command/answer.hpp"

namespace quorvane_test {

inline nlohmann::ordered_json answer_value(const quorvane_lib::command::Answer& answer) {
  if (const auto* written = std::get_if<quorvane_lib::command::WrittenJson>(&answer)) {
    return nlohmann::ordered_json::parse(written->text());
  }
  return std::get<nlohmann::ordered_json>(answer);
}

// The text as the page gets it, before its own escaping of letters past ASCII.
inline std::string answer_text(const quorvane_lib::command::Answer& answer) {
  if (const auto* written = std::get_if<quorvane_lib::command::WrittenJson>(&answer)) {
    return std::string(written->text());
  }
  return std::get<nlohmann::ordered_json>(answer).dump();
}

}  // namespace quorvane_test
