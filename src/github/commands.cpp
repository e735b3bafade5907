// GitHub's commands: repositories, items, pull requests, cloning, the
// device-flow sign-in, the service configuration and the sign-out.

#include "github/commands.hpp"

#include "command/call.hpp"
#include "github/clone.hpp"
#include "github/device.hpp"
#include "github/pull_request.hpp"
#include "github/repositories.hpp"
#include "github/service.hpp"
#include "github/sign_out.hpp"
#include "github/token.hpp"

namespace quorvane_lib::github {

namespace {

using command::Call;
using command::Result;

// Turns a missing store into an error text, so a caller past QV_CO_TRY can dereference the pointer
// without a check of its own. The pointer is borrowed from the call's context.
std::expected<credentials::SecretStore*, std::string> secret_store(const Call& call) {
  if (!call.context.secrets) return std::unexpected(std::string(command::no_secret_store_text));
  return call.context.secrets;
}

// State and store are both settled before the sign-out starts: without a secret store the command
// ends with that error and github_sign_out never runs.
asio::awaitable<Result> sign_out_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(secrets, secret_store(*call));
  co_return co_await github_sign_out(**native, **secrets, call->context.runtime.blocking(),
                                     call->context.hooks.forget_cloud_series);
}

asio::awaitable<Result> profile_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(secrets, secret_store(*call));
  // github_profile takes the state and the store by reference; `native` stays in this frame until
  // the awaited reading has ended, so the state cannot go away under it.
  auto reading = github_profile(**native, **secrets);
  QV_CO_TRY(profile, co_await std::move(reading));
  co_return std::move(*profile);
}

asio::awaitable<Result> repositories_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(secrets, secret_store(*call));
  auto listing = repositories(**native, **secrets);
  QV_CO_TRY(all, co_await std::move(listing));
  co_return std::move(*all);
}

// Neither text is judged here: github_items refuses a malformed or unlisted repo and an unknown
// kind.
asio::awaitable<Result> items_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(repo, call->text("repo"));
  QV_CO_TRY(kind, call->text("kind"));
  QV_CO_TRY(secrets, secret_store(*call));
  auto reading = github_items(**native, **secrets, std::move(*repo), std::move(*kind));
  QV_CO_TRY(items, co_await std::move(reading));
  co_return std::move(*items);
}

// Asks for no secret store, so a context without one does not stop it.
asio::awaitable<Result> service_config_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  auto loading = github_service_config(**native);
  QV_CO_TRY(settings, co_await std::move(loading));
  co_return std::move(*settings);
}

asio::awaitable<Result> device_start_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(session_only, call->optional_boolean("sessionOnly"));
  // An absent sessionOnly counts as false. The choice is stored with the flow, and the poll that
  // receives the tokens hands it to save_tokens.
  auto starting = github_device_start(**native, session_only->value_or(false));
  QV_CO_TRY(code, co_await std::move(starting));
  co_return std::move(*code);
}

// Takes no arguments: the flow to poll is the one github_device_start left in Native::device.
asio::awaitable<Result> device_poll_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(secrets, secret_store(*call));
  auto polling = github_device_poll(**native, **secrets);
  QV_CO_TRY(status, co_await std::move(polling));
  co_return std::move(*status);
}

asio::awaitable<Result> create_pr_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(repo, call->text("repo"));
  QV_CO_TRY(title, call->text("title"));
  QV_CO_TRY(body, call->text("body"));
  QV_CO_TRY(head, call->text("head"));
  QV_CO_TRY(base, call->text("base"));
  QV_CO_TRY(secrets, secret_store(*call));
  // The five texts move into a request passed by value, so they live in the frame of the task that
  // waits on the network and the user.
  auto creating = create_pull_request(**native, **secrets, call->context.shell,
                                      {.repo = std::move(*repo),
                                       .title = std::move(*title),
                                       .body = std::move(*body),
                                       .head = std::move(*head),
                                       .base = std::move(*base)});
  QV_CO_TRY(reply, co_await std::move(creating));
  co_return std::move(*reply);
}

// Put the repository check and the token, each a task of its own.
asio::awaitable<std::expected<bool, std::string>> check_repository(std::shared_ptr<state::Native> native,
                                                                   credentials::SecretStore& secrets,
                                                                   std::string repo) {
  // The record authorized() finds is dropped: only whether the lookup failed counts. This frame
  // shares ownership of the state, while `secrets` is a plain reference that must outlive the
  // task.
  auto check = authorized(*native, secrets, std::move(repo));
  QV_CO_TRY_VOID(co_await std::move(check));
  co_return true;
}

asio::awaitable<command::Result> github_clone_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(id, call->text("id"));
  QV_CO_TRY(repo, call->text("repo"));
  QV_CO_TRY(managed, call->optional_boolean("managed"));
  QV_CO_TRY(store, secret_store(*call));
  // Released once the clone has ended, its clean-up included: the id stays
  // cancellable until the folder of a failed clone is gone.
  QV_CO_TRY(running, register_clone(**native, *id));
  auto& secrets = **store;
  // Each call of a closure makes a new task. The closures own a share of the state and a copy of
  // the name, so they do not depend on the locals `native` and `repo` once `access` is moved away.
  CloneAccess access{
      [shared = *native, &secrets, name = *repo] { return check_repository(shared, secrets, name); },
      [shared = *native, &secrets] { return token(*shared, secrets); },
  };
  auto cloning = clone_repository(call->context.shell, *native, *repo, managed->value_or(false), running->token(),
                                  std::move(access), call->context.runtime.blocking());
  QV_CO_TRY(path, co_await std::move(cloning));
  // A clone can end without an error and without a path; the answer is then JSON null.
  if (!*path) co_return nullptr;
  co_return nlohmann::ordered_json(**path);
}

}  // namespace

// Binds each command name to its handler and declares its arguments. Names and kinds have to match
// what the handler reads: github_clone_command reads "managed" as an optional boolean, so its row
// declares it as one.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      async("github_create_pr", create_pr_command,
            {arg::text("repo"), arg::text("title"), arg::text("body"), arg::text("head"), arg::text("base")}),
      async("github_clone", github_clone_command,
            {arg::text("id"), arg::text("repo"), arg::optional_boolean("managed")}),
      async("github_items", items_command, {arg::text("repo"), arg::text("kind")}),
      async("github_sign_out", sign_out_command),
      async("github_profile", profile_command),
      async("github_repositories", repositories_command),
      async("github_device_poll", device_poll_command),
      async("github_service_config", service_config_command),
      async("github_device_start", device_start_command, {arg::optional_boolean("sessionOnly")}),
  };
}

}  // namespace quorvane_lib::github
