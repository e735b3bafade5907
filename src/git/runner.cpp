/*
 * Runs Git as a child process and turns its streams and exit into an answer or an error text. The
 * public entry points that run a command meet in `run_reading`, which first settles the guard of
 * the root, then builds the command line and the environment from it. `start` puts the run on a
 * strand of its own, where `run_on_strand` lets the reading of both streams and the exit race a
 * timer. A guard is immutable once made and shared by pointer, so a setting that carries one for
 * the same root spares later runs the extra configuration listing.
 */
#include "git/runner.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/credentials.hpp"
#include "process/redact.hpp"
#include "process/search_path.hpp"
#include "state/errors.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

using RunAnswer = std::expected<RunOutput, std::string>;
using Attempt = std::expected<RunOutput, RunFailure>;
using Kind = RunFailure::Kind;

// One output stream. Read whole up to the cap, or, for what a tool shows,
// decoded, redacted and cut while it arrives, the rest read and dropped so
// that Git can finish.
struct Drain {
  // `release` gives up the descriptor, so from here the stream alone closes it.
  Drain(const asio::any_io_executor& executor, process::UniqueFd fd) : pipe(executor, fd.release()) {}
  asio::posix::stream_descriptor pipe;
  std::string collected;
  // `run_on_strand` looks at this after the race, since `read_all` itself returns nothing.
  bool over = false;
  std::optional<process::StreamRedactor> shown;  // set: keep at most `keep` characters of redacted text
  std::size_t keep = 0;                          // characters when shown, else bytes when non-zero
  std::size_t characters = 0;
};

// Takes whole UTF-8 sequences, so the cut never splits a character. With `keep` 3 and two
// characters held, "éa" adds the two bytes of "é" and stops.
void keep_shown(Drain& drain, std::string_view text) {
  for (std::size_t at = 0; at < text.size() && drain.characters < drain.keep;) {
    auto length = base::utf8::sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                              reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    // A length of 0 would append nothing, yet use up the character budget without moving on; a
    // stray byte counts as one character instead.
    if (length == 0) length = 1;
    drain.collected.append(text.substr(at, length));
    at += length;
    ++drain.characters;
  }
}

// Reads until the pipe reports an error, which is also how its end arrives. `cap` matters only to
// a drain with neither `shown` nor `keep` set; the other two drop the excess and read on.
asio::awaitable<void> read_all(Drain& drain, std::size_t cap, process::Child& child) {
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [error, n] =
        co_await drain.pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    // The bytes are kept before the error is looked at, so an end that comes along with data loses
    // none of it.
    if (n > 0) {
      const std::string_view piece(buffer.data(), n);
      if (drain.shown) {
        // Once the budget is spent the redactor is no longer fed, and by the same test below it is
        // not finished either.
        if (drain.characters < drain.keep) keep_shown(drain, drain.shown->push(piece));
      } else if (drain.keep != 0) {
        // The room left shrinks to zero and stays there: with `keep` 10 and 8 bytes held, a piece
        // of 5 gives 2, and later pieces give none.
        drain.collected.append(piece.substr(0, drain.keep - std::min(drain.keep, drain.collected.size())));
      } else if (drain.collected.size() + n > cap) {
        // Killing the group closes the other stream too, so the run ends.
        drain.over = true;
        child.kill_group();
        co_return;
      } else {
        // The total may reach the cap but not pass it: with a cap of 100 and 90 held, 10 more
        // bytes are kept, while 11 end the run.
        drain.collected.append(piece);
      }
    }
    if (error) {
      // Text the redactor still holds back at the end of the stream comes out here; without this
      // the tail would be missing.
      if (drain.shown && drain.characters < drain.keep) keep_shown(drain, drain.shown->finish());
      co_return;
    }
  }
}

// Both streams to their end, then the exit.
asio::awaitable<std::expected<process::ExitStatus, std::string>> finish(Drain& out, Drain& err, std::size_t cap,
                                                                        process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are read at once. Reading one to its end first could hang, with Git blocked on the
  // other, full one.
  auto out_read = read_all(out, cap, child);
  auto err_read = read_all(err, cap, child);
  co_await (std::move(out_read) && std::move(err_read));
  // The exit is awaited after the pipes are drained, because a Git blocked on writing does not
  // exit.
  auto exit_wait = child.exited();
  co_return co_await std::move(exit_wait);
}

// What a run keeps of its outputs.
enum class Reading {
  whole,  // both, up to the cap
  shown,  // standard output as a tool shows it, the start of standard error
};

