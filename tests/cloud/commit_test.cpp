/*
 * Pins down which commit requests cloud::checked accepts and what it makes of them. Small builders
 * produce a valid request, and the cases vary a field, a message, a path or a part number and look
 * at whether a value comes back. An accepted result carries both the serialised body and the
 * parsed commit, and the parsed commit is then fed to series_allows, series_after and
 * confirmation. The two series functions form a loop: the answer to one part yields the record
 * that the next part is matched against.
 */
#include "cloud/commit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace cloud = quorvane_lib::cloud;
using nlohmann::json;

namespace {

// Lower case matters here: the same length in capitals is refused as a parent below.
const std::string parent(40, 'c');

json change(std::string path) { return {{"path", std::move(path)}, {"content", "x\n"}}; }

// Valid by default, so a caller that replaces one argument or field knows that a refusal comes
// from that change. The list is built with json::array because nlohmann can read a bare braced
// list as an object.
json request(json changes = json::array({change("src/a.ts")}), std::string message = "Add a") {
  return {{"repo", "owner/repo"},
          {"branch", "quorvane/task-1"},
          {"parent", parent},
          {"message", std::move(message)},
          {"changes", std::move(changes)}};
}

bool passes(const json& r, std::uint32_t part = 1, std::uint32_t parts = 1) {
  return cloud::checked(r, part, parts).has_value();
}

}  // namespace

// A part number runs from 1 to the number of parts, and nine parts is the most: 9 of 9 passes,
// while 1 of 10, 0 of 2 and 3 of 2 fail.
TEST(CloudCommitRequest, PartsAndFields) {
  EXPECT_TRUE(passes(request()));
  EXPECT_TRUE(passes(request(), 9, 9));
  EXPECT_FALSE(passes(request(), 1, 10));
  EXPECT_FALSE(passes(request(), 0, 2));
  EXPECT_FALSE(passes(request(), 3, 2));

  const std::pair<const char*, json> broken[] = {
      {"repo", "owner/repo/x"},
      {"repo", 1},
      {"branch", "main"},
      {"branch", "quorvane/"},
      {"parent", std::string(40, 'C')},
      {"parent", "abc"},
      {"message", nullptr},
      {"changes", json::array()},
      {"changes", json::object()},
      {"changes", json::array({"a"})},
  };
  for (const auto& [key, value] : broken) {
    // A fresh request each time, so an earlier broken value cannot be the reason for a later
    // refusal.
    auto r = request();
    r[key] = value;
    EXPECT_FALSE(passes(r)) << key << " " << value;
  }
  // An absent key is tried apart from the wrong values above, because JSON tells a missing field
  // from a null one.
  for (const char* key : {"repo", "branch", "parent", "message", "changes"}) {
    auto r = request();
    r.erase(key);
    EXPECT_FALSE(passes(r)) << key;
  }
  EXPECT_FALSE(passes(json::array()));
  auto extra = request();
  // Unknown fields are tolerated, even nested ones.
  extra["other"] = {{"ignored", true}};
  EXPECT_TRUE(passes(extra));

  // A commit holds at most 100 changes. The paths f0 to f99 all differ, since a repeated path
  // would be refused for its own reason.
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(change("f" + std::to_string(i)));
  EXPECT_TRUE(passes(request(hundred)));
  hundred.push_back(change("f100"));
  EXPECT_FALSE(passes(request(hundred)));
}

