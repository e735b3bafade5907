// Hostile repositories through the product's entries (the command
// git_repository_state and every Git tool through tool_prepare and
// tool_execute): each names a program of its own in one of the ways Git
// would start it, or keeps its Git data in another repository. No program
// of the repository runs, another repository stays as it was, and every
// entry answers as it should; the user's own filter and signing programs
// still run.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sstream>
#include <string>

#include "git/guard.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"
#include "support/dispatch_harness.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/hostile_git.hpp"
#include "support/https_fake.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;

namespace {

// Gives the same identity for whatever remote is asked about, so pushes and bot commits get a
// token without a real GitHub App. The lambda captures nothing, so its coroutine does not depend
// on the closure staying alive.
decltype(quorvane_lib::command::Hooks::bot_access) fake_bot() {
  return [](quorvane_lib::command::Context&, quorvane_lib::state::Native&,
            std::string_view) -> asio::awaitable<std::expected<quorvane_lib::command::BotIdentity, std::string>> {
    co_return quorvane_lib::command::BotIdentity{quorvane_lib::base::SecretString("ghs_EXAMPLE0guard0token"),
                                                 "quorvane-app[bot]", "1+quorvane-app[bot]@users.noreply.github.com"};
  };
}

// Walks one tool through prepare, decide if it needs approval, and execute, and returns the first
// error met. A caller therefore sees a refusal's text but not the step it came from. The agent is
// "user", for whom a push asks every time, so git_push takes the tool_decide step too.
std::expected<json, std::string> run_tool(quorvane_test::DispatchHarness& h, const std::string& tool, json args) {
  auto pending = h.call("tool_prepare", {{"tool", tool}, {"args", std::move(args)}, {"agentId", "user"}});
  if (!pending) return pending;
  const std::string id = (*pending)["id"];
  if ((*pending)["needsApproval"] == true) {
    auto decided = h.call("tool_decide", {{"id", id}, {"approved", true}});
    if (!decided) return decided;
  }
  return h.call("tool_execute", {{"id", id}});
}

// The hostile repository with its origin served by a fake GitHub.
struct Scene {
  // The order of these members matters: host is built from web and ws, and hostile from ws.repo,
  // so each has to come after what it uses.
  quorvane_test::GitWorkspace ws;
  quorvane_test::HttpsFake web{"github.com"};
  quorvane_test::GitHostFake host{web, ws.repo.dir / "served"};
  quorvane_test::HostileScene hostile{ws.repo};

  Scene() { host.configure(ws.repo); }
};

// A refusal in the expectation comes first and must match exactly; otherwise the tool must answer.
// An empty text_when_answered leaves stdout unchecked. The ASSERT macros return from this helper
// and not from the test, so the tools after a failed one still run.
void expect_answer(const std::expected<json, std::string>& answer, const quorvane_test::HostileExpect& expect,
                   const std::string& tool, const std::string& text_when_answered) {
  if (expect.refusal) {
    // The streamed part is evaluated just when the assertion fails, which is when answer holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(answer) << tool << ": " << answer->dump();
    EXPECT_EQ(answer.error(), *expect.refusal) << tool;
    return;
  }
  ASSERT_TRUE(answer) << tool << ": " << answer.error();
  if (!text_when_answered.empty()) {
    EXPECT_NE((*answer)["stdout"].get<std::string>().find(text_when_answered), std::string::npos)
        << tool << ": " << answer->dump();
  }
}

}  // namespace

class HostileRepository : public ::testing::TestWithParam<quorvane_test::HostileRepository> {};

