// Every page and dialog fits the window, in the real window: the pages of
// the sidebar, the Settings page's categories and the dialogs they open, at
// 1440, 1200 and 1000 px wide and at the 900 x 640 minimum, in both themes,
// with the longest names a user meets: the folder of a managed clone of a
// repository with a long name, opened as "Open AI workspace" leaves it, on a
// 119-byte branch, a long model id and a long session title. A view fails
// when an element's box leaves the window or the column that clips it, or
// when a container that should not scroll sideways has content wider than
// itself; the failure names the element. One window for the whole sweep:
// each size is set on it and every view measured again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"
#include "support/scripted_model.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path comes from the build as a macro. The strings from here to `catalogue` are initialised
// in the order they stand in, so one that is built from others, such as `full_name`, has to stay
// below them.
const std::string app_binary = QUORVANE_TEST_APP;
// Written as its three UTF-8 bytes: 0xE007 splits into the bits 1110, 000000 and 000111, which
// gives EE 80 87. Appended to typed text, it submits the field.
const std::string enter_key = "\xEE\x80\x87";  // WebDriver's Enter, U+E007

// The longest of each name a user meets. GitHub allows 39 characters for an
// owner and 100 for a repository.
const std::string owner = "octo-platform-engineering-collective";
// 83 characters, within the limit of 100. A managed clone's folder adds 32 hexadecimal digits to
// it, so the header has to fit a name of at least 115 characters.
const std::string repo_name = "workbench-layout-sweep-for-a-repository-with-an-unusually-long-and-descriptive-name";
// 36 characters of owner, a slash and 83 of repository make 120. The fake's paths, the text looked
// for in the repository list and the notice awaited after cloning are all built from this one
// string, so they can't drift apart.
const std::string full_name = owner + "/" + repo_name;
// Built by a lambda called on the spot, so the string can stay const although it is padded in a
// loop.
const std::string long_branch = [] {
  // This prefix is 92 characters, so the loop adds 27 times 'x' to reach 119. A prefix longer than
  // 119 would stay as it is, since the loop only adds. The slash matters too: used as part of a
  // file path, the branch adds a folder level.
  std::string branch = "quorvane/task-rework-the-session-restore-path-so-a-long-branch-name-still-fits-every-column-";
  while (branch.size() < 119) branch += 'x';
  return branch;
}();
// The id and the display name below differ, so a view that shows one is tested apart from a view
// that shows the other. Settings and the seeded session refer to this id with "openrouter:" before
// it.
const std::string long_model_id = "nvidia/llama-3.3-nemotron-super-49b-v1.5-instruct-long-context-preview:free";
const std::string long_model_name = "NVIDIA: Llama 3.3 Nemotron Super 49B v1.5 Instruct Long Context Preview (free)";
// Serves as session title, issue title, AI task, commit message and the line added to the README.
// Some views find their row by this exact text, so the seeded data and the lookups have to share
// the constant.
const std::string long_title =
    "Find out why the workspace restore drops the open editor tabs after a crash and make it keep them all";

// The body the fake provider sends for its model list, dumped once and reused for each request.
// Prices are strings, and both models cost "0". The first entry has the scripted model's id, the
// second the long names. `json::array` keeps a list with one item a list, where bare braces could
// be read as the item itself.
const std::string catalogue = json{{"data", json::array({{{"id", quorvane_test::scripted_model_id},
                                                          {"name", "GPT OSS 20B (free)"},
                                                          {"context_length", 131072},
                                                          {"supported_parameters", json::array({"tools"})},
                                                          {"pricing", {{"prompt", "0"}, {"completion", "0"}}}},
                                                         {{"id", long_model_id},
                                                          {"name", long_model_name},
                                                          {"context_length", 1048576},
                                                          {"supported_parameters", json::array({"tools", "reasoning"})},
                                                          {"pricing", {{"prompt", "0"}, {"completion", "0"}}}}})}}
                                  .dump();

