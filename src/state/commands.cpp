// Settings, conversation sessions, usage records and the conversation
// export.

#include "state/commands.hpp"

#include "command/call.hpp"
#include "state/export.hpp"
#include "state/native.hpp"
#include "state/sessions.hpp"
#include "state/settings.hpp"
#include "state/usage.hpp"

namespace quorvane_lib::state {

namespace {

using command::Call;
using command::Result;

// Gives handlers that have nothing to report a JSON null as their answer, while a failure leaves
// early with its text.
Result null_or(std::expected<void, std::string> done) {
  QV_TRY_VOID(std::move(done));
  return nlohmann::json(nullptr);
}

Result settings_get_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(settings, (*native)->settings());
  // The notice is asked for only after the settings were obtained, and its event goes out before
  // the record is returned. A shell without an emit callback still gets the settings.
  if (auto notice = take_settings_notice(**native); notice && call.context.shell.emit) {
    call.context.shell.emit(settings_reset_event, nlohmann::json{{"message", std::move(*notice)}});
  }
  return settings_record(*settings);
}

// Runs the full decoder and drops its value, so the argument check accepts exactly what
// settings_save_command later decodes with the same reader.
std::expected<void, std::string> check_settings(const nlohmann::json& value) {
  QV_TRY_VOID(read_settings(value));
  return {};
}

// Wraps a refusal in the same awaitable type as a real sign-out. The text is taken by value
// because the coroutine starts only when awaited, when a caller's temporary would be gone.
asio::awaitable<std::expected<void, std::string>> refuse(std::string text) {
  co_return std::unexpected(std::move(text));
}

asio::awaitable<Result> settings_save_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(settings, call->decode("settings", read_settings));
  QV_CO_TRY(confirm_paid, call->boolean("confirmPaid"));
  Native& shared = **native;
  command::Context& context = call->context;
  // Not a coroutine itself: it picks which awaitable to hand back, and its checks run only if
  // settings_save calls it. The captured references stay valid because this coroutine holds the
  // call and the native state until the await below ends.
  SignOut sign_out = [&shared, &context]() {
    if (!context.secrets) return refuse(std::string(command::no_secret_store_text));
    if (!context.hooks.github_sign_out) return refuse("GitHub sign-out is not available");
    return context.hooks.github_sign_out(context, shared);
  };
  co_return null_or(co_await settings_save(shared, std::move(*settings), *confirm_paid, std::move(sign_out)));
}

Result session_save_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(session, call.any("session"));
  return null_or(session_save(**native, *session));
}

// The boot waits for this listing, tens of megabytes at the limits: the
// stored texts go out as they are, never parsed into values and written
// again, and in parts, each sent as soon as it is checked, so that the page
// reads the first rows while the next are read here.
Result sessions_list_command(Call& call) {
  QV_TRY(native, call.state());
  auto& outbox = call.context.outbox;
  // The callback sends each part under this call's generation and id, which tie it to the request.
  // An error from the listing ends the command even if parts have already gone out.
  QV_TRY(text, sessions_list_text(**native, [&](std::span<const std::string_view> rows) {
           outbox.answer_part(call.generation(), call.id(), rows);
           outbox.flush();
         }));
  // Marks the text as finished JSON, so that it is not encoded a second time as a string.
  return command::WrittenJson(std::move(*text));
}

Result session_delete_command(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  return null_or(session_delete(**native, *id));
}

Result usage_list_command(Call& call) {
  QV_TRY(native, call.state());
  return usage_list(**native);
}

asio::awaitable<Result> conversation_export_command(std::shared_ptr<Call> call) {
  QV_CO_TRY(name, call->text("name"));
  QV_CO_TRY(content, call->text("content"));
  // Cancelling the dialog is a success with the value false, so the page can tell it from a failed
  // write, which arrives as an error.
  QV_CO_TRY(written, co_await conversation_export(call->context.shell, call->context.runtime.blocking(),
                                                  std::move(*name), std::move(*content)));
  co_return nlohmann::json(*written);
}

}  // namespace

// Handlers under sync take a Call reference and return at once; those under async share ownership
// of the Call, which must outlive their suspensions. The argument names listed here must match the
// names the handlers read.
std::vector<command::Command> commands() {
  using namespace command;
  return {
      sync("settings_get", settings_get_command),
      async("conversation_export", conversation_export_command, {arg::text("name"), arg::text("content")}),
      sync("session_delete", session_delete_command, {arg::text("id")}),
      sync("sessions_list", sessions_list_command),
      sync("session_save", session_save_command, {arg::any("session")}),
      async("settings_save", settings_save_command,
            {arg::value("settings", check_settings), arg::boolean("confirmPaid")}),
      sync("usage_list", usage_list_command),
  };
}

}  // namespace quorvane_lib::state
