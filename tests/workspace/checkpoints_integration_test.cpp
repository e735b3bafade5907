// Checkpoints on real files and a real database: the snapshot limits, the
// retention per workspace, restore with its safety checkpoint, and a stored
// row that is corrupt. Restores go through the file-tool entry the gateway
// calls; the listing through the dispatcher.

#include "workspace/checkpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_fixture.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"
#include "workspace/root.hpp"
#include "workspace/tools.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;

namespace {

using quorvane_test::get;
using quorvane_test::put;

// Checkpoints are stamped by the fixture's clock, one millisecond per call.
struct Workspace : quorvane_test::ToolWorkspace {
  // The stored capture of checkpoint `id`.
  json data(const std::string& id) {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT data FROM checkpoints WHERE id=?1");
    EXPECT_TRUE(stmt->bind(1, std::string_view(id)));
    EXPECT_TRUE(*stmt->step());
    return json::parse(*stmt->column_text(0));
  }

  std::int64_t rows(const std::string& where = "1") {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT count(*) FROM checkpoints WHERE " + where);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
};

}  // namespace

TEST(Snapshot, TwoThousandFilesStopAtFifteenHundredWithTheLeadingPathFirst) {
  Workspace w;
  for (int i = 0; i < 2000; ++i) put(w.root / "src" / ("f" + std::to_string(i) + ".txt"), "x");
  put(w.root / "lead.txt", "lead");

  const std::vector<std::string> leading = {"./lead.txt"};
  const ws::Snapshot snap = ws::snapshot(w.root, leading);
  EXPECT_TRUE(snap.truncated);
  EXPECT_EQ(snap.files.size(), 1500u);
  EXPECT_EQ(snap.files.value("lead.txt", ""), "lead");

  auto stored = w.tool("create_checkpoint", {{"label", "Manual checkpoint"}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["truncated"], true);
  EXPECT_EQ(w.data((*stored)["id"]).size(), 1500u);

  auto restored = w.tool("restore_checkpoint", {{"id", (*stored)["id"]}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["note"], ws::partial_note);
  EXPECT_EQ((*restored)["restored"], 1500);
  EXPECT_EQ((*restored)["truncated"], true);
}

TEST(Snapshot, ALargeFileIsCapturedOnlyAsALeadingPath) {
  Workspace w;
  put(w.root / "big.txt", std::string(300'000, 'b'));
  put(w.root / "small.txt", "s");

  const ws::Snapshot walked = ws::snapshot(w.root, {});
  EXPECT_FALSE(walked.truncated);
  EXPECT_EQ(walked.files, json({{"small.txt", "s"}}));

  const std::vector<std::string> leading = {"big.txt"};
  const ws::Snapshot edited = ws::snapshot(w.root, leading);
  EXPECT_FALSE(edited.truncated);
  EXPECT_EQ(edited.files.size(), 2u);
  EXPECT_EQ(edited.files["big.txt"].get<std::string>().size(), 300'000u);
}

TEST(Snapshot, WhatIsLeftOutAndWhatCountsTowardTheLimits) {
  Workspace w;
  put(w.root / "a.txt", "a");
  put(w.root / "binary.dat", "\xff\xfe");
  put(w.root / "name-\xff.txt", "not a name any tool accepts");
  put(w.root / "back\\slash.txt", "restored as back/slash.txt otherwise");
  put(w.root / "venv/lib.py", "skipped folder");
  put(w.root / ".git/config", "protected");
  put(w.root / "z.txt", "z");

  auto stored = w.tool("create_checkpoint", json::object());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(w.data((*stored)["id"]), json({{"a.txt", "a"}, {"z.txt", "z"}}));

  // The file that is not text is a walked read: with room for two files,
  // it takes one of the two places (the walk order decides which two).
  const std::vector<std::string> missing = {"new.txt"};
  ws::SnapshotLimits two;
  two.files = 2;
  const ws::Snapshot limited = ws::snapshot(w.root, missing, two);
  EXPECT_TRUE(limited.truncated);
  EXPECT_LE(limited.files.size(), 2u);
  EXPECT_FALSE(limited.files.contains("new.txt"));

  ws::SnapshotLimits bytes;
  bytes.bytes = 1;
  EXPECT_TRUE(ws::snapshot(w.root, {}, bytes).truncated);
  EXPECT_EQ(ws::snapshot(w.root, {}, bytes).files.size(), 1u);

  // Five files are walked: the folder venv is not entered and .git is
  // protected, but the files with unusable names count.
  ws::SnapshotLimits walked;
  walked.walked = 4;
  EXPECT_TRUE(ws::snapshot(w.root, {}, walked).truncated);
  walked.walked = 5;
  EXPECT_FALSE(ws::snapshot(w.root, {}, walked).truncated);
}

TEST(Checkpoints, AHundredAndOneKeepTheNewestHundredOfThatWorkspaceOnly) {
  Workspace w;
  // A row of another workspace in the same table, older than all of this
  // workspace's rows.
  quorvane_test::exec_sql(*w.native, "INSERT INTO checkpoints(id,workspace,label,time,data,truncated) "
                                     "VALUES('other-row','/elsewhere','Checkpoint',1,'{}',0)");

  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    auto stored = w.tool("create_checkpoint", {{"label", i}});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ((*stored)["label"], "Checkpoint");
    ids.push_back((*stored)["id"]);
  }
  quorvane_test::DispatchHarness h(w.native);
  auto listed = h.call("checkpoints_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ((*listed)[0]["id"], ids.back());
  EXPECT_EQ((*listed)[99]["id"], ids[1]);
  EXPECT_EQ((*listed)[0],
            json({{"id", ids.back()}, {"label", "Checkpoint"}, {"time", w.clock - 1}, {"truncated", false}}));
  EXPECT_EQ(w.rows("id='" + ids[0] + "'"), 0);
  EXPECT_EQ(w.rows("id='other-row'"), 1);
}

TEST(Restore, RecreatesDeletedFilesKeepsNewOnesAndCanBeUndone) {
  Workspace w;
  put(w.root / "keep.txt", "same");
  put(w.root / "src/gone.txt", "was here");
  put(w.root / "edited.txt", "before");
  auto stored = w.tool("create_checkpoint", json::object());
  ASSERT_TRUE(stored) << stored.error();

  fs::remove_all(w.root / "src");
  put(w.root / "edited.txt", "after");
  put(w.root / "new.txt", "created later");

  auto restored = w.tool("restore_checkpoint", {{"id", (*stored)["id"]}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["restored"], 3);
  EXPECT_EQ((*restored)["note"], ws::complete_note);
  EXPECT_EQ((*restored)["backup"]["label"], ws::safety_label);
  EXPECT_EQ(get(w.root / "src/gone.txt"), "was here");
  EXPECT_EQ(get(w.root / "edited.txt"), "before");
  EXPECT_EQ(get(w.root / "new.txt"), "created later");

  // The safety checkpoint holds the state the restore replaced.
  const json backup = w.data((*restored)["backup"]["id"]);
  EXPECT_EQ(backup, json({{"edited.txt", "after"}, {"keep.txt", "same"}, {"new.txt", "created later"}}));
  auto undone = w.tool("restore_checkpoint", {{"id", (*restored)["backup"]["id"]}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(get(w.root / "edited.txt"), "after");
  EXPECT_EQ(get(w.root / "src/gone.txt"), "was here");  // nothing is ever deleted
}

TEST(Restore, StopsAtAFileThatIsNoLongerTextAfterWritingThoseBeforeIt) {
  Workspace w;
  put(w.root / "a.txt", "a1");
  put(w.root / "b.txt", "b1");
  put(w.root / "c.txt", "c1");
  auto stored = w.tool("create_checkpoint", json::object());
  ASSERT_TRUE(stored);
  put(w.root / "a.txt", "a2");
  put(w.root / "b.txt", "\xff");
  put(w.root / "c.txt", "c2");

  const auto before = w.rows();
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", (*stored)["id"]}}).error(), ws::stale_text);
  EXPECT_EQ(w.rows(), before + 1);  // the safety checkpoint stays
  EXPECT_EQ(get(w.root / "a.txt"), "a1");
  EXPECT_EQ(get(w.root / "b.txt"), "\xff");
  EXPECT_EQ(get(w.root / "c.txt"), "c2");
}

TEST(Restore, UnknownRowsAndCorruptRowsChangeNothing) {
  Workspace w;
  put(w.root / "a.txt", "now");
  quorvane_test::exec_sql(*w.native, "INSERT INTO checkpoints(id,workspace,label,time,data,truncated) "
                                     "VALUES('elsewhere','/elsewhere','Checkpoint',1,'{\"a.txt\":\"x\"}',0)");

  const auto before = w.rows();
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", "elsewhere"}}).error(), ws::no_rows_text);
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", "never-stored"}}).error(), ws::no_rows_text);
  EXPECT_EQ(w.tool("restore_checkpoint", json::object()).error(), "Missing string: id");

  const auto corrupt = [&](const std::string& id, const std::string& data) {
    quorvane_test::exec_sql(*w.native, "INSERT INTO checkpoints(id,workspace,label,time,data,truncated) VALUES('" + id +
                                           "','" + w.root.native() + "','x',1,'" + data + "',0)");
  };
  corrupt("not-json", "{");
  corrupt("not-object", "[]");
  // The value that is not text sorts last: every file before it would
  // already have been written if the row were not checked first.
  corrupt("number", R"({"a.txt":"old","b.txt":"old","z.txt":5})");
  corrupt("outside", R"({"a.txt":"old","../escape.txt":"x"})");

  EXPECT_FALSE(w.tool("restore_checkpoint", {{"id", "not-json"}}));
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", "not-object"}}).error(), ws::invalid_checkpoint_text);
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", "number"}}).error(), ws::invalid_file_text);
  EXPECT_EQ(w.tool("restore_checkpoint", {{"id", "outside"}}).error(), ws::boundary_text);

  EXPECT_EQ(w.rows(), before + 4);  // the four rows inserted here, no safety checkpoint
  EXPECT_EQ(get(w.root / "a.txt"), "now");
  EXPECT_FALSE(fs::exists(w.root / "b.txt"));
}
