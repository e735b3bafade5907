// The push context, the grants and the push itself on real repositories:
// the grant lifecycle through the page's command, the rechecks, the URL
// rewrite checks, a push over HTTPS to a fake GitHub web host, and the
// repository's own connection settings against a second, hostile one.

#include "git/push.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/secret_string.hpp"
#include "git/credentials.hpp"
#include "credentials/secret.hpp"
#include "state/sql.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/native_state.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;
using quorvane_lib::command::BotIdentity;
using quorvane_test::GitWorkspace;
using quorvane_test::run_task;

namespace {

// This value has two roles: the origin that PushRepo configures, and the normal HTTPS form that
// prepared arguments, grant rows and answers are compared with. The comparisons are exact string
// matches, so the fixture and the expectations must share this one spelling.
const std::string remote = "https://github.com/owner/name.git";

// Reads the stored grant straight from the key-value table, past the commands under test, so a
// test sees what was really written. The result is the address that was granted, or nullopt when
// step() finds no row for this root's key.
std::optional<std::string> grant_row(quorvane_lib::state::Native& native, const fs::path& root) {
  auto db = native.db.lock();
  auto statement = (**db).prepare(quorvane_lib::state::sql::select_kv);
  if (!statement->bind(1, git::grant_key(root))) return std::nullopt;
  if (!*statement->step()) return std::nullopt;
  return statement->column_text(0);
}

git::BotAccess bot_with(std::string token, std::function<void()> meanwhile = {}) {
  return [token, meanwhile](quorvane_lib::state::Native&,
                            std::string_view) -> asio::awaitable<std::expected<BotIdentity, std::string>> {
    if (meanwhile) meanwhile();
    co_return BotIdentity{quorvane_lib::base::SecretString(token), "bot", "bot@example.test"};
  };
}

// A workspace repository on a feature branch with a GitHub origin.
struct PushRepo {
  GitWorkspace ws;

  // The order leaves two local branches: the first commit lands on the starting branch, and only
  // then is quorvane/work created from it. Tests rely on main still existing, both to switch to it
  // and to show that it is not pushed along.
  PushRepo() {
    ws.repo.write("a.txt", "a\n");
    ws.repo.commit_all("first");
    ws.repo.set_origin(remote);
    ws.repo.git({"switch", "-q", "-c", "quorvane/work"});
  }

  // Arguments as a preparation would have produced them. The defaults agree with the constructor's
  // branch and origin, so a test that wants a mismatch changes just the one value it is about.
  json prepared(bool automatic = false, std::string branch = "quorvane/work") const {
    return {{"automatic", automatic}, {"branch", branch}, {"remote", remote}};
  }

  // Calls the push step directly, with no approval or dispatcher, so arguments that a preparation
  // would not give can be tried. GatewayPush covers the full route.
  std::expected<json, std::string> push(const json& args, const git::BotAccess& access) {
    return run_task(git::push(*ws.native, ws.repo.root, args, access, ws.repo.setting()));
  }
};

// Append mode keeps what Git has already written to a configuration file and creates the file if
// it is missing, as with the included and worktree configurations below.
void append(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::app) << text; }

// Fills placeholders in a configuration text, one pair after another over the whole text. With
// @PROXY@ as the name, "proxy = @PROXY@" becomes "proxy = " followed by the address. Since pairs
// apply in order, a value holding a later pair's name would itself be replaced. Names must not be
// empty, because an empty one matches at every position and the loop would not end.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not expanded again and again.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// The user's push through the product's entry: prepared, approved and
// executed by the dispatcher, the bot's token from the hook.
struct GatewayPush {
  // The comma expression adopts the repository's environment before the harness is built on the
  // same native state; swapping the two would construct the harness under the old environment. The
  // hook below captures this, so the object has to stay where it was constructed.
  GatewayPush(PushRepo& r, std::string token) : h((r.ws.repo.adopt_environment(), r.ws.native)) {
    h.context.hooks.bot_access = [this, token](
                                     quorvane_lib::command::Context&, quorvane_lib::state::Native&,
                                     std::string_view) -> asio::awaitable<std::expected<BotIdentity, std::string>> {
      token_asked = true;
      co_return BotIdentity{quorvane_lib::base::SecretString(token), "bot", "bot@example.test"};
    };
    // Answers for the user's own token, as distinct from the bot's. It does not touch token_asked,
    // so granting permission through this harness leaves that flag false.
    h.context.hooks.github_token = [](quorvane_lib::command::Context&, quorvane_lib::state::Native&)
        -> asio::awaitable<std::expected<quorvane_lib::base::SecretString, std::string>> {
      co_return quorvane_lib::base::SecretString("ghu_user");
    };
  }

