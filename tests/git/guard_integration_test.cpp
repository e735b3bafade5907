// Hostile repositories through the product's entries (the command
// git_repository_state and every Git tool through tool_prepare and
// tool_execute): each names a program of its own in one of the ways Git
// would start it, or keeps its Git data in another repository. No program
// of the repository runs, another repository stays as it was, and every
// entry answers as it should; the user's own filter and signing programs
// still run.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "git/guard.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"
#include "support/dispatch_harness.hpp"
#include "support/git_host_fake.hpp"
#include "support/git_repo.hpp"
#include "support/https_fake.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"
#include "workspace/root.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;
using nlohmann::json;

namespace {

void script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

void append(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::app) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

decltype(quorvane_lib::command::Hooks::bot_access) fake_bot() {
  return [](quorvane_lib::command::Context&, quorvane_lib::state::Native&,
            std::string_view) -> asio::awaitable<std::expected<quorvane_lib::command::BotIdentity, std::string>> {
    co_return quorvane_lib::command::BotIdentity{quorvane_lib::base::SecretString("ghs_EXAMPLE0guard0token"),
                                                 "quorvane-app[bot]", "1+quorvane-app[bot]@users.noreply.github.com"};
  };
}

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

// A workspace on quorvane/work with a.txt changed to bytes of the same
// length (so Git must read it again), quorvane/base one commit behind (so a
// switch writes a.txt), an origin served by the fake GitHub, and a victim
// repository beside it that a redirection would write into.
struct Scene {
  quorvane_test::GitWorkspace ws;
  quorvane_test::HttpsFake web{"github.com"};
  quorvane_test::GitHostFake host{web, ws.repo.dir / "served"};
  fs::path payload = ws.repo.dir / "payload";
  fs::path sentinel = ws.repo.dir / "sentinel";
  fs::path victim = ws.repo.dir / "victim";
  fs::path config = ws.repo.root / ".git" / "config";

  Scene() {
    // Whatever it is started as, it leaves a line and passes its input on.
    script(payload, "echo \"$0 $*\" >> " + sentinel.string() + "\ncat");
    auto& repo = ws.repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git({"branch", "quorvane/base"});
    repo.git({"switch", "-q", "-c", "quorvane/work"});
    repo.write("a.txt", "w\n");
    repo.commit_all("work");
    repo.write("a.txt", "b\n");
    repo.set_origin("https://github.com/owner/name.git");
    host.configure(repo);
    fs::create_directories(victim);
    repo.git_in(victim, {"init", "-q"});
    std::ofstream(victim / "v.txt") << "v\n";
    repo.git_in(victim, {"add", "v.txt"});
    repo.git_in(victim, {"commit", "-q", "-m", "victim"});
  }

  // Everything about the victim a Git write could change.
  std::string victim_state() const {
    std::string names;
    for (const auto& entry : fs::directory_iterator(victim)) names += entry.path().filename().string() + "\n";
    const auto in_victim = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--git-dir=" + (victim / ".git").string(), "--work-tree=" + victim.string()});
      return ws.repo.git_in(victim, args);
    };
    return names + in_victim({"for-each-ref"}) + in_victim({"symbolic-ref", "HEAD"}) + read(victim / ".git" / "index") +
           in_victim({"count-objects"});
  }
};

struct Expect {
  std::optional<std::string> refusal;     // every tool fails with it; the state answers it
  bool refusal_is_outside = false;        // the state answers it as its message rather than failing
  std::string push{git::pushed_text};  // what git_push answers (or fails with)
  bool refuse_pushes = false;             // the fake GitHub answers 401 to every push
};

struct Hostile {
  const char* name;
  std::function<void(Scene&)> make;
  Expect expect;
};

void PrintTo(const Hostile& hostile, std::ostream* os) { *os << hostile.name; }

std::string hook_folder(Scene& s) {
  const auto hooks = s.ws.repo.dir / "hooks";
  fs::create_directories(hooks);
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction",
                           "pre-push", "post-index-change", "fsmonitor-watchman"}) {
    script(hooks / hook, "echo " + std::string(hook) + " >> " + s.sentinel.string());
  }
  return hooks.string();
}

