// The source control panel in the real window: a repository on a task
// branch whose GitHub origin is a bare repository served over Git's smart
// HTTP by the loopback web host, with the GitHub service's fake handing out
// the installation token the bot pushes with. The user edits a file in the
// editor, sees it in Changes, allows the agent's pushes, then commits and
// pushes; the approvals are given in the page's own dialog.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/github_fakes.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string control_key = "\xEE\x80\x89";  // U+E009
const std::string end_key = "\xEE\x80\x90";      // U+E010

// True once a dialog's button `label` can be pressed.
std::string can_press(const std::string& label) {
  return R"js(
    return [...document.querySelectorAll("[role=dialog] button")].some(
        (b) => b.textContent.trim() === )js" +
         json(label).dump() + R"js( && !b.disabled);
  )js";
}

bool press(Session& session, const std::string& label) {
  if (!wait_for(session, can_press(label))) return false;
  return click_text(session, "[role=dialog] button", label);
}

// Allows every operation the page asks about until `done` holds; false when
// it does not within the time.
bool approve_until(Session& session, const std::string& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (session.execute(done) == true) return true;
    if (session.execute(can_press("Allow once")) == true) click_text(session, "[role=dialog] button", "Allow once");
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void snapshot(Session& session, const std::string& name) {
  session.execute_async(R"js(
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  )js");
  save_screenshot(session, name);
}

std::string shows_in(const std::string& selector, const std::string& text) {
  return "const e = document.querySelector(" + json(selector).dump() + "); return !!e && e.innerText.includes(" +
         json(text).dump() + ");";
}

}  // namespace

TEST(SourceControlE2E, AnEditIsReviewedGrantedCommittedAndPushedToTheTaskBranch) {
  quorvane_test::GitRepo repo;
  quorvane_test::GithubFakes github;
  quorvane_test::GitHostFake host(github.web, repo.dir / "served");
  const auto bare = host.add_repository("octo", "site");
  repo.write("notes.txt", "first line\n");
  repo.commit_all("first");
  repo.git({"push", "-q", bare.string(), "main"});
  repo.set_origin("https://github.com/octo/site.git");
  repo.git({"switch", "-q", "-c", "quorvane/task"});

  Workbench app(QUORVANE_TEST_APP);
  fs::create_directories(app.home());
  host.configure_home(app.home());
  remember_settings(app, {{"onboarding", true}, {"githubServiceUrl", github.service_url()}});
  remember_workspace(app, repo.root);
  app.serve(github.rest);
  app.serve(github.web);
  app.serve(github.service);
  SignedIn signed_in("ghu_user0token");
  ASSERT_TRUE(signed_in.stored) << "the session's keyring took no token";

  auto& session = app.open();
  session.set_window_size(1440, 940);

  // Edit the file in the editor and save it.
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector(\".tree-row[title='notes.txt']\");"));
  session.click(session.find(".tree-row[title='notes.txt']"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.monaco-editor textarea');"));
  session.click(session.find(".monaco-editor .view-lines"));
  session.send_keys(session.find(".monaco-editor textarea"), control_key + end_key + control_key + "second line");
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.dirty-dot');"));
  session.press_keys({control_key, "s"});
  ASSERT_TRUE(approve_until(session, "return !document.querySelector('.dirty-dot');"));
  EXPECT_EQ(repo.git({"diff", "--stat", "--", "notes.txt"}).empty(), false);

  // The change with its diff.
  ASSERT_TRUE(click_text(session, "[role=tab]", "Changes"));
  ASSERT_TRUE(wait_for(session, shows_in(".diff-view", "+second line")));
  snapshot(session, "source-control-changes.png");

  // The panel, then the agent's push grant for the remote it shows.
  ASSERT_TRUE(click_text(session, ".explorer-git button", "Source control"));
  ASSERT_TRUE(wait_for(session, shows_in("[role=dialog]", "https://github.com/octo/site.git")));
  ASSERT_TRUE(wait_for(session, shows_in("[role=dialog] pre", "notes.txt")));
  snapshot(session, "source-control-panel.png");
  ASSERT_TRUE(press(session, "Allow automatic pushes…"));
  ASSERT_TRUE(press(session, "Allow for this repository"));
  ASSERT_TRUE(wait_for(session, can_press("Revoke automatic pushes")));

  // Commit and push the listed files as the bot.
  const auto message = session.find("[role=dialog] input[placeholder='Describe the change']");
  session.send_keys(message, "Add the second line");
  ASSERT_TRUE(press(session, "Review changes & commit and push"));
  ASSERT_TRUE(wait_for(session, shows_in("[role=dialog] pre", "notes.txt")));
  snapshot(session, "source-control-review.png");
  ASSERT_TRUE(press(session, "Commit & push"));
  ASSERT_TRUE(approve_until(session, shows("Changes committed and pushed to GitHub."), 90s))
      << session.execute("return document.body.innerText;").dump();
  snapshot(session, "source-control-pushed.png");

  EXPECT_EQ(repo.git_in(bare, {"log", "-1", "--format=%s", "quorvane/task"}), "Add the second line\n");
  EXPECT_EQ(repo.git_in(bare, {"show", "quorvane/task:notes.txt"}), "first line\nsecond line");
  EXPECT_EQ(repo.git_in(bare, {"log", "-1", "--format=%an", "quorvane/task"}), "quorvane-fake[bot]\n");
  // Nothing reached the default branch.
  EXPECT_EQ(repo.git_in(bare, {"log", "-1", "--format=%s", "main"}), "first\n");
  EXPECT_GE(github.count(github.service, "POST", "/auth/installation-token"), 1u);
}
