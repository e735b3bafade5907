/*
 * Runs one Git tool, chosen by its name, in the current workspace. The operation function fixes
 * the root, has the guard read the configuration once, and hands the resulting setting to every
 * run that follows. Diff and status find out for themselves whether there is a repository and
 * answer normally when there is none; the other tools are reached only after that check has
 * passed. Failures travel as texts in the expected result, and the first one ends the operation.
 */
#include "git/operation.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "git/repository.hpp"
#include "workspace/paths.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

using Answer = std::expected<nlohmann::json, std::string>;

using base::fail;

// Anything but an object has no members here, so arguments of the wrong shape read as missing. The
// pointer leads into the given object and is valid only as long as that lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing: a name of 5 gets the same answer as no name.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A successful answer, used by diff and status; the other tools return the same text as an error.
nlohmann::json not_repository_answer() {
  nlohmann::json answer = nlohmann::json::object();
  answer["repository"] = false;
  answer["stdout"] = not_repository_text;
  return answer;
}

asio::awaitable<Answer> create_branch(const fs::path& root, const nlohmann::json& args, const RunSetting& setting) {
  const auto* name = text_member(args, "name");
  if (!name) co_return fail("Missing branch name");
  if (!feature_branch(*name)) co_return fail("Use a valid quorvane/ feature branch name.");
  // With -c Git refuses a name that already exists, so no existing branch is moved.
  auto task = git(root, {"switch", "-c", *name}, setting);
  co_return co_await std::move(task);
}

asio::awaitable<Answer> switch_branch(const fs::path& root, const nlohmann::json& args, const RunSetting& setting) {
  const auto* name = text_member(args, "name");
  if (!name) co_return fail("Missing branch");
  if (!feature_branch(*name)) co_return fail("Switch only to quorvane/ feature branches.");
  // Unlike checkout, switch takes no file paths, so a name that matches a file cannot restore that
  // file.
  auto task = git(root, {"switch", *name}, setting);
  co_return co_await std::move(task);
}

// Every argument is checked, and the bot's identity fetched, before the first run that writes, so
// a refusal up to there leaves the index as it was.
asio::awaitable<Answer> commit(state::Native& native, const fs::path& root, const nlohmann::json& args,
                               const BotAccess& bot_access, const RunSetting& setting) {
  auto first_query = query(root, {"branch", "--show-current"}, setting);
  QV_CO_TRY(branch, co_await std::move(first_query));
  if (!feature_branch(*branch)) co_return fail("Create a quorvane/ feature branch before committing AI edits.");

  const auto* message = text_member(args, "message");
  if (!message) co_return fail("Missing commit message");
  // The limit counts bytes, not characters.
  if (message->size() > max_commit_message) co_return fail("Commit message too long");
  // exec would end the argument at the NUL and commit another message.
  if (message->find('\0') != std::string::npos) co_return fail(commit_nul_text);

  const auto* paths = member(args, "paths");
  if (!paths || !paths->is_array()) co_return fail("List the exact files to commit");
  if (paths->empty()) co_return fail("No files selected");
  // The add comes first because a commit by path does not take untracked files. The paths given to
  // the commit then limit it to them: other staged changes stay out of it. "--" keeps a path that
  // starts with a dash from being read as an option.
  std::vector<std::string> staging{"add", "--"};
  std::vector<std::string> committing{"commit", "-m", *message, "--"};
  for (const auto& element : *paths) {
    if (!element.is_string()) co_return fail("Invalid path");
    const auto& path = element.get_ref<const std::string&>();
    QV_CO_TRY_VOID(commit_path(root, path));
    staging.push_back(path);
    committing.push_back(path);
  }

  const auto* as_bot = member(args, "asBot");
  // Only a true boolean selects the bot; the string "true" commits as the user.
  if (as_bot && as_bot->is_boolean() && as_bot->get<bool>()) {
    auto context_run = push_context(native, setting);
    QV_CO_TRY(context, co_await std::move(context_run));
    if (!bot_access) co_return fail(connect_github_text);
    auto access_run = bot_access(native, context->remote);
    QV_CO_TRY(bot, co_await std::move(access_run));
    // The commit needs only the name and the email, so the token is dropped at once.
    bot->token.clear();
    // These are options of git itself and must stand before the subcommand: -c user.name=… -c
    // user.email=… commit -m ….
    committing.insert(committing.begin(), {"-c", "user.name=" + bot->name, "-c", "user.email=" + bot->email});
  }

  // The workspace and the branch may have changed while the runs above were awaited. Both are
  // compared again just before anything is written.
  QV_CO_TRY(now_root, native.workspace());
  if (*now_root != root) co_return fail("Workspace changed before the commit. Review the files again.");
  auto second_query = query(root, {"branch", "--show-current"}, setting);
  QV_CO_TRY(now_branch, co_await std::move(second_query));
  if (*now_branch != *branch) co_return fail("Branch changed before the commit. Review it again.");

  auto stage_run = git(root, std::move(staging), setting);
  // A failed add returns here, and no commit is tried.
  QV_CO_TRY_VOID(co_await std::move(stage_run));
  auto commit_run = git(root, std::move(committing), setting);
  co_return co_await std::move(commit_run);
}

