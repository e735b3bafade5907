#include "git/repository.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/secret_string.hpp"
#include "base/utf8.hpp"
#include "git/push.hpp"
#include "process/redact.hpp"
#include "workspace/paths.hpp"

namespace fs = std::filesystem;

namespace quorvane_lib::git {

namespace {

std::vector<std::string> diff_base(bool cached, bool head) {
  std::vector<std::string> args{"diff",         "--no-ext-diff",     "--no-textconv",
                                "--no-renames", "--submodule=short", std::string(no_submodule_work_tree)};
  if (cached) args.emplace_back("--cached");
  if (head) args.emplace_back("HEAD");
  return args;
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// What the tools show of a Git text: redacted, at most 200,000 characters.
std::string shown(std::string_view text) { return first_characters(process::redact(text), max_tool_output); }

// A path as `status --porcelain=v2` prints it without -z: bare, or in
// double quotes with C escapes. The short format quotes the same way and
// also puts a path holding a space in quotes.
std::string short_quoted(std::string_view path) {
  if (path.starts_with('"') || path.find(' ') == std::string_view::npos) return std::string(path);
  std::string quoted = "\"";
  quoted += path;
  quoted += '"';
  return quoted;
}

// The leading `count` space-separated fields of a record, and the rest.
std::optional<std::string_view> after_fields(std::string_view line, int count) {
  for (int i = 0; i < count; ++i) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    line.remove_prefix(space + 1);
  }
  return line;
}

// The "## …" line of the short format, from the branch headers of
// porcelain v2.
std::string branch_line(const StatusScan::Branch& branch) {
  std::string line = "## ";
  if (branch.initial) line += "No commits yet on ";
  if (branch.detached) return line + "HEAD (no branch)\n";
  line += branch.head;
  if (branch.upstream) {
    line += "...";
    line += *branch.upstream;
    if (!branch.ahead_behind) {
      line += " [gone]";
    } else if (*branch.ahead_behind == "+? -?") {
      line += " [different]";
    } else if (*branch.ahead_behind != "+0 -0") {
      const auto& counts = *branch.ahead_behind;
      const auto minus = counts.find(" -");
      const auto ahead = counts.substr(1, minus - 1);
      const auto behind = minus == std::string::npos ? std::string() : counts.substr(minus + 2);
      if (ahead == "0") {
        line += " [behind " + behind + "]";
      } else if (behind == "0") {
        line += " [ahead " + ahead + "]";
      } else {
        line += " [ahead " + ahead + ", behind " + behind + "]";
      }
    }
  }
  return line + "\n";
}

// Keeps the changed paths the path rules accept, as `changed_files` does.
void keep_changed(const fs::path& root, std::string piece, std::set<std::string>& paths) {
  auto resolved = workspace::safe_path(root, piece);
  if (!resolved || names_directory(*resolved)) return;
  paths.insert(std::move(piece));
}

std::vector<std::string> first_changed(std::set<std::string>& paths) {
  std::vector<std::string> first;
  first.reserve(std::min(paths.size(), max_changed_files));
  for (auto& path : paths) {
    if (first.size() == max_changed_files) break;
    first.push_back(path);
  }
  return first;
}

}  // namespace

std::string c_unquoted(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'a': bytes += '\a'; break;
      case 'b': bytes += '\b'; break;
      case 't': bytes += '\t'; break;
      case 'n': bytes += '\n'; break;
      case 'v': bytes += '\v'; break;
      case 'f': bytes += '\f'; break;
      case 'r': bytes += '\r'; break;
      default:
        if (next >= '0' && next <= '3' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
            text[i + 2] >= '0' && text[i + 2] <= '7') {
          bytes += static_cast<char>(((next - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
          i += 2;
        } else {
          bytes += next;
        }
    }
  }
  return bytes;
}

std::optional<StatusScan> read_status(std::string_view porcelain) {
  StatusScan scan;
  bool headed = false;
  while (!porcelain.empty()) {
    const auto end = porcelain.find('\n');
    const auto line = porcelain.substr(0, end);
    porcelain = end == std::string_view::npos ? std::string_view{} : porcelain.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with("# ")) {
      const auto header = line.substr(2);
      const auto space = header.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      const auto key = header.substr(0, space);
      const auto value = std::string(header.substr(space + 1));
      if (key == "branch.oid") {
        scan.branch.initial = value == "(initial)";
      } else if (key == "branch.head") {
        headed = true;
        scan.branch.detached = value == "(detached)";
        scan.branch.head = value;
      } else if (key == "branch.upstream") {
        scan.branch.upstream = value;
      } else if (key == "branch.ab") {
        scan.branch.ahead_behind = value;
      }
      continue;
    }
    if (line.size() < 3 || line[1] != ' ') return std::nullopt;
    StatusScan::Entry entry;
    const char kind = line[0];
    if (kind == '?') {
      entry.untracked = true;
      entry.path = std::string(line.substr(2));
      scan.entries.push_back(std::move(entry));
      continue;
    }
    if (kind == '!') continue;
    if (line.size() < 5) return std::nullopt;
    entry.code = std::string(line.substr(2, 2));
    std::ranges::replace(entry.code, '.', ' ');
    std::optional<std::string_view> rest;
    if (kind == '1') {
      rest = after_fields(line, 8);
    } else if (kind == 'u') {
      entry.unmerged = true;
      rest = after_fields(line, 10);
    } else if (kind == '2') {
      rest = after_fields(line, 9);
      if (rest) {
        const auto tab = rest->find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        entry.source = std::string(rest->substr(tab + 1));
        rest = rest->substr(0, tab);
      }
    } else {
      return std::nullopt;
    }
    if (!rest || rest->empty()) return std::nullopt;
    entry.path = std::string(*rest);
    scan.entries.push_back(std::move(entry));
  }
  if (!headed) return std::nullopt;
  return scan;
}

std::string short_status(const StatusScan& scan, bool untracked) {
  std::string text = branch_line(scan.branch);
  for (const auto& entry : scan.entries) {
    if (entry.untracked) {
      if (!untracked) continue;
      text += "?? ";
    } else {
      text += entry.code;
      text += ' ';
      if (entry.source) {
        text += short_quoted(*entry.source);
        text += " -> ";
      }
    }
    text += short_quoted(entry.path);
    text += '\n';
  }
  return text;
}

std::vector<std::string> nul_separated(std::string_view bytes) {
  std::vector<std::string> pieces;
  const auto text = base::utf8::lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto piece = rest.substr(0, end);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return pieces;
}

asio::awaitable<std::expected<bool, std::string>> is_repository(fs::path root, RunSetting setting) {
  using namespace asio::experimental::awaitable_operators;
  // Both runs only read, so they go at once; the first still decides first.
  const std::vector<std::string> args{"rev-parse", "--is-inside-work-tree"};
  auto pinned = output(root, args, nullptr, setting);
  auto unpinned = run(nullptr, std::move(root), args, false, std::move(setting));
  auto both = co_await (std::move(pinned) && std::move(unpinned));
  auto& first = std::get<0>(both);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!first->succeeded()) {
    const auto err = base::utf8::lossy(first->err);
    if (base::ascii::lower(err).find("not a git repository") != std::string::npos) co_return false;
    co_return std::unexpected(failure(err));
  }
  if (trimmed(base::utf8::lossy(first->out)) != "true") co_return false;
  auto& second = std::get<1>(both);
  if (!second) co_return std::unexpected(std::move(second.error()));
  QV_CO_TRY_VOID(decoded(*second));
  co_return true;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> changed_files(fs::path root, RunSetting setting) {
  const std::vector<std::vector<std::string>> lists{
      {"ls-files", "--modified", "--deleted", "--others", "--exclude-standard", "-z"},
      {"diff", "--cached", "--name-only", "-z"}};
  std::set<std::string> paths;
  for (const auto& args : lists) {
    auto task = output(root, args, nullptr, setting);
    QV_CO_TRY(ran, co_await std::move(task));
    if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
    for (auto& piece : nul_separated(ran->out)) keep_changed(root, std::move(piece), paths);
  }
  co_return first_changed(paths);
}

namespace {

// The changed files of a scan that are known already, and the untracked
// folders whose files it does not name. A scan that shows folders whole
// shows nothing of a folder that took the place of a deleted or conflicted
// file.
std::pair<std::set<std::string>, std::vector<std::string>> scanned_files(const fs::path& root, const StatusScan& scan,
                                                                         bool whole_folders) {
  std::set<std::string> paths;
  std::vector<std::string> folders;
  for (const auto& entry : scan.entries) {
    auto path = c_unquoted(entry.path);
    if (entry.untracked && path.ends_with('/')) {
      folders.push_back(std::move(path));
      continue;
    }
    std::error_code error;
    const bool gone = entry.unmerged || entry.code.ends_with('D');
    if (whole_folders && gone && fs::is_directory(fs::symlink_status(root / path, error))) {
      folders.push_back(path + "/");
    }
    keep_changed(root, base::utf8::lossy(path), paths);
  }
  return {std::move(paths), std::move(folders)};
}

StatusAndFiles scanned_answer(const StatusScan& scan, bool untracked, std::set<std::string>& paths) {
  return {shown(short_status(scan, untracked)), first_changed(paths),
          scan.branch.detached ? std::string() : scan.branch.head};
}

// How the repository's configuration shows untracked files (the last
// value wins), as Git spells it; empty for a key without a value.
std::string untracked_mode(const std::vector<ConfigEntry>& entries) {
  std::string mode = "normal";
  for (const auto& entry : entries) {
    if (entry.key == "status.showuntrackedfiles") mode = entry.value.value_or("");
  }
  return mode;
}

// Whether Git takes a configuration value for true: a key alone, a word,
// or a number other than zero (signed, with an optional k, m or g).
bool git_true(const std::optional<std::string>& value) {
  if (!value) return true;
  auto text = base::ascii::lower(*value);
  if (text == "true" || text == "yes" || text == "on") return true;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.erase(0, 1);
  if (!text.empty() && (text.back() == 'k' || text.back() == 'm' || text.back() == 'g')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return text.find_first_not_of('0') != std::string::npos;
}

// Whether the work tree is sparse (the last value wins).
bool sparse_work_tree(const std::vector<ConfigEntry>& entries) {
  bool sparse = false;
  for (const auto& entry : entries) {
    if (entry.key == "core.sparsecheckout") sparse = git_true(entry.value);
  }
  return sparse;
}

// Adds the untracked files beneath `folders` to `paths`: folders the scan
// showed whole, or that stand where it saw a tracked file go. No index
// entry lies beneath such a folder, so it is listed against an empty
// index, which spares reading a large one. One rule differs between Git's
// listings: an ignore file above the folders that Git keeps out of the work
// tree (skip-worktree) is read from the index when the whole tree is
// listed, and not at all when folders are given. A sparse work tree keeps
// such files out as its rule, so there the whole tree is listed.
asio::awaitable<std::expected<void, std::string>> untracked_in(fs::path root, std::vector<std::string> folders,
                                                               bool sparse, std::set<std::string>& paths,
                                                               RunSetting setting) {
  std::vector<std::string> args{"ls-files", "--others", "--exclude-standard", "-z"};
  if (!sparse) {
    args.emplace_back("--");
    args.insert(args.end(), folders.begin(), folders.end());
    setting.empty_index = true;
  }
  auto others_run = output(root, std::move(args), nullptr, std::move(setting));
  QV_CO_TRY(others, co_await std::move(others_run));
  if (!others->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(others->err)));
  for (auto& piece : nul_separated(others->out)) keep_changed(root, std::move(piece), paths);
  co_return std::expected<void, std::string>{};
}

// The status text and changed files the long way: one Git run per fact.
asio::awaitable<std::expected<StatusAndFiles, std::string>> status_by_steps(fs::path root, RunSetting setting) {
  auto status_run = git(root, {"status", "--short", "--branch", std::string(no_submodule_work_tree)}, setting);
  QV_CO_TRY(status, co_await std::move(status_run));
  auto listing = changed_files(std::move(root), std::move(setting));
  QV_CO_TRY(files, co_await std::move(listing));
  co_return StatusAndFiles{(*status)["stdout"].get<std::string>(), std::move(*files), std::nullopt};
}

}  // namespace

// GCC 12 takes this coroutine's frame, allocated by the awaitable's own
// operator new and freed by its matching delete, for a mismatched pair (a
// false report of its coroutine lowering, as in the pull request's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<StatusAndFiles, std::string>> status_and_files(fs::path root, RunSetting setting) {
  // One scan of the work tree gives the short status and the changed
  // files. The untracked files follow the repository's own setting in the
  // text; the list always has them one by one, so folders the scan shows
  // whole are listed once more, alone.
  auto configuration_run = configuration(root, setting);
  QV_CO_TRY(entries, co_await std::move(configuration_run));
  const auto untracked = untracked_mode(*entries);
  std::optional<StatusScan> scan;
  // Git refuses other values; its own runs then say how.
  if (untracked == "normal" || untracked == "all" || untracked == "no") {
    std::vector<std::string> scan_args{"status", "--porcelain=v2", "--branch", std::string(no_submodule_work_tree),
                                       "-unormal"};
    if (untracked == "all") scan_args.back() = "-uall";
    auto scan_run = output(root, std::move(scan_args), nullptr, setting);
    QV_CO_TRY(ran, co_await std::move(scan_run));
    if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
    scan = read_status(ran->out);
  }
  if (!scan) {
    auto steps = status_by_steps(std::move(root), std::move(setting));
    co_return co_await std::move(steps);
  }
  auto known = scanned_files(root, *scan, untracked != "all");
  if (!known.second.empty()) {
    auto others_run = untracked_in(root, std::move(known.second), sparse_work_tree(*entries), known.first, setting);
    QV_CO_TRY_VOID(co_await std::move(others_run));
  }
  co_return scanned_answer(*scan, untracked != "no", known.first);
}
#pragma GCC diagnostic pop

std::vector<std::string> diff_paths(const std::vector<std::string>& accepted, const std::vector<std::string>& refused) {
  // A folder entry that holds a refused file would hand that file to Git.
  const auto holds_refused = [&](const std::string& path) {
    return std::ranges::any_of(refused, [&](const std::string& q) {
      return q.size() > path.size() && q.starts_with(path) && q[path.size()] == '/';
    });
  };
  std::vector<std::string> selected;
  std::size_t bytes = 0;
  for (const auto& path : accepted) {
    if (holds_refused(path)) continue;
    if (selected.size() == max_diff_paths || bytes + path.size() > max_diff_path_bytes) break;
    bytes += path.size();
    selected.push_back(path);
  }
  return selected;
}

namespace {

// The diff the long way: the path list, then the text of the chosen paths.
asio::awaitable<std::expected<std::string, std::string>> diff_by_steps(fs::path root, bool cached, bool head,
                                                                       RunSetting setting) {
  auto list_args = diff_base(cached, head);
  list_args.insert(list_args.end(), {"--name-only", "-z", "--"});
  auto listing = output(root, list_args, nullptr, setting);
  QV_CO_TRY(ran, co_await std::move(listing));
  if (!ran->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(ran->err)));
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  for (auto& piece : nul_separated(ran->out)) {
    (workspace::safe_path(root, piece) ? accepted : refused).push_back(std::move(piece));
  }
  const auto selected = diff_paths(accepted, refused);
  if (selected.empty()) co_return std::string();
  auto text_args = diff_base(cached, head);
  text_args.emplace_back("--");
  text_args.insert(text_args.end(), selected.begin(), selected.end());
  auto diffing = git(std::move(root), std::move(text_args), std::move(setting));
  QV_CO_TRY(answer, co_await std::move(diffing));
  co_return (*answer)["stdout"].get<std::string>();
}

}  // namespace