// Measures the page, or the open dialog when there is one: every rendered
// element whose box leaves the window, or the padding box of an ancestor that
// clips it, and every clipping container whose content is wider than it. The
// editor, the terminal, diffs and preformatted text may scroll sideways, and
// so may what they hold; an inline run cut with an ellipsis is meant to be
// cut. Inside a vertical scroller an element may lie above or below it (it
// scrolls into view); the sidebar and the workspace's chat column must not
// scroll at all. Then the kit's controls as drawn (below). Answers the
// offenders, each named by its path of tags, classes and label.
const std::string measure = R"js(
  const scrollsSideways = ".monaco-editor, .xterm, .terminal-container, .diff-view, pre, textarea, input, select";
  const name = (e) => {
    const part = (n) => {
      let s = n.tagName.toLowerCase();
      if (n.classList.length) s += "." + [...n.classList].slice(0, 3).join(".");
      const label = n.getAttribute("aria-label") || n.getAttribute("title");
      if (label) s += "[" + label.slice(0, 40) + "]";
      return s;
    };
    const path = [];
    for (let n = e; n && n !== document.body && path.length < 4; n = n.parentElement) path.unshift(part(n));
    const text = (e.innerText || e.value || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return path.join(" > ") + (text ? ` "${text}"` : "");
  };
  const dialog = [...document.querySelectorAll("[role=dialog], [role=menu]")].pop();
  const scope = dialog ?? document.querySelector(".app-shell") ?? document.body;
  const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
  const out = [];
  // An element that leaves is named, not each of its children with it.
  const flagged = [];
  const within = (e) => flagged.some((f) => f.contains(e));
  if (document.documentElement.scrollWidth > W) out.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${W}`);
  // Columns that scroll only because they can be resized: what they hold must fit them.
  for (const column of dialog ? [] : document.querySelectorAll(".sidebar, .workspace-chat")) {
    if (column.scrollHeight > column.clientHeight) {
      out.push(`${name(column)} is taller than the window: ${column.scrollHeight} > ${column.clientHeight}`);
    }
  }
  const shown = (e) => {
    const style = getComputedStyle(e);
    return style.visibility !== "hidden" && style.display !== "contents" && e.getClientRects().length > 0;
  };
  for (const e of [scope, ...scope.querySelectorAll("*")]) {
    if (e.closest("svg") && e.tagName.toLowerCase() !== "svg") continue;
    if (!shown(e) || (e.parentElement && e.parentElement.closest(scrollsSideways))) continue;
    const style = getComputedStyle(e);
    const box = e.getBoundingClientRect();
    if (box.width <= 1 && box.height <= 1) continue;
    // Containers that clip: their content must fit them sideways.
    if (style.overflowX !== "visible" && !e.matches(scrollsSideways) && style.textOverflow !== "ellipsis" &&
        e.scrollWidth > e.clientWidth) {
      out.push(`${name(e)} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
    }
    let left = 0, right = W, top = 0, bottom = H, upright = true;
    let ellipsis = false;
    for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.textOverflow === "ellipsis" && style.display.startsWith("inline")) ellipsis = true;
      if (s.overflowX !== "visible") {
        const r = a.getBoundingClientRect();
        left = Math.max(left, r.left + a.clientLeft);
        right = Math.min(right, r.left + a.clientLeft + a.clientWidth);
      }
      if (s.overflowY === "auto" || s.overflowY === "scroll") upright = false;
      else if (s.overflowY !== "visible") {
        const r = a.getBoundingClientRect();
        top = Math.max(top, r.top + a.clientTop);
        bottom = Math.min(bottom, r.top + a.clientTop + a.clientHeight);
      }
      if (s.position === "fixed") break;
    }
    if (style.position === "fixed") { left = 0; right = W; top = 0; bottom = H; upright = true; }
    if (within(e)) continue;
    if (!ellipsis && (box.left < left - 1 || box.right > right + 1)) {
      flagged.push(e);
      // The controls it takes out of reach with it.
      const cut = [...e.querySelectorAll("button, a, input, select, textarea, [role=tab]")].filter((c) => {
        const r = c.getBoundingClientRect();
        return r.width > 0 && (r.left < left - 1 || r.right > right + 1);
      }).map((c) => (c.getAttribute("aria-label") || c.innerText || c.tagName).trim().slice(0, 30));
      out.push(`${name(e)} leaves its column sideways: ${Math.round(box.left)}..${Math.round(box.right)} outside ${Math.round(left)}..${Math.round(right)}` +
               (cut.length ? `, cutting ${JSON.stringify(cut)}` : ""));
    }
    else if (upright && (box.top < top - 1 || box.bottom > bottom + 1)) {
      flagged.push(e);
      out.push(`${name(e)} leaves the window or its column vertically: ${Math.round(box.top)}..${Math.round(box.bottom)} outside ${Math.round(top)}..${Math.round(bottom)}`);
    }
  }

  // The kit's controls as drawn: a label of a button, of the account button
  // or a composer's footnote on one line; avatars round; a small button's
  // icon apart from its label and centred on it; selects drawn by the page,
  // not the toolkit; a disabled primary button not in the ink of an enabled
  // one; the chat column's small title without the page headings' tight
  // letter spacing; the footnote inside the composer's border, clear of its
  // edges.
  const visible = (e) => shown(e) && e.getBoundingClientRect().width > 1;
  const textRects = (e) => {
    const rects = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (!t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      rects.push(...[...range.getClientRects()].filter((r) => r.width > 0));
    }
    return rects;
  };
  const lines = (e) => {
    const tops = [];
    for (const r of textRects(e)) if (!tops.some((t) => Math.abs(t - r.top) < 4)) tops.push(r.top);
    return tops.length;
  };
  for (const e of scope.querySelectorAll(".primary-button, .secondary-button, .small-button, .subtle-button, .composer-footnote, .account-button")) {
    if (visible(e) && lines(e) > 1) out.push(`${name(e)} wraps onto ${lines(e)} lines`);
  }
  for (const e of scope.querySelectorAll(".small-button")) {
    const icon = e.querySelector("svg");
    const text = textRects(e)[0];
    if (!visible(e) || !icon || !text) continue;
    const i = icon.getBoundingClientRect();
    const apart = i.right <= text.left ? text.left - i.right : i.left - text.right;
    if (apart < 4) out.push(`${name(e)}: its icon touches its label (${apart.toFixed(1)} px apart)`);
    const off = (i.top + i.bottom) / 2 - (text.top + text.bottom) / 2;
    if (Math.abs(off) > 2) out.push(`${name(e)}: its icon sits ${off.toFixed(1)} px off its label's centre`);
  }
  for (const e of document.querySelectorAll(".avatar")) {
    const r = e.getBoundingClientRect();
    if (visible(e) && Math.abs(r.width - r.height) > 1) out.push(`${name(e)} is squeezed out of round: ${r.width} x ${r.height}`);
  }
  for (const e of scope.querySelectorAll("select")) {
    if (visible(e) && getComputedStyle(e).appearance !== "none") out.push(`${name(e)} is drawn by the toolkit's theme`);
  }
  const ink = getComputedStyle(document.documentElement).getPropertyValue("--inverse").trim();
  const probe = document.createElement("span");
  probe.style.color = ink;
  document.body.append(probe);
  const inkColour = getComputedStyle(probe).color;
  probe.remove();
  for (const e of scope.querySelectorAll(".primary-button:disabled")) {
    if (visible(e) && getComputedStyle(e).backgroundColor === inkColour) out.push(`${name(e)} is disabled but drawn like a pressable one`);
  }
  for (const e of scope.querySelectorAll(".workspace-chat .conversation-header h1")) {
    if (visible(e) && parseFloat(getComputedStyle(e).letterSpacing) < 0) out.push(`${name(e)} runs its letters together`);
  }
  for (const e of scope.querySelectorAll(".composer-footnote")) {
    const composer = e.closest(".composer");
    if (!visible(e) || !composer) continue;
    const text = textRects(e), c = composer.getBoundingClientRect();
    if (!text.length) continue;
    const left = Math.min(...text.map((r) => r.left)), bottom = Math.max(...text.map((r) => r.bottom));
    if (left - c.left < 8 || c.bottom - bottom < 6) out.push(`${name(e)} sits on the composer's border`);
  }
  return out;
)js";

