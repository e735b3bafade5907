// Settings, conversation sessions, usage records, the conversation export
// and the GitHub sign-out that a change of service address triggers.

#include "lib/commands.hpp"

namespace quorvane_lib::lib::commands {

namespace {
std::unexpected<std::string> not_available() { return std::unexpected(std::string(not_available_text)); }
}  // namespace

Result settings_get(Call& call) {
  QV_TRY(native, call.state());
  return not_available();
}

asio::awaitable<Result> settings_save(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(settings, call->any("settings"));
  QV_CO_TRY(confirm_paid, call->boolean("confirmPaid"));
  co_return not_available();
}

Result session_save(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(session, call.any("session"));
  return not_available();
}

Result sessions_list(Call& call) {
  QV_TRY(native, call.state());
  return not_available();
}

Result session_delete(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  return not_available();
}

Result usage_list(Call& call) {
  QV_TRY(native, call.state());
  return not_available();
}

asio::awaitable<Result> conversation_export(std::shared_ptr<Call> call) {
  QV_CO_TRY(name, call->text("name"));
  QV_CO_TRY(content, call->text("content"));
  co_return not_available();
}

asio::awaitable<Result> github_sign_out(std::shared_ptr<Call> call) {
  QV_CO_TRY(native, call->state());
  co_return not_available();
}

}  // namespace quorvane_lib::lib::commands
