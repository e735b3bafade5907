#pragma once
// The one runner of Git in the workspace: `git` started directly with fixed
// leading options that a repository's or user's configuration cannot undo
// (no hooks, no file-system monitor, no external diff, no colour), no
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_string.hpp"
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

// The options in front of every Git command line, in this order.
inline constexpr std::string_view leading_options[] = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                                       "-c", "diff.external=",           "-c", "color.ui=false"};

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
  // Per output stream: beyond it the run is ended and fails.
  std::size_t collect = std::size_t{32} << 20;
};

// Where a run's environment comes from; tests pass their own.
struct RunSetting {
  std::optional<process::Environment> app;  // none: the application's environment, read now
  std::filesystem::path etc = "/etc";
  RunLimits limits;
};

// The child's environment for a run in `root` (see the header comment).
// `credentials` is the push's base64 text, inserted unchanged.
process::Environment run_environment(const process::Environment& app, const std::filesystem::path& etc,
                                     const std::filesystem::path& root, bool pinned,
                                     const base::SecretString* credentials);

// The whole command line after the program name.
std::vector<std::string> command_line(const std::vector<std::string>& args);

// Why a run failed, beside its text, for a caller that must tell a time-out
// from the rest.
struct RunFailure {
  enum class Kind { start, timed_out, too_much_output, wait } kind;
  std::string text;
};

// A pinned run as `output`, failing with the kind of failure beside its text.
asio::awaitable<std::expected<RunOutput, RunFailure>> attempt(std::filesystem::path root, std::vector<std::string> args,
                                                              RunSetting setting = {});

// Runs Git in `root` and answers its exit status and both outputs; a
// non-zero exit is no error here. Fails with the operating system's text
// when Git cannot be started, "Git command timed out" past the time limit
// (the process group is then killed and reaped), or the over-the-cap text.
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
// characters}.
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