// Waits two frames, so what the last change laid out is painted.
void settle(Session& session) {
  // WebDriver appends its own callback as the last argument, and the call returns once the script
  // calls it. One frame would not do: an animation callback runs before its frame is painted, so
  // only the callback of the frame after it knows that the first was drawn.
  session.execute_async(R"js(
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  )js");
}

// Closes the dialogs one by one, the top one first (its close button, or
// Escape for a menu), until none is open.
bool close_dialog(Session& session) {
  // Used both to stop the loop early and as the final test, so the answer depends on what is open
  // at the end and not on how many rounds ran.
  const std::string none = "return !document.querySelector('[role=dialog], [role=menu]');";
  // Four rounds bound the loop when a dialog refuses to close. The script's answer is JSON, so
  // anything but a plain true counts as still open.
  for (int round = 0; round < 4 && session.execute(none) != true; ++round) {
    // Counted before the close is tried, because one closing may uncover another dialog. With two
    // open, the wait below asks for fewer than 2 and the next round takes the one left.
    const auto open = session.execute("return document.querySelectorAll('[role=dialog], [role=menu]').length;");
    // The last close button in document order is taken as the top dialog's. Escape is sent only
    // when no dialog has such a button, and it goes to the focused element and bubbles, so a
    // handler on an ancestor gets it too.
    session.execute(R"js(
      const close = [...document.querySelectorAll("[role=dialog] button[aria-label='Close dialog']")].pop();
      if (close) close.click();
      else document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      return true;
    )js");
    // The result is left unused on purpose of the loop: if nothing closed in time, the next round
    // tries again, and the return value below reports a dialog that stays.
    wait_for(session, "return document.querySelectorAll('[role=dialog], [role=menu]').length < " + open.dump() + ";");
  }
  // Waits instead of asking once, since the last round may have ended while the dialog was still
  // going away.
  return wait_for(session, none);
}

// The sidebar's button `label` ("History" is the recent sessions' heading).
bool go_to(Session& session, const std::string& label, const std::string& ready) {
  // The label goes into the selector as it is, so it must not hold a single quote. The heading for
  // History is found by its class instead of an aria-label.
  session.click(session.find(label == "History" ? std::string(".sidebar .sidebar-history")
                                                : ".sidebar button[aria-label='" + label + "']"));
  // `ready` is a script that returns true once the page has its content. Waiting for the content,
  // not just for the click, keeps a view from being measured while it is still empty.
  return wait_for(session, ready);
}