TEST(CloudCommitRequest, SerialisedBodyKeepsTheDeclaredOrderAndItsLimit) {
  // The keys are given out of order and with a null on purpose. The body must come out as path,
  // then content or delete, then mode, with the null content left out and the blanks around the
  // message kept.
  auto r = request(json::array({{{"delete", true}, {"path", "old.txt"}, {"content", nullptr}},
                                {{"mode", "100755"}, {"content", "#!/bin/sh\n"}, {"path", "run.sh"}}}),
                   "  Tidy\t");
  const auto c = cloud::checked(r, 1, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->body, R"({"repo":"owner/repo","branch":"quorvane/task-1","parent":")" + parent +
                         R"(","message":"  Tidy\t","changes":[{"path":"old.txt","delete":true},)"
                         R"({"path":"run.sh","content":"#!/bin/sh\n","mode":"100755"}]})");

  // The body's own limit: the content that fills it exactly, and one byte more.
  const auto sized = [&](std::size_t n) {
    // An 'x' needs no JSON escape, so n of them add exactly n bytes to the body.
    return request(json::array({{{"path", "a"}, {"content", std::string(n, 'x')}}}));
  };
  // With empty content the size is all the surrounding JSON. Filling with max_commit_body - fixed
  // therefore gives fixed + (max_commit_body - fixed), the limit itself, which is still accepted.
  const std::size_t fixed = cloud::checked(sized(0), 1, 1)->body.size();
  EXPECT_TRUE(passes(sized(cloud::max_commit_body - fixed)));
  EXPECT_FALSE(passes(sized(cloud::max_commit_body - fixed + 1)));
}