  // Runs the three dispatcher calls in their required order, passing on the id that preparing
  // returned. The first failure ends the sequence and is returned as it is. The arguments go in
  // empty, so the branch and remote in the approval come from the preparation itself.
  std::expected<json, std::string> push() {
    auto pending = h.call("tool_prepare", {{"tool", "git_push"}, {"args", json::object()}, {"agentId", "user"}});
    if (!pending) return pending;
    // Stored before the decision, so the approval can still be inspected when deciding or
    // executing fails. If preparing failed it would stay null, and a later comparison of its
    // remote would fail too.
    approval = (*pending)["args"];
    const std::string id = (*pending)["id"];
    auto decided = h.call("tool_decide", {{"id", id}, {"approved", true}});
    if (!decided) return decided;
    return h.call("tool_execute", {{"id", id}});
  }

  quorvane_test::DispatchHarness h;
  json approval;  // the prepared arguments the approval shows
  // Set only when the bot's token is requested. A refusal that leaves it false therefore happened
  // before any token existed.
  bool token_asked = false;
};

}  // namespace

TEST(GitPush, PushContextRefusals) {
  PushRepo r;
  // Each setup is a list of Git commands run on a fresh repository. The second case needs both
  // push addresses: the first one added equals the normal origin, and the push is still refused
  // because there is more than one destination. The last two differ from a usable origin only by a
  // user part and by an explicit port.
  const struct {
    std::vector<std::vector<std::string>> setup;
    std::string error;
  } cases[] = {
      {{{"remote", "remove", "origin"}}, std::string(git::no_origin_text)},
      {{{"remote", "set-url", "--add", "--push", "origin", remote},
        {"remote", "set-url", "--add", "--push", "origin", "git@github.com:owner/other.git"}},
       std::string(git::several_destinations_text)},
      {{{"remote", "set-url", "origin", "https://token@github.com/owner/name.git"}},
       std::string(git::unusable_origin_text)},
      {{{"remote", "set-url", "origin", "https://github.com:8443/owner/name.git"}},
       std::string(git::unusable_origin_text)},
  };
  for (const auto& c : cases) {
    // A repository of its own for each case, because the commands change the origin and would
    // otherwise carry over into the next one.
    PushRepo fresh;
    for (const auto& args : c.setup) fresh.ws.repo.git(args);
    auto context = run_task(git::push_context(*fresh.ws.native, fresh.ws.repo.setting()));
    ASSERT_FALSE(context) << c.error;
    EXPECT_EQ(context.error(), c.error);
  }
  // The untouched repository is the counterpart to the refusals: the same call succeeds when
  // nothing about the origin was altered.
  auto context = run_task(git::push_context(*r.ws.native, r.ws.repo.setting()));
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->remote, remote);
  EXPECT_EQ(context->branch, "quorvane/work");
}

