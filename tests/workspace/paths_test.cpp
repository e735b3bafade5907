// The path rules that need no files: the protected-name test (against the
// fixture shared with the front end), the component splitter, the lexical
// refusals of the path check, and the small rules of opening a workspace
// and of the text-file layer.

#include "workspace/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "workspace/files.hpp"
#include "workspace/root.hpp"

namespace ws = quorvane_lib::workspace;
using Kind = ws::Component::Kind;

// The fixture's own "protected" flag is the expected value, so a rule is added or changed in the
// JSON file, and protected_path has to agree with it on each vector.
TEST(Protected, SharedVectors) {
  std::ifstream in(QUORVANE_SOURCE_DIR "/tests/path-vectors.json");
  ASSERT_TRUE(in) << "fixture missing";
  const auto fixture = nlohmann::json::parse(in);
  // Without this floor, a fixture whose list had been emptied would run the loop zero times and
  // pass.
  ASSERT_GT(fixture["cases"].size(), 40u);
  for (const auto& c : fixture["cases"]) {
    const std::string path = c["path"];
    EXPECT_EQ(ws::protected_path(path), c["protected"].get<bool>()) << path;
  }
}

TEST(Protected, InvalidUtf8ComponentsAreComparedWithReplacements) {
  // The bad byte comes after ".env.", so the part that makes the name protected is intact whatever
  // the byte turns into.
  EXPECT_TRUE(ws::protected_path("notes/.env.\xff"));
  EXPECT_TRUE(ws::protected_path("a\xfe/b.PEM"));
  // A bad byte is replaced, not dropped: dropping \xc3 from "dist\xc3" would leave "dist", a
  // folder name the check refuses.
  EXPECT_FALSE(ws::protected_path("\xff.env"));
  EXPECT_FALSE(ws::protected_path("dist\xc3"));
  // A lone continuation byte after KELVIN SIGN's lead bytes is no KELVIN SIGN.
  EXPECT_FALSE(ws::protected_path("a.\xE2\x84"));
  // Folding lowers ASCII letters and turns KELVIN SIGN into "k", but leaves \xC3\x89 as it is,
  // where full Unicode lowercasing would give \xC3\xA9.
  EXPECT_EQ(ws::fold_name("A\xE2\x84\xAA\xC3\x89z"), "ak\xC3\x89z");
  // One invalid byte becomes the three bytes of U+FFFD, so a folded name can be longer than its
  // input.
  EXPECT_EQ(ws::fold_name("x\xff"), "x\xEF\xBF\xBD");
}

