/*
 * Keeps environment variables as an ordered list of name and value pairs and builds from it what
 * child processes start with. A snapshot of the process's variables is the usual input;
 * `run_environment` copies a fixed selection from it into an empty list, then adds PATH and, where
 * needed, LANG. Lookups scan the list, and insertion checks for the name first, which keeps names
 * unique.
 */
#include "process/environment.hpp"

#include "base/secret_string.hpp"

#include <algorithm>

#include "process/search_path.hpp"

extern char** environ;

namespace quorvane_lib::process {

// Going through `set` makes the last of two equal names win at the first one's place: A=1, B=2,
// A=3 becomes A=3, B=2.
Environment::Environment(std::initializer_list<std::pair<std::string, std::string>> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    // Only the first equals sign splits: "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const auto name = text.substr(0, equals);
    // The first of two equal names is the one getenv answers.
    if (!env.get(name)) env.entries_.emplace_back(name, text.substr(equals + 1));
  }
  return env;
}

// The view points into the stored value, so it must not be used after that variable is changed or
// removed, or the object is gone.
std::optional<std::string_view> Environment::get(std::string_view name) const {
  const auto it = std::ranges::find(entries_, name, &std::pair<std::string, std::string>::first);
  if (it == entries_.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Environment::set(std::string_view name, std::string_view value) {
  const auto it = std::ranges::find(entries_, name, &std::pair<std::string, std::string>::first);
  if (it != entries_.end()) {
    it->second = value;
  } else {
    entries_.emplace_back(name, value);
  }
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == name; });
}

void Environment::wipe() noexcept {
  // Zeroed before `clear`, which would release the memory with the values still in it. Copies
  // handed out by `strings` are not reached.
  for (auto& [name, value] : entries_) base::wipe(value);
  entries_.clear();
}

std::vector<std::string> Environment::strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> default_lang(const Environment& app) {
  for (const auto name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const auto value = app.get(name);
    if (value && !value->empty()) return std::nullopt;
  }
  return std::string("en_US.UTF-8");
}

std::optional<std::string> default_lang() { return default_lang(Environment::current()); }

Environment run_environment(const Environment& app, const std::filesystem::path& etc) {
  Environment child;
  for (const auto name : pass_through_variables) {
    if (const auto value = app.get(name)) child.set(name, *value);
  }
  child.set("PATH", search_path(app, etc));
  // Comes after the pass-through loop so that it replaces an empty LANG copied there.
  if (const auto lang = default_lang(app)) child.set("LANG", *lang);
  return child;
}

}  // namespace quorvane_lib::process
