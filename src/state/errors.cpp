/*
 * Turns system, filesystem and JSON failures into display texts; a filesystem error is reduced to
 * its code, so the paths it carries are not shown.
 */
#include "state/errors.hpp"

#include <cstring>

#include "base/json_text.hpp"

namespace quorvane_lib::state {

std::string err(const std::error_code& ec) {
  // For these categories the value is read as an errno: 2 gives "No such file or directory (os
  // error 2)" on Linux.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string err(const std::filesystem::filesystem_error& e) { return err(e.code()); }

std::string err(const nlohmann::json::exception& e) { return base::json_text::error_text(e); }

}  // namespace quorvane_lib::state
