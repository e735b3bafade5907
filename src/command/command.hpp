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

// The kinds of a JSON argument, as config/commands.json names them: text,
// bool, u16, u32, any (any value, the key present), channel, and a record
// read by its area's own reader (`value`: the settings).
enum class ArgKind { text, boolean, u16, u32, any, channel, value };

// Reads a `value` argument only to say whether it is one; the body reads it
// again with the same reader.
using ValueCheck = std::expected<void, std::string> (*)(const nlohmann::json&);

// One argument of a command, in the order it is decoded. The manifest's rows
// hold them as the table declares them; a registration holds its decoders,
// which must be the same.
struct Arg {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
  // A text that leaves the arguments into a wiped buffer before anything
  // else is decoded (`Call::take_secret_text`).
  bool secret = false;
  ValueCheck check = nullptr;
};

// The decoders a registration lists, named as `Call`'s.
namespace arg {
constexpr Arg text(std::string_view key) { return {key, ArgKind::text}; }
constexpr Arg optional_text(std::string_view key) { return {key, ArgKind::text, true}; }
constexpr Arg secret_text(std::string_view key) { return {key, ArgKind::text, false, true}; }
constexpr Arg boolean(std::string_view key) { return {key, ArgKind::boolean}; }
constexpr Arg optional_boolean(std::string_view key) { return {key, ArgKind::boolean, true}; }
constexpr Arg u16(std::string_view key) { return {key, ArgKind::u16}; }
constexpr Arg u32(std::string_view key) { return {key, ArgKind::u32}; }
constexpr Arg optional_u32(std::string_view key) { return {key, ArgKind::u32, true}; }
constexpr Arg any(std::string_view key) { return {key, ArgKind::any}; }
constexpr Arg channel(std::string_view key) { return {key, ArgKind::channel}; }
constexpr Arg value(std::string_view key, ValueCheck check) { return {key, ArgKind::value, false, false, check}; }
}  // namespace arg

struct Command {
  std::string_view name;
  Mode mode;
  SyncBody sync;
  AsyncBody async;
  // The argument decoders, in table order. The dispatcher runs them before
  // the body, which may then decode only these.
  std::vector<Arg> args;
  // The shared state is checked before the arguments (set from the manifest).
  bool state = false;
};

// One registration line of an area's `commands.cpp`.
Command sync(std::string_view name, SyncBody body, std::initializer_list<Arg> args = {});
Command async(std::string_view name, AsyncBody body, std::initializer_list<Arg> args = {});

}  // namespace quorvane_lib::command
