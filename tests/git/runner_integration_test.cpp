// The Git runner against real repositories: the leading options and the
// environment a hostile configuration or an inherited variable cannot undo,
// the time limit and the output cap, and the failure text.

#include "git/runner.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/git_repo.hpp"
#include "support/hostile_git.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using quorvane_test::GitRepo;
using quorvane_test::run_task;

namespace {

using quorvane_test::script;

std::map<std::string, std::string> environment_of(const std::string& printed) {
  std::map<std::string, std::string> vars;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line, '\0');) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// The environment Git gives an alias's shell: the runner's own, plus what
// Git itself sets for the run.
std::map<std::string, std::string> child_environment(const GitRepo& repo, git::RunSetting setting, bool pinned,
                                                     const quorvane_lib::base::SecretString* credentials = nullptr) {
  auto ran = run_task(
      git::run(credentials, repo.root, {"-c", "alias.printenv=!env -0", "printenv"}, pinned, std::move(setting)));
  if (!ran || !ran->succeeded()) throw std::runtime_error(ran ? ran->err : ran.error());
  return environment_of(ran->out);
}

}  // namespace

TEST(GitRunner, LeadingOptionsOverrideAHostileRepositoryConfiguration) {
  GitRepo repo;
  const auto marker = repo.dir / "ran";
  fs::create_directories(repo.dir / "hooks");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction"}) {
    script(repo.dir / "hooks" / hook, "echo " + std::string(hook) + " >> " + marker.string() + "; exit 1");
  }
  // The default hooks folder too: an empty hooks path would still find it.
  script(repo.root / ".git" / "hooks" / "pre-commit", "echo default >> " + marker.string() + "; exit 1");
  script(repo.dir / "tool", "echo tool >> " + marker.string());
  repo.write("a.txt", "one\n");
  repo.git({"add", "a.txt"});
  repo.git({"config", "core.hooksPath", (repo.dir / "hooks").string()});
  repo.git({"config", "core.fsmonitor", (repo.dir / "tool").string()});
  repo.git({"config", "diff.external", (repo.dir / "tool").string()});
  repo.git({"config", "color.ui", "always"});

  const auto setting = repo.setting();
  auto committed = run_task(git::git(repo.root, {"commit", "-m", "first", "--", "a.txt"}, setting));
  ASSERT_TRUE(committed) << committed.error();
  auto branched = run_task(git::git(repo.root, {"switch", "-c", "quorvane/x"}, setting));
  ASSERT_TRUE(branched) << branched.error();
  repo.write("a.txt", "two\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--short", "--branch"}, std::vector<std::string>{"diff", "--no-ext-diff"},
        std::vector<std::string>{"log", "--stat", "-1"}}) {
    auto answer = run_task(git::git(repo.root, args, setting));
    ASSERT_TRUE(answer) << args[0] << ": " << answer.error();
    const auto text = (*answer)["stdout"].get<std::string>();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << args[0] << " printed colour: " << text;
  }
  auto diffed = run_task(git::git(repo.root, {"diff", "--no-ext-diff"}, setting));
  EXPECT_NE((*diffed)["stdout"].get<std::string>().find("+two"), std::string::npos);
  // The empty external diff replaces the repository's tool: a diff that
  // allows external tools fails rather than running it (every diff of the
  // program passes --no-ext-diff).
  auto external = run_task(git::git(repo.root, {"diff"}, setting));
  EXPECT_FALSE(external);
  EXPECT_FALSE(fs::exists(marker)) << quorvane_test::run_process({"/bin/cat", marker.string()}, {}).out;
  EXPECT_EQ(repo.git({"-c", "core.fsmonitor=false", "log", "--format=%s"}), "first\n");
}

