// The hostile repositories of the native Git tests opened in the real
// window: the Changes tab reads the diff, the source control panel reads the
// repository state. No program of the repository runs, the victim
// repository stays as it was, and each shows what it should: the change as
// its bytes are, or the reason Git is refused there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/guard.hpp"
#include "support/hostile_git.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
namespace fs = std::filesystem;

std::string shows_in(const std::string& selector, const std::string& text) {
  return "const e = document.querySelector(" + json(selector).dump() + "); return !!e && e.innerText.includes(" +
         json(text).dump() + ");";
}

class HostileRepositoryWindow : public ::testing::TestWithParam<quorvane_test::HostileRepository> {};

}  // namespace

TEST_P(HostileRepositoryWindow, ShowsItsChangesAndStateWithoutRunningItsPrograms) {
  const auto& hostile = GetParam();
  quorvane_test::GitRepo repo;
  quorvane_test::HostileScene scene(repo);
  hostile.make(scene);
  const auto victim_before = scene.victim_state();

  Workbench app(QUORVANE_TEST_APP);
  fs::create_directories(app.home());
  remember_settings(app, {{"onboarding", true}});
  remember_workspace(app, repo.root);
  auto& session = app.open();
  session.set_window_size(1440, 940);
  const auto& refusal = hostile.expect.refusal;

  ASSERT_TRUE(wait_for(session, "return !!document.querySelector(\".tree-row[title='a.txt']\");"));
  ASSERT_TRUE(click_text(session, "[role=tab]", "Changes"));
  if (refusal) {
    EXPECT_TRUE(wait_for(session, shows_in(".diff-error", *refusal)))
        << session.execute("return document.body.innerText;").dump();
  } else {
    EXPECT_TRUE(wait_for(session, shows_in(".diff-view", "+b")))
        << session.execute("return document.body.innerText;").dump();
  }

  ASSERT_TRUE(click_text(session, ".explorer-git button", "Source control"));
  EXPECT_TRUE(wait_for(session, shows_in("[role=dialog] pre", refusal ? *refusal : std::string(" M a.txt"))))
      << session.execute("return document.body.innerText;").dump();

  EXPECT_FALSE(fs::exists(scene.sentinel)) << quorvane_test::file_text(scene.sentinel);
  EXPECT_EQ(scene.victim_state(), victim_before);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRepositoryWindow, ::testing::ValuesIn(quorvane_test::hostile_repositories()),
                         [](const auto& info) { return quorvane_test::test_name(info.param); });
