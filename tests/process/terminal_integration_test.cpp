// Real pseudo-terminals with /bin/sh and small shell scripts: limits, size,
// input, output decoding, exit and the ending and reaping of every shell.

#include "process/terminal.hpp"
#include "process/terminal_jump.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane_lib::process::Environment;
using quorvane_test::DispatchHarness;

namespace {

using namespace std::chrono_literals;

// How long a wait for a shell's output, its exit or its reaping may take
// before the test calls it hung: on two busy cores a flood of megabytes
// through the pseudo-terminal takes many times what it takes on an idle
// machine, so this only guards against a hang and never decides a verdict.
constexpr std::chrono::milliseconds hang_guard = 120s;

// The length of a text as the page's strings count it: UTF-16 code units.
std::size_t page_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  }
  return units;
}

// The events the shell would broadcast, collected for waiting on. The
// record outlives the test: reader threads may still send a late exit.
class Events {
 public:
  quorvane_lib::platform::Shell shell() {
    quorvane_lib::platform::Shell shell;
    shell.emit = [record = record_](std::string_view name, json payload) {
      {
        std::lock_guard lock(record->mutex);
        if (name == "terminal-output") {
          const auto& data = payload["data"].get_ref<const std::string&>();
          record->sizes[payload["id"]] += data.size();
          record->units[payload["id"]] += page_units(data);
        }
        record->events.push_back({{"event", std::string(name)}, {"payload", std::move(payload)}});
      }
      record->changed.notify_all();
    };
    return shell;
  }

  // The output of terminal `id` so far, joined.
  std::string output(const std::string& id) {
    std::lock_guard lock(record_->mutex);
    return output_locked(id);
  }

  std::vector<std::string> pieces(const std::string& id) {
    std::lock_guard lock(record_->mutex);
    std::vector<std::string> out;
    for (const auto& e : record_->events) {
      if (e["event"] == "terminal-output" && e["payload"]["id"] == id) out.push_back(e["payload"]["data"]);
    }
    return out;
  }

  int exits(const std::string& id) {
    std::lock_guard lock(record_->mutex);
    return exits_locked(id);
  }

  // Waits until the output of `id` is longer than `size` bytes; its length.
  std::size_t wait_longer(const std::string& id, std::size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock lock(record_->mutex);
    std::size_t now = 0;
    record_->changed.wait_for(lock, timeout, [&] { return (now = record_->sizes[id]) > size; });
    return now;
  }

  // Waits until the output of `id` is longer than `units` as the page
  // counts it (UTF-16 code units); its length so.
  std::size_t wait_units_longer(const std::string& id, std::size_t units, std::chrono::milliseconds timeout) {
    std::unique_lock lock(record_->mutex);
    std::size_t now = 0;
    record_->changed.wait_for(lock, timeout, [&] { return (now = record_->units[id]) > units; });
    return now;
  }

  // Waits until the output of `id` holds `text`.
  bool wait_output(const std::string& id, const std::string& text, std::chrono::milliseconds timeout = hang_guard) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, timeout, [&] { return output_locked(id).find(text) != std::string::npos; });
  }

  bool wait_exit(const std::string& id, std::chrono::milliseconds timeout = hang_guard) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, timeout, [&] { return exits_locked(id) > 0; });
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> events;
    std::map<std::string, std::size_t, std::less<>> sizes;  // output bytes by terminal
    std::map<std::string, std::size_t, std::less<>> units;  // and its length as the page counts it
  };

  std::string output_locked(const std::string& id) {
    std::string out;
    for (const auto& e : record_->events) {
      if (e["event"] == "terminal-output" && e["payload"]["id"] == id) out += e["payload"]["data"].get<std::string>();
    }
    return out;
  }
  int exits_locked(const std::string& id) {
    int n = 0;
    for (const auto& e : record_->events) {
      if (e["event"] == "terminal-exit" && e["payload"] == json{{"id", id}}) ++n;
    }
    return n;
  }
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Zombie children of this process, by their /proc entries.
int zombie_children() {
  int zombies = 0;
  const auto self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}

