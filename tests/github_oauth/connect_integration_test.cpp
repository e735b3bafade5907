// The browser sign-in through the dispatcher: the fake browser takes the
// authorization address from the shell and plays GitHub's redirect back to
// the program's own listener; the GitHub service's fake answers the code
// exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "credentials/secret.hpp"
#include "github/token.hpp"
#include "github_oauth/cancel.hpp"
#include "github_oauth/connect.hpp"
#include "github_oauth/loopback.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_keyring.hpp"
#include "support/github_fakes.hpp"
#include "support/https_fake.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace oauth = quorvane_lib::github_oauth;
namespace state = quorvane_lib::state;
namespace credentials = quorvane_lib::credentials;
using quorvane_test::FakeBrowser;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;

namespace {

// The S256 challenge of PKCE: the SHA-256 digest in base64 with the URL alphabet and no padding. A
// digest of 32 bytes encodes to 44 characters, one of them '=', so 43 remain.
std::string base64url_sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // EVP_EncodeBlock also writes a closing zero byte, so 32 bytes need 45 places here.
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  std::string out(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (out.ends_with('=')) out.pop_back();
  return out;
}

// The members are built in the order they are declared, and later ones use earlier ones: make()
// needs the directory and the GitHub fake, and the dispatcher needs the state, the browser and the
// secrets. Moving a member up can hand out something not yet built.
class GithubOauthConnect : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  quorvane_test::GithubFakes github;
  quorvane_test::HttpsFake& service = github.service;
  quorvane_test::FakeKeyring keyring;
  credentials::SecretStore secrets{keyring.backend()};
  FakeBrowser browser;
  std::shared_ptr<state::Native> native = make();
  quorvane_test::DispatchHarness h{native, shell(), &secrets};
  // A copy of the port that make() picked, so it has to stand below the state.
  std::uint16_t port = native->sign_in_port;

  std::shared_ptr<state::Native> make() {
    auto n = github.native(dir / "data");
    // A port of its own for each fixture keeps a test clear of listeners that other programs have
    // open.
    n->sign_in_port = FakeBrowser::free_port();
    // The service address with trailing slashes: the exchange goes right below it.
    quorvane_test::exec_sql(*n, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','{\"githubServiceUrl\":\"" +
                                    github.service_url() +
                                    "///\"}'),('git_push_grant:/w','https://github.com/o/w.git')");
    return n;
  }

  // Opening an address hands it to the fake browser, where the test picks it up; no real browser
  // starts.
  quorvane_lib::platform::Shell shell() {
    quorvane_lib::platform::Shell s;
    s.open_url = browser.opener();
    return s;
  }

  // Setting the route again replaces the answer, which the tests that loop rely on.
  void exchange_answers(FakeReply reply) { service.route("POST", "/auth/exchange", std::move(reply)); }

  // Sends without waiting. The sign-in ends only after the test has played the browser's part, so
  // a blocking call here would never get that far.
  std::uint64_t connect(bool session_only = true) {
    return h.send("github_oauth_connect", {{"sessionOnly", session_only}});
  }

  // Takes the state from the address this sign-in opened, since a callback with another state is
  // refused. The rest must begin with '&'.
  std::string callback(const quorvane_test::OpenedAddress& opened, const std::string& rest) {
    return "/callback?state=" + opened.query.at("state") + rest;
  }

  bool slot_empty() { return !**native->sign_in.lock(); }
  // make() stores one grant. It is gone after a sign-in that succeeds and still there after one
  // that fails, so the count shows which way a sign-in went.
  std::size_t grants() {
    std::size_t n = 0;
    // Held until the function returns; the statement is declared later and so is destroyed while
    // the lock is still held.
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT count(*) FROM kv WHERE key LIKE 'git_push_grant:%'");
    if (stmt->step().value()) n = static_cast<std::size_t>(stmt->column_int64(0));
    return n;
  }
};

}  // namespace

