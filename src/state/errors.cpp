#include "state/errors.hpp"

#include <chrono>
#include <cstring>

namespace quorvane_lib::state {

std::string err(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string err(const std::filesystem::filesystem_error& e) { return err(e.code()); }

std::string err(const nlohmann::json::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string describe_json(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < nanoseconds::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::int64_t now() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace quorvane_lib::state
