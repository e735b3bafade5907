#include "workspace/tools.hpp"

namespace quorvane_lib::workspace {

std::expected<std::string, std::string> strarg(const nlohmann::json& args, std::string_view key) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("Missing string: " + std::string(key));
}

std::expected<nlohmann::json, std::string> file_tool(state::Native&, const std::filesystem::path&,
                                                     std::string_view, const nlohmann::json&, std::string_view,
                                                     const ToolOptions&) {
  return std::unexpected(std::string(unsupported_tool_text));
}

}  // namespace quorvane_lib::workspace