asio::awaitable<Attempt> run_on_strand(process::ChildCommand command, RunLimits limits, Reading reading) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto started = process::spawn(command);
  // The child has its own copy by now, and this one may hold the credential. Wiping comes before
  // the check so that a failed start clears it too.
  command.environment.wipe();
  if (!started) co_return std::unexpected(RunFailure{Kind::start, state::err(started.error())});
  // Every way out of here kills the group and reaps the child: a Git left
  // running would hold the index lock and, during a push, the credential.
  process::Child child = std::move(*started);
  // The drains live in this coroutine's frame because the reads below hold references to them.
  Drain out(executor, std::move(child.out));
  Drain err(executor, std::move(child.err));
  if (reading == Reading::shown) {
    out.shown.emplace();
    // Characters for standard output, which has a redactor, but bytes for standard error, which
    // has none. `git` passes the latter through `failure`, which redacts the line it takes.
    out.keep = max_tool_output;
    err.keep = max_shown_error;
  }

  asio::steady_timer timer(executor, limits.timeout);
  auto work = finish(out, err, limits.collect, child);
  auto time_wait = timer.async_wait(asio::use_awaitable);
  // The first to finish cancels the other. Index 0 is the work, index 1 the timer.
  auto raced = co_await (std::move(work) || std::move(time_wait));
  child.end();
  if (raced.index() == 1) co_return std::unexpected(RunFailure{Kind::timed_out, std::string(timed_out_text)});
  // Checked before the exit status: the group was killed for its output, and that exit would
  // otherwise pass for a failure of Git's own.
  if (out.over || err.over) {
    co_return std::unexpected(RunFailure{Kind::too_much_output, std::string(too_much_output_text)});
  }
  auto& exited = std::get<0>(raced);
  // An error here means the wait failed. A Git that ended with a non-zero code is still a
  // `RunOutput`, and callers must ask `succeeded()`.
  if (!exited) co_return std::unexpected(RunFailure{Kind::wait, std::move(exited.error())});
  co_return RunOutput{*exited, std::move(out.collected), std::move(err.collected)};
}

// The strand keeps the handlers of one run from overlapping, so the drains and the child need no
// lock even on an executor with several threads.
asio::awaitable<Attempt> start(process::ChildCommand command, RunLimits limits, Reading reading) {
  // The reads, the exit wait and the timer share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(strand, run_on_strand(std::move(command), limits, reading), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// The guard of `root`: where its Git data lives, then one read of the
// configuration as every pinned run will see it.
asio::awaitable<std::expected<RepositoryGuard, Refusal>> read_guard(const fs::path& root, const RunSetting& setting,
                                                                    const process::Environment& app) {
  // The answer for a root without a repository: no overrides, and `repository` false, so
  // `guards_repository` never accepts it for reuse. In a `Refusal`, the flag is true exactly where
  // the text is `outside_text`.
  RepositoryGuard guard{root, false, {}};
  const auto home = home_of(root);
  if (home.home == Home::outside) co_return std::unexpected(Refusal{true, std::string(outside_text)});
  if (home.home == Home::none) co_return guard;
  // The overrides are made from this listing, so it cannot run under them. It is pinned and
  // carries no credential.
  process::ChildCommand command{"git", command_line({"config", "--list", "--show-scope", "-z"}), root,
                                run_environment(app, setting.etc, root, true, nullptr)};
  auto listing_run = start(std::move(command), setting.limits, Reading::whole);
  auto listing = co_await std::move(listing_run);
  if (!listing) co_return std::unexpected(Refusal{false, std::move(listing.error().text)});
  if (!listing->succeeded()) {
    auto text = failure(base::utf8::lossy(listing->err));
    // Not a repository after all: no repository configuration applies, and
    // the run itself answers so.
    if (text == not_repository_text && home.home != Home::submodule) co_return guard;
    // For a submodule the same answer is a refusal, not an empty guard, so no run goes ahead
    // without overrides.
    if (text == not_repository_text) co_return std::unexpected(Refusal{true, std::string(outside_text)});
    co_return std::unexpected(Refusal{false, std::move(text)});
  }
  auto entries = config_entries(listing->out);
  // This has to wait for the listing, as the check needs its entries as well as the home.
  if (home.home == Home::submodule && !worktree_names_root(home, entries, root)) {
    co_return std::unexpected(Refusal{true, std::string(outside_text)});
  }
  auto made = overrides(entries);
  if (!made) co_return std::unexpected(Refusal{false, std::move(made.error())});
  // Set after every check has passed, so a guard that says true also has its overrides and
  // entries.
  guard.repository = true;
  guard.overrides = std::move(*made);
  guard.entries = std::move(entries);
  co_return guard;
}

asio::awaitable<Attempt> run_reading(const base::SecretString* credentials, fs::path root,
                                     std::vector<std::string> args, bool pinned, RunSetting setting, Reading reading) {
  // `setting.app` may be moved from after this line, which is why `read_guard` takes the
  // environment as an argument of its own.
  const auto app = setting.app ? std::move(*setting.app) : process::Environment::current();
  auto guard = setting.guard;
  // A guard read when there was no repository is read again: one may have
  // been made since.
  if (!guards_repository(setting, root)) {
    // The new guard serves this run alone and does not reach the caller. Several runs that should
    // share one need a setting from `guarded` or `with_guard`.
    auto read_run = read_guard(root, setting, app);
    auto read = co_await std::move(read_run);
    if (!read) co_return std::unexpected(RunFailure{Kind::refused, std::move(read.error().text)});
    guard = std::make_shared<const RepositoryGuard>(std::move(*read));
  }
  process::ChildCommand command{"git", command_line(args, guard->overrides, credentials != nullptr), root,
                                run_environment(app, setting.etc, root, pinned, credentials)};
  // Git takes this variable ahead of `core.gitProxy`. A value in the app's environment keeps the
  // empty one from being set.
  if (guard->overrides.proxy_command && !app.get("GIT_PROXY_COMMAND")) {
    command.environment.set("GIT_PROXY_COMMAND", "");
  }
  // Git takes an index file that is not there for an empty one; nothing can
  // make a file in /proc.
  if (setting.empty_index) command.environment.set("GIT_INDEX_FILE", "/proc/quorvane-empty-index");
  auto task = start(std::move(command), setting.limits, reading);
  co_return co_await std::move(task);
}

}  // namespace

