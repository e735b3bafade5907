// Repository detection, the changed files, the readable diff and the
// repository state, on real repositories.

#include "git/repository.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "git/operation.hpp"
#include "git/push.hpp"
#include "support/dispatch_harness.hpp"
#include "support/git_repo.hpp"
#include "support/native_state.hpp"
#include "workspace/paths.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;
using quorvane_test::GitRepo;
using quorvane_test::GitWorkspace;
using quorvane_test::run_task;

namespace {

std::string numbered(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05zu.txt", i);
  return name;
}

void grant(quorvane_lib::state::Native& native, const fs::path& root, const std::string& remote) {
  quorvane_test::exec_sql(
      native, "INSERT OR REPLACE INTO kv(key,value) VALUES('" + git::grant_key(root) + "','" + remote + "')");
}

}  // namespace

TEST(GitRepositoryState, CommandAnswersTheThreeShapesInByteOrder) {
  // Through the command the page calls, with Git reading this process's
  // environment.
  GitWorkspace plain(false);
  plain.repo.adopt_environment();
  {
    quorvane_test::DispatchHarness h(plain.native);
    const auto id = h.send("git_repository_state");
    ASSERT_TRUE(h.wait(id));
    const auto raw = h.raw_messages().back();
    EXPECT_EQ(raw["value"].dump(),
              R"({"autoPush":false,"message":")" + std::string(git::not_repository_text) + R"(","repository":false})");
  }

  GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  ws.repo.write("a.txt", "b\n");
  quorvane_test::DispatchHarness h(ws.native);
  auto no_origin = h.call("git_repository_state");
  ASSERT_TRUE(no_origin) << no_origin.error();
  const std::string status = "## main\n M a.txt\n";
  EXPECT_EQ(*no_origin, (json{{"autoPush", false},
                              {"canPush", false},
                              {"files", {"a.txt"}},
                              {"message", git::no_origin_text},
                              {"repository", true},
                              {"status", status},
                              {"stdout", status}}));

  ws.repo.set_origin("git@github.com:owner/name.git");
  ws.repo.git({"switch", "-q", "-c", "quorvane/work"});
  const auto id = h.send("git_repository_state");
  ASSERT_TRUE(h.wait(id));
  const auto known = h.raw_messages().back()["value"];
  EXPECT_EQ(known.dump(), R"({"autoPush":false,"branch":"quorvane/work","canPush":true,"files":["a.txt"],)"
                          R"("remote":"https://github.com/owner/name.git","repository":true,)"
                          R"("status":"## quorvane/work\n M a.txt\n","stdout":"## quorvane/work\n M a.txt\n"})");
}

TEST(GitRepositoryState, SubfolderOfARepositoryIsNotARepository) {
  GitWorkspace ws;
  fs::create_directories(ws.repo.root / "sub");
  auto inside = run_task(git::is_repository(ws.repo.root / "sub", ws.repo.setting()));
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_FALSE(*inside);
  auto itself = run_task(git::is_repository(ws.repo.root, ws.repo.setting()));
  ASSERT_TRUE(itself);
  EXPECT_TRUE(*itself);
}

TEST(GitRepositoryState, GitFindingTheRepositoryItselfStillDecides) {
  // Owned by someone else, the repository is one Git refuses when it finds
  // it itself, while the runs pinned to it read it: the scan and the diff
  // that go beside the detection must not answer.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the repository to another owner needs the superuser";
  GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  ws.repo.write("a.txt", "b\n");
  ws.repo.adopt_environment();
  for (const auto& entry : fs::recursive_directory_iterator(ws.repo.root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown(ws.repo.root.c_str(), 65534, 65534), 0);

  quorvane_test::DispatchHarness h(ws.native);
  auto state = h.wait(h.send("git_repository_state"));
  ASSERT_FALSE(state) << state->dump();
  EXPECT_TRUE(state.error().starts_with("fatal: detected dubious ownership")) << state.error();

  const git::BotAccess bot_access;
  auto diff = run_task(git::operation(*ws.native, "git_diff", json::object(), bot_access, ws.repo.setting()));
  ASSERT_FALSE(diff) << diff->dump();
  EXPECT_EQ(diff.error(), state.error());
}

TEST(GitRepositoryState, ProtectedFilesAreNeverListedOrDiffed) {
  GitWorkspace ws;
  for (const char* name : {"app.txt", ".env", "conf/server.pem", "conf/app.txt"}) ws.repo.write(name, "old\n");
  ws.repo.commit_all("first");
  for (const char* name : {"app.txt", ".env", "conf/server.pem", "conf/app.txt"}) ws.repo.write(name, "new secret\n");
  ws.repo.write("new.txt", "new\n");
  ws.repo.write(".env.local", "KEY=1\n");
  fs::create_directories(ws.repo.root / "empty-folder");
  ws.repo.git({"add", "--", "conf/server.pem"});

  auto files = run_task(git::changed_files(ws.repo.root, ws.repo.setting()));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"app.txt", "conf/app.txt", "new.txt"}));

  auto diff = run_task(git::readable_diff(ws.repo.root, false, true, ws.repo.setting()));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("a/app.txt"), std::string::npos);
  EXPECT_NE(diff->find("a/conf/app.txt"), std::string::npos);
  EXPECT_EQ(diff->find(".env"), std::string::npos);
  EXPECT_EQ(diff->find("server.pem"), std::string::npos);
}

