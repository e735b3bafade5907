// The gateway's own rules (the approval policy, the push rule, the claim,
// the locks) with the real file tools and stand-ins for Git.

#include "gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "command/outbox.hpp"
#include "gateway/policy.hpp"
#include "support/lock_holder.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"
#include "workspace/tools.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane_lib::gateway::GitTools;
using quorvane_lib::gateway::ToolAnswer;
using quorvane_lib::git::PushContext;
using quorvane_lib::state::Native;
namespace gateway = quorvane_lib::gateway;
namespace workspace = quorvane_lib::workspace;

namespace {

// Spawns the task on the runtime's executor and blocks the calling thread until it ends. Call it
// from the test's own thread: a runtime worker that waits here is missing for the task it waits
// for. An exception thrown inside the task comes out of get().
template <class T>
T run(quorvane_lib::base::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Whether another thread can take the pending table's lock now: false means
// the caller holds it.
bool table_is_free(Native& native) {
  // The question is whether the caller itself holds the lock, so another thread has to try it. The
  // handle that lock() gives is a temporary, so a successful probe lets go at once. A lock() that
  // answers an error counts as not free.
  auto probe = std::async(std::launch::async, [&] { return native.pending.lock().has_value(); });
  return probe.wait_for(60s) == std::future_status::ready && probe.get();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  quorvane_test::TempDir dir;
  std::shared_ptr<Native> native;
  fs::path root;
  quorvane_lib::base::Runtime rt{4, 2};
  quorvane_lib::command::Outbox outbox;
  // Built from rt and outbox, so it has to stay declared after both: members are initialised in
  // the order of declaration.
  quorvane_lib::command::Context context{rt, outbox, {}, nullptr};

  // What the Git stand-ins saw.
  std::vector<std::string> seen;  // "git <tool> <args>"
  std::mutex seen_mutex;
  PushContext push{"https://github.com/o/r.git", "quorvane/feature"};
  // Has three states: true, false, or an error text that push_granted hands on as it is.
  std::expected<bool, std::string> granted = false;
  std::optional<std::string> push_error;
  bool table_free_in_tools = true;
  GitTools git;

  // The folder is created before fs::canonical, which throws for a path that does not exist. The
  // temporary stream that writes a.txt is closed at the end of its statement, so the file is
  // complete before the workspace is set.
  explicit Fixture(const std::string& permission = "ask") {
    native = quorvane_test::fresh_native(dir / "data");
    fs::create_directories(dir / "ws");
    root = fs::canonical(dir / "ws");
    std::ofstream(root / "a.txt") << "alpha\n";
    EXPECT_TRUE(workspace::set_workspace(*native, root));
    set_permission(permission);
    // Nothing is awaited between taking seen_mutex and co_return, so the lock is released on the
    // thread that took it. The arguments are recorded as dump() text with the keys in sorted
    // order, which lets tests compare whole strings.
    git.operation = [this](quorvane_lib::command::Context&, Native& n, std::string_view tool,
                           const json& args) -> asio::awaitable<ToolAnswer> {
      if (!table_is_free(n)) table_free_in_tools = false;
      std::lock_guard lock(seen_mutex);
      seen.push_back("git " + std::string(tool) + " " + args.dump());
      co_return json{{"stdout", "ok"}};
    };
    git.push_context = [this](Native& n) -> asio::awaitable<std::expected<PushContext, std::string>> {
      if (!table_is_free(n)) table_free_in_tools = false;
      if (push_error) co_return std::unexpected(*push_error);
      co_return push;
    };
    git.feature_branch = [](std::string_view branch) { return branch.starts_with("quorvane/"); };
    // A grant counts for push.remote alone. A gateway that asked with the remote from the sent
    // arguments would get false even while granted is true.
    git.push_granted = [this](Native&, std::string_view remote) -> std::expected<bool, std::string> {
      if (!granted) return granted;
      return *granted && remote == push.remote;
    };
  }

  // Replaces the whole settings value with an object that holds the permission and nothing else.
  void set_permission(const std::string& permission) {
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" +
                                         json{{"permission", permission}}.dump() + "')");
  }

  ToolAnswer prepare(const std::string& tool, json args = json::object(), const std::string& agent = "agent-1") {
    return run(rt, gateway::tool_prepare(*native, tool, std::move(args), agent, git));
  }
  // The awaitable does not start until it is spawned, so a test can put two on the executor or
  // start one while a lock is held; execute() is the form that runs it to its end.
  asio::awaitable<ToolAnswer> execution(std::string id) { return gateway::tool_execute(context, *native, id, git); }
  ToolAnswer execute(const std::string& id) { return run(rt, execution(id)); }
  // The lock handle lives until the end of the full expression, so the size is read under the
  // lock.
  std::size_t pending() { return (*native->pending.lock())->size(); }
};

}  // namespace

