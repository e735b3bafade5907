#include "state/settings.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "base/try.hpp"
#include "state/errors.hpp"
#include "state/native.hpp"
#include "state/sql.hpp"

// The defaults file, embedded by the build.
extern "C" const char quorvane_settings_defaults[];
extern "C" const char quorvane_settings_defaults_end[];

namespace quorvane_lib::state {

std::string_view settings_defaults_json() {
  return {quorvane_settings_defaults,
          static_cast<std::size_t>(quorvane_settings_defaults_end - quorvane_settings_defaults)};
}

namespace {

using nlohmann::json;

constexpr std::size_t key_count = std::size(settings_keys);
static_assert(key_count == 20);


std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < key_count; ++i) {
    if (settings_keys[i] == key) return i;
  }
  return std::nullopt;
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

std::expected<double, std::string> read_number(const json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <class T, class Reader>
std::expected<void, std::string> take(T& field, const json& v, Reader reader) {
  QV_TRY(read, reader(v));
  field = std::move(*read);
  return {};
}

std::expected<void, std::string> assign(Settings& s, std::size_t index, const json& v) {
  switch (index) {
    case 0: return take(s.theme, v, read_text);
    case 1: return take(s.free_only, v, read_flag);
    case 2: return take(s.routing, v, read_text);
    case 3: return take(s.model, v, read_text);
    case 4: return take(s.permission, v, read_text);
    case 5: return take(s.favorites, v, read_list);
    case 6: return take(s.preferred, v, read_list);
    case 7: return take(s.max_iterations, v, read_count);
    case 8: return take(s.max_agents, v, read_count);
    case 9: return take(s.max_output_tokens, v, read_count);
    case 10: return take(s.daily_budget, v, read_number);
    case 11: return take(s.nvidia_developer_access, v, read_flag);
    case 12: return take(s.share_workspace, v, read_flag);
    case 13: return take(s.onboarding, v, read_flag);
    case 14: return take(s.editor_font_size, v, read_count);
    case 15: return take(s.word_wrap, v, read_flag);
    case 16: return take(s.github_client_id, v, read_text);
    case 17: return take(s.github_app_slug, v, read_text);
    case 18: return take(s.github_service_url, v, read_text);
    case 19: return take(s.github_auth_mode, v, read_text);
    default: throw std::logic_error("settings key index out of range");
  }
}

enum class Shape { object, array, other };

// One member of the record as read: its key (empty in the array form) and
// value.
struct Member {
  std::string_view key;
  const json* value;
};

struct Failure {
  std::string text;
  // The member the failure concerns; none when it concerns the whole value.
  std::optional<std::size_t> member;
};

std::expected<Settings, Failure> read_members(Shape shape, const json* whole, const std::vector<Member>& members,
                                              const Settings& base) {
  if (shape == Shape::other) return std::unexpected(Failure{invalid_type(*whole, "struct Settings"), std::nullopt});
  Settings out = base;
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t index;
    if (shape == Shape::array) {
      if (m >= key_count) {
        return std::unexpected(
            Failure{"invalid length " + std::to_string(members.size()) + ", expected fewer elements in array", m});
      }
      index = m;
    } else {
      const auto known = key_index(members[m].key);
      if (!known) continue;
      index = *known;
    }
    if (auto done = assign(out, index, *members[m].value); !done) {
      return std::unexpected(Failure{std::move(done.error()), m});
    }
  }
  return out;
}

// ---- the stored text ------------------------------------------------------

// An input iterator that records how far the JSON reader has read, so the
// handler below can tell where each value ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Builds the top-level members of the stored text with the offset where each
// value ends, and stops at the first duplicated settings key (the JSON value
// type would silently keep only the last one).
class StoredReader {
 public:
  StoredReader(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  struct Entry {
    std::string key;
    json value;
    std::size_t end = 0;
    bool complete = false;
  };

  Shape shape = Shape::other;
  bool have_top = false;
  json top;  // the whole value when it is neither an object nor an array
  std::size_t top_end = 0;
  std::vector<Entry> entries;
  std::optional<std::pair<std::string, std::size_t>> duplicate;
  std::optional<std::string> syntax;

  bool null() { return put(json(nullptr), offset()); }
  bool boolean(bool v) { return put(json(v), offset()); }
  bool number_integer(json::number_integer_t v) { return put(json(v), number_end()); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v), number_end()); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v), number_end()); }
  bool string(json::string_t& v) { return put(json(std::move(v)), offset()); }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(json::object(), Shape::object); }
  bool start_array(std::size_t) { return open(json::array(), Shape::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (open_.empty()) {
      if (key_index(k)) {
        for (const auto& e : entries) {
          if (e.key == k) {
            duplicate.emplace(k, offset());
            return false;
          }
        }
      }
      entries.push_back(Entry{std::move(k), json(), 0, false});
      return true;
    }
    open_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax = err(e);
    return false;
  }

  // "at line <l> column <c>" of the byte offset `end`.
  std::string position(std::size_t end) const {
    end = std::min(end, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  }

 private:
  struct Open {
    json* container;
    std::string key;
  };

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // The reader looks one character past a number before it reports it.
  std::size_t number_end() const {
    std::size_t end = offset();
    if (end > 0) {
      const char c = text_[end - 1];
      const bool number_char = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!number_char) --end;
    }
    return end;
  }

  json* insert(json value) {
    auto& parent = open_.back();
    if (parent.container->is_array()) {
      parent.container->push_back(std::move(value));
      return &parent.container->back();
    }
    auto& slot = (*parent.container)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool put(json value, std::size_t end) {
    if (!in_top_) {
      have_top = true;
      shape = Shape::other;
      top = std::move(value);
      top_end = end;
      return true;
    }
    if (!open_.empty()) {
      insert(std::move(value));
      return true;
    }
    if (shape == Shape::array) entries.push_back(Entry{});
    entries.back().value = std::move(value);
    entries.back().end = end;
    entries.back().complete = true;
    return true;
  }

  bool open(json empty, Shape kind) {
    if (!in_top_) {
      in_top_ = true;
      have_top = true;
      shape = kind;
      return true;
    }
    json* container;
    if (!open_.empty()) {
      container = insert(std::move(empty));
    } else {
      if (shape == Shape::array) entries.push_back(Entry{});
      entries.back().value = std::move(empty);
      container = &entries.back().value;
    }
    open_.push_back(Open{container, {}});
    return true;
  }

  bool close() {
    if (open_.empty()) {
      in_top_ = false;
      top_end = offset();
      return true;
    }
    open_.pop_back();
    if (open_.empty()) {
      entries.back().end = offset();
      entries.back().complete = true;
    }
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  bool in_top_ = false;
  std::vector<Open> open_;
};

std::expected<Settings, std::string> parse_with(std::string_view text, const Settings& base) {
  const char* cursor = text.data();
  StoredReader reader(text, &cursor);
  json::sax_parse(CountingIterator(text.data(), &cursor), CountingIterator(text.data() + text.size(), &cursor),
                  &reader, json::input_format_t::json, true, false);

  // Failures are reported in text order: a member before the point where
  // reading stopped is judged first.
  std::vector<Member> members;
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
  if (reader.duplicate) {
    return std::unexpected("duplicate field `" + reader.duplicate->first + "`" +
                           reader.position(reader.duplicate->second));
  }
  if (reader.syntax) return std::unexpected(*reader.syntax);
  return std::move(*read);
}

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
  if (!read) throw std::logic_error("the compiled-in settings defaults do not read: " + read.error());
  return std::move(*read);
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool list_within(const std::vector<std::string>& list) {
  if (list.size() > 500) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return s.size() <= 300; });
}

}  // namespace

