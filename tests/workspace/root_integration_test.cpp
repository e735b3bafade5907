// Opening a workspace through the dispatcher with a fake folder picker:
// project names, the refused folders, a root that cannot be remembered,
// what a switch ends, and the one-time opening of a fresh clone.

#include "workspace/root.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "state/db.hpp"
#include "state/sql.hpp"
#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;
using nlohmann::json;
using quorvane_lib::platform::PickResult;

namespace {

// A folder picker that answers whatever `answer` holds at the time.
struct Picker {
  // Holds one of three outcomes: a path, an empty optional for a cancelled dialog, or an error
  // text. It starts as cancelled.
  PickResult answer = std::optional<fs::path>();
  int shown = 0;
  // The callback captures this Picker by address, so the Picker must stay in place and outlive the
  // shell. It calls done before returning, so a test has to set the answer before it makes the
  // call.
  quorvane_lib::platform::Shell shell() {
    quorvane_lib::platform::Shell s;
    s.pick_folder = [this](quorvane_lib::platform::FolderRequest request, std::function<void(PickResult)> done) {
      ++shown;
      EXPECT_EQ(request.title, "");
      done(answer);
    };
    return s;
  }
};

// A temporary folder, fresh native state and a dispatcher wired to the fake picker. The harness is
// declared last and so destroyed first, while the picker, the state and the folder it uses still
// exist.
struct Opening {
  quorvane_test::TempDir dir;
  fs::path base;
  std::shared_ptr<quorvane_lib::state::Native> native;
  Picker picker;
  std::unique_ptr<quorvane_test::DispatchHarness> h;

  Opening() {
    // Resolved up front because opening answers with a resolved path; a link in the temporary
    // folder's own path would otherwise break the comparisons.
    base = fs::canonical(dir.path());
    // The data folder lies inside base, which makes base itself a folder that opening must refuse.
    native = quorvane_test::fresh_native(base / "data");
    h = std::make_unique<quorvane_test::DispatchHarness>(native, picker.shell());
  }
  // A null name opens the picked folder itself; a string makes a new project of that name inside
  // it.
  std::expected<json, std::string> open(const fs::path& picked, json name = nullptr) {
    picker.answer = std::optional<fs::path>(picked);
    return h->call("workspace_open", {{"newName", name}});
  }
  // The query result has two layers: the outer one says whether the query worked and is unwrapped
  // here, the inner one is empty when there is no row.
  std::optional<std::string> stored() {
    auto db = native->db.lock();
    return *quorvane_lib::state::query_text(**db, quorvane_lib::state::sql::select_workspace);
  }
  void add_pending(const std::string& id) {
    auto pending = native->pending.lock();
    (**pending)[id] = quorvane_lib::state::Pending{.id = id, .tool = "write_file"};
  }
  // The temporary lock lasts until the end of the return expression, so the size is read while it
  // is held.
  std::size_t pending_count() { return (**native->pending.lock()).size(); }
};

}  // namespace

TEST(WorkspaceOpen, PicksAFolderOrNothing) {
  Opening s;
  fs::create_directories(s.base / "project");
  // A prepared operation serves as a marker: it must survive the cancelled dialog and be gone once
  // a folder has really been opened.
  s.add_pending("p1");
  s.picker.answer = std::optional<fs::path>();
  auto cancelled = s.h->call("workspace_open", {{"newName", nullptr}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(s.h->call("workspace_current")->is_null());
  EXPECT_EQ(s.pending_count(), 1u);

  s.picker.answer = std::unexpected(std::string("the portal is gone"));
  // The picker's error text reaches the caller unchanged. The arguments lack "newName" altogether,
  // and the call still gets as far as the picker.
  EXPECT_EQ(s.h->call("workspace_open", json::object()).error(), "the portal is gone");

  // A picked path is resolved first.
  auto opened = s.open(s.base / "project/../project/");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (s.base / "project").native());
  EXPECT_EQ(*s.h->call("workspace_current"), (s.base / "project").native());
  EXPECT_EQ(s.stored(), (s.base / "project").native());
  EXPECT_EQ(s.pending_count(), 0u);
  // A picked folder that does not exist fails with the system's own error text.
  EXPECT_EQ(s.open(s.base / "nowhere").error(), "No such file or directory (os error 2)");
}

TEST(WorkspaceOpen, NewProjectNames) {
  Opening s;
  fs::create_directories(s.base / "parent");
  for (const json& name : {json(""), json(std::string(101, 'a')), json("a.b"), json("a b"), json("caf\xC3\xA9")}) {
    EXPECT_EQ(s.open(s.base / "parent", name).error(), ws::project_name_text) << name;
  }
  // A bad name is refused before anything is created, so no half-made project is left in the
  // parent.
  EXPECT_TRUE(fs::is_empty(s.base / "parent"));
  EXPECT_TRUE(s.h->call("workspace_current")->is_null());

  auto made = s.open(s.base / "parent", std::string(100, 'a'));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (s.base / "parent" / std::string(100, 'a')).native());
  EXPECT_TRUE(fs::is_directory(s.base / "parent" / std::string(100, 'a')));

  fs::create_directories(s.base / "parent/taken");
  // An existing folder is not adopted as the new project: creating it has to succeed, and the
  // failure leaves the earlier root open.
  EXPECT_EQ(s.open(s.base / "parent", "taken").error(), "File exists (os error 17)");
  EXPECT_EQ(*s.h->call("workspace_current"), *made);
}