TEST(GitRepositoryState, DiffWithNoAdmissiblePathAnswersEmpty) {
  GitWorkspace ws;
  ws.repo.write(".env", "A=1\n");
  ws.repo.write("ok.txt", "ok\n");
  ws.repo.commit_all("first");
  ws.repo.write(".env", "A=2\n");
  auto diff = run_task(git::readable_diff(ws.repo.root, false, true, ws.repo.setting()));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*diff, "");
}

TEST(GitRepositoryState, DiffPathSelection) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 2001; ++i) many.push_back(numbered(i));
  const std::string long_path(99'999, 'p');
  const struct {
    const char* name;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    std::vector<std::string> expected;
  } cases[] = {
      {"folder holding a refused file is dropped, its other files kept",
       {"conf", "conf/app.txt", "config", "x"},
       {"conf/.env"},
       {"conf/app.txt", "config", "x"}},
      {"a refused path equal to an accepted one drops nothing", {"a"}, {"a"}, {"a"}},
      {"exactly 200,000 bytes", {long_path, long_path, "pp"}, {}, {long_path, long_path, "pp"}},
      {"the path crossing 200,000 bytes and all after it are left out",
       {long_path, long_path, "ppp", "q"},
       {},
       {long_path, long_path}},
  };
  for (const auto& c : cases) EXPECT_EQ(git::diff_paths(c.accepted, c.refused), c.expected) << c.name;
  const auto first = git::diff_paths(many, {});
  ASSERT_EQ(first.size(), 2000u);
  EXPECT_EQ(first.back(), numbered(1999));
}

TEST(GitRepositoryState, TwoThousandAndOneChangedFiles) {
  GitWorkspace ws;
  for (std::size_t i = 0; i < 2001; ++i) ws.repo.write(numbered(i), "old\n");
  ws.repo.commit_all("many");
  // Changed backwards, so the order is not the creation order; a mode
  // change is a short diff, so 2000 of them fit the text's limit.
  for (std::size_t i = 2001; i-- > 0;) {
    fs::permissions(ws.repo.root / numbered(i), fs::perms::owner_exec, fs::perm_options::add);
  }
  auto files = run_task(git::changed_files(ws.repo.root, ws.repo.setting()));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2000u);
  EXPECT_EQ(files->front(), numbered(0));
  EXPECT_EQ(files->back(), numbered(1999));
  auto diff = run_task(git::readable_diff(ws.repo.root, false, true, ws.repo.setting()));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("a/" + numbered(1999)), std::string::npos);
  EXPECT_EQ(diff->find("a/" + numbered(2000)), std::string::npos);
}

