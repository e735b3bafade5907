#include "state/errors.hpp"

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

}  // namespace quorvane_lib::state
