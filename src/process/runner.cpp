#include "process/runner.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>

#include "base/random.hpp"
#include "base/try.hpp"
#include "process/redact.hpp"
#include "process/spawn.hpp"
#include "state/errors.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::process {
namespace {

using Answer = std::expected<nlohmann::json, std::string>;

constexpr std::string_view output_event = "command-output";
constexpr std::string_view cancelled_text = "Command cancelled.";
constexpr std::string_view timed_out_text = "Command timed out after 120 seconds.";

// One output stream of a run: read, redacted, sent on and collected by its
// own task on the run's strand.
struct Drain {
  Drain(const asio::any_io_executor& executor, UniqueFd fd)
      : pipe(executor, fd.release()), finished(executor, asio::steady_timer::time_point::max()) {}
  asio::posix::stream_descriptor pipe;
  asio::steady_timer finished;  // cancelled when the task has ended
  StreamRedactor redactor;
  std::string collected;
  bool done = false;
  std::optional<std::string> failure;
};

struct Output {
  std::string id;
  EventSink emit;
  RunLimits limits;
};

void release(Drain& drain, std::string text, const Output& output) {
  if (text.empty()) return;
  // Tested before appending: the collected text may end above the limit by
  // part of one piece.
  if (drain.collected.size() < output.limits.collect) drain.collected += text;
  if (output.emit) output.emit(output_event, nlohmann::json{{"data", std::move(text)}, {"id", output.id}});
}

asio::awaitable<void> read_all(std::shared_ptr<Drain> drain, std::shared_ptr<const Output> output) {
  std::string buffer(std::max<std::size_t>(output->limits.read_size, 1), '\0');
  for (;;) {
    auto [error, n] =
        co_await drain->pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (n > 0) release(*drain, drain->redactor.push(std::string_view(buffer.data(), n)), *output);
    // The end of the stream, a read failure and the close after the grace
    // all end the stream.
    if (error) break;
  }
  release(*drain, drain->redactor.finish(), *output);
}

template <class Strand>
void start_drain(const Strand& strand, const std::shared_ptr<Drain>& drain,
                 const std::shared_ptr<const Output>& output) {
  asio::co_spawn(strand, read_all(drain, output), asio::bind_executor(strand, [drain](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       drain->failure = e.what();
                     } catch (...) {
                       drain->failure = "output reader failed";
                     }
                   }
                   drain->done = true;
                   drain->finished.cancel();
                 }));
}

// Completes when both drains have ended, or when the wait is cancelled.
asio::awaitable<void> both_done(std::shared_ptr<Drain> first, std::shared_ptr<Drain> second) {
  const std::array<std::shared_ptr<Drain>, 2> drains{std::move(first), std::move(second)};
  for (const auto& drain : drains) {
    if (drain->done) continue;
    co_await drain->finished.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!drain->done) co_return;
  }
}

// The run's cancellation token in `in_flight`, under an id that is new in
// both id maps; removed when this goes out of scope, if not before.
class Registration {
 public:
  static std::expected<Registration, std::string> make(state::Native& native, base::Cancel token) {
    QV_TRY(in_flight, native.in_flight.lock());
    QV_TRY(clones, native.clones.lock());
    std::string id;
    do {
      id = base::random_uuid();
    } while ((*in_flight)->contains(id) || (*clones)->contains(id));
    (*in_flight)->emplace(id, std::move(token));
    return Registration(native, std::move(id));
  }
  Registration(Registration&& other) noexcept
      : native_(other.native_), id_(std::move(other.id_)), active_(std::exchange(other.active_, false)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() { (void)remove(); }

  const std::string& id() const noexcept { return id_; }
  std::expected<void, std::string> remove() {
    if (!active_) return {};
    active_ = false;
    QV_TRY(in_flight, native_->in_flight.lock());
    (*in_flight)->erase(id_);
    return {};
  }

 private:
  Registration(state::Native& native, std::string id) : native_(&native), id_(std::move(id)), active_(true) {}
  state::Native* native_;
  std::string id_;
  bool active_;
};

asio::awaitable<Answer> run(state::Native& native, fs::path root, RunRequest request, EventSink emit, RunLimits limits,
                            RunSetting setting) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  ChildCommand command{request.program, std::move(request.args), root, run_environment(setting.app, setting.etc), true};
  auto started = spawn(command);
  if (!started) co_return std::unexpected(spawn_error(request.program, root, started.error()));
  // From here on every way out kills the process group once: `child` does
  // it when it goes out of scope, if teardown has not.
  Child child = std::move(*started);