bool no_zombies_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (zombie_children() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class Terminals : public ::testing::Test {
 public:
  void SetUp() override {
    // The shell the dispatcher starts is this process's SHELL; keep it and
    // its start-up files away from the machine's own.
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("ENV");
    native = quorvane_test::fresh_native(dir / "data");
    root = fs::canonical(dir / "project");
    **native->root.lock() = root;
    harness = std::make_unique<DispatchHarness>(native, events.shell());
  }

  void TearDown() override {
    for (const auto& id : started) (void)quorvane_lib::process::terminal_close(*native, id);
    harness.reset();
  }

  std::expected<json, std::string> start(const std::string& id, int cols = 80, int rows = 24) {
    auto answer = harness->call("terminal_start", {{"id", id}, {"cols", cols}, {"rows", rows}});
    if (answer) started.push_back(id);
    return answer;
  }

  std::expected<json, std::string> write(const std::string& id, const std::string& data) {
    return harness->call("terminal_write", {{"id", id}, {"data", data}});
  }

  std::shared_ptr<quorvane_lib::process::ShellProcess> child(const std::string& id) {
    auto map = native->terminals.lock();
    auto found = (**map).find(id);
    return found == (**map).end() ? nullptr : found->second->child;
  }

  // The test's environment with a given SHELL (or none).
  Environment environment(std::optional<std::string> shell) {
    Environment env = Environment::current();
    if (shell) {
      env.set("SHELL", *shell);
    } else {
      env.unset("SHELL");
    }
    return env;
  }

  quorvane_test::TempDir dir;
  Events events;
  std::shared_ptr<quorvane_lib::state::Native> native;
  fs::path root;
  std::unique_ptr<DispatchHarness> harness;
  std::vector<std::string> started;
};

}  // namespace

TEST_F(Terminals, TheSeventhStartIsRefusedUntilOneCloses) {
  ASSERT_TRUE(start("t1"));
  EXPECT_EQ(start("t1").error(), "Terminal already open.");
  for (int i = 2; i <= 6; ++i) ASSERT_TRUE(start("t" + std::to_string(i))) << i;
  auto seventh = start("t7");
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error(), "Close a terminal before opening another.");
  // The count comes first: a known id is refused for the same reason.
  EXPECT_EQ(start("t1").error(), "Close a terminal before opening another.");

  ASSERT_EQ(harness->call("terminal_close", {{"id", "t3"}}), json(nullptr));
  EXPECT_EQ(start("t7"), json(nullptr));
  EXPECT_EQ((**native->terminals.lock()).size(), 6u);
}

TEST_F(Terminals, AShellThatExitedStillCountsUntilClosed) {
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(start("t" + std::to_string(i)));
  ASSERT_TRUE(write("t1", "exit\n"));
  ASSERT_TRUE(events.wait_exit("t1"));
  EXPECT_EQ(start("t7").error(), "Close a terminal before opening another.");
}

TEST_F(Terminals, SizesBelowTheMinimumAreRaised) {
  ASSERT_TRUE(start("s", 0, 0));
  ASSERT_TRUE(write("s", "stty size\n"));
  EXPECT_TRUE(events.wait_output("s", "2 10\r\n")) << events.output("s");

  ASSERT_EQ(harness->call("terminal_resize", {{"id", "s"}, {"cols", 100}, {"rows", 30}}), json(nullptr));
  ASSERT_TRUE(write("s", "stty size\n"));
  EXPECT_TRUE(events.wait_output("s", "30 100\r\n")) << events.output("s");

  ASSERT_EQ(harness->call("terminal_resize", {{"id", "s"}, {"cols", 0}, {"rows", 1}}), json(nullptr));
  ASSERT_TRUE(write("s", "stty size | tr ' ' x\n"));
  EXPECT_TRUE(events.wait_output("s", "2x10\r\n")) << events.output("s");
}

TEST_F(Terminals, TheShellRunsInTheWorkspaceWithTheTerminalsEnvironment) {
  ASSERT_TRUE(start("e"));
  ASSERT_TRUE(write("e", "printf '[%s|%s|%s]\\n' \"$(pwd -P)\" \"$TERM\" \"$0\"\n"));
  EXPECT_TRUE(events.wait_output("e", "[" + root.string() + "|xterm-256color|/bin/sh]")) << events.output("e");
}

TEST_F(Terminals, WithoutShellTheShellIsBinSh) {
  const auto script = write_script(dir / "other-shell", "echo wrong shell\n");
  for (const auto& [shell, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "/bin/sh"}, {"", "/bin/sh"}, {std::string("/bin/\xff"), "/bin/sh"}}) {
    const std::string id = "sh-" + std::to_string(started.size());
    ASSERT_TRUE(
        quorvane_lib::process::terminal_start(harness->context.shell.emit, *native, id, 80, 24, environment(shell)));
    started.push_back(id);
    ASSERT_TRUE(write(id, "printf '<%s>\\n' \"$0\"\n"));
    EXPECT_TRUE(events.wait_output(id, "<" + expected + ">")) << events.output(id);
  }
  (void)script;
}

TEST_F(Terminals, InputLimitAndUnknownIds) {
  ASSERT_TRUE(start("w"));
  EXPECT_EQ(write("w", std::string(65536, ' ')), json(nullptr));
  EXPECT_EQ(write("w", std::string(65537, ' ')).error(), "Input too large");

  EXPECT_EQ(write("never", "x").error(), "Terminal closed");
  EXPECT_EQ(harness->call("terminal_taken", {{"id", "never"}, {"count", 10}}).error(), "Terminal closed");
  EXPECT_EQ(harness->call("terminal_resize", {{"id", "never"}, {"cols", 80}, {"rows", 24}}).error(), "Terminal closed");
  EXPECT_EQ(harness->call("terminal_close", {{"id", "never"}}), json(nullptr));
}

TEST_F(Terminals, NoWorkspaceNoShell) {
  **native->root.lock() = std::nullopt;
  EXPECT_EQ(start("n").error(), "Open a workspace first.");
  EXPECT_TRUE((**native->terminals.lock()).empty());
}

TEST_F(Terminals, AFourByteCharacterSplitAcrossReadsArrivesWhole) {
  ASSERT_TRUE(start("u"));
  // U+1F600 in two halves, the second a while after the first.
  ASSERT_TRUE(write("u", "printf '\\360\\237'; sleep 0.3; printf '\\230\\200|\\n'\n"));
  ASSERT_TRUE(events.wait_output("u", "\xF0\x9F\x98\x80|")) << events.output("u");
  bool whole = false;
  for (const auto& piece : events.pieces("u")) {
    EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a replacement character in " << piece;
    if (piece.find("\xF0\x9F\x98\x80") != std::string::npos) whole = true;
  }
  EXPECT_TRUE(whole);
}

TEST_F(Terminals, OutputPassesUnchanged) {
  ASSERT_TRUE(start("r"));
  const std::string token = "ghp_" + std::string(36, 'A');
  ASSERT_TRUE(write("r", "printf '\\033[1m%s\\033[0m\\n' " + token + "\n"));
  EXPECT_TRUE(events.wait_output("r", "\x1b[1m" + token + "\x1b[0m")) << events.output("r");
}

TEST_F(Terminals, AFloodComesWholeAndInOrderInLargePiecesAndAPromptAtOnce) {
  ASSERT_TRUE(start("c"));
  // Numbered lines, 73 KB of them (within the window, nothing taken): the
  // shell writes faster than one read a time would carry them, so what
  // waits is read on at once.
  constexpr int lines = 12000;
  ASSERT_TRUE(write("c", "seq 1 " + std::to_string(lines) + "; echo flood-\"\"end\n"));
  ASSERT_TRUE(events.wait_output("c", "flood-end"));
  const std::string output = events.output("c");
  // The prompt may come before or after the echo of the command: the lines
  // start where "1", "2", "3" follow one another.
  std::size_t at = output.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos) << output.substr(0, 200);
  ASSERT_LT(output.size(), quorvane_lib::process::output_window);
  for (int line = 1; line <= lines; ++line) {
    const std::string expected = std::to_string(line) + "\r\n";
    ASSERT_EQ(output.compare(at, expected.size(), expected), 0) << "line " << line << " is not where it belongs";
    at += expected.size();
  }
  std::size_t largest = 0;
  for (const auto& piece : events.pieces("c")) largest = std::max(largest, piece.size());
  EXPECT_GT(largest, quorvane_lib::process::read_chunk_bytes);
  EXPECT_LE(largest, quorvane_lib::process::coalesce_bytes);

  // A few bytes, then nothing for long: they come without waiting for more.
  ASSERT_TRUE(write("c", "printf 'ready-''now'; sleep 30\n"));
  EXPECT_TRUE(events.wait_output("c", "ready-now")) << events.output("c").substr(output.size());
}

