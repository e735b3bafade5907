// The gateway running a real development command: in the workspace the
// operation was approved for, with its output streamed through the shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ToolGatewayCommands, ExecuteCommandAndRunTestsRunAlikeInTheApprovedWorkspace) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  quorvane_test::TempDir dir;
  auto native = quorvane_test::fresh_native(dir / "data");
  fs::create_directories(dir / "ws");
  // Node prints its working directory with symbolic links resolved, so the expected path has to be
  // resolved too, for instance when the temporary directory is itself reached through a link.
  const auto root = fs::canonical(dir / "ws");
  ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, root));

  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  quorvane_lib::platform::Shell shell;
  // Output may be emitted from a thread other than the test's, so the list is changed only under
  // the mutex.
  shell.emit = [&](std::string_view name, json payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  };
  quorvane_test::DispatchHarness h(native, shell);

  std::vector<json> results;
  // Both tools take the same path: prepare returns an id that needs approval, decide approves that
  // id, and execute runs it. The order matters, since each later step refers to the operation by
  // the id from the first.
  for (const char* tool : {"execute_command", "run_tests"}) {
    auto pending = h.call("tool_prepare", {{"tool", tool},
                                           {"args", {{"program", "node"}, {"args", {"-e", "console.log(process.cwd())"}}}},
                                           {"agentId", "agent-1"}});
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ((*pending)["needsApproval"], true);
    const std::string id = (*pending)["id"];
    ASSERT_TRUE(h.call("tool_decide", {{"id", id}, {"approved", true}}));
    auto result = h.call("tool_execute", {{"id", id}});
    ASSERT_TRUE(result) << result.error();
    results.push_back(*result);
  }
  for (const auto& result : results) {
    EXPECT_EQ(result["exitCode"], 0);
    // The newline comes from console.log.
    EXPECT_EQ(result["stdout"], root.string() + "\n");
    EXPECT_EQ(result["stderr"], "");
  }
  // Compares the whole answers, so a field that only one of the tools returned would show up here.
  EXPECT_EQ(results[0], results[1]);
  std::lock_guard lock(mutex);
  // Output may arrive in several chunks, so the pieces are joined before comparing. Two runs print
  // the path twice.
  std::string streamed;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "command-output");
    streamed += payload["data"].get<std::string>();
  }
  EXPECT_EQ(streamed, root.string() + "\n" + root.string() + "\n");
}
