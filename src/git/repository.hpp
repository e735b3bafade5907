#pragma once
// The read side of Git: whether the workspace is a repository the program
// may work in, the changed files it is willing to show and commit, the
// readable diff, and the repository state the source control panel and the
// agent's git_status see. Nothing here changes the repository.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "git/runner.hpp"
#include "state/native.hpp"

namespace quorvane_lib::git {

inline constexpr std::size_t max_changed_files = 2000;
inline constexpr std::size_t max_diff_paths = 2000;
inline constexpr std::size_t max_diff_path_bytes = 200'000;

// Status and diff compare a submodule by its commit only: looking into its
// work tree runs Git there, under the submodule's own configuration (its
// filters, its signing), which the guard of this repository does not see.
// On the command line it wins over every submodule's own ignore setting.
inline constexpr std::string_view no_submodule_work_tree = "--ignore-submodules=dirty";

// True only when `root` holds its own repository: Git pinned to
// `root/.git` says it is inside a work tree, and Git left to find the
// repository itself agrees.
asio::awaitable<std::expected<bool, std::string>> is_repository(std::filesystem::path root, RunSetting setting = {});

// What `work` answers once the detection says `root` is a repository, none
// when it is not. `work` may only read: where the guard has found a
// repository it runs beside the detection, which still decides first, and
// its answer is dropped unless the detection says yes.
template <class T>
asio::awaitable<std::expected<std::optional<T>, std::string>> in_repository(
    std::filesystem::path root, RunSetting setting, asio::awaitable<std::expected<T, std::string>> work) {
  using namespace asio::experimental::awaitable_operators;
  const bool beside = guards_repository(setting, root);
  auto detection = is_repository(std::move(root), std::move(setting));
  if (!beside) {
    QV_CO_TRY(repository, co_await std::move(detection));
    if (!*repository) co_return std::nullopt;
    QV_CO_TRY(done, co_await std::move(work));
    co_return std::move(*done);
  }
  // The work, much the longer, starts first.
  auto both = co_await (std::move(work) && std::move(detection));
  QV_CO_TRY(repository, std::move(std::get<1>(both)));
  if (!*repository) co_return std::nullopt;
  QV_CO_TRY(done, std::move(std::get<0>(both)));
  co_return std::move(*done);
}

// The changed and staged paths the path rules accept (no folders), without
// duplicates, the first 2000 in byte order.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> changed_files(std::filesystem::path root,
                                                                                    RunSetting setting = {});

// The paths handed to one diff: of the accepted ones (in Git's order), none
// that holds a refused path, at most 2000, and only the leading run whose
// bytes add up to at most 200,000.
std::vector<std::string> diff_paths(const std::vector<std::string>& accepted, const std::vector<std::string>& refused);

// The diff of the working tree or index (cached) against the index or HEAD
// (head), limited to the paths the path rules accept; redacted, at most
// 200,000 characters.
asio::awaitable<std::expected<std::string, std::string>> readable_diff(std::filesystem::path root, bool cached,
                                                                       bool head, RunSetting setting = {});

// The short status text (`status --short --branch`, redacted, at most
// 200,000 characters) and the changed files, from one scan of the work tree.
struct StatusAndFiles {
  std::string status;
  std::vector<std::string> files;
  // The current branch as `branch --show-current` prints it (empty on a
  // detached head), when the scan said.
  std::optional<std::string> branch;
};
asio::awaitable<std::expected<StatusAndFiles, std::string>> status_and_files(std::filesystem::path root,
                                                                             RunSetting setting = {});

// What `status --porcelain=v2 --branch` (without -z) says, paths as printed.
struct StatusScan {
  struct Branch {
    bool initial = false;
    bool detached = false;
    std::string head;
    std::optional<std::string> upstream;
    std::optional<std::string> ahead_behind;  // "+1 -0"; none when the upstream is gone
  };
  struct Entry {
    std::string code;  // the short format's two letters; empty for untracked
    std::string path;
    std::optional<std::string> source;  // a rename's or copy's old path
    bool untracked = false;
    bool unmerged = false;
  };
  Branch branch;
  std::vector<Entry> entries;
};
// None for a text of another form.
std::optional<StatusScan> read_status(std::string_view porcelain);
// The text `status --short --branch` prints for the same scan; `untracked`
// false leaves out the untracked entries.
std::string short_status(const StatusScan& scan, bool untracked);
// A path Git printed in C quotes, as bytes; any other text unchanged.
std::string c_unquoted(std::string_view text);

// The sections of `diff --raw -z -p` output, one per changed path in Git's
// order: the path as bytes and its patch text. None when the output is not
// of that form.
struct DiffPart {
  std::string path;
  std::string_view text;
};
std::optional<std::vector<DiffPart>> diff_parts(std::string_view output);

// The GitState of the current workspace. A workspace whose Git data lives
// outside it answers {"autoPush": false, "message": outside_text,
// "repository": false}.
asio::awaitable<std::expected<nlohmann::json, std::string>> git_repository_state(state::Native& native,
                                                                                 RunSetting setting = {});

// The NUL-separated, non-empty pieces of Git's output, decoded.
std::vector<std::string> nul_separated(std::string_view bytes);

}  // namespace quorvane_lib::git
