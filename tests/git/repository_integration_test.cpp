// Repository detection, the changed files, the readable diff and the
// repository state, on real repositories.

#include "git/repository.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "git/push.hpp"
#include "support/dispatch_harness.hpp"
#include "support/git_repo.hpp"
#include "support/native_state.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;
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
