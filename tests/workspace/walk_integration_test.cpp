// The workspace walk on real trees: its order, depth, pruning, links,
// unreadable folders, the skip names of checkpoints and the code-search cap.

#include "workspace/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"
#include "workspace/paths.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;

namespace {

// The content is the file's own name, so a test can work out the expected size of whichever entry
// it gets.
void put(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << path.filename().native();
}

// Takes the walk by value and runs it to its end, keeping the order in which entries arrive.
std::vector<std::string> relatives(ws::Walk walk) {
  std::vector<std::string> out;
  for (const auto& entry : walk) out.push_back(entry.relative());
  return out;
}

// Depth first in the file system's own order, written the plain recursive
// way, with the same pruning rules.
void reference(const fs::path& folder, const std::string& prefix, int level, std::span<const std::string_view> skip,
               std::vector<std::string>& out) {
  // A folder that cannot be opened adds nothing, and its siblings are still visited.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Protection is judged on the bare name at each level, which is enough because a protected
    // folder is never entered.
    if (name == "." || name == ".." || ws::protected_path(name)) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Zeroed, so that if lstat fails the entry is neither a folder nor a file and drops out. lstat
    // does not follow links, so they drop out the same way.
    struct stat info {};
    ::lstat((folder / name).c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      // The root is level 0. With a depth of 24 the deepest folder read is level 23, and its files
      // have 24 path components.
      if (level + 1 < ws::walk_depth && std::find(skip.begin(), skip.end(), name) == skip.end()) {
        // Recursing on the spot, rather than after the loop, puts a folder's files where the
        // folder itself stands in the listing.
        reference(folder / name, rel, level + 1, skip, out);
      }
    } else if (S_ISREG(info.st_mode)) {
      out.push_back(rel);
    }
  }
  ::closedir(dir);
}

// The root is a subfolder of the temporary one, which leaves room beside it for things outside the
// workspace. It is made canonical so that joined paths compare without links in between.
struct Tree {
  quorvane_test::TempDir dir;
  fs::path root;
  Tree() {
    fs::create_directories(dir / "ws");
    root = fs::canonical(dir / "ws");
  }
};

}  // namespace

TEST(Walk, OrderPruningLinksAndSkipNames) {
  Tree t;
  for (const char* file :
       {"README.md", "src/main.rs", "src/lib/a.rs", "src/lib/b.rs", "src/.env", "src/key.pem",
        "node_modules/x/index.js", ".git/config", "dist/app.js", "Target/x", "venv/lib/site.py", ".venv/x.py",
        "__pycache__/m.pyc", "docs/venv.md", "docs/.cache", "a/b/c/d.txt", ".env.local", "notes/.ENV.prod"}) {
    put(t.root / file);
  }
  fs::create_directories(t.dir / "outside");
  put(t.dir / "outside/secret.txt");
  // The first link leads out of the workspace, the second would list src twice, and the third
  // points at a file. None of them, nor the pipe, may appear.
  fs::create_directory_symlink(t.dir / "outside", t.root / "out");
  fs::create_directory_symlink(t.root / "src", t.root / "src-link");
  fs::create_symlink(t.root / "README.md", t.root / "readme-link.md");
  ::mkfifo((t.root / "pipe").c_str(), 0600);

  const auto checkpoint = relatives(ws::walk(t.root, ws::checkpoint_skip_names));
  std::vector<std::string> expected;
  reference(t.root, "", 0, ws::checkpoint_skip_names, expected);
  // Compared unsorted: both sides read the same unchanged folders, so the file system's order must
  // match as well.
  EXPECT_EQ(checkpoint, expected);

  // The reference calls the same protected_path as the walk and would share its mistakes. The
  // written list is independent of it, and also shows that "Target" and ".ENV.prod" are pruned
  // despite their case.
  std::vector<std::string> sorted = checkpoint;
  std::sort(sorted.begin(), sorted.end());
  // "docs/.cache" is a file: skip names prune folders only.
  EXPECT_EQ(sorted, (std::vector<std::string>{"README.md", "a/b/c/d.txt", "docs/.cache", "docs/venv.md", "src/lib/a.rs",
                                              "src/lib/b.rs", "src/main.rs"}));

  // Code search enters the virtual environments and caches.
  auto search = relatives(ws::source_files(t.root));
  std::sort(search.begin(), search.end());
  EXPECT_EQ(search, (std::vector<std::string>{".venv/x.py", "README.md", "__pycache__/m.pyc", "a/b/c/d.txt",
                                              "docs/.cache", "docs/venv.md", "src/lib/a.rs", "src/lib/b.rs",
                                              "src/main.rs", "venv/lib/site.py"}));

  // Each entry carries the joined path and its metadata on demand.
  auto walk = ws::walk(t.root, {});
  auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), t.root / first->relative());
  auto info = first->metadata();
  ASSERT_TRUE(info) << info.error();
  // Which entry comes first is not fixed, so the size is derived from its name: 9 for README.md.
  EXPECT_EQ(info->size, fs::path(first->relative()).filename().native().size());
  EXPECT_TRUE(S_ISREG(info->mode));
}

