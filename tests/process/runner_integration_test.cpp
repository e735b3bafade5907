/*
 * Runs commands through process::execute() with small shell scripts that stand in for development
 * tools, and checks the answer, the events and what is left running. A test writes its script with
 * program(), then run() blocks for the answer, or start() hands back a future while the run goes
 * on. Output events arrive on the runtime's threads and are collected under one mutex, where
 * wait_for_events() lets a test wait until its program is really running before it cancels. The
 * registry of runs in flight, held by the native state, is what cancelling works on and has to be
 * empty again after the runs.
 */
#include "process/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "process/cancel_all.hpp"
#include "providers/requests.hpp"
#include "support/native_state.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane_lib::process::Environment;
using quorvane_lib::process::RunLimits;
using quorvane_lib::process::RunSetting;
using quorvane_test::TempDir;

namespace {

using Answer = std::expected<json, std::string>;

// A program in one of these folders is found even when the PATH of a test leaves it out, so the
// tests that need a missing program skip themselves if this answers true.
bool installed_anywhere(const std::string& name) {
  for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/bin",
                          "/bin", "/usr/sbin", "/sbin"}) {
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

using quorvane_test::ends;

// Gives each test its own folders, native state and runtime. The sink passed to a run points back
// into this object, so each run must have ended before the test does.
class Runner : public ::testing::Test {
 protected:
  Runner() : native(quorvane_test::fresh_native(dir / "data")) {
    fs::create_directories(root);
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(etc);
  }

  ~Runner() override {
    // Every child was reaped: nothing is left for this process to wait on.
    int status = 0;
    // -1 means that this process has no child at all. A running child would give 0, and one that
    // ended without being waited for would give its process id.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_TRUE(quorvane_test::live_children(getpid()).empty());
  }

  // A fixture program named like a development tool, first in PATH.
  void program(const std::string& name, const std::string& script, const fs::path& where = {}) {
    const auto path = (where.empty() ? bin : where) / name;
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // The fixture folder comes first so that its `node` wins over an installed one; the system
  // folders stay for the tools the scripts call. USER, TMPDIR and the token are there to be
  // filtered out, which the environment test checks.
  RunSetting setting() const {
    return {Environment{{"PATH", bin.string() + ":/usr/bin:/bin"},
                        {"HOME", home.string()},
                        {"USER", "someone"},
                        {"TMPDIR", "/tmp"},
                        {"GITHUB_TOKEN", "ghp_NOTREALNOTREAL"}},
            etc};
  }

  // Returns at once. Without `with` the run gets setting(), and `on` puts it on another runtime,
  // as the signal test needs for threads with a different mask.
  std::future<Answer> start(json args, RunLimits limits = {}, std::optional<RunSetting> with = {},
                            quorvane_lib::base::Runtime* on = nullptr) {
    auto sink = [this](std::string_view event, json payload) {
      // The sink runs on a runtime thread while the test thread may be reading `events`.
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
      changed.notify_all();
    };
    return asio::co_spawn((on ? *on : rt).executor(),
                          quorvane_lib::process::execute(*native, root, std::move(args), sink, limits,
                                                         with ? std::move(*with) : setting()),
                          asio::use_future);
  }

  // The blocking form of start(). If no answer comes within 60 seconds, the failure is recorded
  // and everything is cancelled, so that get() can return instead of hanging the whole suite.
  Answer run(json args, RunLimits limits = {}, std::optional<RunSetting> with = {}) {
    auto answer = start(std::move(args), limits, std::move(with));
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not answer";
      quorvane_lib::process::cancel_all(*native);
    }
    return answer.get();
  }

  // Waits until `count` events have arrived.
  void wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex);
    // Counts all events since the test began, not just new ones, so a second wait in the same test
    // has to ask for a higher number.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return events.size() >= count; })) << events.size();
  }

  // Joins the pieces in order of arrival, with both streams and all runs of the test mixed.
  std::string all_output() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [name, payload] : events) out += payload.at("data").get<std::string>();
    return out;
  }

  // The lock is a temporary and is released when this expression ends.
  std::size_t in_flight_size() { return (*native->in_flight.lock())->size(); }

  TempDir dir;
  fs::path root = dir / "work";
  fs::path bin = dir / "bin";
  fs::path home = dir / "home";
  fs::path etc = dir / "etc";
  std::shared_ptr<quorvane_lib::state::Native> native;
  quorvane_lib::base::Runtime rt{2, 1};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json>> events;
};