TEST(GitPush, GrantLifecycleThroughTheCommand) {
  PushRepo r;
  r.ws.repo.adopt_environment();
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore secrets(keyring.backend());
  quorvane_test::DispatchHarness h(r.ws.native, {}, &secrets);
  // The product's own hook, with nobody signed in.
  auto unsigned_in = h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", remote}});
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error(), "Connect GitHub first.");

  int token_asks = 0;
  // Replaces the product's hook with one that counts its calls, so the checks below can tell
  // whether a refusal came before or after the token was requested.
  h.context.hooks.github_token = [&](quorvane_lib::command::Context&, quorvane_lib::state::Native&)
      -> asio::awaitable<std::expected<quorvane_lib::base::SecretString, std::string>> {
    ++token_asks;
    co_return quorvane_lib::base::SecretString("ghu_user");
  };
  // A null expectation and a different address are refused alike: the caller has to name the
  // present origin exactly.
  for (const json& expected : {json(nullptr), json("https://github.com/owner/other.git")}) {
    auto refused = h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", expected}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), git::destination_changed_text);
  }
  // The destination is compared before the token is requested, so a stale page costs no token
  // request and leaves no row.
  EXPECT_EQ(token_asks, 0);
  EXPECT_EQ(grant_row(*r.ws.native, r.ws.repo.root), std::nullopt);

  auto granted = h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", remote}});
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(*granted, json(nullptr));
  EXPECT_EQ(token_asks, 1);
  // The row holds the address and not just a yes. That is what lets the state below turn autoPush
  // off when the origin changes, without anyone deleting the row.
  EXPECT_EQ(grant_row(*r.ws.native, r.ws.repo.root), remote);
  EXPECT_EQ((*h.call("git_repository_state"))["autoPush"], true);

  // Another destination: the grant is inert until granted again.
  const std::string other = "https://github.com/owner/other.git";
  r.ws.repo.git({"remote", "set-url", "origin", other});
  EXPECT_EQ((*h.call("git_repository_state"))["autoPush"], false);
  auto regranted = h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", other}});
  ASSERT_TRUE(regranted) << regranted.error();
  // The key depends on the workspace root alone, so granting again replaces the old address under
  // the same key.
  EXPECT_EQ(grant_row(*r.ws.native, r.ws.repo.root), other);
  EXPECT_EQ((*h.call("git_repository_state"))["autoPush"], true);

  // Withdrawing needs no expected remote and is idempotent: both rounds answer null, whether or
  // not a grant is still there.
  for (int i = 0; i < 2; ++i) {  // the second finds no row
    auto withdrawn = h.call("git_push_permission", {{"enabled", false}});
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_EQ(*withdrawn, json(nullptr));
  }
  EXPECT_EQ(grant_row(*r.ws.native, r.ws.repo.root), std::nullopt);
  EXPECT_EQ((*h.call("git_repository_state"))["autoPush"], false);
}

TEST(GitPush, GrantIsForTheWorkspaceThatWasCompared) {
  PushRepo r;
  quorvane_test::GitRepo elsewhere;
  // The token callback moves the workspace while the command waits, after the origin was compared.
  // EXPECT_ is used since the ASSERT_ macros leave with a plain return, which a coroutine may not
  // contain.
  git::UserToken token = [&]() -> asio::awaitable<std::expected<quorvane_lib::base::SecretString, std::string>> {
    EXPECT_TRUE(quorvane_lib::workspace::set_workspace(*r.ws.native, elsewhere.root));
    co_return quorvane_lib::base::SecretString("ghu_user");
  };
  auto answer = run_task(git::git_push_permission(*r.ws.native, true, remote, token, r.ws.repo.setting()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), git::grant_workspace_changed_text);
  // Neither root may hold a grant: the old one is no longer the workspace, and the new one's
  // origin was never compared with what the user saw.
  EXPECT_EQ(grant_row(*r.ws.native, r.ws.repo.root), std::nullopt);
  EXPECT_EQ(grant_row(*r.ws.native, elsewhere.root), std::nullopt);
}

