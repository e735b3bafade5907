/*
 * Lists the repositories the signed-in user reaches through app installations, and uses that list
 * as the permission check for other work. repositories() pages through the installations and the
 * repositories of each, reduces every element to a fixed record and has sorted_unique order them.
 * authorized() fetches this list anew on each call and looks for an exact name, and github_items
 * builds its request path only after that match. github_profile stands apart and reads just the
 * account.
 */
#include "github/repositories.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "github/api.hpp"

namespace quorvane_lib::github {

using nlohmann::json;

namespace {

using base::fail;

// Compares ASCII ranges directly: std::isalnum depends on the locale and is undefined for negative
// char values.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Needs at least one letter or digit, so an empty part, "." and ".." fail while "my.repo" passes.
bool valid_part(std::string_view part) {
  bool letter_or_digit = false;
  for (const char c : part) {
    if (alnum(c)) {
      letter_or_digit = true;
    } else if (c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return letter_or_digit;
}

// The array under `key`, or none.
const json* array_at(const json& reply, std::string_view key) {
  // The pointer leads into `reply` and is valid only as long as that value lives unchanged.
  if (!reply.is_object()) return nullptr;
  const auto found = reply.find(key);
  return found != reply.end() && found->is_array() ? &*found : nullptr;
}

// The key must exist, since reading a missing one from a const object is undefined;
// repository_record sets it even when the value is null. The view borrows the record's text.
std::string_view full_name_of(const json& record) {
  const auto& name = record["full_name"];
  return name.is_string() ? std::string_view(name.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

// Exactly one slash is allowed: "a" and "a/b/c" both fail. A leading dot is refused for the owner
// only, so "octo/.github" passes, but a name of ".git" fails in any letter case.
bool valid_repo(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  if (owner.starts_with('.')) return false;
  if (base::ascii::equals_ignoring_case(name, ".git")) return false;
  return valid_part(owner) && valid_part(name);
}

std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers apart, so a value built from a signed 5
  // arrives here and not above. Fractions such as 1.0 match neither branch.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Every listed key is set, with null for an absent one, so later code can index a record without
// checking for the key.
json repository_record(const json& element, std::uint64_t installation_id) {
  json record = json::object();
  for (const char* key : {"default_branch", "description", "full_name", "id", "language", "name", "permissions",
                          "private", "updated_at"}) {
    const auto found = element.is_object() ? element.find(key) : element.end();
    record[key] = element.is_object() && found != element.end() ? *found : json();
  }
  record["installation_id"] = installation_id;
  return record;
}

json sorted_unique(json records) {
  std::vector<json> all;
  all.reserve(records.size());
  for (auto& record : records) all.push_back(std::move(record));
  // Sorting by name brings entries of one repository together, as the loop below compares only
  // with the last record kept. The sort is stable: if installations 1 and 2 both list it, the
  // record from 1, listed first, stays.
  std::stable_sort(all.begin(), all.end(),
                   [](const json& a, const json& b) { return full_name_of(a) < full_name_of(b); });
  json out = json::array();
  for (auto& record : all) {
    if (!out.empty() && out.back()["id"] == record["id"]) continue;
    out.push_back(std::move(record));
  }
  return out;
}

// `repo` goes into the path unescaped, so it has to be checked beforehand, as github_items does
// through authorized().
std::optional<std::string> view_path(std::string_view repo, std::string_view kind) {
  const std::string root = "/repos/" + std::string(repo);
  if (kind == "issues") return root + "/issues?state=open&per_page=100";
  if (kind == "pulls") return root + "/pulls?state=open&per_page=100";
  if (kind == "checks") return root + "/actions/runs?per_page=30";
  return std::nullopt;
}

asio::awaitable<std::expected<json, std::string>> repositories(state::Native& native,
                                                               credentials::SecretStore& secrets) {
  json listed = json::array();
  for (std::uint32_t page = 1; page <= installation_pages; ++page) {
    auto asking = api(native, secrets, "/user/installations?per_page=100&page=" + std::to_string(page));
    QV_CO_TRY(reply, co_await std::move(asking));
    const json* installations = array_at(*reply, "installations");
    if (!installations) co_return fail(invalid_installations_text);
    for (const auto& installation : *installations) {
      const auto id =
          installation.is_object() && installation.contains("id") ? non_negative(installation["id"]) : std::nullopt;
      // The id is part of the next path, so one unusable id fails the whole listing.
      if (!id) co_return fail(installation_id_text);
      for (std::uint32_t repo_page = 1; repo_page <= repository_pages; ++repo_page) {
        auto listing = api(native, secrets,
                           "/user/installations/" + std::to_string(*id) +
                               "/repositories?per_page=100&page=" + std::to_string(repo_page));
        QV_CO_TRY(repos, co_await std::move(listing));
        const json* elements = array_at(*repos, "repositories");
        if (!elements) co_return fail(invalid_repository_list_text);
        for (const auto& element : *elements) listed.push_back(repository_record(element, *id));
        // A short page is the last: 250 repositories take three requests (100, 100, 50), and
        // exactly 200 also take three, the last one empty. The page limit ends the loop in any
        // case.
        if (elements->size() < 100) break;
      }
    }
    if (installations->size() < 100) break;
  }
  co_return sorted_unique(std::move(listed));
}

asio::awaitable<std::expected<json, std::string>> authorized(state::Native& native, credentials::SecretStore& secrets,
                                                             std::string repo) {
  // A malformed name is refused before any request is sent.
  if (!valid_repo(repo)) co_return fail(invalid_repo_text);
  auto listing = repositories(native, secrets);
  QV_CO_TRY(all, co_await std::move(listing));
  for (auto& record : *all) {
    const auto& name = record["full_name"];
    // The match is case-sensitive, so "Octo/App" does not find "octo/app". Moving the record out
    // is fine because the list is dropped on return.
    if (name.is_string() && name.get_ref<const std::string&>() == repo) co_return std::move(record);
  }
  co_return fail(not_authorized_text);
}

asio::awaitable<std::expected<json, std::string>> github_items(state::Native& native, credentials::SecretStore& secrets,
                                                               std::string repo, std::string kind) {
  // `repo` is copied here, as the path below still needs it.
  auto checking = authorized(native, secrets, repo);
  QV_CO_TRY_VOID(co_await std::move(checking));
  const auto path = view_path(repo, kind);
  if (!path) co_return fail(unknown_view_text);
  auto reading = api(native, secrets, *path);
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<json, std::string>> github_profile(state::Native& native,
                                                                 credentials::SecretStore& secrets) {
  auto reading = api(native, secrets, "/user");
  QV_CO_TRY(user, co_await std::move(reading));
  if (!user->is_object()) co_return fail(account_id_text);
  const auto id = user->contains("id") ? non_negative((*user)["id"]) : std::nullopt;
  if (!id) co_return fail(account_id_text);
  const auto login = user->find("login");
  if (login == user->end() || !login->is_string()) co_return fail(username_text);
  // The display name is a text or none; anything else GitHub sends there
  // is no name the page could show.
  const auto name = user->find("name");
  const bool named = name != user->end() && name->is_string();
  // The id is returned as GitHub sent it; the converted number above serves only as a check.
  co_return json{{"id", (*user)["id"]}, {"login", *login}, {"name", named ? *name : json()}};
}

}  // namespace quorvane_lib::github