std::optional<std::vector<DiffPart>> diff_parts(std::string_view output) {
  std::vector<DiffPart> parts;
  // How many patch sections each record has: a change between a file and a
  // link ("T") shows as a deletion and a creation.
  std::vector<int> sections;
  // The raw records first, one per changed path: ":modes ids status\0path\0".
  while (output.starts_with(':')) {
    const auto status_end = output.find('\0');
    if (status_end == std::string_view::npos) return std::nullopt;
    const auto path_end = output.find('\0', status_end + 1);
    if (path_end == std::string_view::npos) return std::nullopt;
    sections.push_back(output[status_end - 1] == 'T' ? 2 : 1);
    parts.push_back({std::string(output.substr(status_end + 1, path_end - status_end - 1)), {}});
    output.remove_prefix(path_end + 1);
  }
  if (parts.empty()) return output.empty() ? std::optional(std::move(parts)) : std::nullopt;
  if (!output.starts_with('\0')) return std::nullopt;
  output.remove_prefix(1);
  // Then the patch, its sections in the records' order. A section starts on
  // a line of its own; the lines of a hunk all start with one of " +-\\",
  // so nothing inside a section looks like the start of one.
  const auto starts_section = [](std::string_view rest) {
    return rest.starts_with("diff --git ") || rest.starts_with("* Unmerged path ");
  };
  if (!starts_section(output)) return std::nullopt;
  std::size_t index = 0;
  int left = sections[0];
  std::size_t begin = 0;
  for (std::size_t at = 0; at < output.size();) {
    const auto end = output.find('\n', at);
    at = end == std::string_view::npos ? output.size() : end + 1;
    if (at < output.size() && !starts_section(output.substr(at))) continue;
    if (index == parts.size()) return std::nullopt;
    if (--left > 0) continue;
    parts[index].text = output.substr(begin, at - begin);
    begin = at;
    if (++index < parts.size()) left = sections[index];
  }
  if (index != parts.size()) return std::nullopt;
  return parts;
}

