/*
 * Tests the store's rules through account handles, one level below the commands. A session copy
 * stands in front of the keyring item: reads stop at it, a keyring write drops it only on success,
 * and a deletion drops it and still goes on to the keyring. Session copies belong to one store
 * object, while the items belong to the keyring behind it. Tests therefore look at both sides, the
 * handle's answer and the fake's own content and call counts.
 */
#include "credentials/secret.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/fake_keyring.hpp"

namespace credentials = quorvane_lib::credentials;
namespace keyring = quorvane_lib::platform::keyring;
using quorvane_test::FakeKeyring;

namespace {

const std::string service = "org.quorvane.desktop";

// A plain struct rather than a gtest fixture, so that loops can build a fresh one for each row.
struct Fixture {
  FakeKeyring fake;
  credentials::SecretStore store{fake.backend()};

  // Takes one of the known accounts. Names that must be refused go to credentials::secret
  // directly.
  credentials::Secret handle(const std::string& account) {
    auto s = credentials::secret(store, account);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

// Folds value and error into one string for a single comparison. The "error: " prefix keeps a
// failure from passing for a value.
std::string read_text(const credentials::Secret& s) {
  auto v = s.get_password();
  if (!v) return "error: " + credentials::error_text(v.error());
  return std::string(v->view());
}

TEST(SecretStore, SessionCopyHidesWhateverTheKeyringWouldAnswer) {
  const std::vector<std::pair<const char*, std::function<void(FakeKeyring&)>>> states = {
      {"different value", [](FakeKeyring&) {}},
      {"locked", [](FakeKeyring& k) { k.set_locked(true); }},
      {"refusing", [](FakeKeyring& k) { k.set_refuse_reads(true); }},
      {"unreachable", [](FakeKeyring& k) { k.set_unreachable(true); }},
  };
  for (const auto& [name, apply] : states) {
    SCOPED_TRACE(name);
    Fixture f;
    f.fake.put(service, "nvidia", "keyring-value-123");
    const auto s = f.handle("nvidia");
    s.set_session_password("session-value-456");
    // Applied after both values are in place, so the state bears on the read alone.
    apply(f.fake);
    EXPECT_EQ(read_text(s), "session-value-456");
    // Zero calls show that neither setting nor reading the session copy went to the keyring.
    // Filling the fake with put() is not counted.
    EXPECT_EQ(f.fake.calls(), 0);
    EXPECT_EQ(f.fake.get(service, "nvidia"), "keyring-value-123");
  }
}

TEST(SecretStore, WritesAndSessionWritesFollowTheStoreRules) {
  Fixture f;
  const auto s = f.handle("openrouter");

  // A failed keyring write keeps the session copy in front.
  s.set_session_password("session-one");
  // This makes the keyring refuse the write while the session copy is already set, the case where
  // dropping the copy too early would lose it.
  f.fake.set_write_failure("Cannot create an item");
  const auto failed = s.set_password("keyring-one");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, keyring::ErrorKind::platform_failure);
  EXPECT_EQ(read_text(s), "session-one");
  EXPECT_TRUE(credentials::session_only(f.store, "openrouter"));

  // A successful one drops it.
  f.fake.set_write_failure(std::nullopt);
  ASSERT_TRUE(s.set_password("keyring-two"));
  EXPECT_FALSE(credentials::session_only(f.store, "openrouter"));
  EXPECT_EQ(read_text(s), "keyring-two");

  // A session write shadows the item without touching it; a new process
  // (a new store over the same keyring) sees the item again.
  s.set_session_password("session-two");
  EXPECT_EQ(read_text(s), "session-two");
  EXPECT_EQ(f.fake.get(service, "openrouter"), "keyring-two");
  // The second store shares the keyring but starts without session copies, so "session-two" is
  // unknown to it.
  credentials::SecretStore restarted(f.fake.backend());
  EXPECT_EQ(read_text(*credentials::secret(restarted, "openrouter")), "keyring-two");
}

// The two deletions differ in what a session copy counts for. For delete_credential, a removed
// copy turns no_entry and no_service into success, but not the errors after which an item may
// remain. delete_all_credentials gives the keyring's own answer whether or not there was a copy.
// With a session copy only, the first succeeds and the second answers no_entry.
TEST(SecretStore, DeleteAndDeleteAll) {
  using Kind = keyring::ErrorKind;
  struct Case {
    const char* name;
    bool session;
    bool item;
    std::function<void(FakeKeyring&)> state;
    std::optional<Kind> delete_answer;  // none: success
    std::optional<Kind> delete_all_answer;
  };
  auto none = [](FakeKeyring&) {};
  const std::vector<Case> cases = {
      {"nothing stored", false, false, none, Kind::no_entry, Kind::no_entry},
      {"session copy only", true, false, none, std::nullopt, Kind::no_entry},
      {"keyring item only", false, true, none, std::nullopt, std::nullopt},
      {"both", true, true, none, std::nullopt, std::nullopt},
      {"session copy, no keyring at all", true, false, [](FakeKeyring& k) { k.set_unreachable(true); }, std::nullopt,
       Kind::no_service},
      {"no keyring at all", false, false, [](FakeKeyring& k) { k.set_unreachable(true); }, Kind::no_service,
       Kind::no_service},
      // A keyring that did not answer in time may still hold the item.
      {"session copy, keyring call timed out", true, true, [](FakeKeyring& k) { k.set_timing_out(true); },
       Kind::not_accessible, Kind::not_accessible},
      {"session copy only, keyring call timed out", true, false, [](FakeKeyring& k) { k.set_timing_out(true); },
       Kind::not_accessible, Kind::not_accessible},
      // The item is there and stays: a success would leave the secret behind.
      {"session copy, locked item", true, true, [](FakeKeyring& k) { k.set_locked(true); }, Kind::not_accessible,
       Kind::not_accessible},
      {"session copy, item refused", true, true, [](FakeKeyring& k) { k.set_delete_failure("Access denied"); },
       Kind::platform_failure, Kind::platform_failure},
      {"session copy, locked keyring without the item", true, false, [](FakeKeyring& k) { k.set_locked(true); },
       std::nullopt, Kind::no_entry},
  };
  for (const bool all : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (all ? " (delete-all)" : " (delete)"));
      Fixture f;
      const auto s = f.handle("nvidia");
      if (c.item) f.fake.put(service, "nvidia", "keyring-value-123");
      if (c.session) s.set_session_password("session-value-456");
      // Set last, so that a locked or unreachable keyring cannot get in the way of the setup.
      c.state(f.fake);
      const auto answer = all ? s.delete_all_credentials() : s.delete_credential();
      const auto expected = all ? c.delete_all_answer : c.delete_answer;
      if (expected) {
        // ASSERT because error() may only be read when there is no value. It ends the whole test,
        // so later rows do not run.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, *expected);
      } else {
        EXPECT_TRUE(answer) << credentials::error_text(answer.error());
      }
      // The copy goes whatever the keyring answered, even when the deletion as a whole is reported
      // as failed.
      EXPECT_FALSE(credentials::session_only(f.store, "nvidia"));
      // Exactly one attempt: a session copy does not spare the keyring call, and a failed call is
      // not repeated.
      EXPECT_EQ(f.fake.calls("remove"), 1);
    }
  }
}

