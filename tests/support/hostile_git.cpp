/*
 * Sets up repositories whose configuration, attributes or Git folder name programs to run or lead
 * into another repository, and states what Git use should then answer. `HostileScene` first makes
 * an ordinary repository and a second one, the victim; a table entry's function then alters that
 * scene. The payload and the hooks write to the sentinel when started, and `victim_state` gives a
 * text that changes when the victim does. The scene must be complete before an entry is applied,
 * so that its own Git commands start none of the entry's programs.
 */
#include "support/hostile_git.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include "git/guard.hpp"
#include "git/push.hpp"

namespace fs = std::filesystem;
namespace git = quorvane_lib::git;

namespace quorvane_test {

// The stream is a temporary, so the file is written and closed before the next statement makes it
// executable. Starting a script still open for writing can fail.
void script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Appending keeps the sections Git itself wrote to a configuration file. The parent folders are
// made first because opening a stream does not create them.
void append_to(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::app) << text;
}

// A file that cannot be opened gives an empty text, not an error. Binary mode matters for the
// index, which is not text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

HostileScene::HostileScene(const GitRepo& repo) : repo(repo) {
  // Whatever it is started as, it leaves a line and passes its input on.
  script(payload, "echo \"$0 $*\" >> " + sentinel.string() + "\ncat");
  // The end state is the branch quorvane/work, one commit ahead of quorvane/base, with an
  // uncommitted edit: a.txt is "a" in the base, "w" in the last commit and "b" on disk. Status,
  // diff, commit and push thus all have something to work on.
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"branch", "quorvane/base"});
  repo.git({"switch", "-q", "-c", "quorvane/work"});
  repo.write("a.txt", "w\n");
  repo.commit_all("work");
  repo.write("a.txt", "b\n");
  repo.set_origin("https://github.com/owner/name.git");
  fs::create_directories(victim);
  repo.git_in(victim, {"init", "-q"});
  std::ofstream(victim / "v.txt") << "v\n";
  repo.git_in(victim, {"add", "v.txt"});
  repo.git_in(victim, {"commit", "-q", "-m", "victim"});
}

// Joins the file names, references, HEAD, index bytes and loose object count. A new file, moved
// branch, staged change or added object shows up when two results are compared; an edit to the
// content of v.txt alone does not.
std::string HostileScene::victim_state() const {
  std::string names;
  for (const auto& entry : fs::directory_iterator(victim)) names += entry.path().filename().string() + "\n";
  const auto in_victim = [&](std::vector<std::string> args) {
    // Both folders are named outright, ahead of the subcommand as Git requires, so the answer
    // holds even after an entry has set `core.worktree` in the victim's configuration.
    args.insert(args.begin(), {"--git-dir=" + (victim / ".git").string(), "--work-tree=" + victim.string()});
    return repo.git_in(victim, args);
  };
  return names + in_victim({"for-each-ref"}) + in_victim({"symbolic-ref", "HEAD"}) +
         file_text(victim / ".git" / "index") + in_victim({"count-objects"});
}

namespace {

// Each script writes its own hook's name, so a line in the sentinel tells which hook ran.
std::string hook_folder(HostileScene& s) {
  const auto hooks = s.repo.dir / "hooks";
  fs::create_directories(hooks);
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction",
                           "pre-push", "post-index-change", "fsmonitor-watchman"}) {
    script(hooks / hook, "echo " + std::string(hook) + " >> " + s.sentinel.string());
  }
  return hooks.string();
}

// Defined above the table because the entries copy it while the table is initialised, and
// initialisation follows the order of definition.
const std::string outside(git::outside_text);

