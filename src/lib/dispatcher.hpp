#pragma once
// The command dispatcher: the 44 native commands the page may call, each
// answered exactly once with one JSON value or one error text. Nineteen are
// answered at once on the delivering (GTK main) thread; the others run as
// coroutines on the runtime's worker pool.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/outbox.hpp"
#include "lib/runtime.hpp"
#include "lib/shell.hpp"

namespace quorvane_lib::state {
struct Native;
}
namespace quorvane_lib::credentials {
class SecretStore;
}

namespace quorvane_lib::lib {

// An answer keeps the key order it was built with: records (Settings) in
// their declared order, untyped values (nlohmann::json, converted) in byte
// order.
using Answer = nlohmann::ordered_json;
using Result = std::expected<Answer, std::string>;

inline constexpr std::string_view not_available_text = "This feature is not available in this build yet.";

// Everything a command may need besides its arguments. Lives for the whole
// process.
class Context {
 public:
  Context(runtime::Runtime& runtime, Outbox& outbox, Shell shell, credentials::SecretStore* secrets)
      : runtime(runtime), outbox(outbox), shell(std::move(shell)), secrets(secrets) {}

  runtime::Runtime& runtime;
  Outbox& outbox;
  Shell shell;
  credentials::SecretStore* secrets;

  // The shared state, registered once by the setup step. A second
  // registration is ignored.
  void manage(std::shared_ptr<state::Native> native);
  std::shared_ptr<state::Native> native() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<state::Native> native_;
};

struct Invocation {
  std::uint64_t id = 0;  // the page's call number; answers carry it back
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the arguments came as raw bytes, not an object
  std::string generation;      // the page load that sent it (see Outbox)
};

class Call;
using SyncBody = Result (*)(Call&);
using AsyncBody = asio::awaitable<Result> (*)(std::shared_ptr<Call>);

enum class Mode { sync, async };

struct Command {
  std::string_view name;
  Mode mode;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// The program's table of commands.
std::span<const Command> command_table();

// Routes one invocation through `table`: false for a name it does not hold
// (nothing is answered then). Sync commands are answered before it returns.
bool dispatch(std::span<const Command> table, Context& context, Invocation invocation);
inline bool dispatch(Context& context, Invocation invocation) {
  return dispatch(command_table(), context, std::move(invocation));
}

// dispatch, answering "Command <name> not found" for unknown names.
void handle(Context& context, Invocation invocation);

}  // namespace quorvane_lib::lib
