// The last project folder across two starts of the real window: reopened
// while it is the folder itself; replaced by a link to the home folder (which
// holds the app's own data), the window starts without a workspace and says
// why once.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

const std::string not_reopened = "The last project folder could not be reopened.";

// The root the shell answers to workspace_current, asked beside the page
// (through the recorder; a call without a generation belongs to no page).
nlohmann::json current_root(Session& session) {
  EXPECT_EQ(session.execute(install_recorder), true);
  const auto answer = session.execute_async(R"js(
    const done = arguments[0];
    const test = window.__qvTest;
    const id = ++test.nextId;
    test.waiters.set(id, (m) => done(m));
    window.webkit.messageHandlers.quorvane.postMessage(
        JSON.stringify({ id, cmd: "workspace_current", args: {} }));
  )js");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["value"];
}

}  // namespace

TEST(WorkspaceRestoreE2E, AProjectFolderReplacedByALinkToHomeIsNotReopened) {
  TempDir home;
  const fs::path project = home / "project";
  fs::create_directories(project);
  const std::string stored = fs::canonical(project).string();
  const fs::path data_dir = home / ".local/share/org.quorvane.desktop";
  {
    auto native = quorvane_test::fresh_native(data_dir);
    quorvane_test::exec_sql(*native,
                            "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," + sql_text(stored) + ")");
  }
  Driver driver(home.path());
  {
    auto first = driver.start(QUORVANE_TEST_APP);
    ASSERT_TRUE(wait_for(*first, "return document.readyState === 'complete';"));
    ASSERT_TRUE(enter_workbench(*first));
    EXPECT_EQ(current_root(*first), stored);
    EXPECT_FALSE(wait_for(*first, shows(not_reopened), 1));
    first->close_window_and_wait();
  }

  fs::remove_all(project);
  fs::create_directory_symlink(home.path(), project);

  auto second = driver.start(QUORVANE_TEST_APP);
  ASSERT_TRUE(wait_for(*second, "return document.readyState === 'complete';"));
  ASSERT_TRUE(enter_workbench(*second));
  EXPECT_TRUE(wait_for(*second, shows(not_reopened)));
  save_screenshot(*second, "workspace-not-reopened.png");
  // No workspace: the shell answers null, and the stored row is kept.
  EXPECT_EQ(current_root(*second), nullptr);
  second->close_window_and_wait();
  auto native = quorvane_test::fresh_native(data_dir);
  auto db = native->db.lock();
  auto row = quorvane_lib::state::query_text(**db, "SELECT value FROM kv WHERE key='workspace'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, stored);
}