json args(const std::string& program, std::vector<std::string> list = {}) {
  return json{{"program", program}, {"args", std::move(list)}};
}

}  // namespace

TEST_F(Runner, ExitCodeOrSignalAndBothStreams) {
  program("node", "echo out; echo err >&2; exit 3");
  program("python3", "echo before; kill -KILL $$");
  const auto exited = run(args("node"));
  ASSERT_TRUE(exited) << exited.error();
  // The JSON library keeps object keys sorted, so the dumped text has a fixed order.
  EXPECT_EQ(exited->dump(), R"({"exitCode":3,"stderr":"err\n","stdout":"out\n"})");
  const auto killed = run(args("python3"));
  ASSERT_TRUE(killed) << killed.error();
  // A program ended by a signal has no exit code, but the output it wrote before is still in the
  // answer.
  EXPECT_TRUE((*killed)["exitCode"].is_null());
  EXPECT_EQ((*killed)["stdout"], "before\n");
  // Every non-empty piece went out as an event of its run, data before id.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "command-output");
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_FALSE(payload.at("data").get<std::string>().empty());
    // 36 characters is the length of a UUID in text form.
    EXPECT_EQ(payload.at("id").get<std::string>().size(), 36u);
  }
  EXPECT_EQ(in_flight_size(), 0u);
}

