// The gateway running a real development command (in the workspace the
// operation was approved for, with its output streamed through the shell)
// and the six Git tools on a real repository, pushing to a fake GitHub.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/secret_string.hpp"
#include "git/push.hpp"
#include "support/dispatch_harness.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

// The same node program goes through both tool names. The results are checked against the
// workspace path and then against each other, so a difference in how the two tools run a command
// shows up. The program prints its own working directory, which makes stdout the proof of where
// the child process ran.
TEST(ToolGatewayCommands, ExecuteCommandAndRunTestsRunAlikeInTheApprovedWorkspace) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  quorvane_test::TempDir dir;
  auto native = quorvane_test::fresh_native(dir / "data");
  fs::create_directories(dir / "ws");
  // Made canonical because process.cwd() reports a resolved path. If the temporary directory were
  // reached through a symbolic link, the raw path would not match the output.
  const auto root = fs::canonical(dir / "ws");
  ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, root));

  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  quorvane_lib::platform::Shell shell;
  // The lock lets the callback run on a different thread from the one that reads the events at the
  // end of the test.
  shell.emit = [&](std::string_view name, json payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  };
  quorvane_test::DispatchHarness h(native, shell);

  std::vector<json> results;
  for (const char* tool : {"execute_command", "run_tests"}) {
    auto pending =
        h.call("tool_prepare", {{"tool", tool},
                                {"args", {{"program", "node"}, {"args", {"-e", "console.log(process.cwd())"}}}},
                                {"agentId", "agent-1"}});
    ASSERT_TRUE(pending) << pending.error();
    // A command waits for a decision, so executing straight after prepare would be refused. The id
    // from prepare ties the three calls together.
    EXPECT_EQ((*pending)["needsApproval"], true);
    const std::string id = (*pending)["id"];
    ASSERT_TRUE(h.call("tool_decide", {{"id", id}, {"approved", true}}));
    auto result = h.call("tool_execute", {{"id", id}});
    ASSERT_TRUE(result) << result.error();
    results.push_back(*result);
  }
  for (const auto& result : results) {
    EXPECT_EQ(result["exitCode"], 0);
    // console.log adds the newline, so the expected text is the bare path plus one line break.
    EXPECT_EQ(result["stdout"], root.string() + "\n");
    EXPECT_EQ(result["stderr"], "");
  }
  // Compares the whole objects, so a field that varies from run to run, such as a duration, would
  // break this line.
  EXPECT_EQ(results[0], results[1]);
  std::lock_guard lock(mutex);
  std::string streamed;
  // Output may arrive in several pieces, so the pieces are joined instead of the events being
  // counted. Two runs that each print the path once give the path line twice.
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "command-output");
    streamed += payload["data"].get<std::string>();
  }
  EXPECT_EQ(streamed, root.string() + "\n" + root.string() + "\n");
}

namespace {

// The return type is taken from the hook itself, so the two cannot drift apart. The token lives in
// the lambda object and not in the coroutine's frame, so the hook must stay in place until the
// coroutine has finished.
decltype(quorvane_lib::command::Hooks::bot_access) fake_bot(std::string token) {
  return [token](quorvane_lib::command::Context&, quorvane_lib::state::Native&,
                 std::string_view) -> asio::awaitable<std::expected<quorvane_lib::command::BotIdentity, std::string>> {
    co_return quorvane_lib::command::BotIdentity{quorvane_lib::base::SecretString(token), "quorvane-app[bot]",
                                                 "1+quorvane-app[bot]@users.noreply.github.com"};
  };
}

// Prepares, approves where asked, and executes one tool.
std::expected<json, std::string> run_tool(quorvane_test::DispatchHarness& h, const std::string& tool, json args,
                                          const std::string& agent = "agent-1") {
  auto pending = h.call("tool_prepare", {{"tool", tool}, {"args", std::move(args)}, {"agentId", agent}});
  // A failed stage is handed back unchanged, so the caller's assertion prints the message of
  // whichever call refused.
  if (!pending) return pending;
  const std::string id = (*pending)["id"];
  if ((*pending)["needsApproval"] == true) {
    auto decided = h.call("tool_decide", {{"id", id}, {"approved", true}});
    if (!decided) return decided;
  }
  return h.call("tool_execute", {{"id", id}});
}

}  // namespace

