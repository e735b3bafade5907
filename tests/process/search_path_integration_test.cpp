/*
 * Runs search_path, same_path, default_lang and run_environment against small folder trees built
 * in a temporary folder, with a folder inside it passed in place of /etc. The table cases share
 * one path: the layout is written to disk, the placeholder for the home folder is filled in, an
 * Environment is set up, and the whole resulting string is compared. Order and duplicates
 * therefore count as much as content. The expected order is the application's own PATH entries,
 * the fixed folders, those from the path files, the tool folders below HOME, and last one node
 * version.
 */
#include "process/search_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/environment.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using quorvane_lib::process::default_lang;
using quorvane_lib::process::Environment;
using quorvane_lib::process::run_environment;
using quorvane_lib::process::same_path;
using quorvane_lib::process::search_path;
using quorvane_test::TempDir;

namespace {

// Added after the PATH entries in this order. A folder that PATH already names is left out, so
// cases with such an entry spell out the shortened rest instead of using this text.
const std::string fixed =
    "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";

// The result starts with a colon so that it can be appended directly to a list that already has
// entries. The order of the folders is part of what the cases compare.
std::string home_tools(const std::string& home) {
  std::string out;
  for (const char* folder : {".cargo/bin", ".local/bin", ".bun/bin", ".deno/bin", ".volta/bin", ".asdf/shims",
                             ".local/share/mise/shims", ".pyenv/shims", "go/bin"}) {
    out += ":" + home + "/" + folder;
  }
  return out;
}

// Takes the version as its folder is named, including the "v", and starts with a colon like
// home_tools.
std::string nvm(const std::string& home, const std::string& version) {
  return ":" + home + "/.nvm/versions/node/" + version + "/bin";
}

// Files and folders below one test folder; "{home}" in a text stands for the
// home folder of the case.
struct Layout {
  // Paths are relative to the test folder; an absolute one would replace the base when joined to
  // it. Missing parent folders are created, so "etc/paths.d/d/inner" also makes a folder d among
  // the path files.
  std::map<std::string, std::string> files;  // path -> content
  // Created even if nothing is put into them, which is enough for node versions, as only their bin
  // folder has to exist.
  std::vector<std::string> dirs;
};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position and
// the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void build(const fs::path& base, const Layout& layout) {
  for (const auto& dir : layout.dirs) fs::create_directories(base / dir);
  for (const auto& [path, content] : layout.files) {
    fs::create_directories((base / path).parent_path());
    std::string text = content;
    // The temporary folder differs from case to case, so file contents can name the home folder
    // only through the placeholder.
    replace_all(text, "{home}", (base / "home").string());
    // Binary mode keeps the line ends of the CRLF case as written. The unnamed stream is closed at
    // the end of the statement, so the content is on disk before search_path reads it.
    std::ofstream(base / path, std::ios::binary) << text;
  }
}

Layout node_versions(std::vector<std::string> names) {
  Layout layout;
  for (const auto& name : names) layout.dirs.push_back("home/.nvm/versions/node/" + name + "/bin");
  return layout;
}

// Works on its own copy of the layout, so several cases can start from the same set of versions.
// An alias name may hold a slash, as "lts/iron" does; build then makes the folder for it.
Layout with_alias(Layout layout, std::map<std::string, std::string> aliases) {
  for (const auto& [name, text] : aliases) layout.files["home/.nvm/alias/" + name] = text;
  return layout;
}

struct Case {
  std::string name;
  // Unset and empty are separate inputs: with no value the variable is not set at all, with "" it
  // is set to an empty text.
  std::optional<std::string> path;  // PATH, none: unset
  std::optional<std::string> home;  // HOME, none: unset; "{home}" is the case's home folder
  Layout layout;
  std::string expected;
};

}  // namespace

