// GitHub end to end in the real window: the sign-in screen in both themes,
// the browser sign-in (the test plays the browser, opening the callback as
// GitHub's redirect would), the profile in the account menu, the authorized
// repositories, a clone into a managed workspace that opens on its task
// branch, and a clone into a picked folder that waits in its banner.
// GitHub's three hosts are the loopback fakes of GithubFakes; Git reaches
// the web host's fake through its proxy, set in the window's HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/fake_browser.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/github_fakes.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::webdriver::wait_for;
using namespace quorvane_test::workbench;

namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;

// The address the window handed to the browser, or null before it has.
const std::string opened_url = R"js(
  const opened = (window.__qvTest?.messages ?? []).find((m) => m && m.kind === "event" && m.event === "test-opened-url");
  return opened ? opened.payload.url : null;
)js";
const std::string url_opened = R"js(
  return (window.__qvTest?.messages ?? []).some((m) => m && m.kind === "event" && m.event === "test-opened-url");
)js";

std::string git_output(const quorvane_test::GitRepo& repo, const fs::path& folder,
                       const std::vector<std::string>& args) {
  auto text = repo.git_in(folder, args);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class GithubE2E : public ::testing::Test {
 protected:
  quorvane_test::GitRepo source;
  quorvane_test::GithubFakes github;
  quorvane_test::GitHostFake host{github.web, source.dir / "served"};
  Workbench app{app_binary};

  void SetUp() override {
    github.change([](quorvane_test::FakeGithub& gh) {
      gh.installations = {{7,
                           {quorvane_test::GithubFakes::repository("octo/demo", 1),
                            quorvane_test::GithubFakes::repository("octo/docs", 2, false)}}};
      gh.items["/repos/octo/demo/issues"] = json::array({{{"number", 12},
                                                          {"title", "The README says too little"},
                                                          {"state", "open"},
                                                          {"user", {{"login", "mona"}}},
                                                          {"body", "It should say **how to build**."},
                                                          {"html_url", "https://github.com/octo/demo/issues/12"}},
                                                         {{"number", 13},
                                                          {"title", "Say more in the README"},
                                                          {"state", "open"},
                                                          {"user", {{"login", "octo"}}},
                                                          {"pull_request", json::object()}}});
    });
    github.service.route(
        "POST", "/auth/exchange",
        FakeReply::text(200,
                        R"({"access_token":"ghu_e2e0user0token","refresh_token":"ghr_e2e0refresh","expires_in":28800})",
                        "application/json"));
    source.write("README.md", "demo\n");
    source.commit_all("first");
    const auto bare = host.add_repository("octo", "demo");
    source.git({"push", "-q", bare.string(), "main"});
    source.git_in(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});

    // The window's Git clones through the web host's fake; its settings
    // point at the service's fake.
    host.configure_home(app.home());
    remember_settings(app, {{"githubServiceUrl", github.service_url()}});
    app.serve(github.rest);
    app.serve(github.web);
    app.serve(github.service);
    // "Clone & open" asks for a folder; the picker answers this one.
    fs::create_directories(app.home() / "code");
    app.pass("--pick-folder=" + (app.home() / "code").string());
    // Another run on this machine may be signing in on the registered port.
    app.pass("--sign-in-port=" + std::to_string(quorvane_test::FakeBrowser::free_port()));
  }
};

