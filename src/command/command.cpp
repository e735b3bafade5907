#include "command/command.hpp"

#include "base/try.hpp"
#include "command/call.hpp"

namespace quorvane_lib::command {

namespace {

std::expected<void, std::string> decode(Call& call, const Arg& arg) {
  const auto ignore = [](const auto& decoded) -> std::expected<void, std::string> {
    if (!decoded) return std::unexpected(decoded.error());
    return {};
  };
  switch (arg.kind) {
    case ArgKind::text: return ignore(call.text(arg.key));
    case ArgKind::optional_text: return ignore(call.optional_text(arg.key));
    case ArgKind::boolean: return ignore(call.boolean(arg.key));
    case ArgKind::optional_boolean: return ignore(call.optional_boolean(arg.key));
    case ArgKind::u16: return ignore(call.u16(arg.key));
    case ArgKind::u32: return ignore(call.u32(arg.key));
    case ArgKind::optional_u32: return ignore(call.optional_u32(arg.key));
    case ArgKind::any: return ignore(call.any(arg.key));
    case ArgKind::channel: return ignore(call.channel(arg.key));
  }
  return {};
}

Result answer_not_available(Call& call, const std::vector<Arg>& args) {
  QV_TRY(native, call.state());
  for (const auto& arg : args) QV_TRY_VOID(decode(call, arg));
  return std::unexpected(std::string(not_available_text));
}

asio::awaitable<Result> answer_not_available_async(std::shared_ptr<Call> call, std::vector<Arg> args) {
  co_return answer_not_available(*call, args);
}

}  // namespace

void Context::manage(std::shared_ptr<state::Native> native) {
  std::lock_guard lock(mutex_);
  if (!native_) native_ = std::move(native);
}

std::shared_ptr<state::Native> Context::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

Command sync(std::string_view name, SyncBody body) { return Command{name, Mode::sync, std::move(body), nullptr}; }

Command async(std::string_view name, AsyncBody body) { return Command{name, Mode::async, nullptr, std::move(body)}; }

Command not_built(std::string_view name, Mode mode, std::initializer_list<Arg> list) {
  std::vector<Arg> args(list);
  if (mode == Mode::sync) return sync(name, [args](Call& call) { return answer_not_available(call, args); });
  return async(name, [args](std::shared_ptr<Call> call) { return answer_not_available_async(std::move(call), args); });
}

}  // namespace quorvane_lib::command
