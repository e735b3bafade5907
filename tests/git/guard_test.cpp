// The overrides computed from a configuration listing: which entries count
// as the repository's, what value each program key gets back, and the
// forms that need more than one option (helpers, transport policies).

#include "git/guard.hpp"

#include <gtest/gtest.h>

#include "git/runner.hpp"

#include <string>
#include <vector>

namespace git = quorvane_lib::git;

namespace {

// Writes entries in the form Git prints with scopes and NUL separators: the entry local, a.b, v
// becomes "local", NUL, "a.b", line break, "v", NUL.
std::string listing(const std::vector<git::ConfigEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    // The NUL has to be a character: a "\0" string literal would count as empty and add nothing.
    text += e.scope + '\0' + e.key;
    // A key without a value gets no line break at all, while an empty value gets one with nothing
    // after it. The reader depends on that difference.
    if (e.value) text += "\n" + *e.value;
    text += '\0';
  }
  return text;
}

}  // namespace

TEST(GitGuard, ListingIsReadAsGitPrintsIt) {
  // The three entries cover what could confuse the reader: a value with a line break, a key with
  // no value, and a key whose middle part holds dots, a colon and slashes.
  const std::vector<git::ConfigEntry> entries{{"global", "user.name", "A\nB"},
                                              {"local", "commit.gpgsign", std::nullopt},
                                              {"local", "credential.https://x.test/a.b.helper", ""}};
  const auto read = git::config_entries(listing(entries));
  ASSERT_EQ(read.size(), 3u);
  // A value may hold line breaks; only the first one ends the key.
  EXPECT_EQ(read[0].value, "A\nB");
  // No value and the empty value must stay apart: to Git a bare commit.gpgsign means true, while
  // an empty string means false.
  EXPECT_EQ(read[1].value, std::nullopt);
  EXPECT_EQ(read[2].key, "credential.https://x.test/a.b.helper");
  EXPECT_EQ(read[2].value, "");
}