  auto token = base::CancelToken::make();
  QV_CO_TRY(registration, Registration::make(native, token));

  auto output = std::make_shared<const Output>(Output{registration->id(), std::move(emit), limits});
  auto out = std::make_shared<Drain>(executor, std::move(child.out));
  auto err = std::make_shared<Drain>(executor, std::move(child.err));
  start_drain(executor, out, output);
  start_drain(executor, err, output);

  asio::steady_timer timer(executor, limits.timeout);
  std::optional<ExitStatus> status;
  std::optional<std::string> answer;
  {
    auto exit_wait = child.exited();
    auto cancel_wait = token->wait();
    auto time_wait = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(exit_wait) || std::move(cancel_wait) || std::move(time_wait));
    if (first.index() == 0) {
      auto& exited = std::get<0>(first);
      if (exited) {
        status = *exited;
      } else {
        answer = exited.error();
      }
    } else {
      answer = std::string(first.index() == 1 ? cancelled_text : timed_out_text);
      child.kill_child();
      (void)co_await child.exited();
    }
  }

  // Teardown, in this order: forget the run, end everything in its group,
  // then collect what the drains read.
  if (auto removed = registration->remove(); !removed) answer = removed.error();
  // The child is still unreaped, so the group id names our group alone; it
  // is reaped only after the group is killed.
  child.end();
  {
    // A descendant that left the group may hold the output open: it gets a
    // short grace, then the pipes are closed.
    asio::steady_timer grace(executor, limits.grace);
    auto drains = both_done(out, err);
    auto grace_wait = grace.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(drains) || std::move(grace_wait));
    if (raced.index() == 1) {
      asio::error_code ignored;
      out->pipe.close(ignored);
      err->pipe.close(ignored);
      co_await both_done(out, err);
    }
  }
  if (!answer && out->failure) answer = *out->failure;
  if (!answer && err->failure) answer = *err->failure;
  if (answer) co_return std::unexpected(std::move(*answer));

  nlohmann::json result = nlohmann::json::object();
  result["exitCode"] = status->code ? nlohmann::json(*status->code) : nlohmann::json(nullptr);
  result["stderr"] = std::move(err->collected);
  result["stdout"] = std::move(out->collected);
  co_return result;
}

}  // namespace

std::expected<RunRequest, std::string> read_run_request(const nlohmann::json& args) {
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  const auto* program = member("program");
  if (!program || !program->is_string()) return std::unexpected(std::string("Missing executable"));
  const auto& name = program->get_ref<const std::string&>();
  if (std::ranges::find(development_programs, name) == std::end(development_programs)) {
    return std::unexpected(
        std::string("Executable is not on the development allowlist. Use the terminal for manual shell work."));
  }
  const auto* list = member("args");
  if (!list || !list->is_array()) return std::unexpected(std::string("Arguments must be an array"));
  if (!std::ranges::all_of(*list, [](const nlohmann::json& v) { return v.is_string(); })) {
    return std::unexpected(std::string("Arguments must be strings"));
  }
  RunRequest request{name, {}};
  if (list->size() > max_arguments) return std::unexpected(std::string("Command is too large."));
  for (const auto& arg : *list) {
    const auto& text = arg.get_ref<const std::string&>();
    if (text.size() > max_argument_bytes) return std::unexpected(std::string("Command is too large."));
    request.args.push_back(text);
  }
  // exec would end the argument at the NUL, so a different command than the
  // approved one would run.
  if (std::ranges::any_of(request.args, [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    return std::unexpected(std::string("Arguments must not contain NUL bytes."));
  }
  return request;
}

std::string spawn_error(std::string_view program, const fs::path& root, const std::error_code& error) {
  std::error_code ec;
  if (error == std::errc::no_such_file_or_directory && fs::is_directory(root, ec)) {
    return std::string(program) + " was not found on PATH. Install it, or start Quorvane from a terminal.";
  }
  return state::err(error);
}

asio::awaitable<Answer> execute(state::Native& native, fs::path root, nlohmann::json args, EventSink emit,
                                RunLimits limits, RunSetting setting) {
  QV_CO_TRY(request, read_run_request(args));
  // The run, its drains and its timers share one strand: the drains' pipes
  // are closed from the run's own task.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = run(native, std::move(root), std::move(*request), std::move(emit), limits, std::move(setting));
  auto spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace quorvane_lib::process
