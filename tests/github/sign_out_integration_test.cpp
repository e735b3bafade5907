// Signing out while GitHub work is under way, and what a renewal stores,
// through the commands the page sends.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/clock.hpp"
#include "github/token.hpp"
#include "support/github_fakes.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
namespace github = quorvane_lib::github;

// The GitHub service holds a renewal open (it may take the client's whole
// time-out): the sign-out, and a settings save that moves to another
// service and so signs out first, cancel it instead of waiting behind it.
// The renewal's caller learns that nobody is signed in.
TEST(GithubSignOut, ASignOutCancelsARenewalUnderWay) {
  for (const std::string command : {"github_sign_out", "settings_save"}) {
    SCOPED_TRACE(command);
    quorvane_test::GithubWorld w;
    w.sign_in("ghu_old", "ghr_old", std::to_string(quorvane_lib::base::now() + 1'000));
    std::promise<void> release;
    auto released = release.get_future().share();
    w.github.service.route("POST", "/auth/refresh", [released](const quorvane_test::FakeRequest&) {
      released.wait_for(std::chrono::seconds(60));
      return quorvane_test::json_reply(
          200, {{"access_token", "ghu_renewed"}, {"refresh_token", "ghr_renewed"}, {"expires_in", 28800}});
    });
    const auto profile = w.h.send("github_profile");
    ASSERT_TRUE(w.github.service.wait_for_requests(1, std::chrono::seconds(60)));

    const auto signed_out = command == "github_sign_out"
                                ? w.h.call(command)
                                : w.h.call(command, json{{"settings", {{"githubServiceUrl", "https://other.example"}}},
                                                         {"confirmPaid", false}});
    // Answered while the service still holds the renewal.
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_EQ(w.h.wait(profile).error(), github::connect_text);
    EXPECT_EQ(w.stored("github"), std::nullopt);
    EXPECT_EQ(w.stored("github-refresh"), std::nullopt);
    EXPECT_EQ(w.kv("github_expiry"), std::nullopt);

    release.set_value();
    EXPECT_EQ(w.h.call("github_profile").error(), github::connect_text);
    EXPECT_EQ(w.github.count(w.github.service, "POST", "/auth/refresh"), 1u);
  }
}

TEST(GithubSignOut, AnExpiryPastTheEndOfTimeIsStoredAsTheLargestOne) {
  quorvane_test::GithubWorld w;
  w.sign_in("ghu_old", "ghr_old", "5");
  w.github.change([](FakeGithub& gh) {
    gh.refresh = quorvane_test::FakeReply::text(
        200, R"({"access_token":"ghu_forever","expires_in":18446744073709551615})", "application/json");
  });
  ASSERT_TRUE(w.h.call("github_profile"));
  EXPECT_EQ(w.kv("github_expiry"), "18446744073709551615");
  // Never due again.
  ASSERT_TRUE(w.h.call("github_profile"));
  EXPECT_EQ(w.github.count(w.github.service, "POST", "/auth/refresh"), 1u);
  EXPECT_EQ(w.github.rest.requests().back().header("Authorization"), "Bearer ghu_forever");
}
