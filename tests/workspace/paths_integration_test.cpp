// The path check on a real tree with links inside, outside and dangling, a
// removed root, and a generated property test: no path it accepts leads
// outside the root or through a link.

#include "workspace/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;

namespace {

// root/src/a.txt, root/file.txt, root/docs -> src (inside), root/out ->
// the outside folder, root/old.txt -> a missing file, root/src/up -> root's
// parent, root/src/self -> ../file.txt.
struct Tree {
  quorvane_test::TempDir dir;
  fs::path root;
  fs::path outside;

  Tree() {
    fs::create_directories(dir / "ws/src");
    fs::create_directories(dir / "outside");
    root = fs::canonical(dir / "ws");
    outside = fs::canonical(dir / "outside");
    std::ofstream(root / "src/a.txt") << "a";
    std::ofstream(root / "file.txt") << "f";
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_directory_symlink(root / "src", root / "docs");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(root / "missing.txt", root / "old.txt");
    fs::create_directory_symlink("../..", root / "src/up");
    fs::create_symlink("../file.txt", root / "src/self");
  }
};

}  // namespace

TEST(SafePath, CasesOnARealTree) {
  Tree t;
  struct Case {
    std::string path;
    std::optional<std::string_view> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {".", std::nullopt},
      {"src/a.txt", std::nullopt},
      {"./src//a.txt", std::nullopt},
      {"new/folder/file.txt", std::nullopt},
      {"file.txt/below", std::nullopt},  // the file system answers later
      {"docs/readme.md", ws::symlink_text},
      {"docs", ws::symlink_text},
      {"src/self", ws::symlink_text},
      {"old.txt", ws::symlink_text},
      {"old.txt/x", ws::symlink_text},
      {"out", ws::escape_text},
      {"out/secret.txt", ws::escape_text},
      {"out/new/file.txt", ws::escape_text},
      {"src/up/outside/secret.txt", ws::escape_text},
      {"a/../b", ws::boundary_text},
      {"/etc/hosts", ws::boundary_text},
      {"src\\main.rs", ws::boundary_text},
      {"node_modules/x/index.js", ws::boundary_text},
  };
  for (const auto& c : cases) {
    auto checked = ws::safe_path(t.root, c.path);
    if (!c.error) {
      ASSERT_TRUE(checked) << c.path << ": " << checked.error();
      EXPECT_EQ(checked->native(), (t.root / c.path).native()) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), *c.error) << c.path;
    }
  }
  // The joined text is the caller's, not normalised.
  EXPECT_EQ(ws::safe_path(t.root, "")->native(), t.root.native() + "/");
  EXPECT_EQ(ws::safe_path(t.root, ".")->native(), t.root.native() + "/.");
  EXPECT_EQ(ws::safe_path(t.root, "./src//a.txt")->native(), t.root.native() + "/./src//a.txt");
}

TEST(SafePath, RemovedRootRefusesEveryPath) {
  Tree t;
  fs::remove_all(t.root);
  for (const std::string path : {"", ".", "a.txt", "src/a.txt", "new/x"}) {
    auto checked = ws::safe_path(t.root, path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), ws::escape_text) << path;
  }
}

namespace {

// Whether `path` (absolute, under root) passes through a link or leaves the
// root, judged by the file system itself.
std::string violation(const fs::path& root, const fs::path& path) {
  // Walk the components below the root with lstat; the deepest one that
  // exists must resolve inside the root, and none may be a link.
  std::string step = root.native();
  const std::string rest = path.native().substr(root.native().size());
  fs::path deepest = root;
  for (const auto& c : ws::components(rest)) {
    if (c.kind == ws::Component::Kind::parent) return "parent component";
    if (c.kind != ws::Component::Kind::name) continue;
    step += "/";
    step += c.text;
    struct stat info {};
    if (::lstat(step.c_str(), &info) != 0) break;
    if (S_ISLNK(info.st_mode)) return "link at " + step;
    deepest = step;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(deepest, ec);
  if (ec) return "cannot resolve " + deepest.native();
  if (!ws::within(root, real)) return "outside: " + real.native();
  return "";
}

}  // namespace

TEST(SafePath, NoGeneratedPathItAcceptsLeavesTheRoot) {
  Tree t;
  fs::create_directories(t.root / "src/deep/er");
  std::ofstream(t.root / "src/deep/er/b.txt") << "b";
  fs::create_directory_symlink(t.root / "src/deep", t.root / "src/deep/er/loop");

  const std::vector<std::string> pieces = {
      "src",
      "a.txt",
      "docs",
      "out",
      "old.txt",
      "up",
      "self",
      "deep",
      "er",
      "loop",
      "b.txt",
      "new",
      "file.txt",
      "..",
      ".",
      "",
      "...",
      ".git",
      ".GIT",
      "node_modules",
      ".env",
      ".env.local",
      "x.pem",
      "server.\xE2\x84\xAA"
      "EY",
      ".\xE2\x84\xAA"
      "ey",
      "target",
      "Dist",
      "a\\b",
      std::string("n\0l", 3),
      "\xff",
      "\xC3\xA9",
      "secret.txt",
      "outside",
      "ws",
      "..a",
      "a..",
  };
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 6);
  std::uniform_int_distribution<int> coin(0, 9);

  std::size_t accepted = 0;
  for (int i = 0; i < 100'000; ++i) {
    std::string path;
    if (coin(random) == 0) path = "/";
    if (coin(random) == 0) path += "./";
    const int n = length(random);
    for (int k = 0; k < n; ++k) {
      if (k > 0) path += coin(random) == 0 ? "//" : "/";
      path += pieces[pick(random)];
    }
    if (coin(random) == 0) path += "/";
    auto checked = ws::safe_path(t.root, path);
    if (!checked) continue;
    ++accepted;
    ASSERT_FALSE(ws::protected_path(path)) << path;
    ASSERT_EQ(path.find('\0'), std::string::npos);
    ASSERT_EQ(path.find('\\'), std::string::npos);
    const std::string why = violation(t.root, *checked);
    ASSERT_EQ(why, "") << path;
  }
  // The generator reaches both sides of the rule.
  EXPECT_GT(accepted, 5'000u);
  EXPECT_LT(accepted, 90'000u);
}
