#include "workspace/root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"
#include "state/db.hpp"
#include "state/sql.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unknown_data_dir_text = "Quorvane's app data folder is not known.";

std::mutex ender_mutex;
TerminalEnder terminal_ender;  // guarded by ender_mutex

using base::fail;

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec || path.empty()) return std::nullopt;
  return out;
}

// Leftovers of writes a killed process never finished, cleared off the
// caller's thread where the state has a background pool.
void clear_leftovers(state::Native& native, const fs::path& root) {
  auto job = [root] { remove_stale_temporaries(root); };
  if (native.post_background) {
    native.post_background(std::move(job));
  } else {
    job();
  }
}

std::expected<void, std::string> store_root(state::Native& native, const std::string& text) {
  QV_TRY(db, native.db.lock());
  QV_TRY(statement, (**db).prepare(state::sql::save_workspace));
  QV_TRY(bound, statement->bind(1, text));
  return statement->run();
}

}  // namespace

void set_terminal_ender(TerminalEnder ender) {
  std::lock_guard lock(ender_mutex);
  terminal_ender = std::move(ender);
}

bool valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string_view> open_refusal(const fs::path& candidate, const std::optional<fs::path>& home,
                                             const std::optional<fs::path>& data_dir) {
  if (components(candidate.native()).size() <= 1) return whole_drive_text;
  if (home && same_path(candidate.native(), home->native())) return whole_drive_text;
  if (data_dir && within(candidate, *data_dir)) return app_data_text;
  return std::nullopt;
}

std::optional<fs::path> home_folder() {
  if (const char* value = std::getenv("HOME")) return fs::path(value);
  return std::nullopt;
}

void restore_root(state::Native& native, const std::optional<fs::path>& home) {
  std::optional<std::string> stored;
  {
    auto db = native.db.lock();
    if (!db) return;
    auto row = state::query_text(**db, state::sql::select_workspace);
    if (!row || !*row || (*row)->empty()) return;
    stored = std::move(**row);
  }
  const fs::path path(*stored);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // Whatever now stands at the stored path is only taken when it is the
  // folder itself: a link put there (to the home folder, to "/") is refused,
  // and so is a folder the open-time rules turn down.
  const bool real = !ec && path.is_absolute() && same_path(canonical.native(), path.lexically_normal().native()) &&
                    fs::symlink_status(canonical, ec).type() == fs::file_type::directory && !ec &&
                    base::utf8::valid(canonical.native());
  const auto home_folder = home ? canonical_or_none(*home) : std::nullopt;
  if (!real || open_refusal(canonical, home_folder, canonical_or_none(native.data_dir))) {
    native.root_not_reopened = true;
    return;
  }
  {
    auto root = native.root.lock();
    if (!root) return;
    **root = canonical;
  }
  clear_leftovers(native, canonical);
}

std::expected<void, std::string> set_workspace(state::Native& native, const fs::path& root) {
  // Every tool call in such a folder would fail, and the stored text would
  // not give the folder back after a restart.
  if (!base::utf8::valid(root.native())) return fail(not_utf8_text);

  // The database first: if the root cannot be remembered, the screen, the
  // tools and the next start must not disagree about which folder is open.
  QV_TRY(stored, store_root(native, root.native()));

  std::vector<std::shared_ptr<process::TerminalHandle>> ended;
  {
    QV_TRY(terminals, native.terminals.lock());
    for (auto& [id, handle] : **terminals) ended.push_back(std::move(handle));
    (**terminals).clear();
    // The root changes while the map is held: a terminal that started in the
    // old folder either is in the map now and ends below, or finds the new
    // root when it comes to be inserted and is refused.
    QV_TRY(current, native.root.lock());
    **current = root;
  }
  TerminalEnder ender;
  {
    std::lock_guard lock(ender_mutex);
    ender = terminal_ender;
  }
  // Ended after the map's lock is released: ending a terminal may wait for
  // its process.
  for (auto& handle : ended) {
    if (ender && handle) ender(*handle);
  }
  ended.clear();

  {
    QV_TRY(pending, native.pending.lock());
    (**pending).clear();
  }
  clear_leftovers(native, root);
  return {};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> workspace_open(
    const platform::Shell& shell, state::Native& native, std::optional<std::string> new_name,
    std::optional<fs::path> home) {
  if (native.data_dir.empty()) co_return fail(unknown_data_dir_text);
  // No title, no starting folder. Named, not a temporary: g++ 12 may
  // destroy a temporary of a co_await expression twice.
  platform::FolderRequest request;
  auto picked = co_await platform::pick_folder(shell, std::move(request));
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (!*picked) co_return std::optional<std::string>();

  std::error_code ec;
  fs::path candidate = fs::canonical(**picked, ec);
  if (ec) co_return std::unexpected(state::err(ec));
  if (!base::utf8::valid(candidate.native())) co_return fail(not_utf8_text);

  if (new_name) {
    if (!valid_project_name(*new_name)) co_return fail(project_name_text);
    candidate /= *new_name;
    if (::mkdir(candidate.c_str(), 0777) != 0) {
      co_return std::unexpected(state::err(std::error_code(errno, std::generic_category())));
    }
  }

  const auto home_folder = home ? canonical_or_none(*home) : std::nullopt;
  if (const auto refusal = open_refusal(candidate, home_folder, canonical_or_none(native.data_dir))) {
    co_return fail(*refusal);
  }
  QV_CO_TRY(opened, set_workspace(native, candidate));
  co_return candidate.native();
}

std::expected<std::string, std::string> workspace_open_clone(state::Native& native, std::string_view path) {
  {
    QV_TRY(cloned, native.just_cloned.lock());
    auto& set = **cloned;
    auto found = set.end();
    for (auto it = set.begin(); it != set.end(); ++it) {
      if (same_path(it->native(), path)) {
        found = it;
        break;
      }
    }
    if (found == set.end()) return fail(not_cloned_text);
    set.erase(found);
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || !same_path(folder.native(), path) || !fs::is_directory(folder, ec) || ec) return fail(clone_moved_text);
  QV_TRY(opened, set_workspace(native, folder));
  return folder.native();
}

}  // namespace quorvane_lib::workspace
