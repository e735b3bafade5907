// The text-file layer on real files: size limits, revision hashes, UTF-8,
// permission bits, clean-up after failures, links swapped in after the path
// check, and the two read commands through the dispatcher.

#include "workspace/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_fixture.hpp"
#include "workspace/paths.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;

namespace {

using quorvane_test::get;
using quorvane_test::put;

// Uses lstat, so a link would show its own bits, not its target's. The mask 07777 drops the file
// type and keeps the permission bits with setuid, setgid and sticky. If lstat fails, the test is
// marked failed but goes on, and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Names in `folder` that begin like a write's temporary file.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  // Looks at direct children only, so an empty result says nothing about subfolders.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().native();
    // Matches the prefix alone, which is looser than the full temporary name, so a leftover with
    // an odd ending is still caught.
    if (name.starts_with(ws::temporary_prefix)) out.push_back(name);
  }
  return out;
}

// Keeps the workspace one level below the temporary folder, so a test can put files beside it in
// `dir` that are outside the workspace yet cleaned up with it. `dir` is declared first because the
// constructor body builds `root` from it.
struct Root {
  quorvane_test::TempDir dir;
  fs::path root;
  Root() {
    fs::create_directories(dir / "ws");
    // Canonical, so that links in the system's own temporary path are not part of the root the
    // tests pass in.
    root = fs::canonical(dir / "ws");
  }
};

// The link-swap tests run once with each value, because both ways of opening a path must refuse a
// swapped link with the same answer.
const std::vector<ws::Resolver> resolvers = {ws::Resolver::automatic, ws::Resolver::per_component};

}  // namespace

