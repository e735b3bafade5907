// The loopback browser sign-in's commands.

#include "github_oauth/commands.hpp"

#include "command/call.hpp"
#include "github_oauth/cancel.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github_oauth {

namespace {

command::Result cancel(command::Call& call) {
  QV_TRY(native, call.state());
  github_oauth_cancel(**native);
  return nullptr;
}

}  // namespace

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      sync("github_oauth_cancel", cancel),
      not_built("github_oauth_connect", Mode::async, {{boolean, "sessionOnly"}}),
  };
}

}  // namespace quorvane_lib::github_oauth
