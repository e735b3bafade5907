// Cloning through the github_clone command: real Git clones from the web
// host's fake (Git's smart HTTP over the fake's proxy, set in the test HOME's
// global Git configuration), the repository check against the REST host's
// fake, the user's token from the in-memory keyring, the folder picker
// scripted.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "github/clone.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/github_fakes.hpp"
#include "support/native_state.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace github = quorvane_lib::github;
using quorvane_test::FakeReply;

namespace {

// Drives github_clone from the page's call down to real Git processes, and checks the folder, the
// branch, the credentials sent and what is left after a failure. The fixture lists the
// repositories the user may clone at one fake host and serves their Git data from another, so a
// test can have a repository pass the check and still fail in Git. Tests go through clone(), which
// blocks, or start(), which leaves them free to cancel. The helpers above the fixture encode the
// expected authorization and list the processes a running clone has started.
const std::string user_token = "ghu_clone0token0for0tests";
const std::string not_authorized_text = "Repository is not authorized through your GitHub App installation.";

// Takes three bytes at a time as four six-bit indexes and pads what is left over. "a" is 97: its
// top six bits give 24, "Y", and the low two, shifted up by four, give 16, "Q", so the result is
// "YQ=="; "ab" gives "YWI=". Empty text gives an empty string.
std::string base64(std::string_view text) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // The casts go through unsigned char because a plain char above 127 may be negative, and its
    // sign bits would spill over the other two bytes.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A file that cannot be opened reads as empty text. descendants() relies on this for a process
// that ends between the directory listing and the read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The group is kept beside the pid so that the cancel test can still probe the group once the
// process itself is gone.
struct ProcessInfo {
  pid_t pid;
  pid_t group;
};

// Every process below this one, with its process group.
std::vector<ProcessInfo> descendants() {
  std::map<pid_t, std::pair<pid_t, pid_t>> parent_group;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "42 (a b) S 7 42" the text after it gives state S,
    // parent 7 and group 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0, group = 0;
    fields >> state >> parent >> group;
    parent_group[std::stoi(name)] = {parent, group};
  }
  std::vector<ProcessInfo> out;
  std::set<pid_t> below{getpid()};
  // The map is ordered by pid, and a child can have a lower pid than its parent. If 50 is a child
  // of 90 and 90 a child of this process, the first pass adds only 90 and the second adds 50, so
  // passes repeat until one adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pg] : parent_group) {
      if (below.contains(pg.first) && !below.contains(pid)) {
        below.insert(pid);
        out.push_back({pid, pg.second});
        grew = true;
      }
    }
  }
  return out;
}

// Members are built in the order they are declared, and later ones take earlier ones: host needs
// web and repo, native needs github and repo, and the harness needs native and secrets. Moving one
// above what it uses would hand over an object not yet built.
class GithubClone : public ::testing::Test {
 protected:
  quorvane_test::GitRepo repo;
  quorvane_test::HttpsFake web{"github.com"};
  quorvane_test::GitHostFake host{web, repo.dir / "served"};
  // The REST host for the repository check; Git reaches `web` above.
  quorvane_test::GithubFakes github;
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore secrets{keyring.backend()};
  std::shared_ptr<quorvane_lib::state::Native> native = github.native(repo.dir / "data");
  std::mutex picker_mutex;
  // Empty stands for a cancelled picker. A test sets it before the clone that will ask.
  std::optional<fs::path> picked;
  // Counts how often a folder was asked for, so a test can show that a refusal came before the
  // picker.
  int pickers = 0;
  quorvane_test::DispatchHarness h{native, shell(), &secrets};

  quorvane_lib::platform::Shell shell() {
    quorvane_lib::platform::Shell s;
    s.pick_folder = [this](quorvane_lib::platform::FolderRequest request,
                           std::function<void(quorvane_lib::platform::PickResult)> done) {
      EXPECT_TRUE(request.title.empty());
      // The answer is copied under the lock and passed on after it is released, so the callback
      // never runs with the mutex held.
      std::optional<fs::path> answer;
      {
        std::lock_guard lock(picker_mutex);
        ++pickers;
        answer = picked;
      }
      done(answer);
    };
    return s;
  }

