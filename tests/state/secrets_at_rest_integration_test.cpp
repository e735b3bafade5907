// Secrets never reach the state database: after the commands that handle
// settings, conversations and the GitHub sign-out have run with secrets in
// the keyring and the session store, neither the database file nor its
// write-ahead log holds any secret's bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "credentials/secret.hpp"
#include "state/native.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(SecretsAtRest, NoSecretReachesTheDatabaseOrItsLog) {
  quorvane_test::TempDir dir;
  auto native = quorvane_lib::state::Native::create(dir / "data").value();
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore secrets(keyring.backend());
  const std::string service = "org.quorvane.desktop";
  const std::vector<std::string> values = {"ghu_KEYRINGaccess4c1d", "ghr_KEYRINGrefresh9e2f", "sk-or-v1-KEYRING77aa",
                                           "nvapi-SESSIONonly31bb", "ghu_SESSIONaccess58cc"};
  keyring.put(service, "github", values[0]);
  keyring.put(service, "github-refresh", values[1]);
  keyring.put(service, "openrouter", values[2]);
  quorvane_lib::credentials::secret(secrets, "nvidia")->set_session_password(values[3]);
  quorvane_lib::credentials::secret(secrets, "github")->set_session_password(values[4]);

  quorvane_test::DispatchHarness h(native, {}, &secrets);
  ASSERT_TRUE(h.call("settings_save", {{"settings", {{"theme", "dark"}}}, {"confirmPaid", false}}));
  ASSERT_TRUE(h.call("session_save", {{"session", {{"id", "s1"}, {"title", "MARKER-conversation"}}}}));
  ASSERT_TRUE(h.call("settings_save", {{"settings", {{"githubServiceUrl", "https://elsewhere.example"}}},
                                       {"confirmPaid", false}}));  // signs GitHub out
  ASSERT_TRUE(h.call("sessions_list"));
  ASSERT_TRUE(h.call("github_sign_out"));

  const auto db = bytes_of(dir / "data" / "quorvane.sqlite3") + bytes_of(dir / "data" / "quorvane.sqlite3-wal");
  // The scan sees what the program did store.
  EXPECT_NE(db.find("MARKER-conversation"), std::string::npos);
  EXPECT_NE(db.find("elsewhere.example"), std::string::npos);
  for (const auto& value : values) EXPECT_EQ(db.find(value), std::string::npos) << value;
}
