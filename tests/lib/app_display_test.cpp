// The product executable as a whole, on a display.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/x_windows.hpp"

namespace {

namespace x_windows = quorvane_test::x_windows;

constexpr const char* failure_title = "Quorvane could not start";

std::vector<x_windows::TopWindow> shown_with_title(const std::string& title) {
  std::vector<x_windows::TopWindow> found;
  for (auto& window : x_windows::top_windows())
    if (window.viewable && window.title == title) found.push_back(std::move(window));
  return found;
}

// A setup step that fails once the window is open shows its message in a
// dialog and ends with 101 when the dialog is closed; the same line goes to
// standard error.
TEST(AppStart, ASetupFailureIsShownInADialogThenEndsWith101) {
  struct Case {
    const char* name;
    std::function<void(const quorvane_test::TempDir&)> spoil;
    std::function<void(const quorvane_test::TempDir&)> check;
  };
  const std::vector<Case> cases = {
      {"a file in the way of the data folder",
       [](const quorvane_test::TempDir& home) {
         std::filesystem::create_directories(home / "data");
         std::ofstream(home / "data" / "org.quorvane.desktop") << "in the way";
       },
       [](const quorvane_test::TempDir& home) {
         EXPECT_TRUE(std::filesystem::is_regular_file(home / "data" / "org.quorvane.desktop"));
       }},
      {"a damaged database",
       [](const quorvane_test::TempDir& home) {
         std::filesystem::create_directories(home / "data" / "org.quorvane.desktop");
         std::ofstream(home / "data" / "org.quorvane.desktop" / "quorvane.sqlite3")
             << std::string(8192, '\x5a') << "not a database";
       },
       [](const quorvane_test::TempDir&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shown_with_title(failure_title).empty());
    quorvane_test::TempDir home;
    c.spoil(home);
    // A private session bus: without one, GTK's helpers would launch a bus
    // daemon of their own that outlives the test. No accessibility bridge:
    // its registry, started on that bus, would talk on standard output.
    auto start = [&home] {
      return std::async(std::launch::async, [&home] {
        return quorvane_test::run_process(
            {"/usr/bin/dbus-run-session", "--", std::string(QUORVANE_BINARY_DIR) + "/quorvane"},
            {{"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"NO_AT_BRIDGE", "1"}},
            std::chrono::seconds(60));
      });
    };
    // The dialog waits for the person; close it as they would.
    auto wait_for_dialog = [](std::future<quorvane_test::Finished>& finished) {
      std::vector<x_windows::TopWindow> dialog;
      while (dialog.empty() && finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        dialog = shown_with_title(failure_title);
      return dialog;
    };
    auto finished = start();
    const auto dialog = wait_for_dialog(finished);
    if (dialog.empty()) {
      const auto ended = finished.get();
      FAIL() << "no dialog appeared; the program ended with " << ended.status << ": " << ended.err;
    }
    ASSERT_EQ(dialog.size(), 1u);
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the process ended with its dialog open";
    EXPECT_TRUE(x_windows::request_close(dialog.front().id));

    const auto result = finished.get();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 101);
    const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
    const auto at = result.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << result.err;
    // The cause's own words follow, on the same line.
    const auto end = result.err.find('\n', at);
    EXPECT_GT(end, at + prefix.size() + 1) << result.err;
    // Nothing of the program's own on standard output. The services the
    // private bus starts share it and announce themselves there: the
    // accessibility registry the web view's process may start, and the
    // keyring daemon (its variables for a shell to set).
    std::string out;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (line == "SpiRegistry daemon is running with well-known name - org.a11y.atspi.Registry") continue;
      if (line.starts_with("GNOME_KEYRING_CONTROL=") || line.starts_with("SSH_AUTH_SOCK=")) continue;
      out += line + "\n";
    }
    EXPECT_EQ(out, "");
    c.check(home);
  }
}

}  // namespace
