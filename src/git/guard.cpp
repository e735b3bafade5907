/*
 * Works out, from a listing of Git's configuration and from the file system, what Git may use in a
 * workspace. The listing is split into entries, each key is looked up in the table of program
 * keys, and overrides turns the ones the repository sets into "-c" options carrying the user's
 * value or a neutral one. Separately, home_of follows `.git` through links and gitfiles and
 * classes the folder it ends in. Its submodule answer is settled by worktree_names_root, which
 * needs the parsed entries too. Doubtful cases mostly end in a refusal: an error text or
 * Home::outside.
 */
#include "git/guard.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "base/ascii.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

// The parts are views into the key they were cut from, so that key must outlive them.
struct KeyParts {
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view name;
};

// Git splits a key at its first and its last dot; the subsection between
// them may hold dots of its own (an address).
std::optional<KeyParts> parts_of(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  // "filter.lfs.clean" has its dots at 6 and 10, which gives "filter", "lfs" and "clean".
  // "core.pager" has one dot, so its subsection is absent, which is not the same as the empty
  // subsection of "a..b".
  KeyParts parts{key.substr(0, first), std::nullopt, key.substr(last + 1)};
  if (last != first) parts.subsection = key.substr(first + 1, last - first - 1);
  return parts;
}

// An entry of scope "command" is neither the user's nor the repository's, so overrides passes over
// it.
bool user_scope(std::string_view scope) { return scope == "system" || scope == "global"; }

// Git's policy for a transport nobody configured.
std::string_view default_policy(std::string_view protocol) {
  static constexpr std::array<std::string_view, 4> always{"git", "http", "https", "ssh"};
  if (std::ranges::find(always, protocol) != always.end()) return "always";
  if (protocol == "ext") return "never";
  // "file" and unknown transports end here: Git then allows them only when the address comes from
  // the user, not from a fetch it starts itself.
  return "user";
}

std::string option(std::string_view key, const std::optional<std::string>& value) {
  std::string text(key);
  // "-c key" without "=" means a boolean true to Git, while "key=" sets an empty value, so an
  // absent value must not become an empty one.
  if (value) text += "=" + *value;
  return text;
}

std::string unexpressible(std::string_view key) {
  // The repository chooses the key's length; the message shows 200 bytes of it at most.
  std::string shown(key.substr(0, 200));
  return "Git cannot be told to leave out the program that this repository's configuration names in " + shown +
         ". Remove that setting to use Git here.";
}

// A file that cannot be opened gives none, while an empty one gives an empty line. Callers read a
// missing file as a case of its own.
std::optional<std::string> first_line_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters: with root /work/app, /work/app/.git is inside
  // and /work/app2 is not. The root itself counts as inside. Both paths must be canonical, since
  // ".." and links are not resolved here.
  auto [end, _] = std::ranges::mismatch(root, path);
  return end == root.end();
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  // Follows every link and fails when the path does not exist, so a missing target gives none.
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

fs::path relative_to(const fs::path& base, const std::string& written) {
  const fs::path path(written);
  return path.is_absolute() ? path : base / path;
}

// A real `.git` folder: its entries (objects, refs, the index, HEAD) and its
// common folder must not lead out of the workspace, or a commit would write
// into another repository.
Home folder_home(const fs::path& data, const fs::path& root) {
  std::error_code ec;
  // A linked worktree's folder has a commondir file that names the shared data: "../.." in
  // .git/worktrees/x means .git. A name that cannot be resolved counts as outside.
  if (auto common = first_line_of(data / "commondir")) {
    const auto resolved = canonical_of(relative_to(data, *common));
    if (!resolved || !is_inside(*resolved, root)) return Home::outside;
  }
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    // Only the folder's direct entries are looked at, and only links among them, since a plain
    // entry lies where the folder does.
    if (!it->is_symlink(ec)) continue;
    const auto resolved = canonical_of(it->path());
    if (resolved && !is_inside(*resolved, root)) return Home::outside;
  }
  // A folder that cannot be opened or listed to its end counts as outside.
  return ec ? Home::outside : Home::inside;
}

}  // namespace

bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// Each entry is a scope, a NUL, the key, a newline with the value, and a NUL: "local", then
// "core.pager\nless". A listing cut off after a scope loses that entry; a last item without its
// NUL is kept.
std::vector<ConfigEntry> config_entries(std::string_view listing) {
  std::vector<ConfigEntry> entries;
  while (!listing.empty()) {
    const auto scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    const auto scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const auto item_end = listing.find('\0');
    const auto item = listing.substr(0, item_end);
    listing.remove_prefix(item_end == std::string_view::npos ? listing.size() : item_end + 1);
    // Only the first newline separates, because a value may hold more of them. No newline at all
    // means a key without a value.
    const auto newline = item.find('\n');
    ConfigEntry entry{std::string(scope), std::string(item.substr(0, newline)), std::nullopt};
    if (newline != std::string_view::npos) entry.value = std::string(item.substr(newline + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

const ProgramKey* program_key(std::string_view key) {
  const auto parts = parts_of(key);
  if (!parts) return nullptr;
  for (const auto& row : program_keys) {
    // Dereferenced unchecked: a row added to the table must have a dot in its key.
    const auto pattern = *parts_of(row.key);
    if (!base::ascii::equals_ignoring_case(pattern.section, parts->section) ||
        !base::ascii::equals_ignoring_case(pattern.name, parts->name)) {
      continue;
    }
    // Subsections are compared with their case, as Git does. "*" needs some subsection, so
    // "protocol.allow" and "protocol.ext.allow" find different rows.
    if (pattern.subsection == parts->subsection || (pattern.subsection == "*" && parts->subsection)) return &row;
  }
  return nullptr;
}

// Works in two passes: the first collects the user's values and the repository's keys, the second
// builds the options. The user's values must be complete before any repository key is answered.
std::expected<Overrides, std::string> overrides(const std::vector<ConfigEntry>& entries) {
  std::map<std::string, std::optional<std::string>> user_value;
  std::vector<std::pair<std::string, std::optional<std::string>>> user_helpers;
  std::vector<std::string> repository_keys;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const auto* row = program_key(entry.key);
    if (!row) continue;
    if (user_scope(entry.scope)) {
      if (row->handling == Handling::helpers) {
        // Git asks each configured helper in turn, so all are kept in order. For the other keys
        // the last value wins, hence the overwriting below.
        user_helpers.emplace_back(entry.key, entry.value);
      } else {
        user_value[entry.key] = entry.value;
      }
    } else if (repository_scope(entry.scope) && seen.insert(entry.key).second) {
      repository_keys.push_back(entry.key);
    }
  }

  Overrides made;
  bool helpers = false;
  const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    made.options.emplace_back("-c");
    made.options.push_back(option(key, value));
  };
  const auto user_or = [&](const std::string& key, std::string_view neutral) -> std::optional<std::string> {
    const auto found = user_value.find(key);
    // The user's entry may itself have no value; it is handed on so, and the option becomes a bare
    // "-c key".
    return found != user_value.end() ? found->second : std::optional<std::string>(std::string(neutral));
  };
  for (const auto& key : repository_keys) {
    // The command line reads "key=value" up to the first "=".
    if (key.find('=') != std::string::npos) return std::unexpected(unexpressible(key));
    // Not null: only keys that matched a row were collected.
    const auto* row = program_key(key);
    const auto parts = *parts_of(key);
    switch (row->handling) {
      case Handling::value: add(key, user_or(key, row->neutral)); break;
      case Handling::helpers: helpers = true; break;
      case Handling::protocol:
        if (parts.subsection) {
          // Without a policy of the user's for this transport, the user's
          // general one decides, as it would without the repository's.
          const auto general = user_value.find("protocol.allow");
          const bool user_general = general != user_value.end() && general->second;
          // With protocol.ext.allow set by the repository, the user's own value for ext comes
          // first, then their protocol.allow, then "never".
          add(key, user_or(key, user_general ? *general->second : default_policy(*parts.subsection)));
        } else if (user_value.contains(key)) {
          add(key, user_value[key]);
        } else {
          // No value stands for "unset": the general policy becomes the one
          // Git uses for unknown transports, and each transport Git knows
          // keeps its own default unless the user set one.
          add(key, std::string("user"));
          for (std::string_view protocol : {"git", "http", "https", "ssh", "ext"}) {
            const auto specific = "protocol." + std::string(protocol) + ".allow";
            if (!user_value.contains(specific)) add(specific, std::string(default_policy(protocol)));
          }
        }
        break;
      case Handling::proxy: made.proxy_command = true; break;
      case Handling::fixed:
      case Handling::not_started: break;
    }
  }
  if (helpers) {
    // An empty helper empties the list for every address; the user's own
    // come back after it, in their order.
    add("credential.helper", std::string());
    // These go to their own list, apart from the options, so a run can take the emptied list
    // without the user's helpers.
    for (const auto& [key, value] : user_helpers) {
      if (key.find('=') != std::string::npos) return std::unexpected(unexpressible(key));
      made.helpers.emplace_back("-c");
      made.helpers.push_back(option(key, value));
    }
  }
  return made;
}

HomeCheck home_of(const fs::path& root) {
  const auto dot = root / ".git";
  std::error_code ec;
  // Looks at `.git` itself without following it, so a link is seen as a link and its target can be
  // checked.
  const auto link = fs::symlink_status(dot, ec);
  if (ec || link.type() == fs::file_type::not_found) return {Home::none, {}};
  auto target = dot;
  if (link.type() == fs::file_type::symlink) {
    const auto resolved = canonical_of(dot);
    if (!resolved || !is_inside(*resolved, root)) return {Home::outside, {}};
    target = *resolved;
  }
  const auto kind = fs::status(target, ec).type();
  if (kind == fs::file_type::directory) return {folder_home(target, root), target};
  // Neither a folder nor a file, so no Git data can be found through it.
  if (kind != fs::file_type::regular) return {Home::outside, {}};

  const auto line = first_line_of(target);
  constexpr std::string_view prefix = "gitdir: ";
  if (!line || !line->starts_with(prefix)) return {Home::outside, {}};
  // A relative path in a gitfile starts from the folder holding it, here the root.
  const auto data = canonical_of(relative_to(root, line->substr(prefix.size())));
  if (!data) return {Home::outside, {}};
  if (is_inside(*data, root)) return {folder_home(*data, root), *data};
  // `git worktree add` writes the path of the worktree's `.git` into the
  // administrative folder; nobody else has a reason to.
  if (auto back = first_line_of(*data / "gitdir")) {
    const auto named = canonical_of(relative_to(*data, *back));
    const auto own = canonical_of(dot);
    // For /work/feature, the administrative folder must name /work/feature/.git. Both sides are
    // made canonical, so another spelling of the same path still matches.
    return {named && own && *named == *own ? Home::linked : Home::outside, *data};
  }
  return {Home::submodule, *data};
}

bool worktree_names_root(const HomeCheck& home, const std::vector<ConfigEntry>& entries, const fs::path& root) {
  std::optional<std::string> worktree;
  for (const auto& entry : entries) {
    // The last entry wins, as in Git, so a worktree entry listed after a local one replaces it.
    if (repository_scope(entry.scope) && entry.key == "core.worktree") worktree = entry.value;
  }
  if (!worktree) return false;
  // With data in /super/.git/modules/lib, "../../../lib" gives /super/lib, which must equal the
  // canonical root.
  const auto named = canonical_of(relative_to(home.data, *worktree));
  return named && *named == root;
}

}  // namespace quorvane_lib::git