TEST(WorkspaceOpen, RefusesTheWholeDriveTheHomeFolderAndTheAppData) {
  Opening s;
  EXPECT_EQ(s.open("/").error(), ws::whole_drive_text);
  // Base is not the home folder or the drive, but base/data is below it, so opening it would put
  // the app's data in the workspace.
  EXPECT_EQ(s.open(s.base).error(), ws::app_data_text);
  EXPECT_EQ(s.open(s.base / "data").error(), ws::app_data_text);
  fs::create_directories(s.base / "data/clones/repo");
  // The rule works in one direction only: a folder below the data folder may be opened, which is
  // where clones live.
  EXPECT_TRUE(s.open(s.base / "data/clones/repo"));
  // The picked folder contains the data directory, but a new project inside
  // it does not.
  EXPECT_TRUE(s.open(s.base, "fresh"));

  // The home folder is refused, a new project inside it is not.
  fs::create_directories(s.base / "home/user");
  // Calls the coroutine directly in order to choose the home folder, which the dispatched command
  // does not take as an argument. The future's get() waits until the coroutine has finished.
  const auto open_with_home = [&](std::optional<std::string> name) {
    s.picker.answer = std::optional<fs::path>(s.base / "home/user/");
    // Spelled differently from the picked path on purpose: "home/./user" against "home/user/" must
    // still count as the same folder.
    std::optional<fs::path> home = s.base / "home/./user";
    return asio::co_spawn(s.h->runtime.executor(),
                          ws::workspace_open(s.h->context.shell, *s.native, std::move(name), std::move(home)),
                          asio::use_future)
        .get();
  };
  EXPECT_EQ(open_with_home(std::nullopt).error(), ws::whole_drive_text);
  auto inside = open_with_home("app");
  ASSERT_TRUE(inside) << inside.error();
  // The outer layer is success or error, the inner one the folder, which is empty when nothing was
  // picked.
  EXPECT_EQ(**inside, (s.base / "home/user/app").native());
}

TEST(WorkspaceOpen, RefusesAPathThatIsNotUtf8) {
  Opening s;
  // The byte \xE9 with nothing after it is not valid UTF-8, yet a Linux file name may contain it.
  const fs::path odd = s.base / "caf\xE9";
  fs::create_directories(odd);
  EXPECT_EQ(s.open(odd).error(), ws::not_utf8_text);
  // The new name is fine by itself, but the full path would still contain the parent's bad byte.
  EXPECT_EQ(s.open(odd, "inner").error(), ws::not_utf8_text);
  // The refusal comes before the folder is made, so nothing is left on disk.
  EXPECT_FALSE(fs::exists(odd / "inner"));
  EXPECT_TRUE(s.h->call("workspace_current")->is_null());
  EXPECT_FALSE(s.stored());
}

