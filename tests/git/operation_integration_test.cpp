// The Git tools on real repositories: the dispatch, the diff before and
// after the first commit, the branch rule of branch, checkout and commit,
// and the commit of exactly the listed files.

#include "git/operation.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "workspace/paths.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;
using quorvane_lib::command::BotIdentity;
using quorvane_test::GitWorkspace;
using quorvane_test::run_task;

namespace {

using Answer = std::expected<json, std::string>;

// Calls git::operation directly, without the gateway, so no approval or pending entry is involved
// and the errors are the tools' own. Each test gets a new workspace.
class GitTools : public ::testing::Test {
 protected:
  GitWorkspace ws;
  // Stays empty until a test assigns bot(), which is how the tests meet the answer for an
  // unconnected GitHub.
  git::BotAccess bot_access;

  Answer tool(std::string_view name, const json& args = json::object()) {
    return run_task(git::operation(*ws.native, name, args, bot_access, ws.repo.setting()));
  }

  // Leaves exactly one commit, with a.txt holding "a\n", and a quorvane/ branch checked out. Later
  // checks of "1\n" from rev-list rely on that count.
  void on_feature_branch() {
    ws.repo.write("a.txt", "a\n");
    ws.repo.commit_all("first");
    ws.repo.git({"switch", "-q", "-c", "quorvane/work"});
  }

  // Gives the staged names one per line, or an empty string when the index matches HEAD.
  std::string staged() { return ws.repo.git({"diff", "--cached", "--name-only"}); }
};

// Runs meanwhile at the moment git_commit asks for the bot's identity, which lets a test change
// the workspace or the branch in the middle of a commit. A remote other than the expected origin
// is an error, so a success also shows that the right one was passed.
git::BotAccess bot(std::function<void()> meanwhile = {}) {
  return [meanwhile](quorvane_lib::state::Native&,
                     std::string_view remote) -> asio::awaitable<std::expected<BotIdentity, std::string>> {
    if (remote != "https://github.com/owner/name.git") co_return std::unexpected(std::string("wrong remote"));
    if (meanwhile) meanwhile();
    co_return BotIdentity{quorvane_lib::base::SecretString("ghs_installation"), "quorvane-app[bot]",
                          "1+quorvane-app[bot]@users.noreply.github.com"};
  };
}

}  // namespace

TEST_F(GitTools, OutsideARepository) {
  GitWorkspace plain(false);
  // tool() reads ws.native on each call, so exchanging it sends the calls below to the folder
  // without a repository.
  ws.native = plain.native;
  const json not_repository = {{"repository", false}, {"stdout", git::not_repository_text}};
  // The two reading tools treat a missing repository as a normal answer that the caller can show.
  for (const char* name : {"git_status", "git_diff"}) {
    auto answer = tool(name);
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(*answer, not_repository) << name;
  }
  // The tools that change something report the same text as an error. The unknown name gets it
  // too, so the repository is checked before the name is looked up.
  for (const char* name : {"git_branch", "git_commit", "git_checkout", "git_push", "git_frobnicate"}) {
    auto answer = tool(name, {{"name", "quorvane/x"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), git::not_repository_text) << name;
  }
}

TEST_F(GitTools, UnknownNameInARepository) {
  auto answer = tool("git_frobnicate");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unknown Git operation");
}

TEST_F(GitTools, DiffBeforeTheFirstCommitIsStagedThenUnstaged) {
  auto empty = tool("git_diff");
  ASSERT_TRUE(empty) << empty.error();
  // Compared as text, with the keys in sorted order, so an extra or missing field fails as well.
  EXPECT_EQ(empty->dump(), R"({"exitCode":0,"repository":true,"stdout":""})");

  ws.repo.write("staged.txt", "in the index\n");
  ws.repo.git({"add", "staged.txt"});
  // One file now has a staged and an unstaged change. Before the first commit there is no HEAD to
  // compare with, so the tool has to join two diffs, the index first and the folder after it.
  ws.repo.write("staged.txt", "in the index\nand in the tree\n");
  auto answer = tool("git_diff");
  ASSERT_TRUE(answer) << answer.error();
  const auto staged_diff = ws.repo.git({"diff", "--cached", "--", "staged.txt"});
  const auto unstaged_diff = ws.repo.git({"diff", "--", "staged.txt"});
  EXPECT_EQ((*answer)["stdout"], staged_diff + unstaged_diff);
}

TEST_F(GitTools, DiffAfterTheFirstCommitIsAgainstHead) {
  on_feature_branch();
  ws.repo.write("a.txt", "b\n");
  ws.repo.git({"add", "a.txt"});
  // HEAD holds a, the index b and the folder c. A diff against HEAD shows a replaced by c, and the
  // staged b does not appear.
  ws.repo.write("a.txt", "c\n");
  auto answer = tool("git_diff");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["stdout"], ws.repo.git({"diff", "HEAD"}));
}