TEST(SearchPath, Table) {
  const std::string H = "{home}";
  // Without a usable alias v20.11.1 wins, since 11 is above 9 as a number though not as text. A
  // result of v18.17.0 or v20.9.0 can thus come only from the alias.
  const auto versions = node_versions({"v18.17.0", "v20.9.0", "v20.11.1"});
  // In the case with .cargo/bin already in PATH, the expected text takes home_tools from its
  // second colon on, which drops just that first folder.
  const std::vector<Case> cases = {
      {"PATH and HOME unset: fixed folders then path files, each once",
       std::nullopt,
       std::nullopt,
       {{{"etc/paths", "/usr/bin\n/opt/tools\n"}, {"etc/paths.d/10-extra", "/opt/tools\n/opt/more\n"}}, {}},
       fixed + ":/opt/tools:/opt/more"},
      {"duplicates in PATH stay, the folder is not added again",
       "/usr/bin:/usr/bin",
       std::nullopt,
       {},
       "/usr/bin:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/bin:/usr/sbin:/sbin"},
      {"a trailing slash, doubled slashes and inner dots name the same folder",
       "/opt/homebrew/bin/://usr//local/./bin",
       std::nullopt,
       {},
       "/opt/homebrew/bin/://usr//local/./bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"dot-dot is not folded", "/usr/lib/../bin", std::nullopt, {}, "/usr/lib/../bin:" + fixed},
      {"an empty PATH adds nothing", "", std::nullopt, {}, fixed},
      {"empty and relative entries are left out", "bin::./x:/y:", std::nullopt, {}, "/y:" + fixed},
      {"path file lines: trimmed, split at colons, relative parts and empty lines dropped, CRLF",
       std::nullopt,
       std::nullopt,
       {{{"etc/paths", "  /usr/local/bin  \n/one:/two\nbin\n\n/three:rel:/four\r\n\t/five/\n"}}, {}},
       fixed + ":/one:/two:/three:/four:/five/"},
      {"paths.d files in ascending order of their paths; folders and non-UTF-8 files skipped",
       std::nullopt,
       std::nullopt,
       {{{"etc/paths.d/b", "/from-b\n"},
         {"etc/paths.d/a", "/from-a\n"},
         {"etc/paths.d/c", "/from-c\n\xff\n"},
         {"etc/paths.d/d/inner", "/from-d\n"}},
        {}},
       fixed + ":/from-a:/from-b"},
      {"no /etc/paths, only paths.d",
       "/x",
       std::nullopt,
       {{{"etc/paths.d/only", "/only\n"}}, {}},
       "/x:" + fixed + ":/only"},
      {"HOME adds the home tool folders", "/x", H, {}, "/x:" + fixed + home_tools(H)},
      {"HOME already in PATH with a trailing slash",
       H + "/.cargo/bin/",
       H,
       {},
       H + "/.cargo/bin/:" + fixed + home_tools(H).substr(home_tools(H).find(":", 1))},
      {"a relative HOME adds nothing", "/x", "home", node_versions({"v20.0.0"}), "/x:" + fixed},
      {"an empty HOME adds nothing", "/x", "", {}, "/x:" + fixed},
      {"nvm: the highest version in numeric order", "/x", H, versions,
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: 10 sorts above 9", "/x", H, node_versions({"v9.11.2", "v10.0.0", "v9.2.0"}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v10.0.0")},
      {"nvm: a shorter version sorts first", "/x", H, node_versions({"v20.1.0", "v20.1"}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.1.0")},
      {"nvm: alias 18", "/x", H, with_alias(versions, {{"default", "18\n"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v18.17.0")},
      {"nvm: alias v20.9", "/x", H, with_alias(versions, {{"default", " v20.9 \n"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.9.0")},
      {"nvm: alias 22 not installed", "/x", H, with_alias(versions, {{"default", "22"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: alias with more numbers than any version", "/x", H, with_alias(versions, {{"default", "20.9.0.1"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: alias naming an alias", "/x", H, with_alias(versions, {{"default", "lts/iron\n"}, {"lts/iron", "20.11"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: a chain that names no version within four files", "/x", H,
       with_alias(versions, {{"default", "a"}, {"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "18"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: a chain that names a version in the fourth file", "/x", H,
       with_alias(versions, {{"default", "a"}, {"a", "b"}, {"b", "c"}, {"c", "18"}}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v18.17.0")},
      {"nvm: an absolute alias name stays inside the alias folder", "/x", H,
       [&] {
         // The placeholder becomes an absolute path here. Joined plainly to the alias folder it
         // would lead out to the file below, whose 18 would select v18.17.0; the expected v20.11.1
         // shows that it is not followed.
         auto layout = with_alias(versions, {{"default", "{home}/outside"}});
         layout.files["home/outside"] = "18";
         return layout;
       }(),
       "/x:" + fixed + home_tools(H) + nvm(H, "v20.11.1")},
      {"nvm: names that are no versions, a version without bin", "/x", H,
       [&] {
         // Only v18.17.0 counts as a version here. The last name has a number of twenty nines,
         // which is more than 64 bits can hold, and has to be skipped rather than wrap or fail the
         // search.
         auto layout =
             node_versions({"v18.17.0", "v20.x.1", "system", "v21..0", "v-22.0", "v", "v99999999999999999999"});
         // This would be the highest version, but it has no bin folder and so must not be chosen.
         layout.dirs.push_back("home/.nvm/versions/node/v23.0.0");
         return layout;
       }(),
       "/x:" + fixed + home_tools(H) + nvm(H, "v18.17.0")},
      {"nvm: a plus sign in front of a number is accepted", "/x", H, node_versions({"v18.0.0", "v+19.0"}),
       "/x:" + fixed + home_tools(H) + nvm(H, "v+19.0")},
      {"nvm: an empty versions folder gives nothing",
       "/x",
       H,
       {{}, {"home/.nvm/versions/node"}},
       "/x:" + fixed + home_tools(H)},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the files of one layout from showing up in the next.
    TempDir dir;
    const std::string home = (dir / "home").string();
    build(dir.path(), c.layout);
    std::string expected = c.expected;
    replace_all(expected, "{home}", home);
    // Starts from a fixed variable instead of the test process's environment, so the machine's own
    // PATH and HOME have no influence.
    Environment env{{"USER", "someone"}};
    if (c.path) {
      std::string path = *c.path;
      replace_all(path, "{home}", home);
      env.set("PATH", path);
    }
    if (c.home) {
      std::string value = *c.home;
      replace_all(value, "{home}", home);
      env.set("HOME", value);
    }
    EXPECT_EQ(search_path(env, dir / "etc"), expected) << c.name;
  }
}

// A colon separates PATH entries, so a folder below such a home cannot be written as one entry.
// The result is then the application's PATH alone, without even the fixed folders, or an empty
// text if PATH is unset.
TEST(SearchPath, HomeHoldingAColonGivesTheApplicationsPathUnchanged) {
  TempDir dir;
  const auto home = dir / "odd:home";
  fs::create_directories(home);
  EXPECT_EQ(search_path(Environment{{"PATH", "/usr/bin:/x"}, {"HOME", home.string()}}, dir / "etc"), "/usr/bin:/x");
  EXPECT_EQ(search_path(Environment{{"HOME", home.string()}}, dir / "etc"), "");
}

// The environment stays the same between the two calls and only the files change, so a result
// remembered from the first call would fail here.
TEST(SearchPath, ComputedAfreshForEveryChild) {
  TempDir dir;
  const Environment env{{"PATH", "/x"}, {"HOME", (dir / "home").string()}};
  const auto before = search_path(env, dir / "etc");
  fs::create_directories(dir / "home/.nvm/versions/node/v22.1.0/bin");
  fs::create_directories(dir / "etc");
  std::ofstream(dir / "etc/paths") << "/added\n";
  const auto after = search_path(env, dir / "etc");
  EXPECT_EQ(before.find("v22.1.0"), std::string::npos);
  EXPECT_NE(after.find((dir / "home/.nvm/versions/node/v22.1.0/bin").string()), std::string::npos);
  // The colon behind the entry holds because the home tool folders follow those from the path
  // files.
  EXPECT_NE(after.find(":/added:"), std::string::npos);
}

// Compares the texts component by component: repeated slashes, a trailing slash and inner dots do
// not matter, while a leading dot, letter case and dot-dot do. Folding "lib/.." could name another
// folder if lib is a symbolic link.
TEST(SearchPath, SamePathByComponents) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& p : std::vector<Pair>{{"/usr/bin", "/usr/bin/", true},
                                         {"/usr/bin", "//usr///bin", true},
                                         {"/usr/./bin/.", "/usr/bin", true},
                                         {"/usr/lib/../bin", "/usr/bin", false},
                                         {"usr/bin", "/usr/bin", false},
                                         {"./bin", "bin", false},
                                         {"", ".", false},
                                         {"/Usr/bin", "/usr/bin", false}}) {
    EXPECT_EQ(same_path(p.a, p.b), p.same) << p.a << " vs " << p.b;
  }
}

// LC_ALL, LC_CTYPE and LANG count as naming a locale once they are not empty, and "C" is enough.
// LC_MESSAGES does not count, so the default is still given beside it.
TEST(DefaultLang, OnlyWhenNoLocaleIsNamed) {
  struct LangCase {
    Environment env;
    std::optional<std::string> expected;
  };
  const std::vector<LangCase> cases = {
      {{}, "en_US.UTF-8"},
      {{{"LANG", ""}}, "en_US.UTF-8"},
      {{{"LANG", ""}, {"LC_ALL", ""}, {"LC_CTYPE", ""}}, "en_US.UTF-8"},
      {{{"LC_CTYPE", "C"}}, std::nullopt},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", ""}}, std::nullopt},
      {{{"LANG", "fr_FR.UTF-8"}}, std::nullopt},
      {{{"LC_MESSAGES", "fr_FR.UTF-8"}}, "en_US.UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_lang(c.env), c.expected);
}

// Of the twelve variables seven reach the child; USER, TMPDIR, http_proxy, GITHUB_TOKEN and
// LC_MESSAGES are dropped.
TEST(RunEnvironment, OnlyThePassThroughVariablesThenPathAndLang) {
  TempDir dir;
  const Environment app{{"USER", "someone"},        {"TMPDIR", "/tmp/x"},  {"HOME", (dir / "home").string()},
                        {"http_proxy", "http://p"}, {"PATH", "/usr/bin"},  {"LANG", ""},
                        {"SHELL", "/bin/zsh"},      {"CARGO_HOME", "/c"},  {"TEMP", ""},
                        {"GITHUB_TOKEN", "secret"}, {"RUSTUP_HOME", "/r"}, {"LC_MESSAGES", "C"}};
  const auto child = run_environment(app, dir / "etc");
  std::vector<std::string> names;
  for (const auto& [name, value] : child.entries()) names.push_back(name);
  // The order is not that of the application, where TEMP comes after CARGO_HOME. LANG keeps its
  // place although its value is replaced, and PATH is last.
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "TEMP", "LANG", "SHELL", "CARGO_HOME", "RUSTUP_HOME", "PATH"}));
  EXPECT_EQ(child.get("LANG"), "en_US.UTF-8");
  // An empty value is passed on as empty, not dropped; only LANG gets a default.
  EXPECT_EQ(child.get("TEMP"), "");
  EXPECT_EQ(child.get("PATH"), search_path(app, dir / "etc"));

  const auto with_locale = run_environment(Environment{{"LC_ALL", "C.UTF-8"}}, dir / "etc");
  EXPECT_EQ(with_locale.get("LC_ALL"), "C.UTF-8");
  EXPECT_FALSE(with_locale.get("LANG"));
}
