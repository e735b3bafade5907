// The device-flow sign-in through the dispatcher, against the fake web host.
// The clock is not moved: where a test needs the interval to have passed, it
// moves the flow's nextPoll back instead (the timing itself is the pure
// rules' test, GithubDeviceRules).

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "github/device.hpp"
#include "state/settings.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
namespace github = quorvane_lib::github;
namespace credentials = quorvane_lib::credentials;

namespace {

// Runs the sign-in from github_device_start through github_device_poll and checks both the status
// returned and what is stored afterwards. The flow lives in one locked slot of the native state: a
// start fills it, a poll reads and updates it, and success, a denial, expiry or a sign-out empties
// it. Tests reach into that slot to make a poll due, and count the token requests at the fake to
// tell a poll that was sent from one answered locally.
class GithubDeviceFlow : public ::testing::Test {
 protected:
  quorvane_test::GithubWorld w;

  // The slot's lock is released on return, before the poll that follows needs it. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void due() {
    auto slot = w.native->device.lock();
    ASSERT_TRUE(slot && **slot);
    (***slot)["nextPoll"] = 0;
  }
  std::size_t polls() const { return w.github.count(w.github.web, "POST", "/login/oauth/access_token"); }
  void grant_row() {
    quorvane_test::exec_sql(*w.native,
                            "INSERT INTO kv(key,value) VALUES('git_push_grant:/w','https://github.com/o/n.git')");
  }
  std::string form_value(const quorvane_test::FakeRequest& r, const std::string& key) {
    const std::string needle = key + "=";
    std::string_view body = r.body;
    for (std::size_t at = 0; at <= body.size();) {
      const auto amp = body.find('&', at);
      const auto part = body.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
      if (part.starts_with(needle)) return std::string(part.substr(needle.size()));
      if (amp == std::string_view::npos) break;
      at = amp + 1;
    }
    return "<none>";
  }
};

}  // namespace

TEST_F(GithubDeviceFlow, StartShowsTheCodeAndTheFirstPollWaitsOneInterval) {
  auto code = w.h.call("github_device_start");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(
      code->dump(),
      R"({"expires_in":900,"interval":5,"user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device"})");
  const auto start = w.github.web.requests().at(0);
  EXPECT_EQ(start.target, "/login/device/code");
  EXPECT_EQ(start.header("Accept"), "application/json");
  EXPECT_EQ(start.header("Authorization"), std::nullopt);
  EXPECT_EQ(form_value(start, "client_id"), quorvane_lib::state::default_settings().github_client_id);

  // No due() before this one: the interval has not passed, so the poll is answered without a
  // request.
  auto status = w.h.call("github_device_poll");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (json{{"status", "authorization_pending"}}));
  EXPECT_EQ(polls(), 0u);

  due();
  status = w.h.call("github_device_poll");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (json{{"status", "authorization_pending"}}));
  ASSERT_EQ(polls(), 1u);
  const auto poll = w.github.web.requests().back();
  EXPECT_EQ(poll.header("Accept"), "application/json");
  EXPECT_EQ(poll.header("Authorization"), std::nullopt);
  EXPECT_EQ(form_value(poll, "device_code"), "dc-fake-1");
  // The colons appear as %3A because form_value does not decode.
  EXPECT_EQ(form_value(poll, "grant_type"), "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  // Right after a request: too early again, nothing sent.
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "authorization_pending"}}));
  EXPECT_EQ(polls(), 1u);
}

TEST_F(GithubDeviceFlow, ConnectedStoresTheTokensAndEndsTheFlow) {
  // An earlier account's refresh token and a push grant.
  w.sign_in("ghu_earlier", "ghr_earlier");
  grant_row();
  w.github.change([](FakeGithub& gh) {
    // A lifetime but no refresh token: the first makes the stored expiry non-zero, the second must
    // clear the earlier account's entry.
    gh.device_tokens.push_back({{"access_token", "ghu_device"}, {"token_type", "bearer"}, {"expires_in", 28800}});
  });
  ASSERT_TRUE(w.h.call("github_device_start"));
  due();
  auto status = w.h.call("github_device_poll");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (json{{"status", "connected"}}));
  EXPECT_EQ(w.stored("github"), "ghu_device");
  // The reply brought no refresh token: the earlier account's is gone.
  EXPECT_EQ(w.stored("github-refresh"), std::nullopt);
  // The push grant was given under the earlier account and must not pass to the new one.
  EXPECT_EQ(w.kv("git_push_grant:/w"), std::nullopt);
  EXPECT_TRUE(w.kv("github_expiry"));
  EXPECT_NE(*w.kv("github_expiry"), "0");
  // Success empties the slot, so a further poll has no flow to continue.
  EXPECT_EQ(w.h.call("github_device_poll").error(), github::start_first_text);
  // The new token is the one every GitHub read uses.
  ASSERT_TRUE(w.h.call("github_profile"));
  EXPECT_EQ(w.github.rest.requests().back().header("Authorization"), "Bearer ghu_device");
}