const Settings& default_settings() {
  static const Settings defaults = load_defaults();
  return defaults;
}

namespace {

// Both JSON forms of the record, members set in declared order (the untyped
// form sorts them by key).
template <class Json>
Json record_as(const Settings& s) {
  Json out = Json::object();
  out["theme"] = s.theme;
  out["freeOnly"] = s.free_only;
  out["routing"] = s.routing;
  out["model"] = s.model;
  out["permission"] = s.permission;
  out["favorites"] = s.favorites;
  out["preferred"] = s.preferred;
  out["maxIterations"] = s.max_iterations;
  out["maxAgents"] = s.max_agents;
  out["maxOutputTokens"] = s.max_output_tokens;
  out["dailyBudget"] = s.daily_budget;
  out["nvidiaDeveloperAccess"] = s.nvidia_developer_access;
  out["shareWorkspace"] = s.share_workspace;
  out["onboarding"] = s.onboarding;
  out["editorFontSize"] = s.editor_font_size;
  out["wordWrap"] = s.word_wrap;
  out["githubClientId"] = s.github_client_id;
  out["githubAppSlug"] = s.github_app_slug;
  out["githubServiceUrl"] = s.github_service_url;
  out["githubAuthMode"] = s.github_auth_mode;
  return out;
}

}  // namespace

