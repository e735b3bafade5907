/*
 * Takes a repository from an admitted id to a working copy on disk. `clone_repository` drives the
 * stages: authorization, choice of the parent folder, the user token, then `clone_into`, which
 * makes the folder and runs Git while `run_clone` races its exit against cancellation and the time
 * limit, and last `finish_clone`, which adds the task branch and records the result. One cancel
 * token runs through all of them. From the moment the folder exists, a failing stage passes
 * through `remove_clone` before it answers.
 */
#include "github/clone.hpp"

#include <sys/stat.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/credentials.hpp"
#include "git/host.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"
#include "process/search_path.hpp"
#include "state/errors.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::github {

namespace {

using base::fail;

std::string clone_address(std::string_view repo) {
  return "https://" + std::string(git::github_web_host) + "/" + std::string(repo) + ".git";
}

}  // namespace

// A moved-from guard has a null `native_`, so only the object that ended up with the id erases it.
Running::~Running() {
  if (!native_) return;
  auto clones = native_->clones.lock();
  if (clones) (**clones).erase(id_);
}

std::expected<Running, std::string> register_clone(state::Native& native, std::string_view id) {
  QV_TRY(in_flight, native.in_flight.lock());
  QV_TRY(clones, native.clones.lock());
  const std::string key(id);
  // Both locks are held from these checks to the insertion, so two calls with the same id cannot
  // both pass. With three clones registered a fourth is admitted; with four the next is refused.
  if (key.empty() || key.size() > max_clone_id || (**in_flight).contains(key) || (**clones).contains(key) ||
      (**clones).size() >= max_clones) {
    return fail(clone_refused_text);
  }
  auto token = base::CancelToken::make();
  (**clones).emplace(key, token);
  return Running(native.shared_from_this(), key, std::move(token));
}

process::ChildCommand clone_command(const process::Environment& app, const fs::path& etc, std::string_view repo,
                                    const fs::path& destination, const base::SecretString& token) {
  process::Environment env = app;
  env.set("PATH", process::search_path(app, etc));
  // Git then fails when it lacks credentials instead of waiting for an answer at a terminal.
  env.set("GIT_TERMINAL_PROMPT", "0");
  // An inherited GIT_DIR would make Git write the clone's objects elsewhere.
  for (const auto name : git::repository_variables) env.unset(name);
  git::set_credentials(env, git::push_credential(token));
  process::ChildCommand command;
  command.program = "git";
  // The hooks of the user's templates would run inside the new clone.
  command.args = {"-c", "core.hooksPath=/dev/null", "clone",
                  "--", clone_address(repo),        destination.filename().native()};
  // Git runs in the parent, so the bare folder name in the arguments resolves to the destination:
  // for /home/u/src/app it runs in /home/u/src and clones into "app". The "--" before the address
  // keeps a name that begins with "-" from being read as an option.
  command.directory = destination.parent_path();
  command.environment = std::move(env);
  // Every descendant ends with the clone (Git's transfer helpers included),
  // reaped before the clone answers.
  command.supervised = true;
  command.discard_output = true;
  return command;
}

asio::awaitable<CloneOutcome> run_clone(process::Child& child, const base::Cancel& token,
                                        std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto cancel_wait = token->wait();
  auto time_wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto exit_wait = child.exited();
  // The order of the operands fixes the index read below: 0 for cancellation, 1 for the timer, 2
  // for the child's exit.
  auto raced = co_await (std::move(cancel_wait) || std::move(time_wait) || std::move(exit_wait));
  // The token itself is asked, not the index, so a cancellation that arrives together with the
  // time limit or the exit still wins.
  const bool cancelled = token->cancelled();
  const bool timed_out = !cancelled && raced.index() == 1;
  if (cancelled || timed_out) {
    child.kill_group();
    child.kill_child();
    child.reap();
    if (cancelled) co_return Cancelled{};
    co_return TimedOut{};
  }
  // Index 0 goes with a cancelled token and index 1 with the time-out, both answered above, so
  // only the exit can be left here.
  auto& exited = std::get<2>(raced);
  if (!exited) co_return WaitFailed{std::move(exited.error())};
  co_return Exited{*exited};
}