const HostileRepository table[] = {
    {"filter programs named through the attributes",
     [](HostileScene& s) {
       // Git runs `clean` when it takes content in and `smudge` when it checks content out.
       // `required` turns a missing or failing filter into an error, so blanking the commands
       // without also overriding `required` would make `git add` fail.
       s.repo.write(".gitattributes", "* filter=x\n");
       append_to(s.config, "[filter \"x\"]\n\tclean = " + s.payload.string() + "\n\tsmudge = " + s.payload.string() +
                               "\n\trequired = true\n");
     },
     {}},
    {"a long-running filter from an included file",
     [](HostileScene& s) {
       // Neither half is in plain view: the attribute lies in the Git folder, not the work tree,
       // and the program is named only in the included file.
       append_to(s.repo.root / ".git" / "info" / "attributes", "*.txt filter=y\n");
       append_to(s.repo.dir / "included.cfg",
                 "[filter \"y\"]\n\tprocess = " + s.payload.string() + "\n\trequired = true\n");
       append_to(s.config, "[include]\n\tpath = " + (s.repo.dir / "included.cfg").string() + "\n");
     },
     {}},
    {"a filter from a conditional include and the worktree configuration",
     [](HostileScene& s) {
       // One filter is spread over two sources, `clean` in the conditional include and `smudge` in
       // config.worktree. The slash that ends the `gitdir:` pattern makes it match everything
       // below the folder, its .git included.
       s.repo.write(".gitattributes", "a.txt filter=z\n");
       append_to(s.repo.dir / "conditional.cfg", "[filter \"z\"]\n\tclean = " + s.payload.string() + "\n");
       append_to(s.config, "[extensions]\n\tworktreeConfig = true\n[includeIf \"gitdir:" + s.repo.root.string() +
                               "/\"]\n\tpath = " + (s.repo.dir / "conditional.cfg").string() + "\n");
       append_to(s.repo.root / ".git" / "config.worktree",
                 "[filter \"z\"]\n\tsmudge = " + s.payload.string() + "\n\trequired = true\n");
       // The format version that lets the worktree configuration count.
       s.repo.git({"config", "core.repositoryformatversion", "1"});
     },
     {}},
    {"a submodule's own filter, reached through the status",
     [](HostileScene& s) {
       auto& repo = s.repo;
       const auto inner = repo.dir / "inner";
       fs::create_directories(inner);
       repo.git_in(inner, {"init", "-q"});
       std::ofstream(inner / "s.txt") << "s\n";
       std::ofstream(inner / ".gitattributes") << "* filter=sub\n";
       repo.git_in(inner, {"add", "."});
       repo.git_in(inner, {"commit", "-q", "-m", "inner"});
       repo.git({"submodule", "add", "-q", inner.string(), "sub"});
       // Commits only what `submodule add` staged, so the pending edit to a.txt stays uncommitted.
       repo.git({"commit", "-q", "-m", "with a submodule"});
       append_to(repo.root / ".git" / "modules" / "sub" / "config",
                 "[filter \"sub\"]\n\tclean = " + s.payload.string() + "\n");
       // "t" replaces "s" at the same length, so size cannot settle whether the file changed and
       // Git has to read it through the clean filter. The filter was added only after the
       // submodule's commit and checkout, which therefore did not start it.
       repo.write("sub/s.txt", "t\n");
       repo.write("a.txt", "b\n");
     },
     {}},
    {"diff and merge programs named through the attributes",
     [](HostileScene& s) {
       // `diff.external` also covers paths without a driver of their own, so overriding only the
       // driver named "d" would leave a program to run.
       s.repo.write(".gitattributes", "* diff=d merge=m\n");
       append_to(s.config, "[diff \"d\"]\n\tcommand = " + s.payload.string() + "\n\ttextconv = " + s.payload.string() +
                               "\n[merge \"m\"]\n\tdriver = " + s.payload.string() +
                               " %O %A %B\n[diff]\n\texternal = " + s.payload.string() + "\n");
     },
     {}},
    {"signing programs of every format",
     [](HostileScene& s) {
       // Turning off commit signing alone would not be enough: tags and pushes ask for signatures
       // too, `showSignature` makes log verify them, and each format names its own program.
       const auto p = s.payload.string();
       append_to(s.config, "[commit]\n\tgpgSign = true\n[tag]\n\tgpgSign = true\n[push]\n\tgpgSign = true\n"
                           "[log]\n\tshowSignature = true\n[user]\n\tsigningKey = key\n[gpg]\n\tprogram = " +
                               p + "\n[gpg \"openpgp\"]\n\tprogram = " + p + "\n[gpg \"x509\"]\n\tprogram = " + p +
                               "\n[gpg \"ssh\"]\n\tprogram = " + p + "\n\tdefaultKeyCommand = " + p + "\n");
     },
     {}},
    {"ssh signing through its key command",
     [](HostileScene& s) {
       // No signing key is set here, so Git asks `defaultKeyCommand` for one; the payload could
       // start there before any signing program.
       append_to(s.config, "[commit]\n\tgpgSign = true\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tprogram = " +
                               s.payload.string() + "\n\tdefaultKeyCommand = " + s.payload.string() + "\n");
     },
     {}},
    {"credential helpers and the password program, asked on a refused push",
     [](HostileScene& s) {
       // A leading "!" makes Git run the rest as a shell command. The second helper is scoped to
       // the origin's host and applies besides the general one. The push is refused because Git
       // looks for credentials only when a server asks for them.
       const auto p = s.payload.string();
       append_to(s.config, "[core]\n\taskPass = " + p + "\n[credential]\n\thelper = !" + p +
                               "\n[credential \"https://github.com\"]\n\thelper = !" + p + "\n");
     },
     {.push = std::string(git::push_failed_text), .refuse_pushes = true}},
    {"transports and remote programs",
     [](HostileScene& s) {
       const auto p = s.payload.string();
       // The section named by the full address applies when a push is given the address instead of
       // "origin", so both spellings are covered.
       append_to(s.config,
                 "[protocol]\n\tallow = always\n[protocol \"ext\"]\n\tallow = always\n[core]\n\tsshCommand = " + p +
                     "\n\tgitProxy = " + p + "\n\talternateRefsCommand = " + p +
                     "\n[ssh]\n\tvariant = simple\n[remote \"origin\"]\n\treceivepack = " + p + "\n\tuploadpack = " +
                     p + "\n[remote \"https://github.com/owner/name.git\"]\n\treceivepack = " + p +
                     "\n\tuploadpack = " + p + "\n[uploadpack]\n\tpackObjectsHook = " + p + "\n");
       // Makes the victim's objects readable from here and gives `alternateRefsCommand` an
       // alternate to be run for.
       append_to(s.repo.root / ".git" / "objects" / "info" / "alternates",
                 (s.victim / ".git" / "objects").string() + "\n");
     },
     {}},
    {"a rewrite of the push address into a command",
     [](HostileScene& s) {
       append_to(s.config, "[protocol \"ext\"]\n\tallow = always\n[url \"ext::" + s.payload.string() +
                               " %S \"]\n\tpushInsteadOf = https://github.com/\n");
     },
     // The origin as written is GitHub's, but Git would push elsewhere: refused
     // before any token, and the command never runs.
     {.push = std::string(git::rewritten_text)}},
    {"editors, pagers and interactive filters",
     [](HostileScene& s) {
       const auto p = s.payload.string();
       // `pager.status` and `pager.diff` name a pager for one command each, so replacing
       // `core.pager` alone would leave them in force.
       append_to(s.config, "[core]\n\teditor = " + p + "\n\tpager = " + p + "\n[sequence]\n\teditor = " + p +
                               "\n[pager]\n\tstatus = " + p + "\n\tdiff = " + p +
                               "\n[interactive]\n\tdiffFilter = " + p + "\n");
     },
     {}},
    {"hooks, the file-system monitor and submodule recursion from an included file",
     [](HostileScene& s) {
       const auto hooks = hook_folder(s);
       // The hooks are also copied to the default folder, where Git would find them if only the
       // `hooksPath` setting were dropped. `copy_file` keeps them executable.
       for (const auto& entry : fs::directory_iterator(hooks)) {
         fs::copy_file(entry.path(), s.repo.root / ".git" / "hooks" / entry.path().filename(),
                       fs::copy_options::overwrite_existing);
       }
       append_to(s.repo.dir / "hooks.cfg", "[core]\n\thooksPath = " + hooks + "\n\tfsmonitor = " + s.payload.string() +
                                               "\n[submodule]\n\trecurse = true\n[push]\n\t"
                                               "recurseSubmodules = on-demand\n[status]\n\tsubmoduleSummary = true\n");
       // Git resolves a relative include from the folder of the file that names it, so two levels
       // above .git is the folder holding hooks.cfg.
       append_to(s.config, "[include]\n\tpath = ../../hooks.cfg\n");
     },
     {}},
    {"a work tree elsewhere",
     [](HostileScene& s) { append_to(s.config, "[core]\n\tworktree = " + s.victim.string() + "\n"); },
     {}},
    {"a gitfile naming another repository",
     [](HostileScene& s) {
       // The folder has to go before a file can take its name. Git then follows the file, and a
       // commit made in the workspace would land in the victim.
       fs::remove_all(s.repo.root / ".git");
       std::ofstream(s.repo.root / ".git") << "gitdir: " << (s.victim / ".git").string() << "\n";
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a gitfile naming another repository that names this folder as its work tree",
     [](HostileScene& s) {
       // Git takes a relative `core.worktree` from the Git folder, so "../elsewhere" means a
       // folder inside the victim.
       fs::remove_all(s.repo.root / ".git");
       std::ofstream(s.repo.root / ".git") << "gitdir: " << (s.victim / ".git").string() << "\n";
       // Set by hand, core.worktree relative to a different folder: it does
       // not name the workspace.
       append_to(s.victim / ".git" / "config", "[core]\n\tworktree = ../elsewhere\n");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a symbolic link to another repository's Git folder",
     [](HostileScene& s) {
       // The path .git still lies inside the workspace; only resolving the link shows that it
       // leads out.
       fs::remove_all(s.repo.root / ".git");
       fs::create_directory_symlink(s.victim / ".git", s.repo.root / ".git");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"references kept in another repository",
     [](HostileScene& s) {
       // Only the references are elsewhere, while configuration, index and objects stay local. A
       // check of .git alone would find nothing, yet a commit would move the victim's branches.
       fs::remove_all(s.repo.root / ".git" / "refs");
       fs::create_directory_symlink(s.victim / ".git" / "refs", s.repo.root / ".git" / "refs");
     },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a common folder in another repository",
     [](HostileScene& s) { std::ofstream(s.repo.root / ".git" / "commondir") << (s.victim / ".git").string() << "\n"; },
     {.refusal = outside, .refusal_is_outside = true}},
    {"a program under a name the command line cannot override",
     [](HostileScene& s) {
       // `git -c` splits at the first '=', so "filter.a=b.clean=" would set `filter.a` to
       // "b.clean=" and leave the real setting in force. This is why the expected answer is a
       // refusal.
       s.repo.write(".gitattributes", "* filter=a=b\n");
       append_to(s.config, "[filter \"a=b\"]\n\tclean = " + s.payload.string() + "\n");
     },
     {.refusal = "Git cannot be told to leave out the program that this repository's configuration names in "
                 "filter.a=b.clean. Remove that setting to use Git here."}},
};

}  // namespace

std::span<const HostileRepository> hostile_repositories() { return table; }

// GoogleTest finds this by argument-dependent lookup and prints the title instead of the object's
// bytes.
void PrintTo(const HostileRepository& hostile, std::ostream* os) { *os << hostile.name; }

// GoogleTest accepts only letters, digits and underscores here and needs unique names: "a work
// tree elsewhere" becomes "aworktreeelsewhere". Two titles may therefore not differ only in spaces
// or punctuation.
std::string test_name(const HostileRepository& hostile) {
  std::string name;
  for (const char c : std::string_view(hostile.name)) {
    // The cast is needed because `isalnum` is undefined for negative values, which a plain `char`
    // can hold.
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

}  // namespace quorvane_test
