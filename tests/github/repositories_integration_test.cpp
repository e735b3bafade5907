// The REST reads through the dispatcher, against the fake GitHub.

#include <gtest/gtest.h>

#include <string>

#include "github/api.hpp"
#include "github/repositories.hpp"
#include "github/token.hpp"
#include "support/github_fakes.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
using quorvane_test::GithubFakes;
namespace github = quorvane_lib::github;

namespace {

// Calls the profile, repository listing and item commands through the dispatcher and checks both
// their answers and the requests the fake GitHub received. The fixture gives every test a
// signed-in world of its own. A test first shapes the fake, either by filling its state with
// change() or by putting a fixed reply on a path with route(), and then makes the call. The fake
// records requests in order, so positions, counts and differences between counts show what was
// read, and when.
class GithubRest : public ::testing::Test {
 protected:
  quorvane_test::GithubWorld w;
  void SetUp() override { w.sign_in(); }

  // `n` repositories named <prefix>-<i>, ids from `first`.
  static json repos(const std::string& owner, std::size_t n, std::uint64_t first) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      // Counting from 1000 keeps the numbers at four digits for the sizes used here, so sorting by
      // name gives the same order as counting. Ids run on from first, so lists used together need
      // ranges that do not overlap.
      out.push_back(GithubFakes::repository(owner + "/r-" + std::to_string(1000 + i), first + i));
    }
    return out;
  }
};

}  // namespace

TEST_F(GithubRest, EveryRequestCarriesTheUserTokenAndTheApiHeaders) {
  auto profile = w.h.call("github_profile");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->dump(), R"({"id":4242,"login":"octo","name":"Octo Cat"})");
  const auto requests = w.github.rest.requests();
  // The profile needs a single request, and requests[0] below relies on there being one.
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/user");
  EXPECT_EQ(sent.header("Authorization"), "Bearer ghu_user0token");
  // header() gives one value, so a token sent twice would go unnoticed without this count.
  EXPECT_EQ(sent.count("Authorization"), 1u);
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(sent.header("User-Agent"), "Quorvane/0.1");
  EXPECT_EQ(sent.header("Host"), "api.github.com");
}

TEST_F(GithubRest, PagesAreAskedForOnlyAfterAFullOne) {
  // 100 installations: a second (empty) page is asked for. The first
  // installation has 100 repositories (a second page), the second 99 (none).
  w.github.change([](FakeGithub& gh) {
    // Exactly one full page. The program cannot tell from it whether more follow, so it has to ask
    // again.
    for (std::uint64_t id = 1; id <= 100; ++id) gh.installations.push_back({id, json::array()});
    gh.installations[0].repositories = repos("a", 100, 1);
    // Ids start at 1001, clear of the 1 to 100 above, so that no repository looks like a repeat.
    gh.installations[1].repositories = repos("b", 99, 1001);
  });
  auto listed = w.h.call("github_repositories");
  ASSERT_TRUE(listed) << listed.error();
  // 100 + 99; the other 98 installations have no repositories.
  EXPECT_EQ(listed->size(), 199u);
  EXPECT_EQ(w.github.count(w.github.rest, "GET", "/user/installations"), 2u);
  EXPECT_EQ(w.github.count(w.github.rest, "GET", "/user/installations/1/repositories"), 2u);
  EXPECT_EQ(w.github.count(w.github.rest, "GET", "/user/installations/2/repositories"), 1u);
  // One request for each of the 100 installations and one more for the second page of the first.
  // The slash at the end of the prefix leaves out the two requests for the installations
  // themselves.
  EXPECT_EQ(w.github.count_prefix(w.github.rest, "GET", "/user/installations/"), 101u);
  const auto requests = w.github.rest.requests();
  EXPECT_EQ(requests[0].target, "/user/installations?per_page=100&page=1");
  EXPECT_EQ(requests[1].target, "/user/installations/1/repositories?per_page=100&page=1");
  EXPECT_EQ(requests[2].target, "/user/installations/1/repositories?per_page=100&page=2");
  // The repositories of a page of installations are read before the next page of installations is
  // asked for, which is why that page comes last.
  EXPECT_EQ(requests.back().target, "/user/installations?per_page=100&page=2");
  // Sorted by name.
  EXPECT_EQ((*listed)[0]["full_name"], "a/r-1000");
  // The 99th repository of the second list: 1000 + 98.
  EXPECT_EQ((*listed)[198]["full_name"], "b/r-1098");
}

