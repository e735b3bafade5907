#pragma once
// The one record of user settings, shared with the front end: 20 keys (the
// table of fields in settings.cpp: key, member, reader), stored
// as compact JSON in the `kv` row "settings". Nothing native caches it; every
// reader loads the row again through `Native::settings`.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/service_url.hpp"

namespace quorvane_lib::state {

struct Native;

struct Settings {
  std::string theme;
  bool free_only = true;
  std::string routing;
  std::string model;
  std::string permission;
  std::vector<std::string> favorites;
  std::vector<std::string> preferred;
  std::uint32_t max_iterations = 0;
  std::uint32_t max_agents = 0;
  std::uint32_t max_output_tokens = 0;
  double daily_budget = 0;
  bool nvidia_developer_access = false;
  bool share_workspace = false;
  bool onboarding = false;
  std::uint32_t editor_font_size = 0;
  bool word_wrap = false;
  std::string github_client_id;
  std::string github_app_slug;
  std::string github_service_url;
  std::string github_auth_mode;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view default_app_slug = "quorvanebot";

inline constexpr std::string_view confirm_paid_text = "Confirm possible provider charges before unlocking paid models.";
inline constexpr std::string_view service_url_text =
    "The GitHub service URL must be an https:// address without credentials, a query, or a fragment.";
inline constexpr std::string_view invalid_settings_text = "Invalid settings.";

// The compiled-in settings defaults file (the same file the front end
// imports), linked into this area.
std::string_view settings_defaults_json();

// The native defaults, read once from the compiled-in defaults file that the
// front end imports too, so the two tables cannot drift apart.
const Settings& default_settings();

// Compact JSON, every key present, in declared order: the stored row's form.
std::string write_settings(const Settings& settings);
nlohmann::ordered_json settings_record(const Settings& settings);
// The same 20 members as an untyped value (keys in byte order).
nlohmann::json settings_value(const Settings& settings);

// Reads a record from a JSON value (the `settings` argument of a save): an
// object by key (missing keys default, unknown keys skipped), an array by
// position (at most 20), anything else refused. The error is the reader's
// description of what it found.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value);

// Reads the stored text by the same rules; a key given twice makes the whole
// text unreadable, and errors name the line and column.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// What loading repairs: empty GitHub texts take their defaults, an unknown
// routing mode becomes "free-auto". Nothing else is touched.
Settings with_load_fixups(Settings settings);

bool valid_client_id(std::string_view text);
bool valid_app_slug(std::string_view text);
// Every save rule, in order; service URL rule included.
bool valid_settings(const Settings& settings);

// Why a save of `next` over `stored` is refused, in the order the checks are
// made: the paid-unlock confirmation, the service address, the other rules.
std::optional<std::string> save_refusal(const Settings& stored, const Settings& next, bool confirm_paid);

// Signs GitHub out when the service address changes; supplied by the caller
// (the GitHub module in the product, a fake in tests).
using SignOut = std::function<asio::awaitable<std::expected<void, std::string>>()>;

// The notice for the page after an unreadable settings row was set aside,
// once; nothing when none was.
std::optional<std::string> take_settings_notice(Native& native);
inline constexpr std::string_view settings_reset_event = "settings-reset";

// The body of settings_save: load, check, sign out on a change of service,
// write. The database lock is never held across the sign-out.
asio::awaitable<std::expected<void, std::string>> settings_save(Native& native, Settings next, bool confirm_paid,
                                                                SignOut sign_out);

// Writes the whole record into the settings row under the database lock.
std::expected<void, std::string> store_settings(Native& native, const Settings& settings);

// Loads the stored record (as `Native::settings` does), lets `change` edit
// it and writes it back, all under one hold of the database lock, so no
// other save lands between the read and the write. A `change` that fails
// writes nothing and answers its error; otherwise the record as written.
std::expected<Settings, std::string> update_settings(
    Native& native, const std::function<std::expected<void, std::string>(Settings&)>& change);

}  // namespace quorvane_lib::state
