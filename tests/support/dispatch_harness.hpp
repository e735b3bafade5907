#pragma once
// Drives the command dispatcher the way the shell does: invocations in, the
// outbox's messages out. The calling thread plays the shell's main thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "command/outbox.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "state/native.hpp"

namespace quorvane_test {

class DispatchHarness {
 public:
  explicit DispatchHarness(std::shared_ptr<quorvane_lib::state::Native> native = nullptr,
                           quorvane_lib::platform::Shell shell = {},
                           quorvane_lib::credentials::SecretStore* secrets = nullptr);
  ~DispatchHarness();

  // The outbox outlives the runtime: tasks destroyed with the runtime still
  // answer into it.
  quorvane_lib::command::Outbox outbox;
  quorvane_lib::base::Runtime runtime{2, 2};
  quorvane_lib::command::Context context;

  // Sends one invocation; answers its call id. Unknown names are answered
  // "Command <name> not found", as the shell does.
  std::uint64_t send(const std::string& name, nlohmann::json args = nlohmann::json::object());
  std::uint64_t send(std::span<const quorvane_lib::command::Command> table, const std::string& name,
                     nlohmann::json args = nlohmann::json::object());

  // Waits for the answer of call `id` (messages before it stay collected);
  // an answer sent in parts comes whole. The time-out guards against a hang
  // only, generous for two busy cores.
  std::expected<nlohmann::json, std::string> wait(std::uint64_t id,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(90));

  // send + wait.
  std::expected<nlohmann::json, std::string> call(const std::string& name,
                                                  nlohmann::json args = nlohmann::json::object());

  // The page load the next calls come from, admitted as the shell admits a
  // page's first message.
  void page(std::string generation);
  // A new document replaced the page: its call numbers start again at 1.
  void reload();

  // Every message drained so far, in order (with keys sorted, for comparing);
  // a run of channel messages as the messages it stands for.
  std::vector<nlohmann::json> messages();
  // The same, as the page receives them: key order kept.
  std::vector<nlohmann::ordered_json> raw_messages();

 private:
  void collect();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<nlohmann::ordered_json> seen_;
  std::uint64_t next_id_ = 1;
  std::string generation_;
};

}  // namespace quorvane_test
