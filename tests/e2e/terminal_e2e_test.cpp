// The terminal in the real window: a workspace restored from the data folder,
// the panel opened with its shortcut, a shell started from the empty state,
// a command typed into the emulator whose output comes back on screen, and a
// flood of output shown to its end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/workbench.hpp"

namespace {

using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;

// A window whose workspace is a fresh folder, with one shell started.
quorvane_test::webdriver::Session& window_with_shell(Workbench& app) {
  const auto project = app.home() / "project";
  fs::create_directories(project);
  remember_workspace(app, project);
  auto& session = app.open();
  EXPECT_TRUE(start_shell(session));
  return session;
}

}  // namespace

TEST(TerminalE2E, EchoHiInANewShell) {
  Workbench app(app_binary);
  auto& session = window_with_shell(app);
  type_line(session, "echo hi");
  EXPECT_TRUE(wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")];
    return rows.some((row) => row.textContent.trim() === "hi");
  )js"))
      << session.execute("return document.querySelector('.terminal-container .xterm-rows')?.textContent ?? null;");
  EXPECT_TRUE(session.execute("return document.body.innerText.includes('Shell 1');") == true);
}

// Past what the emulator holds back before it throws writes away (50 MB
// waiting): the shell is held at the emulator's pace instead, and the end
// arrives with everything before it that the emulator could still show.
// One flood is a single line the emulator wraps at each row's end, which
// reaches the page whole; the other is 25 million short lines, a scroll of
// the screen for each, of which the shell sends only what does not scroll
// past unseen while the page is behind.
struct Flood {
  const char* name;
  const char* command;
  double characters;  // at least this many reach the page
};

class TerminalFloodE2E : public ::testing::TestWithParam<Flood> {};

TEST_P(TerminalFloodE2E, IsShownToItsEndWithNothingItCouldShowLost) {
  Workbench app(app_binary);
  auto& session = window_with_shell(app);
  // What reaches the page's receiving end for the terminal, and every error
  // the page raises meanwhile.
  session.execute(R"js(
    const flood = { characters: 0, errors: [] };
    window.addEventListener("error", (e) => flood.errors.push(String(e.message)));
    const page = window.__QUORVANE_IPC__;
    window.__QUORVANE_IPC__ = {
      deliver(m) {
        if (m && m.kind === "event" && m.event === "terminal-output") flood.characters += m.payload.data.length;
        page.deliver(m);
      },
    };
    window.__qvFlood = flood;
    return true;
  )js");
  type_line(session, std::string(GetParam().command) + "; echo; echo flood-\"\"end");
  const bool ended = wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")];
    return rows.some((row) => row.textContent.trim() === "flood-end");
  )js",
                              300);
  const auto flood = session.execute("return window.__qvFlood;");
  ASSERT_TRUE(ended) << flood.dump();
  EXPECT_EQ(flood["errors"], nlohmann::json::array()) << flood.dump();
  EXPECT_GE(flood["characters"].get<double>(), GetParam().characters) << flood.dump();
  // The screen above the end marker shows the flood's last lines (and the
  // echo's empty one after short lines): nothing of them was cut.
  EXPECT_TRUE(session.execute(R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")].map((r) => r.textContent.trim());
    const end = rows.indexOf("flood-end");
    const above = rows.slice(Math.max(end - 4, 0), end);
    return end >= 4 && above.every((row) => /^y*$/.test(row)) && above.filter((row) => row !== "").length >= 3;
  )js") == true)
      << session.execute("return document.querySelector('.terminal-container .xterm-rows')?.textContent ?? null;");
  // The shell answers at once afterwards.
  type_line(session, "echo after-\"\"flood");
  EXPECT_TRUE(wait_for(session, R"js(
    const rows = [...document.querySelectorAll(".terminal-container .xterm-rows > div")];
    return rows.some((row) => row.textContent.trim() === "after-flood");
  )js"));
}

INSTANTIATE_TEST_SUITE_P(Floods, TerminalFloodE2E,
                         ::testing::Values(Flood{"OneWrappedLine", "head -c 60000000 /dev/zero | tr '\\0' y",
                                                 60'000'000.0},
                                           Flood{"ShortLines", "yes | head -c 50000000", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });
