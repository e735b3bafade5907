// The product executable as a whole, on a display.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(AppStart, ADataFolderThatCannotBeMadeEndsWith101AndTheSetupMessage) {
  quorvane_test::TempDir home;
  std::filesystem::create_directories(home / "data");
  std::ofstream(home / "data" / "org.quorvane.desktop") << "in the way";
  // A private session bus: without one, GTK's helpers would launch a bus
  // daemon of their own that outlives the test.
  const auto finished = quorvane_test::run_process(
      {"/usr/bin/dbus-run-session", "--", std::string(QUORVANE_BINARY_DIR) + "/quorvane"},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_CONFIG_HOME", (home / "config").string()},
       {"XDG_CACHE_HOME", (home / "cache").string()}});
  ASSERT_FALSE(finished.timed_out);
  EXPECT_EQ(finished.status, 101);
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  const auto at = finished.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << finished.err;
  // The file system's own words follow, on the same line.
  const auto end = finished.err.find('\n', at);
  EXPECT_GT(end, at + prefix.size() + 1) << finished.err;
  EXPECT_EQ(finished.out, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "data" / "org.quorvane.desktop"));
}

}  // namespace
