// The tool gateway through the dispatcher, with the program's own tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/dispatch_harness.hpp"
#include "support/lock_holder.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane_test::DispatchHarness;

namespace {

// Execute gives the same answer for an id that never existed and for one already used. Approving
// such an id gives the second text instead.
const std::string consumed = "Unknown or consumed operation";
const std::string expired = "Approval expired";

// Binary mode keeps the bytes as they are on disk. A missing file reads as an empty string, so
// absence has to be checked with fs::exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The member order matters: the native state is built inside dir, and the harness is built on the
// native state. Destruction runs in reverse, so the directory goes last.
struct Gateway {
  quorvane_test::TempDir dir;
  std::shared_ptr<quorvane_lib::state::Native> native = quorvane_test::fresh_native(dir / "data");
  fs::path root;
  DispatchHarness h{native};

  explicit Gateway(const std::string& permission = "ask") {
    root = open("ws");
    std::ofstream(root / "a.txt") << "alpha\n";
    set_permission(permission);
  }
  // Creates the folder and makes it the current workspace, so a second call is how a test switches
  // projects. It returns the canonical path, the form in which the gateway reports a workspace.
  fs::path open(const std::string& name) {
    fs::create_directories(dir / name);
    auto canonical = fs::canonical(dir / name);
    EXPECT_TRUE(quorvane_lib::workspace::set_workspace(*native, canonical));
    return canonical;
  }
  void set_permission(const std::string& permission) {
    // Writes the settings row directly, and replacing it lets a test change permission midway. The
    // JSON is pasted between single quotes, so a permission passed here must not contain one.
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" +
                                         json{{"permission", permission}}.dump() + "')");
  }
  std::expected<json, std::string> prepare(const std::string& tool, json args = json::object(),
                                           const std::string& agent = "agent-1") {
    return h.call("tool_prepare", {{"tool", tool}, {"args", std::move(args)}, {"agentId", agent}});
  }
  // For tests that need an id to go on with; tests of refusals use prepare and read its error. The
  // error is streamed only when the check fails, and a failed preparation yields an empty id.
  std::string prepared(const std::string& tool, json args = json::object(), const std::string& agent = "agent-1") {
    auto pending = prepare(tool, std::move(args), agent);
    EXPECT_TRUE(pending) << tool << ": " << pending.error();
    return pending ? (*pending)["id"].get<std::string>() : std::string();
  }
  std::expected<json, std::string> decide(const std::string& id, bool approved) {
    return h.call("tool_decide", {{"id", id}, {"approved", approved}});
  }
  std::expected<json, std::string> execute(const std::string& id) { return h.call("tool_execute", {{"id", id}}); }
};

}  // namespace

TEST(ToolGateway, AReadOnlyToolRunsAtOnceAndOnlyOnce) {
  Gateway g;
  // Sent and awaited separately because the call number is needed below to find the matching raw
  // message.
  const auto call =
      g.h.send("tool_prepare", {{"tool", "read_file"}, {"args", {{"path", "a.txt"}}}, {"agentId", "agent-1"}});
  auto pending = g.h.wait(call);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)["needsApproval"], false);
  EXPECT_EQ((*pending)["approved"], true);
  EXPECT_EQ((*pending)["tool"], "read_file");
  EXPECT_EQ((*pending)["agentId"], "agent-1");
  EXPECT_EQ((*pending)["workspace"], g.root.string());
  EXPECT_EQ((*pending)["args"], (json{{"path", "a.txt"}}));
  const std::string id = (*pending)["id"];
  ASSERT_EQ(id.size(), 36u);
  // The id has the text form of a UUID: eight characters, a hyphen, four characters and another
  // hyphen come first, so index 14 is the version digit.
  EXPECT_EQ(id[14], '4');

  // The page receives the record's keys in their declared order.
  std::vector<std::string> keys;
  // The json type used here sorts its keys, so the parsed answer could not show the order in which
  // they were sent.
  for (const auto& message : g.h.raw_messages()) {
    if (message["id"] != call) continue;
    for (const auto& [key, value] : message["value"].items()) keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "tool", "args", "agentId", "needsApproval", "approved", "workspace"}));

  auto read = g.execute(id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["content"], "alpha\n");
  EXPECT_EQ((*read)["path"], "a.txt");
  EXPECT_EQ(g.execute(id).error(), consumed);
}

