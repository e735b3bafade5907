// The file tools through the entry the gateway calls, on real files: the
// order of checks and checkpoints in edit, write and delete, the listing
// limit, code search and the project files.

#include "workspace/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_fixture.hpp"
#include "workspace/files.hpp"
#include "workspace/root.hpp"
#include "workspace/search.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;

namespace {

using quorvane_test::get;
using quorvane_test::put;

// Reads the stored checkpoints straight from the database, past the tools. Tests compare the whole
// list, so both a missing and an extra checkpoint fail them.
struct Workspace : quorvane_test::ToolWorkspace {
  Workspace() : ToolWorkspace(5'000) {}

  // Labels of the stored checkpoints, oldest first.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    // The guard is declared before the statement, so the statement is destroyed first and runs
    // wholly under the lock. The lock ends when the labels are returned.
    auto db = native->db.lock();
    // Rows with an equal time have no fixed order among themselves. The lists compared below
    // repeat a single label, so such ties cannot change a result.
    auto stmt = (**db).prepare("SELECT label FROM checkpoints ORDER BY time");
    while (*stmt->step()) out.push_back(*stmt->column_text(0));
    return out;
  }
};

using Labels = std::vector<std::string>;

}  // namespace

// Tool names are matched with their exact case. A path of the wrong type, and arguments that are
// an array instead of an object, get the same error as an absent path.
TEST(FileTool, NamesAndArguments) {
  Workspace w;
  EXPECT_EQ(w.tool("Read_file", {{"path", "a"}}).error(), ws::unsupported_tool_text);
  EXPECT_EQ(w.tool("git_status").error(), ws::unsupported_tool_text);
  EXPECT_EQ(w.tool("read_file").error(), "Missing string: path");
  EXPECT_EQ(w.tool("read_file", {{"path", 3}}).error(), "Missing string: path");
  EXPECT_EQ(w.tool("read_file", json::array()).error(), "Missing string: path");

  put(w.root / "a.txt", "hello\n");
  // The path comes back as the caller wrote it, with its leading "./". The whole object is
  // compared, so an added key fails here too.
  EXPECT_EQ(*w.tool("read_file", {{"path", "./a.txt"}}),
            json({{"content", "hello\n"}, {"hash", ws::hash("hello\n")}, {"path", "./a.txt"}}));
}

TEST(EditFile, OccurrencesCheckpointsAndRevisions) {
  Workspace w;
  put(w.root / "a.txt", "one two two aaaa");
  // Right for the first edits, and deliberately out of date once the edit below has changed the
  // file.
  const std::string hash = ws::hash("one two two aaaa");

  // Found twice, empty, and not found at all. The hash is correct each time, so the refusal can
  // only come from counting the old text.
  for (const char* old_text : {"two", "", "three"}) {
    EXPECT_EQ(w.tool("edit_file", {{"path", "a.txt"}, {"oldText", old_text}, {"newText", "x"}, {"expectedHash", hash}})
                  .error(),
              ws::exactly_once_text)
        << old_text;
  }
  // The occurrence check runs before the checkpoint, so a refused match stores nothing.
  EXPECT_EQ(w.labels(), Labels{});

  // Overlapping places count once.
  auto edited = w.tool("edit_file", {{"path", "a.txt"}, {"oldText", "aaa"}, {"newText", "b"}, {"expectedHash", hash}});
  ASSERT_TRUE(edited) << edited.error();
  // "aaa" fits "aaaa" at offsets 0 and 1, but a scan that goes on after each match finds only the
  // first. Replacing it leaves "b" and the last "a", which makes 12 + 2 = 14 bytes in all.
  EXPECT_EQ(get(w.root / "a.txt"), "one two two ba");
  EXPECT_EQ(*edited, json({{"bytes", 14}, {"hash", ws::hash("one two two ba")}, {"path", "a.txt"}}));
  EXPECT_EQ(w.labels(), Labels{"Before file edit"});

  // A stale hash and a missing new text both fail after the checkpoint.
  EXPECT_EQ(
      w.tool("edit_file", {{"path", "a.txt"}, {"oldText", "one"}, {"newText", "1"}, {"expectedHash", hash}}).error(),
      ws::stale_text);
  EXPECT_EQ(w.tool("edit_file", {{"path", "a.txt"}, {"oldText", "one"}}).error(), "Missing string: newText");
  // One label from the edit that succeeded and one from each of the two that failed after it.
  EXPECT_EQ(w.labels(), (Labels{"Before file edit", "Before file edit", "Before file edit"}));
  EXPECT_EQ(get(w.root / "a.txt"), "one two two ba");

  // The error is the one a plain read of the same path gives, so a missing file is reported before
  // the absent hash matters.
  EXPECT_EQ(w.tool("edit_file", {{"path", "missing.txt"}, {"oldText", "a"}, {"newText", "b"}}).error(),
            ws::read(w.root, "missing.txt").error());
}

