// The data folder of a first start, end to end: under a fresh HOME the real
// window's start leaves the data folder, the database and the web view's
// stores readable by their owner only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::wait_for;

const std::string app_binary = QUORVANE_TEST_APP;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;  // never a mode asked for
  return st.st_mode & 0777;
}

TEST(PrivateDataE2E, AFreshHomeGetsAPrivateDataFolder) {
  TempDir home;
  Driver driver(home.path());
  auto session = driver.start(app_binary);
  ASSERT_TRUE(wait_for(*session, "return document.readyState === 'complete';"));
  // The database exists once the setup step has run, which is before the
  // first command is answered.
  const auto answered = session->execute_async(R"js(
    const done = arguments[0];
    window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ id: 1e9, cmd: "workspace_current", args: {} }))
      .then((refusal) => done(refusal === null), () => done(false));
  )js");
  ASSERT_EQ(answered, true);
  // Something kept by the page, so the stores have content.
  session->execute("localStorage.setItem('qv-probe', 'x'); return true;");

  const fs::path data = home.path() / ".local/share/org.quorvane.desktop";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "quorvane.sqlite3"), 0600u);
  const fs::path store = data / "webview";
  ASSERT_TRUE(fs::is_directory(store));
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "data"), 0700u);
  EXPECT_EQ(mode_of(store / "cache"), 0700u);
  // What WebKit keeps inside has the default modes; the closed stores are
  // what keep it from others.
  session->end();
}

TEST(PrivateDataE2E, StoresLeftOpenByAnEarlierStartAreClosedAgain) {
  TempDir home;
  const fs::path store = home.path() / ".local/share/org.quorvane.desktop/webview";
  for (const auto& dir : {store / "data", store / "cache"}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
  }
  fs::permissions(store, fs::perms(0755));
  Driver driver(home.path());
  auto session = driver.start(app_binary);
  ASSERT_TRUE(wait_for(*session, "return document.readyState === 'complete';"));
  for (const auto& dir : {store, store / "data", store / "cache"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  session->end();
}

}  // namespace