// Walks the orders in which execute, approve and deny can arrive. Each block prepares a fresh id,
// because the previous one has been used up.
TEST(ToolGateway, LifecycleSequences) {
  Gateway g;
  // Executing before approval consumes the operation.
  auto write = g.prepared("write_file", {{"path", "b.txt"}, {"content", "beta"}});
  EXPECT_EQ(g.execute(write).error(), "User approval required.");
  // The refused execution already removed the record, so a late approval finds nothing to approve.
  EXPECT_EQ(g.decide(write, true).error(), expired);
  EXPECT_EQ(g.execute(write).error(), consumed);
  EXPECT_FALSE(fs::exists(g.root / "b.txt"));

  // Approve, then deny: gone.
  write = g.prepared("write_file", {{"path", "b.txt"}, {"content", "beta"}});
  ASSERT_TRUE(g.decide(write, true));
  // A denial removes the operation even after an approval, so the last decision counts until
  // execution starts.
  ASSERT_TRUE(g.decide(write, false));
  EXPECT_EQ(g.execute(write).error(), consumed);
  EXPECT_FALSE(fs::exists(g.root / "b.txt"));

  // Approve, then execute: it runs once.
  write = g.prepared("write_file", {{"path", "b.txt"}, {"content", "beta"}});
  ASSERT_TRUE(g.decide(write, true));
  auto written = g.execute(write);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(g.root / "b.txt"), "beta");
  EXPECT_EQ(g.execute(write).error(), consumed);

  // Deciding unknown ids; approving what needed no approval changes nothing.
  EXPECT_TRUE(g.decide("no-such-id", false));
  EXPECT_EQ(g.decide("no-such-id", true).error(), expired);
  auto read = g.prepared("read_file", {{"path", "a.txt"}});
  ASSERT_TRUE(g.decide(read, true));
  EXPECT_TRUE(g.execute(read));
}

