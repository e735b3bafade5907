// Draft pull requests through the dispatcher, against the fake GitHub, with
// a shell whose confirmation answers as each test scripts it.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "github/pull_request.hpp"
#include "github/repositories.hpp"
#include "github/token.hpp"
#include "support/github_fakes.hpp"

using nlohmann::json;
using quorvane_test::FakeGithub;
using quorvane_test::FakeReply;
using quorvane_test::GithubFakes;
namespace github = quorvane_lib::github;
namespace platform = quorvane_lib::platform;

namespace {

// Answers the confirmations from a script (yes once it runs out) and keeps
// every question asked.
struct ScriptedAsk {
  // Held by both the callback and count(), so a question may arrive on a thread other than the
  // test's.
  std::mutex mutex;
  std::deque<bool> answers;
  std::vector<platform::MessageRequest> asked;

  // The callback keeps a pointer to this object, which must therefore outlive every shell made
  // from it.
  platform::Shell shell() {
    platform::Shell out;
    out.ask = [this](platform::MessageRequest request, std::function<void(bool)> done) {
      bool yes = true;
      {
        // The lock ends before done is called: whatever done sets off may ask again or call
        // count(), and a std::mutex locked twice by one thread would hang.
        std::lock_guard lock(mutex);
        asked.push_back(std::move(request));
        if (!answers.empty()) {
          yes = answers.front();
          answers.pop_front();
        }
      }
      done(yes);
    };
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// A signed-in world with one installation, 7, that offers octo/app with push permission and
// octo/read without it. Refusal cases differ from accepted ones only in their arguments.
class GithubPullRequest : public ::testing::Test {
 protected:
  // Declared before w, because w's shell points into it: members are built in this order and
  // destroyed in reverse, so the dialog is there for as long as w is.
  ScriptedAsk dialog;
  quorvane_test::GithubWorld w{dialog.shell()};

  void SetUp() override {
    w.sign_in();
    w.github.change([](FakeGithub& gh) {
      gh.installations = {
          {7, {GithubFakes::repository("octo/app", 1), GithubFakes::repository("octo/read", 2, false)}}};
    });
  }

  // The defaults form a request that is accepted, so a case can spoil one value and know which
  // rule refused it.
  static json args(std::string title = "Add the parser", std::string body = "Tests: ctest -R Parser",
                   std::string head = "quorvane/parser", std::string base = "main", std::string repo = "octo/app") {
    return {{"repo", repo}, {"title", title}, {"body", body}, {"head", head}, {"base", base}};
  }

  // Copies the recorded pull requests out, so that later calls do not change what a test is
  // looking at.
  std::vector<json> pulls() {
    std::vector<json> out;
    w.github.change([&](FakeGithub& gh) { out = gh.pulls; });
    return out;
  }
  // Counts POSTs for any repository, so 0 means that no pull request was sent anywhere, while
  // reads made to authorize the repository do not disturb the count.
  std::size_t posts() { return w.github.count_prefix(w.github.rest, "POST", "/repos/"); }
};

}  // namespace

TEST_F(GithubPullRequest, OpensADraftAfterTheConfirmationWithTheUserTokenAndTheBodyInByteOrder) {
  auto reply = w.h.call("github_create_pr", args());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"html_url":"https://github.com/octo/app/pull/1","number":1})");

  // Stops the test here if nothing was asked, since asked[0] would then be out of range.
  ASSERT_EQ(dialog.count(), 1u);
  const auto& asked = dialog.asked[0];
  EXPECT_EQ(asked.title, "Publish draft pull request");
  EXPECT_EQ(asked.message,
            "Create this draft pull request on GitHub? Your code will be visible to repository collaborators.");
  EXPECT_EQ(asked.kind, platform::MessageKind::info);
  EXPECT_EQ(asked.yes_label, "Yes");
  EXPECT_EQ(asked.no_label, "No");

