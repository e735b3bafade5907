/*
 * Answers HTTP requests on three fake hosts from one in-memory model, and builds the program state
 * and keyring that tests use against them. Route handlers take what they need from the request and
 * hand a lambda to `answer`, which runs it under `mutex_`; `change` takes the same lock, so a test
 * can edit the model while requests arrive. `native` then makes a state whose client is built from
 * `client_options` and whose settings name the fake service. The counting functions look at the
 * requests a fake has recorded, not at the model.
 */
#include "support/github_fakes.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "support/native_state.hpp"

namespace quorvane_test {

using nlohmann::json;

namespace {

constexpr std::size_t page_size = 100;

// The slice of `all` that page `page` (from 1) of 100 holds.
json page_of(const json& all, std::size_t page) {
  json out = json::array();
  if (page == 0 || !all.is_array()) return out;
  // With 250 items, page 3 starts at 200 and the size check ends it at 250, giving 50 items. A
  // page past the end gives an empty array.
  const std::size_t from = (page - 1) * page_size;
  for (std::size_t i = from; i < all.size() && i < from + page_size; ++i) out.push_back(all[i]);
  return out;
}

// `page` stays 0 when the parameter is absent, not a number or too large, and `page_of` answers
// page 0 with an empty array. A client must therefore name its page, even the first.
std::size_t page_number(const FakeRequest& request) {
  const std::string text = query_value(request, "page");
  std::size_t page = 0;
  std::from_chars(text.data(), text.data() + text.size(), page);
  return page;
}

}  // namespace

// Names are compared whole and the first match wins: in "?per_page=100&page=2", the key "page"
// skips "per_page" and gives "2". Values come back as written, without percent-decoding. A key
// without '=' gives the same empty text as a missing key.
std::string query_value(const FakeRequest& request, std::string_view key) {
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return "";
  std::string_view query = std::string_view(request.target).substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

FakeReply json_reply(int status, const json& body) { return FakeReply::text(status, body.dump(), "application/json"); }

// The handlers capture `this`, so they answer from this object's model and need it to stay at its
// address.
GithubFakes::GithubFakes() : rest("api.github.com"), web("github.com"), service(std::string(service_host)) {
  rest.route("GET", "/user",
             [this](const FakeRequest&) { return answer([](FakeGithub& gh) { return json_reply(200, gh.user); }); });
  rest.route("GET", "/user/installations", [this](const FakeRequest& request) {
    const auto page = page_number(request);
    return answer([page](FakeGithub& gh) {
      json all = json::array();
      for (const auto& installation : gh.installations) {
        all.push_back({{"id", installation.id}, {"account", {{"login", "owner"}}}});
      }
      // `total_count` is the full number, not the page's, so a client can tell whether another
      // page follows.
      return json_reply(200, {{"total_count", all.size()}, {"installations", page_of(all, page)}});
    });
  });
  rest.route_prefix("GET", "/user/installations/", [this](const FakeRequest& request) {
    // /user/installations/{id}/repositories
    const std::string rest_of = request.path.substr(std::string_view("/user/installations/").size());
    // For "/user/installations/7/repositories", `rest_of` is "7/repositories" and `slash` is 1:
    // what follows must match exactly and what precedes is the id.
    const auto slash = rest_of.find('/');
    if (slash == std::string::npos || rest_of.substr(slash) != "/repositories") return FakeReply::text(404, "no route");
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(rest_of.data(), rest_of.data() + slash, id);
    // Parsing "7x" succeeds but stops after the 7, so the end must also be at the slash. An empty
    // id fails through `error`.
    if (error != std::errc() || end != rest_of.data() + slash) return FakeReply::text(404, "no route");
    const auto page = page_number(request);
    return answer([id, page](FakeGithub& gh) {
      for (const auto& installation : gh.installations) {
        if (installation.id != id) continue;
        return json_reply(200, {{"total_count", installation.repositories.size()},
                                {"repositories", page_of(installation.repositories, page)}});
      }
      return json_reply(404, {{"message", "Not Found"}});
    });
  });
  rest.route_prefix("GET", "/repos/", [this](const FakeRequest& request) {
    // Capturing the request by reference works because `answer` runs the lambda before it returns.
    return answer([&request](FakeGithub& gh) {
      const auto found = gh.items.find(request.path);
      if (found == gh.items.end()) return json_reply(404, {{"message", "Not Found"}});
      return json_reply(200, found->second);
    });
  });
  rest.route_prefix("POST", "/repos/", [this](const FakeRequest& request) {
    static constexpr std::string_view pulls = "/pulls";
    const std::string_view path = request.path;
    if (!path.ends_with(pulls)) return FakeReply::text(404, "no route");
    // 7 is the length of "/repos/". "/repos/o/a/pulls" has 16 characters, so 16 - 7 - 6 = 3 are
    // taken: "o/a".
    const std::string repo(path.substr(7, path.size() - 7 - pulls.size()));
    // With exceptions off, a malformed body becomes a discarded JSON value, which is still
    // recorded below.
    const json asked = json::parse(request.body, nullptr, false);
    return answer([&](FakeGithub& gh) {
      // Recorded before the reply is chosen, so a test can see the body even of a request that is
      // answered with an error. The size after this push is the new number, starting at 1.
      gh.pulls.push_back(asked);
      if (gh.pull_reply) return *gh.pull_reply;
      const auto number = gh.pulls.size();
      return json_reply(gh.pull_status, {{"number", number},
                                         {"html_url", "https://github.com/" + repo + "/pull/" + std::to_string(number)},
                                         {"draft", true},
                                         {"state", "open"}});
    });
  });

  service.route("GET", "/config",
                [this](const FakeRequest&) { return answer([](FakeGithub& gh) { return gh.config; }); });
  service.route("POST", "/auth/refresh",
                [this](const FakeRequest&) { return answer([](FakeGithub& gh) { return gh.refresh; }); });
  service.route("POST", "/auth/installation-token", [this](const FakeRequest& request) {
    const json asked = json::parse(request.body, nullptr, false);
    return answer([&asked](FakeGithub& gh) {
      if (gh.installation_status != 200) return json_reply(gh.installation_status, {{"error", "refused"}});
      // A copy, so that adding `repo` leaves the model as the test set it.
      json reply = gh.installation;
      // The const `operator[]` needs an existing key, hence the checks first; a body without
      // `repo` gets null back.
      reply["repo"] = gh.installation_repo ? *gh.installation_repo
                                           : (asked.is_object() && asked.contains("repo") ? asked["repo"] : json());
      return json_reply(200, reply);
    });
  });

  web.route("POST", "/login/device/code", [this](const FakeRequest&) {
    return answer([](FakeGithub& gh) { return json_reply(200, gh.device_code); });
  });
  web.route("POST", "/login/oauth/access_token", [this](const FakeRequest&) {
    return answer([](FakeGithub& gh) {
      if (gh.device_tokens.empty()) return json_reply(200, {{"error", "authorization_pending"}});
      // Each queued reply serves one poll: with two queued, the third poll is told to wait.
      json next = std::move(gh.device_tokens.front());
      gh.device_tokens.pop_front();
      return json_reply(200, next);
    });
  });
}

std::string GithubFakes::service_url() const { return "https://" + std::string(service_host); }

quorvane_lib::platform::http::ClientOptions GithubFakes::client_options() const {
  return quorvane_test::client_options({&rest, &web, &service});
}

std::shared_ptr<quorvane_lib::state::Native> GithubFakes::native(const std::filesystem::path& data_dir) const {
  quorvane_lib::state::NativeOptions options;
  // The options are captured by value, so the factory can still be called after this function has
  // returned.
  options.make_client = [options = client_options()] { return quorvane_lib::platform::http::build_client(options); };
  auto made = quorvane_lib::state::Native::create(data_dir, std::move(options));
  if (!made) throw std::runtime_error(made.error());
  const json settings = {{"githubServiceUrl", service_url()}};
  // The JSON stands between single quotes unescaped, so no setting added here may contain one.
  exec_sql(**made, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" + settings.dump() + "')");
  return *made;
}

// `edit` runs with the lock held. It must not call `change` again or wait for a reply from a fake,
// since that handler would need the same lock.
void GithubFakes::change(const std::function<void(FakeGithub&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(model_);
}

FakeReply GithubFakes::answer(const std::function<FakeReply(FakeGithub&)>& reply) {
  std::lock_guard lock(mutex_);
  return reply(model_);
}

std::size_t GithubFakes::count(const HttpsFake& fake, std::string_view method, std::string_view path) const {
  const auto requests = fake.requests();
  return static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [&](const FakeRequest& r) { return r.method == method && r.path == path; }));
}

// The prefix "/user/installations" counts the list itself and the repositories below it; with a
// trailing slash it counts only the latter.
std::size_t GithubFakes::count_prefix(const HttpsFake& fake, std::string_view method, std::string_view prefix) const {
  const auto requests = fake.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path.starts_with(prefix);
  }));
}

