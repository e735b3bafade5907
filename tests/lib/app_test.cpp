// The product executable as a whole, where no display is needed.

#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(AppStart, WithoutADisplayEndsWith101AndTheStartMessage) {
  quorvane_test::TempDir home;
  const auto finished = quorvane_test::run_process({std::string(QUORVANE_BINARY_DIR) + "/quorvane"},
                                                   {{"DISPLAY", std::nullopt},
                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                    {"HOME", home.path().string()},
                                                    {"XDG_DATA_HOME", (home / "data").string()}});
  ASSERT_FALSE(finished.timed_out);
  EXPECT_EQ(finished.status, 101);
  EXPECT_NE(finished.err.find("Quorvane could not start: "), std::string::npos) << finished.err;
  // Nothing was set up: the data folder was never made.
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

}  // namespace