asio::awaitable<void> remove_clone(fs::path folder, asio::thread_pool& blocking) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The reference to `folder` stays valid because the coroutine keeps it in its frame and waits
    // for the job to end.
    auto remove = [&folder]() {
      std::error_code ec;
      fs::remove_all(folder, ec);
      return ec;
    };
    const auto error = co_await base::on_blocking(blocking, std::move(remove));
    if (!error || error == std::errc::no_such_file_or_directory) co_return;
    if (attempt == 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<std::expected<void, std::string>> clone_into(process::ChildCommand command, fs::path destination,
                                                             base::Cancel token, std::chrono::milliseconds timeout,
                                                             asio::thread_pool& blocking) {
  // mkdir either creates the folder or fails, so an existing one is never taken over, and the
  // removal further down only touches a folder made by this call.
  if (::mkdir(destination.c_str(), 0777) != 0) {
    // Saved at once, since the wipe that follows may change errno.
    const int error = errno;
    command.environment.wipe();
    if (error == EEXIST) co_return fail(destination_exists_text);
    co_return std::unexpected(state::err(std::error_code(error, std::generic_category())));
  }
  std::expected<void, std::string> answer;
  // A cancellation seen here skips Git but not the cleanup, because the folder already exists.
  if (token->cancelled()) {
    answer = fail(clone_cancelled_text);
  } else {
    auto started = process::spawn(command);
    // The environment carries the token, so it is wiped as soon as the child has been started, not
    // after a wait that may last up to `timeout`.
    command.environment.wipe();
    if (!started) {
      answer = std::unexpected(state::err(started.error()));
    } else {
      // The child's waits and the timer on one strand.
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      // `run_clone` holds references to the child and the token; both live in this frame, which
      // waits for the task to end.
      auto run = asio::co_spawn(strand, run_clone(*started, token, timeout), asio::use_awaitable);
      const auto outcome = co_await std::move(run);
      if (std::holds_alternative<Cancelled>(outcome)) {
        answer = fail(clone_cancelled_text);
      } else if (std::holds_alternative<TimedOut>(outcome)) {
        answer = fail(clone_timed_out_text);
      } else if (const auto* failed = std::get_if<WaitFailed>(&outcome)) {
        answer = std::unexpected(failed->error);
      } else if (std::get<Exited>(outcome).status.code != 0) {
        answer = fail(clone_failed_text);
      }
    }
  }
  // Covers the path cancelled before the spawn, which has not wiped the environment yet.
  command.environment.wipe();
  if (!answer) {
    auto removal = remove_clone(destination, blocking);
    co_await std::move(removal);
  }
  co_return answer;
}

asio::awaitable<std::expected<void, std::string>> task_branch(fs::path destination,
                                                              std::optional<process::Environment> app) {
  git::RunSetting setting;
  setting.app = std::move(app);
  setting.limits.timeout = task_branch_timeout;
  const std::string branch = "quorvane/task-" + base::random_uuid_digits();
  // Through the runner: pinned to the clone's own .git, no hooks.
  auto run = git::attempt(destination, {"switch", "--create", branch}, std::move(setting));
  auto ran = co_await std::move(run);
  if (!ran) {
    // The runner's general time-out text is replaced by one that names this step; its other
    // failures pass through unchanged.
    if (ran.error().kind == git::RunFailure::Kind::timed_out) co_return fail(task_branch_timed_out_text);
    co_return std::unexpected(std::move(ran.error().text));
  }
  // `attempt` does not treat a non-zero exit as an error, so it is checked separately.
  if (!ran->succeeded()) co_return fail(task_branch_failed_text);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> finish_clone(state::Native& native, fs::path destination,
                                                                      bool managed, base::Cancel token,
                                                                      asio::thread_pool& blocking) {
  std::expected<void, std::string> done;
  if (managed) {
    // Turns the empty success of `task_branch` into the bool that `step<bool>` carries.
    auto branch = [](fs::path folder) -> asio::awaitable<std::expected<bool, std::string>> {
      auto run = task_branch(std::move(folder));
      QV_CO_TRY_VOID(co_await std::move(run));
      co_return true;
    };
    auto raced = step<bool>(token, branch(destination));
    auto stepped = co_await std::move(raced);
    if (!stepped) done = std::unexpected(std::move(stepped.error()));
  }
  // Catches a cancellation after the branch was made; for a picked folder, which skips the branch,
  // it is the first check in this function.
  if (done && token->cancelled()) done = fail(clone_cancelled_text);
  if (done) {
    // The lock ends with this block, so it is not held while the removal below is awaited.
    auto cloned = native.just_cloned.lock();
    if (!cloned) {
      done = std::unexpected(std::move(cloned.error()));
    } else {
      (**cloned).insert(destination);
    }
  }
  if (!done) {
    auto removal = remove_clone(destination, blocking);
    co_await std::move(removal);
    co_return std::unexpected(std::move(done.error()));
  }
  co_return base::utf8::lossy(destination.native());
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> clone_repository(
    const platform::Shell& shell, std::shared_ptr<state::Native> native, std::string repo, bool managed,
    base::Cancel token, CloneAccess access, asio::thread_pool& blocking) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  {
    // Comes first, so a repository the user may not clone creates no folder and opens no picker.
    auto check = requests<bool>(token, access.authorize);
    auto authorized = co_await std::move(check);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  }
  const auto slash = repo.find('/');
  const std::string owner = repo.substr(0, slash);
  // "octo/app" gives owner "octo" and name "app"; without a slash both are the whole text.
  const std::string name = slash == std::string::npos ? repo : repo.substr(slash + 1);

  fs::path parent;
  std::error_code ec;
  if (managed) {
    const fs::path owner_folder = native->data_dir / "workspaces" / owner;
    fs::create_directories(owner_folder, ec);
    if (ec) co_return std::unexpected(state::err(ec));
    // Needs an existing folder, hence the creation before it.
    parent = fs::canonical(owner_folder, ec);
    if (ec) co_return std::unexpected(state::err(ec));
  } else {
    auto pick = platform::pick_folder(shell, platform::FolderRequest{});
    auto picked = co_await std::move(pick);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    // Closing the picker is a success without a path, not a failure.
    if (!*picked) co_return Answer(std::nullopt);
    parent = fs::canonical(**picked, ec);
    if (ec) co_return std::unexpected(state::err(ec));
  }
  // The picker is not raced against the token, so a cancellation while it was open takes effect
  // here.
  if (token->cancelled()) co_return fail(clone_cancelled_text);

  // The random suffix lets one repository have several managed clones; a picked folder keeps the
  // plain name and can therefore collide.
  const fs::path destination = parent / (managed ? name + "-" + base::random_uuid_digits() : name);
  // The answer is the path as text, and the workspace opens it by that text:
  // a path that is not UTF-8 would name another folder once written.
  if (!base::utf8::valid(destination.native())) co_return fail(destination_not_utf8_text);
  // An early answer that spares fetching the token. The mkdir in `clone_into` still decides, as
  // the folder may appear in between.
  if (fs::exists(destination, ec)) co_return fail(destination_exists_text);

  auto read_token = requests<base::SecretString>(token, access.token);
  auto user_token = co_await std::move(read_token);
  if (!user_token) co_return std::unexpected(std::move(user_token.error()));
  auto command = clone_command(process::Environment::current(), "/etc", repo, destination, *user_token);
  // The command's environment now holds the credential, and `clone_into` wipes that one.
  user_token->clear();

  auto clone = clone_into(std::move(command), destination, token, clone_timeout, blocking);
  QV_CO_TRY_VOID(co_await std::move(clone));
  auto finish = finish_clone(*native, destination, managed, token, blocking);
  QV_CO_TRY(path, co_await std::move(finish));
  co_return Answer(std::move(*path));
}

}  // namespace quorvane_lib::github