TEST(GitRunner, EnvironmentOfPinnedUnpinnedAndCredentialRuns) {
  GitRepo repo;
  GitRepo other;
  auto setting = repo.setting();
  auto& app = *setting.app;
  // Inherited from the application: each would point Git elsewhere or change
  // the language of the texts that are read.
  app.set("GIT_DIR", (other.root / ".git").string());
  app.set("GIT_WORK_TREE", other.root.string());
  app.set("GIT_INDEX_FILE", (other.root / ".git" / "index").string());
  app.set("GIT_OBJECT_DIRECTORY", (other.root / ".git" / "objects").string());
  app.set("GIT_COMMON_DIR", (other.root / ".git").string());
  app.set("GIT_NAMESPACE", "elsewhere");
  app.set("LANGUAGE", "de");
  app.set("LC_ALL", "de_DE.UTF-8");
  app.set("GIT_TERMINAL_PROMPT", "1");

  const auto pinned = child_environment(repo, setting, true);
  const auto unpinned = child_environment(repo, setting, false);
  for (const auto* vars : {&pinned, &unpinned}) {
    EXPECT_EQ(vars->at("GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(vars->at("GIT_LITERAL_PATHSPECS"), "1");
    EXPECT_EQ(vars->at("LC_ALL"), "C.UTF-8");
    EXPECT_FALSE(vars->contains("LANGUAGE"));
    for (const char* name : {"GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"}) {
      EXPECT_FALSE(vars->contains(name)) << name;
    }
    EXPECT_FALSE(vars->contains("GIT_CONFIG_COUNT"));
    EXPECT_EQ(vars->at("HOME"), repo.home.string());
  }
  // Git itself tells an alias where the repository is; pinned, that is the
  // workspace's own, not the inherited one.
  EXPECT_EQ(pinned.at("GIT_DIR"), (repo.root / ".git").string());
  EXPECT_EQ(pinned.at("GIT_WORK_TREE"), repo.root.string());
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
    const auto it = unpinned.find(name);
    EXPECT_TRUE(it == unpinned.end() || it->second.find(other.root.string()) == std::string::npos) << name;
  }

  // Unpinned, Git finds the workspace's repository from its folder.
  auto found = run_task(git::query(repo.root, {"rev-parse", "--absolute-git-dir"}, setting));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (repo.root / ".git").string());
  auto unpinned_found = run_task(git::run(nullptr, repo.root, {"rev-parse", "--absolute-git-dir"}, false, setting));
  ASSERT_TRUE(unpinned_found);
  EXPECT_EQ(unpinned_found->out, (repo.root / ".git").string() + "\n");
  // An inherited index would have listed the other repository's files.
  other.write("theirs.txt", "x");
  other.commit_all("theirs");
  auto listed = run_task(git::query(repo.root, {"ls-files"}, setting));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, "");

  // The user's own askpass program would be asked too, with the token in
  // its environment, when GitHub refuses it.
  app.set("GIT_ASKPASS", (repo.dir / "askpass").string());
  const quorvane_lib::base::SecretString credentials("eC1hY2Nlc3MtdG9rZW46dA==");
  const auto pushing = child_environment(repo, setting, true, &credentials);
  EXPECT_EQ(pushing.at("GIT_CONFIG_COUNT"), "4");
  EXPECT_EQ(pushing.at("GIT_CONFIG_KEY_0"), "http.https://github.com/.extraheader");
  EXPECT_EQ(pushing.at("GIT_CONFIG_VALUE_0"), "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dA==");
  EXPECT_EQ(pushing.at("GIT_CONFIG_KEY_1"), "http.followRedirects");
  EXPECT_EQ(pushing.at("GIT_CONFIG_VALUE_1"), "false");
  EXPECT_EQ(pushing.at("GIT_CONFIG_KEY_2"), "credential.helper");
  EXPECT_EQ(pushing.at("GIT_CONFIG_VALUE_2"), "");
  EXPECT_EQ(pushing.at("GIT_CONFIG_KEY_3"), "core.askPass");
  EXPECT_EQ(pushing.at("GIT_CONFIG_VALUE_3"), "");
  EXPECT_FALSE(pushing.contains("GIT_ASKPASS"));
}

TEST(GitRunner, SubfolderOfARepositoryIsNotOneWhenPinned) {
  GitRepo repo;
  fs::create_directories(repo.root / "sub");
  const auto sub = repo.root / "sub";
  auto pinned = run_task(git::query(sub, {"rev-parse", "--is-inside-work-tree"}, repo.setting()));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error(), git::not_repository_text);
  auto unpinned = run_task(git::run(nullptr, sub, {"rev-parse", "--show-toplevel"}, false, repo.setting()));
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->out, repo.root.string() + "\n");
}

TEST(GitRunner, PathArgumentsAreLiteral) {
  GitRepo repo;
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  repo.commit_all("two files");
  auto star = run_task(git::query(repo.root, {"ls-files", "--", "*"}, repo.setting()));
  ASSERT_TRUE(star) << star.error();
  EXPECT_EQ(*star, "");
  repo.write("*", "a file named star");
  repo.git({"add", "--", "*"});  // the test's own Git: a pattern, adds the lot
  auto literal = run_task(git::query(repo.root, {"ls-files", "--cached", "--", "*"}, repo.setting()));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "*");
}

