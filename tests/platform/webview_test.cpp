// The compositing choice of the web view: the GPU's only where there is one.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/webview.hpp"
#include "support/temp_dir.hpp"

namespace webview = quorvane_lib::platform::webview;

TEST(Webview, CompositesInHardwareOnlyWithARenderNode) {
  quorvane_test::TempDir dir;
  // No DRM folder at all (a container, a CI runner), then a display node
  // alone (no render node: nothing to composite on), then a render node.
  EXPECT_FALSE(webview::hardware_compositing(dir / "dri"));
  std::filesystem::create_directories(dir / "dri");
  std::ofstream(dir / "dri" / "card0") << "";
  EXPECT_FALSE(webview::hardware_compositing(dir / "dri"));
  std::ofstream(dir / "dri" / "renderD128") << "";
  EXPECT_TRUE(webview::hardware_compositing(dir / "dri"));
}
