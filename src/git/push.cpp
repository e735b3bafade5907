#include "git/push.hpp"

#include <algorithm>
#include <array>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/credentials.hpp"
#include "git/host.hpp"
#include "git/repository.hpp"
#include "state/sql.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool repository_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_equals(const nlohmann::json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The origin's push destinations as its configuration writes them: its push
// addresses, or else its addresses. Git's own answer for the origin
// (`remote get-url`) comes with the URL rewrites applied, and a rewrite
// compared with itself is no rewrite.
std::expected<std::vector<std::string>, std::string> origin_as_written(const std::vector<ConfigEntry>& entries) {
  // As `config --get-all` lists them, from every scope in Git's order: the
  // push addresses when the key is set at all, empty values left out.
  for (const std::string_view key : {"remote.origin.pushurl", "remote.origin.url"}) {
    bool set = false;
    std::vector<std::string> values;
    for (const auto& entry : entries) {
      if (entry.key != key) continue;
      set = true;
      auto value = base::utf8::lossy(entry.value.value_or(""));
      if (!value.empty()) values.push_back(std::move(value));
    }
    if (set) return values;
  }
  return std::unexpected(std::string(no_origin_text));
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> written_origin(const fs::path& root,
                                                                                     const RunSetting& setting) {
  auto listing_run = configuration(root, setting);
  auto entries = co_await std::move(listing_run);
  if (!entries) co_return std::unexpected(std::string(no_origin_text));
  co_return origin_as_written(*entries);
}

// Whether the configuration changes where a push to `remote` goes in a way
// `ls-remote --get-url` does not show: a pushInsteadOf rule that applies to
// it, or a remote named by the address itself (Git takes a push to an
// address as one to the remote of that name, with its url and pushurl).
bool push_rewritten(const std::vector<ConfigEntry>& entries, std::string_view remote) {
  const std::string own = "remote." + std::string(remote) + ".";
  return std::ranges::any_of(entries, [&](const ConfigEntry& entry) {
    // An empty prefix, too, is one every address starts with.
    if (entry.key.starts_with("url.") && entry.key.ends_with(".pushinsteadof"))
      return remote.starts_with(entry.value.value_or(""));
    return entry.key == own + "url" || entry.key == own + "pushurl";
  });
}

// What the push checks of the configuration before it asks for a token and
// again just before Git gets it: the destination is not rewritten, and the
// repository's own configuration changes nothing of the connection.
asio::awaitable<std::expected<void, std::string>> check_destination(const fs::path& root, std::string_view remote,
                                                                    const RunSetting& setting) {
  auto resolve_run = query(root, {"ls-remote", "--get-url", std::string(remote)}, setting);
  QV_CO_TRY(resolved, co_await std::move(resolve_run));
  if (*resolved != remote) co_return std::unexpected(std::string(rewritten_text));
  auto listing_run = configuration(root, setting);
  QV_CO_TRY(entries, co_await std::move(listing_run));
  if (push_rewritten(*entries, remote)) co_return std::unexpected(std::string(rewritten_text));
  if (const auto key = repository_transport_setting(*entries)) co_return std::unexpected(transport_setting_text(*key));
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool feature_branch(std::string_view name) {
  if (name.size() > max_branch_bytes || !name.starts_with(branch_prefix) || name.size() == branch_prefix.size()) {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.ends_with('/')) return false;
  return std::ranges::all_of(name, [](char c) { return ascii_alnum(c) || c == '-' || c == '/' || c == '_'; });
}

std::optional<std::string> github_remote(std::string_view url) {
  const std::string host(github_web_host);
  const std::array<std::string, 3> prefixes{"https://" + host + "/", "git@" + host + ":", "ssh://git@" + host + "/"};
  const auto prefix = std::ranges::find_if(prefixes, [&](const std::string& p) { return url.starts_with(p); });
  if (prefix == prefixes.end()) return std::nullopt;
  auto rest = url.substr(prefix->size());
  if (rest.size() >= 4 && rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = rest.substr(0, slash);
  const auto name = rest.substr(slash + 1);
  if (!repository_name_part(owner) || !repository_name_part(name)) return std::nullopt;
  return "https://" + host + "/" + std::string(owner) + "/" + std::string(name) + ".git";
}

std::string grant_key(const fs::path& root) { return std::string(grant_prefix) + root.string(); }

asio::awaitable<std::expected<PushContext, std::string>> push_context(state::Native& native, RunSetting setting) {
  QV_CO_TRY(root, native.workspace());
  // One read of the repository's configuration for all of the context's runs.
  auto guarding = with_guard(*root, std::move(setting));
  QV_CO_TRY(ready, co_await std::move(guarding));
  setting = std::move(*ready);
  auto detection = is_repository(*root, setting);
  QV_CO_TRY(repository, co_await std::move(detection));
  if (!*repository) co_return std::unexpected(std::string(not_repository_text));
  auto context_run = push_context_at(std::move(*root), std::nullopt, std::move(setting));
  co_return co_await std::move(context_run);
}

asio::awaitable<std::expected<PushContext, std::string>> push_context_at(fs::path root,
                                                                         std::optional<std::string> branch,
                                                                         RunSetting setting) {
  auto written_run = written_origin(root, setting);
  QV_CO_TRY(lines, co_await std::move(written_run));
  if (lines->size() != 1) co_return std::unexpected(std::string(several_destinations_text));
  auto remote = github_remote(lines->front());
  if (!remote) co_return std::unexpected(std::string(unusable_origin_text));
  if (!branch) {
    auto branch_run = query(root, {"branch", "--show-current"}, std::move(setting));
    QV_CO_TRY(current, co_await std::move(branch_run));
    branch = std::move(*current);
  }
  co_return PushContext{std::move(*remote), std::move(*branch)};
}

std::expected<bool, std::string> push_granted(state::Native& native, std::string_view remote) {
  // The database lock before the workspace root, the system's order.
  QV_TRY(db, native.db.lock());
  QV_TRY(root, native.workspace());
  auto statement = (**db).prepare(state::sql::select_kv);
  if (!statement || !statement->bind(1, grant_key(*root))) return false;
  const auto row = statement->step();
  if (!row || !*row) return false;
  const auto value = statement->column_text(0);
  return value && *value == remote;
}

asio::awaitable<std::expected<PushContext, std::string>> validate_push(state::Native& native,
                                                                       const nlohmann::json& prepared,
                                                                       RunSetting setting) {
  auto context_run = push_context(native, std::move(setting));
  QV_CO_TRY(context, co_await std::move(context_run));
  if (!feature_branch(context->branch) || !text_equals(member(prepared, "remote"), context->remote) ||
      !text_equals(member(prepared, "branch"), context->branch)) {
    co_return std::unexpected(std::string(push_changed_text));
  }
  const auto* automatic = member(prepared, "automatic");
  if (automatic && automatic->is_boolean() && automatic->get<bool>()) {
    QV_CO_TRY(granted, push_granted(native, context->remote));
    if (!*granted) co_return std::unexpected(std::string(grant_revoked_text));
  }
  co_return std::move(*context);
}

base::SecretString push_credential(const base::SecretString& token) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain = "x-access-token:";
  plain.reserve(plain.size() + token.size());
  plain += token.view();
  std::string encoded;
  encoded.reserve((plain.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    const auto byte = [&](std::size_t k) -> unsigned {
      return k < plain.size() ? static_cast<unsigned char>(plain[k]) : 0;
    };
    const unsigned triple = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    const std::size_t present = std::min<std::size_t>(3, plain.size() - i);
    for (std::size_t j = 0; j < 4; ++j) {
      encoded += j <= present ? alphabet[(triple >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  base::wipe(plain);
  return base::SecretString::take(encoded);
}

// GCC 12 takes this coroutine's frame, allocated by the awaitable's own
// operator new and freed by its matching delete, for a mismatched pair (a
// false report of its coroutine lowering, as in the pull request's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<nlohmann::json, std::string>> push(state::Native& native, fs::path root,
                                                                 const nlohmann::json& prepared,
                                                                 const BotAccess& bot_access, RunSetting setting) {
  auto first_check = validate_push(native, prepared, setting);
  QV_CO_TRY(context, co_await std::move(first_check));
  const auto remote = context->remote;

  auto first_destination = check_destination(root, remote, setting);
  QV_CO_TRY_VOID(co_await std::move(first_destination));

  if (!bot_access) co_return std::unexpected(std::string(connect_github_text));
  auto access_run = bot_access(native, remote);
  QV_CO_TRY(bot, co_await std::move(access_run));

  QV_CO_TRY(now_root, native.workspace());
  if (*now_root != root) co_return std::unexpected(std::string(push_workspace_changed_text));
  auto second_check = validate_push(native, prepared, setting);
  QV_CO_TRY(checked, co_await std::move(second_check));
  const auto branch = checked->branch;
  auto second_destination = check_destination(root, checked->remote, setting);
  QV_CO_TRY_VOID(co_await std::move(second_destination));

  const auto credential = push_credential(bot->token);
  bot->token.clear();
  const std::string refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
  auto push_run = output(root, {"push", checked->remote, refspec}, &credential, std::move(setting));
  QV_CO_TRY(pushed, co_await std::move(push_run));
  if (!pushed->succeeded()) co_return std::unexpected(std::string(push_failed_text));
  nlohmann::json answer = nlohmann::json::object();
  answer["branch"] = branch;
  answer["stdout"] = pushed_text;
  co_return answer;
}
#pragma GCC diagnostic pop

asio::awaitable<std::expected<nlohmann::json, std::string>> git_push_permission(
    state::Native& native, bool enabled, std::optional<std::string> expected_remote, const UserToken& user_token,
    RunSetting setting) {
  QV_CO_TRY(root, native.workspace());
  // The key names the root that is compared below, so the grant lands on the
  // workspace the user looked at.
  const auto key = grant_key(*root);
  if (!enabled) {
    QV_CO_TRY(db, native.db.lock());
    QV_CO_TRY(statement, (**db).prepare(state::sql::delete_kv));
    QV_CO_TRY_VOID(statement->bind(1, key));
    QV_CO_TRY_VOID(statement->run());
    co_return nlohmann::json(nullptr);
  }
  auto context_run = push_context(native, std::move(setting));
  QV_CO_TRY(context, co_await std::move(context_run));
  if (!expected_remote || *expected_remote != context->remote) {
    co_return std::unexpected(std::string(destination_changed_text));
  }
  if (!user_token) co_return std::unexpected(std::string(connect_github_text));
  {
    auto token_run = user_token();
    QV_CO_TRY(token, co_await std::move(token_run));
    token->clear();
  }
  QV_CO_TRY(now_root, native.workspace());
  if (*now_root != *root) co_return std::unexpected(std::string(grant_workspace_changed_text));
  QV_CO_TRY(db, native.db.lock());
  QV_CO_TRY(statement, (**db).prepare(state::sql::save_kv));
  QV_CO_TRY_VOID(statement->bind(1, key));
  QV_CO_TRY_VOID(statement->bind(2, context->remote));
  QV_CO_TRY_VOID(statement->run());
  co_return nlohmann::json(nullptr);
}

}  // namespace quorvane_lib::git