TEST(Components, SplitsLikeAPathParser) {
  struct Case {
    std::string path;
    std::vector<ws::Component> parts;
  };
  // A "." survives only at the very start of a relative path; later ones, and those after "/",
  // vanish along with repeated and trailing slashes. A ".." is kept, never resolved against the
  // name before it.
  const std::vector<Case> cases = {
      {"", {}},
      {".", {{Kind::current, "."}}},
      {"./a", {{Kind::current, "."}, {Kind::name, "a"}}},
      {"./.", {{Kind::current, "."}}},
      {"a/./b", {{Kind::name, "a"}, {Kind::name, "b"}}},
      {"a//b///", {{Kind::name, "a"}, {Kind::name, "b"}}},
      {"a/.", {{Kind::name, "a"}}},
      {"/a", {{Kind::root, "/"}, {Kind::name, "a"}}},
      {"//a/./", {{Kind::root, "/"}, {Kind::name, "a"}}},
      {"/./a", {{Kind::root, "/"}, {Kind::name, "a"}}},
      {"a/../b", {{Kind::name, "a"}, {Kind::parent, ".."}, {Kind::name, "b"}}},
      {"../a", {{Kind::parent, ".."}, {Kind::name, "a"}}},
      {".a/..b/...", {{Kind::name, ".a"}, {Kind::name, "..b"}, {Kind::name, "..."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::components(c.path), c.parts) << c.path;

  EXPECT_TRUE(ws::same_path("/x/y", "/x//./y/"));
  // The ".." stays a component of its own, so the right side has one more than the left.
  EXPECT_FALSE(ws::same_path("/x/y", "/x/y/.."));
  EXPECT_TRUE(ws::within("/w/root", "/w/root"));
  EXPECT_TRUE(ws::within("/w/root", "/w/root/a"));
  // Whole components are compared; a plain text prefix test would take "/w/root2" for a path
  // inside "/w/root".
  EXPECT_FALSE(ws::within("/w/root", "/w/root2"));
  EXPECT_FALSE(ws::within("/w/root", "/w"));
  EXPECT_TRUE(ws::names_folder("a/"));
  EXPECT_FALSE(ws::names_folder("a"));
  EXPECT_FALSE(ws::names_folder(""));
}

TEST(SafePath, LexicalRefusalsComeBeforeAnyFileIsLookedAt) {
  // The root does not exist: every answer below is decided by the text.
  const std::filesystem::path root = "/nonexistent-quorvane-root";
  // The string with a NUL needs its explicit length, or it would end at "a". The last literal is
  // split because a hex escape would otherwise swallow the "E" that follows it.
  for (const std::string& path :
       std::vector<std::string>{"a/../b", "/etc/hosts", "..", "src\\main.rs", std::string("a\0b", 3),
                                "node_modules/x/index.js", "dist/app.js", "config/.ENV.production", "keys/server.KEY",
                                "certs/a.pem", ".Git/config", "web/.dev.vars", "ok/..",
                                "server.\xE2\x84\xAA"
                                "EY"}) {
    auto checked = ws::safe_path(root, path);
    ASSERT_FALSE(checked) << path;
    // A root that cannot be resolved gives escape_text, so getting boundary_text here shows that
    // the text was judged first.
    EXPECT_EQ(checked.error(), ws::boundary_text) << path;
  }
}

TEST(Opening, ProjectNames) {
  for (const std::string& name :
       std::vector<std::string>{std::string(100, 'a'), std::string("my-app_2"), std::string("-")}) {
    EXPECT_TRUE(ws::valid_project_name(name)) << name;
  }
  // 101 characters is one past the limit, and a letter outside ASCII is refused like a dot, a
  // space or a slash.
  for (const std::string& name :
       std::vector<std::string>{"", std::string(101, 'a'), "a.b", "a b", "caf\xC3\xA9", "a/b", ".."}) {
    EXPECT_FALSE(ws::valid_project_name(name)) << name;
  }
}

TEST(Opening, Refusals) {
  using std::filesystem::path;
  const std::optional<path> home = path("/home/u");
  const std::optional<path> data = path("/home/u/.local/share/org.quorvane.desktop");
  struct Case {
    path candidate;
    std::optional<std::string_view> refusal;
  };
  // "/home/u" is the home folder and also holds the data folder, and the drive text wins. "/home"
  // only contains both, so it gets the app-data text. A folder below the data folder is accepted,
  // as is "desktop2", which merely shares its prefix.
  const std::vector<Case> cases = {
      {"/", ws::whole_drive_text},
      {"/home/u", ws::whole_drive_text},
      {"/home/u/", ws::whole_drive_text},
      {"/home/u/project", std::nullopt},
      {"/home", ws::app_data_text},
      {"/home/u/.local", ws::app_data_text},
      {"/home/u/.local/share/org.quorvane.desktop", ws::app_data_text},
      {"/home/u/.local/share/org.quorvane.desktop/clones/r", std::nullopt},
      {"/home/u/.local/share/org.quorvane.desktop2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::open_refusal(c.candidate, home, data), c.refusal) << c.candidate;
  // With neither folder known, there is nothing to compare "/home" with, and it is accepted.
  EXPECT_EQ(ws::open_refusal("/home", std::nullopt, std::nullopt), std::nullopt);
}

TEST(TextFiles, HashesAndTemporaryNames) {
  EXPECT_EQ(ws::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ws::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ws::temporary_name(".quorvane-0f8e6a52-3b1c-4d2e-9f00-123456789abc.tmp"));
  // Each name breaks one part of the pattern: letter case, the version digit, the suffix, the
  // prefix, an empty id, and hyphens out of place. The last id still has 36 characters, so a
  // length check alone would let it through.
  for (const std::string& name : std::vector<std::string>{
           ".quorvane-0F8E6A52-3B1C-4D2E-9F00-123456789ABC.tmp", ".quorvane-0f8e6a52-3b1c-3d2e-9f00-123456789abc.tmp",
           ".quorvane-0f8e6a52-3b1c-4d2e-9f00-123456789abc", "quorvane-x.tmp", ".quorvane-.tmp",
           ".quorvane-0f8e6a523b1c-4d2e-9f00-123456789abc-.tmp"}) {
    EXPECT_FALSE(ws::temporary_name(name)) << name;
  }
}
