// Loading and saving the settings row of a real state database, and the two
// settings commands through the dispatcher.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/runtime.hpp"
#include "state/native.hpp"
#include "state/settings.hpp"
#include "state/sql.hpp"
#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace state = quorvane_lib::state;
using state::Settings;

namespace {

// The tests reach one fresh database by two routes: store_raw() and row() run plain statements and
// see the row as it is stored, while save() and native->settings() go through the code under test.
// Members are initialised in the order they are declared, so dir has to stay above native, whose
// initializer uses it.
class SettingsStore : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  std::shared_ptr<state::Native> native = quorvane_test::fresh_native(dir / "data");
  quorvane_lib::base::Runtime rt{1, 1};
  // Counts calls of the sign-out callback, failed ones included, so a test can tell "never asked"
  // from "asked and refused".
  int sign_outs = 0;
  std::optional<std::string> sign_out_failure;

  void exec(const std::string& sql) { quorvane_test::exec_sql(*native, sql); }

  // Puts any text in the settings row without parsing or checking it, which is how a test gets a
  // row that saving would refuse. The assertions here end just this helper, not the calling test.
  void store_raw(const std::string& text) {
    auto db = native->db.lock();
    auto stmt = (**db).prepare(state::sql::save_settings);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(text)));
    ASSERT_TRUE(stmt->run());
  }

  // Has three outcomes: no value when there is no row, the stored text, or a marker text when the
  // query failed. The marker keeps a failed read from passing a test that expects no row.
  std::optional<std::string> row() {
    auto db = native->db.lock();
    auto text = state::query_text(**db, state::sql::select_settings);
    return text ? *text : std::optional<std::string>("<read failed>");
  }

  // Runs the save coroutine on the runtime and blocks until it ends, so tests stay synchronous.
  // The wait also keeps the callback and the fixture alive while the coroutine uses them.
  std::expected<void, std::string> save(Settings next, bool confirm_paid = false) {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so this
    // object must outlive the sign-out it starts.
    state::SignOut sign_out = [this]() -> asio::awaitable<std::expected<void, std::string>> {
      // Counted before the failure check, so a failed attempt followed by a good one gives 2.
      ++sign_outs;
      if (sign_out_failure) co_return std::unexpected(*sign_out_failure);
      co_return std::expected<void, std::string>{};
    };
    return asio::co_spawn(rt.executor(), state::settings_save(*native, std::move(next), confirm_paid, sign_out),
                          asio::use_future)
        .get();
  }
};

}  // namespace

TEST_F(SettingsStore, ANewDatabaseAnswersTheDefaultsAndStoresNothing) {
  EXPECT_EQ(native->settings().value(), state::default_settings());
  EXPECT_EQ(row(), std::nullopt);
}

TEST_F(SettingsStore, AnUnparsableRowIsSetAsideTheDefaultsAnsweredAndTheUserToldOnce) {
  // The same key twice is well-formed for many JSON parsers, but the settings reader refuses it as
  // a duplicate field.
  const std::string bad = "{\"theme\":\"dark\",\"theme\":\"light\"}";
  store_raw(bad);
  std::vector<std::pair<std::string, json>> events;
  quorvane_lib::platform::Shell shell;
  // The callback holds a reference to events, which is declared before the harness and so is
  // destroyed after it.
  shell.emit = [&events](std::string_view name, json payload) { events.emplace_back(name, std::move(payload)); };
  quorvane_test::DispatchHarness h(native, std::move(shell));

  auto got = h.call("settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, state::settings_value(state::default_settings()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "settings-reset");
  const std::string message = events[0].second.value("message", "");
  EXPECT_TRUE(message.starts_with("Your saved settings could not be read and were reset to the defaults.")) << message;

  // Nothing is lost: the text sits under the key the notice names.
  const auto key_at = message.find("settings_unreadable_");
  // Without this stop a missing key would make substr() throw instead of failing the test with a
  // clear message.
  ASSERT_NE(key_at, std::string::npos);
  // The key runs from its prefix up to the next double quote in the notice.
  const std::string key = message.substr(key_at, message.find('"', key_at) - key_at);
  {
    auto db = native->db.lock();
    auto stmt = (**db).prepare(state::sql::select_kv);
    ASSERT_TRUE(stmt->bind(1, std::string_view(key)));
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_text(0), bad);
  }
  // The bad text was moved, not copied: with the settings row gone, the next load finds nothing to
  // report again.
  EXPECT_EQ(row(), std::nullopt);

  // Told once; saving works again.
  ASSERT_TRUE(h.call("settings_get"));
  EXPECT_EQ(events.size(), 1u);
  ASSERT_TRUE(h.call("settings_save", {{"settings", {{"theme", "dark"}}}, {"confirmPaid", false}}));
  EXPECT_EQ(h.call("settings_get").value()["theme"], "dark");
}

