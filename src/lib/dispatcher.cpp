/*
 * Builds the command table from the areas' registrations and routes invocations to their bodies.
 * Assembly gives each registration the slot of its manifest row and compares the two, so a
 * mismatch shows up before any command runs. Dispatch finds the name, wraps the invocation in a
 * Call, decodes the declared arguments and then runs the body, either in place or as a spawned
 * coroutine. Both paths turn exceptions into error texts and reply through the outbox with the
 * call's generation and id. The hooks built here let areas reach the GitHub and cloud code through
 * the context.
 */
#include "lib/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/excerpt.hpp"
#include "base/try.hpp"
#include "cloud/commands.hpp"
#include "cloud/forget_series.hpp"
#include "command/call.hpp"
#include "credentials/commands.hpp"
#include "gateway/commands.hpp"
#include "git/commands.hpp"
#include "git/push.hpp"
#include "github/commands.hpp"
#include "github/sign_out.hpp"
#include "github/service.hpp"
#include "github/token.hpp"
#include "github_oauth/commands.hpp"
#include "process/commands.hpp"
#include "providers/commands.hpp"
#include "state/commands.hpp"
#include "workspace/commands.hpp"

namespace quorvane_lib::lib {

using command::AsyncBody;
using command::Call;
using command::Command;
using command::Context;
using command::Invocation;
using command::Mode;
using command::Outbox;
using command::Result;

namespace {

// Answers one call exactly once: with the body's result, or, when the task
// was destroyed before it answered, with a failure the page can show.
class Responder {
 public:
  Responder(Outbox& outbox, std::uint64_t id, std::string name, std::string generation)
      : outbox_(outbox), id_(id), name_(std::move(name)), generation_(std::move(generation)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Runs when the last shared_ptr goes, which includes the one in the coroutine frame. After a
  // normal answer the flag is already true and nothing more is sent.
  ~Responder() {
    if (!answered_.exchange(true)) {
      outbox_.answer(generation_, id_, std::unexpected("command " + name_ + " ended before it answered"));
    }
  }
  void answer(Result result) {
    // The exchange sets the flag and returns its old value in one step, so two competing callers
    // cannot both see false.
    if (!answered_.exchange(true)) outbox_.answer(generation_, id_, std::move(result));
  }

 private:
  Outbox& outbox_;
  std::uint64_t id_;
  std::string name_;
  std::string generation_;
  std::atomic<bool> answered_{false};
};

// A null or empty `what` becomes "unknown error": for settings_get and nullptr the text is
// "command settings_get failed inside: unknown error".
std::string internal_failure(const std::string& name, const char* what) {
  return "command " + name + " failed inside: " + (what && *what ? what : "unknown error");
}

// The body and both pointers are by-value parameters, so the coroutine frame owns them after
// dispatch has returned. A decoding error skips the body.
asio::awaitable<void> run_async(AsyncBody body, bool state_first, std::shared_ptr<Call> call,
                                std::shared_ptr<Responder> responder) {
  Result result;
  try {
    if (auto decoded = call->decode_declared(state_first); !decoded) {
      result = std::unexpected(std::move(decoded.error()));
    } else {
      result = co_await body(call);
    }
  } catch (const std::exception& e) {
    result = std::unexpected(internal_failure(call->name(), e.what()));
  } catch (...) {
    result = std::unexpected(internal_failure(call->name(), nullptr));
  }
  responder->answer(std::move(result));
}

// The first difference between a registration's decoders and its row.
std::expected<void, std::string> same_arguments(const Command& command, const ManifestRow& row) {
  const auto prefix = "command " + std::string(command.name) + " ";
  const auto holds = [](const auto& list, std::string_view key) {
    return std::any_of(list.begin(), list.end(), [&](const command::Arg& a) { return a.key == key; });
  };
  for (const auto& declared : row.args) {
    if (!holds(command.args, declared.key)) {
      return std::unexpected(prefix + "has no decoder of its argument " + command::describe_arg(declared));
    }
  }
  for (const auto& decoded : command.args) {
    if (!holds(row.args, decoded.key)) {
      return std::unexpected(prefix + "decodes " + command::describe_arg(decoded) +
                             ", an argument the table does not declare");
    }
  }
  // Both loops above passed, so the two lists hold the same keys and a different length means a
  // repeated one. A row of {id} against decoders {id, id} passes both loops and is caught here as
  // 2 against 1. Equal lengths also keep the indexing below in range.
  if (command.args.size() != row.args.size()) return std::unexpected(prefix + "decodes an argument twice");
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const auto& declared = row.args[i];
    const auto& decoded = command.args[i];
    if (declared.key != decoded.key) {
      return std::unexpected(prefix + "decodes " + std::string(decoded.key) + " where the table has " +
                             std::string(declared.key));
    }
    if (declared.kind != decoded.kind || declared.optional != decoded.optional) {
      return std::unexpected(prefix + "decodes " + command::describe_arg(decoded) + " where the table has " +
                             command::describe_arg(declared));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<Command>, std::string> assemble(std::vector<Command> registered,
                                                          std::span<const ManifestRow> manifest) {
  // One slot for each manifest row, empty until its command arrives. The slot's index is what
  // gives the table its order.
  std::vector<std::optional<Command>> slots(manifest.size());
  for (auto& command : registered) {
    const auto row =
        std::find_if(manifest.begin(), manifest.end(), [&](const ManifestRow& r) { return r.name == command.name; });
    if (row == manifest.end()) {
      return std::unexpected("command " + std::string(command.name) + " is registered but not in the manifest");
    }
    auto& slot = slots[static_cast<std::size_t>(row - manifest.begin())];
    if (slot) return std::unexpected("command " + std::string(command.name) + " is registered twice");
    // Tests the function that belongs to the command's own mode, so a registration with an empty
    // body is refused with the same text as one of the wrong mode.
    const bool has_body = command.mode == Mode::sync ? bool(command.sync) : bool(command.async);
    if (command.mode != row->mode || !has_body) {
      return std::unexpected("command " + std::string(command.name) + " is registered with the wrong mode");
    }
    QV_TRY_VOID(same_arguments(command, *row));
    // The manifest decides whether state is needed; whatever the registration held is overwritten.
    // This and the argument check must come before the command is moved into its slot.
    command.state = row->state;
    slot = std::move(command);
  }
  std::vector<Command> table;
  table.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Also catches a name listed twice in the manifest: the search above finds the first such row,
    // so the second one's slot stays empty.
    if (!slots[i]) return std::unexpected("command " + std::string(manifest[i].name) + " has no registered body");
    table.push_back(std::move(*slots[i]));
  }
  return table;
}

std::vector<Command> registered_commands() {
  std::vector<Command> all;
  for (auto area : {state::commands, credentials::commands, providers::commands, workspace::commands, process::commands,
                    git::commands, gateway::commands, github::commands, github_oauth::commands, cloud::commands}) {
    // The range-for keeps the returned vector alive for the whole loop, so moving commands out of
    // it is sound.
    for (auto& command : area()) all.push_back(std::move(command));
  }
  return all;
}

std::span<const Command> command_table() {
  // A function-local static is initialized once, even when threads race to the first call. If the
  // initializer throws, the table stays unset and the next call tries again.
  static const std::vector<Command> table = [] {
    auto assembled = assemble(registered_commands(), command_manifest);
    if (!assembled) throw std::logic_error("the command table does not match its manifest: " + assembled.error());
    return std::move(*assembled);
  }();
  return table;
}

namespace {

asio::awaitable<std::expected<void, std::string>> no_secret_store() {
  co_return std::unexpected(std::string(command::no_secret_store_text));
}

}  // namespace

command::Hooks hooks() {
  command::Hooks hooks;
  hooks.forget_cloud_series = cloud::forget_series;
  // An ordinary lambda that hands back one of two awaitables, so both must have the same type;
  // no_secret_store exists for that. The series hook is read from the context at call time.
  hooks.github_sign_out = [](command::Context& context, state::Native& native) {
    if (!context.secrets) return no_secret_store();
    return github::sign_out(native, *context.secrets, context.runtime.blocking(), context.hooks.forget_cloud_series);
  };
  hooks.github_token = [](command::Context& context,
                          state::Native& native) -> asio::awaitable<std::expected<base::SecretString, std::string>> {
    if (!context.secrets) co_return std::unexpected(std::string(command::no_secret_store_text));
    auto asking = github::token(native, *context.secrets);
    co_return co_await std::move(asking);
  };
  // An asio awaitable starts when it is awaited, so the characters behind `remote` must live until
  // then. The copy made below gives the GitHub call its own string.
  hooks.bot_access = [](command::Context& context, state::Native& native,
                        std::string_view remote) -> asio::awaitable<std::expected<command::BotIdentity, std::string>> {
    if (!context.secrets) co_return std::unexpected(std::string(command::no_secret_store_text));
    auto asking = github::bot_access(native, *context.secrets, std::string(remote));
    co_return co_await std::move(asking);
  };
  return hooks;
}

// The first match wins, and names in an assembled table are unique. For an async command, true
// means that it was started, not that it has been answered.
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

  auto call = std::make_shared<Call>(context, std::move(invocation), command->args);
  if (command->mode == Mode::sync) {
    Result result;
    try {
      if (auto decoded = call->decode_declared(command->state); !decoded) {
        result = std::unexpected(std::move(decoded.error()));
      } else {
        result = command->sync(*call);
      }
    } catch (const std::exception& e) {
      result = std::unexpected(internal_failure(call->name(), e.what()));
    } catch (...) {
      result = std::unexpected(internal_failure(call->name(), nullptr));
    }
    context.outbox.answer(call->generation(), call->id(), std::move(result));
    return true;
  }

  auto responder = std::make_shared<Responder>(context.outbox, call->id(), call->name(), call->generation());
  // The detached token discards the task's outcome, so the answer has to go through the responder.
  asio::co_spawn(context.runtime.executor(), run_async(command->async, command->state, call, responder),
                 asio::detached);
  return true;
}

void handle(Context& context, Invocation invocation) {
  // These copies are taken before the invocation is moved away, because the not-found answer still
  // needs them.
  const auto id = invocation.id;
  std::string name = invocation.name;
  std::string generation = invocation.generation;
  if (!dispatch(context, std::move(invocation))) {
    context.outbox.answer(generation, id, std::unexpected("Command " + base::excerpt(name) + " not found"));
  }
}

}  // namespace quorvane_lib::lib