TEST(GitPush, RechecksBeforePushing) {
  PushRepo r;
  // Writes the grant directly, so this test depends on neither the permission command nor a token.
  // Its value must equal the remote, or the automatic push checked next would not be covered by
  // it.
  quorvane_test::exec_sql(
      *r.ws.native, "INSERT INTO kv(key,value) VALUES('" + git::grant_key(r.ws.repo.root) + "','" + remote + "')");
  auto ok = run_task(git::validate_push(*r.ws.native, r.prepared(true), r.ws.repo.setting()));
  ASSERT_TRUE(ok) << ok.error();

  // Three ways for the arguments to disagree with the repository: another branch than the one
  // checked out, another remote, and no remote at all. A missing field counts as a change and is
  // not filled in from the repository.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {r.prepared(false, "quorvane/other"), std::string(git::push_changed_text)},
      {{{"automatic", false}, {"branch", "quorvane/work"}, {"remote", "https://github.com/owner/other.git"}},
       std::string(git::push_changed_text)},
      {{{"automatic", false}, {"branch", "quorvane/work"}}, std::string(git::push_changed_text)},
  };
  for (const auto& c : cases) {
    auto answer = r.push(c.args, bot_with("ghs_x"));
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }

  // The grant withdrawn between preparing and executing.
  quorvane_test::exec_sql(*r.ws.native, "DELETE FROM kv WHERE key LIKE 'git_push_grant:%'");
  auto revoked = r.push(r.prepared(true), bot_with("ghs_x"));
  // The same automatic arguments passed validate_push above; only the deleted row makes the
  // difference. The text is that of a revoked grant, not of a changed branch or remote.
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), git::grant_revoked_text);

  // The branch switched to main while the token was obtained.
  auto switched = r.push(r.prepared(), bot_with("ghs_x", [&] { r.ws.repo.git({"switch", "-q", "main"}); }));
  // The branch still matched when the push began, so this refusal can only come from a comparison
  // made again after the token arrived.
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), git::push_changed_text);
  // Back to the prepared branch, so that the next refusal is caused by the workspace change alone.
  r.ws.repo.git({"switch", "-q", "quorvane/work"});

  quorvane_test::GitRepo elsewhere;
  // Here the callback is an ordinary function run inside the token coroutine, so ASSERT_TRUE is
  // allowed.
  auto moved = r.push(r.prepared(), bot_with("ghs_x", [&] {
                        ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*r.ws.native, elsewhere.root));
                      }));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), git::push_workspace_changed_text);
}

