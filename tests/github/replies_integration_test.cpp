// What GitHub, its web host and the GitHub service send back, however
// hostile, as each GitHub command reads it through the dispatcher: a reply
// nested far deeper than any real one, a member of the wrong type, a body
// that never ends or is larger than the program reads.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "github/api.hpp"
#include "github/device.hpp"
#include "github/pull_request.hpp"
#include "github/service.hpp"
#include "github/token.hpp"
#include "platform/http.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

using nlohmann::json;
using quorvane_test::FakeChunk;
using quorvane_test::FakeGithub;
using quorvane_test::FakeReply;
using quorvane_test::GithubFakes;
using quorvane_test::HttpsFake;
namespace github = quorvane_lib::github;
namespace platform = quorvane_lib::platform;

namespace {

// `depth` arrays inside one another.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

FakeReply json_text(std::string body) { return FakeReply::text(200, std::move(body), "application/json"); }

platform::Shell yes_to_everything() {
  platform::Shell shell;
  shell.ask = [](platform::MessageRequest, std::function<void(bool)> done) { done(true); };
  return shell;
}

std::string decode_error(const std::string& url) { return "error decoding response body for url (" + url + ")"; }

// One command and the reply that carries the hostile member.
struct Command {
  const char* name;
  json args;
  HttpsFake GithubFakes::*host;
  const char* method;
  const char* path;
  // The reply's text around the hostile value.
  std::function<std::string(const std::string& value)> reply;
  // The answer to a reply nested too deep.
  std::string too_deep;
};

const json pull_request = {
    {"repo", "octo/app"}, {"title", "Add it"}, {"body", "Tests pass"}, {"head", "quorvane/it"}, {"base", "main"}};

const std::vector<Command> commands = {
    {"github_profile", json::object(), &GithubFakes::rest, "GET", "/user",
     [](const std::string& v) { return R"({"id":4242,"login":"octo","name":)" + v + "}"; },
     decode_error("https://api.github.com/user")},
    {"github_repositories", json::object(), &GithubFakes::rest, "GET", "/user/installations/7/repositories",
     [](const std::string& v) {
       return R"({"repositories":[{"full_name":"octo/app","id":1,"permissions":{"push":true},"description":)" + v +
              "}]}";
     },
     decode_error("https://api.github.com/user/installations/7/repositories?per_page=100&page=1")},
    {"github_items",
     {{"repo", "octo/app"}, {"kind", "issues"}},
     &GithubFakes::rest,
     "GET",
     "/repos/octo/app/issues",
     [](const std::string& v) { return R"([{"number":1,"title":"Bug","body":)" + v + "}]"; },
     decode_error("https://api.github.com/repos/octo/app/issues?state=open&per_page=100")},
    {"github_create_pr", pull_request, &GithubFakes::rest, "POST", "/repos/octo/app/pulls",
     [](const std::string& v) { return R"({"number":12,"html_url":)" + v + "}"; },
     decode_error("https://api.github.com/repos/octo/app/pulls")},
    {"github_service_config", json::object(), &GithubFakes::service, "GET", "/config",
     [](const std::string& v) {
       return R"({"clientId":"Iv1.fake0client","botName":"quorvane-fake","extra":)" + v + "}";
     },
     decode_error("https://quorvane-service.test/config")},
    {"github_device_start", json::object(), &GithubFakes::web, "POST", "/login/device/code",
     [](const std::string& v) { return R"({"device_code":"dc","user_code":"WDJB-MJHT","interval":5,"x":)" + v + "}"; },
     decode_error("https://github.com/login/device/code")},
};

class GithubReplies : public ::testing::Test {
 protected:
  quorvane_test::GithubWorld w{yes_to_everything()};

  void SetUp() override {
    w.sign_in();
    w.github.change([](FakeGithub& gh) { gh.installations = {{7, {GithubFakes::repository("octo/app", 1)}}}; });
    quorvane_test::exec_sql(
        *w.native,
        "INSERT OR REPLACE INTO kv(key,value) VALUES('settings','" +
            json{{"githubServiceUrl", w.github.service_url()}, {"githubClientId", "Iv1.fake0client"}}.dump() + "')");
  }

  void answer(const Command& c, FakeReply reply) { (w.github.*c.host).route(c.method, c.path, std::move(reply)); }
};

}  // namespace