TEST(ReadFile, SizeLimitEmptyFileAndCallerPath) {
  Root r;
  // The limit is inclusive: a file of exactly `file_limit` bytes is read, and one byte more is
  // refused.
  put(r.root / "exact.txt", std::string(ws::file_limit, 'x'));
  put(r.root / "over.txt", std::string(ws::file_limit + 1, 'x'));
  put(r.root / "empty.txt", "");
  put(r.root / "src/a.ts", "export {}\n");

  auto exact = ws::read(r.root, "exact.txt");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->content.size(), ws::file_limit);
  EXPECT_EQ(ws::read(r.root, "over.txt").error(), ws::too_large_text);

  auto empty = ws::read(r.root, "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  // Written out rather than computed with `ws::hash`, so a change of the hash or of its lowercase
  // hex form fails here instead of agreeing with itself.
  EXPECT_EQ(empty->hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto dotted = ws::read(r.root, "./src/a.ts");
  ASSERT_TRUE(dotted);
  // The answer repeats the caller's spelling, with the leading "./", rather than a normalised
  // path.
  EXPECT_EQ(dotted->path, "./src/a.ts");
  EXPECT_EQ(ws::to_json(*dotted).dump(),
            json({{"content", "export {}\n"}, {"hash", ws::hash("export {}\n")}, {"path", "./src/a.ts"}}).dump());

  EXPECT_EQ(ws::read(r.root, "missing.txt").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(ws::read(r.root, "src").error(), "Is a directory (os error 21)");
  // An empty path means the root itself, which is a folder, hence the same answer as for "src".
  EXPECT_EQ(ws::read(r.root, "").error(), "Is a directory (os error 21)");
  // The trailing slash demands a folder, so a regular file behind it is refused instead of the
  // slash being dropped.
  EXPECT_EQ(ws::read(r.root, "src/a.ts/").error(), "Not a directory (os error 20)");
  // No `.env` was created here, so the refusal comes from the name and not from what is on disk.
  EXPECT_EQ(ws::read(r.root, ".env").error(), ws::boundary_text);
}

TEST(ReadFile, AFileThatGrowsAfterItsSizeWasTakenIsStillRefused) {
  Root r;
  // Starts exactly at the limit, so the size taken first passes and only the bytes added later can
  // cause the refusal.
  put(r.root / "growing.log", std::string(ws::file_limit, 'x'));
  ws::FileOptions options;
  options.before = [&](ws::FileStep step) {
    // The temporary stream is closed at the end of this statement, so the four extra bytes are in
    // the file before the read goes on.
    if (step == ws::FileStep::measured) std::ofstream(r.root / "growing.log", std::ios::app) << "more";
    return std::error_code();
  };
  EXPECT_EQ(ws::read(r.root, "growing.log", options).error(), ws::too_large_text);
}

TEST(TextFiles, InvalidUtf8IsNeitherReadNorOverwritten) {
  Root r;
  // 0xC3 opens a two-byte character, but 0x28 is no continuation byte. The three bytes of "ok\n"
  // come first, so the error is at index 3.
  const std::string bytes = "ok\n\xC3\x28 bad";
  put(r.root / "latin1.txt", bytes);
  EXPECT_EQ(ws::read(r.root, "latin1.txt").error(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(ws::write_file(r.root, "latin1.txt", "new", ws::hash(bytes)).error(),
            "invalid utf-8 sequence of 1 bytes from index 3");
  // For a valid file a missing hash would answer `stale_text`, as in RevisionRules; here the
  // encoding error wins.
  EXPECT_EQ(ws::write_file(r.root, "latin1.txt", "new", std::nullopt).error(),
            "invalid utf-8 sequence of 1 bytes from index 3");
  // 0xE2 opens a three-byte character and only two of its bytes are there, so the text counts as
  // incomplete rather than invalid.
  put(r.root / "cut.txt", "abc\xE2\x82");
  EXPECT_EQ(ws::read(r.root, "cut.txt").error(), "incomplete utf-8 byte sequence from index 3");
  EXPECT_EQ(ws::write_file(r.root, "cut.txt", "new", ws::hash("abc\xE2\x82")).error(),
            "incomplete utf-8 byte sequence from index 3");
  EXPECT_EQ(get(r.root / "latin1.txt"), bytes);
  EXPECT_EQ(get(r.root / "cut.txt"), "abc\xE2\x82");
  EXPECT_TRUE(leftovers(r.root).empty());
}

// A write states what it expects to find: no hash means the file must not exist yet, and a hash
// means it must exist with exactly that content. Every refused write must leave the disk as it
// was.
TEST(WriteFile, RevisionRules) {
  Root r;
  auto created = ws::write_file(r.root, "new/deep/file.txt", "hello", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->bytes, 5u);
  EXPECT_EQ(created->hash, ws::hash("hello"));
  EXPECT_EQ(created->path, "new/deep/file.txt");
  EXPECT_EQ(get(r.root / "new/deep/file.txt"), "hello");

  // A hash for a file that is not there is not taken as a request to create it.
  EXPECT_EQ(ws::write_file(r.root, "gone.txt", "x", ws::hash("")).error(), ws::gone_text);
  EXPECT_FALSE(fs::exists(r.root / "gone.txt"));
  EXPECT_EQ(ws::write_file(r.root, "new/deep/file.txt", "x", std::nullopt).error(), ws::stale_text);
  EXPECT_EQ(ws::write_file(r.root, "new/deep/file.txt", "x", ws::hash("other")).error(), ws::stale_text);
  // Hashes are compared as exact text, so the right digest in upper case is still stale.
  std::string upper = ws::hash("hello");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ws::write_file(r.root, "new/deep/file.txt", "x", upper).error(), ws::stale_text);
  EXPECT_EQ(get(r.root / "new/deep/file.txt"), "hello");

  auto read = ws::read(r.root, "new/deep/file.txt");
  auto replaced = ws::write_file(r.root, "./new/deep/file.txt", "world \xF0\x9F\x8C\x8D", read->hash);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->path, "./new/deep/file.txt");
  // Counts bytes, not characters: "world " is 6 and the emoji is 4, which makes 10.
  EXPECT_EQ(replaced->bytes, 10u);
  // The returned hash equals what a fresh read gives, so a caller can chain writes without reading
  // in between.
  EXPECT_EQ(replaced->hash, ws::read(r.root, "new/deep/file.txt")->hash);
  EXPECT_EQ(ws::to_json(*replaced).dump(),
            json({{"bytes", 10}, {"hash", replaced->hash}, {"path", "./new/deep/file.txt"}}).dump());

  // The size is checked before the path.
  EXPECT_EQ(ws::write_file(r.root, ".env", std::string(ws::file_limit + 1, 'x'), std::nullopt).error(),
            ws::too_large_text);
  EXPECT_EQ(ws::write_file(r.root, ".env", "x", std::nullopt).error(), ws::boundary_text);
  auto exact = ws::write_file(r.root, "exact.txt", std::string(ws::file_limit, 'y'), std::nullopt);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(r.root / "exact.txt"), ws::file_limit);
  EXPECT_EQ(ws::write_file(r.root, "", "x", std::nullopt).error(), "Is a directory (os error 21)");
  // No folder of that name exists; the trailing slash alone makes the target a folder.
  EXPECT_EQ(ws::write_file(r.root, "folder/", "x", std::nullopt).error(), "Is a directory (os error 21)");
  EXPECT_TRUE(leftovers(r.root).empty());
}

TEST(WriteFile, ALargeExistingFileIsHashedInBlocks) {
  Root r;
  // Two-byte characters over 2.5 MB: many block ends fall inside one.
  std::string big;
  while (big.size() < 2'500'001) big += "\xC3\xA9";
  // The loop adds two bytes at a time and stops at 2,500,002, so this makes 2,500,003 bytes.
  big += "x";
  put(r.root / "big.txt", big);
  // The limit binds reads and new content, not the old file: one too large to read can still be
  // replaced by a caller who knows its hash.
  EXPECT_EQ(ws::read(r.root, "big.txt").error(), ws::too_large_text);
  EXPECT_EQ(ws::write_file(r.root, "big.txt", "small", ws::hash(big + "!")).error(), ws::stale_text);
  auto replaced = ws::write_file(r.root, "big.txt", "small", ws::hash(big));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(get(r.root / "big.txt"), "small");
}

TEST(WriteFile, PermissionBits) {
  Root r;
  put(r.root / "run.sh", "#!/bin/sh\n");
  // An unusual mode, so that a default such as 0644 or 0755 on the replacement could not pass for
  // the preserved one.
  fs::permissions(r.root / "run.sh", static_cast<fs::perms>(0751));
  ASSERT_TRUE(ws::write_file(r.root, "run.sh", "#!/bin/sh\necho\n", ws::hash("#!/bin/sh\n")));
  EXPECT_EQ(mode_of(r.root / "run.sh"), 0751u);

  // The umask belongs to the whole process, so it is put back right after the write, before an
  // assertion can leave the test.
  const mode_t old = ::umask(027);
  auto created = ws::write_file(r.root, "fresh/new.txt", "n", std::nullopt);
  ::umask(old);
  ASSERT_TRUE(created) << created.error();
  // 0666 without the bits of 027 is 0640; for the folder below, 0777 without them is 0750.
  EXPECT_EQ(mode_of(r.root / "fresh/new.txt"), 0640u);
  EXPECT_EQ(mode_of(r.root / "fresh"), 0750u);
}

TEST(WriteFile, NoTemporaryFileOutlivesAFailedStep) {
  Root r;
  put(r.root / "keep.txt", "old");
  for (const ws::FileStep failing : {ws::FileStep::write, ws::FileStep::permissions, ws::FileStep::sync,
                                     ws::FileStep::rename, ws::FileStep::create_temporary}) {
    ws::FileOptions options;
    std::vector<ws::FileStep> seen;
    // The hook runs before a step, and an error it returns stands in for a failure of that step.
    // Recording the steps shows how far the write got.
    options.before = [&](ws::FileStep step) {
      seen.push_back(step);
      return step == failing ? std::error_code(ENOSPC, std::generic_category()) : std::error_code();
    };
    auto failed = ws::write_file(r.root, "keep.txt", "new", ws::hash("old"), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    // The failing step must be the last one announced: after a failed sync, for example, no rename
    // may follow.
    EXPECT_EQ(seen.back(), failing);
    EXPECT_EQ(get(r.root / "keep.txt"), "old");
    EXPECT_TRUE(leftovers(r.root).empty()) << static_cast<int>(failing);
  }
  // A new file's folders stay; the file itself is not created.
  ws::FileOptions options;
  options.before = [](ws::FileStep step) {
    return step == ws::FileStep::rename ? std::error_code(EIO, std::generic_category()) : std::error_code();
  };
  EXPECT_EQ(ws::write_file(r.root, "made/here.txt", "x", std::nullopt, options).error(),
            "Input/output error (os error 5)");
  EXPECT_TRUE(fs::is_directory(r.root / "made"));
  EXPECT_TRUE(fs::is_empty(r.root / "made"));
}

// Once the rename is done the new text is in place. An error here would leave the caller with the
// old hash, and its next write would be refused as stale.
TEST(WriteFile, AFolderSyncFailureAfterTheRenameStillAnswersTheNewRevision) {
  Root r;
  put(r.root / "keep.txt", "old");
  ws::FileOptions options;
  options.before = [](ws::FileStep step) {
    return step == ws::FileStep::sync_folder ? std::error_code(EIO, std::generic_category()) : std::error_code();
  };
  auto written = ws::write_file(r.root, "keep.txt", "new", ws::hash("old"), options);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->hash, ws::hash("new"));
  EXPECT_EQ(get(r.root / "keep.txt"), "new");
  EXPECT_TRUE(leftovers(r.root).empty());
}

TEST(RemoveFile, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  // Each resolver gets a fresh tree, because the swap leaves the old one changed.
  for (const ws::Resolver resolver : resolvers) {
    SCOPED_TRACE(resolver == ws::Resolver::automatic ? "openat2" : "per component");
    Root r;
    put(r.dir / "outside/target.txt", "outside");
    put(r.root / "sub/target.txt", "inside");
    ws::FileOptions options;
    options.resolver = resolver;
    options.before = [&](ws::FileStep step) {
      // This step comes after the path check and before the folder is opened, the gap in which
      // another process could swap it. The outside folder holds a file of the same name, so
      // following the link would delete it.
      if (step == ws::FileStep::open_folder) {
        fs::rename(r.root / "sub", r.dir / "moved");
        fs::create_directory_symlink(r.dir / "outside", r.root / "sub");
      }
      return std::error_code();
    };
    auto removed = ws::remove_file(r.root, "sub/target.txt", options);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), ws::symlink_text);
    EXPECT_EQ(get(r.dir / "outside/target.txt"), "outside");
  }
}