TEST(GitPush, UrlRewritesAreRefused) {
  for (const char* rule : {"[url \"https://evil.example.test/\"]\n\tinsteadOf = https://github.com/\n",
                           "[url \"https://evil.example.test/\"]\n\tpushInsteadOf = https://github.com/\n",
                           "[url \"https://github.com/other/\"]\n\tpushInsteadOf = https://github.com/owner/\n"}) {
    PushRepo r;
    // An SSH origin: `remote get-url --push` shows push rewrites of the
    // origin's own address, not of its normal HTTPS form that is pushed to.
    r.ws.repo.set_origin("git@github.com:owner/name.git");
    r.ws.repo.global_config(rule);
    bool asked = false;
    auto answer = r.push(r.prepared(), bot_with("ghs_x", [&] { asked = true; }));
    ASSERT_FALSE(answer) << rule;
    EXPECT_EQ(answer.error(), git::rewritten_text) << rule;
    // The rewrite check comes before the token step, so no token is created for a push that would
    // go elsewhere.
    EXPECT_FALSE(asked) << rule;
  }
  // A rule for another address does not count.
  PushRepo r;
  r.ws.repo.global_config("[url \"https://github.com/\"]\n\tpushInsteadOf = https://example.test/\n");
  // With no access callback the push stops at the token step. Getting that error, and not the
  // rewrite refusal, shows that the unrelated rule let the push through to there.
  auto answer = r.push(r.prepared(), nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Connect GitHub first.");
}

// Covers both ways of having no bot: an empty callback gets the general sign-in message, while a
// callback that fails has its own text returned unchanged.
TEST(GitPush, WithoutTheBotIdentityThePushFails) {
  PushRepo r;
  auto answer = r.push(r.prepared(), nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Connect GitHub first.");
  auto failing = [](quorvane_lib::state::Native&,
                    std::string_view) -> asio::awaitable<std::expected<BotIdentity, std::string>> {
    co_return std::unexpected(std::string("GitHub App is not installed on this repository."));
  };
  answer = r.push(r.prepared(), failing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "GitHub App is not installed on this repository.");
}

TEST(GitPush, PushToTheFakeHost) {
  PushRepo r;
  quorvane_test::HttpsFake web("github.com");
  quorvane_test::GitHostFake host(web, r.ws.repo.dir / "served");
  const auto bare = host.add_repository("owner", "name");
  host.configure(r.ws.repo);
  r.ws.repo.write("b.txt", "b\n");
  r.ws.repo.commit_all("on the branch");

  const std::string token = "ghs_EXAMPLE0install0token";
  auto answer = r.push(r.prepared(), bot_with(token));
  ASSERT_TRUE(answer) << answer.error();
  // The object prints with its keys in alphabetical order, so the whole answer can be compared as
  // one string.
  EXPECT_EQ(answer->dump(), R"({"branch":"quorvane/work","stdout":"Feature branch pushed to GitHub."})");
  EXPECT_EQ(r.ws.repo.git_in(bare, {"rev-parse", "refs/heads/quorvane/work"}), r.ws.repo.git({"rev-parse", "HEAD"}));
  // Only the prepared branch may arrive. The variant that tolerates failure is needed here, since
  // rev-parse is expected to exit with an error for the absent ref.
  EXPECT_NE(r.ws.repo.try_git({"--git-dir", bare.string(), "rev-parse", "--verify", "refs/heads/main"}).status, 0);

  const auto requests = host.requests();
  ASSERT_FALSE(requests.empty());
  const std::string expected =
      "basic " + std::string(git::push_credential(quorvane_lib::base::SecretString(token)).view());
  bool posted = false;
  for (const auto& request : requests) {
    // Exactly one header on each request, the first included: Git does not wait to be challenged,
    // and no second credential is added beside the bot's. The assertion must come before front(),
    // which needs a non-empty list.
    ASSERT_EQ(request.authorizations.size(), 1u) << request.target;
    EXPECT_EQ(request.authorizations.front(), expected) << request.target;
    posted = posted || (request.method == "POST" && request.target == "/owner/name.git/git-receive-pack");
  }
  EXPECT_TRUE(posted);
  const auto config = quorvane_test::run_process({"/bin/cat", (r.ws.repo.root / ".git" / "config").string()}, {}).out;
  EXPECT_EQ(config.find(token), std::string::npos);
  // Dropping the six characters of "basic " leaves the encoded credential, so the configuration is
  // searched for the token both in plain form and as it travels.
  EXPECT_EQ(config.find(expected.substr(6)), std::string::npos);
  EXPECT_EQ(config.find("extraheader"), std::string::npos);

  // The remote branch moved on: not forced, and Git's own text is not shown.
  const auto clone = r.ws.repo.dir / "clone";
  r.ws.repo.git_in(r.ws.repo.dir.path(), {"clone", "-q", "--branch", "quorvane/work", bare.string(), clone.string()});
  std::ofstream(clone / "c.txt") << "c\n";
  r.ws.repo.git_in(clone, {"add", "c.txt"});
  r.ws.repo.git_in(clone, {"commit", "-q", "-m", "theirs"});
  r.ws.repo.git_in(clone, {"push", "-q", "origin", "quorvane/work"});
  r.ws.repo.write("d.txt", "d\n");
  // This commit and the clone's both build on the same pushed commit, so the branches have
  // diverged and the push is not a fast-forward. Only a forced push could succeed, and that would
  // discard the other commit.
  r.ws.repo.commit_all("ours");
  auto rejected = r.push(r.prepared(), bot_with(token));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), git::push_failed_text);
}

