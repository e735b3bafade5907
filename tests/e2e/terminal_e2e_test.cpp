// The terminal in the real window: a workspace restored from the data folder,
// the panel opened with its shortcut, a shell started from the empty state,
// and a command typed into the emulator whose output comes back on screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/native_state.hpp"
#include "support/workbench.hpp"

namespace {

using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;

}  // namespace

TEST(TerminalE2E, EchoHiInANewShell) {
  Workbench app(app_binary);
  const auto project = app.home() / "project";
  fs::create_directories(project);
  {
    // The last workspace, as a previous run would have left it.
    auto native = quorvane_test::fresh_native(app.data_dir());
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('workspace'," +
                                         sql_text(fs::canonical(project).string()) + ")");
  }
  auto& session = app.open();

  // The panel's shortcut: Control with the backquote key.
  session.execute(R"js(
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "`", code: "Backquote", ctrlKey: true, bubbles: true }));
    return true;
  )js");
  ASSERT_TRUE(wait_for(session, "return document.body.innerText.includes('A terminal, right where you need it.');"));
  ASSERT_TRUE(click_text(session, "button", "Start a shell"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.terminal-container .xterm-helper-textarea');"));
  // The shell's prompt shows before anything is typed.
  ASSERT_TRUE(wait_for(session, R"js(
    const rows = document.querySelector(".terminal-container .xterm-rows");
    return !!rows && rows.textContent.trim().length > 0;
  )js"));

  session.send_keys(session.find(".terminal-container .xterm-helper-textarea"), "echo hi\xEE\x80\x87");
  EXPECT_TRUE(wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")];
    return rows.some((row) => row.textContent.trim() === "hi");
  )js"))
      << session.execute("return document.querySelector('.terminal-container .xterm-rows')?.textContent ?? null;");
  EXPECT_TRUE(session.execute("return document.body.innerText.includes('Shell 1');") == true);
}
