// Git's commands: the repository state and the push permission.

#include "git/commands.hpp"

namespace quorvane_lib::git {

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("git_push_permission", Mode::async, {{boolean, "enabled"}, {optional_text, "expectedRemote"}}),
      not_built("git_repository_state", Mode::async),
  };
}

}  // namespace quorvane_lib::git
