// The workspace page in the real window: a project folder chosen with the
// picker (answered by the test executable), a file opened in the code
// editor, typed into and saved with Ctrl+S after the approval, a checkpoint
// saved and restored through its confirmation, the editor in both themes
// and its TypeScript worker at work; a long diff in the Changes tab.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
namespace fs = std::filesystem;

// WebDriver's key codes, as UTF-8.
const std::string control = "\xEE\x80\x89";  // U+E009
const std::string end_key = "\xEE\x80\x90";  // U+E010
const std::string release = "\xEE\x80\x80";  // U+E000: lets go of held modifiers

const std::string original = "export const greeting = \"hello\";\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines the editor shows, top to bottom, joined with line breaks (the
// view keeps its line elements in no particular order).
const std::string editor_text = R"js(
  const lines = [...document.querySelectorAll(".code-editor .view-lines .view-line")];
  lines.sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
  return lines.map((line) => line.textContent.replace(/\u00a0/g, " ")).join("\n");
)js";

std::string editor_shows(const std::string& text) {
  return "return (() => {" + editor_text + "})() === " + json(text).dump() +
         " && !!document.querySelector('.code-editor .monaco-editor textarea');";
}

// The colour and weight of the editor's first "export" keyword: the grammar
// and the theme at work.
const std::string keyword_style = R"js(
  const word = [...document.querySelectorAll(".code-editor .view-lines span span")].find((s) => s.textContent === "export");
  if (!word) return null;
  const style = getComputedStyle(word);
  return style.color + " " + style.fontWeight;
)js";

// The labels of the checkpoint list, top to bottom.
const std::string checkpoint_labels =
    "return [...document.querySelectorAll('.checkpoint-row .checkpoint-label')].map((l) => l.textContent);";

std::string checkpoints_are(const json& labels) {
  return "return JSON.stringify((() => {" + checkpoint_labels + "})()) === " + json(labels.dump()).dump() + ";";
}

// Waits for the approval of the user's own action and allows it once (the
// button arms itself after a short delay).
bool allow_once(Session& session, const std::string& tool) {
  if (!wait_for(session, shows("A decision for you"))) return false;
  if (session.execute("return document.querySelector('[role=dialog] .badge').textContent.trim();") != tool)
    return false;
  if (!wait_for(session, R"js(
    const button = [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent.trim() === "Allow once");
    return !!button && !button.disabled;
  )js")) {
    return false;
  }
  return click_text(session, "[role=dialog] button", "Allow once") &&
         wait_for(session, "return !document.querySelector('[role=dialog]');");
}

// Types `text` at the end of the editor's text.
void type_at_end(Session& session, const std::string& text) {
  const auto input = session.find(".code-editor .monaco-editor textarea");
  session.send_keys(input, control + end_key + release);
  session.send_keys(input, text);
}