// Checks each row twice per permission: through requires_approval, and through the flags of an
// operation that tool_prepare registers under the same permission in the stored settings.
TEST(ApprovalPolicy, SeventeenToolsUnderThreePermissions) {
  struct Row {
    const char* tool;
    bool ask, agent, autonomous;
  };
  // The flags stand for ask, agent and autonomous, in that order. write_file {true, false, false}
  // is a question under ask alone; delete_file {true, true, true} stays one under each permission.
  // The agent and autonomous columns agree in each row.
  const Row rows[] = {
      {"read_file", false, false, false},       {"write_file", true, false, false},
      {"edit_file", true, false, false},        {"delete_file", true, true, true},
      {"list_directory", false, false, false},  {"search_codebase", false, false, false},
      {"inspect_project", false, false, false}, {"create_checkpoint", true, false, false},
      {"restore_checkpoint", true, true, true}, {"execute_command", true, true, true},
      {"run_tests", true, true, true},          {"git_status", false, false, false},
      {"git_diff", false, false, false},        {"git_branch", true, false, false},
      {"git_commit", true, false, false},       {"git_checkout", true, true, true},
      {"git_push", true, true, true},
  };
  // Makes a tool added to the gateway's table fail here until it gets a row of its own.
  ASSERT_EQ(std::size(rows), gateway::tool_names().size());
  for (const auto& [permission, column] :
       std::vector<std::pair<std::string, int>>{{"ask", 0}, {"agent", 1}, {"autonomous", 2}}) {
    Fixture f(permission);
    for (const auto& row : rows) {
      const bool expected = column == 0 ? row.ask : column == 1 ? row.agent : row.autonomous;
      EXPECT_EQ(gateway::requires_approval(row.tool, permission), expected) << row.tool << " " << permission;
      // The prepared operation says the same (a push: an agent's push without a grant).
      auto pending = f.prepare(row.tool);
      // The argument object is empty, so preparing must not fail on missing arguments.
      ASSERT_TRUE(pending) << row.tool << ": " << pending.error();
      EXPECT_EQ((*pending)["needsApproval"], expected) << row.tool << " " << permission;
      // Right after preparation the two flags are opposites: what needs no approval counts as
      // approved and can be executed without tool_decide.
      EXPECT_EQ((*pending)["approved"], !expected) << row.tool << " " << permission;
    }
  }
}

// The rows of config/tools.json are what the gateway runs: a row added there
// that the native side cannot dispatch fails here, whatever it asks.
TEST(ToolTable, EveryNativeRowOfTheTableIsRunByTheGateway) {
  Fixture f("autonomous");
  ASSERT_FALSE(gateway::tool_names().empty());
  for (const auto& tool : gateway::tool_names()) {
    auto pending = f.prepare(tool.name);
    ASSERT_TRUE(pending) << tool.name << ": " << pending.error();
    const std::string id = (*pending)["id"];
    // Called for operations that are already approved too, so deciding yes again has to succeed.
    ASSERT_TRUE(gateway::tool_decide(*f.native, id, true)) << tool.name;
    const auto answer = f.execute(id);
    // A tool may fail on its empty arguments and still pass. The two texts below are the ones that
    // mean the name was not dispatched.
    if (!answer) {
      EXPECT_NE(answer.error(), gateway::unknown_tool_text) << tool.name;
      EXPECT_NE(answer.error(), workspace::unsupported_tool_text) << tool.name;
    }
  }
}

// Near misses in case, spaces and line breaks must behave like ask. The five tools are the rows of
// the approval table that differ between ask and the granting permissions, so a value wrongly
// taken as granting shows in each of them.
TEST(ApprovalPolicy, OnlyTheTwoExactGrantingPermissionsSkipTheQuestion) {
  for (const std::string permission :
       {"", "Agent", "AGENT", "agent ", " autonomous", "autonomous\n", "auto", "none", "yes", "ask"}) {
    for (const char* tool : {"write_file", "edit_file", "create_checkpoint", "git_branch", "git_commit"}) {
      EXPECT_TRUE(gateway::requires_approval(tool, permission)) << tool << " '" << permission << "'";
    }
  }
  // Tool names are matched exactly as well: read_file needs no approval here, but an unknown
  // spelling or an empty name does.
  EXPECT_TRUE(gateway::requires_approval("Read_File", "autonomous"));
  EXPECT_TRUE(gateway::requires_approval("", "autonomous"));
}

TEST(PushPreparation, TheUserAlwaysAsksAnAgentPushesToAGrantedDestinationUnasked) {
  Fixture f("autonomous");
  f.granted = true;
  // None of these values may survive preparation: force has to disappear, and remote and branch
  // have to come from the push context.
  const json sent = {{"force", true}, {"remote", "https://evil.example/x.git"}, {"branch", "main"}};

  // The grant is set and the permission is autonomous, yet a push by "user" still waits for a
  // decision.
  auto user = f.prepare("git_push", sent, "user");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["needsApproval"], true);
  EXPECT_EQ((*user)["approved"], false);
  EXPECT_EQ((*user)["args"],
            (json{{"automatic", false}, {"branch", "quorvane/feature"}, {"remote", "https://github.com/o/r.git"}}));

  auto agent = f.prepare("git_push", sent, "agent-7");
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)["needsApproval"], false);
  EXPECT_EQ((*agent)["approved"], true);
  EXPECT_EQ((*agent)["args"],
            (json{{"automatic", true}, {"branch", "quorvane/feature"}, {"remote", "https://github.com/o/r.git"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*agent)["args"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"automatic", "branch", "remote"}));

  // Executing hands the Git tools the prepared arguments, not the sent ones.
  ASSERT_TRUE(f.execute((*agent)["id"].get<std::string>()));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0], "git git_push " + (*agent)["args"].dump());

  // Without the grant the same agent has to ask again, so the autonomous permission by itself does
  // not cover a push.
  f.granted = false;
  auto ungranted = f.prepare("git_push", json::object(), "agent-7");
  ASSERT_TRUE(ungranted);
  EXPECT_EQ((*ungranted)["needsApproval"], true);
  EXPECT_EQ((*ungranted)["args"]["automatic"], false);
  EXPECT_TRUE(f.table_free_in_tools);
}

