#pragma once
// The command dispatcher: the native commands the page may call, each
// answered exactly once with one JSON value or one error text. Sync commands
// are answered at once on the delivering (GTK main) thread; the others run as
// coroutines on the runtime's worker pool. This is the one place that
// catches exceptions: a body that throws is a programmer error, answered as
// "command <name> failed inside: …".

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "lib/command_manifest.hpp"

namespace quorvane_lib::lib {

// Puts the areas' registrations into the manifest's order. Fails, naming the
// command, when an area registers a name the manifest does not hold, a name
// twice, a body of the wrong mode, decoders other than its row's arguments
// (one missing, one more, another name, type or order), or when a manifest
// row has no body.
std::expected<std::vector<command::Command>, std::string> assemble(std::vector<command::Command> registered,
                                                                   std::span<const ManifestRow> manifest);

// Every area's registrations, unordered.
std::vector<command::Command> registered_commands();

// The program's table of commands: the areas' registrations assembled by the
// manifest, once. A faulty registration stops the program at its first use.
std::span<const command::Command> command_table();

// What the product's areas hand each other through the context (the GitHub
// sign-out, the cloud series).
command::Hooks hooks();

// Routes one invocation through `table`: false for a name it does not hold
// (nothing is answered then). Sync commands are answered before it returns.
bool dispatch(std::span<const command::Command> table, command::Context& context, command::Invocation invocation);
inline bool dispatch(command::Context& context, command::Invocation invocation) {
  return dispatch(command_table(), context, std::move(invocation));
}

// dispatch, answering "Command <name> not found" for unknown names.
void handle(command::Context& context, command::Invocation invocation);

}  // namespace quorvane_lib::lib