// A new file needs no hash and its parent folders are made on the way. An existing file is
// replaced only when the hash of its present content is given.
TEST(WriteFile, NewFilesExistingFilesAndTheCheckpointFirst) {
  Workspace w;
  auto created = w.tool("write_file", {{"path", "new/deep/a.txt"}, {"content", "hi"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(get(w.root / "new/deep/a.txt"), "hi");

  EXPECT_EQ(w.tool("write_file", {{"path", "new/deep/a.txt"}, {"content", "again"}}).error(), ws::stale_text);
  EXPECT_EQ(w.tool("write_file", {{"path", "new/deep/a.txt"}}).error(), "Missing string: content");
  // The checkpoint comes before the hash and the content are checked: the creation, the stale
  // write and the write without content each left one.
  EXPECT_EQ(w.labels(), (Labels{"Before file write", "Before file write", "Before file write"}));
  auto again =
      w.tool("write_file", {{"path", "new/deep/a.txt"}, {"content", "again"}, {"expectedHash", ws::hash("hi")}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(get(w.root / "new/deep/a.txt"), "again");
}

TEST(DeleteFile, OnlyWithTheExactHash) {
  Workspace w;
  put(w.root / "a.txt", "bye");
  fs::create_directories(w.root / "folder");
  const std::string hash = ws::hash("bye");
  std::string upper = hash;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Null stands for leaving the argument out; the others are the right digest in the wrong case
  // and a value that is no string. All three count as a conflict, not as a missing argument.
  for (const json& expected : {json(nullptr), json(upper), json(1)}) {
    json args = {{"path", "a.txt"}};
    if (!expected.is_null()) args["expectedHash"] = expected;
    EXPECT_EQ(w.tool("delete_file", args).error(), ws::revision_conflict_text) << expected;
  }
  // The hash belongs to another file, yet the answer is the read error and not a conflict: the
  // target is read before hashes are compared.
  EXPECT_EQ(w.tool("delete_file", {{"path", "folder"}, {"expectedHash", hash}}).error(),
            ws::read(w.root, "folder").error());
  // Unlike a write, a refused deletion leaves no checkpoint.
  EXPECT_EQ(w.labels(), Labels{});

  EXPECT_EQ(*w.tool("delete_file", {{"path", "./a.txt"}, {"expectedHash", hash}}), json({{"deleted", "./a.txt"}}));
  EXPECT_FALSE(fs::exists(w.root / "a.txt"));
  EXPECT_TRUE(fs::is_directory(w.root / "folder"));
  EXPECT_EQ(w.labels(), Labels{"Before file deletion"});
}

// The limit applies to the entries that remain after filtering. Which 500 are returned is left
// open, since the order is the file system's own.
TEST(ListDirectory, TheFirstFiveHundredSurvivors) {
  Workspace w;
  for (int i = 0; i < 800; ++i) put(w.root / "many" / ("f" + std::to_string(i)), "");
  auto many = w.tool("list_directory", {{"path", "many"}});
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), 500u);
  EXPECT_EQ((*many)[0].size(), 2u);  // {directory, name}

  // Links and protected names do not take places.
  for (int i = 0; i < 600; ++i) put(w.root / "mixed" / ("f" + std::to_string(i)), "");
  // With 600 files, 300 links and .env there are 901 names. Cutting to 500 before filtering could
  // return fewer than 500 entries, which the size check below would catch.
  for (int i = 0; i < 300; ++i) fs::create_symlink("f0", w.root / "mixed" / ("l" + std::to_string(i)));
  put(w.root / "mixed/.env", "SECRET=1");
  auto mixed = w.tool("list_directory", {{"path", "mixed"}});
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->size(), 500u);
  for (const json& e : *mixed) EXPECT_EQ(e["name"].get<std::string>()[0], 'f') << e;

  fs::create_directories(w.root / "small/sub");
  put(w.root / "small/x.txt", "");
  auto small = w.tool("list_directory", {{"path", "small"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 2u);
  // Looked up with find because the order of the listing is not fixed.
  EXPECT_NE(std::find(small->begin(), small->end(), json({{"directory", true}, {"name", "sub"}})), small->end());
  EXPECT_FALSE(w.tool("list_directory", {{"path", "nowhere"}}));
  EXPECT_EQ(w.tool("list_directory", {{"path", "node_modules"}}).error(),
            "Protected path or workspace boundary violation.");
}

// The query minimum is counted in bytes: "x" is refused, while a single two-byte character passes
// and finds nothing in the empty workspace.
TEST(SearchCodebase, LimitsOfTheQueryTheHitsTheFilesAndTheLines) {
  Workspace w;
  EXPECT_EQ(w.tool("search_codebase", {{"query", "x"}}).error(), ws::short_query_text);
  EXPECT_EQ(*w.tool("search_codebase", {{"query", "\xC3\xA9"}}), json::array());

  std::string many;
  for (int i = 0; i < 150; ++i) many += "needle " + std::to_string(i) + "\n";
  put(w.root / "many.txt", many);
  auto hits = w.tool("search_codebase", {{"query", "needle"}});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 100u);
  EXPECT_EQ((*hits)[99], json({{"line", 100}, {"path", "many.txt"}, {"text", "needle 99"}}));

  fs::remove(w.root / "many.txt");
  std::string big(300'000, 'x');
  // Replacing keeps the size at 300,000. The word stands near the start, so a search of only the
  // file's head would find it; the file has to be skipped whole.
  big.replace(10, 6, "marker");
  put(w.root / "big.txt", big);
  // A file of exactly the limit is still searched.
  std::string exact(ws::search_file_limit, 'y');
  exact.replace(0, 6, "marker");
  put(w.root / "exact.txt", exact);
  // A line of 1,000 characters, two bytes each, and a CRLF line after it.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
  put(w.root / "wide.txt", "marker" + wide + "\r\nmarker crlf\r\n");
  // A lone E9 byte before a line feed is not valid UTF-8, so the whole file is passed over
  // although the word itself is plain ASCII.
  put(w.root / "latin1.txt", "marker \xE9\n");
  put(w.root / "node_modules/pkg/index.js", "marker");

  auto found = w.tool("search_codebase", {{"query", "marker"}});
  ASSERT_TRUE(found) << found.error();
  std::map<std::string, std::vector<json>> by_path;
  for (const json& h : *found) by_path[h["path"]].push_back(h);
  EXPECT_FALSE(by_path.contains("big.txt"));
  EXPECT_FALSE(by_path.contains("latin1.txt"));
  EXPECT_FALSE(by_path.contains("node_modules/pkg/index.js"));
  // Indexing an absent path creates an empty list, so a missing file shows up as a failed size
  // check.
  ASSERT_EQ(by_path["exact.txt"].size(), 1u);
  ASSERT_EQ(by_path["wide.txt"].size(), 2u);
  const std::string text = by_path["wide.txt"][0]["text"];
  // The text is cut at 400 characters, not bytes: 6 for "marker" and 394 of two bytes each, 794
  // bytes together.
  EXPECT_EQ(text, "marker" + wide.substr(0, 2 * 394));
  EXPECT_EQ(by_path["wide.txt"][1], json({{"line", 2}, {"path", "wide.txt"}, {"text", "marker crlf"}}));
}

TEST(InspectProject, ReadsTheProjectFilesThatAreThere) {
  Workspace w;
  EXPECT_EQ(*w.tool("inspect_project"), json::object());
  put(w.root / "README.md", "# Readme\n");
  // One byte over the read limit. This file and the invalid UTF-8 one below are left out of the
  // answer without failing the call.
  put(w.root / "package.json", std::string(ws::file_limit + 1, ' '));
  put(w.root / "Cargo.toml", "\xff");
  put(w.root / "AGENTS.md", "agents");
  auto project = w.tool("inspect_project");
  ASSERT_TRUE(project) << project.error();
  // Each value equals what read_file returns for that name, hash and path included.
  EXPECT_EQ(*project, json({{"AGENTS.md", *w.tool("read_file", {{"path", "AGENTS.md"}})},
                            {"README.md", *w.tool("read_file", {{"path", "README.md"}})}}));
}