  // octo/slow is listed here but gets its route only in the cancel test. octo/other is left out on
  // purpose, as the repository outside the installations.
  void SetUp() override {
    // The repositories of the user's App installations, and the user's token.
    github.change([](quorvane_test::FakeGithub& gh) {
      gh.installations = {{7,
                           {quorvane_test::GithubFakes::repository("octo/demo", 1),
                            quorvane_test::GithubFakes::repository("octo/secret", 2),
                            quorvane_test::GithubFakes::repository("octo/slow", 3)}}};
    });
    keyring.put("org.quorvane.desktop", "github", user_token);
    host.configure(repo);
    repo.adopt_environment();
    repo.write("README.md", "demo\n");
    repo.commit_all("first");
    const auto bare = host.add_repository("octo", "demo");
    repo.git({"push", "-q", bare.string(), "main"});
    // Points the served HEAD at main, so that a clone checks out main whatever default branch name
    // the local Git gives a new bare repository.
    repo.git_in(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
    // A repository the token may not read.
    web.route_prefix("GET", "/octo/secret.git/", [](const quorvane_test::FakeRequest&) {
      auto refused = FakeReply::text(401, "no access");
      // The Basic challenge is what sends Git looking for credentials, which the askpass test
      // depends on.
      refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"GitHub\"");
      return refused;
    });
  }

  // The weak form is needed because the folder need not exist before the first managed clone;
  // links in the part that does exist are still resolved.
  fs::path managed_parent(const std::string& owner = "octo") {
    return fs::weakly_canonical(native->data_dir / "workspaces" / owner);
  }

  // A parent folder that does not exist gives an empty list instead of an exception, so "nothing
  // left" holds whether or not the parent was made.
  std::vector<std::string> managed_entries(const std::string& owner = "octo") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(managed_parent(owner), ec)) out.push_back(entry.path().filename());
    return out;
  }

  // The command as the page sends it; the answer is waited for on a thread
  // of its own, so the test can cancel meanwhile.
  std::future<std::expected<json, std::string>> start(const std::string& id, const std::string& repository,
                                                      bool managed) {
    // The command is sent on the caller's thread, so it is already under way when start() returns;
    // only the wait moves to the new thread.
    const auto call = h.send("github_clone", {{"id", id}, {"repo", repository}, {"managed", managed}});
    return std::async(std::launch::async, [this, call] { return h.wait(call, std::chrono::seconds(120)); });
  }

  std::expected<json, std::string> clone(const std::string& id, const std::string& repository, bool managed) {
    return start(id, repository, managed).get();
  }

  std::string branch(const fs::path& folder) {
    return std::string(quorvane_lib::git::trimmed(repo.git_in(folder, {"branch", "--show-current"})));
  }
};

}  // namespace

TEST_F(GithubClone, ManagedCloneOnATaskBranchWithNoTokenOnDisk) {
  // A template hook that would run at the checkout and at the switch.
  const auto marker = repo.dir / "hook-ran";
  fs::create_directories(repo.dir / "template" / "hooks");
  for (const char* hook : {"post-checkout", "reference-transaction"}) {
    const auto script = repo.dir / "template" / "hooks" / hook;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // Git copies the template's hooks into each repository it creates, so a clone made without
  // precautions would carry and run both.
  repo.global_config("[init]\n\ttemplateDir = " + (repo.dir / "template").string() + "\n");

  const auto answer = clone("c-1", "octo/demo", true);
  ASSERT_TRUE(answer) << answer.error();
  const fs::path folder = answer->get<std::string>();
  EXPECT_EQ(folder.parent_path(), managed_parent());
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("demo-[0-9a-f]{32}"))) << folder;
  EXPECT_TRUE(std::regex_match(branch(folder), std::regex("quorvane/task-[0-9a-f]{32}"))) << branch(folder);
  EXPECT_EQ(read_file(folder / "README.md"), "demo\n");
  EXPECT_FALSE(fs::exists(marker));

  const auto config = read_file(folder / ".git" / "config");
  // Three traces are looked for: the token itself, its encoded form as sent in the header, and the
  // name of the setting that could carry such a header.
  EXPECT_EQ(config.find(user_token), std::string::npos);
  EXPECT_EQ(config.find(base64("x-access-token:" + user_token)), std::string::npos);
  EXPECT_EQ(config.find("extraheader"), std::string::npos);
  EXPECT_EQ(std::string(quorvane_lib::git::trimmed(repo.git_in(folder, {"remote", "get-url", "origin"}))),
            "https://github.com/octo/demo.git");
  // The token went to the web host as Git's basic authorization.
  const auto requests = host.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    // Comparing the whole list also fails a request that carries a second authorization or none.
    EXPECT_EQ(request.authorizations, std::vector<std::string>{"basic " + base64("x-access-token:" + user_token)});
  }
  // The finished clone has given up its entry, so its id and its place are free.
  EXPECT_TRUE((*native->clones.lock())->empty());

  // A second clone of the same repository gets a folder of its own; the
  // first opens once.
  const auto second = clone("c-2", "octo/demo", true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *answer);
  ASSERT_TRUE(h.call("workspace_open_clone", {{"path", *answer}}));
  EXPECT_FALSE(h.call("workspace_open_clone", {{"path", *answer}}));
}