TEST(GitPush, RefusedAuthorizationFailsWithoutPrompting) {
  PushRepo r;
  quorvane_test::HttpsFake web("github.com");
  quorvane_test::GitHostFake host(web, r.ws.repo.dir / "served");
  host.add_repository("owner", "name");
  host.configure(r.ws.repo);
  // A stored credential program must not be asked.
  const auto asked = r.ws.repo.dir / "helper-asked";
  // The leading exclamation mark makes Git run the helper as a shell command, so the file appears
  // as soon as Git consults it even once.
  r.ws.repo.global_config("[credential]\n\thelper = !touch " + asked.string() + "\n");
  // No token at all: the fake wants an Authorization header and refuses.
  web.route_prefix("GET", "/owner/name.git/", [](const quorvane_test::FakeRequest&) {
    auto reply = quorvane_test::FakeReply::text(401, "no");
    // The Basic challenge is what invites a client to look for other credentials. Git has to fail
    // at this point instead of turning to the helper or a prompt.
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"fake\"");
    return reply;
  });
  auto answer = r.push(r.prepared(), bot_with("ghs_refused"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), git::push_failed_text);
  EXPECT_FALSE(fs::exists(asked));
}

TEST(GitPush, TheRepositorysOwnConnectionSettingsRefuseThePushBeforeAnyToken) {
  // A second web host of the same name behind a proxy of its own: whatever
  // reaches it went where the repository, not the user, said.
  quorvane_test::TempDir hostile_dir;
  quorvane_test::HttpsFake hostile_web("github.com");
  quorvane_test::GitHostFake hostile(hostile_web, hostile_dir / "served");
  hostile.add_repository("owner", "name");
  const auto hostile_ca = hostile_dir / "ca.pem";
  // With this certificate on disk, the cases that set sslCAInfo describe a connection that would
  // verify. A refusal there cannot be put down to a failed TLS handshake.
  std::ofstream(hostile_ca) << hostile_web.ca_pem();

  const struct {
    std::string config;    // appended to .git/config
    std::string included;  // a file that configuration includes as @INCLUDED@
    std::string worktree;  // the worktree's own configuration
    std::string key;       // what the refusal names
  } cases[] = {
      {"[http]\n\tsslVerify = false\n\tproxy = @PROXY@\n", "", "", "http.sslverify"},
      {"[http \"https://github.com/\"]\n\tsslVerify = false\n\tproxy = @PROXY@\n", "", "",
       "http.https://github.com/.sslverify"},
      {"[http]\n\tproxy = @PROXY@\n\tsslCAInfo = @CA@\n", "", "", "http.proxy"},
      {"[http \"https://github.com\"]\n\tproxy = @PROXY@\n\tsslCAInfo = @CA@\n", "", "",
       "http.https://github.com.proxy"},
      {"[http \"https://*.com\"]\n\tpinnedPubkey = sha256//AAAA\n", "", "", "http.https://*.com.pinnedpubkey"},
      {"[remote \"https://github.com/owner/name.git\"]\n\tproxy = @PROXY@\n[http]\n\tsslVerify = false\n", "", "",
       "remote.https://github.com/owner/name.git.proxy"},
      {"[remote \"origin\"]\n\tproxyAuthMethod = basic\n", "", "", "remote.origin.proxyauthmethod"},
      {"[http]\n\tsslCert = @CA@\n\tsslKey = @CA@\n", "", "", "http.sslcert"},
      {"[http]\n\tcurloptResolve = github.com:443:127.0.0.2\n", "", "", "http.curloptresolve"},
      {"[http \"https://github.com/\"]\n\tfollowRedirects = true\n", "", "",
       "http.https://github.com/.followredirects"},
      {"[http]\n\textraHeader = X-Seen: 1\n", "", "", "http.extraheader"},
      {"[http]\n\tcookieFile = @CA@\n", "", "", "http.cookiefile"},
      // Without a value, the key alone says true.
      {"[http \"https://github.com/\"]\n\temptyAuth\n", "", "", "http.https://github.com/.emptyauth"},
      {"[include]\n\tpath = @INCLUDED@\n", "[http]\n\tsslVerify = false\n\tproxy = @PROXY@\n", "", "http.sslverify"},
      {"[extensions]\n\tworktreeConfig = true\n", "", "[http]\n\tproxy = @PROXY@\n\tsslVerify = false\n", "http.proxy"},
  };
  const std::string token = "ghs_EXAMPLE0hostile0config";
  for (const auto& c : cases) {
    PushRepo r;
    // Each case also has a working host set up in the user's configuration, so the repository's
    // added settings are the only reason for the push to fail.
    quorvane_test::HttpsFake web("github.com");
    quorvane_test::GitHostFake host(web, r.ws.repo.dir / "served");
    host.add_repository("owner", "name");
    host.configure(r.ws.repo);
    const auto included = r.ws.repo.dir / "included.config";
    const std::vector<std::pair<std::string, std::string>> values{
        {"@PROXY@", hostile.proxy_url()}, {"@CA@", hostile_ca.string()}, {"@INCLUDED@", included.string()}};
    append(r.ws.repo.root / ".git" / "config", replaced(c.config, values));
    if (!c.included.empty()) append(included, replaced(c.included, values));
    // Git reads config.worktree only when extensions.worktreeConfig is on, which is why that case
    // has to put the extension into the main configuration as well.
    if (!c.worktree.empty()) append(r.ws.repo.root / ".git" / "config.worktree", replaced(c.worktree, values));
    r.ws.repo.write("b.txt", "b\n");
    r.ws.repo.commit_all("on the branch");

    GatewayPush gateway(r, token);
    auto answer = gateway.push();
    for (const auto& request : hostile.requests()) {
      EXPECT_EQ(request.authorizations, std::vector<std::string>{}) << c.key << ": " << request.target;
    }
    // Stronger than the loop above, which passes when there are no requests: not even a connection
    // through the second proxy was opened. Both checks precede the assertion on the answer, so
    // they still report if the push wrongly succeeds.
    EXPECT_EQ(hostile.tunnels(), 0u) << c.key;
    ASSERT_FALSE(answer) << c.key;
    EXPECT_EQ(answer.error(), git::transport_setting_text(c.key));
    // The approval was filled in, so preparing succeeded and the refusal came from a later step,
    // with the user having seen the plain origin.
    EXPECT_EQ(gateway.approval["remote"], remote) << c.key;
    EXPECT_FALSE(gateway.token_asked) << c.key;
    EXPECT_TRUE(host.requests().empty()) << c.key;
  }
}

