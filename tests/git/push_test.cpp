// The pure push rules: the branch rule, the remote normal form and the
// push credential.

#include "git/push.hpp"

#include <gtest/gtest.h>

namespace git = quorvane_lib::git;

TEST(GitPushRules, FeatureBranch) {
  const std::string at_limit = "quorvane/" + std::string(110, 'a');
  ASSERT_EQ(at_limit.size(), 119u);
  const struct {
    std::string name;
    bool passes;
  } cases[] = {
      {at_limit, true},        {at_limit + "a", false},  {"quorvane/", false},
      {"quorvane", false},     {"quorvane/a", true},     {"quorvane/Fix-12_b/c", true},
      {"quorvane/a.b", false}, {"quorvane/a..b", false}, {"quorvane/a/", false},
      {"quorvane//a", true},   {"quorvane/a b", false},  {"quorvane/\xc3\xa9", false},
      {"Quorvane/a", false},   {"main", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::feature_branch(c.name), c.passes) << c.name;
}

TEST(GitPushRules, RemoteNormalForm) {
  const std::string normal = "https://github.com/owner/name.git";
  const struct {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"git@github.com:owner/name.git", normal},
      {"ssh://git@github.com/owner/name", normal},
      {"https://github.com/owner/name.git", normal},
      {"https://github.com/owner/name", normal},
      {"https://github.com/Owner-1/na.me_2.git", "https://github.com/Owner-1/na.me_2.git"},
      {"https://github.com/owner/.git.git", "https://github.com/owner/.git.git"},
      {"https://github.com/owner/x.git.git", "https://github.com/owner/x.git.git"},
      {"https://github.com/owner/.git", std::nullopt},
      {"https://user@github.com/owner/name.git", std::nullopt},
      {"https://x-access-token:ghs_abc@github.com/owner/name.git", std::nullopt},
      {"https://github.com:443/owner/name.git", std::nullopt},
      {"https://github.com/owner/name/", std::nullopt},
      {"https://github.com/owner/name.git/", std::nullopt},
      {"https://GitHub.com/owner/name.git", std::nullopt},
      {"https://github.com/owner/name/extra", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com//name", std::nullopt},
      {"https://github.com/../name", std::nullopt},
      {"https://github.com/owner/..", std::nullopt},
      {"https://github.com/ow ner/name", std::nullopt},
      {"http://github.com/owner/name.git", std::nullopt},
      {"https://gitlab.com/owner/name.git", std::nullopt},
      {"https://github.com.evil.test/owner/name.git", std::nullopt},
      {"ssh://git@github.com:22/owner/name.git", std::nullopt},
      {"git@github.com:/owner/name.git", std::nullopt},
      {"github.com:owner/name.git", std::nullopt},
      {" https://github.com/owner/name.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git::github_remote(c.url), c.expected) << c.url;
}

TEST(GitPushRules, PushCredentialIsBase64OfTheAccessTokenUser) {
  const struct {
    std::string token;
    std::string expected;
  } cases[] = {
      {"ghs_abc", "eC1hY2Nlc3MtdG9rZW46Z2hzX2FiYw=="},
      {"ghs_abcd", "eC1hY2Nlc3MtdG9rZW46Z2hzX2FiY2Q="},
      {"ghs_abcde", "eC1hY2Nlc3MtdG9rZW46Z2hzX2FiY2Rl"},
      {"", "eC1hY2Nlc3MtdG9rZW46"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::push_credential(quorvane_lib::base::SecretString(c.token)).view(), c.expected) << c.token;
  }
}