TEST(WorkspaceOpen, ARootThatCannotBeStoredChangesNothing) {
  Opening s;
  fs::create_directories(s.base / "a");
  fs::create_directories(s.base / "b");
  ASSERT_TRUE(s.open(s.base / "a"));
  s.add_pending("p1");
  // From here on, each insert into kv fails with this message. The trigger has to come after the
  // first open, which needs to store its root.
  quorvane_test::exec_sql(
      *s.native, "CREATE TRIGGER no_writes BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  EXPECT_EQ(s.open(s.base / "b").error(), "disk is full");
  // The current root, the stored row and the prepared operation all stay as they were. Switching
  // in memory despite a failed write would leave the session in "b" while the next start reopened
  // "a".
  EXPECT_EQ(*s.h->call("workspace_current"), (s.base / "a").native());
  EXPECT_EQ(s.stored(), (s.base / "a").native());
  EXPECT_EQ(s.pending_count(), 1u);
}

TEST(WorkspaceOpen, EverySwitchEndsTerminalsAndForgetsPreparedOperations) {
  Opening s;
  fs::create_directories(s.base / "a");
  ASSERT_TRUE(s.open(s.base / "a"));

  // The handles are opaque here; the ender only counts them.
  alignas(std::max_align_t) static unsigned char storage[16];
  using Handle = quorvane_lib::process::TerminalHandle;
  std::vector<Handle*> ended;
  // The ender is set for the whole process and refers to a local vector, so it must be removed
  // before this test ends.
  ws::set_terminal_ender([&](Handle& handle) { ended.push_back(&handle); });
  {
    // The inner block gives the lock back before the open below, which has to empty this same map.
    // The pointers have deleters that do nothing, because the storage behind them is static.
    auto terminals = s.native->terminals.lock();
    (**terminals)["t1"] = std::shared_ptr<Handle>(reinterpret_cast<Handle*>(storage), [](Handle*) {});
    (**terminals)["t2"] = std::shared_ptr<Handle>(reinterpret_cast<Handle*>(storage + 8), [](Handle*) {});
  }
  s.add_pending("p1");
  // Opening the folder that is already open counts as a full switch too.
  auto same = s.open(s.base / "a");
  // Reset before the assertion, which returns from the test on failure and would leave the ender
  // pointing at a dead vector.
  ws::set_terminal_ender({});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_TRUE((**s.native->terminals.lock()).empty());
  EXPECT_EQ(s.pending_count(), 0u);
}

TEST(WorkspaceOpenClone, OpensEachFreshCloneOnce) {
  Opening s;
  const fs::path repo = s.base / "data/clones/repo";
  fs::create_directories(repo);
  const auto mark = [&](const fs::path& path) { (**s.native->just_cloned.lock()).insert(path); };

  // Lying in the clones folder is not enough; the path must be listed in just_cloned.
  EXPECT_EQ(s.h->call("workspace_open_clone", {{"path", repo.native()}}).error(), ws::not_cloned_text);
  mark(repo);
  // Compared component by component: a trailing "/" or an inner "." is the same folder.
  auto opened = s.h->call("workspace_open_clone", {{"path", repo.native() + "/./"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, repo.native());
  EXPECT_EQ(*s.h->call("workspace_current"), repo.native());
  EXPECT_EQ(s.stored(), repo.native());
  // The first opening used up the entry, so the same path is now refused like one never cloned.
  EXPECT_EQ(s.h->call("workspace_open_clone", {{"path", repo.native()}}).error(), ws::not_cloned_text);

  // Moved away, or replaced by a link: refused, and the entry is used up.
  const fs::path moved = s.base / "data/clones/moved";
  fs::create_directories(moved);
  mark(moved);
  fs::rename(moved, s.base / "data/clones/elsewhere");
  // The entry is found, but no folder is at that path any more, which gives a different text from
  // a path that was never listed.
  EXPECT_EQ(s.h->call("workspace_open_clone", {{"path", moved.native()}}).error(), ws::clone_moved_text);
  fs::create_directory_symlink(s.base / "data/clones/elsewhere", moved);
  // Something exists at the path again, yet the answer is "not cloned": the failed attempt before
  // it already took the entry.
  EXPECT_EQ(s.h->call("workspace_open_clone", {{"path", moved.native()}}).error(), ws::not_cloned_text);
  // Listed again so that the check gets past the entry and meets the link itself.
  mark(moved);
  EXPECT_EQ(s.h->call("workspace_open_clone", {{"path", moved.native()}}).error(), ws::clone_moved_text);
  // None of the refused attempts moved the workspace away from the first clone.
  EXPECT_EQ(*s.h->call("workspace_current"), repo.native());
}

// The stored root at start: taken only when it is still the real folder that
// opening it now would accept; otherwise no workspace, the row kept, and the
// page told once.
TEST(WorkspaceRestore, ReopensOnlyARealFolderTheOpenRulesAccept) {
  quorvane_test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  fs::create_directories(base / "projects" / "app");
  fs::create_directories(home / "work");
  quorvane_test::put(base / "projects" / "notes.txt", "x");
  fs::create_directory_symlink(base / "projects" / "app", base / "link");
  // Unlike "link", this puts the link in the middle of a path: via/app ends in a real folder but
  // is reached through a link.
  fs::create_directory_symlink(base / "projects", base / "via");
  fs::create_directory_symlink(home, base / "home-link");
  const fs::path app = base / "projects" / "app";

  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no row
    std::optional<fs::path> root;       // none: starts without a workspace
    bool told;
  };
  // The dotted path shows that "." and ".." alone do no harm: projects/./app/../app comes down to
  // projects/app with no link on the way. A missing row is a normal first start, so the page is
  // told nothing.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt, false},
      {"an empty row", "", std::nullopt, false},
      {"a folder", app.string(), app, false},
      {"a dotted path", (base / "projects" / "." / "app" / ".." / "app").string(), app, false},
      {"a folder in the home folder", (home / "work").string(), home / "work", false},
      {"a deleted folder", (base / "projects" / "gone").string(), std::nullopt, true},
      {"a file", (base / "projects" / "notes.txt").string(), std::nullopt, true},
      {"a link to a folder", (base / "link").string(), std::nullopt, true},
      {"a link on the way", (base / "via" / "app").string(), std::nullopt, true},
      {"a link to the home folder", (base / "home-link").string(), std::nullopt, true},
      {"the home folder", home.string(), std::nullopt, true},
      {"the file-system root", "/", std::nullopt, true},
      {"the folder holding the app data", base.string(), std::nullopt, true},
      {"a relative path", "projects/app", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own data folder, data0, data1 and so on, so no row carries over. All of
    // them lie in base, which keeps base a folder holding the app data.
    const auto data = base / ("data" + std::to_string(n++));
    auto native = quorvane_test::fresh_native(data);
    if (c.stored) {
      quorvane_test::exec_sql(*native, "INSERT INTO kv(key,value) VALUES('workspace','" + *c.stored + "')");
    }
    // Runs before any shell exists, so a refusal has to be remembered until there is a page to
    // tell.
    ws::restore_root(*native, home);
    std::vector<json> notes;
    quorvane_lib::platform::Shell shell;
    // Keeps only the event under test, so anything else the shell emits cannot upset the count.
    shell.emit = [&notes](std::string_view event, json payload) {
      if (event == ws::not_reopened_event) notes.push_back(std::move(payload));
    };
    quorvane_test::DispatchHarness h(native, shell);
    auto current = h.call("workspace_current");
    ASSERT_TRUE(current) << c.name;
    if (c.root) {
      EXPECT_EQ(*current, c.root->string()) << c.name;
    } else {
      EXPECT_EQ(*current, nullptr) << c.name;
    }
    // Asked a second time to show that the message is not repeated: the count below must still be
    // one.
    ASSERT_TRUE(h.call("workspace_current")) << c.name;
    ASSERT_EQ(notes.size(), c.told ? 1u : 0u) << c.name;
    if (c.told) {
      EXPECT_EQ(notes[0], json({{"message", ws::not_reopened_text}})) << c.name;
    }
    // The row is never rewritten at start-up.
    auto db = native->db.lock();
    auto row = quorvane_lib::state::query_text(**db, quorvane_lib::state::sql::select_workspace);
    ASSERT_TRUE(row);
    // Both sides are optional, so this also checks that a case without a row did not gain one.
    EXPECT_EQ(*row, c.stored) << c.name;
  }
}

TEST(WorkspaceRestore, ANonTextRowReopensNothing) {
  quorvane_test::TempDir dir;
  auto native = quorvane_test::fresh_native(dir / "data");
  // The value is a number where a path is expected; restoring must treat that as no workspace.
  quorvane_test::exec_sql(*native, "INSERT INTO kv(key,value) VALUES('workspace', 42)");
  ws::restore_root(*native, std::nullopt);
  EXPECT_FALSE(native->workspace());
}