TEST_F(SettingsStore, ADatabaseFailureWhileLoadingIsAnsweredNotReplacedByDefaults) {
  // A different service is stored; were a failed read taken for the
  // defaults, a save would compare against the default address and sign
  // GitHub out, then overwrite the user's record.
  Settings mine = state::default_settings();
  mine.github_service_url = "https://mine.example";
  ASSERT_TRUE(state::store_settings(*native, mine));
  // With the table renamed, statements on kv fail, which stands for a database failure while the
  // record itself stays intact.
  exec("ALTER TABLE kv RENAME TO kv_elsewhere");
  auto loaded = native->settings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "no such table: kv");
  // The save has to read the stored record before it can compare addresses, so it stops with the
  // load's own error and never gets to the sign-out.
  auto saved = save(mine);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no such table: kv");
  EXPECT_EQ(sign_outs, 0);

  exec("ALTER TABLE kv_elsewhere RENAME TO kv");
  exec("UPDATE kv SET value=X'7B7D' WHERE key='settings'");  // a blob, not text
  // A value of the wrong type is answered as an error, unlike unparsable text, which is set aside
  // and replaced by the defaults.
  EXPECT_FALSE(native->settings());
}

TEST_F(SettingsStore, LoadFixUpsAndWhatSavingAcceptsBack) {
  store_raw("{\"routing\":\"Manual\",\"theme\":\"Dark\",\"githubServiceUrl\":\"\",\"githubClientId\":\"\","
            "\"githubAppSlug\":\"\"}");
  auto loaded = native->settings();
  ASSERT_TRUE(loaded) << loaded.error();
  // The unknown routing is repaired on load, but the equally unknown theme "Dark" is passed on as
  // it was stored.
  EXPECT_EQ(loaded->routing, "free-auto");
  EXPECT_EQ(loaded->theme, "Dark");
  EXPECT_EQ(loaded->github_service_url, state::default_settings().github_service_url);
  EXPECT_EQ(loaded->github_client_id, state::default_settings().github_client_id);
  EXPECT_EQ(loaded->github_app_slug, "quorvanebot");

  // Saved back unchanged: the theme breaks the rules.
  EXPECT_EQ(save(*loaded).error(), "Invalid settings.");
  // A stored empty address counts as the default one: no sign-out.
  Settings fixed = *loaded;
  fixed.theme = "dark";
  fixed.github_client_id = "";
  fixed.github_app_slug = "";
  ASSERT_TRUE(save(fixed));
  EXPECT_EQ(sign_outs, 0);
  // Empty client id and slug are accepted and written as they are; their defaults are filled in by
  // the load, not by the save.
  const auto stored = json::parse(*row());
  EXPECT_EQ(stored["githubClientId"], "");
  EXPECT_EQ(stored["githubAppSlug"], "");
  // The service address is stricter than the other two: empty is repaired when loaded but refused
  // when saved.
  fixed.github_service_url = "";
  EXPECT_EQ(save(fixed).error(),
            "The GitHub service URL must be an https:// address without credentials, a query, or a fragment.");
}

TEST_F(SettingsStore, PaidUnlockNeedsConfirmationOnlyWhileTheLockIsOn) {
  Settings unlocked = state::default_settings();
  unlocked.free_only = false;
  EXPECT_EQ(save(unlocked).error(), "Confirm possible provider charges before unlocking paid models.");
  EXPECT_EQ(row(), std::nullopt);
  // This stores freeOnly as false. The next save is compared with that row, not with the defaults,
  // and so needs no confirmation.
  ASSERT_TRUE(save(unlocked, true));
  unlocked.theme = "dark";
  EXPECT_TRUE(save(unlocked, false));  // already off
  EXPECT_EQ(native->settings().value(), unlocked);
}