TEST_P(HostileRepository, RunsNoProgramOfItsOwnAndWritesNoOtherRepository) {
  const auto& hostile = GetParam();
  {
    Scene s;
    s.host.add_repository("owner", "name");
    // Answers 401 to both methods Git uses over HTTP. The WWW-Authenticate header makes Git look
    // for credentials, which is the moment it would start a configured credential helper.
    if (hostile.expect.refuse_pushes) {
      for (const char* method : {"GET", "POST"}) {
        s.web.route_prefix(method, "/owner/name.git/", [](const quorvane_test::FakeRequest&) {
          auto reply = quorvane_test::FakeReply::text(401, "no");
          reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"GitHub\"");
          return reply;
        });
      }
    }
    hostile.make(s.hostile);
    // Taken after make, which may itself change the other repository, and before the first entry
    // runs, so a later difference comes from the entries.
    const auto victim_before = s.hostile.victim_state();
    s.ws.repo.adopt_environment();
    quorvane_test::DispatchHarness h(s.ws.native);
    h.context.hooks.bot_access = fake_bot();
    const auto& expect = hostile.expect;

    auto state = h.call("git_repository_state");
    // The state command has three outcomes. A folder counted as outside a repository is a normal
    // answer with repository false and the refusal as its message, another refusal is an error,
    // and the rest report the status.
    if (expect.refusal && expect.refusal_is_outside) {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(*state, (json{{"autoPush", false}, {"message", *expect.refusal}, {"repository", false}}));
    } else if (expect.refusal) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), *expect.refusal);
    } else {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ((*state)["repository"], true);
      // The blank before M means that a.txt is changed in the folder but not staged, so reading
      // the state left the index alone.
      EXPECT_NE((*state)["status"].get<std::string>().find(" M a.txt"), std::string::npos) << state->dump();
    }

    expect_answer(run_tool(h, "git_status", json::object()), expect, "git_status", "");
    // The bytes as they are, no conversion of the repository's.
    expect_answer(run_tool(h, "git_diff", json::object()), expect, "git_diff", "-w\n+b\n");
    // The order of the tools matters. The diff above needs the uncommitted change; this commit
    // records it on quorvane/work; branch and checkout then move the folder to quorvane/base,
    // which is the current branch when the push starts.
    expect_answer(run_tool(h, "git_commit", {{"message", "hostile"}, {"paths", {"a.txt"}}}), expect, "git_commit", "");
    expect_answer(run_tool(h, "git_branch", {{"name", "quorvane/probe"}}), expect, "git_branch", "");
    expect_answer(run_tool(h, "git_checkout", {{"name", "quorvane/base"}}), expect, "git_checkout", "");
    auto pushed = run_tool(h, "git_push", json::object());
    // A refusal wins here as well. Without one, an empty expect.push means the push succeeds, and
    // any other text is the exact error it must give.
    if (expect.refusal) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), *expect.refusal);
    } else if (expect.push.empty()) {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ((*pushed)["stdout"], git::pushed_text);
    } else {
      ASSERT_FALSE(pushed) << pushed->dump();
      EXPECT_EQ(pushed.error(), expect.push);
    }

    if (!expect.refusal) {
      // The switch wrote the base's bytes, unconverted.
      EXPECT_EQ(quorvane_test::file_text(s.ws.repo.root / "a.txt"), "a\n");
      // The commit has to land on quorvane/work, which is no longer checked out, so the log names
      // the branch.
      EXPECT_EQ(s.ws.repo.git({"log", "-1", "--format=%s", "quorvane/work"}), "hostile\n");
      // A gpgsig header would mean that the repository's own signing settings took effect.
      EXPECT_EQ(s.ws.repo.git({"cat-file", "-p", "quorvane/work"}).find("gpgsig"), std::string::npos);
    }
    // The test takes the sentinel's absence to mean that no program of the repository ran; if the
    // file exists, its text is printed with the failure.
    EXPECT_FALSE(fs::exists(s.hostile.sentinel)) << quorvane_test::file_text(s.hostile.sentinel);
    EXPECT_EQ(s.hostile.victim_state(), victim_before);
  }
}

// Makes one test per entry of the table. GoogleTest needs the names from test_name to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HostileRepository, ::testing::ValuesIn(quorvane_test::hostile_repositories()),
                         [](const auto& info) { return quorvane_test::test_name(info.param); });