TEST(Walk, StopsAtDepthTwentyFour) {
  Tree t;
  fs::path folder = t.root;
  for (int level = 1; level <= 30; ++level) {
    // The file is written before the folder goes one deeper, so fileN has N components: file1 lies
    // in the root and file24 in d23.
    put(folder / ("file" + std::to_string(level)));
    folder /= "d" + std::to_string(level);
  }
  std::vector<std::size_t> depths;
  for (const auto& entry : ws::walk(t.root, ws::checkpoint_skip_names)) {
    depths.push_back(ws::components(entry.relative()).size());
  }
  std::sort(depths.begin(), depths.end());
  // One file per level, so 24 entries reaching from 1 to 24 mean that file25 to file30 were cut
  // off.
  ASSERT_EQ(depths.size(), 24u);
  EXPECT_EQ(depths.front(), 1u);
  EXPECT_EQ(depths.back(), 24u);
  EXPECT_EQ(relatives(ws::source_files(t.root)).size(), 24u);
}

TEST(Walk, IsLazyAndCodeSearchStopsAtTenThousand) {
  Tree t;
  for (int f = 0; f < 12; ++f) {
    const fs::path folder = t.root / ("f" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 1000; ++i) std::ofstream(folder / std::to_string(i));
  }
  // The tree holds 12 × 1,000 files, more than the cap, which belongs to code search alone: the
  // plain walk returns them all.
  EXPECT_EQ(relatives(ws::source_files(t.root)).size(), ws::source_files_limit);
  EXPECT_EQ(relatives(ws::walk(t.root, {})).size(), 12'000u);

  // A caller that stops early leaves the rest unread; the walk can be
  // continued from where it stopped.
  auto walk = ws::walk(t.root, {});
  std::size_t taken = 0;
  for (const auto& entry : walk) {
    (void)entry;
    // Breaking here skips the loop's increment, so exactly five entries have been taken and 11,995
    // must remain.
    if (++taken == 5) break;
  }
  std::size_t rest = 0;
  while (walk.next()) ++rest;
  EXPECT_EQ(taken + rest, 12'000u);  // nothing is read ahead of the entry in hand
}

TEST(Walk, PassesOverWhatCannotBeReadAndAMissingRoot) {
  Tree t;
  put(t.root / "open/a.txt");
  put(t.root / "closed/b.txt");
  put(t.root / "z.txt");
  // Without any permission the owner cannot list the folder. The walk has to pass over it and
  // still return its siblings.
  fs::permissions(t.root / "closed", fs::perms::none);
  auto seen = relatives(ws::walk(t.root, {}));
  std::sort(seen.begin(), seen.end());
  if (::geteuid() == 0) {
    // The superuser reads every folder anyway.
    EXPECT_EQ(seen, (std::vector<std::string>{"closed/b.txt", "open/a.txt", "z.txt"}));
  } else {
    EXPECT_EQ(seen, (std::vector<std::string>{"open/a.txt", "z.txt"}));
  }
  // Given back before the removal below, which has to list and empty this folder too.
  fs::permissions(t.root / "closed", fs::perms::owner_all);

  fs::remove_all(t.root);
  // A missing root is an empty walk, not an error.
  EXPECT_TRUE(relatives(ws::walk(t.root, {})).empty());
}
