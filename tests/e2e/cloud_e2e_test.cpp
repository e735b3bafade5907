// A GitHub repository worked on without a clone, in the real window against
// the loopback GitHub: opened in the cloud from the repositories page, an
// edit staged and still there after the application restarts on the same
// HOME, the review and a commit sent in two parts under one approval, and the
// draft pull request. The REST host answers the cloud reads from a small
// model of the repository, the GitHub service makes a commit of every part.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/github_fakes.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;
using quorvane_test::json_reply;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

const std::string app_binary = QUORVANE_TEST_APP;
constexpr const char* repo = "octo/site";
constexpr const char* user_token = "ghu_cloud0e2e0token";

std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out += table[(n >> shift) & 63];
    // GitHub breaks its Base64 into lines; the reader must take them.
    if (out.size() % 61 == 60) out += '\n';
  }
  if (i < bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The repository as the fakes serve it: commits with their files, branches,
// and the blobs by id. Ids are 40 hexadecimal digits from one counter.
struct CloudRepository {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::string>> commits;  // commit -> path -> text
  std::map<std::string, std::string> branches;
  std::map<std::string, std::string> blobs;  // blob id -> text
  std::vector<json> parts;                   // the commit parts the service took
  std::vector<std::string> made;             // the commits it made of them
  unsigned next = 1;

  std::string id() {
    char text[41];
    std::snprintf(text, sizeof text, "%040x", next++);
    return text;
  }

  std::string commit(const std::string& branch, std::map<std::string, std::string> files) {
    const auto made = id();
    commits[made] = std::move(files);
    branches[branch] = made;
    return made;
  }

  json tree(const std::string& commit) {
    json entries = json::array();
    for (const auto& [path, text] : commits[commit]) {
      const auto blob = id();
      blobs[blob] = text;
      entries.push_back({{"path", path}, {"mode", "100644"}, {"type", "blob"}, {"sha", blob}, {"size", text.size()}});
    }
    return {{"sha", commit}, {"tree", entries}, {"truncated", false}};
  }
};

// About 150 KB of text in 2,500 lines: two such files do not fit one commit part.
std::string large_text(char letter) {
  std::string text;
  for (int line = 0; line < 2'500; ++line) text += std::string(59, letter) + "\n";
  return text;
}

FakeReply counted(int status, const json& body) {
  auto reply = json_reply(status, body);
  reply.headers.emplace_back("x-ratelimit-remaining", "4999");
  return reply;
}

// Serves the cloud reads of `repo` on the REST host and its commits on the service.
void serve_repository(quorvane_test::GithubFakes& github, CloudRepository& model) {
  const std::string base = std::string("/repos/") + repo;
  github.rest.route("GET", base, [](const FakeRequest&) {
    return counted(200, {{"full_name", repo},
                         {"id", 77},
                         {"private", false},
                         {"default_branch", "main"},
                         {"permissions", {{"push", true}}}});
  });
  github.rest.route_prefix("GET", base + "/git/ref/heads/", [&model, base](const FakeRequest& request) {
    std::lock_guard lock(model.mutex);
    const auto branch = request.path.substr(base.size() + 15);
    const auto found = model.branches.find(branch);
    if (found == model.branches.end()) return counted(404, {{"message", "Not Found"}});
    return counted(200, {{"ref", "refs/heads/" + branch}, {"object", {{"sha", found->second}, {"type", "commit"}}}});
  });
  github.rest.route_prefix("GET", base + "/git/trees/", [&model, base](const FakeRequest& request) {
    std::lock_guard lock(model.mutex);
    const auto commit = request.path.substr(base.size() + 11);
    if (!model.commits.contains(commit)) return counted(404, {{"message", "Not Found"}});
    return counted(200, model.tree(commit));
  });
  github.rest.route_prefix("GET", base + "/git/blobs/", [&model, base](const FakeRequest& request) {
    std::lock_guard lock(model.mutex);
    const auto found = model.blobs.find(request.path.substr(base.size() + 11));
    if (found == model.blobs.end()) return counted(404, {{"message", "Not Found"}});
    return counted(200, {{"content", base64(found->second)}, {"encoding", "base64"}, {"size", found->second.size()}});
  });
  github.rest.route("POST", base + "/pulls", [](const FakeRequest&) {
    return json_reply(201, {{"html_url", std::string("https://github.com/") + repo + "/pull/9"}, {"number", 9}});
  });
  github.service.route("POST", "/api/cloud/commit", [&model](const FakeRequest& request) {
    std::lock_guard lock(model.mutex);
    if (request.header("Authorization") != std::string("Bearer ") + user_token || request.header("X-QV-Cloud") != "1") {
      return json_reply(401, {{"code", "unauthenticated"}});
    }
    const auto part = json::parse(request.body, nullptr, false);
    model.parts.push_back(part);
    auto files = model.commits[part.value("parent", "")];
    for (const auto& change : part["changes"]) {
      if (change.value("delete", false)) files.erase(change["path"].get<std::string>());
      else files[change["path"].get<std::string>()] = change["content"].get<std::string>();
    }
    const auto made = model.commit(part["branch"].get<std::string>(), std::move(files));
    model.made.push_back(made);
    return json_reply(200, {{"commit", made}, {"url", std::string("https://github.com/") + repo + "/commit/" + made}});
  });
}

// The events the shell broadcast since the recorder went in, by name.
json events(Session& session, const std::string& name) {
  return session.execute(
      "return window.__qvTest.messages.filter((m) => m.kind === 'event' && m.event === arguments[0]).map((m) => m.payload);",
      json::array({name}));
}

// Clicks the enabled element with this text once there is one (a dialog's
// buttons come in with its opening).
bool click_when(Session& session, const std::string& selector, const std::string& label, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (click_text(session, selector, label)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool open_in_cloud(Session& session) {
  session.click(session.find(".sidebar button[aria-label='Repositories']"));
  if (!wait_for(session, "return !!document.querySelector('.repo-row');")) return false;
  session.click(session.find(".repo-row"));
  if (!wait_for(
          session,
          "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Open in cloud' && !b.disabled);")) {
    return false;
  }
  click_when(session, "button", "Open in cloud");
  return wait_for(session, shows("Cloud workspace. Nothing runs here"));
}

// Appends `text` at the end of the open file in the editor and saves it.
void append_and_save(Session& session, const std::string& text) {
  session.click(session.find(".monaco-editor .view-lines"));
  session.press_keys({"\uE009", "\uE010"});  // Control+End
  for (const char c : text) session.press_keys({std::string(1, c)});
  session.press_keys({"\uE009", "s"});
}

TEST(CloudWorkspaceE2E, OpensStagesAcrossARestartCommitsInTwoPartsAndOpensThePullRequest) {
  SignedIn signed_in(user_token);
  ASSERT_TRUE(signed_in.stored) << "the session's keyring took no token";
  quorvane_test::GithubFakes github;
  github.change([](quorvane_test::FakeGithub& gh) {
    gh.installations = {{7, json::array({quorvane_test::GithubFakes::repository(repo, 77)})}};
  });
  CloudRepository model;
  {
    std::lock_guard lock(model.mutex);
    // Two files that do not fit one commit part together once both are staged.
    model.commit("main", {{"README.md", "# Site\n"}, {"a.txt", large_text('a')}, {"b.txt", large_text('b')}});
  }
  serve_repository(github, model);

  Workbench app(app_binary);
  // The settings and the keyring of a user who signed in on an earlier run.
  remember_settings(app, {{"githubServiceUrl", github.service_url()}, {"permission", "autonomous"}});
  for (const auto* fake : {&github.rest, &github.web, &github.service}) app.serve(*fake);
  app.pass("--ask=yes");

  {
    auto& session = app.open();
    ASSERT_TRUE(open_in_cloud(session)) << session.execute("return document.body.innerText;");
    // The platform pieces the cloud workspace stands on, under our scheme.
    EXPECT_EQ(
        session.execute(
            "return [typeof crypto.subtle?.digest, typeof indexedDB?.open, typeof navigator.locks?.request, location.protocol];"),
        json::array({"function", "function", "function", "quorvane:"}))
        << "the page's origin";
    ASSERT_TRUE(click_when(session, ".tree-row", "a.txt"));
    ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.monaco-editor .view-lines');"));
    append_and_save(session, "!");
    ASSERT_TRUE(wait_for(session, shows("Staged. Commit it to publish it to GitHub.")));
    EXPECT_TRUE(wait_for(session, shows("Review changes (1)")));
    EXPECT_EQ(unhandled_rejections(session), std::vector<std::string>{});
    session.close_window_and_wait();
  }

  {
    auto& session = app.open();
    ASSERT_TRUE(open_in_cloud(session)) << session.execute("return document.body.innerText;");
    // The staged edit came back from the web view's storage.
    ASSERT_TRUE(wait_for(session, shows("Review changes (1)"))) << session.execute("return document.body.innerText;");
    ASSERT_EQ(session.execute(install_recorder), true);
    ASSERT_TRUE(click_when(session, ".tree-row", "b.txt"));
    ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.monaco-editor .view-lines');"));
    append_and_save(session, "?");
    ASSERT_TRUE(wait_for(session, shows("Review changes (2)")));
    ASSERT_TRUE(click_when(session, ".tree-row", "a.txt"));
    ASSERT_TRUE(wait_for(
        session, "return document.querySelector('[role=tab][aria-selected=true]')?.textContent.trim() === 'a.txt';"));
    // The editor takes the focus and, at once, another file: what the editor
    // had set going for the first one is dropped with it.
    ASSERT_EQ(session.execute(R"js(
      document.activeElement?.blur();
      document.querySelector(".monaco-editor textarea").focus();
      const tab = [...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.trim() === "b.txt");
      tab?.click();
      return !!tab;
    )js"),
              true);
    ASSERT_TRUE(wait_for(
        session, "return document.querySelector('[role=tab][aria-selected=true]')?.textContent.trim() === 'b.txt';"));

    ASSERT_TRUE(click_when(session, ".explorer-git button", "Review changes (2)"));
    ASSERT_TRUE(wait_for(session, shows("Staged changes (2)")));
    ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.cloud-panel .diff-view');"));
    save_screenshot(session, "cloud-review-panel.png");

    session.send_keys(session.find("input[placeholder='Describe the change']"), "Mark both files");
    ASSERT_TRUE(click_when(session, "[role=dialog] button", "Review & commit"));
    // The page's approval with the review, then the native dialog once for both parts.
    ASSERT_TRUE(wait_for(session, shows("Files in this commit")));
    save_screenshot(session, "cloud-commit-approval.png");
    ASSERT_TRUE(click_when(session, "[role=dialog] button", "Commit to GitHub"));
    ASSERT_TRUE(wait_for(session, shows("Committed 2 file(s) to")))
        << session.execute("return document.body.innerText;");
    const auto asked = events(session, "test-asked");
    ASSERT_EQ(asked.size(), 1u) << asked.dump();
    EXPECT_EQ(asked[0]["title"], "Publish commit");
    EXPECT_NE(asked[0]["message"].get<std::string>().find("The commit is sent in 2 parts"), std::string::npos);
    {
      std::lock_guard lock(model.mutex);
      ASSERT_EQ(model.parts.size(), 2u);
      EXPECT_EQ(model.parts[0]["message"], "Mark both files");
      EXPECT_EQ(model.parts[1]["message"], "Mark both files (part 2 of 2)");
      EXPECT_EQ(model.parts[1]["parent"], model.made[0]);
      const auto& branch = model.commits[model.branches[model.parts[1]["branch"].get<std::string>()]];
      EXPECT_EQ(branch.at("a.txt"), large_text('a') + "!");
      EXPECT_EQ(branch.at("b.txt"), large_text('b') + "?");
    }
    EXPECT_TRUE(wait_for(session, shows("Nothing is staged.")));

    ASSERT_TRUE(click_when(session, "[role=dialog] button", "Open pull request"));
    ASSERT_TRUE(wait_for(session, shows("Creates a draft pull request from quorvane/task-")));
    session.send_keys(session.find("[role=dialog] input[maxlength='250']"), "Mark both files");
    save_screenshot(session, "cloud-pull-request.png");
    ASSERT_TRUE(click_when(session, "[role=dialog] button", "Create draft pull request"));
    ASSERT_TRUE(wait_for(session, shows("Draft pull request #9 created.")))
        << session.execute("return document.body.innerText;");
    const auto opened = events(session, "test-opened-url");
    ASSERT_EQ(opened.size(), 1u) << opened.dump();
    EXPECT_EQ(opened[0]["url"], std::string("https://github.com/") + repo + "/pull/9");
    EXPECT_EQ(events(session, "test-asked").size(), 2u) << "the pull request's own confirmation";
    EXPECT_TRUE(wait_for(session, shows("View pull request #9")));
    save_screenshot(session, "cloud-review-after-commit.png");
    EXPECT_EQ(unhandled_rejections(session), std::vector<std::string>{});
  }
}

// A search fetches at most 300 files from GitHub: in a repository of 401 it
// shows what it found and says that it stopped.
TEST(CloudWorkspaceE2E, FindsInFilesAndSaysWhenTheSearchStoppedEarly) {
  SignedIn signed_in(user_token);
  ASSERT_TRUE(signed_in.stored) << "the session's keyring took no token";
  quorvane_test::GithubFakes github;
  github.change([](quorvane_test::FakeGithub& gh) {
    gh.installations = {{7, json::array({quorvane_test::GithubFakes::repository(repo, 77)})}};
  });
  CloudRepository model;
  {
    std::lock_guard lock(model.mutex);
    std::map<std::string, std::string> files{{"README.md", "# Site\nThe site of octo.\n"}};
    for (int n = 0; n < 400; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "notes/%03d.md", n);
      files[name] = "note " + std::to_string(n) + "\n";
    }
    model.commit("main", std::move(files));
  }
  serve_repository(github, model);

  Workbench app(app_binary);
  remember_settings(app, {{"githubServiceUrl", github.service_url()}});
  for (const auto* fake : {&github.rest, &github.web, &github.service}) app.serve(*fake);

  auto& session = app.open();
  ASSERT_TRUE(open_in_cloud(session)) << session.execute("return document.body.innerText;");
  session.send_keys(session.find("input[aria-label='Search workspace']"), "site\uE007");
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.search-result');", 60))
      << session.execute("return document.body.innerText;");
  EXPECT_EQ(session.execute("return [...document.querySelectorAll('.search-result')].map((b) => b.textContent);"),
            json::array({"README.md:2The site of octo."}));
  const auto status = session.execute("return document.querySelector('.search-results [role=status]')?.textContent;");
  // README.md and the first 299 notes, fetched in path order.
  EXPECT_EQ(status, "Searched 300 of 401 files: results can be incomplete. Open specific files to be sure.");
  save_screenshot(session, "cloud-search-incomplete.png");

  // Four backspaces empty the field, then the next search.
  session.send_keys(session.find("input[aria-label='Search workspace']"), "\uE003\uE003\uE003\uE003nowhere\uE007");
  EXPECT_TRUE(wait_for(session, shows("No matches for \u201cnowhere\u201d."), 60))
      << session.execute("return document.body.innerText;");
  EXPECT_EQ(unhandled_rejections(session), std::vector<std::string>{});
}

}  // namespace
