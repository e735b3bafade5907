/*
 * Checks three rules about GitHub repositories that need no server: which owner/name texts are
 * accepted, how records from several installations merge, and which REST path each view gets. The
 * merge test builds its input with repository_record and hands it to sorted_unique, so a change in
 * either can fail it.
 */
#include "github/repositories.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
namespace github = quorvane_lib::github;

TEST(GithubRepositoryRules, RepositoryNames) {
  // The two halves follow different rules: a leading dot or underscore passes in "a/.github" and
  // "a/_b", but ".a/b" fails. "a/_" and "a/.." fail, and so does a name that is just ".git" in any
  // letter case, while "a/b.git" passes.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a/.github", true}, {"a/_b", true},    {"a.b/c-d", true},     {"0/0", true},  {"Owner/Repo", true},
      {"a/b/c", false},    {"a", false},      {"/b", false},         {"a/", false},  {".a/b", false},
      {"a/.git", false},   {"a/.GIT", false}, {"a/.Git", false},     {"-/b", false}, {"a/b c", false},
      {"a/_", false},      {"a/b!", false},   {"\xc3\xa9/b", false}, {"", false},    {"a//b", false},
      {"a/b.git", true},   {"a/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(github::valid_repo(c.text), c.valid);
  }
}

TEST(GithubRepositoryRules, RecordsSortStablyAndDropRepeatedIds) {
  json records = json::array({
      github::repository_record({{"id", 3}, {"full_name", "o/c"}}, 1),
      github::repository_record({{"id", 1}, {"full_name", "o/a"}}, 1),
      github::repository_record({{"id", 1}, {"full_name", "o/a"}}, 2),  // the same one, through installation 2
      github::repository_record("not an object", 2),                    // all null: sorts as ""
      github::repository_record({{"id", 2}, {"full_name", "O/b"}}, 2),  // bytes: "O" before "o"
  });
  const json sorted = github::sorted_unique(records);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0]["full_name"], nullptr);
  EXPECT_EQ(sorted[0]["installation_id"], 2);
  EXPECT_EQ(sorted[1]["full_name"], "O/b");
  EXPECT_EQ(sorted[2]["full_name"], "o/a");
  // Both records with id 1 have equal sort keys, so the stable order decides which one survives:
  // the first, from installation 1.
  EXPECT_EQ(sorted[2]["installation_id"], 1);
  EXPECT_EQ(sorted[3]["full_name"], "o/c");
  // Every record has the same keys, in byte order.
  EXPECT_EQ(sorted[0].dump(),
            R"({"default_branch":null,"description":null,"full_name":null,"id":null,"installation_id":2,)"
            R"("language":null,"name":null,"permissions":null,"private":null,"updated_at":null})");
}

TEST(GithubRepositoryRules, ViewPaths) {
  EXPECT_EQ(github::view_path("o/n", "issues"), "/repos/o/n/issues?state=open&per_page=100");
  EXPECT_EQ(github::view_path("o/n", "pulls"), "/repos/o/n/pulls?state=open&per_page=100");
  EXPECT_EQ(github::view_path("o/n", "checks"), "/repos/o/n/actions/runs?per_page=30");
  EXPECT_EQ(github::view_path("o/n", "commits"), std::nullopt);
  // View names match byte for byte, so a capital letter makes the name unknown and no path comes
  // back.
  EXPECT_EQ(github::view_path("o/n", "Issues"), std::nullopt);
}
