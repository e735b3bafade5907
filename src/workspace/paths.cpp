#include "workspace/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/utf8.hpp"
#include "state/errors.hpp"
#include "workspace/ignorable_ranges.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

// Secrets, version control and build output; then the files that hold
// nothing but private keys or stored credentials.
constexpr std::array<std::string_view, 17> protected_names = {
    ".git",      ".ssh",         ".aws",      "dist",   ".env",     ".codex",     "target", ".agents",
    ".quorvane", "node_modules", ".dev.vars", "id_rsa", "id_ecdsa", "id_ed25519", ".netrc", ".git-credentials",
    ".pgpass",
};
constexpr std::array<std::string_view, 2> protected_prefixes = {".env.", ".dev.vars."};
constexpr std::array<std::string_view, 4> protected_suffixes = {".pem", ".key", ".p12", ".pfx"};

bool ignorable(std::uint32_t cp) {
  return base::in_ranges(std::span(generated::ignorable_ranges, generated::ignorable_range_count), cp);
}

bool protected_name(std::string_view component) {
  const std::string name = comparable_name(component);
  if (name.size() < 4) return false;
  const std::string_view n = name;
  if (std::find(protected_names.begin(), protected_names.end(), n) != protected_names.end()) return true;
  return std::any_of(protected_prefixes.begin(), protected_prefixes.end(), [n](auto p) { return n.starts_with(p); }) ||
         std::any_of(protected_suffixes.begin(), protected_suffixes.end(), [n](auto s) { return n.ends_with(s); });
}

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The path made of the first `count` components.
std::string joined(const std::vector<Component>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const Component& c = parts[i];
    if (c.kind != Component::Kind::root && !out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.text.data(), c.text.size());
  }
  return out;
}

}  // namespace

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({Component::Kind::root, "/"});
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = out.empty();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      if (first) out.push_back({Component::Kind::current, "."});
    } else if (part == "..") {
      out.push_back({Component::Kind::parent, ".."});
    } else if (!part.empty()) {
      out.push_back({Component::Kind::name, part});
    }
    if (!part.empty()) first = false;
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool names_folder(std::string_view path) {
  const auto last = path.find_last_not_of('/');
  return last != std::string_view::npos && last + 1 < path.size();
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool within(const fs::path& root, const fs::path& path) {
  const auto outer = components(root.native());
  const auto inner = components(path.native());
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string fold_name(std::string_view name) {
  const std::string text = base::utf8::lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      // KELVIN SIGN; the text is valid UTF-8 here, so these three bytes are
      // always one whole character.
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string comparable_name(std::string_view name) {
  const std::string folded = fold_name(name);
  // Valid UTF-8 here: invalid bytes were replaced by the fold.
  std::string out;
  out.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size();) {
    const auto decoded = base::utf8::decode_at(folded, i);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !ignorable(decoded->code_point)) out.append(folded, i, length);
    i += length;
  }
  // A name opens the same file with these after it on some systems and in
  // some tools, and an editor's backup ("~") holds the same text.
  while (!out.empty() && (out.back() == ' ' || out.back() == '.' || out.back() == '~')) out.pop_back();
  return out;
}

bool protected_path(std::string_view path) {
  for (const Component& c : components(path)) {
    if (protected_name(c.text)) return true;
  }
  return false;
}

std::expected<fs::path, std::string> safe_path(const fs::path& root, std::string_view relative) {
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return refuse(boundary_text);
  }
  const auto parts = components(relative);
  for (const Component& c : parts) {
    if (c.kind == Component::Kind::root || c.kind == Component::Kind::parent) return refuse(boundary_text);
  }
  if (protected_path(relative)) return refuse(boundary_text);

  fs::path target = root / fs::path(std::string(relative));

  // The nearest ancestor that exists (links followed); a path may name files
  // and folders that are still to be created.
  const auto whole = components(target.native());
  std::size_t count = whole.size();
  struct stat info {};
  while (count > 0 && ::stat(joined(whole, count).c_str(), &info) != 0) --count;
  if (count == 0) return refuse(invalid_path_text);

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(joined(whole, count).c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(state::err(std::error_code(errno, std::generic_category())));
  if (!within(root, fs::path(resolved.get()))) return refuse(escape_text);

  // Even a link that stays inside the workspace is refused: what it points
  // to can change between this check and the operation.
  std::string step = root.native();
  for (const Component& c : parts) {
    if (c.kind != Component::Kind::name) continue;
    if (step.empty() || step.back() != '/') step += '/';
    step += c.text;
    if (::lstat(step.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return refuse(symlink_text);
  }
  return target;
}

}  // namespace quorvane_lib::workspace