TEST(ToolGateway, RefusedPreparations) {
  Gateway g;
  const std::string unknown = "Unknown tool or invalid arguments.";
  // Tool names must match exactly: a changed case, a trailing space or a missing underscore is
  // refused like a name that does not exist.
  for (const std::string tool : {"Read_File", "READ_FILE", "read_file ", "readfile", "", "git_pull"}) {
    EXPECT_EQ(g.prepare(tool, {{"path", "a.txt"}}).error(), unknown) << tool;
  }
  // Arguments must be a JSON object. Every other kind of JSON value tried here, null included,
  // gets the same answer as an unknown tool.
  for (const json& args : {json::array(), json("x"), json(nullptr), json(7), json(true)}) {
    EXPECT_EQ(g.prepare("read_file", args).error(), unknown) << args.dump();
  }
  // A settings text that does not parse is set aside and the defaults hold.
  quorvane_test::exec_sql(*g.native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','{not json')");
  // The preparation also passes with an empty object, so a missing path is not a reason for
  // prepare to refuse.
  EXPECT_TRUE(g.prepare("read_file"));
  (*g.native->pending.lock())->clear();
  g.set_permission("ask");
  {
    // The inner block releases the root before the next preparation, which has to look at it.
    auto none = g.native->root.lock();
    **none = std::nullopt;
  }
  EXPECT_EQ(g.prepare("read_file", {{"path", "a.txt"}}).error(), "Open a workspace first.");
  // The table was cleared after the settings check, so zero shows that the refusal for want of a
  // workspace left no record behind.
  EXPECT_EQ((*g.native->pending.lock())->size(), 0u);
}

// Nothing is executed here, so every preparation stays pending: 2 times 10 in the first loop and 7
// times 5 in the second make 55. The gateway accepts 65, so an added permission or tool must fit
// in the remaining 10.
TEST(ToolGateway, ApprovalFailsClosedForPermissionsOtherThanAgentAndAutonomous) {
  Gateway g;
  const char* tools[] = {"write_file", "edit_file", "create_checkpoint", "git_branch", "git_commit"};
  for (const std::string permission : {"agent", "autonomous"}) {
    g.set_permission(permission);
    for (const char* tool : tools) EXPECT_EQ((*g.prepare(tool))["needsApproval"], false) << tool << " " << permission;
    // These five ask under both permissive settings, so no permission tried in this test lifts
    // their approval.
    for (const char* tool : {"execute_command", "run_tests", "delete_file", "git_checkout", "restore_checkpoint"}) {
      EXPECT_EQ((*g.prepare(tool))["needsApproval"], true) << tool << " " << permission;
    }
  }
  // Near misses in case, spacing or spelling must count as "ask" and not as the setting they
  // resemble.
  for (const std::string permission : {"ask", "Agent", "AUTONOMOUS", "agent ", "", "auto", "always"}) {
    g.set_permission(permission);
    for (const char* tool : tools) {
      auto pending = g.prepare(tool);
      ASSERT_TRUE(pending) << pending.error();
      EXPECT_EQ((*pending)["needsApproval"], true) << tool << " '" << permission << "'";
      EXPECT_EQ((*pending)["approved"], false) << tool << " '" << permission << "'";
    }
  }
}

TEST(ToolGateway, TheSixtySixthOperationWaitsForAFreeSlot) {
  Gateway g;
  std::vector<std::string> ids;
  // Nothing decides or executes these deletions, so all 65 records stay and fill the table.
  for (int i = 0; i < 65; ++i) ids.push_back(g.prepared("delete_file", {{"path", "a.txt"}}));
  // A tool that needs no approval still takes a slot, so a full table blocks reads too.
  EXPECT_EQ(g.prepare("read_file", {{"path", "a.txt"}}).error(), "Too many pending operations.");
  EXPECT_EQ((*g.native->pending.lock())->size(), 65u);

  // Executing frees a slot, even when the execution itself is refused.
  EXPECT_EQ(g.execute(ids[0]).error(), "User approval required.");
  // The refused execution brought the count from 65 to 64. This read takes it back to 65, which is
  // why the next preparation fails again.
  auto read = g.prepared("read_file", {{"path", "a.txt"}});
  EXPECT_EQ(g.prepare("read_file", {{"path", "a.txt"}}).error(), "Too many pending operations.");
  ASSERT_TRUE(g.execute(read));
  ASSERT_TRUE(g.prepare("read_file", {{"path", "a.txt"}}));
  EXPECT_EQ(g.prepare("read_file", {{"path", "a.txt"}}).error(), "Too many pending operations.");
  // So does denying.
  ASSERT_TRUE(g.decide(ids[1], false));
  ASSERT_TRUE(g.prepare("read_file", {{"path", "a.txt"}}));
  EXPECT_EQ(g.prepare("read_file", {{"path", "a.txt"}}).error(), "Too many pending operations.");
  // cancel_all forgets them all.
  ASSERT_TRUE(g.h.call("cancel_all"));
  EXPECT_EQ((*g.native->pending.lock())->size(), 0u);
  EXPECT_EQ(g.execute(ids[2]).error(), consumed);
}

// Covers both an operation that was ready to run and one still waiting for approval. Both folders
// are checked, so a write into either project would be noticed.
TEST(ToolGateway, AWorkspaceSwitchBetweenPrepareAndExecuteForgetsTheOperation) {
  Gateway g("agent");
  auto write = g.prepared("write_file", {{"path", "c.txt"}, {"content", "gamma"}});
  auto asked = g.prepared("delete_file", {{"path", "a.txt"}});
  const auto other = g.open("other");
  EXPECT_EQ(g.execute(write).error(), consumed);
  EXPECT_EQ(g.decide(asked, true).error(), expired);
  EXPECT_FALSE(fs::exists(g.root / "c.txt"));
  EXPECT_FALSE(fs::exists(other / "c.txt"));
}

// Covers the later gap, where the execution has already begun and is waiting for its turn when the
// project changes.
TEST(ToolGateway, AnApprovedWriteWaitingForTheFileToolLockNeverLandsInANewProject) {
  Gateway g("agent");
  auto write = g.prepared("write_file", {{"path", "c.txt"}, {"content", "gamma"}});
  std::optional<std::uint64_t> call;
  {
    // Holding the lock parks the execution at a known point. The loop below waits until it is
    // queued, so the switch cannot come too early; otherwise the answer would be the one for a
    // forgotten operation.
    quorvane_test::LockHolder holder(g.h.runtime, g.native->tool_lock);
    call = g.h.send("tool_execute", {{"id", write}});
    while (g.native->tool_lock.waiting() == 0) std::this_thread::yield();
    g.open("other");
    // Uses the same file name as the pending write, so a write landing in the new project would
    // overwrite this text.
    std::ofstream(g.dir / "other" / "c.txt") << "kept";
  }
  // Awaited after the block, because the execution cannot go on until the holder has released the
  // lock.
  auto answer = g.h.wait(*call);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Workspace changed. Prepare the operation again.");
  EXPECT_FALSE(fs::exists(g.root / "c.txt"));
  EXPECT_EQ(slurp(g.dir / "other" / "c.txt"), "kept");
}

TEST(ToolGateway, TwoRacingExecutionsOfOneIdRunItOnce) {
  Gateway g("agent");
  // Which request wins can differ from run to run, so the race is repeated with a new operation
  // each time.
  for (int round = 0; round < 20; ++round) {
    const std::string path = "race-" + std::to_string(round) + ".txt";
    auto id = g.prepared("create_checkpoint", {{"label", path}});
    const auto first = g.h.send("tool_execute", {{"id", id}});
    const auto second = g.h.send("tool_execute", {{"id", id}});
    auto a = g.h.wait(first);
    auto b = g.h.wait(second);
    // The two flags must differ, so both succeeding fails the test just as both failing does.
    ASSERT_NE(a.has_value(), b.has_value()) << round << " " << (a ? "" : a.error()) << (b ? "" : b.error());
    // Picks the loser: if the first call succeeded, the second one's error is read, and the other
    // way round.
    EXPECT_EQ((a ? b : a).error(), consumed);
  }
  auto list = g.h.call("checkpoints_list");
  ASSERT_TRUE(list) << list.error();
  // One checkpoint for each of the 20 rounds. A larger number would mean that a losing call had
  // still done its work.
  EXPECT_EQ(list->size(), 20u);
}

TEST(ToolGateway, CommandsReachTheRunnerAndGitToolsReachGit) {
  Gateway g;
  for (const char* tool : {"execute_command", "run_tests"}) {
    auto id = g.prepared(tool, {{"program", "sh"}, {"args", {"-c", "true"}}});
    ASSERT_TRUE(g.decide(id, true));
    // Preparation and approval both succeed for sh, so the allowlist is applied at execution and
    // this message shows that the call got that far.
    EXPECT_EQ(g.execute(id).error(),
              "Executable is not on the development allowlist. Use the terminal for manual shell work.");
  }
  // The workspace holds no repository.
  const std::string not_repository =
      "This folder is not a Git repository. Open or clone a repository to use source control. You can still edit "
      "files here.";
  auto status = g.prepared("git_status");
  auto answered = g.execute(status);
  ASSERT_TRUE(answered) << answered.error();
  // For status, a folder without a repository is a normal answer and not an error.
  EXPECT_EQ(*answered, (json{{"repository", false}, {"stdout", not_repository}}));
  // A push fails already at prepare, because its arguments are read from the repository at that
  // point.
  EXPECT_EQ(g.prepare("git_push", json::object(), "user").error(), not_repository);
}
