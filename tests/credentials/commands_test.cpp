/*
 * Runs the credential commands as coroutines on a real runtime while a fake keyring stands in for
 * the system's. A test puts items or failure switches into the fake, calls a command through the
 * blocking helpers, then checks the answer, the fake's call counts and what is still stored. The
 * keyring and the session copies live as long as one test, so its steps build on each other: a
 * switch such as locked or unreachable stays on until a later step turns it off.
 */
#include "credentials/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"
#include "support/fake_keyring.hpp"

namespace credentials = quorvane_lib::credentials;
using quorvane_test::FakeKeyring;

namespace {

// Has to equal the service name the store uses, or items put into the fake would never be found by
// the commands.
const std::string service = "org.quorvane.desktop";

class CredentialCommands : public ::testing::Test {
 protected:
  FakeKeyring fake;
  // Built from the fake's backend, so the fake is declared first. Members are destroyed in reverse
  // order: the runtime goes before the store, and the store before the fake.
  credentials::SecretStore store{fake.backend()};
  quorvane_lib::base::Runtime rt{1, 2};

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine, which runs on the runtime's executor, is done.
    // An exception thrown in the coroutine comes out of get() and fails the test.
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
  }
  // Leaving out the last argument passes nullopt, which saves to the keyring just as false does.
  std::expected<nlohmann::json, std::string> set(std::string provider, std::string key,
                                                 std::optional<bool> session = std::nullopt) {
    return run(credentials::credential_set(store, rt.blocking(), std::move(provider),
                                           quorvane_lib::base::SecretString::take(key), session));
  }
  std::expected<nlohmann::json, std::string> remove(std::string provider) {
    return run(credentials::credential_delete(store, rt.blocking(), std::move(provider)));
  }
  std::string status() {
    auto answer = run(credentials::credential_status(store, rt.blocking()));
    // EXPECT rather than ASSERT, as ASSERT returns without a value and works only in void
    // functions. A failure then yields an empty string, which no expected JSON matches.
    EXPECT_TRUE(answer);
    return answer ? answer->dump() : "";
  }
  // Asks the fake directly, past the store, so a session copy never shows up here.
  std::string stored(const std::string& account) { return fake.get(service, account).value_or("<none>"); }
};