// The result points into `text` and must not outlive it. " a b\n" gives "a b", from index 1 to 3;
// a text of nothing but space gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

process::Environment run_environment(const process::Environment& app, const fs::path& etc, const fs::path& root,
                                     bool pinned, const base::SecretString* credentials) {
  process::Environment env = app;
  env.set("PATH", process::search_path(app, etc));
  // Without this Git could ask for a password on a terminal and wait there until the timeout.
  env.set("GIT_TERMINAL_PROMPT", "0");
  // Paths are taken as they are written: a file named `*.c` matches itself, not every C file.
  env.set("GIT_LITERAL_PATHSPECS", "1");
  // The texts the callers read (the not-a-repository check among them) are
  // Git's own English ones.
  env.set("LC_ALL", "C.UTF-8");
  // GNU gettext heeds LANGUAGE ahead of LC_ALL, so one left over could still translate the
  // messages.
  env.unset("LANGUAGE");
  // Inherited values go before the pin is set; in the other order a name on the list could take
  // the pin away again.
  for (const auto name : repository_variables) env.unset(name);
  if (pinned) {
    // With both set Git does not search the parent folders, so a root without `.git` fails instead
    // of answering for a repository around it.
    env.set("GIT_DIR", (root / ".git").native());
    env.set("GIT_WORK_TREE", root.native());
  }
  if (credentials) set_credentials(env, *credentials);
  return env;
}

// Two arguments for each fixed row: key `a.b` with neutral `c` gives `-c` and `a.b=c`. The equals
// sign stays for an empty neutral value, since Git reads a bare key as true.
std::vector<std::string> leading_options() {
  std::vector<std::string> options;
  for (const auto& row : program_keys) {
    if (row.handling != Handling::fixed) continue;
    options.emplace_back("-c");
    options.push_back(std::string(row.key) + "=" + std::string(row.neutral));
  }
  return options;
}

