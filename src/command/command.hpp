#pragma once
// The command floor: what one native command is (name, sync or async, body),
// what its body is handed (the context and, through `Call`, its decoded
// arguments) and how an area registers its commands. Each area lists its
// commands in its own `commands.cpp`; the dispatcher in src/lib assembles
// them into the table in the manifest's order.
//
// This floor sits between platform and the areas. It names the shared state
// and the secret store only by declaration, so it includes nothing above it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/secret_string.hpp"
#include "command/answer.hpp"
#include "command/outbox.hpp"
#include "platform/shell.hpp"

namespace quorvane_lib::state {
struct Native;
}
namespace quorvane_lib::credentials {
class SecretStore;
}

namespace quorvane_lib::command {

inline constexpr std::string_view not_available_text = "This feature is not available in this build yet.";
inline constexpr std::string_view no_secret_store_text = "The secret store is not available.";

class Context;

// The GitHub App bot that a commit or a push acts as: an installation token
// for one repository, with the bot's name and e-mail address.
struct BotIdentity {
  base::SecretString token;
  std::string name;
  std::string email;
};

// Work of a higher area that a command of a lower one must start. The
// composition root (src/lib) fills these in; a lower area only calls them.
struct Hooks {
  // The GitHub sign-out (github area), run by settings_save when the service
  // address changes.
  std::function<asio::awaitable<std::expected<void, std::string>>(Context&, state::Native&)> github_sign_out;
  // Forgets the approved cloud commit series (cloud area), run by the GitHub
  // sign-out.
  std::function<void()> forget_cloud_series;
  // The signed-in user's GitHub token (github area), refreshed when due, or
  // its error text; asked by the push permission.
  std::function<asio::awaitable<std::expected<base::SecretString, std::string>>(Context&, state::Native&)> github_token;
  // The bot identity for a normalised GitHub remote (github area), or its
  // error text; asked by a commit as the bot and by the push. It needs the
  // user's token, so the call's context (its secret store) comes along.
  std::function<asio::awaitable<std::expected<BotIdentity, std::string>>(Context&, state::Native&,
                                                                         std::string_view remote)>
      bot_access;
};

// Everything a command may need besides its arguments. Lives for the whole
// process.
class Context {
 public:
  Context(base::Runtime& runtime, Outbox& outbox, platform::Shell shell, credentials::SecretStore* secrets,
          Hooks hooks = {})
      : runtime(runtime), outbox(outbox), shell(std::move(shell)), secrets(secrets), hooks(std::move(hooks)) {}

  base::Runtime& runtime;
  Outbox& outbox;
  platform::Shell shell;
  credentials::SecretStore* secrets;
  Hooks hooks;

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

// Sync bodies answer at once on the delivering (GTK main) thread; async
// bodies run as coroutines on the runtime's worker pool.
enum class Mode { sync, async };

using SyncBody = std::function<Result(Call&)>;
using AsyncBody = std::function<asio::awaitable<Result>(std::shared_ptr<Call>)>;

struct Command {
  std::string_view name;
  Mode mode;
  SyncBody sync;
  AsyncBody async;
};

// One registration line of an area's `commands.cpp`.
Command sync(std::string_view name, SyncBody body);
Command async(std::string_view name, AsyncBody body);

// One argument of a command that is not built yet, decoded as its table
// entry says so that argument errors are answered as they will be.
enum class ArgKind { text, optional_text, boolean, optional_boolean, u16, u32, optional_u32, any, channel };
struct Arg {
  ArgKind kind;
  std::string_view key;
};

// A command whose area is not part of this build yet: it checks the shared
// state, decodes `args` in order and then answers `not_available_text`.
// Replace the line with `sync(...)`/`async(...)` when the body exists.
Command not_built(std::string_view name, Mode mode, std::initializer_list<Arg> args = {});

}  // namespace quorvane_lib::command