TEST_F(GithubRest, ARepositoryOfTwoInstallationsIsListedOnceUnderTheFirst) {
  w.github.change([](FakeGithub& gh) {
    // Installation 9 comes before 3, so "first" means the order GitHub sent, not the lower id. The
    // shared repository may be pushed to only through the second one, which shows whose entry is
    // kept.
    gh.installations = {
        {9, json::array({GithubFakes::repository("team/shared", 77, false), GithubFakes::repository("team/zeta", 78)})},
        {3, json::array({GithubFakes::repository("team/shared", 77, true), GithubFakes::repository("me/alpha", 5)})}};
  });
  auto listed = w.h.call("github_repositories");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // Sorting covers the whole list, so a repository of the second installation can lead it.
  EXPECT_EQ((*listed)[0]["full_name"], "me/alpha");
  EXPECT_EQ((*listed)[1]["full_name"], "team/shared");
  EXPECT_EQ((*listed)[1]["installation_id"], 9);
  // The first entry is kept whole; the push permission from installation 3 is not merged into it.
  EXPECT_EQ((*listed)[1]["permissions"]["push"], false);
  EXPECT_EQ((*listed)[1].dump(),
            R"({"default_branch":"main","description":null,"full_name":"team/shared","id":77,"installation_id":9,)"
            R"("language":"C++","name":"shared","permissions":{"admin":false,"pull":true,"push":false},)"
            R"("private":false,"updated_at":"2026-12-01T10:00:00Z"})");
}

