#pragma once
// What a repository may not make Git do in the program's runs: start a
// program its own configuration names (its `.git/config`, the worktree
// configuration and whatever these include), or read and write Git data
// that lives outside the workspace. The table of configuration keys that
// name a program lives here, one line of reason each; the runner reads the
// repository's configuration once per operation and gives every run the
// overrides computed from it. The user's own (system and global)
// configuration stays in force: a key the repository sets gets the user's
// value back, or a neutral one when the user has none.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_lib::git {

inline constexpr std::string_view outside_text =
    "This folder's Git data lives outside it. Open the repository's own folder to use Git here.";

// How a key that names a program is kept from running the repository's.
enum class Handling {
  value,        // overridden with the user's value, else `neutral`
  helpers,      // the helper list is emptied, then the user's helpers added again
  protocol,     // the user's policy, else Git's own default for the protocol
  proxy,        // the first value wins, so only the environment variable can override it
  fixed,        // one of the runner's leading options, in every run whatever sets it
  not_started,  // Git never starts it in the runner's runs; listed so nobody wonders
};

struct ProgramKey {
  // section.subsection.name; "*" as subsection: any. Section and name in
  // Git's lower case, as the listing prints them.
  std::string_view key;
  Handling handling;
  std::string_view neutral;  // the value for `value` and `fixed` keys
  std::string_view reason;
};

// Every key of Git 2.39 that names a program Git may start during the runs
// the program makes (detection, status, ls-files, diff, config, remote,
// branch, switch, add, commit, ls-remote, push), and the switches that turn
// one on.
inline constexpr ProgramKey program_keys[] = {
    {"core.hookspath", Handling::fixed, "/dev/null", "hooks run on commit, switch and push; none is looked up here"},
    {"core.fsmonitor", Handling::fixed, "false", "a monitor hook runs on every index refresh"},
    {"diff.external", Handling::fixed, "", "an external diff program replaces Git's own diff"},
    {"color.ui", Handling::fixed, "false", "no program: the callers read plain text"},
    {"status.submodulesummary", Handling::fixed, "false",
     "the summary runs Git inside each submodule, under the submodule's own configuration"},
    {"submodule.recurse", Handling::fixed, "false",
     "a recursive switch runs Git inside each submodule, under the submodule's own configuration"},
    {"push.recursesubmodules", Handling::fixed, "no",
     "a recursive push pushes each submodule to its own remote, under its own configuration"},
    {"filter.*.clean", Handling::value, "", "runs on every file Git hashes: status, diff, add, commit"},
    {"filter.*.smudge", Handling::value, "", "runs on every file a switch writes"},
    {"filter.*.process", Handling::value, "", "the long-running form of both filters"},
    {"filter.*.required", Handling::value, "false", "a filter left without its program would fail status and add"},
    {"diff.*.command", Handling::value, "", "the diff program an attribute selects"},
    {"diff.*.textconv", Handling::value, "", "the conversion an attribute selects before a diff"},
    {"merge.*.driver", Handling::value, "", "the merge program an attribute selects"},
    {"core.askpass", Handling::value, "", "asked for a user name or password when a remote wants one"},
    {"credential.helper", Handling::helpers, "", "asked for, and told about, the credentials of a remote"},
    {"credential.*.helper", Handling::helpers, "", "the same for the remotes under one address"},
    {"core.sshcommand", Handling::value, "", "the program that opens an SSH connection"},
    {"ssh.variant", Handling::value, "auto", "decides how the SSH program is called (auto asks the program)"},
    {"core.gitproxy", Handling::proxy, "", "the program that opens a git:// connection"},
    {"core.alternaterefscommand", Handling::value, "", "lists the references of an alternate object store"},
    {"remote.*.receivepack", Handling::value, "", "the program a push starts at the other end (local and SSH)"},
    {"remote.*.uploadpack", Handling::value, "", "the program a fetch or ls-remote starts at the other end"},
    {"remote.*.vcs", Handling::value, "", "the remote helper program git-remote-<vcs> a remote uses"},
    {"protocol.allow", Handling::protocol, "", "opens transports such as ext::, which runs its address as a command"},
    {"protocol.*.allow", Handling::protocol, "", "the same for one transport"},
    {"uploadpack.packobjectshook", Handling::not_started, "",
     "Git reads it only from the user's own configuration, never the repository's"},
    {"core.pager", Handling::not_started, "", "Git starts a pager only on a terminal; the runner's output is a pipe"},
    {"core.editor", Handling::value, ":", "the editor of a commit message (the runner always passes -m)"},
    {"sequence.editor", Handling::value, ":", "the editor of an interactive rebase's list"},
    {"interactive.difffilter", Handling::value, "", "filters the diff an interactive add shows"},
    {"commit.gpgsign", Handling::value, "false", "signs each commit with the signing program"},
    {"tag.gpgsign", Handling::value, "false", "signs each annotated tag with the signing program"},
    {"push.gpgsign", Handling::value, "false", "signs each push with the signing program"},
    {"log.showsignature", Handling::value, "false", "verifies signatures with the signing program"},
    {"gpg.program", Handling::value, "gpg", "the OpenPGP signing program"},
    {"gpg.openpgp.program", Handling::value, "gpg", "the OpenPGP signing program, by its format's name"},
    {"gpg.x509.program", Handling::value, "gpgsm", "the X.509 signing program"},
    {"gpg.ssh.program", Handling::value, "ssh-keygen", "the SSH signing program"},
    {"gpg.ssh.defaultkeycommand", Handling::value, "", "the program that names the SSH signing key"},
};

// One entry of `git config --list --show-scope -z`.
struct ConfigEntry {
  std::string scope;                 // system, global, local, worktree, command
  std::string key;                   // as Git prints it: section and name lower case
  std::optional<std::string> value;  // none: the key stands alone (a boolean true)
};

std::vector<ConfigEntry> config_entries(std::string_view listing);

// Whether an entry comes from the repository's own configuration (local or
// worktree, with the files these include).
bool repository_scope(std::string_view scope);

// The table's row for a key, or none.
const ProgramKey* program_key(std::string_view key);

// What the runs in one repository carry, computed from its configuration.
struct Overrides {
  std::vector<std::string> options;  // "-c", "key=value", … for every run
  std::vector<std::string> helpers;  // the user's own credential helpers, for runs without credentials
  bool proxy_command = false;        // GIT_PROXY_COMMAND emptied
};

// The overrides for the program keys the repository's own scopes (local,
// worktree) set. Fails with the text that names a key the command line
// cannot express.
std::expected<Overrides, std::string> overrides(const std::vector<ConfigEntry>& entries);

// Where a workspace's `.git` keeps its data.
enum class Home {
  none,       // no `.git`: not a repository
  inside,     // a folder inside the workspace
  linked,     // a linked worktree whose administrative folder names this `.git` back
  submodule,  // a gitfile that only the repository's own core.worktree can vouch for
  outside,
};

struct HomeCheck {
  Home home;
  std::filesystem::path data;  // the folder a gitfile names, canonical
};

// Reads the file system only. `root` is canonical.
HomeCheck home_of(const std::filesystem::path& root);

// Whether a `submodule` home is the repository Git made for this folder:
// its core.worktree (relative to its data folder) names `root`.
bool worktree_names_root(const HomeCheck& home, const std::vector<ConfigEntry>& entries,
                         const std::filesystem::path& root);

}  // namespace quorvane_lib::git
