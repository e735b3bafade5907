/*
 * Drives the token lookup from end to end against a fake GitHub service, a fake keyring and the
 * program's own kv table. A test first puts tokens and an expiry in place, then asks for the token
 * through the runtime, and last compares the answer, the number of renewal requests and what is
 * stored afterwards. The fixture holds one world that these steps share, so the tokens and expiry
 * must be written before the lookup starts.
 */
#include "github/token.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/clock.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

using nlohmann::json;
using quorvane_test::FakeReply;
namespace github = quorvane_lib::github;
namespace credentials = quorvane_lib::credentials;

namespace {

class GithubToken : public ::testing::Test {
 protected:
  quorvane_test::GithubWorld w;

  // Returns as soon as the coroutine is spawned, which lets a test have two lookups under way on
  // the same state and secrets.
  std::future<std::expected<quorvane_lib::base::SecretString, std::string>> start() {
    return asio::co_spawn(w.h.runtime.executor(), github::token(*w.native, w.secrets), asio::use_future);
  }
  // Blocks the test until the lookup ends, so the runtime must run the coroutine on another
  // thread. The text is copied out because the secret it views dies with this function.
  std::expected<std::string, std::string> token() {
    auto answer = start().get();
    if (!answer) return std::unexpected(answer.error());
    return std::string(answer->view());
  }
  // Counts over the whole life of the fixture; a test that loops has to take the difference.
  std::size_t renewals() const { return w.github.count(w.github.service, "POST", "/auth/refresh"); }
  // Replaces the whole settings row, so a setting written earlier is gone. The address lands
  // inside SQL quotes and must hold no single quote.
  void service_url(const std::string& url) {
    quorvane_test::exec_sql(*w.native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" +
                                           json{{"githubServiceUrl", url}}.dump() + "')");
  }
  // Not expired yet, but inside the 60 second margin: at clock 1'000'000 this gives 1'030'000,
  // which is below 1'060'000, so a renewal is due.
  std::string soon() const { return std::to_string(quorvane_lib::base::now() + 30'000); }
};

}  // namespace

TEST_F(GithubToken, TheStoredExpiryDecidesWhetherItIsRenewed) {
  // Text that does not parse, and a parsed 0, both mean that no expiry is known, and the stored
  // token is used as it is. "+5" and "1" parse to moments just after the epoch and are long past.
  const struct {
    std::string expiry;  // empty: no row
    bool renewed;
  } cases[] = {
      {"", false},  {"0", false}, {"abc", false}, {"-5", false}, {"+", false}, {"99999999999999", false},
      {"+5", true}, {"1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expiry '" + c.expiry + "'");
    // An empty expiry writes no row, so a row left by an earlier round would decide in its place.
    quorvane_test::exec_sql(*w.native, "DELETE FROM kv WHERE key='github_expiry'");
    // A renewal replaces both tokens, so the round after "+5" needs the first pair put back.
    w.sign_in("ghu_user0token", "ghr_user0refresh", c.expiry);
    const auto before = renewals();
    auto answer = token();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.renewed ? "ghu_refreshed0token" : "ghu_user0token");
    EXPECT_EQ(renewals() - before, c.renewed ? 1u : 0u);
  }
}

TEST_F(GithubToken, TheMarginIsSixtySecondsToTheMillisecond) {
  // The clock moves between writing the row and the check, so the boundary
  // itself is the pure rule's (GithubTokenRules); here: just inside and
  // well outside the margin.
  w.sign_in("ghu_user0token", "ghr_user0refresh", std::to_string(quorvane_lib::base::now() + 120'000));
  EXPECT_EQ(*token(), "ghu_user0token");
  // Time that passes before the check only moves 59 seconds further inside the margin, so a slow
  // machine cannot change the result.
  w.sign_in("ghu_user0token", "ghr_user0refresh", std::to_string(quorvane_lib::base::now() + 59'000));
  EXPECT_EQ(*token(), "ghu_refreshed0token");
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(GithubToken, TheRenewalRequestAndWhatItStores) {
  service_url(w.github.service_url() + "///");
  // The quote mark in the refresh token shows that the request body is escaped as JSON and not
  // pasted together.
  w.sign_in("ghu_user0token", "ghr_user0\"refresh", soon());
  w.github.change([](auto& gh) {
    gh.refresh = FakeReply::text(200, R"({"access_token":"ghu_second","token_type":"bearer"})", "application/json");
  });
  ASSERT_EQ(*token(), "ghu_second");

  const auto requests = w.github.service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/auth/refresh");
  // The whole object is compared, so an additional field in the request would fail here too.
  EXPECT_EQ(json::parse(sent.body), (json{{"refresh_token", "ghr_user0\"refresh"}}));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), "Quorvane/0.1");

  // No refresh token in the reply: the old one stays; no expires_in: "0",
  // after which nothing is renewed again.
  EXPECT_EQ(w.stored("github"), "ghu_second");
  EXPECT_EQ(w.stored("github-refresh"), "ghr_user0\"refresh");
  EXPECT_EQ(w.kv("github_expiry"), "0");
  EXPECT_EQ(*token(), "ghu_second");
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(GithubToken, ARenewalThatFailsChangesNothing) {
  const std::string json_type = "application/json";
  const struct {
    const char* name;
    std::string service;  // settings' githubServiceUrl
    bool refresh_stored;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"service answers 500", "", true, FakeReply::text(500, "{}", json_type),
       std::string(github::refresh_failed_text)},
      {"service answers 401", "", true, FakeReply::text(401, "{}", json_type),
       std::string(github::refresh_failed_text)},
      {"connection closed", "", true,
       [] {
         // The connection closes before a status line is sent, so the 200 never arrives and the
         // error is the one for an unreachable service.
         auto r = FakeReply::text(200, "{}");
         r.cut = quorvane_test::FakeCut::close_before_head;
         return r;
       }(),
       std::string(github::refresh_unavailable_text)},
      {"reply without an access token", "", true, FakeReply::text(200, R"({"refresh_token":"ghr_x"})", json_type),
       std::string(github::access_token_missing_text)},
      {"reply not JSON", "", true, FakeReply::text(200, "<html>", "text/html"),
       "error decoding response body for url (https://quorvane-service.test/auth/refresh)"},
      {"no refresh token stored", "", false, FakeReply::text(200, "{}", json_type),
       std::string(github::reconnect_text)},
      {"service address not https", "http://quorvane-service.test", true, FakeReply::text(200, "{}", json_type),
       std::string(github::session_expired_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written in each round, so no case runs with the address of the one before it.
    service_url(c.service.empty() ? w.github.service_url() : c.service);
    // The refresh token is set up here because the sign_in below gets an empty one and leaves this
    // entry alone.
    if (c.refresh_stored) {
      w.keyring.put("org.quorvane.desktop", "github-refresh", "ghr_user0refresh");
    } else {
      (void)credentials::secret(w.secrets, "github-refresh")->delete_all_credentials();
    }
    // Kept in a variable because the check at the end needs the very text that was stored, and a
    // second call would read a later clock.
    const std::string expiry = soon();
    w.sign_in("ghu_user0token", "", expiry);
    w.github.change([&](auto& gh) { gh.refresh = c.reply; });
    auto answer = token();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(w.stored("github"), "ghu_user0token");
    EXPECT_EQ(w.stored("github-refresh"),
              c.refresh_stored ? std::optional<std::string>("ghr_user0refresh") : std::nullopt);
    EXPECT_EQ(w.kv("github_expiry"), expiry);
  }
}

TEST_F(GithubToken, AStaleExpiryWithoutTokensAsksToReconnect) {
  w.sign_in("", "", "5");
  // An expiry of 5 makes a renewal due, and it stops at the missing refresh token. Once the row is
  // gone no renewal is tried, and the missing access token gives the other text.
  EXPECT_EQ(token().error(), github::reconnect_text);
  quorvane_test::exec_sql(*w.native, "DELETE FROM kv WHERE key='github_expiry'");
  EXPECT_EQ(token().error(), github::connect_text);
  EXPECT_EQ(renewals(), 0u);
}

TEST_F(GithubToken, TwoCallsAtOnceMakeOneRenewal) {
  w.sign_in("ghu_user0token", "ghr_user0refresh", soon());
  // Holds the first renewal open while the second lookup arrives. Without the delay the second
  // could start after the new tokens were stored, and a single request would prove nothing.
  w.github.change([](auto& gh) { gh.refresh.head_delay = std::chrono::milliseconds(300); });
  auto first = start();
  auto second = start();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->view(), "ghu_refreshed0token");
  EXPECT_EQ(b->view(), "ghu_refreshed0token");
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(w.stored("github-refresh"), "ghr_refreshed0token");
  const auto expiry = github::parse_expiry(*w.kv("github_expiry"));
  ASSERT_TRUE(expiry);
  EXPECT_GT(*expiry, static_cast<std::uint64_t>(quorvane_lib::base::now() + 28'000'000));
}

TEST_F(GithubToken, RenewedTokensStayInTheStoreTheOldOnesWereIn) {
  // Signed in for this session only, over keyring items of an earlier
  // sign-in: the renewal stays in the session store.
  w.sign_in("ghu_keyring", "ghr_keyring", soon());
  // Session and keyring get different values, so the request and the stores show which pair was
  // used.
  credentials::secret(w.secrets, "github")->set_session_password("ghu_session");
  credentials::secret(w.secrets, "github-refresh")->set_session_password("ghr_session");
  ASSERT_EQ(*token(), "ghu_refreshed0token");
  EXPECT_EQ(json::parse(w.github.service.requests().back().body)["refresh_token"], "ghr_session");
  EXPECT_TRUE(credentials::session_only(w.secrets, "github"));
  EXPECT_TRUE(credentials::session_only(w.secrets, "github-refresh"));
  EXPECT_EQ(w.stored("github"), "ghu_keyring");
  EXPECT_EQ(w.stored("github-refresh"), "ghr_keyring");
}
