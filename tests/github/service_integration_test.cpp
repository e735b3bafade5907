// The GitHub service's configuration (through the command) and the bot
// identity (through the hook the composition root fills, as the Git tools
// reach it).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <string>

#include "github/service.hpp"
#include "github/token.hpp"
#include "state/settings.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
using quorvane_test::FakeReply;
namespace github = quorvane_lib::github;
namespace state = quorvane_lib::state;

namespace {

// Each test gets its own world, with a fake GitHub, a state database and a dispatch harness.
// Settings go in through the database, replies through the fake, and results come back from the
// command or from the bot hook.
class GithubService : public ::testing::Test {
 protected:
  quorvane_test::GithubWorld w;

  // Replaces the whole settings row, so a key left out of the argument is gone afterwards, not
  // kept from the previous row. The JSON is pasted into a single-quoted SQL literal, so the values
  // used here must hold no apostrophe.
  void settings_row(const json& settings) {
    quorvane_test::exec_sql(*w.native,
                            "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" + settings.dump() + "')");
  }
  void config(const json& reply) {
    w.github.change([&](FakeGithub& gh) { gh.config = quorvane_test::json_reply(200, reply); });
  }
  // Starts the hook's coroutine on the harness runtime and blocks the test thread on the future
  // until it ends. Because of that wait, the context, the database and the destination outlive the
  // coroutine even where it holds them by reference.
  std::expected<quorvane_lib::command::BotIdentity, std::string> bot(const std::string& destination) {
    auto& context = w.h.context;
    return asio::co_spawn(w.h.runtime.executor(), context.hooks.bot_access(context, *w.native, destination),
                          asio::use_future)
        .get();
  }
  static std::string bytes(std::size_t n, char c) { return std::string(n, c); }
};

}  // namespace