namespace {

// Waits until the output of `id` has stopped growing for a while; its length.
std::size_t settled(Events& events, const std::string& id, std::size_t seen) {
  for (std::size_t grown; (grown = events.wait_longer(id, seen, 300ms)) > seen;) seen = grown;
  return seen;
}

}  // namespace

TEST_F(Terminals, TheReaderWaitsPastTheWindowUntilThePageTakesTheOutput) {
  // Output that cannot be cut: once the held text is full of it, the page
  // has the wide window.
  const auto window = quorvane_lib::process::uncut_output_window;
  struct Case {
    std::string command;
    std::string unit;  // what the flood repeats
    std::size_t count;
  };
  const Case cases[] = {
      {"head -c 8388608 /dev/zero | tr '\\0' y", "y", 8388608},
      // Two page characters per four bytes: the window counts what the page
      // counts. On the alternate screen no line is cut: all of them come.
      {"printf '\\033[?1049h'; yes \xF0\x9F\x98\x80 | head -n 1048576; printf '\\033[?1049l'", "\xF0\x9F\x98\x80",
       1048576},
  };
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(started.size());
    ASSERT_TRUE(start(id));
    ASSERT_TRUE(write(id, c.command + "; echo; echo flood-\"\"end\n"));
    // Nothing taken: the output stops a read past the window and stays there.
    // The wait is for the window as the page counts it: the reader stops
    // only once that is passed, however long it pauses on a busy machine
    // before then.
    events.wait_units_longer(id, window, hang_guard);
    std::size_t seen = settled(events, id, events.output(id).size());
    const std::size_t units = page_units(events.output(id));
    EXPECT_GT(units, window) << c.command;
    EXPECT_LE(units, window + 2 * quorvane_lib::process::read_chunk_bytes) << c.command;
    EXPECT_EQ(events.output(id).find("flood-end"), std::string::npos) << c.command;

    // The page takes what it was sent, in steps; the reader reads on each time.
    std::size_t taken = 0;
    while (events.output(id).find("flood-end") == std::string::npos) {
      const std::size_t sent = page_units(events.output(id));
      ASSERT_EQ(harness->call("terminal_taken", {{"id", id}, {"count", sent - taken}}), json(nullptr));
      taken = sent;
      const std::size_t grown = events.wait_longer(id, seen, hang_guard);
      ASSERT_GT(grown, seen) << c.command << ": the reader did not go on after the page took its output";
      seen = settled(events, id, grown);
    }
    // Every piece arrived: the command's echo ends the first line.
    const std::string output = events.output(id);
    std::size_t at = output.find("\r\n"), found = 0;
    while ((at = output.find(c.unit, at)) != std::string::npos) {
      ++found;
      at += c.unit.size();
    }
    EXPECT_EQ(found, c.count) << c.command;
  }
}

