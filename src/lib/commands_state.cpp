// Settings, conversation sessions, usage records, the conversation export
// and the GitHub sign-out that a change of service address triggers.

#include "lib/commands.hpp"

#include "github/sign_out.hpp"
#include "state/export.hpp"
#include "state/native.hpp"
#include "state/sessions.hpp"
#include "state/settings.hpp"
#include "state/usage.hpp"

namespace quorvane_lib::lib::commands {

namespace {

constexpr std::string_view no_secret_store_text = "The secret store is not available.";

// A coroutine that fails as soon as it is awaited. It has the same awaitable type as
// github::sign_out, which lets the lambda in settings_save return either one.
asio::awaitable<std::expected<void, std::string>> no_secret_store() {
  co_return std::unexpected(std::string(no_secret_store_text));
}

// Maps success to JSON null and passes the error text on. The parameter is taken by value so that
// the text can be moved out.
Result null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return nlohmann::json(nullptr);
}

}  // namespace

Result settings_get(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(settings, (*native)->settings());
  return state::settings_record(*settings);
}

// Decodes state, settings and confirmPaid before anything is saved, so an argument error leaves
// the settings as they were.
asio::awaitable<Result> settings_save(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(settings, call->decode("settings", state::read_settings));
  QV_CO_TRY(confirm_paid, call->boolean("confirmPaid"));
  state::Native& shared = **native;
  credentials::SecretStore* secrets = call->context.secrets;
  asio::thread_pool& blocking = call->context.runtime.blocking();
  // The store is tested when this callback runs, not when the save begins. A save that does not
  // call it therefore works without a secret store.
  state::SignOut sign_out = [&shared, secrets, &blocking]() {
    if (!secrets) return no_secret_store();
    return github::sign_out(shared, *secrets, blocking);
  };
  co_return null_or(co_await state::settings_save(shared, std::move(*settings), *confirm_paid, std::move(sign_out)));
}

Result session_save(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(session, call.any("session"));
  return null_or(state::session_save(**native, *session));
}

Result sessions_list(Call& call) {
  QV_TRY(native, call.state());
  return state::sessions_list(**native);
}

Result session_delete(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  return null_or(state::session_delete(**native, *id));
}

Result usage_list(Call& call) {
  QV_TRY(native, call.state());
  return state::usage_list(**native);
}

// Unlike its neighbours, this command does not ask for the native state: it needs the shell and
// the blocking pool. The value it answers with is what the export returned, turned into JSON.
asio::awaitable<Result> conversation_export(std::shared_ptr<Call> call) {
  QV_CO_TRY(name, call->text("name"));
  QV_CO_TRY(content, call->text("content"));
  QV_CO_TRY(written, co_await state::conversation_export(call->context.shell, call->context.runtime.blocking(),
                                                         std::move(*name), std::move(*content)));
  co_return nlohmann::json(*written);
}

asio::awaitable<Result> github_sign_out(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  // Tested after the state, so when both are unavailable the state's error is the answer.
  if (!call->context.secrets) co_return std::unexpected(std::string(no_secret_store_text));
  co_return co_await github::github_sign_out(**native, *call->context.secrets, call->context.runtime.blocking());
}

}  // namespace quorvane_lib::lib::commands