TEST_F(GithubService, ConfigurationIsCheckedThenStoredIntoTheSettings) {
  // 30 letters, one dot and 33 digits make 64 bytes, the longest client id accepted here. The
  // second case appends one byte, and 65 is refused.
  const std::string id64 = bytes(30, 'A') + "." + bytes(33, '9');
  // The bot name has its limit at 100 bytes: the last case stores exactly 100, while 101 is
  // refused. Where only the client id is wrong, the name is a good one, and the other way round,
  // so each error text can come from one member alone.
  const struct {
    json reply;
    std::string error;  // empty: stored
  } cases[] = {
      {{{"clientId", id64}, {"botName", "my-bot-2"}}, ""},
      {{{"clientId", id64 + "x"}, {"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"clientId", ""}, {"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"clientId", "Iv1-x"}, {"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"clientId", "Iv1_x"}, {"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"clientId", 5}, {"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"botName", "my-bot"}}, std::string(github::set_client_id_text)},
      {{{"clientId", "Iv1.x"}, {"botName", "My-bot"}}, std::string(github::set_bot_name_text)},
      {{{"clientId", "Iv1.x"}, {"botName", bytes(101, 'b')}}, std::string(github::set_bot_name_text)},
      {{{"clientId", "Iv1.x"}, {"botName", ""}}, std::string(github::set_bot_name_text)},
      {{{"clientId", "Iv1.x"}}, std::string(github::set_bot_name_text)},
      {{{"clientId", "Iv1.x"}, {"botName", bytes(100, 'b')}}, ""},
  };
  // The two extra slashes and the theme are there to be checked later: the request path must lose
  // the slashes, while the stored address and the unrelated key must come through unchanged.
  settings_row({{"githubServiceUrl", w.github.service_url() + "//"}, {"theme", "dark"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // The cases share one database, so a refused case is compared with what the first case stored,
    // not with an empty row. A refusal that cleared or half-wrote the values would therefore show.
    const auto before = *w.native->settings();
    config(c.reply);
    auto answer = w.h.call("github_service_config");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      auto stored = *w.native->settings();
      EXPECT_EQ(stored.github_client_id, c.reply["clientId"]);
      EXPECT_EQ(stored.github_app_slug, c.reply["botName"]);
      EXPECT_EQ(stored.theme, "dark");
      EXPECT_EQ(stored.github_service_url, w.github.service_url() + "//");
      // The command answers with the complete settings as they now stand in the database, not just
      // the two fetched members.
      EXPECT_EQ(*answer, state::settings_value(stored));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(*w.native->settings(), before);
    }
  }
  // The trailing slashes are gone from the path; no authorization is sent.
  for (const auto& sent : w.github.service.requests()) {
    // The log holds the requests of the refused cases too, since those replies are judged only
    // after they arrive. With two slashes kept, the target would not be exactly "/config".
    EXPECT_EQ(sent.target, "/config");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  }
}

TEST_F(GithubService, ConfigurationFailures) {
  // The connection closes before any response head, so the client has no status to report and the
  // error must be the one for an unreachable service, not the one for a bad status.
  auto cut = FakeReply::text(200, "{}");
  cut.cut = quorvane_test::FakeCut::close_before_head;
  const struct {
    const char* name;
    std::string service;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"not https", "http://quorvane-service.test", FakeReply::text(200, "{}"),
       std::string(github::enter_service_text)},
      {"status 503", "", FakeReply::text(503, "{}"), std::string(github::config_unavailable_text)},
      {"connection closed", "", cut, std::string(github::service_unreachable_text)},
      {"not JSON", "", FakeReply::text(200, "nope"),
       "error decoding response body for url (https://quorvane-service.test/config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty service in the table means the fake's own address. The last case's expected text
    // spells that address out, so it has to agree with what service_url() returns.
    settings_row({{"githubServiceUrl", c.service.empty() ? w.github.service_url() : c.service}});
    w.github.change([&](FakeGithub& gh) { gh.config = c.reply; });
    const auto before = *w.native->settings();
    auto answer = w.h.call("github_service_config");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // No failure may touch the settings, whether it comes from the address, the connection, the
    // status or the body.
    EXPECT_EQ(*w.native->settings(), before);
  }
}

// A save that lands while the service answers keeps its keys; a save that
// moved to another service makes the fetched configuration stale.
TEST_F(GithubService, ASaveDuringTheRequestIsNotOverwritten) {
  // The handler runs while the command is waiting for its reply, so this write falls between the
  // command's reading of the service address and its storing of the result. That makes the race
  // happen the same way on every run.
  w.github.service.route("GET", "/config", [&](const quorvane_test::FakeRequest&) {
    settings_row({{"githubServiceUrl", w.github.service_url()}, {"theme", "light"}, {"maxAgents", 5}});
    return quorvane_test::json_reply(200, {{"clientId", "Iv1.new"}, {"botName", "new-bot"}});
  });
  auto answer = w.h.call("github_service_config");
  ASSERT_TRUE(answer) << answer.error();
  auto stored = *w.native->settings();
  // These two keys exist only in the row written during the request. If the command wrote back a
  // copy read before it, both would be lost.
  EXPECT_EQ(stored.theme, "light");
  EXPECT_EQ(stored.max_agents, 5u);
  EXPECT_EQ(stored.github_client_id, "Iv1.new");
  EXPECT_EQ(stored.github_app_slug, "new-bot");
  EXPECT_EQ((*answer)["theme"], "light");

  // Routing the same method and path again puts this handler in the place of the first. This time
  // the row moves to another service during the request, so the reply belongs to an address that
  // is no longer configured.
  w.github.service.route("GET", "/config", [&](const quorvane_test::FakeRequest&) {
    settings_row({{"githubServiceUrl", "https://elsewhere.example"}, {"githubClientId", "Iv1.mine"}});
    return quorvane_test::json_reply(200, {{"clientId", "Iv1.stale"}, {"botName", "stale-bot"}});
  });
  answer = w.h.call("github_service_config");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), github::service_changed_text);
  stored = *w.native->settings();
  EXPECT_EQ(stored.github_service_url, "https://elsewhere.example");
  // The client id saved together with the new address must survive, because the fetched one came
  // from the old service.
  EXPECT_EQ(stored.github_client_id, "Iv1.mine");
}

TEST_F(GithubService, TheBotIdentityIsAskedWithTheUserTokenAndChecked) {
  settings_row({{"githubServiceUrl", w.github.service_url() + "///"}});
  w.sign_in();
  // The hook takes a push destination, while the service is asked for a repository: the prefix and
  // the ".git" ending are dropped, leaving "owner/name" in the body checked below.
  auto identity = bot("https://github.com/owner/name.git");
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->token.view(), "ghs_fake0installation0token");
  EXPECT_EQ(identity->name, "quorvane-fake[bot]");
  EXPECT_EQ(identity->email, "1+quorvane-fake[bot]@users.noreply.github.com");
  const auto requests = w.github.service.requests();
  // Exactly one request means that the stored user token was used as it is, with no renewal call
  // to the service beforehand.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/auth/installation-token");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ghu_user0token");
  // Comparing the whole object also proves that nothing besides the repository is sent in the
  // body.
  EXPECT_EQ(json::parse(requests[0].body), (json{{"repo", "owner/name"}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(GithubService, BotIdentityRefusals) {
  w.sign_in();
  // 4 + 20 = 24 bytes, above the minimum of 20 that the table tests with 19 and 20. Cases about
  // the name, the email or the repository thus cannot fail on token length.
  const std::string good_token = "ghs_" + bytes(20, 'x');
  const std::string domain = "@users.noreply.github.com";
  // Each refused case spoils one thing and keeps the rest valid, so its error points to that one
  // rule. A missing member has its own text, while a malformed one gets the shared
  // invalid_bot_text. The NUL is built with std::string(1, '\0') because a "\0" literal would be
  // appended as an empty string.
  const struct {
    const char* name;
    json reply;         // members besides repo
    json repo;          // what the service says it answered for (null: the one asked)
    std::string error;  // empty: accepted
  } cases[] = {
      {"a bare [bot] name",
       {{"access_token", good_token}, {"bot_name", "[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       ""},
      {"another repository",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       "owner/other",
       std::string(github::different_repository_text)},
      {"repository in other letter case",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       "Owner/Name",
       std::string(github::different_repository_text)},
      {"no token",
       {{"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::installation_token_missing_text)},
      {"no name",
       {{"access_token", good_token}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::bot_identity_missing_text)},
      {"no email",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}},
       nullptr,
       std::string(github::bot_email_missing_text)},
      {"token of 19 bytes",
       {{"access_token", bytes(19, 't')}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"token of 20 bytes",
       {{"access_token", bytes(20, 't')}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       ""},
      {"token with a space",
       {{"access_token", good_token + " x"}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"token with a line break",
       {{"access_token", good_token + "\nx"}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"token with a no-break space",
       {{"access_token", good_token + "\xc2\xa0x"}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"token with NUL",
       {{"access_token", good_token + std::string(1, '\0')}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"token with DEL",
       {{"access_token", good_token + "\x7f"}, {"bot_name", "a[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"underscore in the name",
       {{"access_token", good_token}, {"bot_name", "a_b[bot]"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"name without [bot]",
       {{"access_token", good_token}, {"bot_name", "abcdef"}, {"bot_email", "1" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"line feed before the domain",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1\n" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"tab in the email",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1\t" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"DEL in the email",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1\x7f" + domain}},
       nullptr,
       std::string(github::invalid_bot_text)},
      {"another domain",
       {{"access_token", good_token}, {"bot_name", "a[bot]"}, {"bot_email", "1@example.com"}},
       nullptr,
       std::string(github::invalid_bot_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both members are set for every case, so a repository named by one case does not carry over
    // into the next. A null repo becomes nullopt, which makes the fake answer for the repository
    // it was asked about.
    w.github.change([&](FakeGithub& gh) {
      gh.installation = c.reply;
      gh.installation_repo = c.repo.is_null() ? std::nullopt : std::optional<json>(c.repo);
    });
    auto identity = bot("https://github.com/owner/name.git");
    if (c.error.empty()) {
      ASSERT_TRUE(identity) << identity.error();
    } else {
      ASSERT_FALSE(identity);
      // The repository comparison is exact: "Owner/Name" is refused for "owner/name".
      EXPECT_EQ(identity.error(), c.error);
    }
  }
}

TEST_F(GithubService, BotIdentityFailuresBeforeAndAfterTheRequest) {
  // Destinations that are not the canonical HTTPS form: refused before any
  // request.
  w.sign_in();
  for (const std::string destination : {"git@github.com:owner/name.git", "https://github.com/owner/name",
                                        "https://github.com/.gi", "https://gitlab.com/owner/name.git", ""}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(bot(destination).error(), github::invalid_destination_text);
  }
  // This has to be checked before the calls below, which do reach the service and add to the same
  // log.
  EXPECT_TRUE(w.github.service.requests().empty());

  w.github.change([](FakeGithub& gh) { gh.installation_status = 403; });
  EXPECT_EQ(bot("https://github.com/owner/name.git").error(),
            "GitHub token service returned HTTP 403. Check App installation, repository write access, and Cloudflare "
            "configuration.");
  // The route takes over from the 403 set above. A status of 200 is not enough: a body that is not
  // JSON is reported as an invalid token service.
  w.github.service.route("POST", "/auth/installation-token", FakeReply::text(200, "<html>"));
  EXPECT_EQ(bot("https://github.com/owner/name.git").error(), github::invalid_token_service_text);

  // The destination is valid and the user is signed in, so only the plain http address can be the
  // cause of this error.
  settings_row({{"githubServiceUrl", "http://quorvane-service.test"}});
  EXPECT_EQ(bot("https://github.com/owner/name.git").error(), github::configure_bot_service_text);

  // A second world with its own database and fakes, where sign_in() is never called. The fixture's
  // bot() is bound to the first world, so the coroutine is started by hand here.
  quorvane_test::GithubWorld signed_out;
  auto& context = signed_out.h.context;
  auto answer = asio::co_spawn(signed_out.h.runtime.executor(),
                               context.hooks.bot_access(context, *signed_out.native, "https://github.com/o/n.git"),
                               asio::use_future)
                    .get();
  EXPECT_EQ(answer.error(), github::connect_text);
  // Without a user token there is nothing to authorize with, so the refusal must come before any
  // request goes out.
  EXPECT_TRUE(signed_out.github.service.requests().empty());
}