TEST(GitRunner, ToolOutputIsRedactedAndCutToCharacters) {
  GitRepo repo;
  std::string big = "token ghp_EXAMPLE0token0AAAAAA\n";
  for (std::size_t i = big.size(); i < 250'000; ++i) big += "\xc3\xa9";  // é: two bytes, one character
  repo.write("big.txt", big);
  repo.commit_all("big");
  auto shown = run_task(git::git(repo.root, {"show", "HEAD:big.txt"}, repo.setting()));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->dump().substr(0, 24), R"({"exitCode":0,"stdout":")");
  const auto text = (*shown)["stdout"].get<std::string>();
  const std::string head = "token [REDACTED]\n";
  ASSERT_TRUE(text.starts_with(head));
  EXPECT_EQ(text.size(), head.size() + (200'000 - head.size()) * 2);
}

TEST(GitRunner, CollectedOutputIsCapped) {
  GitRepo repo;
  repo.write("big.txt", std::string(100'000, 'x'));
  repo.commit_all("big");
  auto setting = repo.setting();
  setting.limits.collect = 10'000;
  auto shown = run_task(git::output(repo.root, {"show", "HEAD:big.txt"}, nullptr, setting));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), git::too_much_output_text);
}

TEST(GitRunner, ARunPastItsLimitIsKilledWithItsGroupAndReaped) {
  GitRepo repo;
  const auto pid_file = repo.dir / "sleeper";
  auto setting = repo.setting();
  // The shell must have started before the limit ends the run, to show that
  // it goes with it; on a busy machine Git may not get there within a short
  // limit, and the run is tried again with a longer one.
  pid_t sleeper = 0;
  for (auto limit = std::chrono::seconds(3); sleeper == 0 && limit <= std::chrono::seconds(48); limit *= 2) {
    fs::remove(pid_file);
    setting.limits.timeout = limit;
    auto hung = run_task(git::run(nullptr, repo.root,
                                  {"-c", "alias.hang=!echo $$ > " + pid_file.string() + "; exec sleep 60", "hang"},
                                  true, setting));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), git::timed_out_text);
    std::ifstream in(pid_file);
    in >> sleeper;
  }
  ASSERT_GT(sleeper, 0);
  // The shell Git started was in the run's group; it is gone (not merely
  // orphaned), and Git itself was reaped.
  // SIGKILL is delivered at once but the process takes a moment to go: a
  // bounded wait for the kernel, not a timing check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!quorvane_test::has_ended(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(quorvane_test::has_ended(sleeper));
  EXPECT_TRUE(quorvane_test::live_children(getpid()).empty());
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

TEST(GitRunner, GitThatCannotStartAnswersTheSystemText) {
  GitRepo repo;
  // The working folder is gone: the start fails.
  auto ran = run_task(git::run(nullptr, repo.dir / "gone", {"status"}, true, repo.setting()));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "No such file or directory (os error 2)");
}

TEST(GitRunner, FailureText) {
  const std::string long_line(1'000, 'e');
  const struct {
    const char* name;
    std::string err;
    std::string expected;
  } cases[] = {
      {"usage line skipped", "usage: git frob\nfatal: bad thing\n", "fatal: bad thing"},
      {"only usage", "usage: git frob\n  \n", std::string(git::no_detail_text)},
      {"empty", "", std::string(git::no_detail_text)},
      {"indented usage is a line", "  usage: x\n", "  usage: x"},
      {"carriage return removed", "\r\n error: one\r\nerror: two\r\n", " error: one"},
      {"token redacted", "fatal: ghp_EXAMPLE0token0AAAAAA refused\n", "fatal: [REDACTED] refused"},
      {"first 400 characters", long_line + "\n", std::string(400, 'e')},
      {"not a repository in capitals", "FATAL: NOT A GIT REPOSITORY (or any parent)",
       std::string(git::not_repository_text)},
  };
  for (const auto& c : cases) EXPECT_EQ(git::failure(c.err), c.expected) << c.name;
}

TEST(GitRunner, QueryAnswersTheFailureTextOfARealRun) {
  GitRepo repo;
  auto failed = run_task(git::query(repo.root, {"switch", "no-such-branch"}, repo.setting()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "fatal: invalid reference: no-such-branch");
}
