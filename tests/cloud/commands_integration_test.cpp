// The cloud commands through the dispatcher, against loopback HTTPS peers
// standing in for GitHub's REST API and the GitHub service.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/commands.hpp"
#include "cloud/forget_series.hpp"
#include "cloud/read.hpp"
#include "credentials/secret.hpp"
#include "state/native.hpp"
#include "state/settings.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

namespace cloud = quorvane_lib::cloud;
namespace http = quorvane_lib::platform::http;
namespace state = quorvane_lib::state;
using nlohmann::json;
using quorvane_test::FakeReply;
using quorvane_test::FakeRequest;

namespace {

// Handed out by the token hook, expected in the Authorization headers, and echoed by the service
// in one test.
const std::string token = "ghu_cloud_user_token";
// Object ids are 40 lowercase hex digits; the same length in capitals is refused as an invalid
// read.
const std::string sha(40, 'a');
const std::string base_commit(40, 'b');
const std::string tree_id(40, 'c');

// Passing nullopt for `remaining` leaves the rate-limit header out altogether, which differs from
// sending "0".
FakeReply json_reply(int status, const json& body, std::optional<std::string> remaining = "4000") {
  auto reply = FakeReply::text(status, body.dump(), "application/json");
  if (remaining) reply.headers.emplace_back("x-ratelimit-remaining", *remaining);
  return reply;
}

// Runs commands through the dispatcher with a fake API, a fake service, a fake keyring and a
// scripted dialog. Members are destroyed in reverse order, so the harness goes before the native
// state, the secret store and the keyring it was built on, and the temporary directory goes last.
class CloudCommands : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  quorvane_test::HttpsFake api{"api.github.com"};
  quorvane_test::HttpsFake service{"cloud-service.example.test"};
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore secrets{keyring.backend()};
  std::shared_ptr<state::Native> native;
  std::unique_ptr<quorvane_test::DispatchHarness> harness;

  // The commands read the time through the lambda below at each call, so a test moves a deadline
  // by adding to this value instead of sleeping. It is atomic because the reading may happen on
  // another thread than the test's.
  std::atomic<std::int64_t> clock{1'700'000'000'000};
  std::vector<quorvane_lib::command::Command> table = cloud::commands_on_clock([this] { return clock.load(); });

  std::mutex mutex;
  std::vector<quorvane_lib::platform::MessageRequest> dialogs;
  bool approve = true;
  std::function<void()> while_asking;  // runs while the dialog is open
  // Counts every call of the token hook, including those that end in token_failure.
  std::atomic<int> token_asks{0};
  // While set, the token hook returns this error instead of the token.
  std::optional<std::string> token_failure;

  void SetUp() override {
    // The approved series is kept outside the fixture. Without clearing it here and in TearDown,
    // an approval from one test could let another skip its dialog.
    cloud::forget_series();
    http::ClientOptions options;
    // URLs keep the real host names while the connections go to the fakes' loopback ports. The
    // added roots let the fakes' certificates pass verification under those names.
    options.connect_to.push_back({api.host(), 443, "127.0.0.1", api.port()});
    options.connect_to.push_back({service.host(), 443, "127.0.0.1", service.port()});
    options.extra_root_pem = api.ca_pem() + service.ca_pem();
    state::NativeOptions native_options;
    // Copies the options, because this function outlives the local variable in SetUp.
    native_options.make_client = [options] { return http::build_client(options); };
    auto created = state::Native::create(dir / "data", std::move(native_options));
    ASSERT_TRUE(created) << created.error();
    native = *created;

    quorvane_lib::platform::Shell shell;
    shell.ask = [this](quorvane_lib::platform::MessageRequest request, std::function<void(bool)> done) {
      bool yes;
      {
        std::lock_guard lock(mutex);
        dialogs.push_back(std::move(request));
        yes = approve;
      }
      // Called after the mutex is released, so the hook may use asked() without a deadlock, and
      // before done(), so that what it changes happens while the command is still waiting for the
      // answer.
      if (while_asking) while_asking();
      done(yes);
    };
    harness = std::make_unique<quorvane_test::DispatchHarness>(native, shell, &secrets);
    harness->context.hooks.github_token =
        [this](quorvane_lib::command::Context&,
               state::Native&) -> asio::awaitable<std::expected<quorvane_lib::base::SecretString, std::string>> {
      ++token_asks;
      if (token_failure) co_return std::unexpected(*token_failure);
      co_return quorvane_lib::base::SecretString(token);
    };
    // The trailing slash is deliberate input: the commit test expects the target
    // "/api/cloud/commit" with no doubled slash.
    set_service_url("https://" + service.host() + "/");
  }

