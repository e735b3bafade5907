#pragma once
// The native interface as the dispatcher holds it: every command the page
// may call, in the table's order, with whether it answers at once (sync) or
// runs as a task (async), whether its shared state comes first, and its
// arguments in the order they are decoded. The rows are made by the build
// from the declared table, config/commands.json, which the page's typed
// `CommandBridge` comes from as well. The areas register the bodies and
// their decoders in their own commands.cpp; the dispatcher checks each
// registration against its row. A new command is one row in the table and
// one line in its area.

#include <span>
#include <string_view>

#include "command/command.hpp"

namespace quorvane_lib::lib {

struct ManifestRow {
  std::string_view name;
  command::Mode mode;
  bool state;
  std::span<const command::Arg> args;
};

}  // namespace quorvane_lib::lib

#include "command_manifest_rows.hpp"

namespace quorvane_lib::lib {

inline constexpr auto& command_manifest = manifest_detail::rows;

}  // namespace quorvane_lib::lib
