// The credential commands as the page reaches them: through the dispatcher,
// with the keyring replaced by an in-memory one.

#include <gtest/gtest.h>

#include "credentials/secret.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"

using nlohmann::json;

TEST(CredentialDispatch, SetStatusStorageDeleteThroughTheDispatcher) {
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store(keyring.backend());
  // The credential commands need no native state, only the store. The harness gets a pointer to
  // it, so the store is declared first and outlives it.
  quorvane_test::DispatchHarness h(nullptr, {}, &store);

  EXPECT_EQ(h.call("credential_status").value(), json({{"github", false}, {"nvidia", false}, {"openrouter", false}}));
  EXPECT_EQ(
      h.call("credential_set", {{"provider", "nvidia"}, {"key", "nvapi-0123456789"}, {"sessionOnly", true}}).value(),
      nullptr);
  // Without sessionOnly the key goes to the keyring, as the storage answer below shows.
  EXPECT_EQ(h.call("credential_set", {{"provider", "openrouter"}, {"key", "sk-or-v1-abcdefgh"}}).value(), nullptr);
  EXPECT_EQ(h.call("credential_status").value(), json({{"github", false}, {"nvidia", true}, {"openrouter", true}}));
  // A provider with no key, here github, is still reported as keychain, so this answer does not
  // tell whether a key exists.
  EXPECT_EQ(h.call("credential_storage").value(),
            json({{"github", "keychain"}, {"nvidia", "session"}, {"openrouter", "keychain"}}));
  // Only the keyring write reached the keyring; the session key stayed in memory.
  EXPECT_EQ(keyring.written().size(), 1u);

  EXPECT_EQ(h.call("credential_delete", {{"provider", "nvidia"}}).value(), nullptr);
  EXPECT_EQ(h.call("credential_status").value(), json({{"github", false}, {"nvidia", false}, {"openrouter", true}}));

  // github appears in the status, but its credential cannot be set through this command.
  auto refused = h.call("credential_set", {{"provider", "github"}, {"key", "ghp_0123456789abcdef"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported provider");
  // This one fails in the argument decoder, before the command's body runs.
  auto missing = h.call("credential_set", {{"provider", "nvidia"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `key` for command `credential_set`: command credential_set missing required key key");
}

TEST(CredentialDispatch, KeysLongerThan16KiBNeverReachTheKeyring) {
  // The limit is 16384 bytes inclusive, counted after surrounding whitespace is trimmed: the
  // second case is 16387 bytes long as sent and is still saved.
  const std::size_t limit = 16 * 1024;
  struct Case {
    const char* name;
    std::string key;
    bool saved;
  };
  const Case cases[] = {
      {"at the limit", std::string(limit, 'k'), true},
      {"at the limit once trimmed", "  " + std::string(limit, 'k') + "\n", true},
      {"one byte over", std::string(limit + 1, 'k'), false},
      {"ten megabytes", std::string(10 * 1024 * 1024, 'k'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new keyring, so the call count below belongs to that case alone.
    quorvane_test::FakeKeyring keyring;
    quorvane_lib::credentials::SecretStore store(keyring.backend());
    quorvane_test::DispatchHarness h(nullptr, {}, &store);
    auto answer = h.call("credential_set", {{"provider", "openrouter"}, {"key", c.key}});
    if (c.saved) {
      ASSERT_TRUE(answer) << answer.error();
      // The trimmed key is what gets stored, so both accepted cases end with the same value.
      EXPECT_EQ(keyring.get("org.quorvane.desktop", "openrouter"), std::string(limit, 'k'));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "API key exceeds 16 KiB.");
      // Zero calls means the length is checked before the keyring is touched at all, not merely
      // before a write.
      EXPECT_EQ(keyring.calls(), 0);
    }
  }
}
