#pragma once
// Cloning a GitHub repository into a working copy: managed (a new folder of
// the program's own under the data folder, on a fresh AI task branch) or
// picked (into a folder the user chooses). The user token reaches Git only
// through the child's environment, never a file; every stage can be
// cancelled by the clone's id; a failed clone removes the folder it made;
// a finished one is recorded so that it may be opened once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/cancel.hpp"
#include "base/secret_string.hpp"
#include "platform/shell.hpp"
#include "process/environment.hpp"
#include "process/spawn.hpp"
#include "state/native.hpp"

namespace quorvane_lib::github {

inline constexpr std::string_view clone_refused_text = "Too many clones are running, or the request id is not usable.";
inline constexpr std::string_view clone_cancelled_text = "Clone cancelled.";
inline constexpr std::string_view clone_timed_out_text = "Clone timed out.";
inline constexpr std::string_view clone_failed_text =
    "Clone failed. Check repository permissions, Git, and network access.";
inline constexpr std::string_view destination_exists_text =
    "Destination already exists. Open it as a local project or choose another folder.";
inline constexpr std::string_view destination_not_utf8_text =
    "The destination folder's path is not valid UTF-8. Choose another folder.";
inline constexpr std::string_view task_branch_timed_out_text = "Creating the AI task branch timed out";
inline constexpr std::string_view task_branch_failed_text =
    "The AI task branch could not be created, so the clone was removed.";

inline constexpr std::size_t max_clones = 4;
inline constexpr std::size_t max_clone_id = 64;  // bytes
inline constexpr std::chrono::seconds clone_timeout{1800};
inline constexpr std::chrono::seconds task_branch_timeout{15};

// An admitted clone: its id stays in `clones` (and cancellable) until the
// guard is released, which removes it without cancelling the token.
class Running {
 public:
  Running(std::shared_ptr<state::Native> native, std::string id, base::Cancel token)
      : native_(std::move(native)), id_(std::move(id)), token_(std::move(token)) {}
  Running(Running&& other) noexcept = default;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  const base::Cancel& token() const noexcept { return token_; }

 private:
  std::shared_ptr<state::Native> native_;
  std::string id_;
  base::Cancel token_;
};

// Admits a clone id: 1 to 64 bytes, in neither `in_flight` nor `clones`,
// fewer than four clones running. Takes `in_flight`, then `clones`.
std::expected<Running, std::string> register_clone(state::Native& native, std::string_view id);

// Races an awaitable against the token, cancellation looked at first.
template <class T>
asio::awaitable<std::expected<T, std::string>> step(const base::Cancel& token,
                                                    asio::awaitable<std::expected<T, std::string>> work) {
  using namespace asio::experimental::awaitable_operators;
  if (token->cancelled()) co_return std::unexpected(std::string(clone_cancelled_text));
  auto cancel_wait = token->wait();
  auto raced = co_await (std::move(cancel_wait) || std::move(work));
  if (token->cancelled() || raced.index() == 0) co_return std::unexpected(std::string(clone_cancelled_text));
  co_return std::move(std::get<1>(raced));
}

// Runs `job` as a task of its own and waits for it or the token, whichever
// comes first (cancellation first). A job that loses runs on to its end in
// the background and its answer is dropped.
template <class T>
asio::awaitable<std::expected<T, std::string>> requests(
    const base::Cancel& token, std::function<asio::awaitable<std::expected<T, std::string>>()> job) {
  if (token->cancelled()) co_return std::unexpected(std::string(clone_cancelled_text));
  struct Slot {
    std::optional<std::expected<T, std::string>> answer;
    base::Cancel done = base::CancelToken::make();  // "cancelled" once the job has answered
  };
  auto slot = std::make_shared<Slot>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(job), [slot](std::exception_ptr error, std::expected<T, std::string> answer) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
      } catch (...) {
        answer = std::unexpected(std::string("the task ended abnormally"));
      }
    }
    slot->answer.emplace(std::move(answer));
    slot->done->cancel();
  });
  auto finished = [](std::shared_ptr<Slot> held) -> asio::awaitable<std::expected<bool, std::string>> {
    co_await held->done->wait();
    co_return true;
  };
  auto raced = step<bool>(token, finished(slot));
  auto ended = co_await std::move(raced);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::move(*slot->answer);
}

// The git command of a clone: the application's environment with the search
// path, no prompting, the token as an extra header for the GitHub web host
// only, no redirects, no credential helpers, and none of the variables that
// would point Git at another repository.
process::ChildCommand clone_command(const process::Environment& app, const std::filesystem::path& etc,
                                    std::string_view repo, const std::filesystem::path& destination,
                                    const base::SecretString& token);

struct Exited {
  process::ExitStatus status;
};
struct WaitFailed {
  std::string error;
};
struct Cancelled {};
struct TimedOut {};
using CloneOutcome = std::variant<Exited, WaitFailed, Cancelled, TimedOut>;

// Waits for the first of the token, the time limit and the child's exit
// (in that order when several are ready). Cancelled or timed out, the
// child's whole group is killed and the child reaped before it answers.
asio::awaitable<CloneOutcome> run_clone(process::Child& child, const base::Cancel& token,
                                        std::chrono::milliseconds timeout);

// Creates the destination (not its parents), runs Git into it and, on any
// failure, removes it again before answering.
asio::awaitable<std::expected<void, std::string>> clone_into(process::ChildCommand command,
                                                             std::filesystem::path destination, base::Cancel token,
                                                             std::chrono::milliseconds timeout,
                                                             asio::thread_pool& blocking);

// Switches a fresh clone to "quorvane/task-<32 hex digits>" within 15 s.
asio::awaitable<std::expected<void, std::string>> task_branch(std::filesystem::path destination,
                                                              std::optional<process::Environment> app = {});

// The managed clone's task branch, the last cancellation check and the
// record in `just_cloned`; the destination's text, or the failure after the
// folder was removed.
asio::awaitable<std::expected<std::string, std::string>> finish_clone(state::Native& native,
                                                                      std::filesystem::path destination, bool managed,
                                                                      base::Cancel token, asio::thread_pool& blocking);

// Removes the folder and everything in it, on the blocking pool; a second
// attempt 500 ms after a failed first one. Never fails.
asio::awaitable<void> remove_clone(std::filesystem::path folder, asio::thread_pool& blocking);

// What a clone needs of the GitHub client: the repository check against the
// user's App installations, and the user token.
struct CloneAccess {
  std::function<asio::awaitable<std::expected<bool, std::string>>()> authorize;
  std::function<asio::awaitable<std::expected<base::SecretString, std::string>>()> token;
};

// The whole clone: the path of the new working copy, none when the user
// cancelled the folder picker, or the failure.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> clone_repository(
    const platform::Shell& shell, std::shared_ptr<state::Native> native, std::string repo, bool managed,
    base::Cancel token, CloneAccess access, asio::thread_pool& blocking);

}  // namespace quorvane_lib::github
