/*
 * Builds a throwaway Git repository with a HOME of its own, so that commands do not depend on the
 * user's Git settings. The constructor makes the folders and configuration before the first Git
 * command. Commands run under env(): try_git returns the outcome, while git and git_in throw on a
 * non-zero status. app_environment, setting and adopt_environment offer matching surroundings to
 * the library and to the test process itself.
 */
#include "support/git_repo.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "support/native_state.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;

namespace quorvane_test {

namespace {

constexpr const char* git_program = "/usr/bin/git";

}  // namespace

GitRepo::GitRepo(bool init) {
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "home");
  // canonical needs an existing path, hence the folders first; it also resolves links in the
  // temporary path.
  root = fs::canonical(dir / "ws");
  home = fs::canonical(dir / "home");
  // Written before git init, which reads defaultBranch. Commits need the identity, and Git by
  // default refuses file URLs for submodules unless the protocol is allowed.
  global_config("[user]\n\tname = Test Person\n\temail = person@example.test\n[init]\n\tdefaultBranch = main\n"
                "[protocol \"file\"]\n\tallow = always\n");
  if (init) git({"init", "-q"});
}

EnvChanges GitRepo::env() const {
  EnvChanges changes{{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C.UTF-8"}};
  for (const char* name : machine_git_variables) changes[name] = std::nullopt;
  // Git would otherwise also read git/config under that folder, beside the HOME used here.
  changes["XDG_CONFIG_HOME"] = std::nullopt;
  return changes;
}

Finished GitRepo::try_git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{git_program, "-C", root.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env());
}

std::string GitRepo::git_in(const fs::path& where, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{git_program, "-C", where.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = run_process(argv, env());
  if (done.status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("git" + line + " failed: " + done.err);
  }
  return done.out;
}

std::string GitRepo::git(const std::vector<std::string>& args) const { return git_in(root, args); }

void GitRepo::write(const std::string& relative, std::string_view bytes) const {
  const auto path = root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Throws when nothing has changed, because git commit then exits with a non-zero status.
void GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

void GitRepo::set_origin(const std::string& url) const {
  // A missing origin is an expected answer here, so try_git is used. The cases differ because git
  // remote add fails on a name that exists.
  if (try_git({"remote", "get-url", "origin"}).status == 0) {
    git({"remote", "set-url", "origin", url});
  } else {
    git({"remote", "add", "origin", url});
  }
}

fs::path GitRepo::bare_twin(const std::string& name) const {
  const auto path = dir.path() / name;
  // The twin holds what was committed by now; later commits in root do not reach it by themselves.
  git_in(dir.path(), {"clone", "-q", "--bare", root.string(), path.string()});
  return path;
}

void GitRepo::global_config(std::string_view lines) const {
  std::ofstream(home / ".gitconfig", std::ios::app) << lines;
}

quorvane_lib::process::Environment GitRepo::app_environment() const {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
}

quorvane_lib::git::RunSetting GitRepo::setting() const {
  quorvane_lib::git::RunSetting setting;
  setting.app = app_environment();
  // No system path files: PATH stays as given.
  setting.etc = dir.path() / "no-etc";
  return setting;
}

// Changes the whole process and restores nothing. setenv is not safe beside threads that read the
// environment, so call this before starting them.
void GitRepo::adopt_environment() const {
  for (const auto& [name, value] : env()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// The native state's data folder lies inside repo.dir, so repo must be built first.
GitWorkspace::GitWorkspace(bool init) : repo(init), native(fresh_native(repo.dir / "data")) {
  if (!quorvane_lib::workspace::set_workspace(*native, repo.root))
    throw std::runtime_error("cannot open the workspace");
}

}  // namespace quorvane_test
