// The GitHub tokens in a real gnome-keyring (tests/support/with-keyring):
// stored, read back, renewed and signed out, with no copy of a token left in
// the program's files or its output.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "credentials/secret.hpp"
#include "github/token.hpp"
#include "platform/keyring.hpp"
#include "support/dispatch_harness.hpp"
#include "support/github_fakes.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace credentials = quorvane_lib::credentials;
namespace github = quorvane_lib::github;
namespace keyring = quorvane_lib::platform::keyring;
namespace fs = std::filesystem;

namespace {

// Both tests use the same two account names in one keyring service, which outlives the fixture, so
// each must leave it empty for the next.
class GithubTokenKeyring : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT. The result is dropped because a test that signed out has
  // nothing left to remove.
  void TearDown() override {
    for (const char* account : {"github", "github-refresh"}) {
      (void)keyring::secret_service().remove({"org.quorvane.desktop", account});
    }
  }

  // Goes through the store, so a session copy wins over the keyring item. A failure becomes text
  // as well, which lets one comparison cover both a value and a missing entry.
  std::string read(const char* account) {
    auto value = credentials::secret(store, account)->get_password();
    return value ? std::string(value->view()) : "error: " + credentials::error_text(value.error());
  }

  // Every file below `root` that holds one of `secrets`.
  static std::vector<std::string> files_holding(const fs::path& root, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // Read as raw bytes, so a token is found wherever it lies in a file, a database included.
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& secret : secrets) {
        if (bytes.find(secret) != std::string::npos) found.push_back(entry.path().string() + ": " + secret);
      }
    }
    return found;
  }

  quorvane_test::TempDir dir;
  quorvane_test::GithubFakes github;
  credentials::SecretStore store{keyring::secret_service()};
};

}  // namespace

TEST_F(GithubTokenKeyring, SavedTokensAreReadBackFromTheKeyring) {
  auto native = github.native(dir / "data");
  ASSERT_TRUE(github::save_tokens(
      *native, store, {{"access_token", "ghu_keyring0access"}, {"refresh_token", "ghr_keyring0refresh"}}, false));
  EXPECT_EQ(read("github"), "ghu_keyring0access");
  EXPECT_EQ(read("github-refresh"), "ghr_keyring0refresh");
  EXPECT_FALSE(credentials::session_only(store, "github"));

  // A sign-in without a refresh token takes the earlier one away.
  ASSERT_TRUE(github::save_tokens(*native, store, {{"access_token", "ghu_second0access"}}, false));
  EXPECT_EQ(read("github"), "ghu_second0access");
  // If the old refresh token stayed, a later renewal would bring back tokens of the earlier
  // sign-in.
  EXPECT_EQ(read("github-refresh"), "error: No matching entry found in secure storage");

  // A session-only save shadows the keyring item without touching it.
  ASSERT_TRUE(github::save_tokens(*native, store, {{"access_token", "ghu_session0access"}}, true));
  EXPECT_EQ(read("github"), "ghu_session0access");
  // Asks the keyring directly, past the session copy that the line above has just read.
  EXPECT_EQ(keyring::secret_service().read({"org.quorvane.desktop", "github"})->view(), "ghu_second0access");
}

TEST_F(GithubTokenKeyring, NoTokenBytesAreLeftAfterARenewalAndASignOut) {
  // The first pair is saved by the test; the second is what the fake service answers to the
  // renewal.
  const std::vector<std::string> tokens = {"ghu_scan0first0access", "ghr_scan0first0refresh", "ghu_refreshed0token",
                                           "ghr_refreshed0token"};
  // Capturing starts before the state and the dispatcher exist, so what they print while starting
  // is searched too.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // This scope ends before the output and the files are searched, so whatever the dispatcher and
    // the state write while closing down is included.
    auto native = github.native(dir / "data");
    quorvane_test::DispatchHarness h(native, {}, &store);
    // Ten seconds give an expiry of now + 10'000, well below the limit of now + 60'000.
    ASSERT_TRUE(github::save_tokens(
        *native, store, {{"access_token", tokens[0]}, {"refresh_token", tokens[1]}, {"expires_in", 10}}, false));
    // Due within the margin: the profile read renews first.
    auto profile = h.call("github_profile");
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(github.count(github.service, "POST", "/auth/refresh"), 1u);
    EXPECT_EQ(read("github"), tokens[2]);
    EXPECT_EQ(read("github-refresh"), tokens[3]);
    ASSERT_TRUE(h.call("github_sign_out"));
    EXPECT_EQ(read("github"), "error: No matching entry found in secure storage");
    EXPECT_EQ(read("github-refresh"), "error: No matching entry found in secure storage");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& token : tokens) {
    EXPECT_EQ(out.find(token), std::string::npos) << token;
    EXPECT_EQ(err.find(token), std::string::npos) << token;
  }
  // Comparing with an empty list, and not just its size, makes a failure print the file and the
  // token found in it.
  EXPECT_EQ(files_holding(dir / "data", tokens), std::vector<std::string>{});
}