TEST(CloudCommitRequest, MessageRule) {
  struct Case {
    std::string message;
    bool ok;
  };
  // The limit is 500 characters, counted after control characters and surrounding blanks are gone.
  // A line that starts with a word ending in -by, then optional spaces and a colon, is refused in
  // any letter case; "Fixed-by-design:" passes because -by is not what meets the colon. The
  // Acked-by literal is split because a hex escape would otherwise swallow the A as one more
  // digit.
  const Case cases[] = {
      {"Fix", true},
      {"", false},
      {"   \t\x01\x7f\n ", false},
      {"\xe2\x80\x83\xef\xbb\xbf\xc2\xa0", false},  // em space, ZWNBSP, no-break space: all trimmed
      {"\xc2\x85", true},                           // NEXT LINE is not trimmed
      {std::string(500, 'a') + "\t\n", true},
      {std::string(501, 'a'), false},
      {std::string(499, 'a') + "\xc3\xa9", true},  // 500 characters, 501 bytes
      {"a\x01" + std::string(499, 'b'), true},     // the control character does not count
      {"Add\n\nCo-authored-by: someone", false},
      {"Signed-off-by:x", false},
      {"CO-AUTHORED-BY  : x", false},
      {"Add\n \xe3\x80\x80"
       "Acked-by: y",
       false},
      {"-by: x", true},
      {"By: x", true},
      {"Reviewed-by x", true},
      {"Fixed-by-design: x", true},
      {"Add\nx-by: x", false},          // four characters: the shortest run that is one
      {"Add\nab-by\t: x", false},       // the tab goes with the control characters first
      {"Add\nab-by\xc2\xa0: x", true},  // only spaces may stand before the colon
      {"Add\nCo-authored-by", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::commit_message_ok(c.message), c.ok) << c.message;
  // The message goes out as written, not as cleaned.
  const auto c = cloud::checked(request(json::array({change("a")}), " M\x01 "), 1, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->commit.message, " M\x01 ");
}

TEST(CloudCommitRequest, ChangeShapes) {
  // Two shapes pass: content with an optional mode of 100644 or 100755, or delete set to true with
  // neither of them. A null counts as absent, but delete set to false is refused even beside valid
  // content. The mode must be a string, so the number 100644 fails.
  const std::pair<json, bool> cases[] = {
      {{{"path", "a"}, {"content", "x"}}, true},
      {{{"path", "a"}, {"content", "x"}, {"mode", "100644"}}, true},
      {{{"path", "a"}, {"content", ""}, {"mode", "100755"}, {"delete", nullptr}}, true},
      {{{"path", "a"}, {"delete", true}}, true},
      {{{"path", "a"}, {"delete", true}, {"mode", nullptr}, {"content", nullptr}}, true},
      {{{"path", "a"}, {"mode", "100644"}, {"delete", true}}, false},
      {{{"path", "a"}, {"content", "x"}, {"mode", "100644"}, {"delete", true}}, false},
      {{{"path", "a"}, {"delete", false}}, false},
      {{{"path", "a"}, {"content", "x"}, {"delete", false}}, false},
      {{{"path", "a"}, {"content", "x"}, {"delete", true}}, false},
      {{{"path", "a"}, {"content", "x"}, {"mode", "120000"}}, false},
      {{{"path", "a"}, {"content", "x"}, {"mode", 100644}}, false},
      {{{"path", "a"}, {"content", 1}}, false},
      {{{"path", "a"}, {"delete", "true"}}, false},
      {{{"path", "a"}}, false},
      {{{"content", "x"}}, false},
  };
  for (const auto& [c, ok] : cases) EXPECT_EQ(passes(request(json::array({c}))), ok) << c;
}

TEST(CloudCommitRequest, PathRule) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The automation folders are matched at the repository root and without regard to case, so
  // docs/.github/workflows passes and .GitHub/Workflows does not. A letter before a colon reads as
  // a drive and is refused, while 1:x passes. The KELVIN SIGN literal is split because the f of
  // "flows" would be read as part of the hex escape.
  const Case cases[] = {
      {"src/a.ts", true},
      {".github/dependabot.yml", true},
      {".github/workflows-notes.md", true},
      {"docs/.github/workflows/x.yml", true},
      {".github", false},
      {".GitHub/Workflows", false},
      {".github/actions", false},
      {".github/workflows/ci.yml", false},
      {".github/actions/setup/action.yml", false},
      {".github/wor\xe2\x84\xaa"
       "flows/ci.yml",
       false},  // KELVIN SIGN lower-cases to k
      {"", false},
      {"/etc/passwd", false},
      {"C:/x", false},
      {"c:x", false},
      {"1:x", true},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/", false},
      {".", false},
      {".env", false},
      {"src/.git/config", false},
      {std::string(1000, 'a'), true},
      {std::string(1001, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(request(json::array({change(c.path)}))), c.ok) << c.path;
  // Characters, not bytes: 1000 letters of two bytes each.
  std::string wide;
  // This makes 2,000 bytes but 1,000 characters, so a limit counted in bytes would wrongly refuse
  // it.
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(passes(request(json::array({change(wide)}))));
  EXPECT_FALSE(passes(request(json::array({change(wide + "e")}))));
  // The same path twice in one commit, byte for byte; another case is another path.
  EXPECT_FALSE(passes(request(json::array({change("a.txt"), {{"path", "a.txt"}, {"delete", true}}}))));
  EXPECT_TRUE(passes(request(json::array({change("a.txt"), change("A.txt")}))));
}

TEST(CloudCommitRequest, PathRuleAgreesWithTheSharedPathCases) {
  // Paths the shared cases hold that are not protected names but break
  // another rule of a change (the shape of a repository path, the
  // automation folders).
  const std::set<std::string> refused_otherwise = {
      ".github/workflows/ci.yml", "", ".", "..", "/", "/etc/hosts", "./src/a.ts"};
  // The macro must expand to a string literal, since it is joined to the path at compile time. If
  // the file cannot be opened, json::parse throws and the test fails instead of passing with no
  // cases.
  std::ifstream in(QUORVANE_SOURCE_DIR "/tests/path-vectors.json");
  const json vectors = json::parse(in);
  for (const auto& c : vectors["cases"]) {
    const std::string path = c["path"];
    // Starts empty for each path, so no case depends on the ones before it.
    std::vector<std::string> seen;
    const cloud::Change change{path, "x", std::nullopt, std::nullopt};
    const bool expected = !c["protected"].get<bool>() && !refused_otherwise.contains(path);
    EXPECT_EQ(cloud::change_ok(change, seen), expected) << path;
  }
}

TEST(CloudCommitSeries, CoversTheNextPartUntilItsDeadline) {
  const auto c = cloud::checked(request(), 2, 3);
  ASSERT_TRUE(c.has_value());
  // Expects part 2 of 3 with a deadline of 1,000, matching the commit checked above.
  const cloud::Series series{"owner/repo", "quorvane/task-1", parent, 2, 3, 1'000};
  EXPECT_TRUE(cloud::series_allows(series, c->commit, 2, 3, 999));
  // The deadline itself is already too late: 999 passes and 1,000 does not. The refusals after
  // this use time 0, so the deadline cannot be their cause.
  EXPECT_FALSE(cloud::series_allows(series, c->commit, 2, 3, 1'000));
  EXPECT_FALSE(cloud::series_allows(series, c->commit, 3, 3, 0));
  EXPECT_FALSE(cloud::series_allows(series, c->commit, 2, 4, 0));
  EXPECT_FALSE(cloud::series_allows(std::nullopt, c->commit, 2, 3, 0));
  // Repository, branch and parent compared byte for byte.
  auto other_repo = series, other_branch = series, other_parent = series;
  other_repo.repo = "Owner/repo";
  other_branch.branch = "quorvane/task-2";
  other_parent.parent = std::string(40, 'd');
  for (const auto& changed : {other_repo, other_branch, other_parent}) {
    EXPECT_FALSE(cloud::series_allows(changed, c->commit, 2, 3, 0));
  }
}

TEST(CloudCommitSeries, AfterEachAnswer) {
  const auto c = cloud::checked(request(), 1, 3);
  ASSERT_TRUE(c.has_value());
  const std::string made(40, 'e');
  // Repository, branch, part numbers and deadline all differ from the commit's, so a value carried
  // over from the old record by mistake would show.
  const cloud::Series before{"x/y", "quorvane/z", parent, 5, 9, 7};
  const auto next = cloud::series_after(before, c->commit, 1, 3, 200, {{"commit", made}, {"url", "u"}}, 100);
  // The new record takes its repository and branch from the commit, its parent from the id just
  // made, its part from 1 + 1 = 2, and its deadline from 100 + 600,000 = 600,100. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(next, (cloud::Series{"owner/repo", "quorvane/task-1", made, 2, 3, 100 + 600'000}));
  // The last part, and a 200 without a commit id, end the series.
  EXPECT_EQ(cloud::series_after(before, c->commit, 3, 3, 200, {{"commit", made}}, 100), std::nullopt);
  // Capitals do not make a commit id, so this counts as a 200 without one.
  EXPECT_EQ(cloud::series_after(before, c->commit, 1, 3, 200, {{"commit", std::string(40, 'E')}}, 100), std::nullopt);
  EXPECT_EQ(cloud::series_after(before, c->commit, 1, 3, 200, nullptr, 100), std::nullopt);
  // Any other status keeps what was there.
  EXPECT_EQ(cloud::series_after(before, c->commit, 1, 3, 429, {{"code", "rate_limited"}}, 100), before);
  // With no series before, a failed answer does not start one.
  EXPECT_EQ(cloud::series_after(std::nullopt, c->commit, 1, 3, 500, nullptr, 100), std::nullopt);
}

TEST(CloudCommitRequest, ConfirmationText) {
  const auto c = cloud::checked(request(json::array({change("a"), {{"path", "b"}, {"delete", true}}})), 1, 1);
  ASSERT_TRUE(c.has_value());
  // A deletion counts as a file, so one write and one delete make 2. The sentence about parts
  // appears for 3 parts and is left out for 1.
  EXPECT_EQ(cloud::confirmation(c->commit, 1),
            "Commit 2 file(s) to owner/repo on branch quorvane/task-1? This publishes the changes to GitHub.");
  EXPECT_EQ(cloud::confirmation(c->commit, 3),
            "Commit 2 file(s) to owner/repo on branch quorvane/task-1? This publishes the changes to GitHub. The "
            "commit is sent in 3 parts; this approval covers all of them.");
}
