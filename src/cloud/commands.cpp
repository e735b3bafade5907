// The cloud workspace's commands.

#include "cloud/commands.hpp"

#include "base/clock.hpp"
#include "cloud/commit.hpp"
#include "cloud/read.hpp"
#include "command/call.hpp"

namespace quorvane_lib::cloud {

namespace {

// The shared pointer sits in the coroutine's frame, so the call and its context last until fetch()
// has finished. The first argument that cannot be read ends the command with its error before
// anything is fetched.
asio::awaitable<command::Result> read_command(std::shared_ptr<command::Call> call) {
  QV_CO_TRY(native, call->state());
  QV_CO_TRY(repo, call->text("repo"));
  QV_CO_TRY(kind, call->text("kind"));
  QV_CO_TRY(id, call->optional_text("id"));
  co_return co_await fetch(call->context, **native, *repo, *kind, *id);
}

}  // namespace

std::vector<command::Command> commands_on_clock(Clock now) {
  using namespace command;
  auto commit = [now](std::shared_ptr<Call> call) -> asio::awaitable<Result> {
    QV_CO_TRY(native, call->state());
    QV_CO_TRY(request, call->any("request"));
    QV_CO_TRY(part, call->optional_u32("part"));
    QV_CO_TRY(parts, call->optional_u32("parts"));
    // Without part numbers the request counts as part 1 of 1, a commit sent whole. The clock goes
    // along as a function, because commit_part() reads it both before the approval and after the
    // reply.
    co_return co_await commit_part(call->context, **native, *request, part->value_or(1), parts->value_or(1), now);
  };
  return {
      async("cloud_commit", commit, {arg::any("request"), arg::optional_u32("part"), arg::optional_u32("parts")}),
      async("cloud_read", read_command, {arg::text("repo"), arg::text("kind"), arg::optional_text("id")}),
  };
}

std::vector<command::Command> commands() { return commands_on_clock(base::now); }

}  // namespace quorvane_lib::cloud
