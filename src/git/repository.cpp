#include "git/repository.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "git/push.hpp"
#include "workspace/paths.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

std::vector<std::string> diff_base(bool cached, bool head) {
  std::vector<std::string> args{"diff",         "--no-ext-diff",     "--no-textconv",
                                "--no-renames", "--submodule=short", std::string(no_submodule_work_tree)};
  if (cached) args.emplace_back("--cached");
  if (head) args.emplace_back("HEAD");
  return args;
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<std::string> nul_separated(std::string_view bytes) {
  std::vector<std::string> pieces;
  const auto text = base::utf8::lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto piece = rest.substr(0, end);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pieces;
}

asio::awaitable<std::expected<bool, std::string>> is_repository(fs::path root, RunSetting setting) {
  const std::vector<std::string> args{"rev-parse", "--is-inside-work-tree"};
  auto pinned = output(root, args, nullptr, setting);
  QV_CO_TRY(first, co_await std::move(pinned));
  if (!first->succeeded()) {
    const auto err = base::utf8::lossy(first->err);
    if (base::ascii::lower(err).find("not a git repository") != std::string::npos) co_return false;
    co_return std::unexpected(failure(err));
  }
  if (trimmed(base::utf8::lossy(first->out)) != "true") co_return false;
  auto unpinned = run(nullptr, std::move(root), args, false, std::move(setting));
  QV_CO_TRY(second, co_await std::move(unpinned));
  QV_CO_TRY_VOID(decoded(*second));
  co_return true;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> changed_files(fs::path root, RunSetting setting) {
  const std::vector<std::vector<std::string>> lists{
      {"ls-files", "--modified", "--deleted", "--others", "--exclude-standard", "-z"},
      {"diff", "--cached", "--name-only", "-z"}};
  std::set<std::string> paths;
  for (const auto& args : lists) {
    auto task = output(root, args, nullptr, setting);
    QV_CO_TRY(ran, co_await std::move(task));
    if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
    for (auto& piece : nul_separated(ran->out)) {
      auto resolved = workspace::safe_path(root, piece);
      if (!resolved || names_directory(*resolved)) continue;
      paths.insert(std::move(piece));
    }
  }
  std::vector<std::string> first;
  first.reserve(std::min(paths.size(), max_changed_files));
  for (auto& path : paths) {
    if (first.size() == max_changed_files) break;
    first.push_back(path);
  }
  co_return first;
}

std::vector<std::string> diff_paths(const std::vector<std::string>& accepted, const std::vector<std::string>& refused) {
  // A folder entry that holds a refused file would hand that file to Git.
  const auto holds_refused = [&](const std::string& path) {
    return std::ranges::any_of(refused, [&](const std::string& q) {
      return q.size() > path.size() && q.starts_with(path) && q[path.size()] == '/';
    });
  };
  std::vector<std::string> selected;
  std::size_t bytes = 0;
  for (const auto& path : accepted) {
    if (holds_refused(path)) continue;
    if (selected.size() == max_diff_paths || bytes + path.size() > max_diff_path_bytes) break;
    bytes += path.size();
    selected.push_back(path);
  }
  return selected;
}

asio::awaitable<std::expected<std::string, std::string>> readable_diff(fs::path root, bool cached, bool head,
                                                                       RunSetting setting) {
  auto list_args = diff_base(cached, head);
  list_args.insert(list_args.end(), {"--name-only", "-z", "--"});
  auto listing = output(root, list_args, nullptr, setting);
  QV_CO_TRY(ran, co_await std::move(listing));
  if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  for (auto& piece : nul_separated(ran->out)) {
    (workspace::safe_path(root, piece) ? accepted : refused).push_back(std::move(piece));
  }
  const auto selected = diff_paths(accepted, refused);
  if (selected.empty()) co_return std::string();
  auto text_args = diff_base(cached, head);
  text_args.emplace_back("--");
  text_args.insert(text_args.end(), selected.begin(), selected.end());
  auto diffing = git(std::move(root), std::move(text_args), std::move(setting));
  QV_CO_TRY(answer, co_await std::move(diffing));
  co_return (*answer)["stdout"].get<std::string>();
}

asio::awaitable<std::expected<nlohmann::json, std::string>> git_repository_state(state::Native& native,
                                                                                 RunSetting setting) {
  QV_CO_TRY(root, native.workspace());
  nlohmann::json state = nlohmann::json::object();
  state["autoPush"] = false;
  auto guarding = guarded(*root, std::move(setting));
  auto ready = co_await std::move(guarding);
  if (!ready) {
    if (!ready.error().outside) co_return std::unexpected(std::move(ready.error().text));
    state["message"] = std::move(ready.error().text);
    state["repository"] = false;
    co_return state;
  }
  setting = std::move(*ready);
  auto detection = is_repository(*root, setting);
  QV_CO_TRY(repository, co_await std::move(detection));
  if (!*repository) {
    state["message"] = not_repository_text;
    state["repository"] = false;
    co_return state;
  }
  auto status_run = git(*root, {"status", "--short", "--branch", std::string(no_submodule_work_tree)}, setting);
  QV_CO_TRY(status, co_await std::move(status_run));
  auto listing = changed_files(*root, setting);
  QV_CO_TRY(files, co_await std::move(listing));
  state["files"] = std::move(*files);
  state["repository"] = true;
  state["status"] = (*status)["stdout"];
  state["stdout"] = (*status)["stdout"];
  auto context_run = push_context(native, setting);
  auto context = co_await std::move(context_run);
  if (!context) {
    state["canPush"] = false;
    state["message"] = std::move(context.error());
    co_return state;
  }
  QV_CO_TRY(granted, push_granted(native, context->remote));
  state["autoPush"] = *granted;
  state["branch"] = context->branch;
  state["canPush"] = feature_branch(context->branch);
  state["remote"] = context->remote;
  co_return state;
}

}  // namespace quorvane_lib::git