nlohmann::ordered_json settings_record(const Settings& s) { return record_as<nlohmann::ordered_json>(s); }

std::string write_settings(const Settings& settings) {
  return settings_record(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json settings_value(const Settings& settings) { return record_as<nlohmann::json>(settings); }

std::expected<Settings, std::string> read_settings(const nlohmann::json& value) {
  return read_with(value, default_settings());
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  return parse_with(text, default_settings());
}

Settings with_load_fixups(Settings s) {
  const auto& d = default_settings();
  if (s.github_service_url.empty()) s.github_service_url = d.github_service_url;
  if (s.github_client_id.empty()) s.github_client_id = d.github_client_id;
  if (s.github_app_slug.empty()) s.github_app_slug = std::string(default_app_slug);
  if (!one_of(s.routing, {"manual", "nvidia-auto", "free-auto"})) s.routing = "free-auto";
  return s;
}

bool valid_client_id(std::string_view text) {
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
  if (stored.free_only && !next.free_only && !confirm_paid) return std::string(confirm_paid_text);
  if (!valid_service_url(next.github_service_url)) return std::string(service_url_text);
  if (!valid_settings(next)) return std::string(invalid_settings_text);
  return std::nullopt;
}

std::expected<Settings, std::string> Native::settings() {
  QV_TRY(guard, db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::select_settings));
  QV_TRY(row, stmt->step());
  // Only a missing row means "nothing saved yet". A failed read is answered
  // as the failure: treating it as the defaults would let the next save
  // replace the user's record and compare against the default service.
  if (!*row) return with_load_fixups(default_settings());
  auto text = stmt->column_text(0);
  if (!text) return std::unexpected(std::string("the stored settings are not text"));
  QV_TRY(read, parse_settings(*text));
  return with_load_fixups(std::move(*read));
}

std::expected<void, std::string> store_settings(Native& native, const Settings& settings) {
  const std::string text = write_settings(settings);
  QV_TRY(guard, native.db.lock());
  QV_TRY(stmt, (**guard).prepare(sql::save_settings));
  QV_TRY_VOID(stmt->bind(1, std::string_view(text)));
  return stmt->run();
}

asio::awaitable<std::expected<void, std::string>> settings_save(Native& native, Settings next, bool confirm_paid,
                                                                SignOut sign_out) {
  QV_CO_TRY(stored, native.settings());
  if (auto refusal = save_refusal(*stored, next, confirm_paid)) co_return std::unexpected(std::move(*refusal));
  if (!same_service(stored->github_service_url, next.github_service_url)) {
    if (!sign_out) co_return std::unexpected(std::string("GitHub sign-out is not available"));
    QV_CO_TRY(signed_out, co_await sign_out());
  }
  co_return store_settings(native, next);
}

}  // namespace quorvane_lib::state