TEST_F(GithubDeviceFlow, SessionOnlyWritesNothingToTheKeyring) {
  w.github.change([](FakeGithub& gh) {
    // With no expires_in in the reply, the expiry is recorded as "0".
    gh.device_tokens.push_back({{"access_token", "ghu_session"}, {"refresh_token", "ghr_session"}});
  });
  ASSERT_TRUE(w.h.call("github_device_start", {{"sessionOnly", true}}));
  due();
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "connected"}}));
  EXPECT_TRUE(w.keyring.written().empty());
  // The write count is checked as well as the contents, so a value written and then removed would
  // also be noticed.
  EXPECT_EQ(w.keyring.calls("write"), 0);
  EXPECT_TRUE(credentials::session_only(w.secrets, "github"));
  EXPECT_TRUE(credentials::session_only(w.secrets, "github-refresh"));
  EXPECT_EQ(w.kv("github_expiry"), "0");
}

TEST_F(GithubDeviceFlow, GithubsRefusalsComeBackAsTheStatus) {
  w.github.change([](FakeGithub& gh) {
    // The fake hands these out one for each poll sent. The 5 stands for an error that is not text,
    // which must come back as unknown_error.
    gh.device_tokens = {{{"error", "slow_down"}}, {{"error", 5}}, {{"error", "access_denied"}}};
  });
  ASSERT_TRUE(w.h.call("github_device_start"));
  due();
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "slow_down"}}));
  // slow_down adds five seconds to the interval of five that the start gave.
  EXPECT_EQ((**w.native->device.lock())->at("interval"), 10);
  due();
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "unknown_error"}}));
  // This works only because unknown_error left the flow in place; access_denied then ends it.
  due();
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "access_denied"}}));
  EXPECT_EQ(w.h.call("github_device_poll").error(), github::start_first_text);
  EXPECT_EQ(w.stored("github"), std::nullopt);
}