// The diff against HEAD, or none before the first commit. The check and
// the diff only read, so they go at once.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> diff_against_head(fs::path root,
                                                                                          RunSetting setting) {
  using namespace asio::experimental::awaitable_operators;
  auto head_run = output(root, {"rev-parse", "--verify", "--quiet", "HEAD"}, nullptr, setting);
  // The root and the setting are moved away here, so the HEAD check must be built first.
  auto against_head = readable_diff(std::move(root), false, true, std::move(setting));
  auto both = co_await (std::move(against_head) && std::move(head_run));
  QV_CO_TRY(head, std::move(std::get<1>(both)));
  // Looked at before the diff's own result: without a commit, the diff against HEAD fails too, and
  // that error must not be reported.
  if (!head->succeeded()) co_return std::nullopt;
  QV_CO_TRY(text, std::move(std::get<0>(both)));
  co_return std::move(*text);
}

}  // namespace

std::expected<void, std::string> commit_path(const fs::path& root, std::string_view path) {
  QV_TRY(resolved, workspace::safe_path(root, path));
  std::error_code ec;
  // A path where nothing exists is no folder, so this check lets a deleted file through. A folder
  // would bring in every change below it instead of the exact files.
  if (fs::is_directory(*resolved, ec)) return fail(commit_folder_text);
  return {};
}

asio::awaitable<Answer> diff(state::Native& native, fs::path root, RunSetting setting) {
  (void)native;
  auto head_run = in_repository(root, setting, diff_against_head(root, setting));
  QV_CO_TRY(found, co_await std::move(head_run));
  // Two optionals are nested here: the outer one is empty outside a repository, the inner one when
  // there is no commit yet.
  if (!*found) co_return not_repository_answer();
  std::string text;
  if (auto& against_head = **found) {
    text = std::move(*against_head);
  } else {
    // No commit yet: what is staged, then what is not.
    auto staged_run = readable_diff(root, true, false, setting);
    QV_CO_TRY(staged, co_await std::move(staged_run));
    auto unstaged_run = readable_diff(root, false, false, setting);
    QV_CO_TRY(unstaged, co_await std::move(unstaged_run));
    // A file staged and then edited again appears in both parts.
    text = std::move(*staged) + std::move(*unstaged);
  }
  nlohmann::json answer = nlohmann::json::object();
  // A diff that failed has already returned its error, so an answer built here is a success.
  answer["exitCode"] = 0;
  answer["repository"] = true;
  answer["stdout"] = std::move(text);
  co_return answer;
}

asio::awaitable<Answer> operation(state::Native& native, std::string_view tool, const nlohmann::json& args,
                                  const BotAccess& bot_access, RunSetting setting) {
  QV_CO_TRY(root, native.workspace());
  // One read of the repository's configuration for all the runs below.
  auto guarding = with_guard(*root, std::move(setting));
  QV_CO_TRY(ready, co_await std::move(guarding));
  // From here on, the setting holds the guard's result; a run started with the earlier one would
  // lack it.
  setting = std::move(*ready);
  if (tool == "git_diff") {
    auto task = diff(native, *root, std::move(setting));
    co_return co_await std::move(task);
  }
  if (tool == "git_status") {
    // The state detects the repository itself.
    auto task = git_repository_state(native, std::move(setting));
    QV_CO_TRY(state, co_await std::move(task));
    if ((*state)["repository"].get<bool>()) co_return std::move(*state);
    // Git data moved outside since the guard read is no missing repository.
    auto message = (*state)["message"].get<std::string>();
    // Any other message is a real failure and must not be softened into the "no repository"
    // answer.
    if (message != not_repository_text) co_return std::unexpected(std::move(message));
    co_return not_repository_answer();
  }
  auto detection = is_repository(*root, setting);
  QV_CO_TRY(repository, co_await std::move(detection));
  // The tools below act on a repository, so here its absence is an error.
  if (!*repository) co_return fail(not_repository_text);
  if (tool == "git_push") {
    auto task = push(native, *root, args, bot_access, std::move(setting));
    co_return co_await std::move(task);
  }
  if (tool == "git_branch") {
    auto task = create_branch(*root, args, setting);
    co_return co_await std::move(task);
  }
  if (tool == "git_checkout") {
    auto task = switch_branch(*root, args, setting);
    co_return co_await std::move(task);
  }
  if (tool == "git_commit") {
    auto task = commit(native, *root, args, bot_access, setting);
    co_return co_await std::move(task);
  }
  // Reached only inside a repository: elsewhere an unknown name gets the missing-repository text
  // first.
  co_return fail(unknown_operation_text);
}

}  // namespace quorvane_lib::git