TEST(GitRepositoryState, DetachedHeadAndAGrantOnMain) {
  GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  ws.repo.set_origin("https://github.com/owner/name");
  grant(*ws.native, ws.repo.root, "https://github.com/owner/name.git");

  auto on_main = run_task(git::git_repository_state(*ws.native, ws.repo.setting()));
  ASSERT_TRUE(on_main) << on_main.error();
  EXPECT_EQ((*on_main)["branch"], "main");
  EXPECT_EQ((*on_main)["autoPush"], true);
  EXPECT_EQ((*on_main)["canPush"], false);

  ws.repo.git({"checkout", "-q", "--detach"});
  auto detached = run_task(git::git_repository_state(*ws.native, ws.repo.setting()));
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ((*detached)["branch"], "");
  EXPECT_EQ((*detached)["canPush"], false);
  EXPECT_EQ((*detached)["remote"], "https://github.com/owner/name.git");
}

TEST(GitRepositoryState, NoWorkspaceOpen) {
  quorvane_test::TempDir dir;
  auto native = quorvane_test::fresh_native(dir / "data");
  auto state = run_task(git::git_repository_state(*native));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Open a workspace first.");
}

namespace scan {

// The status text, the changed files and the diff read from one Git run
// each, held byte for byte against the same facts gathered the long way:
// `status --short --branch`, the two changed-file lists, and the path list
// followed by a diff of the chosen paths. Each row is a repository of its
// own.

// The diff as the long way makes it: the admitted paths, then their text.
std::string diff_by_steps(const GitRepo& repo, bool cached, bool head) {
  std::vector<std::string> base{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--submodule=short"};
  if (cached) base.emplace_back("--cached");
  if (head) base.emplace_back("HEAD");
  auto list = base;
  list.insert(list.end(), {"--name-only", "-z", "--"});
  auto listed = run_task(git::output(repo.root, list, nullptr, repo.setting()));
  EXPECT_TRUE(listed && listed->succeeded());
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  for (auto& piece : git::nul_separated(listed->out)) {
    (quorvane_lib::workspace::safe_path(repo.root, piece) ? accepted : refused).push_back(piece);
  }
  const auto selected = git::diff_paths(accepted, refused);
  if (selected.empty()) return "";
  auto text = base;
  text.emplace_back("--");
  text.insert(text.end(), selected.begin(), selected.end());
  auto answer = run_task(git::git(repo.root, text, repo.setting()));
  EXPECT_TRUE(answer) << answer.error();
  return answer ? (*answer)["stdout"].get<std::string>() : std::string();
}

// The body of git_diff the long way.
std::string tool_diff_by_steps(const GitRepo& repo) {
  const auto head = repo.try_git({"rev-parse", "--verify", "--quiet", "HEAD"});
  if (head.status == 0) return diff_by_steps(repo, false, true);
  return diff_by_steps(repo, true, false) + diff_by_steps(repo, false, false);
}

void commit(const GitRepo& repo, const std::string& message = "c") { repo.commit_all(message); }

struct Row {
  std::string name;
  std::function<void(const GitRepo&)> make;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> made{
      {"clean",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         commit(r);
       }},
      {"each kind of change",
       [](const GitRepo& r) {
         for (const auto* name : {"keep.txt", "mod.txt", "del.txt", "staged.txt", "gone.txt", "both.txt"}) {
           r.write(name, std::string(name) + "\n");
         }
         commit(r);
         r.write("mod.txt", "changed\n");
         fs::remove(r.root / "del.txt");
         r.write("staged.txt", "staged\n");
         r.write("added.txt", "new\n");
         r.git({"add", "staged.txt", "added.txt"});
         r.git({"rm", "-q", "gone.txt"});
         r.write("both.txt", "one\n");
         r.git({"add", "both.txt"});
         r.write("both.txt", "two\n");
       }},
      {"a staged rename",
       [](const GitRepo& r) {
         r.write("old name.txt", "the same lines\nof text\nto find\n");
         commit(r);
         r.git({"mv", "old name.txt", "new name.txt"});
       }},
      {"untracked files and folders",
       [](const GitRepo& r) {
         r.write("src/a.txt", "a\n");
         r.write(".gitignore", "*.log\nbuild/\n");
         commit(r);
         r.write("src/b.txt", "b\n");
         r.write("fresh/one.txt", "1\n");
         r.write("fresh/deeper/two.txt", "2\n");
         r.write("src/newdir/three.txt", "3\n");
         r.write("quiet/only.log", "ignored\n");
         r.write("build/out.o", "ignored\n");
         r.write("top.log", "ignored\n");
         fs::create_directories(r.root / "empty/inner");
       }},
      {"ignore rules inside and above untracked folders",
       [](const GitRepo& r) {
         r.write(".gitignore", "*.tmp\n!keep.tmp\n");
         r.write("src/.gitignore", "gen/\n");
         r.write("src/a.txt", "a\n");
         r.write("fresh", "a file that becomes a folder\n");
         commit(r);
         r.git({"config", "core.excludesFile", (r.root / ".git" / "user-ignores").native()});
         r.write(".git/user-ignores", "*.swp\n");
         r.write(".git/info/exclude", "secret-notes/\n");
         fs::remove(r.root / "fresh");
         r.write("fresh/one.txt", "1\n");
         r.write("fresh/scratch.tmp", "ignored\n");
         r.write("fresh/keep.tmp", "kept\n");
         r.write("fresh/edit.swp", "ignored\n");
         r.write("fresh/.gitignore", "*.out\n");
         r.write("fresh/run.out", "ignored\n");
         r.write("fresh/secret-notes/n.txt", "ignored\n");
         r.write("src/newdir/gen/x.c", "ignored\n");
         r.write("src/newdir/y.c", "y\n");
       }},
      {"a sparse work tree that leaves out an ignore file",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         r.write("sub/.gitignore", "*.log\n");
         r.write("sub/kept.txt", "k\n");
         commit(r);
         r.git({"sparse-checkout", "set", "--no-cone", "/*", "!/sub/.gitignore"});
         r.write("sub/fresh/a.log", "ignored by the rule in the index\n");
         r.write("sub/fresh/b.txt", "b\n");
       }},
      {"a conflicted file replaced by a folder",
       [](const GitRepo& r) {
         r.write("f", "base\n");
         commit(r);
         r.git({"switch", "-q", "-c", "side"});
         r.write("f", "side\n");
         commit(r);
         r.git({"switch", "-q", "main"});
         r.write("f", "main\n");
         commit(r);
         r.try_git({"merge", "-q", "side"});
         fs::remove(r.root / "f");
         r.write("f/one.txt", "1\n");
         r.write("f/d/two.txt", "2\n");
       }},
      {"a work tree no longer sparse",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         r.write("sub/kept.txt", "k\n");
         commit(r);
         r.git({"sparse-checkout", "set", "--no-cone", "/*", "!/sub/kept.txt"});
         r.git({"sparse-checkout", "disable"});
         r.write("sub/fresh/b.txt", "b\n");
       }},
      {"names Git quotes",
       [](const GitRepo& r) {
         r.write("plain.txt", "p\n");
         r.write("with space.txt", "s\n");
         r.write("quote\"d.txt", "q\n");
         r.write("tab\there.txt", "t\n");
         r.write("caf\xc3\xa9.txt", "c\n");
         r.write("back\\slash.txt", "b\n");
         commit(r);
         for (const auto* name :
              {"plain.txt", "with space.txt", "quote\"d.txt", "tab\there.txt", "caf\xc3\xa9.txt", "back\\slash.txt"}) {
           r.write(name, "changed\n");
         }
         r.write("new line\nname.txt", "n\n");
         r.write("dir with space/x.txt", "x\n");
         r.write("\xe6\x97\xa5\xe6\x9c\xac/y.txt", "y\n");
       }},
      {"names as written with quotePath off",
       [](const GitRepo& r) {
         r.git({"config", "core.quotePath", "false"});
         r.write("caf\xc3\xa9.txt", "c\n");
         commit(r);
         r.write("caf\xc3\xa9.txt", "changed\n");
         r.write("\xe6\x97\xa5 \xe6\x9c\xac.txt", "new\n");
       }},
      {"protected files",
       [](const GitRepo& r) {
         r.write(".env", "TOKEN=one\n");
         r.write("config/app.txt", "a\n");
         commit(r);
         r.write(".env", "TOKEN=two\n");
         r.write("config/app.txt", "b\n");
         r.write("config/server.pem", "-----BEGIN-----\n");
         r.write("keys/id.pem", "secret\n");
       }},
      {"a merge conflict",
       [](const GitRepo& r) {
         r.write("c.txt", "base\n");
         r.write("other.txt", "o\n");
         commit(r);
         r.git({"switch", "-q", "-c", "side"});
         r.write("c.txt", "side\n");
         commit(r);
         r.git({"switch", "-q", "main"});
         r.write("c.txt", "main\n");
         r.write("other.txt", "changed\n");
         r.git({"add", "other.txt"});
         r.git({"commit", "-q", "-m", "main side"});
         r.try_git({"merge", "-q", "side"});
       }},
      {"a detached head",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         commit(r);
         r.write("a.txt", "b\n");
         commit(r);
         r.git({"checkout", "-q", "--detach", "HEAD~1"});
         r.write("a.txt", "c\n");
       }},
      {"no commit yet",
       [](const GitRepo& r) {
         r.write("staged.txt", "s\n");
         r.git({"add", "staged.txt"});
         r.write("staged.txt", "s and more\n");
         r.write("loose.txt", "l\n");
       }},
      {"an upstream ahead and behind",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         commit(r);
         const auto twin = r.bare_twin();
         r.git({"remote", "add", "up", twin.native()});
         r.git({"fetch", "-q", "up"});
         r.git({"branch", "-q", "--set-upstream-to=up/main"});
         r.write("a.txt", "ahead\n");
         commit(r);
         r.git({"update-ref", "refs/remotes/up/other", "HEAD"});
       }},
      {"an upstream that is gone",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         commit(r);
         const auto twin = r.bare_twin();
         r.git({"remote", "add", "up", twin.native()});
         r.git({"fetch", "-q", "up"});
         r.git({"branch", "-q", "--set-upstream-to=up/main"});
         r.git({"update-ref", "-d", "refs/remotes/up/main"});
       }},
      {"untracked files hidden by the repository",
       [](const GitRepo& r) {
         r.git({"config", "status.showUntrackedFiles", "no"});
         r.write("a.txt", "a\n");
         commit(r);
         r.write("a.txt", "b\n");
         r.write("new/x.txt", "x\n");
       }},
      {"every untracked file shown by the repository",
       [](const GitRepo& r) {
         r.git({"config", "status.showUntrackedFiles", "all"});
         r.write("a.txt", "a\n");
         commit(r);
         r.write("new/x.txt", "x\n");
         r.write("new/deep/y.txt", "y\n");
       }},
      {"a mode change, a link for a file and a binary",
       [](const GitRepo& r) {
         r.write("run.sh", "#!/bin/sh\n");
         r.write("was-file.txt", "f\n");
         r.write("blob.bin", std::string("\0\1\2\3", 4));
         commit(r);
         fs::permissions(r.root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::remove(r.root / "was-file.txt");
         fs::create_symlink("run.sh", r.root / "was-file.txt");
         r.write("blob.bin", std::string("\0\1\2\4", 4));
       }},
      {"a repository inside the folder",
       [](const GitRepo& r) {
         r.write("a.txt", "a\n");
         commit(r);
         r.git({"init", "-q", "inner"});
         r.write("inner/x.txt", "x\n");
       }},
      {"past the limits",
       [](const GitRepo& r) {
         for (int i = 0; i < 2003; ++i) r.write("many/f" + std::to_string(10000 + i) + ".txt", "a\n");
         commit(r);
         for (int i = 0; i < 2003; ++i) r.write("many/f" + std::to_string(10000 + i) + ".txt", "b\n");
       }},
  };
  return made;
}

}  // namespace scan