TEST_F(Terminals, AFloodThePageIsBehindOnIsCutToItsLastScreensBeforeItIsSent) {
  using quorvane_lib::process::output_window;
  ASSERT_TRUE(start("j"));
  // 15 MB of numbered lines, nothing taken: the window fills, and what the
  // shell writes on is read on and cut instead of holding the shell up, so
  // the shell finishes the flood while the page takes nothing.
  const int last = 2000000;
  const fs::path finished = dir / "finished";
  ASSERT_TRUE(write("j", "seq 1 " + std::to_string(last) + "; echo flood-\"\"end; : > '" + finished.string() + "'\n"));
  const auto until = std::chrono::steady_clock::now() + hang_guard;
  while (!fs::exists(finished) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(finished)) << "the shell was held up by the page it waited for";
  std::size_t seen = settled(events, "j", events.wait_longer("j", output_window, hang_guard));
  EXPECT_LE(page_units(events.output("j")), output_window + 2 * quorvane_lib::process::read_chunk_bytes);
  std::size_t taken = 0;
  while (events.output("j").find("flood-end") == std::string::npos) {
    const std::size_t sent = page_units(events.output("j"));
    ASSERT_EQ(harness->call("terminal_taken", {{"id", "j"}, {"count", sent - taken}}), json(nullptr));
    taken = sent;
    const std::size_t grown = events.wait_longer("j", seen, hang_guard);
    ASSERT_GT(grown, seen) << "the reader did not go on after the page took its output";
    seen = settled(events, "j", grown);
  }
  const std::string output = events.output("j");
  // Far fewer bytes were sent than the shell wrote (about 15 MB).
  EXPECT_LT(output.size(), 6'000'000u);
  // Every line that came is in order, and the last screens came whole: the
  // lines of the last line feeds, as many as the scrollback and two screens
  // and one, the end marker's among them.
  long previous = 0;
  for (std::size_t at = output.find("1\r\n2\r\n"), next; at != std::string::npos && at < output.size(); at = next + 2) {
    next = output.find("\r\n", at);
    if (next == std::string::npos) break;
    const std::string line = output.substr(at, next - at);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) break;
    const long number = std::stol(line);
    ASSERT_GT(number, previous) << "line " << number << " after " << previous;
    previous = number;
  }
  EXPECT_EQ(previous, last);
  const int whole = static_cast<int>(quorvane_lib::process::jump_keep_lines(24));
  std::string expected;
  for (int line = last - whole + 2; line <= last; ++line) expected += std::to_string(line) + "\r\n";
  EXPECT_NE(output.find(expected + "flood-end"), std::string::npos);
}

TEST_F(Terminals, AReaderWaitingForThePageStillEndsOnClose) {
  ASSERT_TRUE(start("p"));
  auto shell = child("p");
  ASSERT_TRUE(write("p", "yes\n"));
  const auto window = quorvane_lib::process::output_window;
  ASSERT_GT(settled(events, "p", events.wait_longer("p", window, hang_guard)), window);
  ASSERT_EQ(harness->call("terminal_close", {{"id", "p"}}), json(nullptr));
  EXPECT_TRUE(shell->wait_reaped(hang_guard));
  EXPECT_TRUE(events.wait_exit("p"));
}

TEST_F(Terminals, ExitGivesOneExitEventAndLeavesNoZombie) {
  ASSERT_TRUE(start("x"));
  auto shell = child("x");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(write("x", "echo last words; exit\n"));
  ASSERT_TRUE(events.wait_exit("x"));
  EXPECT_NE(events.output("x").find("last words"), std::string::npos);

  ASSERT_TRUE(shell->wait_reaped(hang_guard));
  EXPECT_TRUE(WIFEXITED(*shell->status));
  errno = 0;
  EXPECT_EQ(::waitpid(shell->pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The entry stays until it is closed.
  EXPECT_TRUE(child("x"));
  EXPECT_EQ(write("x", "echo gone\n"), json(nullptr));  // the writer may not have met the end yet
  ASSERT_EQ(harness->call("terminal_close", {{"id", "x"}}), json(nullptr));
  EXPECT_FALSE(child("x"));
  EXPECT_EQ(events.exits("x"), 1);
}

TEST_F(Terminals, ClosingHangsUpTheShellAndReapsIt) {
  ASSERT_TRUE(start("c"));
  auto shell = child("c");
  ASSERT_TRUE(write("c", "echo ready\n"));
  ASSERT_TRUE(events.wait_output("c", "ready\r\n"));
  ASSERT_EQ(harness->call("terminal_close", {{"id", "c"}}), json(nullptr));
  ASSERT_TRUE(shell->wait_reaped(hang_guard));
  EXPECT_TRUE(WIFSIGNALED(*shell->status) && WTERMSIG(*shell->status) == SIGHUP) << *shell->status;
  EXPECT_TRUE(events.wait_exit("c"));
  EXPECT_EQ(start("c"), json(nullptr));  // a removed id can be started again
}

TEST_F(Terminals, AShellIgnoringHangUpIsKilledAndReaped) {
  const auto script = write_script(dir / "stubborn", "trap '' HUP\necho ready\nexec sleep 60\n");
  ASSERT_TRUE(quorvane_lib::process::terminal_start(harness->context.shell.emit, *native, "h", 80, 24,
                                                    environment(script.string())));
  auto shell = child("h");
  ASSERT_TRUE(events.wait_output("h", "ready"));
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(harness->call("terminal_close", {{"id", "h"}}), json(nullptr));
  ASSERT_TRUE(shell->wait_reaped(hang_guard));
  const auto took = std::chrono::steady_clock::now() - closed_at;
  ASSERT_TRUE(WIFSIGNALED(*shell->status));
  EXPECT_EQ(WTERMSIG(*shell->status), SIGKILL);
  // Five checks 50 ms apart come first. The kill, not the shell's own end
  // after its minute of sleep, ended it (the signal says so too); how soon
  // after the checks is the machine's pace, so the bound only stays short of
  // that minute.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 50s);
  EXPECT_TRUE(no_zombies_within(hang_guard));
}

TEST_F(Terminals, AWorkspaceChangeEndsEveryShell) {
  quorvane_lib::process::install_workspace_hook();
  ASSERT_TRUE(start("a"));
  ASSERT_TRUE(start("b"));
  auto a = child("a");
  auto b = child("b");
  fs::create_directories(dir / "next");
  ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, fs::canonical(dir / "next")));
  EXPECT_TRUE((**native->terminals.lock()).empty());
  EXPECT_TRUE(a->wait_reaped(hang_guard));
  EXPECT_TRUE(b->wait_reaped(hang_guard));
  EXPECT_TRUE(events.wait_exit("a"));
  EXPECT_TRUE(events.wait_exit("b"));
}

