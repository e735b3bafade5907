/*
 * Guards the process's shared state with one mutex and builds `Command` records that carry only
 * the body matching their mode.
 */
#include "command/command.hpp"

namespace quorvane_lib::command {

void Context::manage(std::shared_ptr<state::Native> native) {
  std::lock_guard lock(mutex_);
  if (!native_) native_ = std::move(native);
}

// Copies the pointer under the lock; it is null until `manage` has stored a state.
std::shared_ptr<state::Native> Context::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

Command sync(std::string_view name, SyncBody body, std::initializer_list<Arg> args) {
  return Command{name, Mode::sync, std::move(body), nullptr, std::vector<Arg>(args)};
}

Command async(std::string_view name, AsyncBody body, std::initializer_list<Arg> args) {
  return Command{name, Mode::async, nullptr, std::move(body), std::vector<Arg>(args)};
}

}  // namespace quorvane_lib::command
