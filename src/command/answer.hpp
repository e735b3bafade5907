#pragma once
// What a command answers: a JSON value, or JSON text the program has
// written already (a listing read straight from the database), which goes
// to the page as it is, never parsed or written again.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane_lib::command {

// JSON text the program wrote itself: it must be one valid JSON value.
class WrittenJson {
 public:
  explicit WrittenJson(std::string text) : text_(std::move(text)) {}
  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

// A value keeps the key order it was built with: records (Settings) in
// their declared order, untyped values (nlohmann::json, converted) in byte
// order.
using Answer = std::variant<nlohmann::ordered_json, WrittenJson>;
using Result = std::expected<Answer, std::string>;

}  // namespace quorvane_lib::command
