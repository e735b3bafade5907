#pragma once
// Real Git repositories for tests, in a temporary folder: a workspace
// repository with its own HOME (a global configuration of the test's own,
// never the machine's), commits, an origin, a bare twin to push to. Git runs
// through `run_process`; a failing setup step throws.
//
//   quorvane_test::GitRepo repo;          // repo.root is initialised, on "main"
//   repo.write("a.txt", "one\n");
//   repo.commit_all("first");
//   repo.git({"switch", "-c", "quorvane/x"});
//   repo.setting()                        // the runner's environment for it

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "git/runner.hpp"
#include "state/native.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorvane_test {

// Variables of the machine's environment that would point Git elsewhere, or
// name a certificate authority that wins over a fake host's in the
// configuration; a test's Git, and the window's, run with them removed.
inline constexpr const char* machine_git_variables[] = {
    "GIT_DIR",        "GIT_WORK_TREE",     "GIT_INDEX_FILE",    "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
    "GIT_NAMESPACE",  "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT",     "GIT_CONFIG_PARAMETERS",
    "GIT_SSL_CAINFO", "GIT_SSL_CAPATH",    "GIT_SSL_NO_VERIFY"};

class GitRepo {
 public:
  // `init` false leaves the workspace folder without a repository.
  explicit GitRepo(bool init = true);

  TempDir dir;
  std::filesystem::path root;  // canonical workspace folder
  std::filesystem::path home;  // HOME of every Git run here (holds .gitconfig)

  // Git in `root` (or `where`) with the test's HOME; throws unless it exits 0
  // and answers its standard output.
  std::string git(const std::vector<std::string>& args) const;
  std::string git_in(const std::filesystem::path& where, const std::vector<std::string>& args) const;
  // The same without the check.
  Finished try_git(const std::vector<std::string>& args) const;

  void write(const std::string& relative, std::string_view bytes) const;
  void commit_all(const std::string& message) const;
  void set_origin(const std::string& url) const;
  // A bare repository in the temporary folder, holding what `root` holds.
  std::filesystem::path bare_twin(const std::string& name = "twin.git") const;
  // Appends lines to the global configuration.
  void global_config(std::string_view lines) const;

  // The environment Git runs from in the product code under test: PATH of
  // the system folders, the test's HOME, nothing of the machine's Git.
  quorvane_lib::process::Environment app_environment() const;
  quorvane_lib::git::RunSetting setting() const;
  // Makes this process's own environment the one above (for code reached
  // through the dispatcher, which reads the application's environment).
  void adopt_environment() const;

  EnvChanges env() const;
};

// A repository opened as the workspace of a fresh state.
struct GitWorkspace {
  explicit GitWorkspace(bool init = true);
  GitRepo repo;
  std::shared_ptr<quorvane_lib::state::Native> native;
};

// Runs one task to its end on a runtime of its own.
template <class T>
T run_task(asio::awaitable<T> task) {
  quorvane_lib::base::Runtime runtime{2, 1};
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

}  // namespace quorvane_test