TEST_F(GithubE2E, SignsInThroughTheBrowserAndClonesIntoAnAiWorkspaceAndAPickedFolder) {
  auto& session = app.open();
  ASSERT_EQ(session.execute(install_recorder), true);

  // The sign-in screen from the account menu, in both themes and at both widths.
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    session.click(session.find(".sidebar button[aria-label='Sign in to Quorvane']"));
    ASSERT_TRUE(wait_for(session, shows("YOUR NEXT CHANGE STARTS HERE")));
    for (const int width : {1440, 1000}) {
      ASSERT_TRUE(use_width(session, width)) << width;
      EXPECT_LE(session.execute("return document.documentElement.scrollWidth - window.innerWidth;").get<double>(), 0)
          << width << " " << theme;
      save_screenshot(session, "github-sign-in-" + std::to_string(width) + "-" + theme + ".png");
    }
    session.click(session.find("button[aria-label='Continue to local workbench']"));
    ASSERT_TRUE(wait_for(session, "return !!document.querySelector('.app-shell .sidebar');"));
  }
  ASSERT_TRUE(use_theme(session, "light"));
  ASSERT_TRUE(use_width(session, 1440));

  // The browser sign-in: the window hands the authorization address to the
  // browser, which comes back to the loopback callback with a code.
  session.click(session.find(".sidebar button[aria-label='Sign in to Quorvane']"));
  ASSERT_TRUE(click_text(session, "button", "Continue with GitHub"));
  ASSERT_TRUE(wait_for(session, shows("Waiting for your browser…")));
  ASSERT_TRUE(wait_for(session, url_opened));
  const auto url = session.execute(opened_url).get<std::string>();
  quorvane_test::FakeBrowser browser;
  ASSERT_TRUE(browser.opener()(url));
  const auto opened = browser.wait_for_address();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->base, "https://github.com/login/oauth/authorize");
  std::smatch port_match;
  const auto& redirect = opened->query.at("redirect_uri");
  ASSERT_TRUE(std::regex_match(redirect, port_match, std::regex(R"(http://localhost:(\d+)/callback)"))) << redirect;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1].str()));
  const auto reply =
      quorvane_test::FakeBrowser::get(port, "/callback?code=e2e-code&state=" + opened->query.at("state"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(github.count(github.service, "POST", "/auth/exchange"), 1u);

  // Signed in: the repositories page lists what the installation reaches.
  ASSERT_TRUE(wait_for(session, shows("Signed in. Choose a GitHub repository to work on with AI.")));
  ASSERT_TRUE(wait_for(session, shows("Your repositories. Ready to work.")));
  ASSERT_TRUE(wait_for(session, shows("octo/docs")));
  EXPECT_EQ(session.execute(shows("GitHub credentials stored securely")), true);

  // The profile in the account menu.
  session.click(session.find(".sidebar .account-button[aria-haspopup=menu]"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector('[role=menu]');"));
  EXPECT_EQ(session.execute("return document.querySelector('[role=menu]').innerText.includes('Octo Cat');"), true);
  EXPECT_EQ(session.execute("return document.querySelector('[role=menu]').innerText.includes('@octo · GitHub');"),
            true);
  session.execute(R"js(
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    return true;
  )js");
  ASSERT_TRUE(wait_for(session, "return !document.querySelector('[role=menu]');"));

  // A repository's detail, in both themes and at both widths.
  ASSERT_TRUE(click_text(session, ".repo-row strong", "octo/demo"));
  ASSERT_TRUE(wait_for(session, shows("Work on this repository with AI")));
  // The issues tab leaves GitHub's pull requests out.
  ASSERT_TRUE(wait_for(session, shows("The README says too little")));
  EXPECT_EQ(session.execute(shows("Say more in the README")), false);
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(use_theme(session, theme)) << theme;
    for (const int width : {1440, 1000}) {
      ASSERT_TRUE(use_width(session, width)) << width;
      EXPECT_LE(session.execute("return document.documentElement.scrollWidth - window.innerWidth;").get<double>(), 0)
          << width << " " << theme;
      save_screenshot(session, "github-repositories-" + std::to_string(width) + "-" + theme + ".png");
    }
  }
  ASSERT_TRUE(use_theme(session, "light"));
  ASSERT_TRUE(use_width(session, 1440));

  // An AI workspace: a managed clone on a task branch, opened at once.
  session.send_keys(session.find("textarea[aria-label='Repository AI task']"), "Explain the README");
  ASSERT_TRUE(click_text(session, "button", "Open AI workspace"));
  ASSERT_TRUE(wait_for(
      session, shows("octo/demo is ready on a new AI task branch. Review your task and press Send to start."), 60))
      << session.execute("return document.body.innerText;").dump();
  const auto workspace = session.execute(R"js(
    return document.querySelector(".main-header .workspace-name")?.textContent ?? null;
  )js");
  EXPECT_TRUE(workspace.is_string() && workspace.get<std::string>().starts_with("demo-")) << workspace.dump();

  const fs::path parent = app.data_dir() / "workspaces" / "octo";
  std::vector<fs::path> clones;
  for (const auto& entry : fs::directory_iterator(parent)) clones.push_back(entry.path());
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_TRUE(std::regex_match(clones[0].filename().string(), std::regex("demo-[0-9a-f]{32}"))) << clones[0];
  EXPECT_TRUE(std::regex_match(git_output(source, clones[0], {"branch", "--show-current"}),
                               std::regex("quorvane/task-[0-9a-f]{32}")));
  EXPECT_TRUE(fs::exists(clones[0] / "README.md"));
  // Git went to the web host with the signed-in user's token.
  const auto requests = host.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request.authorizations.size(), 1u) << request.target;

  // Clone & open into a picked folder: the task waiting in the new session's
  // composer keeps the finished clone from opening over it, so its banner
  // offers it, and opening it there switches to it.
  session.click(session.find(".sidebar button[aria-label='Repositories']"));
  ASSERT_TRUE(wait_for(session, shows("octo/docs")));
  ASSERT_TRUE(click_text(session, ".repo-row strong", "octo/demo"));
  ASSERT_TRUE(wait_for(session, shows("Work on this repository with AI")));
  ASSERT_TRUE(click_text(session, "button", "Clone & open"));
  ASSERT_TRUE(wait_for(session, "return !!document.querySelector(\"button[aria-label='Open octo/demo']\");", 60))
      << session.execute("return document.body.innerText;").dump();
  const fs::path picked = app.home() / "code" / "demo";
  EXPECT_EQ(git_output(source, picked, {"branch", "--show-current"}), "main");
  session.click(session.find("button[aria-label='Open octo/demo']"));
  ASSERT_TRUE(wait_for(session, R"js(
    return document.querySelector(".main-header .workspace-name")?.textContent === "demo";
  )js"));
  EXPECT_EQ(session.execute("return !!document.querySelector(\"button[aria-label='Open octo/demo']\");"), false);
}

}  // namespace
