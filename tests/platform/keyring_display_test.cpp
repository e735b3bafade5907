// The keyring on a desktop without a session bus: the product executable's
// credential self-test with a display set, where GLib would launch a bus of
// its own.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "credentials/secret.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// dbus-launch writes the address and process id of a bus it launched for a
// display under ~/.dbus/session-bus; ends those processes and answers how
// many files there were.
int end_launched_buses(const fs::path& home) {
  const fs::path folder = home / ".dbus" / "session-bus";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return 0;
  int found = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    ++found;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("DBUS_SESSION_BUS_PID=")) continue;
      const long pid = std::strtol(line.c_str() + 21, nullptr, 10);
      if (pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
  return found;
}

TEST(KeyringWithoutABus, LaunchesNoBusOfItsOwnAndFailsTheKeychainCheck) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on a display (xvfb-run)";
  quorvane_test::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const auto finished =
      quorvane_test::run_process({std::string(QUORVANE_BINARY_DIR) + "/quorvane", "--credential-self-test=keychain"},
                                 {{"HOME", home.path().string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                                 std::chrono::seconds(40));
  const int launched = end_launched_buses(home.path());
  EXPECT_EQ(launched, 0) << "a session bus was launched for the display";
  ASSERT_FALSE(finished.timed_out);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, quorvane_lib::credentials::storage_error({}) + "\n");
}

}  // namespace