TEST_F(GithubClone, InheritedRepositoryVariablesDoNotReachGit) {
  // The application started from inside another repository's hook.
  setenv("GIT_DIR", (repo.root / ".git").c_str(), 1);
  setenv("GIT_WORK_TREE", repo.root.c_str(), 1);
  setenv("GIT_INDEX_FILE", (repo.root / ".git" / "index").c_str(), 1);
  const auto answer = clone("c-1", "octo/demo", true);
  // Unset before the first assertion, since a failing ASSERT returns at once and would leave the
  // variables to the Git calls of later tests.
  unsetenv("GIT_DIR");
  unsetenv("GIT_WORK_TREE");
  unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path folder = answer->get<std::string>();
  EXPECT_TRUE(fs::is_directory(folder / ".git"));
  EXPECT_TRUE(branch(folder).starts_with("quorvane/task-"));
  // The surrounding repository must neither be switched nor gain a task branch, as would happen if
  // Git had followed the variables.
  EXPECT_EQ(branch(repo.root), "main");
  EXPECT_EQ(repo.git({"branch", "--list", "quorvane/*"}), "");
}

TEST_F(GithubClone, PickedClones) {
  // Cancelled picker: null, nothing made.
  auto cancelled = clone("p-1", "octo/demo", false);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, json(nullptr));

  // Into a chosen folder, on the branch the clone checked out.
  fs::create_directories(repo.dir / "chosen");
  picked = repo.dir / "chosen";
  auto done = clone("p-2", "octo/demo", false);
  ASSERT_TRUE(done) << done.error();
  // Only the chosen folder is resolved; the repository's name is then added as the last part of
  // the path.
  EXPECT_EQ(fs::path(done->get<std::string>()), fs::canonical(repo.dir / "chosen") / "demo");
  EXPECT_EQ(branch(done->get<std::string>()), "main");

  // The chosen folder already holds "demo": refused, the item untouched.
  fs::create_directories(repo.dir / "busy");
  std::ofstream(repo.dir / "busy" / "demo") << "mine";
  picked = repo.dir / "busy";
  EXPECT_EQ(clone("p-3", "octo/demo", false).error(), github::destination_exists_text);
  EXPECT_EQ(read_file(repo.dir / "busy" / "demo"), "mine");

  // A folder whose path is not UTF-8 is refused before Git runs.
  const fs::path odd = repo.dir / "caf\xe9";
  fs::create_directories(odd);
  picked = odd;
  EXPECT_EQ(clone("p-4", "octo/demo", false).error(), github::destination_not_utf8_text);
  EXPECT_TRUE(fs::is_empty(odd));

  // A repository outside the installations is refused before the picker.
  const int shown = pickers;
  EXPECT_EQ(clone("p-5", "octo/other", false).error(), not_authorized_text);
  EXPECT_EQ(pickers, shown);
  // Picked clones, successful or refused, leave nothing in the managed place.
  EXPECT_EQ(managed_entries().size(), 0u);
}