// A workspace that is a linked worktree or a submodule keeps its Git data
// where Git itself put it for that folder: accepted.
TEST(HostileRepositories, ALinkedWorktreeAndASubmoduleAreTheirOwnRepositories) {
  // In both kinds of folder .git is a file that points into the main repository: a worktree's data
  // lies under .git/worktrees, a submodule's under .git/modules. The guard must not take that for
  // Git data kept in a foreign repository.
  quorvane_test::GitWorkspace main;
  auto& repo = main.repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  const auto linked = repo.dir / "linked";
  // Needs the first commit above, because the new branch starts from it.
  repo.git({"worktree", "add", "-q", "-b", "quorvane/linked", linked.string()});
  const auto inner = repo.dir / "inner";
  fs::create_directories(inner);
  repo.git_in(inner, {"init", "-q"});
  std::ofstream(inner / "s.txt") << "s\n";
  repo.git_in(inner, {"add", "."});
  repo.git_in(inner, {"commit", "-q", "-m", "inner"});
  repo.git({"submodule", "add", "-q", inner.string(), "sub"});
  // Moves the submodule to a quorvane/ branch, since git_commit refuses any other.
  repo.git_in(repo.root / "sub", {"switch", "-q", "-c", "quorvane/sub"});
  repo.adopt_environment();

  for (const auto& [folder, branch] :
       {std::pair{fs::canonical(linked), "quorvane/linked"}, std::pair{repo.root / "sub", "quorvane/sub"}}) {
    SCOPED_TRACE(folder.string());
    // Each folder gets a state of its own, so the workspace set in one round does not reach the
    // next.
    quorvane_test::TempDir data;
    auto native = quorvane_test::fresh_native(data / "data");
    ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, folder));
    quorvane_test::DispatchHarness h(native);
    auto state = h.call("git_repository_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["repository"], true) << state->dump();
    // The whole text is the branch line, which also shows that the folder has no changes before
    // new.txt is written.
    EXPECT_EQ((*state)["status"], "## " + std::string(branch) + "\n");
    std::ofstream(folder / "new.txt") << "new\n";
    auto committed = run_tool(h, "git_commit", {{"message", "in place"}, {"paths", {"new.txt"}}});
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(repo.git_in(folder, {"log", "-1", "--format=%s"}), "in place\n");
  }
}

