// Draining a flood of terminal output: `yes | head -c 50M` in a terminal of
// the product (reader thread, UTF-8 tail, events through the outbox and
// their JSON text, as the window receives them, each piece reported taken at
// once) against the same command in a plain pseudo-terminal read by a bare
// loop. The ratio of the two is the cost of the terminal's native path; the
// view's part is terminal_window_bench's.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "command/outbox.hpp"
#include "platform/pty.hpp"
#include "process/terminal.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

namespace process = quorvane_lib::process;
namespace pty = quorvane_lib::platform::pty;

namespace {

const std::string flood = "yes | head -c 52428800";

void BM_PlainPty(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    pty::Launch launch{
        .program = "/bin/sh", .argv = {"/bin/sh", "-c", flood}, .env = {"PATH=/usr/bin:/bin"}, .directory = "/"};
    auto started = pty::start(launch, {.rows = 24, .cols = 80});
    if (!started) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(started->master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    ::close(started->master);
    ::waitpid(started->pid, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The outbox drained on a thread of its own, as the window's main loop does:
// each message turned into the text the web view receives.
class Window {
 public:
  Window() {
    outbox.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      wake_ = true;
      ready_.notify_one();
    });
    thread_ = std::thread([this] { run(); });
  }
  ~Window() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      ready_.notify_one();
    }
    thread_.join();
  }

  void reset() { exited = false; }

  // The page's report of what it has taken, here at once for every piece.
  std::function<void(const std::string& id, std::size_t characters)> taken;

  bool wait_exit() {
    std::unique_lock lock(mutex_);
    return exit_seen_.wait_for(lock, std::chrono::minutes(2), [this] { return exited.load(); });
  }

  quorvane_lib::command::Outbox outbox;
  std::atomic<bool> exited{false};
  std::atomic<std::size_t> bytes{0};

 private:
  void run() {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return wake_ || stop_; });
        if (stop_) return;
        wake_ = false;
      }
      for (auto& text : outbox.drain()) {
        const auto message = nlohmann::json::parse(text);
        if (message.value("event", "") == "terminal-output") {
          // The flood is ASCII: its bytes are the page's characters.
          const auto size = message["payload"].value("data", std::string()).size();
          bytes += size;
          if (taken) taken(message["payload"].value("id", std::string()), size);
        }
        if (message.value("event", "") == "terminal-exit") {
          std::lock_guard lock(mutex_);
          exited = true;
          exit_seen_.notify_all();
        }
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable exit_seen_;
  bool wake_ = false;
  bool stop_ = false;
  std::thread thread_;
};

void BM_ProductTerminal(benchmark::State& state) {
  quorvane_test::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  auto native = quorvane_test::fresh_native(dir / "data");
  **native->root.lock() = std::filesystem::canonical(dir.path());
  process::Environment app{{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}};
  Window window;
  window.taken = [&native](const std::string& id, std::size_t characters) {
    (void)process::terminal_taken(*native, id, static_cast<std::uint32_t>(characters));
  };
  const process::Broadcast broadcast = [&window](std::string_view event, nlohmann::json payload) {
    window.outbox.event(event, std::move(payload));
  };
  int round = 0;
  for (auto _ : state) {
    window.reset();
    const std::string id = "bench-" + std::to_string(round++);
    if (!process::terminal_start(broadcast, *native, id, 80, 24, app)) {
      state.SkipWithError("terminal_start failed");
      return;
    }
    // The shell becomes the flood and ends with it.
    (void)process::terminal_write(*native, id, "exec /bin/sh -c '" + flood + "'\n");
    if (!window.wait_exit()) state.SkipWithError("no terminal-exit");
    (void)process::terminal_close(*native, id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(window.bytes.load()));
}

}  // namespace

BENCHMARK(BM_PlainPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProductTerminal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