TEST_F(GithubClone, ARefusedRepositoryFailsAndLeavesNothing) {
  // Git asks no program for other credentials, with the token in its
  // environment: neither the one the environment names nor the configured one.
  const auto asked = repo.dir / "askpass-ran";
  const auto askpass = repo.dir / "askpass";
  // Recording the environment means that a failure of the last check prints what the program was
  // given.
  std::ofstream(askpass) << "#!/bin/sh\nenv >> '" << asked.string() << "'\necho guess\n";
  fs::permissions(askpass, fs::perms::owner_all);
  repo.global_config("[core]\n\taskPass = " + askpass.string() + "\n");
  for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS"}) setenv(name, askpass.c_str(), 1);
  const auto answer = clone("c-1", "octo/secret", true);
  for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS"}) unsetenv(name);
  EXPECT_EQ(answer.error(), github::clone_failed_text);
  EXPECT_TRUE(managed_entries().empty());
  EXPECT_FALSE(fs::exists(asked)) << read_file(asked);
}

TEST_F(GithubClone, CancelWhileGitRunsEndsItsWholeGroup) {
  auto slow = FakeReply::text(200, "");
  // The reply is held back far longer than the test runs, so Git is still waiting for it when the
  // cancel arrives.
  slow.head_delay = std::chrono::minutes(5);
  web.route_prefix("GET", "/octo/slow.git/", [slow](const quorvane_test::FakeRequest&) { return slow; });
  const auto before = web.requests().size();
  auto call = start("slow-1", "octo/slow", true);
  // Once the request has arrived, Git and its helpers are surely running, and the snapshot below
  // cannot miss them by being too early.
  ASSERT_TRUE(web.wait_for_requests(before + 1, std::chrono::seconds(60)));
  const auto running = descendants();
  ASSERT_FALSE(running.empty());
  // The target folder already exists at this point, which gives the empty listing after the cancel
  // its meaning.
  ASSERT_EQ(managed_entries().size(), 1u);

  ASSERT_TRUE(h.call("request_cancel", {{"id", "slow-1"}}));
  EXPECT_EQ(call.get().error(), github::clone_cancelled_text);
  for (const auto& process : running) {
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still counts as existing, so this also requires it to have been
    // reaped.
    EXPECT_NE(kill(process.pid, 0), 0) << process.pid;
    // The test's own group is left out because it holds the test itself and would be found alive.
    if (process.group != getpgrp()) {
      EXPECT_NE(kill(-process.group, 0), 0) << process.group;
    }
  }
  EXPECT_TRUE(managed_entries().empty());
  EXPECT_TRUE((*native->clones.lock())->empty());
}

TEST_F(GithubClone, AdmissionShareTheIdSpaceAndCapsAtFour) {
  // Each Running holds its place while it lives; destroying one gives the place back.
  std::vector<github::Running> held;
  for (const char* id : {"a", "b", "c", "d"}) {
    auto admitted = github::register_clone(*native, id);
    ASSERT_TRUE(admitted) << admitted.error();
    held.push_back(std::move(*admitted));
  }
  EXPECT_EQ(clone("e", "octo/demo", true).error(), github::clone_refused_text);
  // Frees a place, leaving a, b and c. Refusals below therefore come from the id and not from the
  // cap of four.
  held.pop_back();

  (*native->in_flight.lock())->emplace("chat-1", quorvane_lib::base::CancelToken::make());
  // An id may be 64 characters long: this one is admitted, and the same with one more character is
  // refused. The other refusals are the empty id, one held by a clone and one held by a running
  // chat.
  const std::string longest(64, 'i');
  const std::vector<std::pair<std::string, bool>> ids = {
      {"", false}, {longest + "x", false}, {"a", false}, {"chat-1", false}, {longest, true}};
  for (const auto& [id, admitted] : ids) {
    SCOPED_TRACE(id);
    const auto answer = clone(id, "octo/demo", true);
    EXPECT_EQ(answer.has_value(), admitted) << (answer ? answer->dump() : answer.error());
    if (!admitted) {
      EXPECT_EQ(answer.error(), github::clone_refused_text);
    }
  }
  // The ended clone's id is free again, and the held ones stay.
  EXPECT_EQ((*native->clones.lock())->size(), 3u);
}
