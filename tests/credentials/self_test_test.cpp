/*
 * Checks the self-test, which writes a value under a throwaway account, reads it back, compares it
 * and deletes it, either in the session store or in the keyring. The first step that fails decides
 * the error, and once something was written the deletion runs in any case.
 */
#include "credentials/self_test.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "credentials/secret.hpp"
#include "support/fake_keyring.hpp"

namespace credentials = quorvane_lib::credentials;
using quorvane_test::FakeKeyring;

namespace {

TEST(CredentialSelfTest, RoundTripsInBothStores) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "session" : "keychain");
    FakeKeyring fake;
    EXPECT_TRUE(credentials::self_test(session, fake.backend()));
    EXPECT_EQ(fake.size(), 0u);
    // written() still lists the account after its deletion, which proves that the keyring round
    // trip really took place.
    EXPECT_EQ(fake.written().size(), session ? 0u : 1u);
  }
}

TEST(CredentialSelfTest, SessionModeNeedsNoKeyring) {
  FakeKeyring fake;
  fake.set_unreachable(true);
  EXPECT_TRUE(credentials::self_test(true, fake.backend()));
  fake.set_unreachable(false);
  fake.set_locked(true);
  EXPECT_TRUE(credentials::self_test(true, fake.backend()));
  EXPECT_EQ(fake.calls("write"), 0);
  EXPECT_EQ(fake.calls("read"), 0);
}

TEST(CredentialSelfTest, FailuresInOrderOfPrecedence) {
  {
    FakeKeyring fake;
    fake.set_write_failure("Cannot create an item in a locked collection");
    EXPECT_EQ(credentials::self_test(false, fake.backend()).error(), credentials::storage_error({}));
    // A failed write ends the run.
    EXPECT_EQ(fake.calls("read") + fake.calls("remove"), 0);  // nothing stored, nothing cleaned up
  }
  {
    // The read failure wins over the deletion's, and the deletion still ran.
    FakeKeyring fake;
    fake.set_refuse_reads(true);
    fake.set_delete_failure("Cannot delete");
    EXPECT_EQ(credentials::self_test(false, fake.backend()).error(), "Platform secure storage failure: Access denied");
    EXPECT_EQ(fake.calls("remove"), 1);
  }
  {
    FakeKeyring fake;
    fake.set_delete_failure("Cannot delete");
    EXPECT_EQ(credentials::self_test(false, fake.backend()).error(), "Platform secure storage failure: Cannot delete");
    // The item stays because its deletion was refused, and the run reports that although the round
    // trip itself worked.
    EXPECT_EQ(fake.size(), 1u);
  }
  {
    FakeKeyring fake;
    // Reads now return something other than what was written. The item must still be removed after
    // the mismatch.
    fake.set_read_override("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(credentials::self_test(false, fake.backend()).error(), "Credential round-trip mismatch");
    EXPECT_EQ(fake.size(), 0u);
  }
}

TEST(CredentialSelfTest, UsesAFreshDiagnosticsAccountEachRun) {
  FakeKeyring fake;
  // One fake for all runs, so that written() collects the three accounts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(credentials::self_test(false, fake.backend()));
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  const std::regex account("diagnostic-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (const auto& [svc, acc] : fake.written()) {
    // A service name apart from the real one keeps the self-test away from the user's keys.
    EXPECT_EQ(svc, "org.quorvane.desktop.diagnostics");
    EXPECT_TRUE(std::regex_match(acc, account)) << acc;
    seen.insert(acc);
  }
  // The set merges equal names, so three entries mean that no run reused an account.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
