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

TEST(GithubSignOut, ASignOutDuringARenewalEndsSignedOut) {
  quorvane_test::GithubWorld w;
  w.sign_in("ghu_old", "ghr_old", std::to_string(quorvane_lib::base::now() + 1'000));
  std::promise<void> release;
  auto released = release.get_future().share();
  w.github.service.route("POST", "/auth/refresh", [released](const quorvane_test::FakeRequest&) {
    released.wait();
    return quorvane_test::json_reply(
        200, {{"access_token", "ghu_renewed"}, {"refresh_token", "ghr_renewed"}, {"expires_in", 28800}});
  });
  const auto profile = w.h.send("github_profile");
  ASSERT_TRUE(w.github.service.wait_for_requests(1, std::chrono::seconds(60)));
  const auto sign_out = w.h.send("github_sign_out");
  // The sign-out waits for the renewal's permit.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       w.native->token_refresh.waiting() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(w.native->token_refresh.waiting(), 1u);
  release.set_value();
  ASSERT_TRUE(w.h.wait(profile));
  auto signed_out = w.h.wait(sign_out);
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(w.stored("github"), std::nullopt);
  EXPECT_EQ(w.stored("github-refresh"), std::nullopt);
  EXPECT_EQ(w.kv("github_expiry"), std::nullopt);
  EXPECT_EQ(w.h.call("github_profile").error(), github::connect_text);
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
