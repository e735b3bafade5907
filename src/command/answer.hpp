#pragma once
// What a command answers (or a channel carries): a JSON value, or JSON text
// the program has written or checked already (a listing read straight from
// the database, a relayed provider event), which goes to the page as it is,
// never parsed or written again.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvane_lib::command {

// JSON text the program wrote itself or checked: it must be one valid JSON
// value in UTF-8.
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