json GithubFakes::repository(const std::string& full_name, std::uint64_t id, bool push) {
  // "o/a" gives the name "a". Without a slash, `npos + 1` wraps to 0 and the whole text is the
  // name.
  const auto slash = full_name.find('/');
  return {{"id", id},
          {"name", full_name.substr(slash + 1)},
          {"full_name", full_name},
          {"private", false},
          {"description", nullptr},
          {"language", "C++"},
          {"default_branch", "main"},
          {"updated_at", "2026-12-01T10:00:00Z"},
          {"permissions", {{"admin", false}, {"push", push}, {"pull", true}}},
          {"html_url", "https://github.com/" + full_name}};
}

// Members are built in the order of their declaration: the keyring before the store that uses its
// backend, the folder and fakes before the state, and all of them before the dispatcher.
// Reordering the declarations would break this.
GithubWorld::GithubWorld(quorvane_lib::platform::Shell shell)
    : secrets(keyring.backend()), native(github.native(dir / "data")), h(native, std::move(shell), &secrets) {}

// An empty argument skips its write; it does not remove a value stored by an earlier call.
void GithubWorld::sign_in(const std::string& access, const std::string& refresh, const std::string& expiry) {
  if (!access.empty()) keyring.put("org.quorvane.desktop", "github", access);
  if (!refresh.empty()) keyring.put("org.quorvane.desktop", "github-refresh", refresh);
  if (!expiry.empty()) {
    exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('github_expiry','" + expiry + "')");
  }
}

std::optional<std::string> GithubWorld::kv(const std::string& key) {
  auto db = native->db.lock();
  if (!db) throw std::runtime_error(db.error());
  auto stmt = (**db).prepare("SELECT value FROM kv WHERE key=?1");
  if (!stmt || !stmt->bind(1, std::string_view(key))) throw std::runtime_error("kv read");
  auto row = stmt->step();
  // A missing row and a failed step both answer none, while a failure to lock, prepare or bind
  // throws.
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

std::optional<std::string> GithubWorld::stored(const std::string& account) const {
  return keyring.get("org.quorvane.desktop", account);
}

}  // namespace quorvane_test