// GitHub asking for an interval of years: the flow still polls, a minute
// apart at most, until the code's own lifetime ends it. The clock is moved
// by moving the flow's times back.
TEST_F(GithubDeviceFlow, AHugeIntervalStillPollsUntilTheCodeExpires) {
  // Moves both times back by the same amount, which has the effect on the flow of that many
  // milliseconds passing.
  const auto earlier = [this](std::int64_t ms) {
    auto slot = w.native->device.lock();
    ASSERT_TRUE(slot && **slot);
    for (const char* key : {"started", "nextPoll"}) (***slot)[key] = (***slot)[key].get<std::int64_t>() - ms;
  };
  w.github.change([](FakeGithub& gh) {
    gh.device_code["interval"] = std::uint64_t{1'000'000'000'000};
    gh.device_tokens = {{{"error", "slow_down"}}};
  });
  auto code = w.h.call("github_device_start");
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->at("interval"), std::uint64_t{1'000'000'000'000});  // shown as GitHub gave it

  // One minute is enough for the first poll although the interval asked for is far longer, which
  // shows the cap.
  earlier(60'000);
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "slow_down"}}));
  EXPECT_EQ(polls(), 1u);
  // The poll just sent has set a new waiting time, so this one goes no further than the local
  // answer.
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "authorization_pending"}}));
  EXPECT_EQ(polls(), 1u);
  earlier(60'000);
  EXPECT_EQ(*w.h.call("github_device_poll"), (json{{"status", "authorization_pending"}}));
  EXPECT_EQ(polls(), 2u);

  // With the two minutes already moved, the flow is now at least 1020 seconds old, past the code's
  // 900. Expiry is found before anything is sent, so the poll count stays at two.
  earlier(900'000);
  EXPECT_EQ(w.h.call("github_device_poll").error(), github::code_expired_text);
  EXPECT_EQ(w.h.call("github_device_poll").error(), github::start_first_text);
  EXPECT_EQ(polls(), 2u);
}

TEST_F(GithubDeviceFlow, ASecondStartReplacesTheFirst) {
  ASSERT_TRUE(w.h.call("github_device_start"));
  // A different code for the second start lets the poll's body show which flow is in use.
  w.github.change([](FakeGithub& gh) { gh.device_code["device_code"] = "dc-fake-2"; });
  ASSERT_TRUE(w.h.call("github_device_start"));
  due();
  ASSERT_TRUE(w.h.call("github_device_poll"));
  ASSERT_EQ(polls(), 1u);
  EXPECT_EQ(form_value(w.github.web.requests().back(), "device_code"), "dc-fake-2");
}

TEST_F(GithubDeviceFlow, StartFailures) {
  const struct {
    const char* name;
    quorvane_test::FakeReply reply;
    std::string error;
  } cases[] = {
      {"GitHub's refusal", quorvane_test::json_reply(400, {{"error", "unauthorized_client"}}),
       std::string(github::device_rejected_text)},
      {"a device code that is no text", quorvane_test::json_reply(200, {{"device_code", 5}}),
       std::string(github::device_rejected_text)},
      {"not JSON", quorvane_test::FakeReply::text(200, "<html>"),
       "error decoding response body for url (https://github.com/login/device/code)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.github.web.route("POST", "/login/device/code", c.reply);
    EXPECT_EQ(w.h.call("github_device_start").error(), c.error);
    // A failed start must leave no half-made flow for a poll to pick up.
    EXPECT_FALSE(**w.native->device.lock());
  }
  // A client id of spaces and a tab counts as not set. The route still gives the last case's
  // reply, so the different error shows that the id is checked before that reply is read.
  quorvane_test::exec_sql(*w.native,
                          R"(INSERT OR REPLACE INTO kv(key,value) VALUES('settings','{"githubClientId":" \t "}'))");
  EXPECT_EQ(w.h.call("github_device_start").error(), github::configure_client_id_text);
}

// A poll whose answer arrives after the user signed out (or started again)
// must not sign anyone in.
TEST_F(GithubDeviceFlow, ASignOutDuringAPollStaysSignedOut) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "started again" : "signed out");
    // Each round has a world of its own, so the first round's sign-out cannot influence the
    // second.
    quorvane_test::GithubWorld world;
    // Declared after the world and so destroyed before it: if an assertion returns early, the
    // broken promise wakes the handler still waiting in the fake.
    std::promise<void> release;
    auto released = release.get_future().share();
    world.github.web.route("POST", "/login/oauth/access_token", [released](const quorvane_test::FakeRequest&) {
      released.wait();
      return quorvane_test::json_reply(200, {{"access_token", "ghu_late"}, {"refresh_token", "ghr_late"}});
    });
    ASSERT_TRUE(world.h.call("github_device_start"));
    {
      // The inner scope gives the lock back before the poll is sent, which needs the same slot.
      auto slot = world.native->device.lock();
      (***slot)["nextPoll"] = 0;
    }
    // Sent without waiting, since the answer cannot come until release is set below.
    const auto poll = world.h.send("github_device_poll");
    // The first request was for the device code, so the second is the poll, now held inside the
    // handler.
    ASSERT_TRUE(world.github.web.wait_for_requests(2, std::chrono::seconds(60)));
    if (restart) {
      world.github.web.route("POST", "/login/device/code",
                             quorvane_test::json_reply(200, {{"device_code", "dc-new"}, {"interval", 5}}));
      ASSERT_TRUE(world.h.call("github_device_start"));
    } else {
      ASSERT_TRUE(world.h.call("github_sign_out"));
    }
    // Only now does the token reply go out, with the sign-out or the restart already complete.
    release.set_value();
    auto answer = world.h.wait(poll);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), github::start_first_text);
    EXPECT_EQ(world.stored("github"), std::nullopt);
    EXPECT_EQ(world.stored("github-refresh"), std::nullopt);
    EXPECT_FALSE(credentials::session_only(world.secrets, "github"));
    EXPECT_EQ(world.kv("github_expiry"), std::nullopt);
    // The new flow is untouched by the old one's answer.
    EXPECT_EQ(bool(**world.native->device.lock()), restart);
  }
}