asio::awaitable<std::expected<std::string, std::string>> readable_diff(fs::path root, bool cached, bool head,
                                                                       RunSetting setting) {
  // One run gives the changed paths and their patch together; the paths
  // the rules admit are taken out of it. Handing Git every path instead
  // costs a second scan and a pathspec that grows with the paths.
  auto args = diff_base(cached, head);
  args.insert(args.end(), {"--raw", "-z", "-p", "--"});
  auto whole_run = output(root, std::move(args), nullptr, setting);
  auto whole = co_await std::move(whole_run);
  if (!whole) {
    if (whole.error() != too_much_output_text) co_return std::unexpected(std::move(whole.error()));
    auto steps = diff_by_steps(std::move(root), cached, head, std::move(setting));
    co_return co_await std::move(steps);
  }
  if (!whole->succeeded()) co_return std::unexpected(failure(base::utf8::lossy(whole->err)));
  auto parts = diff_parts(whole->out);
  if (!parts) {
    base::wipe(whole->out);
    auto steps = diff_by_steps(std::move(root), cached, head, std::move(setting));
    co_return co_await std::move(steps);
  }
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  std::vector<std::size_t> accepted_at;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto path = base::utf8::lossy((*parts)[i].path);
    if (workspace::safe_path(root, path)) {
      accepted.push_back(std::move(path));
      accepted_at.push_back(i);
    } else {
      refused.push_back(std::move(path));
    }
  }
  const auto selected = diff_paths(accepted, refused);
  std::string text;
  // `selected` keeps the accepted paths' order, so one pass pairs them.
  std::size_t next = 0;
  for (std::size_t i = 0; i < accepted.size() && next < selected.size(); ++i) {
    if (accepted[i] != selected[next]) continue;
    text += (*parts)[accepted_at[i]].text;
    ++next;
  }
  // What was left out may hold a protected file's lines.
  base::wipe(whole->out);
  auto answer = shown(text);
  base::wipe(text);
  co_return answer;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> git_repository_state(state::Native& native,
                                                                                 RunSetting setting) {
  QV_CO_TRY(root, native.workspace());
  nlohmann::json state = nlohmann::json::object();
  state["autoPush"] = false;
  auto guarding = guarded(*root, std::move(setting));
  auto ready = co_await std::move(guarding);
  if (!ready) {
    if (!ready.error().outside) co_return std::unexpected(std::move(ready.error().text));
    state["message"] = std::move(ready.error().text);
    state["repository"] = false;
    co_return state;
  }
  setting = std::move(*ready);
  auto scan_run = in_repository(*root, setting, status_and_files(*root, setting));
  QV_CO_TRY(found, co_await std::move(scan_run));
  if (!*found) {
    state["message"] = not_repository_text;
    state["repository"] = false;
    co_return state;
  }
  auto& scanned = *found;
  state["files"] = std::move(scanned->files);
  state["repository"] = true;
  state["status"] = scanned->status;
  state["stdout"] = std::move(scanned->status);
  // The repository was detected here a moment ago, and the scan named the
  // branch: the push context needs only the origin.
  auto context_run = push_context_at(*root, std::move(scanned->branch), setting);
  auto context = co_await std::move(context_run);
  if (!context) {
    state["canPush"] = false;
    state["message"] = std::move(context.error());
    co_return state;
  }
  QV_CO_TRY(granted, push_granted(native, context->remote));
  state["autoPush"] = *granted;
  state["branch"] = context->branch;
  state["canPush"] = feature_branch(context->branch);
  state["remote"] = context->remote;
  co_return state;
}

}  // namespace quorvane_lib::git
