#include "process/search_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::process {
namespace {

constexpr std::array<std::string_view, 8> fixed_folders = {"/opt/homebrew/bin", "/opt/homebrew/sbin",
                                                           "/usr/local/bin",    "/usr/local/sbin",
                                                           "/usr/bin",          "/bin",
                                                           "/usr/sbin",         "/sbin"};

constexpr std::array<std::string_view, 9> home_folders = {
    ".cargo/bin",   ".local/bin", ".bun/bin", ".deno/bin", ".volta/bin", ".asdf/shims", ".local/share/mise/shims",
    ".pyenv/shims", "go/bin"};

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A whole file's bytes; none when it cannot be opened or read (a folder
// among them).
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The folders named by /etc/paths and the files of /etc/paths.d, in order.
std::vector<std::string> system_path_dirs(const fs::path& etc) {
  std::vector<fs::path> files{etc / "paths"};
  std::error_code ec;
  std::vector<fs::path> listed;
  for (fs::directory_iterator it(etc / "paths.d", ec), end; !ec && it != end; it.increment(ec)) {
    listed.push_back(it->path());
  }
  std::ranges::sort(listed);
  files.insert(files.end(), listed.begin(), listed.end());

  std::vector<std::string> dirs;
  for (const auto& file : files) {
    const auto text = read_file(file);
    if (!text || !base::utf8::valid(*text)) continue;
    for (auto line : split(*text, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      for (const auto part : split(trim(line), ':')) {
        if (absolute(part)) dirs.emplace_back(part);
      }
    }
  }
  return dirs;
}

// Unsigned decimal numbers separated by "." (a "+" in front of a number is
// accepted, each fits 64 bits); none for anything else, an empty text or an
// empty part included.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (auto part : split(text, '.')) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

struct NodeVersion {
  std::vector<std::uint64_t> numbers;
  std::string name;
};

std::vector<NodeVersion> installed_versions(const fs::path& versions) {
  std::vector<NodeVersion> out;
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string decoded = base::utf8::lossy(name);
    if (!decoded.starts_with('v')) continue;
    auto parsed = numbers(std::string_view(decoded).substr(1));
    if (!parsed) continue;
    std::error_code dir_ec;
    if (!fs::is_directory(it->path() / "bin", dir_ec)) continue;
    out.push_back({std::move(*parsed), std::move(name)});
  }
  std::ranges::sort(out, [](const NodeVersion& a, const NodeVersion& b) {
    if (a.numbers != b.numbers) return a.numbers < b.numbers;  // a prefix sorts first
    return a.name < b.name;
  });
  return out;
}

// The bin folder of nvm's default Node version, when nvm has any installed.
std::optional<std::string> nvm_bin(const std::string& home) {
  const fs::path nvm = fs::path(home) / ".nvm";
  const auto versions = installed_versions(nvm / "versions" / "node");
  if (versions.empty()) return std::nullopt;

  const NodeVersion* chosen = &versions.back();
  std::string alias = "default";
  for (int step = 0; step < 4; ++step) {
    // The alias names a file inside the alias folder, never elsewhere: joined
    // as text, so an absolute name does not replace the folder.
    const auto text = read_file((nvm / "alias").string() + "/" + alias);
    if (!text) break;
    const std::string_view trimmed = trim(*text);
    std::string_view bare = trimmed;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    if (const auto wanted = numbers(bare)) {
      const auto match = std::find_if(versions.rbegin(), versions.rend(), [&](const NodeVersion& v) {
        return v.numbers.size() >= wanted->size() && std::equal(wanted->begin(), wanted->end(), v.numbers.begin());
      });
      if (match != versions.rend()) chosen = &*match;
      break;
    }
    alias = std::string(trimmed);
  }
  return (nvm / "versions" / "node" / chosen->name / "bin").string();
}

struct Components {
  bool rooted = false;
  std::vector<std::string> parts;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view path) {
  Components out{absolute(path), {}};
  bool first = true;
  for (const auto part : split(path, '/')) {
    const bool leading = first;
    first = false;
    if (part.empty()) continue;
    // "." is a component only at the very start of a relative path.
    if (part == "." && !(leading && !out.rooted)) continue;
    out.parts.emplace_back(part);
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::string search_path(const Environment& app, const fs::path& etc) {
  const auto home = app.get("HOME");
  const auto path = app.get("PATH");

  std::vector<std::string> candidates(fixed_folders.begin(), fixed_folders.end());
  for (auto& dir : system_path_dirs(etc)) candidates.push_back(std::move(dir));
  // Only an absolute home folder: a relative one would name folders inside
  // whatever directory the child runs in, such as a repository.
  if (home && absolute(*home)) {
    const std::string home_dir(*home);
    for (const auto folder : home_folders) candidates.push_back((fs::path(home_dir) / folder).string());
    if (auto nvm = nvm_bin(home_dir)) candidates.push_back(std::move(*nvm));
  }

  // Empty and relative entries of the application's own value are left
  // out: the child resolves them against its working folder, the workspace,
  // so a `#!/usr/bin/env node` line or npm starting node could run a
  // program the repository supplies.
  std::vector<std::string> list;
  std::vector<Components> seen;
  if (path) {
    for (const auto entry : split(*path, ':')) {
      if (!absolute(entry)) continue;
      list.emplace_back(entry);
      seen.push_back(components(entry));
    }
  }
  const std::size_t own = list.size();
  for (auto& candidate : candidates) {
    auto parts = components(candidate);
    if (std::ranges::find(seen, parts) != seen.end()) continue;
    seen.push_back(std::move(parts));
    list.push_back(std::move(candidate));
  }

  // An entry holding ":" cannot be written into a search path; the
  // application's own absolute entries still make a working one.
  if (std::ranges::any_of(list, [](const std::string& entry) { return entry.find(':') != std::string::npos; })) {
    list.resize(own);
  }
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) joined += ':';
    joined += list[i];
  }
  return joined;
}

std::string search_path() { return search_path(Environment::current()); }

}  // namespace quorvane_lib::process