// The provider is checked before the key: "github" with "x" breaks both rules and gets the
// provider's error. Names must match exactly, with no change of case and no trimming.
TEST_F(CredentialCommands, SetChecksProviderThenTrimmedLength) {
  struct Case {
    const char* provider;
    std::string key;
    std::optional<std::string> error;  // none: stored as `stored`
    std::string stored;
  };
  // The limit lies between 11 and 12 bytes, counted after trimming: "  abcdefghijk  " has 15 bytes
  // as typed but 11 once trimmed, and is refused.
  const std::vector<Case> cases = {
      {"github", "x", "Unsupported provider", ""},
      {"NVIDIA", "nvapi-0123456789", "Unsupported provider", ""},
      {"openrouter ", "sk-or-0123456789", "Unsupported provider", ""},
      {"nvidia", "  abcdefghijk  ", "Enter a valid API key.", ""},
      {"nvidia", "", "Enter a valid API key.", ""},
      {"nvidia", "  abcdefghijkl  ", std::nullopt, "abcdefghijkl"},
      // Four characters of three bytes each: twelve bytes.
      {"openrouter", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", std::nullopt,
       "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
      // Unicode white space of every width goes; inner blanks stay.
      {"openrouter", "\t\xe3\x80\x80\xc2\xa0sk-or v1 key\n\xe2\x80\xa8\xe2\x80\x89\r", std::nullopt, "sk-or v1 key"},
      // Eleven bytes once the ideographic spaces are gone.
      {"nvidia",
       "\xe3\x80\x80"
       "abcdefghijk"
       "\xe3\x80\x80",
       "Enter a valid API key.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " / " + c.key);
    // A keyring and store of its own for each row, so that calls() counts this row alone.
    FakeKeyring k;
    credentials::SecretStore s(k.backend());
    auto answer = run(credentials::credential_set(s, rt.blocking(), c.provider, quorvane_lib::base::SecretString(c.key),
                                                  std::nullopt));
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
      // Refused input must not reach the keyring at all, not even for a read.
      EXPECT_EQ(k.calls(), 0);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(k.get(service, c.provider), c.stored);
    }
  }
}

TEST_F(CredentialCommands, SessionOnlyLeavesTheKeyringItemAndAFailedSaveLeavesTheSessionCopy) {
  fake.put(service, "nvidia", "nvapi-keyring-key");
  ASSERT_TRUE(set("nvidia", " nvapi-session-key ", true));
  EXPECT_EQ(stored("nvidia"), "nvapi-keyring-key");
  EXPECT_EQ(credentials::credential_storage(store)["nvidia"], "session");
  EXPECT_EQ(fake.calls("write"), 0);

  fake.set_write_failure("Cannot create an item in a locked collection");
  const auto failed = set("nvidia", "nvapi-another-key", false);
  ASSERT_FALSE(failed);
  // The text is the same whatever the error holds, so an empty one serves for the comparison.
  EXPECT_EQ(failed.error(), credentials::storage_error({}));
  // Had the failed save dropped the session copy, reads would fall back to the older keyring key.
  EXPECT_EQ(credentials::credential_storage(store)["nvidia"], "session");
  auto read = run(credentials::read_secret(store, rt.blocking(), "nvidia"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->view(), "nvapi-session-key");

  fake.set_write_failure(std::nullopt);
  // The same save now succeeds. It replaces the keyring item and drops the session copy, which
  // would otherwise keep hiding the new key.
  ASSERT_TRUE(set("nvidia", "nvapi-another-key"));
  EXPECT_EQ(credentials::credential_storage(store)["nvidia"], "keychain");
  EXPECT_EQ(stored("nvidia"), "nvapi-another-key");
}

TEST_F(CredentialCommands, Delete) {
  EXPECT_EQ(remove("github").error(), "Unsupported provider");
  EXPECT_EQ(fake.calls(), 0);

  // Nothing stored is no failure.
  EXPECT_TRUE(remove("openrouter").value().is_null());

  // Session copy and keyring item both go.
  fake.put(service, "openrouter", "sk-or-keyring-key");
  ASSERT_TRUE(set("openrouter", "sk-or-session-key", true));
  EXPECT_TRUE(remove("openrouter").value().is_null());
  EXPECT_EQ(stored("openrouter"), "<none>");
  // "keychain" is also the answer when nothing is stored: it means only that there is no session
  // copy.
  EXPECT_EQ(credentials::credential_storage(store)["openrouter"], "keychain");

  // Without any keyring, "this session only" keys can still be removed.
  fake.set_unreachable(true);
  ASSERT_TRUE(set("openrouter", "sk-or-session-key", true));
  EXPECT_TRUE(remove("openrouter").value().is_null());
  fake.set_unreachable(false);

  // A keyring item that stays behind is reported, even with a session copy gone.
  fake.put(service, "nvidia", "nvapi-keyring-key");
  ASSERT_TRUE(set("nvidia", "nvapi-session-key", true));
  fake.set_locked(true);
  // The session copy is gone after this failure, so the last deletion below meets the keyring item
  // alone.
  EXPECT_EQ(remove("nvidia").error(),
            "Couldn't access platform secure storage: the keyring that holds this secret is locked");
  fake.set_locked(false);
  EXPECT_EQ(stored("nvidia"), "nvapi-keyring-key");
  fake.set_delete_failure("Access denied");
  EXPECT_EQ(remove("nvidia").error(), "Platform secure storage failure: Access denied");
}

TEST_F(CredentialCommands, StatusTellsWhatCanBeRead) {
  // The texts can be compared whole because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(status(), R"({"github":false,"nvidia":false,"openrouter":false})");

  fake.put(service, "openrouter", "sk-or-keyring-key");
  // The byte 0xFF cannot occur in UTF-8, so this item exists but cannot be read and counts as
  // false.
  fake.put(service, "github", "gho_\xff");
  fake.put(service, "github-refresh", "ghr_token");
  EXPECT_EQ(status(), R"({"github":false,"nvidia":false,"openrouter":true})");

  ASSERT_TRUE(set("nvidia", "nvapi-session-key", true));
  fake.set_locked(true);
  // The openrouter item is still there but locked, so it turns false, while nvidia is answered
  // from its session copy.
  EXPECT_EQ(status(), R"({"github":false,"nvidia":true,"openrouter":false})");
  EXPECT_EQ(credentials::credential_storage(store).dump(),
            R"({"github":"keychain","nvidia":"session","openrouter":"keychain"})");
}

// The GitHub sign-out's deletions are tested through its commands in
// tests/github/sign_out_test.cpp.
TEST_F(CredentialCommands, SecretReadsForOtherCommands) {
  auto missing = run(credentials::read_secret(store, rt.blocking(), "github"));
  // Two layers: the outer one tells whether the read worked, the inner one whether there was a
  // secret. A missing secret is no error, a locked one is.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(run(credentials::read_secret(store, rt.blocking(), "GitHub")).error(), "Unknown credential account");

  fake.put(service, "github", "gho_keyring");
  fake.put(service, "github-refresh", "ghr_keyring");
  fake.set_locked(true);
  EXPECT_EQ(run(credentials::read_secret(store, rt.blocking(), "github")).error(),
            "Couldn't access platform secure storage: the keyring that holds this secret is locked");
  fake.set_locked(false);
  auto found = run(credentials::read_secret(store, rt.blocking(), "github"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->view(), "gho_keyring");
}

}  // namespace
