/*
 * Runs the sign-out against a state database in a temporary directory and a fake keyring, first as
 * a bare coroutine and then through the two commands that trigger it. The fixture starts every
 * test signed in, and the tests make one step fail and look at what is left. Together they pin the
 * order: cancel the browser flow, empty the device slot, delete the push grants, then the access
 * token, and only after that the refresh token and the expiry.
 */
#include "github/sign_out.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stdexcept>

#include "base/runtime.hpp"
#include "state/settings.hpp"
#include "state/sql.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace state = quorvane_lib::state;
namespace github = quorvane_lib::github;
namespace credentials = quorvane_lib::credentials;

namespace {

// The tests fill and read the fake keyring directly, so this must equal the service name under
// which the secret store looks up its entries.
const std::string service = "org.quorvane.desktop";
const std::string keyring_save_text =
    "The operating system could not save this key in its keyring. Unlock your keyring and retry, or choose "
    "\u2018This session only\u2019 and reconnect.";

// Members are initialised in the order of declaration: make() uses dir, and secrets takes its
// backend from keyring, so neither may move above the member it depends on.
class SignOut : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  std::shared_ptr<state::Native> native = make();
  quorvane_test::FakeKeyring keyring;
  credentials::SecretStore secrets{keyring.backend()};
  quorvane_lib::base::Runtime rt{1, 1};
  quorvane_lib::base::Cancel browser = quorvane_lib::base::CancelToken::make();

  // Throws because gtest's fatal assertions cannot be used in a function that returns a value.
  // gtest reports an exception from the fixture's construction as a failed test.
  std::shared_ptr<state::Native> make() {
    auto n = state::Native::create(dir / "data");
    if (!n) throw std::runtime_error(n.error());
    return *n;
  }

  // The workspace row and the openrouter key do not belong to the sign-in. They are there to show
  // that the deletion does not reach too far.
  void SetUp() override {
    exec("INSERT INTO kv(key,value) VALUES('git_push_grant:/w/a','https://github.com/o/a.git'),"
         "('git_push_grant:/w/b','https://github.com/o/b.git'),('github_expiry','1712345678901'),"
         "('workspace','/w/a')");
    keyring.put(service, "github", "ghu_access");
    keyring.put(service, "github-refresh", "ghr_refresh");
    keyring.put(service, "openrouter", "sk-or-key");
    **native->sign_in.lock() = browser;
    **native->device.lock() = json{{"device_code", "dc"}};
  }

  void exec(const std::string& sql) {
    auto db = native->db.lock();
    ASSERT_TRUE((**db).exec(sql)) << sql;
  }

  // Sorted by key so that the tests can compare with a fixed list. The database lock ends with the
  // function, before any later sign-out needs it.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT key FROM kv ORDER BY key");
    while (stmt->step().value()) out.push_back(*stmt->column_text(0));
    return out;
  }

  // The cloud area's forgetting of its approved commit series.
  int series_forgotten = 0;
  std::function<void()> forget_series = [this] { ++series_forgotten; };

  std::expected<void, std::string> sign_out() {
    return asio::co_spawn(rt.executor(), github::sign_out(*native, secrets, rt.blocking(), forget_series),
                          asio::use_future)
        .get();
  }
};

}  // namespace

TEST_F(SignOut, ForgetsEveryTraceOfTheSignInAndNothingElse) {
  // Adds a session copy to the token already in the keyring, so the test shows that one sign-out
  // removes both.
  credentials::secret(secrets, "github")->set_session_password("ghu_session");
  ASSERT_TRUE(sign_out());
  EXPECT_TRUE(browser->cancelled());
  EXPECT_EQ(**native->sign_in.lock(), browser);  // the flow itself empties its slot
  EXPECT_FALSE(**native->device.lock());
  EXPECT_EQ(keys(), (std::vector<std::string>{"workspace"}));
  EXPECT_EQ(keyring.get(service, "github"), std::nullopt);
  EXPECT_EQ(keyring.get(service, "github-refresh"), std::nullopt);
  EXPECT_FALSE(credentials::session_only(secrets, "github"));
  EXPECT_EQ(keyring.get(service, "openrouter"), "sk-or-key");
  EXPECT_EQ(series_forgotten, 1);

  // Nothing left to delete is no failure.
  ASSERT_TRUE(sign_out());
}