TEST_F(SettingsStore, ServiceChangesThatSignGithubOut) {
  const std::string base = state::default_settings().github_service_url;
  struct Case {
    std::string address;
    bool signs_out;
  };
  // Addresses are compared as text apart from letter case and trailing slashes. Port 443 is what
  // https uses anyway, yet writing it out counts as a different service.
  const std::vector<Case> cases = {
      {base, false},         {base + "/", false},      {"HTTPS://GITHUB-SERVICE.quorvane.invalid//", false},
      {base + ":443", true}, {base + "/worker", true}, {" " + base, true},
  };
  for (const auto& c : cases) {
    // Start each case from the default address.
    ASSERT_TRUE(state::store_settings(*native, state::default_settings()));
    sign_outs = 0;
    Settings next = state::default_settings();
    next.github_service_url = c.address;
    ASSERT_TRUE(save(next)) << c.address;
    EXPECT_EQ(sign_outs, c.signs_out ? 1 : 0) << c.address;
    EXPECT_EQ(json::parse(*row())["githubServiceUrl"], c.address);  // stored as received
  }
}

TEST_F(SettingsStore, AFailedSignOutWritesNothingAndTheNextSaveRepeatsIt) {
  // Stores a row first, so that the later comparison with before is between two texts and not
  // between two missing rows.
  ASSERT_TRUE(state::store_settings(*native, state::default_settings()));
  const auto before = row();
  Settings next = state::default_settings();
  next.github_service_url = "https://other.example";
  sign_out_failure = "The operating system could not save this key in its keyring.";
  EXPECT_EQ(save(next).error(), *sign_out_failure);
  EXPECT_EQ(row(), before);
  sign_out_failure.reset();
  ASSERT_TRUE(save(next));
  // The failed save left the old address in the row, so the second save sees the same change and
  // signs out again: one failed call plus one good one.
  EXPECT_EQ(sign_outs, 2);
  EXPECT_EQ(native->settings()->github_service_url, "https://other.example");
}

TEST_F(SettingsStore, APoisonedDatabaseLockFailsLoadAndSave) {
  try {
    // The exception leaves this block while the guard is held, and that is what poisons the lock
    // for later users.
    auto db = native->db.lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(native->settings().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(save(state::default_settings()).error(), "poisoned lock: another task failed inside");
}

TEST_F(SettingsStore, CommandsThroughTheDispatcher) {
  quorvane_test::DispatchHarness h(native);
  auto got = h.call("settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, state::settings_value(state::default_settings()));

  // The value is a whole number, but a JSON number written with a fraction is still refused for an
  // integer field.
  auto refused = h.call("settings_save", {{"settings", {{"maxAgents", 2.0}}}, {"confirmPaid", false}});
  EXPECT_EQ(refused.error(),
            "invalid args `settings` for command `settings_save`: invalid type: floating point `2.0`, expected u32");
  refused = h.call("settings_save", {{"settings", "dark"}});
  EXPECT_EQ(refused.error(),
            "invalid args `settings` for command `settings_save`: invalid type: string \"dark\", expected struct "
            "Settings");
  refused = h.call("settings_save", {{"settings", json::object()}});
  EXPECT_EQ(refused.error(),
            "invalid args `confirmPaid` for command `settings_save`: command settings_save missing required key "
            "confirmPaid");
  // None of the three refused calls got as far as writing.
  EXPECT_EQ(row(), std::nullopt);

  // Missing keys take the defaults; the array form is read by position.
  auto saved =
      h.call("settings_save", {{"settings", {{"theme", "dark"}, {"unknown", {1, 2}}}}, {"confirmPaid", false}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(h.call("settings_get").value()["theme"], "dark");
  // The braces around "system" and true make a JSON array, since the elements are not key and
  // value pairs. Position one is the theme, position two freeOnly.
  ASSERT_TRUE(h.call("settings_save", {{"settings", {"system", true}}, {"confirmPaid", false}}));
  EXPECT_EQ(h.call("settings_get").value()["theme"], "system");
  EXPECT_TRUE(row()->starts_with("{\"theme\":\"system\",\"freeOnly\":true,\"routing\":"));

  // A service change needs the secret store for its sign-out; without one
  // the save fails and stores nothing.
  auto change =
      h.call("settings_save", {{"settings", {{"githubServiceUrl", "https://x.example"}}}, {"confirmPaid", false}});
  EXPECT_EQ(change.error(), "The secret store is not available.");
  EXPECT_EQ(h.call("settings_get").value()["githubServiceUrl"], state::default_settings().github_service_url);
}