TEST(WriteFile, ALinkSwappedInAfterTheCheckCannotRedirectIt) {
  for (const ws::Resolver resolver : resolvers) {
    SCOPED_TRACE(resolver == ws::Resolver::automatic ? "openat2" : "per component");
    Root r;
    fs::create_directories(r.dir / "outside");
    put(r.dir / "outside/target.txt", "outside");
    put(r.root / "sub/target.txt", "inside");
    put(r.root / "plain.txt", "plain");

    // A folder on the way becomes a link to the outside.
    const auto swap_folder = [&](const std::string& folder) {
      // `folder` is captured by value because the hook outlives this call's parameter; `r` lives
      // to the end of the round, so a reference is enough.
      return ws::FileOptions{resolver, [&r, folder](ws::FileStep step) {
                               if (step == ws::FileStep::open_folder) {
                                 fs::rename(r.root / folder, r.root / (folder + ".old"));
                                 fs::create_directory_symlink(r.dir / "outside", r.root / folder);
                               }
                               return std::error_code();
                             }};
    };
    put(r.root / "sub2/other.txt", "");
    // The outside file holds other text, so following the link would end in a stale hash.
    // Expecting `symlink_text` shows that the link itself was refused.
    EXPECT_EQ(ws::write_file(r.root, "sub/target.txt", "evil", ws::hash("inside"), swap_folder("sub")).error(),
              ws::symlink_text);
    EXPECT_EQ(ws::write_file(r.root, "sub2/created.txt", "evil", std::nullopt, swap_folder("sub2")).error(),
              ws::symlink_text);
    EXPECT_EQ(get(r.dir / "outside/target.txt"), "outside");
    EXPECT_FALSE(fs::exists(r.dir / "outside/created.txt"));

    // The file itself becomes a link to an outside file with the same text.
    put(r.dir / "outside/plain.txt", "plain");
    // With equal text the hash check would pass on the outside file, so only the refusal of links
    // can stop this write.
    ws::FileOptions file_swap{resolver, [&](ws::FileStep step) {
                                if (step == ws::FileStep::open_folder) {
                                  fs::remove(r.root / "plain.txt");
                                  fs::create_symlink(r.dir / "outside/plain.txt", r.root / "plain.txt");
                                }
                                return std::error_code();
                              }};
    EXPECT_EQ(ws::write_file(r.root, "plain.txt", "evil", ws::hash("plain"), file_swap).error(), ws::symlink_text);
    EXPECT_EQ(get(r.dir / "outside/plain.txt"), "plain");
    // The link must also survive: a rename over it would have replaced it with a regular file.
    EXPECT_TRUE(fs::is_symlink(r.root / "plain.txt"));

    // A folder to be created turns out to be a link made in between.
    ws::FileOptions new_folder{resolver, [&](ws::FileStep step) {
                                 if (step == ws::FileStep::open_folder) {
                                   // `fresh` did not exist when the path was checked, so the write
                                   // sets out to create it and finds the name taken. A link there
                                   // must not be accepted as the folder.
                                   fs::create_directory_symlink(r.dir / "outside", r.root / "fresh");
                                 }
                                 return std::error_code();
                               }};
    EXPECT_EQ(ws::write_file(r.root, "fresh/x.txt", "evil", std::nullopt, new_folder).error(), ws::symlink_text);
    EXPECT_FALSE(fs::exists(r.dir / "outside/x.txt"));
    EXPECT_TRUE(leftovers(r.dir / "outside").empty());

    // Without a swap both ways write normally.
    ws::FileOptions plain{resolver, {}};
    ASSERT_TRUE(ws::write_file(r.root, "a/b/c.txt", "c", std::nullopt, plain));
    EXPECT_EQ(ws::read(r.root, "a/b/c.txt", plain)->content, "c");
    // The one entry is the folder "b"; the listing does not descend to c.txt.
    EXPECT_EQ(ws::list_folder(r.root, "a", plain)->size(), 1u);
  }
}