TEST(GitRepositoryScan, StatusFilesAndDiffMatchTheLongWay) {
  for (const auto& row : scan::rows()) {
    SCOPED_TRACE(row.name);
    GitWorkspace ws;
    row.make(ws.repo);
    ws.repo.set_origin("https://github.com/owner/name.git");
    const auto setting = ws.repo.setting();

    auto status = run_task(git::git(ws.repo.root, {"status", "--short", "--branch"}, setting));
    ASSERT_TRUE(status) << status.error();
    auto files = run_task(git::changed_files(ws.repo.root, setting));
    ASSERT_TRUE(files) << files.error();

    auto state = run_task(git::git_repository_state(*ws.native, setting));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["status"].get<std::string>(), (*status)["stdout"].get<std::string>());
    EXPECT_EQ((*state)["stdout"], (*state)["status"]);
    EXPECT_EQ((*state)["files"].get<std::vector<std::string>>(), *files);
    auto branch = ws.repo.git({"branch", "--show-current"});
    if (branch.ends_with('\n')) branch.pop_back();
    EXPECT_EQ((*state)["branch"], branch);
    EXPECT_EQ((*state)["remote"], "https://github.com/owner/name.git");

    // Each row is read the short way, not by falling back to the long one.
    const auto head = ws.repo.try_git({"rev-parse", "--verify", "--quiet", "HEAD"}).status == 0;
    std::vector<std::string> whole{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--submodule=short"};
    whole.emplace_back(head ? "HEAD" : "--cached");
    whole.insert(whole.end(), {"--raw", "-z", "-p", "--"});
    EXPECT_TRUE(git::diff_parts(ws.repo.git(whole)));
    EXPECT_TRUE(git::read_status(ws.repo.git({"status", "--porcelain=v2", "--branch"})));

    auto diff = run_task(git::diff(*ws.native, ws.repo.root, setting));
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ((*diff)["stdout"].get<std::string>(), scan::tool_diff_by_steps(ws.repo));
  }
}