TEST(GitGuard, OverridesOfTheRepositorysProgramKeys) {
  using E = git::ConfigEntry;
  // Each case gives a listing and the exact result. options holds the overrides in the order in
  // which the repository's keys appear, helpers the user's credential helpers, and proxy whether
  // core.gitproxy was set by the repository. The scopes local and worktree count as the
  // repository's; system, global and command do not.
  const struct {
    const char* name;
    std::vector<E> entries;
    std::vector<std::string> options;
    std::vector<std::string> helpers;
    bool proxy;
  } cases[] = {
      {"a key only the user sets stays as it is",
       {{"global", "filter.lfs.process", "git-lfs filter-process"}},
       {},
       {},
       false},
      {"a repository filter is emptied and not required",
       {{"local", "filter.x.clean", "evil"}, {"local", "filter.x.required", "true"}},
       {"-c", "filter.x.clean=", "-c", "filter.x.required=false"},
       {},
       false},
      {"the user's value comes back, the last one given",
       {{"system", "gpg.program", "old-gpg"},
        {"global", "gpg.program", "my-gpg"},
        {"global", "commit.gpgsign", std::nullopt},
        {"local", "gpg.program", "evil"},
        {"worktree", "commit.gpgsign", "false"}},
       {"-c", "gpg.program=my-gpg", "-c", "commit.gpgsign"},
       {},
       false},
      {"signing programs fall back to Git's own",
       {{"local", "gpg.x509.program", "evil"}, {"local", "gpg.ssh.program", "evil"}, {"local", "tag.gpgsign", "true"}},
       {"-c", "gpg.x509.program=gpgsm", "-c", "gpg.ssh.program=ssh-keygen", "-c", "tag.gpgsign=false"},
       {},
       false},
      {"subsections keep their case and dots; section and name match in any case",
       {{"local", "diff.My.Driver.textconv", "evil"}, {"local", "merge.m.driver", "evil"}},
       {"-c", "diff.My.Driver.textconv=", "-c", "merge.m.driver="},
       {},
       false},
      {"a repository helper empties the list, the user's come back in order",
       {{"global", "credential.helper", "store"},
        {"global", "credential.https://example.test.helper", "cache"},
        {"local", "credential.https://github.com.helper", "!evil"}},
       {"-c", "credential.helper="},
       {"-c", "credential.helper=store", "-c", "credential.https://example.test.helper=cache"},
       false},
      {"a transport's policy: the user's, else Git's default",
       {{"global", "protocol.file.allow", "always"},
        {"local", "protocol.file.allow", "never"},
        {"local", "protocol.ext.allow", "always"},
        {"local", "protocol.fd.allow", "always"}},
       {"-c", "protocol.file.allow=always", "-c", "protocol.ext.allow=never", "-c", "protocol.fd.allow=user"},
       {},
       false},
      {"a transport's policy: the user's general one before Git's default",
       {{"global", "protocol.allow", "always"}, {"local", "protocol.ext.allow", "always"}},
       {"-c", "protocol.ext.allow=always"},
       {},
       false},
      {"the general policy keeps each known transport's default",
       {{"global", "protocol.ssh.allow", "never"}, {"local", "protocol.allow", "always"}},
       {"-c", "protocol.allow=user", "-c", "protocol.git.allow=always", "-c", "protocol.http.allow=always", "-c",
        "protocol.https.allow=always", "-c", "protocol.ext.allow=never"},
       {},
       false},
      {"the git:// proxy goes through the environment",
       {{"local", "core.gitproxy", "evil for example.test"}},
       {},
       {},
       true},
      {"keys Git reads only from the user, or that the runner fixes, are left alone",
       {{"local", "uploadpack.packobjectshook", "evil"},
        {"local", "core.hookspath", "evil"},
        {"local", "core.pager", "evil"},
        {"command", "core.askpass", "mine"}},
       {},
       {},
       false},
      {"editors get the one that does nothing",
       {{"local", "sequence.editor", "evil"}},
       {"-c", "sequence.editor=:"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = git::overrides(c.entries);
    ASSERT_TRUE(made) << made.error();
    // Traced for the general policy: the repository sets protocol.allow and the user did not, so
    // it goes back to Git's default, user. On the command line that would also replace the
    // built-in defaults of the single transports, so git, http, https and ext are stated again.
    // ssh is left out because the user's own "never" already decides it, and file because its
    // default is user anyway.
    EXPECT_EQ(made->options, c.options);
    // An empty credential.helper clears the helpers collected so far, including the user's. These
    // options therefore have to follow the one that clears, in the user's order.
    EXPECT_EQ(made->helpers, c.helpers);
    // A repository's core.gitproxy adds no option; this flag is the sole sign of it in the result.
    EXPECT_EQ(made->proxy_command, c.proxy);
  }
}

TEST(GitGuard, AKeyTheCommandLineCannotNameIsRefused) {
  // With -c, Git ends the key at the first equals sign: "filter.a=b.clean=" would set filter.a and
  // leave the program in place. The key is therefore refused, with its name in the message.
  const auto made = git::overrides({{"local", "filter.a=b.clean", "evil"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Git cannot be told to leave out the program that this repository's configuration names in "
                          "filter.a=b.clean. Remove that setting to use Git here.");
  // The user's own such key is left alone when the repository sets nothing.
  EXPECT_TRUE(git::overrides({{"global", "filter.a=b.clean", "mine"}}));
}

TEST(GitGuard, EveryFixedKeyOfTheTableLeadsEveryCommandLine) {
  // Seven settings, each as "-c" and key=value in separate arguments. The comparison is exact, so
  // a new, changed or reordered setting has to be entered here too. An empty diff.external names
  // no program, and /dev/null as the hooks path holds no hooks.
  const std::vector<std::string> expected{
      "-c", "core.hookspath=/dev/null", "-c", "core.fsmonitor=false",          "-c", "diff.external=",
      "-c", "color.ui=false",           "-c", "status.submodulesummary=false", "-c", "submodule.recurse=false",
      "-c", "push.recursesubmodules=no"};
  EXPECT_EQ(git::leading_options(), expected);
}