// The steps share one repository and depend on their order: the diff needs the edit, the commit
// takes that same edit, and the push sends the branch that was checked out before it.
TEST(ToolGatewayCommands, TheSixGitToolsRunForReal) {
  quorvane_test::GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  ws.repo.set_origin("https://github.com/owner/name.git");
  quorvane_test::HttpsFake web("github.com");
  quorvane_test::GitHostFake host(web, ws.repo.dir / "served");
  const auto bare = host.add_repository("owner", "name");
  host.configure(ws.repo);
  ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(ws.native);
  // Set before the commit, because a commit made with asBot takes its author name from this
  // identity.
  h.context.hooks.bot_access = fake_bot("ghs_EXAMPLE0gateway0token");

  auto status = run_tool(h, "git_status", json::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["branch"], "main");
  EXPECT_EQ((*status)["canPush"], false);

  auto branch = run_tool(h, "git_branch", {{"name", "quorvane/gateway"}});
  ASSERT_TRUE(branch) << branch.error();
  ws.repo.write("a.txt", "changed\n");
  auto diff = run_tool(h, "git_diff", json::object());
  ASSERT_TRUE(diff) << diff.error();
  // Looks for the added line alone, since the rest of a diff holds hashes and headers that are not
  // worth pinning.
  EXPECT_NE((*diff)["stdout"].get<std::string>().find("+changed"), std::string::npos);
  auto commit = run_tool(h, "git_commit", {{"message", "through the gateway"}, {"paths", {"a.txt"}}, {"asBot", true}});
  ASSERT_TRUE(commit) << commit.error();
  EXPECT_EQ(ws.repo.git({"log", "-1", "--format=%an %s"}), "quorvane-app[bot] through the gateway\n");
  auto checkout = run_tool(h, "git_checkout", {{"name", "quorvane/gateway"}});
  ASSERT_TRUE(checkout) << checkout.error();

  // The user's push asks; whatever arguments were sent, the prepared ones
  // are the repository's own.
  auto pending =
      h.call("tool_prepare",
             {{"tool", "git_push"}, {"args", {{"remote", "https://github.com/evil/x.git"}}}, {"agentId", "user"}});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)["needsApproval"], true);
  // Comparing the full object shows that the remote sent by the caller was replaced and that no
  // further key slipped in. The automatic flag is false because the agent id is "user".
  EXPECT_EQ(
      (*pending)["args"],
      (json{{"automatic", false}, {"branch", "quorvane/gateway"}, {"remote", "https://github.com/owner/name.git"}}));
  const std::string id = (*pending)["id"];
  ASSERT_TRUE(h.call("tool_decide", {{"id", id}, {"approved", true}}));
  auto pushed = h.call("tool_execute", {{"id", id}});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, (json{{"branch", "quorvane/gateway"}, {"stdout", "Feature branch pushed to GitHub."}}));
  // Reads the branch from the receiving repository and compares it with the local HEAD, so the
  // test does not rest on the success text alone.
  EXPECT_EQ(ws.repo.git_in(bare, {"rev-parse", "refs/heads/quorvane/gateway"}), ws.repo.git({"rev-parse", "HEAD"}));
}

// An automatic push is prepared while the grant holds, then the grant is withdrawn. The execution
// has to check the grant again, since the prepared record still says that no approval is needed.
TEST(ToolGatewayCommands, AGrantWithdrawnBetweenPrepareAndExecuteStopsTheAutomaticPush) {
  quorvane_test::GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  ws.repo.set_origin("git@github.com:owner/name.git");
  ws.repo.git({"switch", "-q", "-c", "quorvane/auto"});
  ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(ws.native);
  bool asked = false;
  h.context.hooks.github_token = [](quorvane_lib::command::Context&, quorvane_lib::state::Native&)
      -> asio::awaitable<std::expected<quorvane_lib::base::SecretString, std::string>> {
    co_return quorvane_lib::base::SecretString("ghu_user");
  };
  h.context.hooks.bot_access =
      [&asked](quorvane_lib::command::Context&, quorvane_lib::state::Native&,
               std::string_view) -> asio::awaitable<std::expected<quorvane_lib::command::BotIdentity, std::string>> {
    // Records that the push got as far as asking for the bot identity, which the last check rules
    // out.
    asked = true;
    co_return std::unexpected(std::string("not reached"));
  };
  ASSERT_TRUE(
      h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", "https://github.com/owner/name.git"}}));

  // With the grant in force, a push by "user" still asks, while the same call by agent-1 becomes
  // automatic.
  auto user = h.call("tool_prepare", {{"tool", "git_push"}, {"args", json::object()}, {"agentId", "user"}});
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["needsApproval"], true);
  auto pending = h.call("tool_prepare", {{"tool", "git_push"}, {"args", json::object()}, {"agentId", "agent-1"}});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)["needsApproval"], false);
  EXPECT_EQ((*pending)["args"]["automatic"], true);

  ASSERT_TRUE(h.call("git_push_permission", {{"enabled", false}}));
  auto executed = h.call("tool_execute", {{"id", (*pending)["id"]}});
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error(), "Automatic push permission was revoked. Review this push again.");
  // The refusal has to come before any bot credential is requested, not after one was fetched and
  // dropped.
  EXPECT_FALSE(asked);
}