// Git accepts `-c` only ahead of the subcommand, so `args` comes last. For a key with a single
// value the later `-c` wins, which puts the overrides above the fixed options.
std::vector<std::string> command_line(const std::vector<std::string>& args, const Overrides& overrides,
                                      bool credentialed) {
  auto line = leading_options();
  line.insert(line.end(), overrides.options.begin(), overrides.options.end());
  if (!credentialed) line.insert(line.end(), overrides.helpers.begin(), overrides.helpers.end());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Paths are compared as written, so another spelling of the same folder leads to a fresh read, not
// to a wrong guard.
bool guards_repository(const RunSetting& setting, const fs::path& root) {
  return setting.guard && setting.guard->root == root && setting.guard->repository;
}

// Success does not mean there is a repository: the guard returned may have `repository` false.
asio::awaitable<std::expected<RunSetting, Refusal>> guarded(fs::path root, RunSetting setting) {
  if (guards_repository(setting, root)) co_return setting;
  // Copied, not moved, because `setting` goes back to the caller with its environment intact.
  const auto app = setting.app ? *setting.app : process::Environment::current();
  auto read_run = read_guard(root, setting, app);
  auto read = co_await std::move(read_run);
  if (!read) co_return std::unexpected(std::move(read.error()));
  setting.guard = std::make_shared<const RepositoryGuard>(std::move(*read));
  co_return setting;
}

// Drops the flag of the `Refusal`; callers that must tell an outside repository from other
// failures use `guarded`.
asio::awaitable<std::expected<RunSetting, std::string>> with_guard(fs::path root, RunSetting setting) {
  auto guarding = guarded(std::move(root), std::move(setting));
  auto ready = co_await std::move(guarding);
  if (!ready) co_return std::unexpected(std::move(ready.error().text));
  co_return std::move(*ready);
}

asio::awaitable<std::expected<std::vector<ConfigEntry>, std::string>> configuration(fs::path root, RunSetting setting) {
  if (!guards_repository(setting, root)) {
    auto guarding = with_guard(root, std::move(setting));
    QV_CO_TRY(ready, co_await std::move(guarding));
    setting = std::move(*ready);
  }
  // Asked again because the guard just read may have found no repository.
  if (guards_repository(setting, root)) co_return setting.guard->entries;
  // No repository: what Git reads outside one.
  auto listing_run = output(std::move(root), {"config", "-z", "--show-scope", "--list"}, nullptr, std::move(setting));
  QV_CO_TRY(listing, co_await std::move(listing_run));
  // Called for its check of the exit alone. The entries are parsed from the raw bytes, which the
  // lossy decoding could change.
  QV_CO_TRY_VOID(decoded(*listing));
  co_return config_entries(listing->out);
}

// An error means that no usable run took place; a non-zero exit comes back as a `RunOutput`.
asio::awaitable<RunAnswer> run(const base::SecretString* credentials, fs::path root, std::vector<std::string> args,
                               bool pinned, RunSetting setting) {
  auto task = run_reading(credentials, std::move(root), std::move(args), pinned, std::move(setting), Reading::whole);
  auto ran = co_await std::move(task);
  if (!ran) co_return std::unexpected(std::move(ran.error().text));
  co_return std::move(*ran);
}

// Like `output` without a credential, but keeps the `Kind`, so a caller can tell a timeout from a
// refusal.
asio::awaitable<Attempt> attempt(fs::path root, std::vector<std::string> args, RunSetting setting) {
  auto task = run_reading(nullptr, std::move(root), std::move(args), true, std::move(setting), Reading::whole);
  co_return co_await std::move(task);
}

asio::awaitable<RunAnswer> output(fs::path root, std::vector<std::string> args, const base::SecretString* credentials,
                                  RunSetting setting) {
  auto task = run(credentials, std::move(root), std::move(args), true, std::move(setting));
  co_return co_await std::move(task);
}

std::expected<std::string, std::string> decoded(const RunOutput& run) {
  if (!run.succeeded()) return std::unexpected(failure(base::utf8::lossy(run.err)));
  return base::utf8::lossy(run.out);
}

// A non-zero exit is an error here, and the surrounding white space goes, including the newline
// Git ends a line with.
asio::awaitable<std::expected<std::string, std::string>> query(fs::path root, std::vector<std::string> args,
                                                               RunSetting setting) {
  auto task = output(std::move(root), std::move(args), nullptr, std::move(setting));
  QV_CO_TRY(ran, co_await std::move(task));
  QV_CO_TRY(text, decoded(*ran));
  co_return std::string(trimmed(*text));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> git(fs::path root, std::vector<std::string> args,
                                                                RunSetting setting) {
  auto task = run_reading(nullptr, std::move(root), std::move(args), true, std::move(setting), Reading::shown);
  auto ran = co_await std::move(task);
  if (!ran) co_return std::unexpected(std::move(ran.error().text));
  if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
  nlohmann::json answer = nlohmann::json::object();
  // Always 0, because a failed run has already returned its error text above.
  answer["exitCode"] = 0;
  // Already decoded, redacted and cut while it was read.
  answer["stdout"] = std::move(ran->out);
  co_return answer;
}

// Counts as `keep_shown` does, a malformed byte being one character. "aéb" with limit 2 stops at
// byte 3 and gives "aé".
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const auto length = base::utf8::sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                                    reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    at += length == 0 ? 1 : length;
  }
  text.resize(std::min(at, text.size()));
  return text;
}

// Any wording of the not-a-repository message becomes one fixed text, which `read_guard` compares
// for equality. Otherwise the first telling line is taken: "\nusage: git\nfatal: bad\r\nmore"
// gives "fatal: bad".
std::string failure(std::string_view err) {
  if (base::ascii::lower(err).find("not a git repository") != std::string::npos) {
    return std::string(not_repository_text);
  }
  // Stays when every line is blank or starts with "usage:", and for empty input.
  std::string_view taken = no_detail_text;
  std::string_view rest = err;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trimmed(line).empty() || line.starts_with("usage:")) continue;
    taken = line;
    break;
  }
  // Redacted before the cut, since a secret cut in half might no longer be recognised.
  return first_characters(process::redact(taken), max_failure);
}

}  // namespace quorvane_lib::git