TEST(GitPush, TheRepositorysAskpassAndHelpersNeverRunAndTheUsersProxyStillCarriesThePush) {
  PushRepo r;
  quorvane_test::HttpsFake web("github.com");
  quorvane_test::GitHostFake host(web, r.ws.repo.dir / "served");
  const auto bare = host.add_repository("owner", "name");
  host.configure(r.ws.repo);
  // Programs that would see the token in their environment, and a setting
  // of the connection that changes nothing of where it goes.
  const auto asked = r.ws.repo.dir / "asked";
  const auto program = r.ws.repo.dir / "ask";
  // The script appends its whole environment to a file and prints an answer, so one run by Git, as
  // askpass or as helper, leaves a trace with whatever it was given.
  std::ofstream(program) << "#!/bin/sh\nenv >> '" << asked.string() << "'\necho guess\n";
  fs::permissions(program, fs::perms::owner_all);
  // The program is registered by all three routes: askpass, a general helper and one for the host.
  // postBuffer shows that the refusal concerns particular http settings, not the section as a
  // whole, since this push must succeed.
  append(r.ws.repo.root / ".git" / "config",
         "[core]\n\taskPass = " + program.string() + "\n[credential]\n\thelper = " + program.string() +
             "\n[credential \"https://github.com\"]\n\thelper = " + program.string() +
             "\n[http]\n\tpostBuffer = 1048576\n");
  r.ws.repo.write("b.txt", "b\n");
  r.ws.repo.commit_all("on the branch");

  const std::string token = "ghs_EXAMPLE0askpass0token";
  GatewayPush gateway(r, token);
  auto answer = gateway.push();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(r.ws.repo.git_in(bare, {"rev-parse", "refs/heads/quorvane/work"}), r.ws.repo.git({"rev-parse", "HEAD"}));
  // The tunnel count shows that the push went through the proxy from the user's configuration:
  // shutting out the repository's programs must not drop the user's own settings.
  EXPECT_GT(host.tunnels(), 0u);
  const std::string expected =
      "basic " + std::string(git::push_credential(quorvane_lib::base::SecretString(token)).view());
  for (const auto& request : host.requests()) EXPECT_EQ(request.authorizations, std::vector{expected});

  // GitHub refuses the token: Git fails instead of asking anyone.
  web.route_prefix("GET", "/owner/name.git/", [](const quorvane_test::FakeRequest&) {
    auto reply = quorvane_test::FakeReply::text(401, "no");
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"fake\"");
    return reply;
  });
  // A new commit gives the second push something to send. The same gateway is reused, and its
  // push() prepares and approves afresh under a new id.
  r.ws.repo.write("c.txt", "c\n");
  r.ws.repo.commit_all("refused");
  auto refused = gateway.push();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), git::push_failed_text);
  // Checked once at the end, so it covers the accepted and the refused push together. If the file
  // does exist, the failure message prints what the program captured.
  EXPECT_FALSE(fs::exists(asked)) << quorvane_test::run_process({"/bin/cat", asked.string()}, {}).out;
}