// One view of the sweep: how to reach it from anywhere in the workbench
// (false when it does not show) and whether it is a dialog to close after.
struct View {
  // Becomes part of the failure label and of the screenshot's file name, so it has to be unique
  // and valid in a file name.
  std::string name;
  // Called with no dialog open. It may also throw a WebDriver error, which the sweep catches and
  // counts as not opened.
  std::function<bool(Session&)> open;
  // When true, the sweep closes dialogs after measuring and also after a failed opening. A view
  // left at false stays on screen, and the next view starts from there.
  bool dialog = false;
};

// The order is part of the list's meaning. The workspace views after the first don't navigate, so
// they need the page that "workspace" opened; "repositories-item" needs the repository chosen just
// before it, and "history-delete" the page "history" left. A new view that changes page must not
// go between them. There are 20 entries here, 8 settings categories and 2 more dialogs, 30 in all.
std::vector<View> views() {
  std::vector<View> list = {
      {"workspace",
       [](Session& s) {
         // Waits for the composer and for a file row, because the views that follow press controls
         // of the chat column and of the file explorer.
         return go_to(
             s, "Workspace",
             "return !!document.querySelector('.workspace-shell .composer') && !!document.querySelector('.tree-row');");
       }},
      {"workspace-source-control",
       [](Session& s) {
         // Waits until the dialog shows the branch, so its widest text is there when it is
         // measured. `json(...).dump()` turns the name into a quoted JavaScript string.
         return click_text(s, ".explorer-git button", "Source control") &&
                wait_for(
                    s,
                    "return !!document.querySelector('[role=dialog] .source-control-remote') && document.querySelector('[role=dialog]').innerText.includes(" +
                        json(long_branch).dump() + ");");
       },
       true},
      {"workspace-editor",
       [](Session& s) {
         // The file with the long path, found in files and opened from its hit.
         if (s.execute("return !!document.querySelector('.editor-tab');") != true) {
           // Of the two files committed in SetUp, only the .tsx contains "export", so the first
           // hit is the file with the long path. An editor tab still open from an earlier round
           // skips the search.
           s.send_keys(s.find(".file-search input"), std::string("export") + enter_key);
           if (!wait_for(s, "return !!document.querySelector('.search-result');")) return false;
           s.click(s.find(".search-result"));
         }
         // Monaco builds its lines some time after the tab appears; measuring before that would
         // see an empty editor frame.
         return wait_for(s, "return !!document.querySelector('.monaco-editor .view-lines');");
       }},
      {"workspace-review",
       [](Session& s) {
         // The same dialog as the source control view, but here the wait is for the commit message
         // field, which this view types into.
         if (!click_text(s, ".explorer-git button", "Source control") ||
             !wait_for(
                 s, "return !!document.querySelector(\"[role=dialog] input[placeholder='Describe the change']\");")) {
           return false;
         }
         // Typed keys are added to what a field already holds. The message is therefore entered
         // only when the field is empty, or a text kept from an earlier size would be doubled.
         const auto message = s.find("[role=dialog] input[placeholder='Describe the change']");
         if (s.execute(
                 "return document.querySelector(\"[role=dialog] input[placeholder='Describe the change']\").value;") ==
             "") {
           s.send_keys(message, long_title);
         }
         const std::string review = "Review changes & commit and push";
         // The button has to be enabled as well as present: a click on a disabled button does
         // nothing, and the wait for the question would then run out.
         if (!wait_for(
                 s,
                 "return [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === " +
                     json(review).dump() + " && !b.disabled);")) {
           return false;
         }
         // Stops at the question and never confirms it, so the README change stays uncommitted for
         // the later views and sizes.
         return click_text(s, "[role=dialog] button", review) && wait_for(s, shows("Commit and push these changes?"));
       },
       true},
      {"workspace-approval",
       [](Session& s) {
         // A save of the user's own asks first: the decision with the long path.
         s.click(s.find(".file-explorer button[aria-label='New file']"));
         if (!wait_for(s, shows("Parent folders are created as needed."))) return false;
         // The slash in the branch makes the path end in restore/quorvane/task-...tsx, so the last
         // name is 119 - 9 + 4 = 114 characters long.
         s.send_keys(s.find("[role=dialog] input[placeholder='src/my-file.ts']"),
                     "src/components/workspace/restore/" + long_branch + ".tsx");
         // The decision is left unanswered here. The sweep closes it and then dismisses the error
         // that leaves, so the same path can be asked for again in the next round.
         return click_text(s, "[role=dialog] button", "Create file") && wait_for(s, shows("A decision for you"));
       },
       true},
      {"workspace-new-file",
       [](Session& s) {
         s.click(s.find(".file-explorer button[aria-label='New file']"));
         return wait_for(s, shows("Parent folders are created as needed."));
       },
       true},
      {"workspace-preview",
       [](Session& s) {
         s.click(s.find("button[aria-label='Open browser preview']"));
         return wait_for(s, shows("Open your project in a browser"));
       },
       true},
      {"workspace-agent-team",
       [](Session& s) {
         s.click(s.find(".workspace-chat button[title='Agent team settings']"));
         return wait_for(s, shows("Your agent team"));
       },
       true},
      {"workspace-changes",
       [](Session& s) {
         // Depends on the line the test appends to the README: without a changed file there is no
         // diff to wait for.
         return click_text(s, "[role=tab]", "Changes") && wait_for(s, "return !!document.querySelector('.diff-view');");
       }},
      {"workspace-checkpoints",
       [](Session& s) { return click_text(s, "[role=tab]", "Checkpoints") && wait_for(s, shows("Save checkpoint")); }},
      {"palette",
       [](Session& s) {
         s.click(s.find(".main-header button[aria-label='Find anything']"));
         return wait_for(s, shows("Go somewhere"));
       },
       true},
      {"chat", [](Session& s) { return go_to(s, "Chat", "return !!document.querySelector('.conversation-page');"); }},
      {"models", [](Session& s) { return go_to(s, "Models", "return !!document.querySelector('.model-row');"); }},
      {"agents", [](Session& s) { return go_to(s, "Agent team", shows("Writes:")); }},
      {"repositories",
       [](Session& s) {
         // Waits for the rows because the list comes from the fake GitHub and may arrive after the
         // page does.
         if (!go_to(s, "Repositories", "return !!document.querySelector('.repo-row');")) return false;
         // A repository chosen in an earlier round may still be open, in which case there is
         // nothing to click. This asks once without waiting; if the details show up later, the
         // click below merely selects the same repository again.
         if (s.execute(shows("Work on this repository with AI")) == true) return true;
         return click_text(s, ".repo-row strong", full_name) && wait_for(s, shows("Work on this repository with AI"));
       }},
      {"repositories-item",
       [](Session& s) {
         // CSS can't select by text, so the script finds the issue by its exact title and marks it
         // with an attribute that the click can use. Old marks are removed first, so the selector
         // matches one element at most. Scrolling it to the centre brings it into view before the
         // click.
         const std::string mark = R"js(
           document.querySelectorAll("[data-qv-layout-item]").forEach((e) => e.removeAttribute("data-qv-layout-item"));
           const item = [...document.querySelectorAll("button.github-item")].find(
               (b) => b.querySelector("strong")?.textContent === arguments[0]);
           if (item) {
             item.setAttribute("data-qv-layout-item", "");
             item.scrollIntoView({ block: "center" });
           }
           return !!item;
         )js";
         if (!wait_for(s, "return !!document.querySelector('button.github-item');")) return false;
         // The title travels as a script argument, so it needs no quoting. The script looks only
         // once, which is why the wait for the items comes before it.
         if (s.execute(mark, json::array({long_title})) != true) return false;
         s.click(s.find("[data-qv-layout-item]"));
         return wait_for(s, "return !!document.querySelector('[role=dialog]');");
       },
       true},
      {"account-menu",
       [](Session& s) {
         // The menu has no "Close dialog" button, so `close_dialog` leaves it through Escape.
         s.click(s.find(".sidebar .account-button[aria-haspopup=menu]"));
         return wait_for(s, "return !!document.querySelector('[role=menu]');");
       },
       true},
      {"history",
       [](Session& s) {
         return go_to(s, "History", "return !!document.querySelector('.session-row .session-open');");
       }},
      {"history-delete",
       [](Session& s) {
         // Works on the page the "history" view left open. The question is closed and not
         // confirmed, so the seeded session is still there for the next size.
         s.click(s.find(".session-row button[title='Delete session']"));
         return wait_for(s, shows("Delete this saved session?"));
       },
       true},
      {"usage", [](Session& s) { return go_to(s, "Usage", shows("Know what your models use.")); }},
  };
  for (const char* category :
       {"General", "Providers", "Models", "Agents", "GitHub", "Editor", "Privacy", "Shortcuts"}) {
    // The lambda copies the pointer `category`, not the text. That holds after the loop because
    // the pointer refers to a string literal, which lives as long as the program.
    list.push_back(
        {std::string("settings-") + category, [category](Session& s) {
           if (!go_to(s, "Settings", shows("Make it your workbench."))) return false;
           // Waits for the navigation to mark this category as current. Without that, a slow
           // switch would have the category before it measured under this one's name.
           return click_text(s, ".settings-nav button", category) &&
                  wait_for(
                      s, "return document.querySelector('.settings-nav [aria-current=true]')?.textContent.trim() === " +
                             json(category).dump() + ";");
         }});
  }
  list.push_back(
      {"settings-paid-catalog",
       [](Session& s) {
         if (!go_to(s, "Settings", shows("Make it your workbench."))) return false;
         if (!click_text(s, ".settings-nav button", "Models")) return false;
         if (!wait_for(s, "return !!document.querySelector(\"[role=switch][aria-label='Free-only lock']\");")) {
           return false;
         }
         // Counts on the lock being on each time it gets here. The question is closed without
         // agreeing to it, so the next round can raise it again.
         s.click(s.find("[role=switch][aria-label='Free-only lock']"));
         return wait_for(s, shows("Show the paid model catalog?"));
       },
       true});
  // Opens a dialog over the Settings page. The text "Open introduction" is looked for among all
  // buttons, so General has to be chosen first to bring it on screen.
  list.push_back({"introduction",
                  [](Session& s) {
                    if (!go_to(s, "Settings", shows("Make it your workbench."))) return false;
                    return click_text(s, ".settings-nav button", "General") &&
                           click_text(s, "button", "Open introduction") && wait_for(s, shows("Welcome to Quorvane"));
                  },
                  true});
  return list;
}

