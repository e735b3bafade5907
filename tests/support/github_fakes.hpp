#pragma once
// GitHub as the program meets it, on loopback: one HttpsFake for each host
// (the REST host, the web host, the GitHub service), each under the
// product's own host name, with the routes the native GitHub area uses and a
// small model of a GitHub behind them (the user, installations with their
// repositories, item views, the service's configuration and token replies,
// the device flow's replies).
//
//   quorvane_test::GithubFakes github;
//   auto native = github.native(dir / "data");          // client reaches all three
//   github.change([](auto& gh) { gh.installations = {{7, {repo("o/a", 1)}}}; });
//   ... h.call("github_repositories") ...
//   github.count(github.rest, "GET", "/user/installations");
//   ... h.call("github_create_pr", …) ... github.change([](auto& gh) { … gh.pulls … });
//
// Other tests add routes of their own to the three fakes (`rest.route(…)`,
// `service.route("POST", "/auth/exchange", …)`); a later route for the same
// method and path replaces the one set here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/shell.hpp"
#include "state/native.hpp"
#include "credentials/secret.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

namespace quorvane_test {

// What the fakes answer from. Every member may be changed between requests
// (through `GithubFakes::change`).
struct FakeGithub {
  struct Installation {
    std::uint64_t id = 0;
    nlohmann::json repositories = nlohmann::json::array();  // GitHub's repository objects
  };

  // GET /user.
  nlohmann::json user = {{"id", 4242}, {"login", "octo"}, {"name", "Octo Cat"}};
  // GET /user/installations and /user/installations/{id}/repositories, 100 a page.
  std::vector<Installation> installations;
  // GET /repos/{owner}/{name}/{view}: by path without the query; 404 when absent.
  std::map<std::string, nlohmann::json> items;

  // POST /repos/{owner}/{name}/pulls: each request's JSON body is kept in
  // `pulls`; the reply is `pull_reply` when set, else (with status
  // `pull_status`) the new pull request numbered after those kept.
  std::vector<nlohmann::json> pulls;
  std::optional<FakeReply> pull_reply;
  int pull_status = 201;

  // The GitHub service: GET /config.
  FakeReply config =
      FakeReply::text(200, R"({"clientId":"Iv1.fake0client","botName":"quorvane-fake"})", "application/json");
  // POST /auth/refresh: the reply (a TokenReply by default).
  FakeReply refresh = FakeReply::text(
      200, R"({"access_token":"ghu_refreshed0token","refresh_token":"ghr_refreshed0token","expires_in":28800})",
      "application/json");
  // POST /auth/installation-token: the reply's members besides `repo`
  // (which echoes the repository asked for unless `installation_repo` says
  // otherwise); `installation_status` other than 200 answers that status.
  nlohmann::json installation = {{"access_token", "ghs_fake0installation0token"},
                                 {"bot_name", "quorvane-fake[bot]"},
                                 {"bot_email", "1+quorvane-fake[bot]@users.noreply.github.com"}};
  std::optional<nlohmann::json> installation_repo;
  int installation_status = 200;

  // The web host: POST /login/device/code answers this.
  nlohmann::json device_code = {{"device_code", "dc-fake-1"},
                                {"user_code", "WDJB-MJHT"},
                                {"verification_uri", "https://github.com/login/device"},
                                {"expires_in", 900},
                                {"interval", 5}};
  // POST /login/oauth/access_token answers the front of this queue (taking
  // it off), and {"error":"authorization_pending"} when it is empty.
  std::deque<nlohmann::json> device_tokens;
};

class GithubFakes {
 public:
  static constexpr std::string_view service_host = "quorvane-service.test";

  GithubFakes();
  GithubFakes(const GithubFakes&) = delete;
  GithubFakes& operator=(const GithubFakes&) = delete;

  HttpsFake rest;     // the REST API host
  HttpsFake web;      // the web host (device flow, sign-in, Git)
  HttpsFake service;  // the GitHub service

  // "https://quorvane-service.test", the githubServiceUrl of `native`.
  std::string service_url() const;

  // One client for all three hosts.
  quorvane_lib::platform::http::ClientOptions client_options() const;

  // A fresh state in `data_dir` whose client reaches the three fakes, with
  // settings whose githubServiceUrl is `service_url()`. Throws on failure.
  std::shared_ptr<quorvane_lib::state::Native> native(const std::filesystem::path& data_dir) const;

  // Changes the model under its lock.
  void change(const std::function<void(FakeGithub&)>& edit);

  // Requests that reached `fake` with this method and path (query ignored).
  std::size_t count(const HttpsFake& fake, std::string_view method, std::string_view path) const;
  // The same for every path that begins with `prefix`.
  std::size_t count_prefix(const HttpsFake& fake, std::string_view method, std::string_view prefix) const;

  // A repository object as GitHub lists it.
  static nlohmann::json repository(const std::string& full_name, std::uint64_t id, bool push = true);

 private:
  FakeReply answer(const std::function<FakeReply(FakeGithub&)>& reply);

  mutable std::mutex mutex_;
  FakeGithub model_;
};

// Everything a test of a GitHub command needs: the three fakes, a state
// whose client reaches them, an in-memory keyring and the dispatcher.
struct GithubWorld {
  // `shell` answers the commands' dialogs (none: every question is declined).
  explicit GithubWorld(quorvane_lib::platform::Shell shell = {});

  TempDir dir;
  GithubFakes github;
  FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore secrets;
  std::shared_ptr<quorvane_lib::state::Native> native;
  DispatchHarness h;

  // A signed-in user: the two tokens in the keyring (none when empty) and
  // the expiry row (none when empty).
  void sign_in(const std::string& access = "ghu_user0token", const std::string& refresh = "ghr_user0refresh",
               const std::string& expiry = "");
  // The kv row, or none.
  std::optional<std::string> kv(const std::string& key);
  // A keyring item of the program's service, or none.
  std::optional<std::string> stored(const std::string& account) const;
};

// The value of `key` in the request's query, or empty.
std::string query_value(const FakeRequest& request, std::string_view key);
// A JSON reply.
FakeReply json_reply(int status, const nlohmann::json& body);

}  // namespace quorvane_test