  void TearDown() override { cloud::forget_series(); }

  // Loads the stored settings and changes one field, so the others survive the write. It returns
  // void because the ASSERT macros leave the function with a plain return.
  void set_service_url(const std::string& url) {
    auto settings = native->settings();
    ASSERT_TRUE(settings) << settings.error();
    settings->github_service_url = url;
    ASSERT_TRUE(state::store_settings(*native, *settings));
  }

  // Passes the fixture's own table, so the command runs on the test clock, and blocks until the
  // answer has arrived.
  std::expected<json, std::string> call(const std::string& name, json args) {
    return harness->wait(harness->send(table, name, std::move(args)));
  }

  std::size_t asked() {
    std::lock_guard lock(mutex);
    return dialogs.size();
  }
};

// ---- reads -------------------------------------------------------------------

TEST_F(CloudCommands, ReadsARepositoryWithTheRestHeaders) {
  api.route("GET", "/repos/owner/repo",
            json_reply(200,
                       {{"full_name", "Owner/Repo"},
                        {"id", 7},
                        {"private", false},
                        {"default_branch", "trunk"},
                        {"permissions", {{"push", true}}}},
                       " 42 "));
  const auto answer = call("cloud_read", {{"repo", "owner/repo"}, {"kind", "repo"}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer holds selected fields under new names: permissions.push becomes "push", and the
  // header " 42 " becomes the number 42 despite its spaces.
  EXPECT_EQ(*answer, (json{{"defaultBranch", "trunk"},
                           {"fullName", "Owner/Repo"},
                           {"id", 7},
                           {"private", false},
                           {"push", true},
                           {"remaining", 42}}));
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
}

TEST_F(CloudCommands, AnInvalidReadAsksNoTokenAndSendsNothing) {
  // Each row breaks one rule: an id on a kind that takes none, even an empty one; capital hex
  // digits; ".." in a ref; an unknown kind; a third path segment; an owner starting with a dash.
  const json cases[] = {
      {{"repo", "owner/repo"}, {"kind", "repo"}, {"id", ""}},
      {{"repo", "owner/repo"}, {"kind", "tree"}, {"id", std::string(40, 'A')}},
      {{"repo", "owner/repo"}, {"kind", "ref"}, {"id", "a..b"}},
      {{"repo", "owner/repo"}, {"kind", "commits"}},
      {{"repo", "owner/repo/x"}, {"kind", "repo"}},
      {{"repo", "-owner/repo"}, {"kind", "blob"}, {"id", sha}},
  };
  for (const auto& args : cases) {
    const auto answer = call("cloud_read", args);
    ASSERT_FALSE(answer) << args;
    EXPECT_EQ(answer.error(), "Invalid cloud read request.") << args;
  }
  // The arguments are checked before the token is asked for, so an invalid read has no side
  // effects.
  EXPECT_EQ(token_asks.load(), 0);
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(CloudCommands, TokenFailuresBecomeTheSignInSentence) {
  // The first two failures are reworded to the same sentence, while the third passes through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Connect GitHub first.", "Sign in to GitHub first."},
      {"GitHub session expired. Reconnect or configure the HTTPS token refresh service.", "Sign in to GitHub first."},
      {"GitHub refresh service unavailable.", "GitHub refresh service unavailable."},
  };
  for (const auto& [failure, text] : cases) {
    token_failure = failure;
    const auto answer = call("cloud_read", {{"repo", "o/r"}, {"kind", "ref"}, {"id", "main"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(CloudCommands, StatusesAndTheRateLimitHeader) {
  struct Case {
    int status;
    std::optional<std::string> remaining;
    std::string text;
  };
  const std::string limit = "GitHub's request limit is used up for now. Wait a few minutes, then try again.";
  // A 403 alone does not mean the limit: only a remaining count of "0" makes it so. A 429 means
  // the limit whatever the header says, here with 12 left.
  const Case cases[] = {
      {403, "0", limit},
      {403, "5", "GitHub refused to answer (HTTP 403)."},
      {403, std::nullopt, "GitHub refused to answer (HTTP 403)."},
      {429, "12", limit},
      {401, "12", "Sign in to GitHub first."},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the earlier reply, which is how each round gets its own
    // status.
    api.route("GET", "/repos/o/r/git/blobs/" + sha, json_reply(c.status, {{"message", "no"}}, c.remaining));
    const auto answer = call("cloud_read", {{"repo", "o/r"}, {"kind", "blob"}, {"id", sha}});
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), c.text) << c.status << " " << c.remaining.value_or("(none)");
  }
  // For a ref, 404 is an answer and not an error: the branch does not exist, so its sha is null.
  // The header "+7" still reads as 7.
  api.route("GET", "/repos/o/r/git/ref/heads/gone", json_reply(404, {{"message", "Not Found"}}, "+7"));
  const auto missing = call("cloud_read", {{"repo", "o/r"}, {"kind", "ref"}, {"id", "gone"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (json{{"remaining", 7}, {"sha", nullptr}}));
}

// A reply body of exactly the kind's cap is read; one byte more is over it.
TEST_F(CloudCommands, BodiesUpToTheCapAreRead) {
  // `head` comes without its closing brace. For a head of 10 bytes and a size of 20, 9 spaces and
  // the brace make exactly 20.
  const auto padded = [](std::string head, std::size_t size) {
    // JSON white space before the closing brace fills the body to `size`.
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  const std::string blob_head = R"({"size":3,"encoding":"base64","content":"YWJj")";
  api.route("GET", "/repos/o/r/git/blobs/" + sha, FakeReply::text(200, padded(blob_head, cloud::blob_cap)));
  api.route("GET", "/repos/o/r/git/blobs/" + std::string(40, 'd'),
            FakeReply::text(200, padded(blob_head, cloud::blob_cap + 1)));
  const auto at_cap = call("cloud_read", {{"repo", "o/r"}, {"kind", "blob"}, {"id", sha}});
  ASSERT_TRUE(at_cap) << at_cap.error();
  // FakeReply::text is used here without a rate-limit header, so "remaining" is null.
  EXPECT_EQ(*at_cap, (json{{"content", "YWJj"}, {"remaining", nullptr}, {"size", 3}}));
  const auto over = call("cloud_read", {{"repo", "o/r"}, {"kind", "blob"}, {"id", std::string(40, 'd')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "File exceeds 1 MB.");

  const std::string tree_head = R"({"tree":[],"truncated":false)";
  api.route("GET", "/repos/o/r/git/trees/" + tree_id, FakeReply::text(200, padded(tree_head, cloud::tree_cap)));
  api.route("GET", "/repos/o/r/git/trees/" + sha, FakeReply::text(200, padded(tree_head, cloud::tree_cap + 1)));
  const auto tree = call("cloud_read", {{"repo", "o/r"}, {"kind", "tree"}, {"id", tree_id}});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, (json{{"entries", json::array()}, {"remaining", nullptr}, {"truncated", false}}));
  const auto big = call("cloud_read", {{"repo", "o/r"}, {"kind", "tree"}, {"id", sha}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "This repository is too large for a cloud workspace. Use the desktop app with a local clone.");

  // Blobs and trees have their own sentences for an oversized body; a ref over its cap is reported
  // as unreadable.
  const std::string ref_head = R"({"object":{"sha":")" + sha + R"("})";
  api.route("GET", "/repos/o/r/git/ref/heads/at", FakeReply::text(200, padded(ref_head, cloud::small_cap)));
  api.route("GET", "/repos/o/r/git/ref/heads/over", FakeReply::text(200, padded(ref_head, cloud::small_cap + 1)));
  EXPECT_TRUE(call("cloud_read", {{"repo", "o/r"}, {"kind", "ref"}, {"id", "at"}}));
  EXPECT_EQ(call("cloud_read", {{"repo", "o/r"}, {"kind", "ref"}, {"id", "over"}}).error(),
            "GitHub sent an unreadable answer.");
}

// A reply nested far deeper than any of GitHub's is refused unread.
TEST_F(CloudCommands, AReplyNestedTooDeepIsUnreadable) {
  // The brackets balance, so the text is well-formed JSON and is not refused for its syntax.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  api.route("GET", "/repos/o/r", FakeReply::text(200, R"({"full_name":"o/r","id":1,"x":)" + deep + "}"));
  api.route("GET", "/repos/o/r/git/ref/heads/main", FakeReply::text(200, R"({"object":)" + deep + "}"));
  api.route("GET", "/repos/o/r/git/blobs/" + sha, FakeReply::text(200, R"({"size":3,"content":)" + deep + "}"));
  for (const json& args :
       {json{{"repo", "o/r"}, {"kind", "repo"}}, json{{"repo", "o/r"}, {"kind", "ref"}, {"id", "main"}},
        json{{"repo", "o/r"}, {"kind", "blob"}, {"id", sha}}}) {
    SCOPED_TRACE(args.dump());
    const auto answer = call("cloud_read", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "GitHub sent an unreadable answer.");
  }
}

TEST_F(CloudCommands, ATreeNamedByItsCommitIsListedThroughTheCommit) {
  const json tree = {{"tree",
                      {{{"path", "a.txt"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 3}},
                       {{"path", ".env"}, {"mode", "100644"}, {"type", "blob"}, {"sha", sha}, {"size", 3}}}},
                     {"truncated", false}};
  api.route("GET", "/repos/o/r/git/trees/" + tree_id, json_reply(200, tree, "9"));
  api.route("GET", "/repos/o/r/git/commits/" + base_commit, json_reply(200, {{"tree", {{"sha", tree_id}}}}));
  const auto direct = call("cloud_read", {{"repo", "o/r"}, {"kind", "tree"}, {"id", tree_id}});
  ASSERT_TRUE(direct) << direct.error();
  // Two files go in and one entry comes out: the listing filters the tree and does not just copy
  // it.
  EXPECT_EQ((*direct)["entries"].size(), 1u);
  for (const int status : {404, 422}) {
    api.route("GET", "/repos/o/r/git/trees/" + base_commit, json_reply(status, {{"message", "no"}}));
    // The fake keeps its requests across rounds. The direct read made one, so the first round
    // starts at 1 and the second, after three more, at 4.
    const std::size_t before = api.requests().size();
    const auto via_commit = call("cloud_read", {{"repo", "o/r"}, {"kind", "tree"}, {"id", base_commit}});
    ASSERT_TRUE(via_commit) << status << ": " << via_commit.error();
    // Equality covers "remaining" too: it is the 9 of the final tree reply, not the 4000 that the
    // commit reply and the failed tree reply carry.
    EXPECT_EQ(*via_commit, *direct) << status;
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before].target, "/repos/o/r/git/trees/" + base_commit + "?recursive=1");
    EXPECT_EQ(requests[before + 1].target, "/repos/o/r/git/commits/" + base_commit);
    EXPECT_EQ(requests[before + 2].target, "/repos/o/r/git/trees/" + tree_id + "?recursive=1");
  }
  // An id that names no commit ends in the could-not-find sentence.
  api.route("GET", "/repos/o/r/git/trees/" + sha, json_reply(404, {{"message", "no"}}));
  api.route("GET", "/repos/o/r/git/commits/" + sha, json_reply(404, {{"message", "no"}}));
  EXPECT_EQ(call("cloud_read", {{"repo", "o/r"}, {"kind", "tree"}, {"id", sha}}).error(),
            "GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.");
}

TEST_F(CloudCommands, AnUnreachableApiIsOneSentence) {
  auto cut = FakeReply::text(200, "{}");
  // The connection is reset before any reply head, so the client sees a transport failure and no
  // HTTP status.
  cut.cut = quorvane_test::FakeCut::reset_before_head;
  api.route("GET", "/repos/o/r", cut);
  EXPECT_EQ(call("cloud_read", {{"repo", "o/r"}, {"kind", "repo"}}).error(),
            "GitHub could not be reached. Check your connection and try again.");
}

// ---- commits -------------------------------------------------------------------

json part_request(const std::string& parent, const std::string& path) {
  // Message and file text both derive from `path`, so a test can rebuild the same request and
  // compare it with what the service received.
  return {{"repo", "owner/repo"},
          {"branch", "quorvane/task-7"},
          {"parent", parent},
          {"message", "Publish " + path},
          {"changes", json::array({{{"path", path}, {"content", "text of " + path}}})}};
}

// 39 letters and one digit give the 40 characters of a commit id, so `n` must stay within 0 to 9.
std::string made(int n) { return std::string(39, 'e') + std::to_string(n); }

// Adds a scripted commit endpoint. Unscripted post n is answered with the commit made(n), and the
// next part of a series has to name that commit as its parent to be covered by the approval
// already given.
class CloudCommitCommand : public CloudCommands {
 protected:
  // The service answers each POST from this script in turn; past its end,
  // with a new commit.
  std::vector<FakeReply> script;
  // Index of the next reply. Posts cut by cut_posts are not counted, so a cut does not use up a
  // script entry or a made() number.
  std::atomic<std::size_t> posts{0};
  // Every post is met by a reset connection (a client may try again on a
  // fresh one: each try is cut).
  std::atomic<bool> cut_posts{false};
  std::atomic<std::size_t> cut_attempts{0};

  void SetUp() override {
    // The override replaces the base version, so it has to be called for the client, harness and
    // service address to exist.
    CloudCommands::SetUp();
    service.route("POST", "/api/cloud/commit", [this](const FakeRequest&) {
      if (cut_posts) {
        ++cut_attempts;
        auto cut = FakeReply::text(200, "{}");
        cut.cut = quorvane_test::FakeCut::reset_before_head;
        return cut;
      }
      const std::size_t n = posts++;
      // Scripted posts advance n too: after a script of two, the next post answers with made(2).
      if (n < script.size()) return script[n];
      return json_reply(200, {{"commit", made(static_cast<int>(n))}, {"url", "https://github.test/c"}});
    });
  }

  // `k` names both the changed file and the part number, so each part of a series carries a
  // different change.
  std::expected<json, std::string> part(const std::string& parent, std::uint32_t k, std::uint32_t of) {
    return call("cloud_commit",
                {{"request", part_request(parent, "f" + std::to_string(k))}, {"part", k}, {"parts", of}});
  }
};

TEST_F(CloudCommitCommand, AThreePartSeriesAsksOnce) {
  const auto first = part(base_commit, 1, 3);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (json{{"body", {{"commit", made(0)}, {"url", "https://github.test/c"}}}, {"status", 200}}));
  // Each part's parent is the commit the previous one produced: base_commit, then made(0), then
  // made(1).
  const auto second = part(made(0), 2, 3);
  ASSERT_TRUE(second) << second.error();
  const auto third = part(made(1), 3, 3);
  ASSERT_TRUE(third) << third.error();
  ASSERT_EQ(asked(), 1u);
  EXPECT_EQ(dialogs[0].title, "Publish commit");
  EXPECT_EQ(dialogs[0].message,
            "Commit 1 file(s) to owner/repo on branch quorvane/task-7? This publishes the changes to GitHub. The "
            "commit is sent in 3 parts; this approval covers all of them.");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/cloud/commit");
  EXPECT_EQ(requests[0].header("X-QV-Cloud"), "1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(json::parse(requests[2].body), part_request(made(1), "f3"));
  // The comparison above ignores member order, because nlohmann::json sorts its keys. This one
  // checks the raw bytes, which begin with repo, branch and parent in that order.
  EXPECT_EQ(requests[2].body.find(R"({"repo":"owner/repo","branch":"quorvane/task-7","parent":")"), 0u);

  // The last part ended the series: the same part again asks again.
  ASSERT_TRUE(part(made(1), 3, 3));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(CloudCommitCommand, ARefusedPartIsRetriedUnderTheSameApproval) {
  script = {json_reply(200, {{"commit", made(0)}}), json_reply(429, {{"code", "rate_limited"}, {"retryAfter", 2}})};
  ASSERT_TRUE(part(base_commit, 1, 2));
  const auto limited = part(made(0), 2, 2);
  ASSERT_TRUE(limited) << limited.error();
  // A refusal by the service is still a successful call: status and body are handed to the caller,
  // who decides whether to retry.
  EXPECT_EQ(*limited, (json{{"body", {{"code", "rate_limited"}, {"retryAfter", 2}}}, {"status", 429}}));
  const auto again = part(made(0), 2, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], 200);
  EXPECT_EQ(asked(), 1u);
}

TEST_F(CloudCommitCommand, AfterTheDeadlineTheDialogReturns) {
  ASSERT_TRUE(part(base_commit, 1, 3));
  // With L the lifetime and the first answer at T, the deadline is T+L and this part runs at
  // T+L-1, just inside. Its answer moves the deadline to T+2L-1. Adding L then lands exactly on
  // that moment, which already counts as expired.
  clock += cloud::series_lifetime_ms - 1;
  ASSERT_TRUE(part(made(0), 2, 3));
  EXPECT_EQ(asked(), 1u);
  // The deadline moved with the second part's answer.
  clock += cloud::series_lifetime_ms;
  ASSERT_TRUE(part(made(1), 3, 3));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(CloudCommitCommand, NoCancelsAndEndsTheSeries) {
  ASSERT_TRUE(part(base_commit, 1, 3));
  approve = false;
  // Not covered (another parent): asked, and refused.
  EXPECT_EQ(part(sha, 2, 3).error(), "Commit cancelled.");
  approve = true;
  // made(0) is the parent the series was waiting for, so without the refusal this part would have
  // been covered. It is asked about because the refusal ended the series.
  ASSERT_TRUE(part(made(0), 2, 3));
  EXPECT_EQ(asked(), 3u);
  // Three dialogs but two posts: the cancelled commit never reached the service.
  EXPECT_EQ(posts.load(), 2u);
}

TEST_F(CloudCommitCommand, ASignOutForgetsTheSeries) {
  keyring.put("org.quorvane.desktop", "github", token);
  ASSERT_TRUE(part(base_commit, 1, 2));
  const auto signed_out = harness->call("github_sign_out");
  ASSERT_TRUE(signed_out) << signed_out.error();
  // Parent and part number continue the series correctly, so only the sign-out explains the second
  // dialog.
  ASSERT_TRUE(part(made(0), 2, 2));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(CloudCommitCommand, TheServiceAnswerIsHandedBackOrNulled) {
  // The filler alone is as long as the largest body allowed, so the JSON around it takes the reply
  // over the limit.
  auto long_body = FakeReply::text(500, "{\"error\":\"" + std::string(cloud::max_reply_body, 'x') + "\"}");
  script = {json_reply(422, {{"code", "invalid"}, {"error", "echo " + token}}),
            FakeReply::text(502, "<html>bad gateway</html>"), long_body,
            json_reply(409, {{"code", "branch_moved"}, {"head", sha}}),
            // Nested far deeper than any answer of the service, within its size.
            FakeReply::text(409, R"({"code":"x","head":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}",
                            "application/json")};
  // In the order of the script: a body that repeats the token, one that is not JSON, one too long,
  // one handed back whole, and one too deeply nested. A withheld body becomes null while the
  // status is still reported, so the call itself succeeds.
  const json expected[] = {
      {{"body", nullptr}, {"status", 422}}, {{"body", nullptr}, {"status", 502}},
      {{"body", nullptr}, {"status", 500}}, {{"body", {{"code", "branch_moved"}, {"head", sha}}}, {"status", 409}},
      {{"body", nullptr}, {"status", 409}},
  };
  for (const auto& e : expected) {
    const auto answer = call("cloud_commit", {{"request", part_request(base_commit, "a.txt")}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, e);
  }
  // Part 1 of 1 (part and parts absent) is asked every time.
  EXPECT_EQ(asked(), 5u);
}

TEST_F(CloudCommitCommand, RefusalsBeforeAndAroundTheDialog) {
  // An invalid part is refused before anything else.
  auto bad = part_request(base_commit, ".github/workflows/ci.yml");
  EXPECT_EQ(call("cloud_commit", {{"request", bad}}).error(), "Invalid cloud commit request.");
  // Part 3 of 2 is out of range even though the request inside it is valid.
  EXPECT_EQ(call("cloud_commit", {{"request", part_request(base_commit, "a")}, {"part", 3}, {"parts", 2}}).error(),
            "Invalid cloud commit request.");
  EXPECT_EQ(call("cloud_commit", {{"request", "text"}}).error(), "Invalid cloud commit request.");
  EXPECT_EQ(asked(), 0u);

  // The address changed while the dialog was open: nothing is sent and the
  // series ends, so its next part is asked again.
  ASSERT_TRUE(part(base_commit, 1, 3));
  // The dialog is still answered yes, so the refusal comes from comparing the address and not from
  // the user.
  while_asking = [this] { set_service_url("https://other.example.test"); };
  EXPECT_EQ(part(sha, 2, 3).error(),
            "The GitHub service URL changed while the commit was being confirmed. Commit again.");
  // Cleared so that the next dialog does not change the address again.
  while_asking = nullptr;
  set_service_url("https://" + service.host());
  ASSERT_TRUE(part(made(0), 2, 3));
  EXPECT_EQ(asked(), 3u);
  // Only the first and last parts were sent; the one whose address changed during its dialog was
  // not.
  EXPECT_EQ(posts.load(), 2u);

  set_service_url("http://" + service.host());
  EXPECT_EQ(part(base_commit, 1, 1).error(), "Configure your HTTPS GitHub service URL in Settings to publish commits.");
}

TEST_F(CloudCommitCommand, AFailedSendKeepsTheSeries) {
  ASSERT_TRUE(part(base_commit, 1, 2));
  // Covers a failure on the network; the token failure further down covers one before anything is
  // sent. Neither may use up the approval, which the single dialog at the end confirms.
  cut_posts = true;
  const auto unreachable = part(made(0), 2, 2);
  cut_posts = false;
  // The first part left a kept connection; the second part's one attempt
  // went on a new one and was not sent again when it was cut.
  EXPECT_EQ(cut_attempts.load(), 1u);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "Could not reach the Quorvane service. Check your connection and try again.");
  // One more token failure that is turned into the sign-in sentence.
  token_failure = "Reconnect GitHub to renew this session.";
  EXPECT_EQ(part(made(0), 2, 2).error(), "Sign in to GitHub first.");
  token_failure.reset();
  ASSERT_TRUE(part(made(0), 2, 2));
  EXPECT_EQ(asked(), 1u);
}

}  // namespace
