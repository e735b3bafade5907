/*
 * Moves the settings record between JSON text, untyped JSON and `Settings`, checks it, and loads
 * and stores it in the database. One table of fields drives both reading and writing, so a key,
 * its member and its reader are tied together in one place. Reading starts from a copy of a base
 * record and overwrites what the input names, so absent keys keep the base value. Readers judge
 * only the JSON type; ranges and allowed words are checked separately, before a save through
 * `settings_save`. Loading also repairs some fields and sets an unreadable record aside, so a load
 * may write to the database.
 */
#include "state/settings.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "state/errors.hpp"
#include "state/members_text.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

// The defaults file, embedded by the build.
extern "C" const char quorvane_settings_defaults[];
extern "C" const char quorvane_settings_defaults_end[];

namespace quorvane_lib::state {

std::string_view settings_defaults_json() {
  // The length is the distance between the two embedded symbols, so the text needs no closing NUL.
  // The view stays valid for the whole run.
  return {quorvane_settings_defaults,
          static_cast<std::size_t>(quorvane_settings_defaults_end - quorvane_settings_defaults)};
}

namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_flag(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// A count is a JSON integer written without fraction or exponent: the JSON
// layer keeps those apart as integer kinds, "24.0" and "2.4e1" are floats.
std::expected<std::uint32_t, std::string> read_count(const json& v) {
  // The unsigned kind is tested first because `is_number_integer` is true for it as well, and a
  // value above the int64 range would come out wrong through the signed branch. 4294967295 is
  // accepted and 4294967296 is an invalid value; -1 is an invalid value too, while 24.0 falls
  // through to the invalid type at the end.
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + describe_json(v) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected("invalid value: " + describe_json(v) + ", expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_type(v, "u32"));
}

// Integers are taken as well as floats, so 5 reads as 5.0. The sign is left to `valid_settings`.
std::expected<double, std::string> read_number(const json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // One item of the wrong type fails the whole list, and the message describes that item, not
    // the list.
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// ---- the record's fields, once: key (in declared order), member, reader

struct Field {
  // Both functions are plain pointers, which lets the table be a compile-time constant. `read`
  // changes its member only on success; `value` gives the member back as JSON.
  std::string_view key;
  std::expected<void, std::string> (*read)(Settings&, const json&);
  json (*value)(const Settings&);
};

// The member and its reader are template arguments, so the lambdas capture nothing and convert to
// the function pointers `Field` holds.
template <auto Member, auto Reader>
constexpr Field field(std::string_view key) {
  return Field{
      key,
      [](Settings& s, const json& v) -> std::expected<void, std::string> {
        QV_TRY(read, Reader(v));
        s.*Member = std::move(*read);
        return {};
      },
      [](const Settings& s) { return json(s.*Member); },
  };
}

// The order matters: the array form is matched by position, and the ordered record is written in
// this order. `["dark", true]` sets `theme` and `freeOnly`; a field inserted in the middle would
// shift the meaning of each later array element.
constexpr Field fields[] = {
    field<&Settings::theme, read_text>("theme"),
    field<&Settings::free_only, read_flag>("freeOnly"),
    field<&Settings::routing, read_text>("routing"),
    field<&Settings::model, read_text>("model"),
    field<&Settings::permission, read_text>("permission"),
    field<&Settings::favorites, read_list>("favorites"),
    field<&Settings::preferred, read_list>("preferred"),
    field<&Settings::max_iterations, read_count>("maxIterations"),
    field<&Settings::max_agents, read_count>("maxAgents"),
    field<&Settings::max_output_tokens, read_count>("maxOutputTokens"),
    field<&Settings::daily_budget, read_number>("dailyBudget"),
    field<&Settings::nvidia_developer_access, read_flag>("nvidiaDeveloperAccess"),
    field<&Settings::share_workspace, read_flag>("shareWorkspace"),
    field<&Settings::onboarding, read_flag>("onboarding"),
    field<&Settings::editor_font_size, read_count>("editorFontSize"),
    field<&Settings::word_wrap, read_flag>("wordWrap"),
    field<&Settings::github_client_id, read_text>("githubClientId"),
    field<&Settings::github_app_slug, read_text>("githubAppSlug"),
    field<&Settings::github_service_url, read_text>("githubServiceUrl"),
    field<&Settings::github_auth_mode, read_text>("githubAuthMode"),
};

constexpr std::size_t key_count = std::size(fields);

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < key_count; ++i) {
    if (fields[i].key == key) return i;
  }
  return std::nullopt;
}

using members_text::Shape;

// One member of the record as read: its key (empty in the array form) and
// value.
struct Member {
  // Both members borrow from the parsed input, which must outlive the list of members.
  std::string_view key;
  const json* value;
};

struct Failure {
  std::string text;
  // The member the failure concerns; none when it concerns the whole value.
  std::optional<std::size_t> member;
};

// Shared by the text and the untyped readers. Work is done on a copy of `base`, so a failure part
// way leaves nothing half changed for the caller. A short array leaves its remaining fields at
// their base values. `whole` is used only to describe a value that is neither object nor array.
std::expected<Settings, Failure> read_members(Shape shape, const json* whole, const std::vector<Member>& members,
                                              const Settings& base) {
  if (shape == Shape::other) return std::unexpected(Failure{invalid_type(*whole, "struct Settings"), std::nullopt});
  Settings out = base;
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t index;
    if (shape == Shape::array) {
      // The table has 20 fields, so an array of 21 fails at position 20, after the first 20 have
      // been read. A wrong type among those is therefore reported before the length.
      if (m >= key_count) {
        return std::unexpected(
            Failure{"invalid length " + std::to_string(members.size()) + ", expected fewer elements in array", m});
      }
      index = m;
    } else {
      const auto known = key_index(members[m].key);
      // Unknown keys are passed over without a failure. They are not kept either: writing goes by
      // the table, so the next save drops them.
      if (!known) continue;
      index = *known;
    }
    // `index` is the place in the table and `m` the place in the input. The failure carries `m`,
    // from which `parse_with` finds the position in the text.
    if (auto done = fields[index].read(out, *members[m].value); !done) {
      return std::unexpected(Failure{std::move(done.error()), m});
    }
  }
  return out;
}

std::expected<Settings, std::string> parse_with(std::string_view text, const Settings& base) {
  const char* cursor = text.data();
  members_text::Reader reader(text, &cursor, [](std::string_view key) { return key_index(key).has_value(); });
  // The result is not looked at because a syntax error is left in `reader.syntax`. The last two
  // arguments make text after the value an error and refuse comments.
  json::sax_parse(members_text::CountingIterator(text.data(), &cursor),
                  members_text::CountingIterator(text.data() + text.size(), &cursor), &reader,
                  json::input_format_t::json, true, false);

  // Failures are reported in text order: a member before the point where
  // reading stopped is judged first.
  std::vector<Member> members;
  // A member whose value was cut off by a syntax error is left out. Positions in `members` are
  // later used on `reader.entries`, so the two must match up to the last complete member.
  for (const auto& e : reader.entries) {
    if (e.complete) members.push_back(Member{e.key, &e.value});
  }
  if (!reader.have_top && reader.syntax) return std::unexpected(*reader.syntax);
  auto read = read_members(reader.shape, &reader.top, members, base);
  if (!read) {
    const auto& failure = read.error();
    const std::size_t end = failure.member ? reader.entries[*failure.member].end : reader.top_end;
    return std::unexpected(failure.text + reader.position(end));
  }
  // Reached only when each complete member has read well. The duplicate comes before a syntax
  // error, and the record is returned only when neither is present.
  if (reader.duplicate) {
    return std::unexpected("duplicate field `" + reader.duplicate->first + "`" +
                           reader.position(reader.duplicate->second));
  }
  if (reader.syntax) return std::unexpected(*reader.syntax);
  return std::move(*read);
}

// The same reading for a value already parsed, so messages carry no position. An untyped object
// iterates in byte order of its keys: with both `theme` and `dailyBudget` wrong, `dailyBudget` is
// the one reported.
std::expected<Settings, std::string> read_with(const json& value, const Settings& base) {
  std::vector<Member> members;
  Shape shape = Shape::other;
  if (value.is_object()) {
    shape = Shape::object;
    for (const auto& [k, v] : value.items()) members.push_back(Member{k, &v});
  } else if (value.is_array()) {
    shape = Shape::array;
    for (const auto& v : value) members.push_back(Member{{}, &v});
  }
  auto read = read_members(shape, &value, members, base);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

Settings load_defaults() {
  // Every key is present in the defaults file, so the base record below is
  // fully replaced.
  auto read = parse_with(settings_defaults_json(), Settings{});
  // Defaults that do not read are a mistake in the build, not in the user's input, so this throws
  // instead of returning a failure.
  if (!read) throw std::logic_error("the compiled-in settings defaults do not read: " + read.error());
  return std::move(*read);
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Both limits are inclusive, and the 300 counts bytes, not characters. An empty list passes.
bool list_within(const std::vector<std::string>& list) {
  if (list.size() > 500) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return s.size() <= 300; });
}

}  // namespace