TEST(WorkspacePageE2E, EditSaveCheckpointAndRestoreInTheRealEditor) {
  TempDir project;
  { std::ofstream(project / "greeting.ts", std::ios::binary) << original; }
  fs::create_directories(project / "src");
  const auto file = project / "greeting.ts";

  Workbench app(QUORVANE_TEST_APP);
  app.pass("--pick-folder=" + project.path().string());
  auto& session = app.open();

  ASSERT_TRUE(click_text(session, ".home-actions button", "Open a projectCtrl O"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.workspace-shell .file-explorer');"));
  // The explorer names the folder and lists folders first.
  EXPECT_EQ(session.execute("return document.querySelector('.explorer-root').textContent.trim();"),
            project.path().filename().string());
  ASSERT_TRUE(wait_for(session, "return document.querySelectorAll('.file-tree .tree-row').length === 2;"));
  EXPECT_EQ(session.execute(
                "return [...document.querySelectorAll('.file-tree .tree-row')].map((r) => r.textContent.trim());"),
            json({"src", "greeting.ts"}));

  // From the click to a file the editor shows and takes typing.
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(click_text(session, ".file-tree .tree-row", "greeting.ts"));
  ASSERT_TRUE(wait_for(session, editor_shows("export const greeting = \"hello\";\n")))
      << session.execute(editor_text).dump();
  const auto editable_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count();
  std::printf("click to an editable file: %lld ms\n", static_cast<long long>(editable_ms));
  RecordProperty("click_to_editable_ms", std::to_string(editable_ms));

  type_at_end(session, "export const count = 2;");
  ASSERT_TRUE(wait_for(session, editor_shows(original + "export const count = 2;")))
      << session.execute(editor_text).dump();
  EXPECT_TRUE(wait_for(session, "return !!document.querySelector('.editor-tab.active .dirty-dot');"));
  EXPECT_EQ(read_text(file), original) << "nothing is written before the save";

  // Ctrl+S pressed while the editor has the focus: the page saves, after the
  // approval that the permission "ask" needs for the user's own write.
  session.press_keys({control, "s"});
  ASSERT_TRUE(allow_once(session, "write_file"));
  EXPECT_TRUE(wait_for(session, shows("File saved.")));
  const std::string saved = original + "export const count = 2;";
  EXPECT_EQ(read_text(file), saved);
  EXPECT_TRUE(wait_for(session, "return !document.querySelector('.editor-tab .dirty-dot');"));

  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    EXPECT_TRUE(wait_for(session, std::string("return getComputedStyle(document.querySelector("
                                              "'.code-editor .monaco-editor-background')).backgroundColor === '") +
                                      (std::string(theme) == "dark" ? "rgb(14, 14, 14)" : "rgb(255, 255, 255)") + "';"))
        << theme;
    EXPECT_EQ(session.execute(keyword_style),
              std::string(theme) == "dark" ? "rgb(238, 238, 238) 700" : "rgb(17, 17, 17) 700");
    save_screenshot(session, std::string("workspace-editor-") + theme + ".png");
  }

  // The save stored the tools' own checkpoint first; then one of the saved
  // text on request.
  ASSERT_TRUE(click_text(session, ".bottom-tabs [role=tab]", "Checkpoints"));
  ASSERT_TRUE(wait_for(session, checkpoints_are({"Before file write"}))) << session.execute(checkpoint_labels).dump();
  ASSERT_TRUE(click_text(session, ".checkpoint-list button", "Save checkpoint"));
  ASSERT_TRUE(allow_once(session, "create_checkpoint"));
  ASSERT_TRUE(wait_for(session, checkpoints_are({"Manual checkpoint", "Before file write"})))
      << session.execute(checkpoint_labels).dump();

  type_at_end(session, " // later");
  ASSERT_TRUE(wait_for(session, editor_shows(saved + " // later"))) << session.execute(editor_text).dump();
  // Nothing can be restored over an unsaved text.
  EXPECT_TRUE(wait_for(session, R"js(
    const restore = [...document.querySelectorAll(".checkpoint-row button")].find((b) => b.textContent.trim() === "Restore");
    return !!restore && restore.disabled;
  )js"));
  ASSERT_TRUE(click_text(session, ".editor-breadcrumb button", "SaveCtrl S"));
  ASSERT_TRUE(allow_once(session, "write_file"));
  ASSERT_TRUE(wait_for(session, "return !document.querySelector('.editor-tab .dirty-dot');"));
  EXPECT_EQ(read_text(file), saved + " // later");
  save_screenshot(session, "workspace-checkpoints-dark.png");

  // Restore the manual one: first the page's own confirmation, then the
  // approval a restore always needs.
  ASSERT_TRUE(click_text(session, ".bottom-tabs [role=tab]", "Checkpoints"));
  ASSERT_TRUE(wait_for(session, checkpoints_are({"Before file write", "Manual checkpoint", "Before file write"})))
      << session.execute(checkpoint_labels).dump();
  session.execute("document.querySelectorAll('.checkpoint-row')[1].setAttribute('data-qv-row', ''); return true;");
  ASSERT_TRUE(click_text(session, "button", "Restore", "[data-qv-row]"));
  ASSERT_TRUE(wait_for(session, shows("Restore this checkpoint?")));
  EXPECT_EQ(session.execute(
                shows("Captured text files are restored. A safety backup is saved first, and newer files remain.")),
            true);
  ASSERT_TRUE(click_text(session, "[role=alertdialog] button, [role=dialog] button", "Restore checkpoint"));
  ASSERT_TRUE(allow_once(session, "restore_checkpoint"));
  EXPECT_TRUE(wait_for(session, "return document.querySelectorAll('.editor-tab').length === 0;"));
  EXPECT_TRUE(wait_for(session, shows("Your files, front and center.")));
  EXPECT_EQ(read_text(file), saved);
  // The safety backup of what was there heads the list.
  EXPECT_TRUE(wait_for(session, checkpoints_are({"Before restore / safety backup", "Before file write",
                                                 "Manual checkpoint", "Before file write"})))
      << session.execute(checkpoint_labels).dump();

  // Opened again, the file shows the checkpoint's text.
  ASSERT_TRUE(click_text(session, ".file-tree .tree-row", "greeting.ts"));
  EXPECT_TRUE(wait_for(session, editor_shows(saved))) << session.execute(editor_text).dump();
  ASSERT_TRUE(use_theme(session, "light"));
  save_screenshot(session, "workspace-restored-light.png");

  // The TypeScript service runs in its worker, served from our own scheme:
  // a syntax error gets its squiggle.
  type_at_end(session, " const = 1;");
  EXPECT_TRUE(wait_for(session, "return !!document.querySelector('.code-editor .squiggly-error');"));
}

}  // namespace

// A diff far taller than the panel: the rows out of view are laid out only
// as they come into view, yet the panel scrolls as far as all of them reach,
// the end is drawn where it belongs, a long line can be scrolled to its last
// character and a selection of the whole view copies every line.
TEST(WorkspacePageE2E, ALongDiffScrollsToItsEndAndCopiesWhole) {
  quorvane_test::GitRepo repo;
  std::string before, after;
  for (int i = 0; i < 700; ++i) {
    before += "const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    after += i % 2 == 0 ? "const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n"
                        : "const changed" + std::to_string(i) + " = " + std::to_string(-i) + ";\n";
  }
  const std::string long_line = "const wide = \"" + std::string(600, 'w') + "\";";
  after += long_line + "\n";
  repo.write("src/values.ts", before);
  repo.commit_all("first");
  repo.write("src/values.ts", after);
  const auto text = repo.git({"diff", "HEAD"});

  Workbench app(QUORVANE_TEST_APP);
  remember_settings(app, {{"onboarding", true}});
  remember_workspace(app, repo.root);
  auto& session = app.open();
  session.set_window_size(1440, 940);
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector(\".tree-row[title='src']\");"));
  ASSERT_TRUE(click_text(session, "[role=tab]", "Changes"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.diff-view');"));

  const auto seen = session.execute_async(R"js(
    const [longLine, done] = arguments;
    const frames = (n) => new Promise((r) => (n ? requestAnimationFrame(() => frames(n - 1).then(r)) : setTimeout(r, 0)));
    const box = document.querySelector(".bottom-content");
    const view = box.querySelector(".diff-view");
    const rows = [...view.querySelectorAll("div")].filter((e) => e.childElementCount === 0);
    (async () => {
      await frames(2);
      const out = { rows: rows.length, rowHeight: rows[0].getBoundingClientRect().height, height: box.scrollHeight };
      // Each row is one line tall whether or not it was laid out.
      out.padding = parseFloat(getComputedStyle(view).paddingTop) + parseFloat(getComputedStyle(view).paddingBottom);
      box.scrollTop = box.scrollHeight;
      await frames(2);
      const last = rows[rows.length - 1];
      const lastRect = last.getBoundingClientRect();
      const boxRect = box.getBoundingClientRect();
      out.heightAtEnd = box.scrollHeight;
      out.last = last.textContent;
      out.lastInView = lastRect.height > 0 && lastRect.top >= boxRect.top && lastRect.bottom <= boxRect.bottom + 1;
      // The long line, scrolled to its end: its last character is in view.
      const wide = rows.find((row) => row.textContent === longLine);
      view.scrollLeft = view.scrollWidth;
      await frames(2);
      const range = document.createRange();
      range.setStart(wide.firstChild, longLine.length - 1);
      range.setEnd(wide.firstChild, longLine.length);
      const end = range.getBoundingClientRect();
      const viewRect = view.getBoundingClientRect();
      out.wideEndInView = end.width > 0 && end.left >= viewRect.left && end.right <= viewRect.right + 1;
      view.scrollLeft = 0;
      box.scrollTop = 0;
      await frames(2);
      getSelection().selectAllChildren(view);
      out.copied = getSelection().toString();
      getSelection().removeAllRanges();
      done(out);
    })();
  )js",
                                          json::array({"+" + long_line}));
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(seen["rows"], lines.size());
  EXPECT_DOUBLE_EQ(seen["height"].get<double>(),
                   seen["padding"].get<double>() + seen["rowHeight"].get<double>() * static_cast<double>(lines.size()))
      << seen.dump();
  EXPECT_EQ(seen["heightAtEnd"], seen["height"]);
  EXPECT_EQ(seen["last"], lines.back());
  EXPECT_EQ(seen["lastInView"], true);
  EXPECT_EQ(seen["wideEndInView"], true);
  std::string copied = seen["copied"].get<std::string>();
  while (!copied.empty() && copied.back() == '\n') copied.pop_back();
  EXPECT_EQ(copied + "\n", text);
}
