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

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/host.hpp"
#include "process/redact.hpp"
#include "process/search_path.hpp"
#include "state/errors.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

using RunAnswer = std::expected<RunOutput, std::string>;

// One output stream, read whole up to the cap.
struct Drain {
  Drain(const asio::any_io_executor& executor, process::UniqueFd fd) : pipe(executor, fd.release()) {}
  asio::posix::stream_descriptor pipe;
  std::string collected;
  bool over = false;
};

asio::awaitable<void> read_all(Drain& drain, std::size_t cap, process::Child& child) {
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [error, n] =
        co_await drain.pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (drain.collected.size() + n > cap) {
        // Killing the group closes the other stream too, so the run ends.
        drain.over = true;
        child.kill_group();
        co_return;
      }
      drain.collected.append(buffer.data(), n);
    }
    if (error) co_return;
  }
}

// Both streams to their end, then the exit.
asio::awaitable<std::expected<process::ExitStatus, std::string>> finish(Drain& out, Drain& err, std::size_t cap,
                                                                        process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto out_read = read_all(out, cap, child);
  auto err_read = read_all(err, cap, child);
  co_await (std::move(out_read) && std::move(err_read));
  auto exit_wait = child.exited();
  co_return co_await std::move(exit_wait);
}

using Attempt = std::expected<RunOutput, RunFailure>;

asio::awaitable<Attempt> run_on_strand(process::ChildCommand command, RunLimits limits) {
  using Kind = RunFailure::Kind;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto started = process::spawn(command);
  command.environment.wipe();
  if (!started) co_return std::unexpected(RunFailure{Kind::start, state::err(started.error())});
  // Every way out of here kills the group and reaps the child: a Git left
  // running would hold the index lock and, during a push, the credential.
  process::Child child = std::move(*started);
  Drain out(executor, std::move(child.out));
  Drain err(executor, std::move(child.err));

  asio::steady_timer timer(executor, limits.timeout);
  auto work = finish(out, err, limits.collect, child);
  auto time_wait = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(work) || std::move(time_wait));
  child.end();
  if (raced.index() == 1) co_return std::unexpected(RunFailure{Kind::timed_out, std::string(timed_out_text)});
  if (out.over || err.over) {
    co_return std::unexpected(RunFailure{Kind::too_much_output, std::string(too_much_output_text)});
  }
  auto& exited = std::get<0>(raced);
  if (!exited) co_return std::unexpected(RunFailure{Kind::wait, std::move(exited.error())});
  co_return RunOutput{*exited, std::move(out.collected), std::move(err.collected)};
}

}  // namespace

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
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_LITERAL_PATHSPECS", "1");
  // The texts the callers read (the not-a-repository check among them) are
  // Git's own English ones.
  env.set("LC_ALL", "C.UTF-8");
  env.unset("LANGUAGE");
  for (const auto name : repository_variables) env.unset(name);
  if (pinned) {
    env.set("GIT_DIR", (root / ".git").native());
    env.set("GIT_WORK_TREE", root.native());
  }
  if (credentials) {
    std::string header = "AUTHORIZATION: basic ";
    header += credentials->view();
    env.set("GIT_CONFIG_COUNT", "3");
    env.set("GIT_CONFIG_KEY_0", "http.https://" + std::string(github_web_host) + "/.extraheader");
    env.set("GIT_CONFIG_VALUE_0", header);
    base::wipe(header);
    env.set("GIT_CONFIG_KEY_1", "http.followRedirects");
    env.set("GIT_CONFIG_VALUE_1", "false");
    env.set("GIT_CONFIG_KEY_2", "credential.helper");
    env.set("GIT_CONFIG_VALUE_2", "");
  }
  return env;
}

std::vector<std::string> command_line(const std::vector<std::string>& args) {
  std::vector<std::string> line(std::begin(leading_options), std::end(leading_options));
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

namespace {

asio::awaitable<Attempt> run_with_failure(const base::SecretString* credentials, fs::path root,
                                          std::vector<std::string> args, bool pinned, RunSetting setting) {
  const auto app = setting.app ? std::move(*setting.app) : process::Environment::current();
  process::ChildCommand command{"git", command_line(args), root,
                                run_environment(app, setting.etc, root, pinned, credentials)};
  // The reads, the exit wait and the timer share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(strand, run_on_strand(std::move(command), setting.limits), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace

asio::awaitable<RunAnswer> run(const base::SecretString* credentials, fs::path root, std::vector<std::string> args,
                               bool pinned, RunSetting setting) {
  auto task = run_with_failure(credentials, std::move(root), std::move(args), pinned, std::move(setting));
  auto ran = co_await std::move(task);
  if (!ran) co_return std::unexpected(std::move(ran.error().text));
  co_return std::move(*ran);
}

asio::awaitable<Attempt> attempt(fs::path root, std::vector<std::string> args, RunSetting setting) {
  auto task = run_with_failure(nullptr, std::move(root), std::move(args), true, std::move(setting));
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

asio::awaitable<std::expected<std::string, std::string>> query(fs::path root, std::vector<std::string> args,
                                                               RunSetting setting) {
  auto task = output(std::move(root), std::move(args), nullptr, std::move(setting));
  QV_CO_TRY(ran, co_await std::move(task));
  QV_CO_TRY(text, decoded(*ran));
  co_return std::string(trimmed(*text));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> git(fs::path root, std::vector<std::string> args,
                                                                RunSetting setting) {
  auto task = output(std::move(root), std::move(args), nullptr, std::move(setting));
  QV_CO_TRY(ran, co_await std::move(task));
  QV_CO_TRY(text, decoded(*ran));
  nlohmann::json answer = nlohmann::json::object();
  answer["exitCode"] = 0;
  answer["stdout"] = first_characters(process::redact(*text), max_tool_output);
  co_return answer;
}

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

std::string failure(std::string_view err) {
  if (base::ascii::lower(err).find("not a git repository") != std::string::npos) {
    return std::string(not_repository_text);
  }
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
  return first_characters(process::redact(taken), max_failure);
}

}  // namespace quorvane_lib::git
