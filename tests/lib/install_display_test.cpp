// The program installed for the desktop (scripts/install, which `make
// install` and `make uninstall` run): the files where the desktop and the
// program look for them, a menu entry the desktop accepts, the installed
// program starting with its page helper and icon, and a removal that leaves
// nothing behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace x_windows = quorvane_test::x_windows;

constexpr const char* id = "org.quorvane.desktop";
const std::vector<unsigned> icon_sizes = {16, 24, 32, 48, 64, 128, 256, 512};

quorvane_test::Finished install(const quorvane_test::TempDir& stage, const std::optional<std::string>& prefix,
                                bool uninstall) {
  std::vector<std::string> argv = {"/bin/bash", std::string(QUORVANE_SOURCE_DIR) + "/scripts/install"};
  if (uninstall) {
    argv.push_back("--uninstall");
  } else {
    argv.push_back(QUORVANE_BINARY_DIR);
  }
  return quorvane_test::run_process(argv, {{"DESTDIR", stage.path().string()}, {"PREFIX", prefix}});
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A PNG's width and height from its header, or none when it is not one.
std::optional<std::pair<unsigned, unsigned>> png_size(const fs::path& path) {
  const std::string bytes = read_all(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
           (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           unsigned(static_cast<unsigned char>(bytes[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// The key = value lines of the entry's one group.
std::map<std::string, std::string> entry_keys(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(read_all(path));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// Whether a live process maps the file at `path` (the web process that
// loaded the page helper from there).
bool mapped_by_a_process(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + path)) return true;
  }
  return false;
}

std::vector<x_windows::TopWindow> shown_of(const std::string& instance) {
  std::vector<x_windows::TopWindow> found;
  for (auto& window : x_windows::top_windows())
    if (window.viewable && window.instance == instance) found.push_back(std::move(window));
  return found;
}

TEST(Install, LaysOutTheProgramForTheDesktopAndRemovesExactlyThat) {
  struct Case {
    const char* name;
    std::optional<std::string> prefix;  // none: the default
    std::string installed;              // the prefix the files land under
  };
  for (const Case& c : {Case{"the default prefix", std::nullopt, "/usr/local"},
                        Case{"a prefix of the caller's", "/opt/quorvane", "/opt/quorvane"}}) {
    SCOPED_TRACE(c.name);
    quorvane_test::TempDir stage;
    // A file of someone else's beside ours stays through the removal.
    fs::create_directories(stage / c.installed.substr(1) / "bin");
    std::ofstream(stage / c.installed.substr(1) / "bin" / "other-tool") << "#!/bin/sh\n";

    const auto installed = install(stage, c.prefix, false);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const fs::path root = stage / c.installed.substr(1);

    const auto exe = root / "bin" / "quorvane";
    ASSERT_TRUE(fs::is_regular_file(exe));
    EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(root / "lib/quorvane/web-extensions/libquorvane-page.so"));
    for (const unsigned size : icon_sizes) {
      const auto png = root / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                       (std::string(id) + ".png");
      EXPECT_EQ(png_size(png), std::pair(size, size)) << png;
    }

    const auto entry = root / "share/applications" / (std::string(id) + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(entry));
    const auto validated = quorvane_test::run_process({"/usr/bin/desktop-file-validate", entry.string()}, {});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out + validated.err, "");
    const auto keys = entry_keys(entry);
    EXPECT_EQ(keys.at("Name"), "Quorvane");
    EXPECT_EQ(keys.at("Icon"), id);
    // The installed path, without the staging folder.
    EXPECT_EQ(keys.at("Exec"), c.installed + "/bin/quorvane");
    EXPECT_EQ(keys.at("Categories"), "Development;IDE;");
    // The window's class, by which the task bar finds this entry.
    EXPECT_EQ(keys.at("StartupWMClass"), id);

    const auto removed = install(stage, c.prefix, true);
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(files_under(stage.path()), std::set<std::string>{c.installed.substr(1) + "/bin/other-tool"});
    EXPECT_FALSE(fs::exists(root / "lib/quorvane"));
  }
}

TEST(Install, RefusesAPrefixTheEntryCouldNotNameAndABuildWithoutItsFiles) {
  quorvane_test::TempDir stage;
  for (const std::string prefix : {"relative/prefix", "/opt/with space", "/opt/semi;colon"}) {
    SCOPED_TRACE(prefix);
    const auto refused = install(stage, prefix, false);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("PREFIX"), std::string::npos) << refused.err;
  }
  quorvane_test::TempDir empty_build;
  const auto refused = quorvane_test::run_process(
      {"/bin/bash", std::string(QUORVANE_SOURCE_DIR) + "/scripts/install", empty_build.path().string()},
      {{"DESTDIR", stage.path().string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("build first"), std::string::npos) << refused.err;
  EXPECT_TRUE(files_under(stage.path()).empty());
}

// The installed program, started as the menu entry starts it, finds its page
// helper in the installed layout (the web process maps it from there), and
// its window carries the program's class and the page build's icon.
TEST(Install, TheInstalledProgramFindsItsHelperAndShowsItsIcon) {
  quorvane_test::TempDir stage;
  const auto installed = install(stage, std::nullopt, false);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const fs::path root = stage / "usr/local";
  ASSERT_TRUE(shown_of(id).empty());

  // In a private session bus with a keyring of its own and a throw-away
  // HOME; no accessibility bridge, as the other tests of the program on a
  // display.
  auto finished = std::async(std::launch::async, [&] {
    return quorvane_test::run_process(
        {std::string(QUORVANE_SOURCE_DIR) + "/tests/support/with-keyring", (root / "bin/quorvane").string()},
        {{"NO_AT_BRIDGE", "1"}}, std::chrono::seconds(90));
  });
  const std::string helper = fs::canonical(root / "lib/quorvane/web-extensions/libquorvane-page.so").string();
  std::vector<x_windows::TopWindow> shown;
  bool helper_mapped = false;
  while ((shown.empty() || !helper_mapped) &&
         finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (shown.empty()) shown = shown_of(id);
    if (!helper_mapped) helper_mapped = mapped_by_a_process(helper);
  }
  if (shown.empty()) {
    const auto ended = finished.get();
    FAIL() << "no window appeared; the program ended with " << ended.status << ": " << ended.err;
  }
  EXPECT_TRUE(helper_mapped);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front().title, "Quorvane");
  // The 256-pixel icon the page serves as "/app-icon.png".
  EXPECT_NE(std::find(shown.front().icon_sizes.begin(), shown.front().icon_sizes.end(), 256ul),
            shown.front().icon_sizes.end());

  EXPECT_TRUE(x_windows::request_close(shown.front().id));
  const auto result = finished.get();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;

  const auto removed = install(stage, std::nullopt, true);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(files_under(stage.path()).empty());
}

}  // namespace
