// Commands answered from in-memory state: the workspace root and the
// cancellation of requests, commands and sign-ins.

#include "github_oauth/cancel.hpp"
#include "lib/commands.hpp"
#include "process/cancel_all.hpp"
#include "providers/requests.hpp"
#include "workspace/current.hpp"

namespace quorvane_lib::lib::commands {

namespace {
Result done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}
}  // namespace

Result workspace_current(Call& call) {
  QV_TRY(native, call.state());
  return workspace::workspace_current(**native);
}

Result request_cancel(Call& call) {
  QV_TRY(native, call.state());
  QV_TRY(id, call.text("id"));
  return done(providers::request_cancel(**native, *id));
}

Result cancel_all(Call& call) {
  QV_TRY(native, call.state());
  return done(process::cancel_all(**native));
}

Result github_oauth_cancel(Call& call) {
  QV_TRY(native, call.state());
  github_oauth::github_oauth_cancel(**native);
  return nullptr;
}

}  // namespace quorvane_lib::lib::commands