TEST(SecretStore, KeyringDataMustBeUtf8) {
  Fixture f;
  // 0xFF and 0xFE occur nowhere in valid UTF-8, so the read must fail rather than hand on damaged
  // text.
  f.fake.put(service, "github", std::string("gho_\xff\xfe token", 11));
  const auto v = f.handle("github").get_password();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, keyring::ErrorKind::not_utf8);
  EXPECT_EQ(credentials::error_text(v.error()), "Data is not UTF-8 encoded");

  // The euro sign takes three bytes and comes back unchanged: the check is for valid UTF-8, not
  // for ASCII.
  f.fake.put(service, "nvidia", "nvapi-\xe2\x82\xac-key");
  EXPECT_EQ(read_text(f.handle("nvidia")), "nvapi-\xe2\x82\xac-key");
}

TEST(SecretStore, OnlyTheFourAccountsHaveHandles) {
  Fixture f;
  for (const char* account : {"openrouter", "nvidia", "github", "github-refresh"}) {
    const auto s = credentials::secret(f.store, account);
    ASSERT_TRUE(s) << account;
    EXPECT_EQ(s->account, account);
    EXPECT_EQ(s->entry.service, "org.quorvane.desktop");
    EXPECT_EQ(s->entry.account, account);
  }
  // Near misses in case, trailing blank or newline are refused, not normalized. The self-test's
  // kind of account name gets no handle here either.
  for (const char* account : {"GitHub", "github ", "", "nvidia\n", "openrouter2", "diagnostic-x"}) {
    const auto s = credentials::secret(f.store, account);
    ASSERT_FALSE(s) << '"' << account << '"';
    EXPECT_EQ(s.error(), "Unknown credential account");
  }
  // Making a handle only checks the name and fills in the entry. The keyring is first asked when
  // the handle is used.
  EXPECT_EQ(f.fake.calls(), 0);
}

// The kind chooses the sentence. For not_accessible and platform_failure the system's message is
// appended; the other two kinds have fixed texts.
TEST(SecretStore, ErrorTexts) {
  using Kind = keyring::ErrorKind;
  EXPECT_EQ(credentials::error_text({Kind::no_entry, {}, false}), "No matching entry found in secure storage");
  EXPECT_EQ(credentials::error_text({Kind::not_accessible, "the keyring is locked", true}),
            "Couldn't access platform secure storage: the keyring is locked");
  EXPECT_EQ(credentials::error_text({Kind::platform_failure, "Access denied", false}),
            "Platform secure storage failure: Access denied");
  EXPECT_EQ(credentials::error_text({Kind::not_utf8, {}, true}), "Data is not UTF-8 encoded");

  // One sentence for every failed save, whatever the system said, in the
  // system keyring's terms.
  const std::string save =
      "The operating system could not save this key in its keyring. Unlock your keyring and retry, or choose "
      "\xe2\x80\x98This session only\xe2\x80\x99 and reconnect.";
  for (const keyring::Error& e : {keyring::Error{Kind::no_entry, {}, false},
                                  keyring::Error{Kind::platform_failure, "invalid Code Object SIGNATURE", false},
                                  keyring::Error{Kind::not_accessible, "no bus", false}}) {
    EXPECT_EQ(credentials::storage_error(e), save);
  }
}

TEST(SecretStore, CredentialStorageLooksAtTheSessionMapOnly) {
  Fixture f;
  // With the keyring out of reach from the start, the answers can only come from the session map.
  f.fake.set_unreachable(true);
  EXPECT_EQ(credentials::credential_storage(f.store).dump(),
            R"({"github":"keychain","nvidia":"keychain","openrouter":"keychain"})");
  f.handle("nvidia").set_session_password("session-value-456");
  f.handle("github").set_session_password("gho_session");
  // The refresh token's session copy does not show in the answer, which lists three accounts.
  f.handle("github-refresh").set_session_password("ghr_session");
  EXPECT_EQ(credentials::credential_storage(f.store).dump(),
            R"({"github":"session","nvidia":"session","openrouter":"keychain"})");
  EXPECT_EQ(f.fake.calls(), 0);
}

}  // namespace
