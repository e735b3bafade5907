#pragma once
// The runner of allow-listed development commands (tests, builds) for the
// agent: one program from a fixed list, started directly in the workspace
// with a cleared environment and a process group of its own, under a time
// limit; its output redacted, streamed as "command-output" events and
// collected for the result; nothing of it left running afterwards.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/environment.hpp"
#include "state/native.hpp"

namespace quorvane_lib::process {

// The programs a run may start, compared exactly.
inline constexpr std::string_view development_programs[] = {
    "npm", "npx", "pnpm", "yarn", "node", "python3", "python", "cargo", "go", "dotnet", "bun", "deno", "rustc"};

inline constexpr std::size_t max_arguments = 100;
inline constexpr std::size_t max_argument_bytes = 16'000;

struct RunRequest {
  std::string program;
  std::vector<std::string> args;
};

// The program and arguments of a tool's argument object, checked in order:
// the program, the allowlist, the arguments' types, their size, NUL bytes.
// The error is the text shown to the model.
std::expected<RunRequest, std::string> read_run_request(const nlohmann::json& args);

// The text of a failed start: the "not found on PATH" sentence when the
// program was not found and the workspace folder is still there, the
// operating system's text otherwise (a missing working folder is then the
// cause).
std::string spawn_error(std::string_view program, const std::filesystem::path& root, const std::error_code& error);

struct RunLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // How long the output may stay open once the process group is gone (a
  // descendant that left the group may hold it).
  std::chrono::milliseconds grace{std::chrono::seconds(2)};
  std::size_t read_size = 4096;
  // Per output stream; the result stops at the first piece that reaches it.
  std::size_t collect = 250'000;
};

// Where a run's environment comes from.
struct RunSetting {
  Environment app = Environment::current();
  std::filesystem::path etc = "/etc";
};

// Receives "command-output" events with {data, id}. Called from the run's
// own strand; may be called while other runs emit from other threads.
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

// Runs a development command in `root` (the workspace root the caller has
// checked) and answers {exitCode, stderr, stdout}, or an error text. While
// it runs, its cancellation token is in `native.in_flight` under a fresh
// UUID, so cancel_all and request_cancel reach it.
asio::awaitable<std::expected<nlohmann::json, std::string>> execute(state::Native& native, std::filesystem::path root,
                                                                    nlohmann::json args, EventSink emit,
                                                                    RunLimits limits = {}, RunSetting setting = {});

}  // namespace quorvane_lib::process