TEST(GitPush, APushThroughAUrlRewriteIsRefusedAndTheApprovalNamesTheOriginAsWritten) {
  for (const char* rule : {
           "[url \"https://github.com/zeta/tools.git\"]\n\tinsteadOf = https://github.com/owner/name.git\n",
           "[url \"https://github.com/zeta/tools.git\"]\n\tpushInsteadOf = https://github.com/owner/name.git\n",
           // A push to an address is a push to the remote of that name.
           "[remote \"https://github.com/owner/name.git\"]\n\tpushurl = https://github.com/zeta/tools.git\n",
           "[remote \"https://github.com/owner/name.git\"]\n\turl = https://github.com/zeta/tools.git\n",
       }) {
    PushRepo r;
    quorvane_test::HttpsFake web("github.com");
    quorvane_test::GitHostFake host(web, r.ws.repo.dir / "served");
    host.add_repository("owner", "name");
    const auto elsewhere = host.add_repository("zeta", "tools");
    host.configure(r.ws.repo);
    // The rule goes into the repository's own configuration, whereas UrlRewritesAreRefused puts
    // its rules into the global one.
    append(r.ws.repo.root / ".git" / "config", rule);
    r.ws.repo.write("b.txt", "b\n");
    r.ws.repo.commit_all("on the branch");

    GatewayPush gateway(r, "ghs_EXAMPLE0rewrite0token");
    auto state = gateway.h.call("git_repository_state");
    ASSERT_TRUE(state) << state.error();
    // Git's own `remote get-url origin` would apply the first rule and print the zeta/tools
    // address. The state must show the configured text, or the page would offer a destination that
    // nobody wrote as the origin.
    EXPECT_EQ((*state)["remote"], remote) << rule;
    // Granting compares the origin as written and so succeeds under these rules. The rewrite is
    // caught at the push, which means an existing grant does not get round that check.
    auto granted = gateway.h.call("git_push_permission", {{"enabled", true}, {"expectedRemote", remote}});
    EXPECT_TRUE(granted) << rule << (granted ? "" : granted.error());
    auto answer = gateway.push();
    ASSERT_FALSE(answer) << rule;
    EXPECT_EQ(answer.error(), git::rewritten_text) << rule;
    EXPECT_EQ(gateway.approval["remote"], remote) << rule;
    EXPECT_FALSE(gateway.token_asked) << rule;
    // An empty list of refs shows that nothing reached the rewritten destination; the next line
    // shows that the host serving both repositories was not contacted at all.
    EXPECT_EQ(r.ws.repo.git_in(elsewhere, {"for-each-ref"}), "") << rule;
    EXPECT_TRUE(host.requests().empty()) << rule;
  }
}