  const auto requests = w.github.rest.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the one of interest: the repository listing is read before it to settle
  // authorization and push permission.
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/repos/octo/app/pulls");
  EXPECT_EQ(sent.header("Authorization"), "Bearer ghu_user0token");
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The whole text is compared, so the order of the keys counts as well. draft is sent as true
  // although the arguments have no such member, and repo appears only in the path.
  EXPECT_EQ(
      sent.body,
      R"({"base":"main","body":"Tests: ctest -R Parser","draft":true,"head":"quorvane/parser","title":"Add the parser"})");
  EXPECT_EQ(posts(), 1u);
}

TEST_F(GithubPullRequest, RefusalsComeBeforeTheDialogAndSendNothing) {
  const std::string not_allowed(github::pr_not_allowed_text);
  const std::string invalid(github::pr_invalid_text);
  struct Case {
    const char* what;
    json arguments;
    std::string error;
  };
  // The head must begin with quorvane/ and have something after it, and must not equal the base.
  // Each case breaks one rule; the title and body limits are 250 and 60,000 bytes.
  const std::vector<Case> cases = {
      {"head equal to base", args("t", "", "quorvane/x", "quorvane/x"), not_allowed},
      {"head outside the branch rule", args("t", "", "main", "develop"), not_allowed},
      {"head of the prefix alone", args("t", "", "quorvane/", "main"), not_allowed},
      {"no push permission", args("t", "", "quorvane/x", "main", "octo/read"), not_allowed},
      {"empty title", args(""), invalid},
      {"title of 251 bytes", args(std::string(251, 't')), invalid},
      {"title of 126 two-byte letters", args([] {
         std::string title;
         // Each letter takes two bytes, so 126 letters make 252 bytes. A limit counted in letters
         // would let this title through.
         for (int i = 0; i < 126; ++i) title += "\xC3\xA9";
         return title;
       }()),
       invalid},
      {"body of 60,001 bytes", args("t", std::string(60'001, 'b')), invalid},
      {"name in another letter case", args("t", "", "quorvane/x", "main", "Octo/App"),
       std::string(github::not_authorized_text)},
  };
  for (const auto& c : cases) {
    auto reply = w.h.call("github_create_pr", c.arguments);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
  }
  // Checked once after the loop: all cases share the fixture, so a dialog or a POST from any of
  // them would still show here.
  EXPECT_EQ(dialog.count(), 0u);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(GithubPullRequest, TheLimitsThemselvesAndAnEmptyDescriptionAreAccepted) {
  std::string title;
  for (int i = 0; i < 125; ++i) title += "\xC3\xA9";  // 250 bytes
  // No answers are scripted, so each of the three calls is confirmed with yes.
  for (const auto& arguments : {args(title), args(std::string(250, 't'), ""), args("t", std::string(60'000, 'b'))}) {
    auto reply = w.h.call("github_create_pr", arguments);
    ASSERT_TRUE(reply) << reply.error();
  }
  const auto sent = pulls();
  ASSERT_EQ(sent.size(), 3u);
  // The fake keeps pull requests in the order they came, so the index here matches the position in
  // the list of arguments above.
  EXPECT_EQ(sent[0]["title"], title);
  EXPECT_EQ(sent[1]["body"], "");
  EXPECT_EQ(sent[2]["body"].get<std::string>().size(), 60'000u);
}

TEST_F(GithubPullRequest, DecliningAnswersCancelledAndSendsNothing) {
  // One scripted no. The count of 1 below also shows that a refusal is not followed by a second
  // question, which would have been answered yes.
  dialog.answers = {false};
  auto reply = w.h.call("github_create_pr", args());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Pull request cancelled.");
  EXPECT_EQ(dialog.count(), 1u);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(GithubPullRequest, WithoutADialogInTheShellNothingIsSent) {
  // This world gets no shell with an ask callback, yet has the same repository and arguments that
  // succeed elsewhere. A dialog that cannot be shown therefore counts as a no.
  quorvane_test::GithubWorld bare;
  bare.sign_in();
  bare.github.change([](FakeGithub& gh) { gh.installations = {{7, {GithubFakes::repository("octo/app", 1)}}}; });
  auto reply = bare.h.call("github_create_pr", args());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Pull request cancelled.");
  EXPECT_EQ(bare.github.count_prefix(bare.github.rest, "POST", "/repos/"), 0u);
}

TEST_F(GithubPullRequest, GitHubsRefusalNamesItsStatusWithoutReadingTheBody) {
  w.github.change([](FakeGithub& gh) {
    gh.pull_reply = quorvane_test::json_reply(422, {{"message", "Validation Failed"}});
  });
  auto reply = w.h.call("github_create_pr", args());
  ASSERT_FALSE(reply);
  // The message "Validation Failed" from the reply does not appear in the error, only the status
  // does.
  EXPECT_EQ(reply.error(), "GitHub rejected the pull request: HTTP 422. Push the feature branch first.");
  // Unlike the refusals made before the dialog, this one comes from GitHub, so the request did go
  // out.
  EXPECT_EQ(posts(), 1u);
}

TEST_F(GithubPullRequest, ATransportFailureAndAReplyThatIsNotJson) {
  // The status and body would be accepted; only the cut, made before the head is sent, causes the
  // failure.
  FakeReply cut = FakeReply::text(201, "{}", "application/json");
  cut.cut = quorvane_test::FakeCut::close_before_head;
  w.github.change([&](FakeGithub& gh) { gh.pull_reply = cut; });
  auto failed = w.h.call("github_create_pr", args());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "GitHub request failed.");
  // One attempt only: a request sent again could open a second draft.
  EXPECT_EQ(posts(), 1u);

  // The status is a success, so the error has to come from reading the body.
  w.github.change([](FakeGithub& gh) { gh.pull_reply = FakeReply::text(201, "<html>", "text/html"); });
  auto garbled = w.h.call("github_create_pr", args());
  ASSERT_FALSE(garbled);
  // The reply did arrive, so the transport's sentence would be wrong here. The exact wording is
  // left open.
  EXPECT_NE(garbled.error(), "GitHub request failed.");
  EXPECT_FALSE(garbled.error().empty());
}

TEST_F(GithubPullRequest, TheReplysKeysAreCopiedAsSentOrNull) {
  struct Case {
    json sent;
    const char* answered;
  };
  // Other members such as id are dropped, a missing one becomes null, and values keep their type:
  // "9" stays a text and 5 a number. An array has no members to read, so both keys are null, but
  // the call still succeeds because the status was 201.
  const std::vector<Case> cases = {
      {{{"number", 7}, {"html_url", "https://github.com/octo/app/pull/7"}, {"id", 99}},
       R"({"html_url":"https://github.com/octo/app/pull/7","number":7})"},
      {{{"number", 8}}, R"({"html_url":null,"number":8})"},
      {{{"number", "9"}, {"html_url", 5}}, R"({"html_url":5,"number":"9"})"},
      {json::array({1, 2}), R"({"html_url":null,"number":null})"},
  };
  for (const auto& c : cases) {
    w.github.change([&](FakeGithub& gh) { gh.pull_reply = quorvane_test::json_reply(201, c.sent); });
    auto reply = w.h.call("github_create_pr", args());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), c.answered);
  }
}

TEST_F(GithubPullRequest, SignedOutTheAuthorizationsErrorPassesUnchanged) {
  // Uses the same dialog as w, so the count at the end covers this world. The missing token is
  // noticed before any question is asked.
  quorvane_test::GithubWorld signed_out{dialog.shell()};
  auto reply = signed_out.h.call("github_create_pr", args());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), github::connect_text);
  EXPECT_EQ(dialog.count(), 0u);
}