TEST(ListFolder, OrderProtectedNamesLinksAndTheEntryLimit) {
  Root r;
  put(r.root / "b.txt", "");
  put(r.root / "A.txt", "");
  fs::create_directories(r.root / "src");
  fs::create_directories(r.root / "Zeta");
  fs::create_directories(r.root / "node_modules");
  put(r.root / ".env", "");
  put(r.root / "web/.dev.vars", "");
  put(r.root / "web/app.ts", "");
  fs::create_symlink(r.root / "b.txt", r.root / "link.txt");
  put(r.root / "src/main.rs", "");
  put(r.root / "src/na\\me.txt", "");
  put(r.root / "src/x\\.env", "");

  auto entries = ws::list_folder(r.root, "");
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Folders come before files, and each group is in byte order, so capitals precede small letters:
  // "Zeta" before "src". The protected names and the link are left out without an error.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "src", "web", "A.txt", "b.txt"}));
  EXPECT_EQ(ws::to_json(*entries)[0].dump(), R"({"directory":true,"name":"Zeta","path":"Zeta"})");

  // Unlike a read, a listing does not repeat the caller's spelling: the paths below start with
  // "src/", not "./src/".
  auto sub = ws::list_folder(r.root, "./src/");
  ASSERT_TRUE(sub) << sub.error();
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& e : *sub) paths.emplace_back(e.name, e.path);
  // A backslash in a name is written as "/" in the path, and a name that
  // thereby ends in a protected component is dropped.
  EXPECT_EQ(paths, (std::vector<std::pair<std::string, std::string>>{{"main.rs", "src/main.rs"},
                                                                     {"na\\me.txt", "src/na/me.txt"}}));

  // A lone 0xE9 is not valid UTF-8. The listing shows the replacement character U+FFFD (EF BF BD)
  // in its place, so the entry can be put into JSON, but its path no longer spells the name on
  // disk.
  put(r.root / "latin/caf\xE9.txt", "");
  auto latin = ws::list_folder(r.root, "latin");
  ASSERT_TRUE(latin) << latin.error();
  ASSERT_EQ(latin->size(), 1u);
  EXPECT_EQ((*latin)[0].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ((*latin)[0].path, "latin/caf\xEF\xBF\xBD.txt");

  EXPECT_EQ(ws::list_folder(r.root, "b.txt").error(), "Not a directory (os error 20)");
  EXPECT_EQ(ws::list_folder(r.root, "nothing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(ws::list_folder(r.root, "node_modules").error(), ws::boundary_text);

  fs::create_directories(r.root / "many");
  // Must stay above `listing_limit`, or the cut is not tested. A longer folder is cut to the limit
  // and is not an error.
  for (int i = 0; i < 600; ++i) put(r.root / "many" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(ws::list_folder(r.root, "many")->size(), ws::listing_limit);
}

TEST(ReadCommands, ThroughTheDispatcher) {
  Root r;
  put(r.root / "src/a.ts", "let a = 1;\n");
  put(r.root / "b.txt", "");
  fs::create_directories(r.root / "Zeta");
  // The data folder lies beside the workspace, so nothing stored there can show up in the listing
  // at the end.
  auto native = quorvane_test::fresh_native(r.dir / "data");
  quorvane_test::DispatchHarness h(native);

  // Both commands are tried before `set_workspace`, so they must answer with this message rather
  // than fall back to some default folder.
  EXPECT_EQ(h.call("file_read", {{"path", "src/a.ts"}}).error(), "Open a workspace first.");
  EXPECT_EQ(h.call("directory_list", {{"path", ""}}).error(), "Open a workspace first.");

  ASSERT_TRUE(ws::set_workspace(*native, r.root));
  auto file = h.call("file_read", {{"path", "./src/a.ts"}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, json({{"content", "let a = 1;\n"}, {"hash", ws::hash("let a = 1;\n")}, {"path", "./src/a.ts"}}));
  EXPECT_EQ(h.call("file_read", {{"path", "../x"}}).error(), ws::boundary_text);

  auto listing = h.call("directory_list", {{"path", "."}});
  ASSERT_TRUE(listing) << listing.error();
  // "." lists the root just as "" does, with no "./" in the paths. Key order does not matter in
  // this comparison, but the order of the entries does.
  EXPECT_EQ(*listing, json::parse(R"([{"directory":true,"name":"Zeta","path":"Zeta"},
                                      {"directory":true,"name":"src","path":"src"},
                                      {"directory":false,"name":"b.txt","path":"b.txt"}])"));
}