TEST_F(Runner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // The brackets make an empty argument visible as `[]`, and `pwd` shows that the program runs in
  // the workspace folder.
  program("node", R"(for a in "$@"; do printf '[%s]\n' "$a"; done; pwd)");
  const std::vector<std::string> list = {"$HOME", "a b", "*", "; rm -rf /", "'q'", "`id`", ""};
  // A shell would expand, split or run nearly all of these; each has to arrive as it is.
  const auto answer = run(args("node", list));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["stdout"], "[$HOME]\n[a b]\n[*]\n[; rm -rf /]\n['q']\n[`id`]\n[]\n" + root.string() + "\n");
  // The limits: 100 arguments and 16,000 bytes run.
  program("npm", R"(echo "$# ${#1}")");
  std::vector<std::string> hundred(100, "x");
  // The byte limit holds for each argument, not for their sum: this call carries 16,000 + 99 =
  // 16,099 bytes and runs, while a single argument of 16,001 bytes is refused in the next test.
  hundred[0] = std::string(16'000, 'y');
  const auto large = run(args("npm", hundred));
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ((*large)["stdout"], "100 16000\n");
}

TEST_F(Runner, MalformedArgumentsAreRefusedBeforeAnythingStarts) {
  // If the program ran even once it would leave a file in the workspace, and its absence is
  // checked at the end.
  program("node", "touch started");
  struct Case {
    json args;
    std::string error;
  };
  const std::string allowlist =
      "Executable is not on the development allowlist. Use the terminal for manual shell work.";
  std::vector<std::string> too_many(101, "x");
  // The allowlist takes the bare name only, so another case, a full path or a trailing space is
  // refused. The NUL case holds five bytes, of which a C argument would keep just "ok".
  const std::vector<Case> cases = {
      {json::object(), "Missing executable"},
      {json::array(), "Missing executable"},
      {json{{"program", 5}, {"args", json::array()}}, "Missing executable"},
      {json{{"program", nullptr}}, "Missing executable"},
      {json{{"program", "Node"}, {"args", json::array()}}, allowlist},
      {json{{"program", (bin / "node").string()}, {"args", json::array()}}, allowlist},
      {json{{"program", "sh"}, {"args", json{"-c", "id"}}}, allowlist},
      {json{{"program", "node "}, {"args", json::array()}}, allowlist},
      {json{{"program", "node"}}, "Arguments must be an array"},
      {json{{"program", "node"}, {"args", "x"}}, "Arguments must be an array"},
      {json{{"program", "node"}, {"args", json::object()}}, "Arguments must be an array"},
      {json{{"program", "node"}, {"args", json{"a", 1}}}, "Arguments must be strings"},
      {json{{"program", "node"}, {"args", json{"a", nullptr}}}, "Arguments must be strings"},
      {json{{"program", "node"}, {"args", too_many}}, "Command is too large."},
      {json{{"program", "node"}, {"args", json{std::string(16'001, 'y')}}}, "Command is too large."},
      {json{{"program", "node"}, {"args", json{"-e", std::string("ok\0rm", 5)}}},
       "Arguments must not contain NUL bytes."},
      // The type of every argument is checked before the sizes.
      {json{{"program", "node"}, {"args", json{std::string(16'001, 'y'), 2}}}, "Arguments must be strings"},
  };
  for (const auto& c : cases) {
    const auto answer = run(c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(root / "started"));
  // A refused call sends no event either.
  EXPECT_TRUE(events.empty());
}

TEST_F(Runner, EnvironmentHoldsOnlyThePassThroughVariables) {
  // `exec` replaces the shell, so the output is the environment of the command itself.
  program("node", "exec env");
  const auto answer = run(args("node"));
  ASSERT_TRUE(answer) << answer.error();
  std::set<std::string> names;
  std::istringstream lines((*answer)["stdout"].get<std::string>());
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  // PWD is the shell's own, set by the fixture script.
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "LANG", "PATH", "PWD"}));
  // LANG is not in setting(), so the runner adds it.
  EXPECT_NE((*answer)["stdout"].get<std::string>().find("LANG=en_US.UTF-8\n"), std::string::npos);
  // The colon at the end of the searched text shows that further folders follow the ones given, so
  // those keep precedence.
  EXPECT_NE((*answer)["stdout"].get<std::string>().find("PATH=" + bin.string() + ":/usr/bin:/bin:"), std::string::npos);
}

TEST_F(Runner, StandardInputIsAtItsEnd) {
  // If standard input stayed open, `cat` would wait until the time limit and "eof" would never be
  // printed.
  program("node", "cat; echo eof");
  const auto answer = run(args("node"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["stdout"], "eof\n");
}

TEST_F(Runner, OutputCollectionStopsAtTheLimitButEveryPieceIsSent) {
  // A line has 21 bytes with its newline, so 300,000 bytes are 14,285 full lines and the first 15
  // bytes of another.
  program("node", "yes 'line of build output' | head -c 300000");
  const auto answer = run(args("node"));
  ASSERT_TRUE(answer) << answer.error();
  const auto stdout_text = (*answer)["stdout"].get<std::string>();
  EXPECT_GE(stdout_text.size(), 250'000u);
  // Collection may pass the limit by part of a piece, so the size is only bounded: at least
  // 250,000 and below 254,611.
  EXPECT_LT(stdout_text.size(), 250'000u + 4096u + 515u);
  std::string expected;
  while (expected.size() < 300'000) expected += "line of build output\n";
  // The loop stops at 14,286 lines, which is 300,006 bytes; the last six are cut to match `head`.
  expected.resize(300'000);
  // What was collected has to be an unbroken start of the output, while the events together carry
  // all of it.
  EXPECT_EQ(stdout_text, expected.substr(0, stdout_text.size()));
  EXPECT_EQ(all_output(), expected);
}

TEST_F(Runner, SecretsAreRedactedInEventsAndResult) {
  // The key on standard error is written in two parts, "sk-abc" and "defghij123", so it may reach
  // the runner in two reads and still has to be recognised as one.
  program("node", "printf 'token ghp_ABCDEFGHIJKL1 ok\\n'; printf 'key sk-abc' >&2; printf 'defghij123 ok\\n' >&2");
  const auto answer = run(args("node"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["stdout"], "token [REDACTED] ok\n");
  EXPECT_EQ((*answer)["stderr"], "key [REDACTED] ok\n");
  // The events leave before the answer exists, so redacting only the answer would not be enough.
  const auto sent = all_output();
  EXPECT_EQ(sent.find("ghp_"), std::string::npos);
  EXPECT_EQ(sent.find("sk-"), std::string::npos);
}

TEST_F(Runner, BackgroundProcessInTheGroupIsKilled) {
  // The program exits while its background child still holds both pipes.
  program("node", "sleep 300 & echo $!");
  RunLimits limits;
  limits.grace = 120s;  // an answer before this means the pipes closed with the group
  const auto answer = run(args("node"), limits);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["exitCode"], 0);
  // `$!` is the process id of the background sleep, which the script prints before it exits.
  const pid_t background = std::stoi((*answer)["stdout"].get<std::string>());
  EXPECT_TRUE(ends(background));
}

TEST_F(Runner, DescendantThatLeftTheGroupEndsWithTheRun) {
  // The program waits until its descendant has left the group and the
  // session.
  program("node", "setsid sh -c 'echo $$ > escaped; exec sleep 300' &\n"
                  "while [ ! -s escaped ]; do sleep 0.01; done; cat escaped");
  RunLimits limits;
  limits.grace = 120s;  // an answer before this means the pipes closed with the descendant
  const auto answer = run(args("node"), limits);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["exitCode"], 0);
  // `exec` keeps the process id that `echo $$` wrote, so this is the sleeping process. The script
  // waits for a file that is not empty, so there is a number to parse.
  const pid_t escaped = std::stoi((*answer)["stdout"].get<std::string>());
  EXPECT_TRUE(ends(escaped));
}

TEST_F(Runner, CancelAllAndRequestCancelEndARun) {
  program("node", "echo started; exec sleep 300");
  auto running = start(args("node"));
  // The first output proves that the program is running, so the cancel below meets a live run and
  // not one still starting.
  wait_for_events(1);
  EXPECT_EQ(in_flight_size(), 1u);
  ASSERT_TRUE(quorvane_lib::process::cancel_all(*native));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Command cancelled.");
  EXPECT_EQ(in_flight_size(), 0u);

  // The run id is the events' id; cancelling it through the request
  // registry reaches the run too.
  auto second = start(args("node"));
  // The first run's event is still in the list, so the second run's is number two, and back()
  // below is the one that carries its id.
  wait_for_events(2);
  std::string id;
  {
    std::lock_guard lock(mutex);
    id = events.back().second.at("id").get<std::string>();
  }
  // The lock on the registry ends with this statement, before request_cancel() needs to reach the
  // same run.
  EXPECT_TRUE((*native->in_flight.lock())->contains(id));
  ASSERT_TRUE(quorvane_lib::providers::request_cancel(*native, id));
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "Command cancelled.");
}

TEST_F(Runner, TimeLimitEndsTheRunWithoutItsOutput) {
  program("node", "echo partial; exec sleep 300");
  RunLimits limits;
  // Shortens the wait for the test. The message still names 120 seconds, as its text does not
  // follow the limit that was set.
  limits.timeout = 1s;
  const auto answer = run(args("node"), limits);
  // A run that times out answers with the error alone; its partial output is only in the events.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command timed out after 120 seconds.");
  // What was sent stays sent (on a slow machine the limit may come first).
  EXPECT_TRUE(std::string("partial\n").starts_with(all_output()));
  EXPECT_EQ(in_flight_size(), 0u);
}

TEST_F(Runner, ProgramNotFoundAndWorkspaceGone) {
  if (installed_anywhere("dotnet")) GTEST_SKIP() << "dotnet is installed in a fixed tool folder";
  const auto missing = run(args("dotnet", {"test"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "dotnet was not found on PATH. Install it, or start Quorvane from a terminal.");

  program("node", "echo ran");
  // The fixture program lies in `bin` and is still there, so the error that follows comes from the
  // missing workspace folder.
  fs::remove_all(root);
  const auto gone = run(args("node"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  // With both the folder and the program missing, the folder is the one reported.
  const auto gone_missing = run(args("dotnet"));
  ASSERT_FALSE(gone_missing);
  EXPECT_EQ(gone_missing.error(), "No such file or directory (os error 2)");
}

TEST_F(Runner, EmptyAndRelativePathEntriesNeverFindAProgramInTheWorkspace) {
  if (installed_anywhere("deno")) GTEST_SKIP() << "deno is installed in a fixed tool folder";
  fs::create_directories(root / "bin");
  // One copy lies where an empty entry or "." would lead from the workspace, the other where "bin"
  // and "./bin" would, so each path in the list has something wrong to find.
  program("deno", "echo from the workspace", root);
  program("deno", "echo from the workspace", root / "bin");
  // In the usual search rules an empty entry means the current folder, both alone and before a
  // colon.
  for (const std::string path : {"", ":/usr/bin", ".:/usr/bin", "bin:/usr/bin", "./bin"}) {
    const auto answer = run(args("deno"), {}, RunSetting{Environment{{"PATH", path}, {"HOME", home.string()}}, etc});
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "deno was not found on PATH. Install it, or start Quorvane from a terminal.") << path;
  }
  // A relative HOME adds no home tool folders either.
  fs::create_directories(root / "home/.cargo/bin");
  program("deno", "echo from the workspace", root / "home/.cargo/bin");
  // This environment has no PATH at all. Taken from the workspace, the relative HOME would lead to
  // the copy just written.
  const auto relative_home = run(args("deno"), {}, RunSetting{Environment{{"HOME", "home"}}, etc});
  ASSERT_FALSE(relative_home);
  // Each planted script prints a line, so a single event would mean that one of them ran.
  EXPECT_TRUE(events.empty());
}

TEST_F(Runner, ChildSeesOnlyTheThreeStandardStreams) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A lower number would be one of the standard streams, and the test would then prove nothing.
  ASSERT_GE(leaked, 3);
  // ls lists its own open directory too: the lowest free number, 3.
  program("node", "exec ls /proc/self/fd");
  const auto answer = run(args("node"));
  ::close(leaked);
  ASSERT_TRUE(answer) << answer.error();
  // A 4 in this list would be the descriptor opened above, or another of ours, passed on to the
  // child.
  EXPECT_EQ((*answer)["stdout"], "0\n1\n2\n3\n");
  program("python3", "exec readlink /proc/self/fd/0");
  const auto input = run(args("python3"));
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ((*input)["stdout"], "/dev/null\n");
}

TEST_F(Runner, SignalsAreAtTheirDefaultsInTheChild) {
  // Ignored and blocked here, as a desktop shell may have them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // An ignored signal stays ignored across exec, and so does a blocked one, so the child would
  // inherit both if the runner did not reset them. The old action is kept because it belongs to
  // the whole process.
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  // Its threads start with this thread's mask.
  std::optional<quorvane_lib::base::Runtime> masked(std::in_place, 1, 1);
  // This thread gets its own mask back at once; only the threads of `masked` keep SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  program("node", "grep -E '^(SigIgn|SigBlk)' /proc/self/status");
  // The run has to go on `masked`, as the threads of the fixture's runtime do not have SIGTERM
  // blocked by this test.
  auto running = start(args("node"), {}, {}, &*masked);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const auto answer = running.get();
  masked.reset();
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(answer) << answer.error();
  // Each mask is 16 hexadecimal digits with one bit for each signal; all zeros means that none is
  // blocked or ignored.
  EXPECT_EQ((*answer)["stdout"], "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Runner, EightRunningCommandsHoldEightEntries) {
  program("node", "echo ready; exec sleep 300");
  std::vector<std::future<Answer>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(start(args("node")));
  // Each program prints one line and then sleeps, so eight events mean that all eight are running
  // at the same time.
  wait_for_events(8);
  std::set<std::string> ids;
  {
    std::lock_guard lock(mutex);
    for (const auto& [name, payload] : events) ids.insert(payload.at("id").get<std::string>());
  }
  // Eight different ids show that the events came from eight runs, not several from one.
  EXPECT_EQ(ids.size(), 8u);
  {
    // The guard lives in this block only, so the registry is free again when cancel_all() needs
    // it.
    auto in_flight = native->in_flight.lock();
    ASSERT_TRUE(in_flight);
    EXPECT_EQ((*in_flight)->size(), 8u);
    for (const auto& id : ids) {
      EXPECT_TRUE((*in_flight)->contains(id));
      // Eight digits, a hyphen, four digits and another hyphen come first, which puts the version
      // digit at index 14.
      EXPECT_EQ(id[14], '4');  // version-4 UUIDs
    }
  }
  ASSERT_TRUE(quorvane_lib::process::cancel_all(*native));
  // One cancel has to end them all, and each future gives its own answer.
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.get().error(), "Command cancelled.");
  }
  EXPECT_EQ(in_flight_size(), 0u);
}