TEST(PushPreparation, RefusalsAreAnsweredUnchangedAndRegisterNothing) {
  Fixture f;
  f.push.branch = "main";
  EXPECT_EQ(f.prepare("git_push").error(), "Create or switch to a quorvane/ feature branch before pushing.");
  f.push.branch = "quorvane/x";
  f.granted = std::unexpected(std::string("poisoned lock: another task failed inside"));
  EXPECT_EQ(f.prepare("git_push").error(), "poisoned lock: another task failed inside");
  // The user's push does not consult the grant.
  EXPECT_TRUE(f.prepare("git_push", json::object(), "user"));
  f.push_error = "This folder is not a Git repository.";
  EXPECT_EQ(f.prepare("git_push", json::object(), "user").error(), "This folder is not a Git repository.");
  // The one entry is the user's successful push; the three refusals added none.
  EXPECT_EQ(f.pending(), 1u);
}

TEST(GatewayExecution, ToolsGetTheCheckedRootAndRunWithoutTheTableLock) {
  // Under the agent permission write_file and git_status are approved on preparation, so both run
  // without tool_decide.
  Fixture f("agent");
  auto write = f.prepare("write_file", {{"path", "b.txt"}, {"content", "beta"}});
  ASSERT_TRUE(write);
  auto written = f.execute((*write)["id"]);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(f.root / "b.txt"), "beta");

  auto status = f.prepare("git_status", {{"path", "a.txt"}});
  ASSERT_TRUE(status);
  ASSERT_TRUE(f.execute((*status)["id"]));
  EXPECT_EQ(f.seen, (std::vector<std::string>{"git git_status " + json{{"path", "a.txt"}}.dump()}));
  EXPECT_TRUE(f.table_free_in_tools);
}

// Both executions use one id. The first to claim the entry removes it, and the other gets the
// error that an unknown id would get. Fifty rounds give the two tasks many chances to overlap.
TEST(GatewayExecution, OfTwoRacingExecutionsExactlyOneRuns) {
  Fixture f;
  int runs = 0;
  for (int round = 0; round < 50; ++round) {
    auto pending = f.prepare("read_file", {{"path", "a.txt"}});
    ASSERT_TRUE(pending);
    const std::string id = (*pending)["id"];
    auto first = asio::co_spawn(f.rt.executor(), f.execution(id), asio::use_future);
    auto second = asio::co_spawn(f.rt.executor(), f.execution(id), asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_NE(a.has_value(), b.has_value()) << round;
    // The first expression picks the loser and the next one the winner, whichever of the two it
    // was.
    EXPECT_EQ((a ? b : a).error(), "Unknown or consumed operation");
    EXPECT_EQ((a ? a : b)->at("content"), "alpha\n");
    runs += a.has_value() + b.has_value();
  }
  EXPECT_EQ(runs, 50);
}

TEST(GatewayExecution, AWorkspaceSwitchWhileWaitingForTheFileToolLockStopsTheTool) {
  Fixture f("agent");
  auto pending = f.prepare("write_file", {{"path", "b.txt"}, {"content", "x"}});
  ASSERT_TRUE(pending);
  // Another file tool holds the lock while the write waits for it.
  quorvane_test::LockHolder holder(f.rt, f.native->tool_lock);
  auto write = asio::co_spawn(f.rt.executor(), f.execution((*pending)["id"]), asio::use_future);
  // The write has claimed its entry, found its workspace open and queued
  // for the lock.
  while (f.native->tool_lock.waiting() == 0) std::this_thread::yield();
  // The claim comes before the wait for the lock, so the id is already used up although the tool
  // has not run and will refuse.
  EXPECT_EQ(f.pending(), 0u);
  fs::create_directories(f.dir / "other");
  const auto other = fs::canonical(f.dir / "other");
  // The switch has to happen before the holder lets go; otherwise the write could finish in the
  // old workspace.
  ASSERT_TRUE(workspace::set_workspace(*f.native, other));
  holder.release();
  auto answer = write.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Workspace changed. Prepare the operation again.");
  // The file must be missing from both folders: the write neither finishes in the old workspace
  // nor moves over to the new one.
  EXPECT_FALSE(fs::exists(f.root / "b.txt"));
  EXPECT_FALSE(fs::exists(other / "b.txt"));
}