TEST(GitRepositoryScan, ReadsTheShortFormsOfTheBranchLine) {
  const struct {
    std::string porcelain;
    std::string line;
  } cases[] = {
      {"# branch.oid (initial)\n# branch.head main\n", "## No commits yet on main\n"},
      {"# branch.oid abc\n# branch.head (detached)\n", "## HEAD (no branch)\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +0 -0\n",
       "## main...origin/main\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -0\n",
       "## main...origin/main [ahead 2]\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +0 -3\n",
       "## main...origin/main [behind 3]\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +1 -4\n",
       "## main...origin/main [ahead 1, behind 4]\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +? -?\n",
       "## main...origin/main [different]\n"},
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n", "## main...origin/main [gone]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.porcelain);
    const auto scan = git::read_status(c.porcelain);
    ASSERT_TRUE(scan);
    EXPECT_EQ(git::short_status(*scan, true), c.line);
  }
  EXPECT_FALSE(git::read_status("1 .M N...\n"));
  EXPECT_FALSE(git::read_status("what is this\n"));
}

TEST(GitRepositoryScan, CutsTheDiffIntoOnePartPerPath) {
  using namespace std::string_literals;
  const std::string raw = ":100644 100644 a b M\0a.txt\0:100644 100644 c d M\0b c\0\0"s;
  const std::string patch = "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-diff --git x\n+y\n"
                            "diff --git a/b c b/b c\n@@ -1 +1 @@\n-z\n+w\n";
  const auto parts = git::diff_parts(raw + patch);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2U);
  EXPECT_EQ((*parts)[0].path, "a.txt");
  EXPECT_EQ((*parts)[0].text, "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-diff --git x\n+y\n");
  EXPECT_EQ((*parts)[1].path, "b c");
  EXPECT_EQ((*parts)[1].text, "diff --git a/b c b/b c\n@@ -1 +1 @@\n-z\n+w\n");
  EXPECT_TRUE(git::diff_parts("") && git::diff_parts("")->empty());
  // A file that became a link: a deletion and a creation, one path.
  const auto link =
      git::diff_parts(":100644 120000 a b T\0x\0\0"s + "diff --git a/x b/x\ndeleted file mode 100644\n-f\n"
                                                       "diff --git a/x b/x\nnew file mode 120000\n+y\n");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->size(), 1U);
  EXPECT_EQ((*link)[0].text,
            "diff --git a/x b/x\ndeleted file mode 100644\n-f\ndiff --git a/x b/x\nnew file mode 120000\n+y\n");
  // A record without its section, or a section too many, is no such output.
  EXPECT_FALSE(git::diff_parts(raw + "diff --git a/a.txt b/a.txt\n"));
  EXPECT_FALSE(git::diff_parts(raw + patch + "diff --git a/c b/c\n"));
}
