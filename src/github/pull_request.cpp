#include "github/pull_request.hpp"

#include "base/try.hpp"
#include "git/push.hpp"
#include "github/api.hpp"
#include "github/repositories.hpp"
#include "github/token.hpp"

namespace quorvane_lib::github {

using nlohmann::json;

namespace {

using base::fail;

}  // namespace

std::string pr_rejected_text(std::uint16_t status) {
  return "GitHub rejected the pull request: HTTP " + std::to_string(status) + ". Push the feature branch first.";
}

bool pr_allowed(const json& record, std::string_view head, std::string_view base) {
  if (!git::feature_branch(head) || head == base) return false;
  if (!record.is_object()) return false;
  const auto permissions = record.find("permissions");
  if (permissions == record.end() || !permissions->is_object()) return false;
  const auto push = permissions->find("push");
  return push != permissions->end() && push->is_boolean() && push->get<bool>();
}

bool pr_described(std::string_view title, std::string_view body) {
  return !title.empty() && title.size() <= pr_title_max && body.size() <= pr_body_max;
}

json pr_request_body(const PullRequest& request) {
  return json{{"base", request.base},
              {"body", request.body},
              {"draft", true},
              {"head", request.head},
              {"title", request.title}};
}

json pr_reply(const json& reply) {
  const auto copied = [&](const char* key) -> json {
    if (!reply.is_object()) return nullptr;
    const auto found = reply.find(key);
    return found != reply.end() ? *found : json();
  };
  return json{{"html_url", copied("html_url")}, {"number", copied("number")}};
}

// GCC 12 takes this coroutine's frame, allocated by the awaitable's own
// operator new and freed by its matching delete, for a mismatched pair (a
// false report of its coroutine lowering, as in the cloud commit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<json, std::string>> create_pull_request(state::Native& native,
                                                                      credentials::SecretStore& secrets,
                                                                      const platform::Shell& shell,
                                                                      PullRequest request) {
  auto checking = authorized(native, secrets, request.repo);
  QV_CO_TRY(record, co_await std::move(checking));
  if (!pr_allowed(*record, request.head, request.base)) co_return fail(pr_not_allowed_text);
  if (!pr_described(request.title, request.body)) co_return fail(pr_invalid_text);

  platform::MessageRequest ask;
  ask.title = std::string(pr_confirm_title);
  ask.message = std::string(pr_confirm_message);
  // The shell shows the dialog on its main thread and resumes this task
  // with the answer: no pool thread waits on the user.
  const bool yes = co_await platform::ask(shell, std::move(ask));
  if (!yes) co_return fail(pr_cancelled_text);

  auto asking = token(native, secrets);
  QV_CO_TRY(user_token, co_await std::move(asking));
  auto post = rest_request("/repos/" + request.repo + "/pulls", "POST");
  platform::http::set_json(post, pr_request_body(request));
  post.bearer = std::move(*user_token);
  // A request sent again on a fresh connection could open a second pull
  // request; one attempt is all there is.
  post.fresh_connection = true;
  auto sending =
      request_json(native, std::move(post),
                   {.unreachable = pr_request_failed_text, .status = pr_rejected_text, .not_json = {}}, rest_body_cap);
  QV_CO_TRY(reply, co_await std::move(sending));
  co_return pr_reply(*reply);
}
#pragma GCC diagnostic pop

}  // namespace quorvane_lib::github