TEST_F(GitTools, BranchAndCheckoutKeepToFeatureBranches) {
  on_feature_branch();
  // A name that is not a string counts as missing. The prefix alone, a dot in the name and a name
  // without the prefix break the tool's own rule, while the last entry passes it and gets Git's
  // error. None of them changes the repository, so the order is free.
  const struct {
    const char* tool;
    json args;
    const char* error;
  } refused[] = {
      {"git_branch", json::object(), "Missing branch name"},
      {"git_branch", {{"name", 7}}, "Missing branch name"},
      {"git_branch", {{"name", "quorvane/"}}, "Use a valid quorvane/ feature branch name."},
      {"git_branch", {{"name", "quorvane/a.b"}}, "Use a valid quorvane/ feature branch name."},
      {"git_branch", {{"name", "main2"}}, "Use a valid quorvane/ feature branch name."},
      {"git_checkout", json::object(), "Missing branch"},
      {"git_checkout", {{"name", "main"}}, "Switch only to quorvane/ feature branches."},
      {"git_branch", {{"name", "quorvane/work"}}, "fatal: a branch named 'quorvane/work' already exists"},
  };
  for (const auto& c : refused) {
    auto answer = tool(c.tool, c.args);
    ASSERT_FALSE(answer) << c.tool << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.tool << " " << c.args.dump();
  }
  // Digits, a hyphen, an underscore and a further slash are allowed after the prefix.
  auto created = tool("git_branch", {{"name", "quorvane/fix-2_b/c"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, (json{{"exitCode", 0}, {"stdout", ""}}));
  // git_branch also switches to the branch it creates, which is why the checkout below has
  // somewhere to return from.
  EXPECT_EQ(ws.repo.git({"branch", "--show-current"}), "quorvane/fix-2_b/c\n");
  auto switched = tool("git_checkout", {{"name", "quorvane/work"}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(ws.repo.git({"branch", "--show-current"}), "quorvane/work\n");
}

TEST_F(GitTools, CommitOnABranchOutsideThePrefixIsRefusedFirst) {
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  // The call has no arguments, yet the answer is about the branch: that rule is checked before the
  // message and the paths.
  auto answer = tool("git_commit");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Create a quorvane/ feature branch before committing AI edits.");
  // A detached HEAD has no branch name at all and is refused in the same way, even with complete
  // arguments.
  ws.repo.git({"checkout", "-q", "--detach"});
  answer = tool("git_commit", {{"message", "m"}, {"paths", {"a.txt"}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Create a quorvane/ feature branch before committing AI edits.");
}

TEST_F(GitTools, CommitArgumentsAreChecked) {
  on_feature_branch();
  fs::create_directories(ws.repo.root / "folder");
  ws.repo.write("folder/in.txt", "x");
  ws.repo.write(".env", "A=1\n");
  // The two strings with a NUL are built with an explicit length, as a plain literal would end at
  // the NUL: "a.txt" is 5 characters, the NUL 1 and ".env" 4, together 10. An empty message passes
  // the tool's checks and is refused by Git itself.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"paths", {"a.txt"}}}, "Missing commit message"},
      {{{"message", std::string(501, 'm')}, {"paths", {"a.txt"}}}, "Commit message too long"},
      {{{"message", std::string("a\0b", 3)}, {"paths", {"a.txt"}}}, std::string(git::commit_nul_text)},
      {{{"message", "m"}}, "List the exact files to commit"},
      {{{"message", "m"}, {"paths", "a.txt"}}, "List the exact files to commit"},
      {{{"message", "m"}, {"paths", json::array()}}, "No files selected"},
      {{{"message", "m"}, {"paths", {"a.txt", 3}}}, "Invalid path"},
      {{{"message", "m"}, {"paths", {"folder"}}}, "List the individual files to commit, not folders."},
      {{{"message", "m"}, {"paths", {".env"}}}, std::string(quorvane_lib::workspace::boundary_text)},
      {{{"message", "m"}, {"paths", {std::string("a.txt\0.env", 10)}}},
       std::string(quorvane_lib::workspace::boundary_text)},
      {{{"message", ""}, {"paths", {"a.txt"}}}, "Aborting commit due to empty commit message."},
  };
  // Gives a.txt a real change first, so no case can fail just because there is nothing to commit.
  ws.repo.write("a.txt", "changed\n");
  for (const auto& c : cases) {
    auto answer = tool("git_commit", c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  EXPECT_EQ(ws.repo.git({"rev-list", "--count", "HEAD"}), "1\n");
  // 500 characters are still accepted and 501 are not, so the limit is inclusive. The commit also
  // shows that the refused calls left the repository usable.
  auto longest = tool("git_commit", {{"message", std::string(500, 'm')}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(ws.repo.git({"log", "-1", "--format=%s"}), std::string(500, 'm') + "\n");
}

TEST_F(GitTools, CommitTakesOnlyTheListedFilesAndAnotherStagedFileStaysStaged) {
  on_feature_branch();
  // Committed first so that removing it later is a change Git can record; a listed path may name a
  // file that no longer exists.
  ws.repo.write("gone.txt", "x");
  ws.repo.commit_all("with gone");
  ws.repo.write("a.txt", "changed\n");
  ws.repo.write("other.txt", "staged elsewhere\n");
  ws.repo.git({"add", "other.txt"});
  fs::remove(ws.repo.root / "gone.txt");
  auto answer = tool("git_commit", {{"message", "the edit"}, {"paths", {"a.txt", "gone.txt"}}, {"asBot", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["exitCode"], 0);
  EXPECT_NE((*answer)["stdout"].get<std::string>().find("the edit"), std::string::npos);
  // The author is the repository's own user because asBot is false. The names below the blank line
  // are the full content of the commit, the deletion included.
  EXPECT_EQ(ws.repo.git({"show", "--name-only", "--format=%an", "HEAD"}), "Test Person\n\na.txt\ngone.txt\n");
  EXPECT_EQ(staged(), "other.txt\n");
}

TEST_F(GitTools, CommitAsTheBot) {
  on_feature_branch();
  ws.repo.write("a.txt", "changed\n");
  const json args = {{"message", "by the bot"}, {"paths", {"a.txt"}}, {"asBot", true}};

  // Both the origin and the bot access are missing here, and the answer names the origin, so that
  // is checked first.
  auto no_origin = tool("git_commit", args);
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(no_origin.error(), git::no_origin_text);

  ws.repo.set_origin("https://github.com/owner/name.git");
  auto no_bot = tool("git_commit", args);
  ASSERT_FALSE(no_bot);
  EXPECT_EQ(no_bot.error(), "Connect GitHub first.");

  bot_access = bot();
  auto answer = tool("git_commit", args);
  ASSERT_TRUE(answer) << answer.error();
  // Reads author and committer, since Git keeps them apart and both have to be the bot.
  EXPECT_EQ(ws.repo.git({"log", "-1", "--format=%an <%ae>|%cn"}),
            "quorvane-app[bot] <1+quorvane-app[bot]@users.noreply.github.com>|quorvane-app[bot]\n");
}

TEST_F(GitTools, CommitRechecksTheWorkspaceAndTheBranchBeforeStaging) {
  on_feature_branch();
  ws.repo.set_origin("https://github.com/owner/name.git");
  ws.repo.write("a.txt", "changed\n");
  const json args = {{"message", "m"}, {"paths", {"a.txt"}}, {"asBot", true}};

  quorvane_test::GitRepo elsewhere;
  // The workspace moves after the first checks have passed and before anything is staged, so just
  // a second check can notice it.
  bot_access = bot([&] { ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*ws.native, elsewhere.root)); });
  auto moved = tool("git_commit", args);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Workspace changed before the commit. Review the files again.");
  // Goes back to the first repository; otherwise the next commit would start in the other one.
  ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*ws.native, ws.repo.root));

  // The new branch also begins with quorvane/, so the refusal comes from the change of branch and
  // not from the prefix rule.
  bot_access = bot([&] { ws.repo.git({"switch", "-q", "-c", "quorvane/other"}); });
  auto switched = tool("git_commit", args);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "Branch changed before the commit. Review it again.");
  // Both refusals must come before staging: the index is still empty of changes, and the new
  // branch has just the first commit.
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(ws.repo.git({"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(GitTools, StatusIsTheRepositoryState) {
  on_feature_branch();
  auto answer = tool("git_status");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["repository"], true);
  // No origin was set, so the state carries that text as its message while the call itself
  // succeeds.
  EXPECT_EQ((*answer)["message"], git::no_origin_text);
}