// Starts through the dispatcher racing each other and, when `next` is
// given, a switch to that workspace. Afterwards: never more than six
// entries, every entry's shell in the current root, only the known answers,
// and every shell reaped once its entry is closed, the refused ones included.
void race_starts(Terminals& t, const std::optional<fs::path>& next) {
  std::vector<std::unique_ptr<DispatchHarness>> harnesses;
  for (int i = 0; i < 16; ++i) harnesses.push_back(std::make_unique<DispatchHarness>(t.native));
  std::atomic<int> go{0};
  std::vector<std::string> answers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) {
      }
      // Two threads per id, eight ids: more than the six places.
      const std::string id = "race-" + std::to_string(i / 2);
      auto answer = harnesses[i]->call("terminal_start", {{"id", id}, {"cols", 80}, {"rows", 24}});
      answers[i] = answer ? "ok" : answer.error();
    });
  }
  std::thread switcher([&] {
    if (!next) return;
    while (go.load() == 0) {
    }
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(quorvane_lib::workspace::set_workspace(*t.native, *next));
  });
  go = 1;
  for (auto& thread : threads) thread.join();
  switcher.join();

  const fs::path root = next.value_or(t.root);
  std::vector<std::string> ids;
  {
    auto map = t.native->terminals.lock();
    EXPECT_LE((**map).size(), 6u);
    for (const auto& [id, handle] : **map) {
      ids.push_back(id);
      std::error_code ec;
      const auto cwd = fs::read_symlink("/proc/" + std::to_string(handle->child->pid) + "/cwd", ec);
      if (!ec) {
        EXPECT_EQ(cwd, root) << id;
      }
    }
  }
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer == "ok" || answer == "Terminal already open." ||
                answer == "Close a terminal before opening another." ||
                answer == "The workspace changed while the terminal was starting.")
        << answer;
  }
  for (const auto& id : ids) (void)quorvane_lib::process::terminal_close(*t.native, id);
  EXPECT_TRUE(no_zombies_within(hang_guard));
}

TEST_F(Terminals, RacingStartsNeverPassSixOrShareAnId) { race_starts(*this, std::nullopt); }

TEST_F(Terminals, StartsRacingAWorkspaceSwitchKeepNoShellOfTheOldFolder) {
  quorvane_lib::process::install_workspace_hook();
  fs::create_directories(dir / "next");
  race_starts(*this, fs::canonical(dir / "next"));
}
