#include "lib/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <exception>

#include "lib/call.hpp"
#include "lib/commands.hpp"

namespace quorvane_lib::lib {

namespace {

// In the command table's order: the area groups of the native interface.
constexpr Command table_rows[] = {
    {"cloud_commit", Mode::async, nullptr, &commands::cloud_commit},
    {"cloud_read", Mode::async, nullptr, &commands::cloud_read},
    {"github_create_pr", Mode::async, nullptr, &commands::github_create_pr},
    {"github_clone", Mode::async, nullptr, &commands::github_clone},
    {"github_items", Mode::async, nullptr, &commands::github_items},
    {"github_sign_out", Mode::async, nullptr, &commands::github_sign_out},
    {"github_profile", Mode::async, nullptr, &commands::github_profile},
    {"github_repositories", Mode::async, nullptr, &commands::github_repositories},
    {"github_device_poll", Mode::async, nullptr, &commands::github_device_poll},
    {"github_oauth_cancel", Mode::sync, &commands::github_oauth_cancel, nullptr},
    {"github_oauth_connect", Mode::async, nullptr, &commands::github_oauth_connect},
    {"github_service_config", Mode::async, nullptr, &commands::github_service_config},
    {"github_device_start", Mode::async, nullptr, &commands::github_device_start},
    {"terminal_close", Mode::sync, &commands::terminal_close, nullptr},
    {"terminal_resize", Mode::sync, &commands::terminal_resize, nullptr},
    {"terminal_write", Mode::sync, &commands::terminal_write, nullptr},
    {"terminal_start", Mode::sync, &commands::terminal_start, nullptr},
    {"cancel_all", Mode::sync, &commands::cancel_all, nullptr},
    {"request_cancel", Mode::sync, &commands::request_cancel, nullptr},
    {"llm_stream", Mode::async, nullptr, &commands::llm_stream},
    {"provider_test", Mode::async, nullptr, &commands::provider_test},
    {"models_list", Mode::async, nullptr, &commands::models_list},
    {"tool_decide", Mode::sync, &commands::tool_decide, nullptr},
    {"tool_execute", Mode::async, nullptr, &commands::tool_execute},
    {"file_read", Mode::sync, &commands::file_read, nullptr},
    {"tool_prepare", Mode::async, nullptr, &commands::tool_prepare},
    {"directory_list", Mode::sync, &commands::directory_list, nullptr},
    {"checkpoints_list", Mode::sync, &commands::checkpoints_list, nullptr},
    {"workspace_current", Mode::sync, &commands::workspace_current, nullptr},
    {"workspace_open_clone", Mode::sync, &commands::workspace_open_clone, nullptr},
    {"workspace_open", Mode::async, nullptr, &commands::workspace_open},
    {"git_push_permission", Mode::async, nullptr, &commands::git_push_permission},
    {"git_repository_state", Mode::async, nullptr, &commands::git_repository_state},
    {"credential_storage", Mode::sync, &commands::credential_storage, nullptr},
    {"credential_status", Mode::async, nullptr, &commands::credential_status},
    {"credential_delete", Mode::async, nullptr, &commands::credential_delete},
    {"credential_set", Mode::async, nullptr, &commands::credential_set},
    {"settings_get", Mode::sync, &commands::settings_get, nullptr},
    {"conversation_export", Mode::async, nullptr, &commands::conversation_export},
    {"session_delete", Mode::sync, &commands::session_delete, nullptr},
    {"sessions_list", Mode::sync, &commands::sessions_list, nullptr},
    {"session_save", Mode::sync, &commands::session_save, nullptr},
    {"settings_save", Mode::async, nullptr, &commands::settings_save},
    {"usage_list", Mode::sync, &commands::usage_list, nullptr},
};

static_assert(std::size(table_rows) == 44);

// Answers one call exactly once: with the body's result, or, when the task
// was destroyed before it answered, with a failure the page can show.
class Responder {
 public:
  Responder(Outbox& outbox, std::uint64_t id, std::string name, std::string generation)
      : outbox_(outbox), id_(id), name_(std::move(name)), generation_(std::move(generation)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (!answered_.exchange(true)) {
      outbox_.answer(generation_, id_, std::unexpected("command " + name_ + " ended before it answered"));
    }
  }
  void answer(const Result& result) {
    if (!answered_.exchange(true)) outbox_.answer(generation_, id_, result);
  }

 private:
  Outbox& outbox_;
  std::uint64_t id_;
  std::string name_;
  std::string generation_;
  std::atomic<bool> answered_{false};
};

std::string internal_failure(const std::string& name, const char* what) {
  return "command " + name + " failed inside: " + (what && *what ? what : "unknown error");
}

asio::awaitable<void> run_async(AsyncBody body, std::shared_ptr<Call> call, std::shared_ptr<Responder> responder) {
  Result result;
  try {
    result = co_await body(call);
  } catch (const std::exception& e) {
    result = std::unexpected(internal_failure(call->name(), e.what()));
  } catch (...) {
    result = std::unexpected(internal_failure(call->name(), nullptr));
  }
  responder->answer(result);
}

}  // namespace

void Context::manage(std::shared_ptr<state::Native> native) {
  std::lock_guard lock(mutex_);
  if (!native_) native_ = std::move(native);
}

std::shared_ptr<state::Native> Context::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

std::span<const Command> command_table() { return table_rows; }

bool dispatch(std::span<const Command> table, Context& context, Invocation invocation) {
  // Exact byte comparison: no case folding, trimming or prefixes.
  const Command* command = nullptr;
  for (const auto& c : table) {
    if (c.name == invocation.name) {
      command = &c;
      break;
    }
  }
  if (!command) return false;

  auto call = std::make_shared<Call>(context, std::move(invocation));
  if (command->mode == Mode::sync) {
    Result result;
    try {
      result = command->sync(*call);
    } catch (const std::exception& e) {
      result = std::unexpected(internal_failure(call->name(), e.what()));
    } catch (...) {
      result = std::unexpected(internal_failure(call->name(), nullptr));
    }
    context.outbox.answer(call->generation(), call->id(), result);
    return true;
  }

  auto responder = std::make_shared<Responder>(context.outbox, call->id(), call->name(), call->generation());
  asio::co_spawn(context.runtime.executor(), run_async(command->async, call, responder), asio::detached);
  return true;
}

void handle(Context& context, Invocation invocation) {
  const auto id = invocation.id;
  std::string name = invocation.name;
  std::string generation = invocation.generation;
  if (!dispatch(context, std::move(invocation))) {
    context.outbox.answer(generation, id, std::unexpected("Command " + name + " not found"));
  }
}

}  // namespace quorvane_lib::lib
