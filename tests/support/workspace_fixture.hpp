#pragma once
// Real files for the workspace tests: whole-file writes and reads, and an
// open workspace with its own state whose file tools run on a clock that
// advances one millisecond per call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"
#include "workspace/tools.hpp"

namespace quorvane_test {

// Writes `bytes` as the whole file, making its folders.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file's bytes; empty when it cannot be read.
inline std::string get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ToolWorkspace {
  TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<quorvane_lib::state::Native> native;
  std::int64_t clock;
  quorvane_lib::workspace::ToolOptions options;

  explicit ToolWorkspace(std::int64_t start = 1'000'000) : clock(start) {
    std::filesystem::create_directories(dir / "ws");
    root = std::filesystem::canonical(dir / "ws");
    native = fresh_native(dir / "data");
    if (!quorvane_lib::workspace::set_workspace(*native, root)) throw std::runtime_error("cannot open the workspace");
    options.now = [this] { return clock++; };
  }
  ToolWorkspace(const ToolWorkspace&) = delete;
  ToolWorkspace& operator=(const ToolWorkspace&) = delete;

  std::expected<nlohmann::json, std::string> tool(std::string_view name,
                                                  const nlohmann::json& args = nlohmann::json::object()) {
    return quorvane_lib::workspace::file_tool(*native, root, name, args, options);
  }
};

}  // namespace quorvane_test
