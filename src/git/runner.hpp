#pragma once
// The one runner of Git in the workspace: `git` started directly with fixed
// leading options that a repository's or user's configuration cannot undo
// (no hooks, no file-system monitor, no external diff, no colour, no run
// inside a submodule), the overrides that keep every program the
// repository's own configuration names from running (git/guard.hpp), no
// terminal prompt, literal path arguments, a locale whose texts the callers
// can read, optionally pinned to the workspace's own repository and carrying
// HTTP credentials for the push, under a time limit. The layers on top turn
// its output into the raw result, a one-line answer or an agent tool's
// result, and Git's standard error into a short, redacted failure text.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_string.hpp"
#include "git/guard.hpp"
#include "process/environment.hpp"
#include "process/spawn.hpp"

namespace quorvane_lib::git {

inline constexpr std::string_view not_repository_text =
    "This folder is not a Git repository. Open or clone a repository to use source control. You can still edit files "
    "here.";
inline constexpr std::string_view timed_out_text = "Git command timed out";
inline constexpr std::string_view no_detail_text = "Git could not complete this operation.";
inline constexpr std::string_view too_much_output_text = "Git printed more output than the program reads (32 MiB).";

inline constexpr std::size_t max_tool_output = 200'000;  // characters of a tool's stdout
inline constexpr std::size_t max_failure = 400;          // characters of a failure text

inline constexpr std::size_t max_shown_error = std::size_t{1} << 20;  // bytes of standard error a tool's run keeps

// Variables that point Git at another repository, index or object store;
// none is passed on from the application's environment.
inline constexpr std::string_view repository_variables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"};

struct RunOutput {
  process::ExitStatus status;
  std::string out;  // bytes
  std::string err;  // bytes

  bool succeeded() const noexcept { return status.code == 0; }
};

struct RunLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Per output stream of a raw run: beyond it the run is ended and fails.
  // The `git` layer reads on to the end and keeps only what it answers.
  std::size_t collect = std::size_t{32} << 20;
};

// What every run in one workspace carries so that the repository's own
// configuration starts no program and Git stays in the workspace's own
// repository (git/guard.hpp).
struct RepositoryGuard {
  std::filesystem::path root;
  bool repository = false;  // false: no repository configuration was read
  Overrides overrides;
  std::vector<ConfigEntry> entries;  // the configuration as its runs see it
};

// Why the runs in a workspace are refused before Git starts.
struct Refusal {
  bool outside = false;  // the workspace's Git data lives outside it
  std::string text;
};

// Where a run's environment comes from; tests pass their own.
struct RunSetting {
  std::optional<process::Environment> app;  // none: the application's environment, read now
  std::filesystem::path etc = "/etc";
  RunLimits limits;
  // Read once per operation (`guarded`); a run in another root, or without
  // one, reads its own.
  std::shared_ptr<const RepositoryGuard> guard;
  // The run reads an empty index instead of the repository's: for a
  // listing the index cannot change, where reading a large one is most of
  // the run.
  bool empty_index = false;
};

// The child's environment for a run in `root` (see the header comment).
// `credentials` is the push's base64 text, added by `set_credentials`.
process::Environment run_environment(const process::Environment& app, const std::filesystem::path& etc,
                                     const std::filesystem::path& root, bool pinned,
                                     const base::SecretString* credentials);

// The options in front of every Git command line, in the table's order.
std::vector<std::string> leading_options();

// The whole command line after the program name: the leading options, the
// repository's overrides (the user's credential helpers only in runs
// without credentials), then `args`.
std::vector<std::string> command_line(const std::vector<std::string>& args, const Overrides& overrides = {},
                                      bool credentialed = false);

// Whether `setting` carries the guard of a repository found in `root`.
bool guards_repository(const RunSetting& setting, const std::filesystem::path& root);

// Reads the workspace's repository configuration (one `git config` run)
// and answers `setting` carrying the guard for `root`, or why no Git may run
// there. A setting that already carries the guard of `root` is answered as it
// is.
asio::awaitable<std::expected<RunSetting, Refusal>> guarded(std::filesystem::path root, RunSetting setting);
// `guarded` for a caller that answers a refusal with its text alone.
asio::awaitable<std::expected<RunSetting, std::string>> with_guard(std::filesystem::path root, RunSetting setting);

// The repository's configuration as its runs see it: what the guard of
// `root` read (read now for a setting without it), or, where there is no
// repository, what one `git config` run reads there.
asio::awaitable<std::expected<std::vector<ConfigEntry>, std::string>> configuration(std::filesystem::path root,
                                                                                    RunSetting setting);

// Why a run failed, beside its text, for a caller that must tell a time-out
// from the rest.
struct RunFailure {
  enum class Kind {
    start,
    timed_out,
    too_much_output,
    wait,
    refused
  } kind;  // refused: by the guard, before Git starts
  std::string text;
};

// A pinned run as `output`, failing with the kind of failure beside its text.
asio::awaitable<std::expected<RunOutput, RunFailure>> attempt(std::filesystem::path root, std::vector<std::string> args,
                                                              RunSetting setting = {});

// Runs Git in `root` and answers its exit status and both outputs; a
// non-zero exit is no error here. Fails with the operating system's text
// when Git cannot be started, "Git command timed out" past the time limit
// (the process group is then killed and reaped), the over-the-cap text, or
// the guard's refusal (git/guard.hpp) before Git starts.
asio::awaitable<std::expected<RunOutput, std::string>> run(const base::SecretString* credentials,
                                                           std::filesystem::path root, std::vector<std::string> args,
                                                           bool pinned, RunSetting setting = {});

// A pinned run.
asio::awaitable<std::expected<RunOutput, std::string>> output(std::filesystem::path root, std::vector<std::string> args,
                                                              const base::SecretString* credentials = nullptr,
                                                              RunSetting setting = {});

// Git's standard output, decoded and trimmed, for short answers (branch
// names, remote addresses, commit ids); not redacted.
asio::awaitable<std::expected<std::string, std::string>> query(std::filesystem::path root,
                                                               std::vector<std::string> args, RunSetting setting = {});

// {"exitCode": 0, "stdout": redacted standard output, at most 200,000
// characters}. Git's output is read to its end whatever its size; only
// what is answered is kept.
asio::awaitable<std::expected<nlohmann::json, std::string>> git(std::filesystem::path root,
                                                                std::vector<std::string> args, RunSetting setting = {});

// The text the user and the model see for Git's standard error.
std::string failure(std::string_view err);

// The decoded standard output of a successful run, or the failure text of
// its standard error.
std::expected<std::string, std::string> decoded(const RunOutput& run);

// The text without surrounding white space.
std::string_view trimmed(std::string_view text);

// The first `limit` characters of UTF-8 text.
std::string first_characters(std::string text, std::size_t limit);

}  // namespace quorvane_lib::git