// The user's own programs, in their global configuration, keep working
// even where the repository names the same filter or signing program.
TEST(HostileRepositories, TheUsersOwnFilterAndSigningStillRun) {
  // The user's global configuration and the repository's name the same filter and the same signing
  // program key. Git would normally let the repository's value win; the commit has to use the
  // user's.
  Scene s;
  s.host.add_repository("owner", "name");
  const auto home = s.ws.repo.home;
  const auto user_ran = s.ws.repo.dir / "user-ran";
  // Leaves a line in user-ran, then turns its input into capitals, so the stored content itself
  // shows which filter ran.
  quorvane_test::script(home / "user-filter", "echo filter >> " + user_ran.string() + "\ntr a-z A-Z");
  // A signing program the way Git calls gpg: the signature on standard
  // output, the status line on the status descriptor (2).
  quorvane_test::script(home / "user-gpg",
                        "cat > /dev/null\necho sign >> " + user_ran.string() +
                            "\nprintf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 1 8 00 0 X\\n' >&2\n"
                            "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nuser\\n-----END PGP SIGNATURE-----\\n'");
  s.ws.repo.global_config("[filter \"big\"]\n\tclean = " + (home / "user-filter").string() +
                          "\n[commit]\n\tgpgSign = true\n[user]\n\tsigningKey = user-key\n[gpg]\n\tprogram = " +
                          (home / "user-gpg").string() + "\n");
  // Ties a.txt to the filter "big", so staging the file starts that filter's clean program.
  s.ws.repo.write(".gitattributes", "a.txt filter=big\n");
  quorvane_test::append_to(s.hostile.config, "[filter \"big\"]\n\tclean = " + s.hostile.payload.string() +
                                                 "\n[gpg]\n\tprogram = " + s.hostile.payload.string() + "\n");
  s.ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(s.ws.native);

  auto committed = run_tool(h, "git_commit", {{"message", "signed"}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(committed) << committed.error();
  const auto commit = s.ws.repo.git({"cat-file", "-p", "HEAD"});
  // The signature is stored in the commit object as a gpgsig header, which is why the raw object
  // is read and not the log.
  EXPECT_NE(commit.find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos) << commit;
  // The file holds "b\n", and the user's filter turns it into "B\n" on its way into the
  // repository.
  EXPECT_EQ(s.ws.repo.git({"show", "HEAD:a.txt"}), "B\n");
  const auto ran = quorvane_test::file_text(user_ran);
  EXPECT_NE(ran.find("filter"), std::string::npos) << ran;
  EXPECT_NE(ran.find("sign"), std::string::npos) << ran;
  EXPECT_FALSE(fs::exists(s.hostile.sentinel)) << quorvane_test::file_text(s.hostile.sentinel);
}

// A change that makes Git print far more than a raw run collects: the diff
// tool answers its first 200,000 characters.
TEST(HostileRepositories, ADiffLargerThanTheCollectedOutputAnswersItsStart) {
  // Each line is 99 letters and a line break, 100 bytes, so the loop stops at exactly 340,000
  // lines and 34,000,000 bytes.
  quorvane_test::GitWorkspace ws;
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  big.reserve(34'000'000);
  while (big.size() < 34'000'000) big += line;
  ws.repo.write("big.txt", big);
  ws.repo.commit_all("big");
  // Changes the letters and keeps the line breaks, so every line differs. The diff prints the old
  // and the new text, more than 68,000,000 bytes.
  for (auto& c : big) {
    if (c == 'x') c = 'y';
  }
  ws.repo.write("big.txt", big);
  ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(ws.native);
  // Does the steps of run_tool by hand, because the execution gets a waiting time of 120 seconds.
  // git_diff needs no approval, so there is no decision between the two calls.
  auto diff = h.call("tool_prepare", {{"tool", "git_diff"}, {"args", json::object()}, {"agentId", "agent-1"}});
  ASSERT_TRUE(diff) << diff.error();
  auto answer = h.wait(h.send("tool_execute", {{"id", (*diff)["id"]}}), std::chrono::seconds(120));
  ASSERT_TRUE(answer) << answer.error();
  const auto text = (*answer)["stdout"].get<std::string>();
  // The content is plain ASCII, so the size in bytes is also the number of characters.
  EXPECT_EQ(text.size(), git::max_tool_output);
  EXPECT_TRUE(text.starts_with("diff --git a/big.txt b/big.txt\n")) << text.substr(0, 200);
}

// The guard costs one read of the configuration per entry, however many
// Git runs the entry makes: the state and each tool, prepared and executed,
// read it once (a push twice: its preparation reads the push context too).
TEST(HostileRepositories, EachEntryReadsTheRepositoryConfigurationOnce) {
  Scene s;
  s.host.add_repository("owner", "name");
  const auto wrapper = s.ws.repo.dir / "bin";
  const auto log = s.ws.repo.dir / "git-runs";
  fs::create_directories(wrapper);
  // Writes the arguments of each run as one line to the log, then replaces itself with the real
  // Git, so output and exit code are Git's own.
  quorvane_test::script(wrapper / "git", "echo \"$*\" >> " + log.string() + "\nexec /usr/bin/git \"$@\"");
  s.ws.repo.adopt_environment();
  // The dispatcher's Git finds the wrapper first, until the test ends.
  struct PathGuard {
    // Copies the text, since the pointer from getenv may not stay valid after setenv. The
    // destructor also restores PATH when an ASSERT leaves the test early.
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    ~PathGuard() { setenv("PATH", path.c_str(), 1); }
  } path_guard;
  setenv("PATH", (wrapper.string() + ":/usr/bin:/bin").c_str(), 1);
  quorvane_test::DispatchHarness h(s.ws.native);
  h.context.hooks.bot_access = fake_bot();
  const auto reads = [&] {
    std::istringstream lines(quorvane_test::file_text(log));
    std::size_t count = 0;
    // The blanks around the words mean that options stand before and after them; each matching
    // line is one read of the configuration.
    for (std::string line; std::getline(lines, line);) count += line.find(" config --list ") != std::string::npos;
    return count;
  };

  // The commit is made as the bot, so it also has to look up the origin and the bot's identity,
  // and still may read the configuration just once.
  const struct {
    const char* tool;  // none: the command git_repository_state
    json args;
    std::size_t reads;
  } entries[] = {
      {nullptr, json::object(), 1},
      {"git_status", json::object(), 1},
      {"git_diff", json::object(), 1},
      {"git_commit", {{"message", "counted"}, {"paths", {"a.txt"}}, {"asBot", true}}, 1},
      {"git_branch", {{"name", "quorvane/counted"}}, 1},
      {"git_checkout", {{"name", "quorvane/base"}}, 1},
      {"git_push", json::object(), 2},
  };
  // The entries share one repository and run in this order, each on what the one before left
  // behind. The log keeps growing, so a round counts the difference from its own start.
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.tool ? entry.tool : "git_repository_state");
    const auto before = reads();
    auto answer = entry.tool ? run_tool(h, entry.tool, entry.args) : h.call("git_repository_state");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(reads() - before, entry.reads) << quorvane_test::file_text(log);
  }
}
