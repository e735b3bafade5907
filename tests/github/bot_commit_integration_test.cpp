// The bot identity as the Git tools meet it: a commit as the bot through the
// gateway, with the hooks the composition root fills, asking the fake
// GitHub service for an installation token.

#include <gtest/gtest.h>

#include <string>

#include "github/service.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/git_repo.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
namespace github = quorvane_lib::github;

// Commits twice as the bot through tool_prepare, tool_decide where approval is needed, and
// tool_execute, changing the fake service's reply between the two attempts. The first reply must
// be refused with no commit made; the second must become the author of a new commit. Both attempts
// share one repository, one native state and one request log, so their order counts: the last
// checks read the second request.
TEST(GithubBotCommit, ACommitAsTheBotUsesTheCheckedIdentity) {
  quorvane_test::GithubFakes fakes;
  quorvane_test::GitWorkspace ws;
  ws.repo.write("a.txt", "a\n");
  ws.repo.commit_all("first");
  // The "owner/name" expected in the request body at the end comes from this address.
  ws.repo.set_origin("https://github.com/owner/name.git");
  ws.repo.git({"switch", "-q", "-c", "quorvane/bot"});
  ws.repo.adopt_environment();
  auto client = quorvane_lib::platform::http::build_client(fakes.client_options());
  ASSERT_TRUE(client) << client.error();
  ws.native->client = *client;
  quorvane_test::exec_sql(*ws.native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" +
                                          json{{"githubServiceUrl", fakes.service_url()}}.dump() + "')");
  quorvane_test::FakeKeyring keyring;
  keyring.put("org.quorvane.desktop", "github", "ghu_user0token");
  quorvane_lib::credentials::SecretStore secrets(keyring.backend());
  quorvane_test::DispatchHarness h(ws.native, {}, &secrets);

  // Yields the error of the first step that fails, or else the result of tool_execute. Writing the
  // message into a.txt gives each call a change to commit.
  const auto commit = [&](const std::string& message) -> std::expected<json, std::string> {
    ws.repo.write("a.txt", message + "\n");
    auto pending = h.call("tool_prepare", {{"tool", "git_commit"},
                                           {"args", {{"message", message}, {"paths", {"a.txt"}}, {"asBot", true}}},
                                           {"agentId", "agent-1"}});
    if (!pending) return pending;
    const std::string id = (*pending)["id"];
    if ((*pending)["needsApproval"] == true) {
      auto decided = h.call("tool_decide", {{"id", id}, {"approved", true}});
      if (!decided) return decided;
    }
    return h.call("tool_execute", {{"id", id}});
  };

  // An e-mail with a control character would be written into the commit.
  fakes.change([](FakeGithub& gh) { gh.installation["bot_email"] = "1+x\x7f@users.noreply.github.com"; });
  auto refused = commit("with a broken identity");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), github::invalid_bot_text);
  // The newest subject is still the setup commit's, so the refusal came before anything was
  // committed.
  EXPECT_EQ(ws.repo.git({"log", "-1", "--format=%s"}), "first\n");

  fakes.change([](FakeGithub& gh) { gh.installation["bot_email"] = "1+quorvane-fake[bot]@users.noreply.github.com"; });
  auto made = commit("as the bot");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(ws.repo.git({"log", "-1", "--format=%an <%ae> %s"}),
            "quorvane-fake[bot] <1+quorvane-fake[bot]@users.noreply.github.com> as the bot\n");
  const auto asked = fakes.service.requests();
  // One request for each attempt: the refused identity was not kept, and index 1 is the request
  // behind the commit that succeeded.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("Authorization"), "Bearer ghu_user0token");
  EXPECT_EQ(json::parse(asked[1].body), (json{{"repo", "owner/name"}}));
}