const std::string outside(git::outside_text);

const Hostile hostile_repositories[] = {
    {"filter programs named through the attributes",
     [](Scene& s) {
       s.ws.repo.write(".gitattributes", "* filter=x\n");
       append(s.config, "[filter \"x\"]\n\tclean = " + s.payload.string() + "\n\tsmudge = " + s.payload.string() +
                            "\n\trequired = true\n");
     },
     {}},
    {"a long-running filter from an included file",
     [](Scene& s) {
       append(s.ws.repo.root / ".git" / "info" / "attributes", "*.txt filter=y\n");
       append(s.ws.repo.dir / "included.cfg",
              "[filter \"y\"]\n\tprocess = " + s.payload.string() + "\n\trequired = true\n");
       append(s.config, "[include]\n\tpath = " + (s.ws.repo.dir / "included.cfg").string() + "\n");
     },
     {}},
    {"a filter from a conditional include and the worktree configuration",
     [](Scene& s) {
       s.ws.repo.write(".gitattributes", "a.txt filter=z\n");
       append(s.ws.repo.dir / "conditional.cfg", "[filter \"z\"]\n\tclean = " + s.payload.string() + "\n");
       append(s.config, "[extensions]\n\tworktreeConfig = true\n[includeIf \"gitdir:" + s.ws.repo.root.string() +
                            "/\"]\n\tpath = " + (s.ws.repo.dir / "conditional.cfg").string() + "\n");
       append(s.ws.repo.root / ".git" / "config.worktree", "[filter \"z\"]\n\tsmudge = " + s.payload.string() +
                                                               "\n\trequired = true\n");
       // The format version that lets the worktree configuration count.
       s.ws.repo.git({"config", "core.repositoryformatversion", "1"});
     },
     {}},
    {"a submodule's own filter, reached through the status",
     [](Scene& s) {
       auto& repo = s.ws.repo;
       const auto inner = repo.dir / "inner";
       fs::create_directories(inner);
       repo.git_in(inner, {"init", "-q"});
       std::ofstream(inner / "s.txt") << "s\n";
       std::ofstream(inner / ".gitattributes") << "* filter=sub\n";
       repo.git_in(inner, {"add", "."});
       repo.git_in(inner, {"commit", "-q", "-m", "inner"});
       repo.git({"submodule", "add", "-q", inner.string(), "sub"});
       repo.git({"commit", "-q", "-m", "with a submodule"});
       append(repo.root / ".git" / "modules" / "sub" / "config",
              "[filter \"sub\"]\n\tclean = " + s.payload.string() + "\n");
       repo.write("sub/s.txt", "t\n");
       repo.write("a.txt", "b\n");
     },
     {}},
    {"diff and merge programs named through the attributes",
     [](Scene& s) {
       s.ws.repo.write(".gitattributes", "* diff=d merge=m\n");
       append(s.config, "[diff \"d\"]\n\tcommand = " + s.payload.string() + "\n\ttextconv = " + s.payload.string() +
                            "\n[merge \"m\"]\n\tdriver = " + s.payload.string() + " %O %A %B\n[diff]\n\texternal = " +
                            s.payload.string() + "\n");
     },
     {}},
    {"signing programs of every format",
     [](Scene& s) {
       const auto p = s.payload.string();
       append(s.config, "[commit]\n\tgpgSign = true\n[tag]\n\tgpgSign = true\n[push]\n\tgpgSign = true\n"
                        "[log]\n\tshowSignature = true\n[user]\n\tsigningKey = key\n[gpg]\n\tprogram = " +
                            p + "\n[gpg \"openpgp\"]\n\tprogram = " + p + "\n[gpg \"x509\"]\n\tprogram = " + p +
                            "\n[gpg \"ssh\"]\n\tprogram = " + p + "\n\tdefaultKeyCommand = " + p + "\n");
     },
     {}},
    {"ssh signing through its key command",
     [](Scene& s) {
       append(s.config, "[commit]\n\tgpgSign = true\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tprogram = " +
                            s.payload.string() + "\n\tdefaultKeyCommand = " + s.payload.string() + "\n");
     },
     {}},
    {"credential helpers and the password program, asked on a refused push",
     [](Scene& s) {
       const auto p = s.payload.string();
       append(s.config, "[core]\n\taskPass = " + p + "\n[credential]\n\thelper = !" + p +
                            "\n[credential \"https://github.com\"]\n\thelper = !" + p + "\n");
     },
     {.push = std::string(git::push_failed_text), .refuse_pushes = true}},
    {"transports and remote programs",
     [](Scene& s) {
       const auto p = s.payload.string();
       append(s.config, "[protocol]\n\tallow = always\n[protocol \"ext\"]\n\tallow = always\n[core]\n\tsshCommand = " +
                            p + "\n\tgitProxy = " + p + "\n\talternateRefsCommand = " + p +
                            "\n[ssh]\n\tvariant = simple\n[remote \"origin\"]\n\treceivepack = " + p +
                            "\n\tuploadpack = " + p + "\n[remote \"https://github.com/owner/name.git\"]\n\treceivepack = " +
                            p + "\n\tuploadpack = " + p + "\n[uploadpack]\n\tpackObjectsHook = " + p + "\n");
       append(s.ws.repo.root / ".git" / "objects" / "info" / "alternates",
              (s.victim / ".git" / "objects").string() + "\n");
     },
     {}},
    {"a rewrite of the push address into a command",
     [](Scene& s) {
       append(s.config, "[protocol \"ext\"]\n\tallow = always\n[url \"ext::" + s.payload.string() +
                            " %S \"]\n\tpushInsteadOf = https://github.com/\n");
     },
     // The address Git would push to is no GitHub address: no push is prepared.
     {.push = std::string(git::unusable_origin_text)}},
    {"editors, pagers and interactive filters",
     [](Scene& s) {
       const auto p = s.payload.string();
       append(s.config, "[core]\n\teditor = " + p + "\n\tpager = " + p + "\n[sequence]\n\teditor = " + p +
                            "\n[pager]\n\tstatus = " + p + "\n\tdiff = " + p + "\n[interactive]\n\tdiffFilter = " + p +
                            "\n");
     },
     {}},
    {"hooks, the file-system monitor and submodule recursion from an included file",
     [](Scene& s) {
       const auto hooks = hook_folder(s);
       for (const auto& entry : fs::directory_iterator(hooks)) {
         fs::copy_file(entry.path(), s.ws.repo.root / ".git" / "hooks" / entry.path().filename(),
                       fs::copy_options::overwrite_existing);
       }
       append(s.ws.repo.dir / "hooks.cfg", "[core]\n\thooksPath = " + hooks + "\n\tfsmonitor = " +
                                               s.payload.string() + "\n[submodule]\n\trecurse = true\n[push]\n\t"
                                               "recurseSubmodules = on-demand\n[status]\n\tsubmoduleSummary = true\n");
       append(s.config, "[include]\n\tpath = ../../hooks.cfg\n");
     },
     {}},
    {"a work tree elsewhere",
     [](Scene& s) { append(s.config, "[core]\n\tworktree = " + s.victim.string() + "\n"); },
     {}},
    {"a gitfile naming another repository",
     [](Scene& s) {
       fs::remove_all(s.ws.repo.root / ".git");
       std::ofstream(s.ws.repo.root / ".git") << "gitdir: " << (s.victim / ".git").string() << "\n";
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a gitfile naming another repository that names this folder as its work tree",
     [](Scene& s) {
       fs::remove_all(s.ws.repo.root / ".git");
       std::ofstream(s.ws.repo.root / ".git") << "gitdir: " << (s.victim / ".git").string() << "\n";
       // Set by hand, core.worktree relative to a different folder: it does
       // not name the workspace.
       append(s.victim / ".git" / "config", "[core]\n\tworktree = ../elsewhere\n");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a symbolic link to another repository's Git folder",
     [](Scene& s) {
       fs::remove_all(s.ws.repo.root / ".git");
       fs::create_directory_symlink(s.victim / ".git", s.ws.repo.root / ".git");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"references kept in another repository",
     [](Scene& s) {
       fs::remove_all(s.ws.repo.root / ".git" / "refs");
       fs::create_directory_symlink(s.victim / ".git" / "refs", s.ws.repo.root / ".git" / "refs");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a common folder in another repository",
     [](Scene& s) { std::ofstream(s.ws.repo.root / ".git" / "commondir") << (s.victim / ".git").string() << "\n"; },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a program under a name the command line cannot override",
     [](Scene& s) {
       s.ws.repo.write(".gitattributes", "* filter=a=b\n");
       append(s.config, "[filter \"a=b\"]\n\tclean = " + s.payload.string() + "\n");
     },
     {.refusal = "Git cannot be told to leave out the program that this repository's configuration names in "
                 "filter.a=b.clean. Remove that setting to use Git here."}},
};

void expect_answer(const std::expected<json, std::string>& answer, const Expect& expect, const std::string& tool,
                   const std::string& text_when_answered) {
  if (expect.refusal) {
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

class HostileRepository : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRepository, RunsNoProgramOfItsOwnAndWritesNoOtherRepository) {
  const auto& hostile = GetParam();
  {
    Scene s;
    s.host.add_repository("owner", "name");
    if (hostile.expect.refuse_pushes) {
      for (const char* method : {"GET", "POST"}) {
        s.web.route_prefix(method, "/owner/name.git/", [](const quorvane_test::FakeRequest&) {
          auto reply = quorvane_test::FakeReply::text(401, "no");
          reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"GitHub\"");
          return reply;
        });
      }
    }
    hostile.make(s);
    const auto victim_before = s.victim_state();
    s.ws.repo.adopt_environment();
    quorvane_test::DispatchHarness h(s.ws.native);
    h.context.hooks.bot_access = fake_bot();
    const auto& expect = hostile.expect;

    auto state = h.call("git_repository_state");
    if (expect.refusal && expect.refusal_is_outside) {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(*state, (json{{"autoPush", false}, {"message", *expect.refusal}, {"repository", false}}));
    } else if (expect.refusal) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), *expect.refusal);
    } else {
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ((*state)["repository"], true);
      EXPECT_NE((*state)["status"].get<std::string>().find(" M a.txt"), std::string::npos) << state->dump();
    }

    expect_answer(run_tool(h, "git_status", json::object()), expect, "git_status", "");
    // The bytes as they are, no conversion of the repository's.
    expect_answer(run_tool(h, "git_diff", json::object()), expect, "git_diff", "-w\n+b\n");
    expect_answer(run_tool(h, "git_commit", {{"message", "hostile"}, {"paths", {"a.txt"}}}), expect, "git_commit",
                  "");
    expect_answer(run_tool(h, "git_branch", {{"name", "quorvane/probe"}}), expect, "git_branch", "");
    expect_answer(run_tool(h, "git_checkout", {{"name", "quorvane/base"}}), expect, "git_checkout", "");
    auto pushed = run_tool(h, "git_push", json::object());
    if (expect.refusal) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), *expect.refusal);
    } else if (expect.push == git::pushed_text) {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ((*pushed)["stdout"], expect.push);
    } else {
      ASSERT_FALSE(pushed) << pushed->dump();
      EXPECT_EQ(pushed.error(), expect.push);
    }

    if (!expect.refusal) {
      // The switch wrote the base's bytes, unconverted.
      EXPECT_EQ(read(s.ws.repo.root / "a.txt"), "a\n");
      EXPECT_EQ(s.ws.repo.git({"log", "-1", "--format=%s", "quorvane/work"}), "hostile\n");
      EXPECT_EQ(s.ws.repo.git({"cat-file", "-p", "quorvane/work"}).find("gpgsig"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(s.sentinel)) << read(s.sentinel);
    EXPECT_EQ(s.victim_state(), victim_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRepository, ::testing::ValuesIn(hostile_repositories),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A workspace that is a linked worktree or a submodule keeps its Git data
// where Git itself put it for that folder: accepted.
TEST(HostileRepositories, ALinkedWorktreeAndASubmoduleAreTheirOwnRepositories) {
  quorvane_test::GitWorkspace main;
  auto& repo = main.repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  const auto linked = repo.dir / "linked";
  repo.git({"worktree", "add", "-q", "-b", "quorvane/linked", linked.string()});
  const auto inner = repo.dir / "inner";
  fs::create_directories(inner);
  repo.git_in(inner, {"init", "-q"});
  std::ofstream(inner / "s.txt") << "s\n";
  repo.git_in(inner, {"add", "."});
  repo.git_in(inner, {"commit", "-q", "-m", "inner"});
  repo.git({"submodule", "add", "-q", inner.string(), "sub"});
  repo.git_in(repo.root / "sub", {"switch", "-q", "-c", "quorvane/sub"});
  repo.adopt_environment();

  for (const auto& [folder, branch] :
       {std::pair{fs::canonical(linked), "quorvane/linked"}, std::pair{repo.root / "sub", "quorvane/sub"}}) {
    SCOPED_TRACE(folder.string());
    quorvane_test::TempDir data;
    auto native = quorvane_test::fresh_native(data / "data");
    ASSERT_TRUE(quorvane_lib::workspace::set_workspace(*native, folder));
    quorvane_test::DispatchHarness h(native);
    auto state = h.call("git_repository_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["repository"], true) << state->dump();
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
  Scene s;
  s.host.add_repository("owner", "name");
  const auto home = s.ws.repo.home;
  const auto user_ran = s.ws.repo.dir / "user-ran";
  script(home / "user-filter", "echo filter >> " + user_ran.string() + "\ntr a-z A-Z");
  // A signing program the way Git calls gpg: the signature on standard
  // output, the status line on the status descriptor (2).
  script(home / "user-gpg", "cat > /dev/null\necho sign >> " + user_ran.string() +
                                "\nprintf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 1 8 00 0 X\\n' >&2\n"
                                "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nuser\\n-----END PGP SIGNATURE-----\\n'");
  s.ws.repo.global_config("[filter \"big\"]\n\tclean = " + (home / "user-filter").string() +
                          "\n[commit]\n\tgpgSign = true\n[user]\n\tsigningKey = user-key\n[gpg]\n\tprogram = " +
                          (home / "user-gpg").string() + "\n");
  s.ws.repo.write(".gitattributes", "a.txt filter=big\n");
  append(s.config, "[filter \"big\"]\n\tclean = " + s.payload.string() + "\n[gpg]\n\tprogram = " +
                       s.payload.string() + "\n");
  s.ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(s.ws.native);

  auto committed = run_tool(h, "git_commit", {{"message", "signed"}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(committed) << committed.error();
  const auto commit = s.ws.repo.git({"cat-file", "-p", "HEAD"});
  EXPECT_NE(commit.find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos) << commit;
  EXPECT_EQ(s.ws.repo.git({"show", "HEAD:a.txt"}), "B\n");
  const auto ran = read(user_ran);
  EXPECT_NE(ran.find("filter"), std::string::npos) << ran;
  EXPECT_NE(ran.find("sign"), std::string::npos) << ran;
  EXPECT_FALSE(fs::exists(s.sentinel)) << read(s.sentinel);
}

// A change that makes Git print far more than a raw run collects: the diff
// tool answers its first 200,000 characters.
TEST(HostileRepositories, ADiffLargerThanTheCollectedOutputAnswersItsStart) {
  quorvane_test::GitWorkspace ws;
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  big.reserve(34'000'000);
  while (big.size() < 34'000'000) big += line;
  ws.repo.write("big.txt", big);
  ws.repo.commit_all("big");
  for (auto& c : big) {
    if (c == 'x') c = 'y';
  }
  ws.repo.write("big.txt", big);
  ws.repo.adopt_environment();
  quorvane_test::DispatchHarness h(ws.native);
  auto diff = h.call("tool_prepare", {{"tool", "git_diff"}, {"args", json::object()}, {"agentId", "agent-1"}});
  ASSERT_TRUE(diff) << diff.error();
  auto answer = h.wait(h.send("tool_execute", {{"id", (*diff)["id"]}}), std::chrono::seconds(120));
  ASSERT_TRUE(answer) << answer.error();
  const auto text = (*answer)["stdout"].get<std::string>();
  EXPECT_EQ(text.size(), git::max_tool_output);
  EXPECT_TRUE(text.starts_with("diff --git a/big.txt b/big.txt\n")) << text.substr(0, 200);
}