// Members are built from top to bottom and destroyed in reverse. `host` uses `github` and
// `source`, so it has to follow them, and `app` stands last so that it goes away before the
// servers it talks to.
class LayoutE2E : public ::testing::Test {
 protected:
  quorvane_test::GitRepo source;
  quorvane_test::GithubFakes github;
  quorvane_test::GitHostFake host{github.web, source.dir / "served"};
  // Gives the same short answer to each turn, whatever the request, so the AI task the test starts
  // can finish without a script of its own.
  quorvane_test::ScriptedModel model{quorvane_test::ScriptedModel::EveryTurn{},
                                     [](const json&, std::size_t) { return quorvane_test::text_reply({"Done."}); }};
  Workbench app{app_binary};

  // Prepares the servers, the repository and the stored state but doesn't open the app. The test
  // opens it after it has put the sign-in token in the keyring.
  void SetUp() override {
    model.provider().route("GET", "/api/v1/models", [](const quorvane_test::FakeRequest& request) {
      // Only the scripted key gets the catalogue; any other gets 401. The Models page therefore
      // has rows only after the test has connected that key.
      if (request.header("authorization") != std::string("Bearer ") + quorvane_test::scripted_model_key) {
        return FakeReply::text(401, R"({"error": "bad key"})");
      }
      return FakeReply::text(200, catalogue, "application/json");
    });
    github.change([](quorvane_test::FakeGithub& gh) {
      // GitHub's longest login, 39 characters.
      gh.user = {{"id", 4242},
                 {"login", "a-contributor-with-the-longest-login-39"},
                 {"name", "Maximiliana Alexandrina Featherstonehaugh-Worthington"}};
      // One installation with two repositories: the long name, and a short one to lay out beside
      // it.
      gh.installations = {{7,
                           {quorvane_test::GithubFakes::repository(full_name, 1),
                            quorvane_test::GithubFakes::repository("octo/docs", 2, false)}}};
      // Keyed by the path the app requests. The body carries the 119-byte branch in bold, a word
      // with few places to break, which the issue dialog has to hold.
      gh.items["/repos/" + full_name + "/issues"] =
          json::array({{{"number", 31},
                        {"title", long_title},
                        {"state", "open"},
                        {"user", {{"login", "a-contributor-with-a-rather-long-login"}}},
                        {"body", "It happens with **" + long_branch + "** checked out."},
                        {"html_url", "https://github.com/" + full_name + "/issues/31"}}});
      // An explicit empty list, so the issue above is the one item for this repository.
      gh.items["/repos/" + full_name + "/pulls"] = json::array();
    });
    // The deep folders and the long file name give the explorer, the search hits and the editor
    // tab a long path. Its content is what the "workspace-editor" view searches for.
    source.write("src/components/workspace/restore/SessionRestoreCoordinatorWithLongName.tsx", "export {};\n");
    source.write("README.md", "demo\n");
    source.commit_all("first");
    const auto bare = host.add_repository(owner, repo_name);
    // Pushes to the bare repository by its path on disk, so no remote has to be set up in
    // `source`.
    source.git({"push", "-q", bare.string(), "main"});
    // A bare repository's HEAD names whatever branch Git was set to start with. If that isn't
    // main, a clone finds no branch to check out and its folder stays empty, so HEAD is pointed at
    // main here.
    source.git_in(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
    host.configure_home(app.home());

    // A finished task whose title, messages, agent and event all carry the long names. Its id and
    // time are repeated in the `sessions` row below and have to match it.
    const json task_session = {
        {"id", "layout-session"},
        {"title", long_title},
        {"kind", "code"},
        {"updated", 1'700'000'000'000LL},
        {"messages", json::array({{{"role", "user"}, {"content", long_title}},
                                  {{"role", "assistant"},
                                   {"content", "The branch `" + long_branch + "` restores from `" + long_model_id +
                                                   "` and keeps every tab."}}})},
        {"agents", json::array({{{"id", "main"},
                                 {"name", "Main agent"},
                                 {"task", long_title},
                                 {"paths", json::array({"."})},
                                 {"status", "completed"},
                                 {"started", 1'700'000'000'000LL},
                                 {"model", "openrouter:" + long_model_id}}})},
        {"events", json::array({{{"id", "e1"},
                                 {"agentId", "main"},
                                 {"type", "route"},
                                 {"text", "Routed to openrouter:" + long_model_id + " for " + long_title},
                                 {"time", 1'700'000'000'000LL}}})},
        {"status", "completed"}};
    auto native = quorvane_test::fresh_native(app.data_dir());
    // Writes the settings and the session in one go, before the app first opens. `sql_text` quotes
    // the JSON for SQL. The GitHub service address points at the fake, and manual routing with the
    // long model id puts that id where the chosen model is shown.
    quorvane_test::exec_sql(*native,
                            "INSERT OR REPLACE INTO kv(key,value) VALUES('settings'," +
                                sql_text(json{{"onboarding", true},
                                              {"githubServiceUrl", github.service_url()},
                                              {"routing", "manual"},
                                              {"model", "openrouter:" + long_model_id}}
                                             .dump()) +
                                ");INSERT INTO sessions(id,updated,data) VALUES('layout-session',1700000000000," +
                                sql_text(task_session.dump()) + ")");
    for (const auto* fake : {&github.rest, &github.web, &github.service}) app.serve(*fake);
    app.serve(model.provider());
  }
};

// Runs in three stages in one window: it clones the repository and measures that workspace, then
// goes through the 30 views at 4 sizes in 2 themes (240 measurements), then signs out and measures
// the sign-in screen 8 times. ASSERT is used where later steps depend on the result and EXPECT for
// the measurements, so one bad view doesn't hide the others.
TEST_F(LayoutE2E, EveryPageAndDialogFitsTheWindowAtEachSizeAndTheme) {
  // Has to come before `app.open()`, so the app finds the token when it starts, and lives until
  // the end of the test.
  SignedIn signed_in("ghu_layout0token");
  ASSERT_TRUE(signed_in.stored) << "the session's keyring took no token";
  auto& session = app.open();
  ASSERT_TRUE(use_width(session, 1440));
  ASSERT_TRUE(use_theme(session, "light"));
  std::string why;
  // On failure `why` holds the reason and is printed with the assertion.
  ASSERT_TRUE(connect_session_key(session, "OpenRouter", quorvane_test::scripted_model_key, &why)) << why;

  // "Open AI workspace" on the repository with the long name: a managed clone
  // whose folder is the name and 32 hexadecimal digits.
  ASSERT_TRUE(go_to(session, "Repositories", shows(full_name)));
  ASSERT_TRUE(click_text(session, ".repo-row strong", full_name));
  ASSERT_TRUE(wait_for(session, shows("Work on this repository with AI")));
  session.send_keys(session.find("textarea[aria-label='Repository AI task']"), long_title);
  ASSERT_TRUE(click_text(session, "button", "Open AI workspace"));
  ASSERT_TRUE(wait_for(session, shows(full_name + " is ready on a new AI task branch."), 60))
      << session.execute("return document.body.innerText;").dump();
  ASSERT_TRUE(wait_for(
      session,
      "return !!document.querySelector('.workspace-shell .composer') && !!document.querySelector('.tree-row');"));
  std::vector<fs::path> clones;
  // The folder ends in digits the test can't predict, so its name is read from the disk.
  for (const auto& entry : fs::directory_iterator(app.data_dir() / "workspaces" / owner))
    clones.push_back(entry.path());
  // Exactly one clone is required, since `clones[0]` is used from here on and an empty list would
  // make that access invalid.
  ASSERT_EQ(clones.size(), 1u);
  const auto folder = clones[0].filename().string();
  // If the element is missing, `?.` yields null, which differs from the folder's name, so the
  // check fails instead of the script.
  EXPECT_EQ(session.execute("return document.querySelector('.main-header .workspace-name')?.textContent;"), folder);
  settle(session);
  save_screenshot(session, "layout-workspace-managed-clone-1440-light.png");
  // Measured while the "is ready" notice is still on screen, which the sweep below never sees.
  const auto first = session.execute(measure);
  EXPECT_TRUE(first.empty()) << "the new managed clone's workspace at 1440: " << first.dump(1);
  // The notice has been read; the views below are measured without it.
  session.click(session.find("button[aria-label='Dismiss notification']"));

  // The clone on the longest branch, with a change to show.
  source.git_in(clones[0], {"switch", "-q", "-c", long_branch});
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the app reads the file. README.md is tracked, so the added line is an uncommitted change,
  // which the Changes view and the commit button need.
  std::ofstream(clones[0] / "README.md", std::ios::app) << "A line about " << long_title << "\n";

  struct Size {
    int width;
    int height;
  };
  // Built once and reused: the views keep no state of their own, and what lasts between rounds
  // lives in the app.
  const std::vector<View> all = views();
  const std::vector<Size> sizes = {{1440, 940}, {1200, 940}, {1000, 940}, {900, 640}};
  for (const Size size : sizes) {
    ASSERT_TRUE(use_width(session, size.width, size.height)) << size.width;
    // The height gets a wait of its own because `measure` takes the window's bottom edge from it;
    // a window still at its old height would give wrong results for boxes that leave it
    // vertically.
    ASSERT_TRUE(wait_for(session, "return window.innerHeight === " + std::to_string(size.height) + ";"));
    for (const char* theme : {"light", "dark"}) {
      ASSERT_TRUE(use_theme(session, theme)) << theme;
      // The seeded task with its long title is the current session.
      ASSERT_TRUE(go_to(session, "History", "return !!document.querySelector('.session-row .session-open');"));
      // Also brings each round back from the Settings page, where the last view of the round
      // before ended.
      ASSERT_TRUE(click_text(session, ".session-row .session-open strong", long_title));
      for (const auto& view : all) {
        // For example "workspace-1440x940-light", whose screenshot is then
        // layout-workspace-1440x940-light.png.
        const auto label =
            view.name + "-" + std::to_string(size.width) + "x" + std::to_string(size.height) + "-" + theme;
        // Stays false when `open` throws, so such a view reports the error and then also the
        // page's text below.
        bool opened = false;
        try {
          opened = view.open(session);
        } catch (const quorvane_test::webdriver::Error& error) {
          // A control out of reach cannot be pressed: the view fails, the sweep goes on.
          ADD_FAILURE() << label << ": " << error.what();
        }
        if (!opened) {
          ADD_FAILURE() << label
                        << " did not open: " << session.execute("return document.body.innerText.slice(0, 600);").dump();
          // The opening may have stopped halfway with a dialog on screen, which would cover the
          // next view. The view has failed already, so the result isn't checked.
          if (view.dialog) close_dialog(session);
          continue;
        }
        settle(session);
        const auto offenders = session.execute(measure);
        // An empty list means that nothing was out of place; otherwise the message lists the
        // offenders one to a line.
        EXPECT_TRUE(offenders.empty()) << label << ":\n" << offenders.dump(1);
        save_screenshot(session, "layout-" + label + ".png");
        if (view.dialog) {
          // Ends the test if the dialog stays, because `measure` looks at an open dialog before
          // the page, and each later view would be measured as this one.
          ASSERT_TRUE(close_dialog(session)) << label;
          // A denied decision leaves its error; the next view is measured without it.
          if (session.execute("return !!document.querySelector(\"button[aria-label='Dismiss error']\");") == true) {
            session.click(session.find("button[aria-label='Dismiss error']"));
          }
        }
      }
    }
  }

  // Signed out, the sign-in screen at each size in both themes (its theme
  // is the workbench's, chosen before it opens).
  ASSERT_TRUE(use_width(session, 1440, 940));
  session.click(session.find(".sidebar .account-button[aria-haspopup=menu]"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('[role=menu]');"));
  ASSERT_TRUE(click_text(session, "[role=menu] button", "Sign out on this device"));
  // The account button turns into a sign-in button once the app has signed out, and the loop below
  // presses it.
  ASSERT_TRUE(
      wait_for(session, "return !!document.querySelector(\".sidebar button[aria-label='Sign in to Quorvane']\");"))
      << session.execute("return document.body.innerText.slice(0, 600);").dump();
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    session.click(session.find(".sidebar button[aria-label='Sign in to Quorvane']"));
    ASSERT_TRUE(wait_for(session, shows("YOUR NEXT CHANGE STARTS HERE")));
    // The screen stays open while the window is resized, so this also covers a layout that has to
    // adapt in place.
    for (const Size size : sizes) {
      ASSERT_TRUE(use_width(session, size.width, size.height)) << size.width;
      settle(session);
      const auto label = "sign-in-" + std::to_string(size.width) + "x" + std::to_string(size.height) + "-" + theme;
      const auto offenders = session.execute(measure);
      EXPECT_TRUE(offenders.empty()) << label << ":\n" << offenders.dump(1);
      save_screenshot(session, "layout-" + label + ".png");
    }
    // Back to the large window and into the workbench, because the next theme is set there and the
    // sign-in button is in its sidebar.
    ASSERT_TRUE(use_width(session, 1440, 940));
    session.click(session.find("button[aria-label='Continue to local workbench']"));
    ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.app-shell .sidebar');"));
  }
}

}  // namespace