TEST_F(GithubOauthConnect, SignsInEndToEnd) {
  exchange_answers(FakeReply::text(201, R"({"access_token":"ghu_new","refresh_token":"ghr_new","expires_in":28800})",
                                   "application/json"));
  const auto call = connect();
  auto opened = browser.wait_for_address();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->base, "https://github.com/login/oauth/authorize");
  EXPECT_EQ(opened->keys, (std::vector<std::string>{"client_id", "redirect_uri", "state", "code_challenge",
                                                    "code_challenge_method"}));
  EXPECT_EQ(opened->query.at("client_id"), "Iv23liQuorvaneApp001");
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  EXPECT_EQ(opened->query.at("redirect_uri"), redirect);
  // The parsed query holds decoded values, so the escaping has to be checked in the raw address.
  EXPECT_NE(opened->url.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
  EXPECT_EQ(opened->query.at("code_challenge_method"), "S256");
  EXPECT_EQ(opened->query.at("state").size(), 64u);
  // 43 characters are a digest of 32 bytes in base64 without padding.
  EXPECT_EQ(opened->query.at("code_challenge").size(), 43u);

  // Foreign and forged requests get the failure page and keep it open.
  const auto wrong_state = FakeBrowser::get(port, "/callback?code=x&state=" + std::string(64, '0'));
  EXPECT_EQ(wrong_state.status, 400);
  EXPECT_EQ(wrong_state.raw, oauth::page(false));
  // State and code are right here, so the refusal can come only from the Host, which must name
  // localhost and not the numeric address.
  EXPECT_EQ(FakeBrowser::get(port, callback(*opened, "&code=x"), "127.0.0.1:" + std::to_string(port)).status, 400);
  // A Host line after the head is no header.
  const auto smuggled = FakeBrowser::send(
      port, "GET " + callback(*opened, "&code=x") +
                " HTTP/1.1\r\nHost: evil.example\r\n\r\nHost: localhost:" + std::to_string(port) + "\r\n");
  EXPECT_EQ(smuggled.status, 400);
  // None of the refused callbacks led to an exchange, even those that carried the right state.
  EXPECT_EQ(service.requests().size(), 0u);

  // The listener still answers after three refusals, and the host name is compared without regard
  // to case.
  const auto genuine = FakeBrowser::get(port, callback(*opened, "&code=the-code"), "LOCALHOST:" + std::to_string(port));
  EXPECT_EQ(genuine.raw, oauth::page(true));
  const auto answer = h.wait(call);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json({{"status", "connected"}}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth/exchange");  // the service's trailing slashes removed
  EXPECT_FALSE(requests[0].header("authorization"));
  const auto body = json::parse(requests[0].body);
  // Exactly three fields, so nothing beyond the code, the verifier and the redirect address goes
  // to the service.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.at("code"), "the-code");
  EXPECT_EQ(body.at("redirect_uri"), redirect);
  // Ties the two halves together: the verifier sent to the service must hash to the challenge the
  // browser was given.
  EXPECT_EQ(base64url_sha256(body.at("code_verifier").get<std::string>()), opened->query.at("code_challenge"));
  // Parsing loses the order of the fields, so the order is checked in the raw body.
  EXPECT_NE(requests[0].body.find(R"({"code":"the-code","code_verifier":")"), std::string::npos);

  EXPECT_EQ(secrets.session_copy("github")->view(), "ghu_new");
  EXPECT_EQ(secrets.session_copy("github-refresh")->view(), "ghr_new");
  EXPECT_EQ(grants(), 0u);
  EXPECT_TRUE(slot_empty());
  // The port is free again.
  EXPECT_THROW(FakeBrowser::get(port, "/callback"), std::runtime_error);
}

TEST_F(GithubOauthConnect, DeclinedEndsTheSignInAndStoresNothing) {
  const auto call = connect();
  auto opened = browser.wait_for_address();
  ASSERT_TRUE(opened);
  // The state is the right one, so this ends the sign-in, unlike a forged callback, but the
  // browser still gets the failure status.
  EXPECT_EQ(FakeBrowser::get(port, callback(*opened, "&error=access_denied")).status, 400);
  EXPECT_EQ(h.wait(call).error(), oauth::declined_text);
  EXPECT_FALSE(secrets.session_copy("github"));
  EXPECT_EQ(grants(), 1u);
  EXPECT_TRUE(slot_empty());
}

TEST_F(GithubOauthConnect, ExchangeFailures) {
  struct Case {
    FakeReply reply;
    std::string_view answer;
  };
  const std::vector<Case> cases = {
      {FakeReply::text(500, "{\"access_token\":\"t\"}"), oauth::exchange_refused_text},
      {FakeReply::text(200, "not json"), oauth::exchange_not_json_text},
      {FakeReply::text(200, "{\"access_token\":5}"), oauth::exchange_no_token_text},
      // Nested deeper than any reply the program takes: refused unread.
      {FakeReply::text(200,
                       "{\"access_token\":\"t\",\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       oauth::exchange_not_json_text},
      {[] {
         // The connection is reset before a status line, so there is no reply to judge and the
         // service counts as unreachable.
         auto cut = FakeReply::text(200, "{}");
         cut.cut = quorvane_test::FakeCut::reset_before_head;
         return cut;
       }(),
       oauth::exchange_unreachable_text},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].answer);
    exchange_answers(cases[i].reply);
    const auto call = connect();
    // The browser keeps counting over the rounds: round i has seen i addresses already, and it is
    // the next one that carries the state of this sign-in.
    auto opened = browser.wait_for_address(i + 1);
    ASSERT_TRUE(opened);
    // The page is sent after the exchange, so the browser sees the failure even though its code
    // was accepted.
    EXPECT_EQ(FakeBrowser::get(port, callback(*opened, "&code=c")).status, 400);
    EXPECT_EQ(h.wait(call).error(), cases[i].answer);
    EXPECT_FALSE(secrets.session_copy("github"));
    EXPECT_EQ(grants(), 1u);
  }
}

TEST_F(GithubOauthConnect, ACancelDuringTheExchangeStoresNothing) {
  // Cancelling from inside the service's handler puts the cancel after the code was sent and
  // before the tokens arrive, with no timing involved.
  service.route("POST", "/auth/exchange", [this](const FakeRequest&) {
    oauth::github_oauth_cancel(*native);
    return FakeReply::text(200, R"({"access_token":"ghu_late"})", "application/json");
  });
  const auto call = connect();
  auto opened = browser.wait_for_address();
  ASSERT_TRUE(opened);
  FakeBrowser::get(port, callback(*opened, "&code=c"));
  EXPECT_EQ(h.wait(call).error(), oauth::cancelled_text);
  EXPECT_FALSE(secrets.session_copy("github"));
  EXPECT_EQ(grants(), 1u);
}

TEST_F(GithubOauthConnect, OneAtATimeAndAnImmediateReconnectBinds) {
  const auto first = connect();
  ASSERT_TRUE(browser.wait_for_address());
  // The refused call opens no address, which is why the next sign-in below waits for the second
  // and not the third.
  EXPECT_EQ(h.wait(connect()).error(), oauth::already_open_text);
  // The first is unaffected: it still serves its listener.
  EXPECT_EQ(FakeBrowser::get(port, "/callback?state=x").status, 400);

  ASSERT_TRUE(h.call("github_oauth_cancel"));
  // Waiting for the first call's answer makes sure it has ended before the slot is looked at and a
  // new sign-in starts.
  EXPECT_EQ(h.wait(first).error(), oauth::cancelled_text);
  EXPECT_TRUE(slot_empty());

  // A connection of the first sign-in may still be in TIME_WAIT.
  const auto second = connect();
  ASSERT_TRUE(browser.wait_for_address(2));
  ASSERT_TRUE(h.call("github_oauth_cancel"));
  EXPECT_EQ(h.wait(second).error(), oauth::cancelled_text);
  // Without an open sign-in the cancel changes nothing.
  EXPECT_EQ(*h.call("github_oauth_cancel"), json(nullptr));
}

TEST_F(GithubOauthConnect, RefusedBeforeItOpens) {
  // [::1] on the port already taken by someone else.
  const int other = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(other, 1) == 0) {
    EXPECT_EQ(h.wait(connect()).error(), oauth::port_in_use_text);
    // The port is taken before the browser is opened; otherwise the user would be sent to a page
    // that cannot come back.
    EXPECT_EQ(browser.opened(), 0u);
    EXPECT_TRUE(slot_empty());
  } else {
    ADD_FAILURE() << "this machine has no IPv6 loopback";
  }
  // The port has to be free again, or the next sign-in would fail on it before it reached the
  // browser.
  close(other);

  browser.refuse_with("no browser");
  EXPECT_EQ(h.wait(connect()).error(), oauth::no_browser_text);
  EXPECT_TRUE(slot_empty());

  // UPDATE is enough because make() has already written the row. An address with http is treated
  // like no service at all.
  quorvane_test::exec_sql(*native,
                          "UPDATE kv SET value='{\"githubServiceUrl\":\"http://x.example\"}' WHERE key='settings'");
  EXPECT_EQ(h.wait(connect()).error(), oauth::no_service_text);
}

// The earlier account's renewal is held open by the GitHub service when the
// browser brings the new account's code back. The sign-in stores only after
// that renewal has ended, so the earlier account never comes back over the
// new one; and it stores only while it is still open, so a cancel or a
// sign-out meanwhile leaves it stored nowhere.
TEST_F(GithubOauthConnect, ARenewalUnderWayNeverPutsTheEarlierAccountBack) {
  const std::string keys = "org.quorvane.desktop";
  // What happens while the renewal is held open and the sign-in is waiting for it.
  enum class Meanwhile { nothing, cancel, sign_out };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    std::string_view sign_in;                    // its answer: "" for connected
    std::optional<std::string> access, refresh;  // stored at the end
    bool profile;                                // the renewal's caller succeeds
  };
  // A cancel drops the new account, so the renewed tokens of the earlier one stay. A sign-out
  // leaves neither account, and the profile call that started the renewal fails with it.
  const Case cases[] = {
      {"the renewal ends", Meanwhile::nothing, "", "ghu_new", "ghr_new", true},
      {"the sign-in is cancelled", Meanwhile::cancel, oauth::cancelled_text, "ghu_renewed", "ghr_renewed", true},
      {"the user signs out", Meanwhile::sign_out, oauth::cancelled_text, std::nullopt, std::nullopt, false},
  };
  exchange_answers(FakeReply::text(200, R"({"access_token":"ghu_new","refresh_token":"ghr_new","expires_in":28800})",
                                   "application/json"));
  // Runs across the cases because the browser counts its addresses over the whole test.
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left other tokens or none, so each round starts again from the earlier
    // account.
    keyring.put(keys, "github", "ghu_old");
    keyring.put(keys, "github-refresh", "ghr_old");
    // One second ahead is inside the 60 second margin, so the profile call below starts a renewal.
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('github_expiry','" +
                                         std::to_string(quorvane_lib::base::now() + 1'000) + "')");
    std::promise<void> release;
    // Shared because the handler keeps a copy of it, and a plain future cannot be copied.
    auto released = release.get_future().share();
    service.route("POST", "/auth/refresh", [released](const FakeRequest&) {
      // The limit lets the fake's handler end even if the release does not come.
      released.wait_for(std::chrono::seconds(60));
      return FakeReply::text(200, R"({"access_token":"ghu_renewed","refresh_token":"ghr_renewed"})",
                             "application/json");
    });
    const auto before = service.requests().size();
    const auto profile = h.send("github_profile");
    // The renewal must have reached the service before the sign-in starts, or the sign-in could
    // store its tokens first and there would be nothing to wait for.
    ASSERT_TRUE(service.wait_for_requests(before + 1, std::chrono::seconds(10)));
    ASSERT_EQ(service.requests().back().path, "/auth/refresh");

    // Stores in the keyring, where the renewal writes too; session copies would not collide with
    // it.
    const auto call = connect(false);
    auto opened = browser.wait_for_address(++round);
    ASSERT_TRUE(opened);
    // Needs its own thread: the page comes once the sign-in is decided, and that waits for the
    // release further down in this thread.
    auto page = std::async(std::launch::async, [this, target = callback(*opened, "&code=c")] {
      try {
        return FakeBrowser::get(port, target);
      } catch (const std::exception&) {
        // A sign-in that was ended may close the connection without a page; that counts as an
        // empty reply here.
        return quorvane_test::BrowserReply{};
      }
    });
    // The sign-in has its tokens and waits for the renewal's permit (had it
    // stored them at once, the browser would have its page by now).
    for (int i = 0; i < 2'000 && native->token_refresh.waiting() == 0; ++i) {
      // Doubles as the pause between two looks: 2'000 rounds of 10 ms give about 20 seconds. A
      // page that is ready early ends the loop, and the count below then fails.
      if (page.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    // The one waiting is the sign-in; the renewal holds the permit and is not counted.
    EXPECT_EQ(native->token_refresh.waiting(), 1u);

    // Both calls have to return while the renewal still holds its permit, because the release
    // comes after them.
    if (c.meanwhile == Meanwhile::cancel) {
      ASSERT_TRUE(h.call("github_oauth_cancel"));
    } else if (c.meanwhile == Meanwhile::sign_out) {
      ASSERT_TRUE(h.call("github_sign_out"));
    }
    // From here the renewal finishes first and gives up its permit, and then the sign-in decides
    // whether it may still store. In the first case ghu_new therefore replaces ghu_renewed.
    release.set_value();
    const auto answer = h.wait(call);
    if (c.sign_in.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json({{"status", "connected"}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.sign_in);
    }
    // Waiting for this call also makes sure that the renewal is over before the keyring is read.
    EXPECT_EQ(bool(h.wait(profile)), c.profile);
    page.wait();
    EXPECT_EQ(keyring.get(keys, "github"), c.access);
    EXPECT_EQ(keyring.get(keys, "github-refresh"), c.refresh);
    EXPECT_TRUE(slot_empty());
  }
}
