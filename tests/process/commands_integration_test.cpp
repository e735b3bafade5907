// Development commands through the gateway commands and cancel_all, as the
// agent runs them: nothing a run started outlives it, also a descendant that
// left the process group and the session, and the child's search path holds
// no entry that names a folder of the workspace.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using quorvane_test::ends;

// The process id a file holds once something has written it.
pid_t pid_in(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

struct CommandWorkspace {
  quorvane_test::TempDir dir;
  fs::path root;
  std::shared_ptr<quorvane_lib::state::Native> native;
  std::unique_ptr<quorvane_test::DispatchHarness> h;

  CommandWorkspace() {
    fs::create_directories(dir / "ws");
    root = fs::canonical(dir / "ws");
    native = quorvane_test::fresh_native(dir / "data");
    EXPECT_TRUE(quorvane_lib::workspace::set_workspace(*native, root));
    h = std::make_unique<quorvane_test::DispatchHarness>(native);
  }

  // Prepares and approves `node -e script`; answers the operation's id.
  std::string approved_node(const std::string& script) {
    auto pending = h->call("tool_prepare", {{"tool", "execute_command"},
                                            {"args", {{"program", "node"}, {"args", {"-e", script}}}},
                                            {"agentId", "agent-1"}});
    EXPECT_TRUE(pending) << pending.error();
    const std::string id = (*pending)["id"];
    EXPECT_TRUE(h->call("tool_decide", {{"id", id}, {"approved", true}}));
    return id;
  }
};

// A child in a session of its own (node's detached spawn calls setsid)
// that writes its process id to `marker` and then sleeps.
std::string detached_sleeper(const fs::path& marker) {
  return "const { spawn } = require('child_process');"
         "spawn('/bin/sh', ['-c', 'echo $$ > " +
         marker.string() + ".part; mv " + marker.string() + ".part " + marker.string() +
         "; exec sleep 300'], { detached: true, stdio: 'ignore' }).unref();";
}

}  // namespace

TEST(CommandRuns, ADescendantInASessionOfItsOwnEndsWithTheRun) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  CommandWorkspace w;
  const fs::path marker = w.dir / "escaped";
  // The program waits for its descendant to be settled, then exits.
  const std::string id = w.approved_node(detached_sleeper(marker) +
                                         "const fs = require('fs');"
                                         "const wait = () => fs.existsSync('" +
                                         marker.string() +
                                         "') ? 0 : setTimeout(wait, 10);"
                                         "wait();");
  auto result = w.h->wait(w.h->send("tool_execute", {{"id", id}}), 60s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["exitCode"], 0);
  const pid_t escaped = pid_in(marker);
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(ends(escaped)) << "the detached child " << escaped << " outlived the run";
  if (!quorvane_test::has_ended(escaped)) ::kill(escaped, SIGKILL);
}

TEST(CommandRuns, CancelAllEndsADescendantInASessionOfItsOwn) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  CommandWorkspace w;
  const fs::path marker = w.dir / "escaped";
  const std::string id = w.approved_node(detached_sleeper(marker) + "setInterval(() => {}, 1000);");
  const auto call = w.h->send("tool_execute", {{"id", id}});
  const pid_t escaped = pid_in(marker);
  ASSERT_GT(escaped, 0);
  ASSERT_TRUE(w.h->call("cancel_all"));
  auto result = w.h->wait(call, 60s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command cancelled.");
  EXPECT_TRUE(ends(escaped)) << "the detached child " << escaped << " outlived the cancelled run";
  if (!quorvane_test::has_ended(escaped)) ::kill(escaped, SIGKILL);
}

TEST(CommandRuns, TheChildsSearchPathHasNoEmptyOrRelativeEntry) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  const char* before = std::getenv("PATH");
  const std::string kept = before ? before : "";
  ::setenv("PATH", ("bin::./tools:node_modules/.bin:" + kept + ":").c_str(), 1);
  CommandWorkspace w;
  const std::string id = w.approved_node("process.stdout.write(process.env.PATH)");
  auto result = w.h->wait(w.h->send("tool_execute", {{"id", id}}), 60s);
  ::setenv("PATH", kept.c_str(), 1);
  ASSERT_TRUE(result) << result.error();
  const std::string path = (*result)["stdout"];
  ASSERT_FALSE(path.empty());
  std::stringstream entries(path + ":end");
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    if (entry == "end") break;
    EXPECT_TRUE(!entry.empty() && entry.front() == '/') << "entry \"" << entry << "\" in " << path;
  }
}