TEST_F(SignOut, AKeyringFailureStopsItWithTheEarlierStepsDone) {
  // The first deletion to meet this failure is that of the access token, so everything after it
  // must remain untouched.
  keyring.set_delete_failure("org.freedesktop.Secret.Error.IsLocked");
  auto done = sign_out();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), keyring_save_text);
  EXPECT_TRUE(browser->cancelled());
  EXPECT_FALSE(**native->device.lock());
  // Push grants are gone; the refresh token and the expiry were not reached.
  EXPECT_EQ(keys(), (std::vector<std::string>{"github_expiry", "workspace"}));
  EXPECT_EQ(keyring.get(service, "github-refresh"), "ghr_refresh");
}

TEST_F(SignOut, APoisonedSlotStopsItBeforeAnythingIsDeleted) {
  // The exception leaves the block while the guard is held, and that is what poisons the slot.
  // Throwing after the guard had gone would leave the slot usable.
  try {
    auto device = native->device.lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(sign_out().error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(browser->cancelled());  // step one ran
  // All four rows from SetUp are still there: two push grants, the expiry and the workspace.
  EXPECT_EQ(keys().size(), 4u);
  EXPECT_EQ(keyring.get(service, "github"), "ghu_access");
}

TEST_F(SignOut, TheCommandAndAServiceChangeBothSignOut) {
  // The harness works on the fixture's own database and secret store, so the effects of its
  // commands can be read through the same helpers.
  quorvane_test::DispatchHarness h(native, {}, &secrets);
  auto answer = h.call("github_sign_out");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(keyring.get(service, "github"), std::nullopt);

  // A failed sign-out leaves the settings row unwritten.
  keyring.put(service, "github", "ghu_again");
  // The first sign-out removed the expiry row. It is put back so that its survival below shows
  // where the failed one stopped.
  exec("INSERT INTO kv(key,value) VALUES('github_expiry','0')");
  keyring.set_delete_failure("refused");
  const json change = {{"settings", {{"githubServiceUrl", "https://other.example"}}}, {"confirmPaid", false}};
  EXPECT_EQ(h.call("settings_save", change).error(), keyring_save_text);
  EXPECT_EQ(native->settings()->github_service_url, state::default_settings().github_service_url);
  EXPECT_EQ(keys(), (std::vector<std::string>{"github_expiry", "workspace"}));

  // The same change now succeeds, which shows that the failed attempt left nothing behind that
  // blocks a retry. The settings row appears for the first time here.
  keyring.set_delete_failure(std::nullopt);
  ASSERT_TRUE(h.call("settings_save", change));
  EXPECT_EQ(native->settings()->github_service_url, "https://other.example");
  EXPECT_EQ(keyring.get(service, "github"), std::nullopt);
  EXPECT_EQ(keys(), (std::vector<std::string>{"settings", "workspace"}));
}

TEST_F(SignOut, TheOpenSignInIsCancelledWithItsSlotLetGo) {
  // A token runs its callbacks on the thread that cancels it, and the browser
  // sign-in's own takes the slot to empty it.
  std::future<void> emptied;
  // Both variables live outside the callback. The future from std::async waits in its destructor,
  // so a local one would keep the callback from returning after its time-out.
  bool slot_was_free = false;
  browser->on_cancel([this, &emptied, &slot_was_free] {
    emptied = std::async(std::launch::async, [this] {
      auto slot = native->sign_in.lock();
      if (slot) (**slot).reset();
    });
    // A second thread must get the slot's lock while the cancelling thread is still inside this
    // callback. If sign-out cancelled with the lock held, the wait would run out after 60 seconds
    // and leave false, instead of hanging the test.
    slot_was_free = emptied.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  });
  quorvane_test::DispatchHarness h(native, {}, &secrets);
  auto answer = h.call("github_sign_out");
  ASSERT_TRUE(answer) << answer.error();
  emptied.wait();
  EXPECT_TRUE(slot_was_free);
  EXPECT_TRUE(browser->cancelled());
  EXPECT_FALSE(**native->sign_in.lock());
}

// Both commands that sign out (the command itself, and a settings save that
// moves to another GitHub service) meet every state of the keyring the same
// way: only a Secret Service that is not there at all lets the deletion
// pass; one that is there but locked, refusing or silent stops it.
TEST_F(SignOut, KeyringStatesThroughBothCommands) {
  using quorvane_test::FakeKeyring;
  struct Case {
    const char* name;
    bool in_keyring;  // both tokens stored in the keyring
    bool session;     // both tokens kept for this run only
    std::function<void(FakeKeyring&)> state;
    bool signs_out;
  };
  const auto none = [](FakeKeyring&) {};
  const auto no_service = [](FakeKeyring& k) { k.set_unreachable(true); };
  // Deletion goes to the keyring even when the tokens exist only for the session, so a keyring
  // that is too slow to answer stops that case as well.
  const std::vector<Case> cases = {
      {"session-only tokens, no Secret Service", false, true, no_service, true},
      {"nothing stored, no Secret Service", false, false, no_service, true},
      {"keyring tokens", true, false, none, true},
      {"keyring and session tokens", true, true, none, true},
      {"keyring tokens, deletion refused", true, true, [](FakeKeyring& k) { k.set_delete_failure("Access denied"); },
       false},
      {"keyring tokens, keyring locked", true, false, [](FakeKeyring& k) { k.set_locked(true); }, false},
      {"session-only tokens, keyring too slow to answer", false, true, [](FakeKeyring& k) { k.set_timing_out(true); },
       false},
  };
  // Numbers the addresses so that every save really moves to a different service. The seven cases
  // of the first command use 1 to 7, so the saves use 8 to 14.
  int round = 0;
  for (const std::string command : {"github_sign_out", "settings_save"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      FakeKeyring fake;
      credentials::SecretStore store(fake.backend());
      for (const char* account : {"github", "github-refresh"}) {
        if (c.in_keyring) fake.put(service, account, std::string("keyring-") + account);
        if (c.session) credentials::secret(store, account)->set_session_password(std::string("session-") + account);
      }
      // Applied after the tokens are in place, so that the failure meets the sign-out and not the
      // preparation.
      c.state(fake);
      // The database is shared by all rounds, and a successful one deletes this row while a failed
      // one leaves it, hence the insert that also replaces.
      exec("INSERT OR REPLACE INTO kv(key,value) VALUES('github_expiry','1712345678901')");
      const auto url_before = native->settings()->github_service_url;
      const std::string url = "https://service-" + std::to_string(++round) + ".example";

      quorvane_test::DispatchHarness h(native, {}, &store);
      const auto answer =
          command == "github_sign_out"
              ? h.call(command)
              : h.call(command, json{{"settings", {{"githubServiceUrl", url}}}, {"confirmPaid", false}});
      const auto rows = keys();
      // The expiry is deleted after the tokens, so this row tells whether the sign-out got past
      // the keyring.
      const bool expiry_kept = std::find(rows.begin(), rows.end(), "github_expiry") != rows.end();
      if (c.signs_out) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        EXPECT_FALSE(expiry_kept);
        EXPECT_FALSE(credentials::session_only(store, "github"));
        EXPECT_FALSE(credentials::session_only(store, "github-refresh"));
        if (command == "settings_save") {
          EXPECT_EQ(native->settings()->github_service_url, url);
        }
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), keyring_save_text);
        EXPECT_TRUE(expiry_kept);
        // A save whose sign-out fails must not move to the new service either, or the old tokens
        // would remain beside the new address.
        EXPECT_EQ(native->settings()->github_service_url, url_before);
      }
    }
  }
}