// A member nested 100,000 deep once killed the program (20,000 deep held
// the answer for more than a minute): every command answers an error, at
// once, and the process lives on to answer the next call.
TEST_F(GithubReplies, AReplyNestedFarTooDeepIsAnErrorAnswer) {
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    for (const std::size_t depth : {20'000, 100'000}) {
      answer(c, json_text(c.reply(nested(depth))));
      const auto got = w.h.wait(w.h.send(c.name, c.args), std::chrono::seconds(60));
      ASSERT_FALSE(got) << got->dump().substr(0, 200);
      EXPECT_EQ(got.error(), c.too_deep) << depth;
    }
    // As deep as the program takes is still a reply.
    answer(c, json_text(c.reply(nested(400))));
    const auto taken = w.h.call(c.name, c.args);
    EXPECT_TRUE(taken || taken.error() != c.too_deep) << taken.error();
  }

  // The device flow's poll and the token's renewal read their replies the same way.
  ASSERT_TRUE(w.h.call("github_device_start"));
  {
    auto slot = w.native->device.lock();
    (***slot)["nextPoll"] = 0;
  }
  w.github.web.route("POST", "/login/oauth/access_token",
                     json_text(R"({"access_token":"ghu_x","scope":)" + nested(100'000) + "}"));
  EXPECT_EQ(w.h.call("github_device_poll").error(), decode_error("https://github.com/login/oauth/access_token"));
  EXPECT_EQ(w.stored("github"), "ghu_user0token");

  w.sign_in("ghu_user0token", "ghr_user0refresh", std::to_string(quorvane_lib::base::now() + 1'000));
  w.github.service.route("POST", "/auth/refresh",
                         json_text(R"({"access_token":"ghu_y","scope":)" + nested(100'000) + "}"));
  EXPECT_EQ(w.h.call("github_profile").error(), decode_error("https://quorvane-service.test/auth/refresh"));
  EXPECT_EQ(w.stored("github"), "ghu_user0token");
}

// The display name the page shows is a text or none: a member of another
// type is not passed on.
TEST_F(GithubReplies, ANameThatIsNoTextIsNoName) {
  for (const std::string& odd : {nested(3), std::string(R"({"text":"Octo"})"), std::string("7"), std::string("true")}) {
    SCOPED_TRACE(odd);
    w.github.rest.route("GET", "/user", json_text(R"({"id":4242,"login":"octo","name":)" + odd + "}"));
    EXPECT_EQ(*w.h.call("github_profile"), (json{{"id", 4242}, {"login", "octo"}, {"name", nullptr}}));
  }
  w.github.rest.route("GET", "/user", json_text(R"({"id":4242,"login":"octo","name":"Octo Cat"})"));
  EXPECT_EQ(w.h.call("github_profile")->at("name"), "Octo Cat");
}

// A body larger than the program reads, or one that stops coming until the
// client's time-out, answers the sentence of the area for a reply that did
// not arrive, never the transport's own text.
TEST_F(GithubReplies, AnOversizedOrStalledBodyAnswersTheAreasSentence) {
  // The client's time-out, shortened for the stalled bodies.
  auto options = w.github.client_options();
  options.default_timeout = std::chrono::seconds(5);
  w.native->client = *platform::http::build_client(options);

  const auto stalled = [](std::string head) {
    FakeReply reply = FakeReply::text(200, std::move(head), "application/json");
    reply.framing = quorvane_test::FakeFraming::chunked;
    reply.body.push_back(FakeChunk{"}", std::chrono::seconds(30)});
    return reply;
  };
  const auto broken_off = [](std::string head) {
    FakeReply reply = FakeReply::text(200, std::move(head), "application/json");
    reply.cut = quorvane_test::FakeCut::close_in_body;
    return reply;
  };
  const auto oversized = [](std::string head, std::size_t bytes) {
    FakeReply reply = FakeReply::text(200, std::move(head), "application/json");
    reply.body.push_back(FakeChunk{std::string(1 << 16, ' '), {}, bytes / (1 << 16) + 1});
    reply.body.push_back(FakeChunk{"}"});
    return reply;
  };
  struct Case {
    const char* name;
    const Command& command;
    FakeReply reply;
    std::string_view answer;
  };
  const auto& profile = commands[0];
  const auto& items = commands[2];
  const auto& pr = commands[3];
  const auto& config = commands[4];
  const auto& device = commands[5];
  const Case cases[] = {
      {"a stalled profile", profile, stalled(R"({"id":4242,"login":"octo")"), github::unreachable_text},
      {"a pull request broken off", pr, broken_off(R"({"number":12)"), github::pr_request_failed_text},
      {"a stalled configuration", config, stalled(R"({"clientId":"Iv1.x")"), github::service_unreachable_text},
      {"a stalled device code", device, stalled(R"({"device_code":"dc")"), github::start_failed_text},
      {"an issue list past the cap", items, oversized("[{\"number\":1", github::rest_body_cap),
       github::unreachable_text},
      {"a device code past the cap", device, oversized(R"({"device_code":"dc")", github::service_body_cap),
       github::start_failed_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.command, c.reply);
    const auto got = w.h.wait(w.h.send(c.command.name, c.command.args), std::chrono::seconds(60));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.answer);
  }
}
