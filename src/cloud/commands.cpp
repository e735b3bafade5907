// The cloud workspace's commands.

#include "cloud/commands.hpp"

namespace quorvane_lib::cloud {

std::vector<command::Command> commands() {
  using namespace command;
  using enum ArgKind;
  return {
      not_built("cloud_commit", Mode::async, {{any, "request"}, {optional_u32, "part"}, {optional_u32, "parts"}}),
      not_built("cloud_read", Mode::async, {{text, "repo"}, {text, "kind"}, {optional_text, "id"}}),
  };
}

}  // namespace quorvane_lib::cloud