TEST_F(GithubRest, AnyBrokenPageEndsTheWholeListing) {
  // Each case spoils the reply on one path and leaves the rest of the fake in order, so the
  // expected error can come only from that page.
  const struct {
    const char* name;
    std::string path;
    quorvane_test::FakeReply reply;
    std::string error;
  } cases[] = {
      {"installations not an array", "/user/installations", quorvane_test::json_reply(200, {{"installations", {}}}),
       std::string(github::invalid_installations_text)},
      {"installation id negative", "/user/installations",
       quorvane_test::json_reply(200, {{"installations", json::array({{{"id", -1}}})}}),
       std::string(github::installation_id_text)},
      {"installation id text", "/user/installations",
       quorvane_test::json_reply(200, {{"installations", json::array({{{"id", "7"}}})}}),
       std::string(github::installation_id_text)},
      {"repositories missing", "/user/installations/7/repositories", quorvane_test::json_reply(200, json::object()),
       std::string(github::invalid_repository_list_text)},
      {"installations refused", "/user/installations", quorvane_test::json_reply(404, {{"message", "Not Found"}}),
       "GitHub returned HTTP 404. Check installation permissions."},
      {"repositories unreadable", "/user/installations/7/repositories",
       quorvane_test::FakeReply::text(200, "{\"repositories\":[", "application/json"),
       "error decoding response body for url (https://api.github.com/user/installations/7/repositories?per_page=100&"
       "page=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case: a route set on a shared one would stay, and a broken
    // installations page would keep later cases from reaching the repositories.
    quorvane_test::GithubWorld world;
    world.sign_in();
    // Three good repositories that must not appear: a failure gives an error, not a shorter list.
    world.github.change([](FakeGithub& gh) { gh.installations = {{7, repos("o", 3, 1)}}; });
    world.github.rest.route("GET", c.path, c.reply);
    auto listed = world.h.call("github_repositories");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
}

TEST_F(GithubRest, ItemsAreReadOnlyForAnAuthorizedRepositoryAndAKnownView) {
  w.github.change([](FakeGithub& gh) {
    gh.installations = {{7, json::array({GithubFakes::repository("owner/repo", 1)})}};
    gh.items["/repos/owner/repo/issues"] = json::array({{{"number", 12}, {"title", "Crash"}}});
    gh.items["/repos/owner/repo/pulls"] = json::array();
    // Runs come as an object with a count, not as an array, and the answer keeps that shape.
    gh.items["/repos/owner/repo/actions/runs"] = {{"total_count", 0}, {"workflow_runs", json::array()}};
  });
  auto issues = w.h.call("github_items", {{"repo", "owner/repo"}, {"kind", "issues"}});
  ASSERT_TRUE(issues) << issues.error();
  EXPECT_EQ((*issues)[0]["title"], "Crash");
  EXPECT_EQ(w.github.rest.requests().back().target, "/repos/owner/repo/issues?state=open&per_page=100");
  auto checks = w.h.call("github_items", {{"repo", "owner/repo"}, {"kind", "checks"}});
  ASSERT_TRUE(checks) << checks.error();
  EXPECT_EQ((*checks)["total_count"], 0);
  // The view checks reads workflow runs, with a page of 30 and no state filter, unlike the issues
  // above.
  EXPECT_EQ(w.github.rest.requests().back().target, "/repos/owner/repo/actions/runs?per_page=30");

  const struct {
    std::string repo, kind, error;
    // False for names refused by their form alone, before anything is sent.
    bool listed;  // the listing was asked for
  } refusals[] = {
      {"owner/repo", "commits", std::string(github::unknown_view_text), true},
      {"owner/other", "commits", std::string(github::not_authorized_text), true},  // authorization comes first
      {"Owner/Repo", "issues", std::string(github::not_authorized_text), true},    // letter case counts
      {"owner/.git", "issues", std::string(github::invalid_repo_text), false},
      {"owner/repo/x", "commits", std::string(github::invalid_repo_text), false},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.repo + " " + c.kind);
    // Requests add up over the whole test, so each case is measured by the difference.
    const auto before = w.github.rest.requests().size();
    auto answer = w.h.call("github_items", {{"repo", c.repo}, {"kind", c.kind}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // The two requests are the installations and the repositories of installation 7, each a single
    // short page. They are made anew in every case, and no request for items follows them.
    EXPECT_EQ(w.github.rest.requests().size() - before, c.listed ? 2u : 0u);
  }
}

TEST_F(GithubRest, ProfileReplies) {
  // A missing name and a null one both give null, while id must be a number that is not negative
  // and login a text. The id is checked first: the empty array has neither, and the error is the
  // one about the id.
  const struct {
    json user;
    std::string answer;  // the answer's JSON text, or the error
    bool ok;
  } cases[] = {
      {{{"id", 1}, {"login", "solo"}, {"extra", true}}, R"({"id":1,"login":"solo","name":null})", true},
      {{{"id", 1}, {"login", "solo"}, {"name", nullptr}}, R"({"id":1,"login":"solo","name":null})", true},
      {{{"id", -1}, {"login", "solo"}}, std::string(github::account_id_text), false},
      {{{"id", "1"}, {"login", "solo"}}, std::string(github::account_id_text), false},
      {{{"login", "solo"}}, std::string(github::account_id_text), false},
      {{{"id", 1}, {"login", 5}}, std::string(github::username_text), false},
      {json::array(), std::string(github::account_id_text), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.dump());
    // Replaces the user the fake serves, so one signed-in world is enough for all the cases.
    w.github.change([&](FakeGithub& gh) { gh.user = c.user; });
    auto answer = w.h.call("github_profile");
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->dump(), c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.answer);
    }
  }
}

TEST_F(GithubRest, TokenAndTransportFailuresPassThrough) {
  quorvane_test::GithubWorld signed_out;
  EXPECT_EQ(signed_out.h.call("github_profile").error(), github::connect_text);
  EXPECT_EQ(signed_out.h.call("github_repositories").error(), github::connect_text);
  // The missing token stops both commands before they reach the network.
  EXPECT_TRUE(signed_out.github.rest.requests().empty());

  // The reply is sound in itself; the connection is reset before its head, so the program sees no
  // status at all.
  auto cut = quorvane_test::FakeReply::text(200, "{}");
  cut.cut = quorvane_test::FakeCut::reset_before_head;
  w.github.rest.route("GET", "/user", cut);
  EXPECT_EQ(w.h.call("github_profile").error(), github::unreachable_text);
  // Takes the place of the cut reply on the same path. A refused token gets the same sentence as
  // other statuses, without GitHub's own message.
  w.github.rest.route("GET", "/user", quorvane_test::json_reply(401, {{"message", "Bad credentials"}}));
  EXPECT_EQ(w.h.call("github_profile").error(), "GitHub returned HTTP 401. Check installation permissions.");
}