const Settings& default_settings() {
  // Built on the first call, once even when threads race. `load_defaults` must not come back here
  // while this is being built, which is why it calls `parse_with` with an empty record and not
  // `parse_settings`.
  static const Settings defaults = load_defaults();
  return defaults;
}

namespace {

// Both JSON forms of the record, members set in declared order (the untyped
// form sorts them by key).
template <class Json>
Json record_as(const Settings& s) {
  Json out = Json::object();
  for (const auto& f : fields) out[std::string(f.key)] = Json(f.value(s));
  return out;
}

}  // namespace

nlohmann::ordered_json settings_record(const Settings& s) { return record_as<nlohmann::ordered_json>(s); }

std::string write_settings(const Settings& settings) {
  // Compact output with non-ASCII characters kept as they are. Invalid UTF-8 is replaced with
  // U+FFFD; the default handler would throw instead.
  return settings_record(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json settings_value(const Settings& settings) { return record_as<nlohmann::json>(settings); }

// A partial record is accepted: `{"theme":"dark"}` gives the defaults with that one value set.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value) {
  return read_with(value, default_settings());
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  return parse_with(text, default_settings());
}

// Repairs four fields and checks no others, so the result need not pass `valid_settings`. An empty
// client id or app slug does pass that check and can be stored; it is replaced here on the next
// load.
Settings with_load_fixups(Settings s) {
  const auto& d = default_settings();
  if (s.github_service_url.empty()) s.github_service_url = d.github_service_url;
  if (s.github_client_id.empty()) s.github_client_id = d.github_client_id;
  if (s.github_app_slug.empty()) s.github_app_slug = std::string(default_app_slug);
  if (!one_of(s.routing, {"manual", "nvidia-auto", "free-auto"})) s.routing = "free-auto";
  return s;
}

bool valid_client_id(std::string_view text) {
  // The limit is in bytes, and the explicit ranges keep the test independent of the locale. Empty
  // text passes.
  if (text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

bool valid_app_slug(std::string_view text) {
  if (text.size() > 100) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The readers accept any u32 and any string, so the limits are held here. Number bounds are
// inclusive: 6 agents pass, 0 and 7 do not. The budget needs the finite test besides the sign
// test, because NaN is not less than zero.
bool valid_settings(const Settings& s) {
  if (!one_of(s.permission, {"autonomous", "agent", "ask"})) return false;
  if (!one_of(s.theme, {"dark", "system", "light"})) return false;
  if (!one_of(s.github_auth_mode, {"device", "loopback"})) return false;
  if (!one_of(s.routing, {"manual", "nvidia-auto", "free-auto"})) return false;
  if (s.max_agents < 1 || s.max_agents > 6) return false;
  if (s.max_iterations < 1 || s.max_iterations > 100) return false;
  if (s.max_output_tokens < 128 || s.max_output_tokens > 32768) return false;
  if (s.editor_font_size < 8 || s.editor_font_size > 40) return false;
  // Minus zero compares equal to zero, so it passes.
  if (!std::isfinite(s.daily_budget) || s.daily_budget < 0) return false;
  if (s.model.size() > 300) return false;
  if (!list_within(s.favorites) || !list_within(s.preferred)) return false;
  return valid_client_id(s.github_client_id) && valid_app_slug(s.github_app_slug) &&
         valid_service_url(s.github_service_url);
}

std::optional<std::string> save_refusal(const Settings& stored, const Settings& next, bool confirm_paid) {
  // Only the change from free to paid needs confirming; a record that already allows paid models
  // does not ask again. The address is tested ahead of `valid_settings`, which would refuse it too
  // but with the general text.
  if (stored.free_only && !next.free_only && !confirm_paid) return std::string(confirm_paid_text);
  if (!valid_service_url(next.github_service_url)) return std::string(service_url_text);
  if (!valid_settings(next)) return std::string(invalid_settings_text);
  return std::nullopt;
}

namespace {

// The stored record, read on a connection whose lock the caller holds.
std::expected<Settings, std::string> load_settings(Native& native, Connection& connection) {
  // The stored text, read by a statement that is done before anything is
  // written.
  const auto stored = [&]() -> std::expected<std::optional<std::optional<std::string>>, std::string> {
    QV_TRY(stmt, connection.prepare(sql::select_settings));
    QV_TRY(row, stmt->step());
    if (!*row) return std::nullopt;
    // Three outcomes are kept apart: no outer value is a missing row, an outer value with nothing
    // inside is a row that is not text, and both set is the stored text.
    return std::optional<std::optional<std::string>>(stmt->column_text(0));
  }();
  QV_TRY(row, stored);
  // Only a missing row means "nothing saved yet". A failed read is answered
  // as the failure: treating it as the defaults would let the next save
  // replace the user's record and compare against the default service.
  if (!*row) return with_load_fixups(default_settings());
  const auto& text = **row;
  if (!text) return std::unexpected(std::string("the stored settings are not text"));
  auto read = parse_settings(*text);
  if (read) return with_load_fixups(std::move(*read));

  // A row that reads but does not parse would refuse every later save, so
  // the user could never repair it from the app: keep its text under a key of
  // its own, start again from the defaults and say so once.
  const std::string key = "settings_unreadable_" + std::to_string(base::now());
  {
    // The copy is written before the row is deleted. If any step here fails, the function returns
    // with the original still in place.
    QV_TRY(keep, connection.prepare(sql::save_kv));
    QV_TRY_VOID(keep->bind(1, std::string_view(key)));
    QV_TRY_VOID(keep->bind(2, std::string_view(*text)));
    QV_TRY_VOID(keep->run());
  }
  QV_TRY(drop, connection.prepare(sql::delete_settings));
  QV_TRY_VOID(drop->run());
  // Taken while the database lock is held, so code holding this lock must not then wait for the
  // database. When the lock cannot be had, the load still succeeds, without a notice.
  if (auto notice = native.settings_set_aside.lock()) **notice = key;
  return with_load_fixups(default_settings());
}

}  // namespace

// Takes the database lock for the whole load. Code that already holds it calls `load_settings`
// directly.
std::expected<Settings, std::string> Native::settings() {
  QV_TRY(guard, db.lock());
  return load_settings(*this, **guard);
}

std::optional<std::string> take_settings_notice(Native& native) {
  auto notice = native.settings_set_aside.lock();
  if (!notice || !**notice) return std::nullopt;
  // The exchange empties the slot, so a notice is handed out once.
  const std::string key = std::exchange(**notice, std::nullopt).value();
  return "Your saved settings could not be read and were reset to the defaults. The old text is kept in the "
         "database under \"" +
         key + "\".";
}

// Stores the record unchecked; `settings_save` runs `save_refusal` first. The text is made before
// the lock is taken, which keeps the time under it short.
std::expected<void, std::string> store_settings(Native& native, const Settings& settings) {
  const std::string text = write_settings(settings);
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::save_settings));
  QV_TRY_VOID(stmt->bind(1, std::string_view(text)));
  return stmt->run();
}

std::expected<Settings, std::string> update_settings(
    Native& native, const std::function<std::expected<void, std::string>(Settings&)>& change) {
  // The lock is held from the read to the write, so no other holder can save in between and be
  // overwritten. `change` runs under it and must not take it again. If `change` fails, its edits
  // are not written. The result is not checked against `valid_settings` here.
  QV_TRY(guard, native.db.lock());
  QV_TRY(current, load_settings(native, **guard));
  QV_TRY_VOID(change(*current));
  const std::string text = write_settings(*current);
  QV_TRY(stmt, (**guard).prepare(sql::save_settings));
  QV_TRY_VOID(stmt->bind(1, std::string_view(text)));
  QV_TRY_VOID(stmt->run());
  return std::move(*current);
}

asio::awaitable<std::expected<void, std::string>> settings_save(Native& native, Settings next, bool confirm_paid,
                                                                SignOut sign_out) {
  QV_CO_TRY(stored, native.settings());
  // Refusal comes before the sign-out, so a record that will not be stored never signs the user
  // out.
  if (auto refusal = save_refusal(*stored, next, confirm_paid)) co_return std::unexpected(std::move(*refusal));
  // A changed trailing slash or letter case is still the same service and needs no sign-out.
  if (!same_service(stored->github_service_url, next.github_service_url)) {
    if (!sign_out) co_return std::unexpected(std::string("GitHub sign-out is not available"));
    // Sign-out runs while the old address is still stored, and its failure ends the save with the
    // stored record unchanged. The database lock is not held across this wait; `store_settings`
    // takes it anew.
    QV_CO_TRY(signed_out, co_await sign_out());
  }
  co_return store_settings(native, next);
}

}  // namespace quorvane_lib::state
