#include "workspace/checkpoints.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/json_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "state/errors.hpp"
#include "state/sql.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"
#include "workspace/walk.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

using base::fail;

// A leading path as a snapshot key: its names joined by "/", so "./a//b"
// and "a/b" are one file.
std::string key_of(std::string_view path) {
  std::string key;
  for (const Component& c : components(path)) {
    if (c.kind != Component::Kind::name) continue;
    if (!key.empty()) key += '/';
    key += c.text;
  }
  return key;
}

// The workspace a row belongs to: the root's bytes as text.
std::string workspace_text(const fs::path& root) { return base::utf8::lossy(root.native()); }

std::int64_t time_of(const Clock& now) { return now ? now() : state::now(); }

std::expected<void, std::string> store(state::Native& native, const std::string& id, const std::string& workspace,
                                       std::string_view label, std::int64_t time, const std::string& data,
                                       bool truncated) {
  QV_TRY(guard, native.db.lock());
  state::Connection& db = **guard;
  {
    QV_TRY(insert, db.prepare(state::sql::insert_checkpoint));
    QV_TRY(b1, insert->bind(1, std::string_view(id)));
    QV_TRY(b2, insert->bind(2, std::string_view(workspace)));
    QV_TRY(b3, insert->bind(3, label));
    QV_TRY(b4, insert->bind(4, time));
    // The capture is up to 8 MB: bound in place rather than copied.
    const int rc = sqlite3_bind_text64(insert->handle(), 5, data.data(), data.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(db.error_text(rc));
    QV_TRY(b6, insert->bind(6, std::int64_t{truncated ? 1 : 0}));
    QV_TRY(inserted, insert->run());
  }
  // A failed pruning leaves the new row in place: it is the one the caller
  // is about to rely on.
  QV_TRY(prune, db.prepare(state::sql::prune_checkpoints));
  QV_TRY(p1, prune->bind(1, std::string_view(workspace)));
  QV_TRY(p2, prune->bind(2, checkpoints_kept));
  return prune->run();
}

nlohmann::json stored(const std::string& id, std::string_view label, bool truncated) {
  return nlohmann::json{{"id", id}, {"label", label}, {"truncated", truncated}};
}

// Whether something stands at the captured path (a link is not followed).
bool present(const fs::path& root, const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root / path, ec));
}

struct Row {
  std::string data;
  bool truncated = false;
};

std::expected<Row, std::string> load(state::Native& native, std::string_view id, const std::string& workspace) {
  QV_TRY(guard, native.db.lock());
  QV_TRY(select, (**guard).prepare(state::sql::select_checkpoint));
  QV_TRY(b1, select->bind(1, id));
  QV_TRY(b2, select->bind(2, std::string_view(workspace)));
  QV_TRY(row, select->step());
  if (!*row) return fail(no_rows_text);
  Row out;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select->handle(), 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select->handle(), 0));
  out.data.assign(text ? text : "", size);
  out.truncated = select->column_int64(1) != 0;
  return out;
}

}  // namespace

Snapshot snapshot(const fs::path& root, std::span<const std::string> leading, const SnapshotLimits& limits) {
  Snapshot out;
  auto& files = out.files.get_ref<nlohmann::json::object_t&>();
  std::size_t count = 0;
  std::size_t bytes = 0;

  for (const std::string& path : leading) {
    auto file = read(root, path);
    if (!file) continue;
    if (count >= limits.files || bytes + file->content.size() > limits.bytes) {
      out.truncated = true;
      return out;
    }
    ++count;
    bytes += file->content.size();
    files[key_of(path)] = std::move(file->content);
  }

  std::size_t yielded = 0;
  std::string buffer;
  for (const FileEntry& entry : walk(root, checkpoint_skip_names)) {
    if (yielded >= limits.walked) {
      out.truncated = true;
      break;
    }
    ++yielded;
    const std::string& key = entry.relative();
    // A name that is not UTF-8 would be stored under a replaced name and
    // restored as another file; a backslash would be restored as a folder.
    if (!base::utf8::valid(key) || key.find('\\') != std::string::npos) continue;
    if (files.contains(key)) continue;
    if (count >= limits.files) {
      // Only a file that would have been read ends the snapshot.
      const auto info = entry.metadata();
      if (!info || info->size > limits.file_bytes) continue;
      out.truncated = true;
      break;
    }
    const FileEntry::Read result = entry.read_into(buffer, limits.file_bytes);
    if (result == FileEntry::Read::passed_over) continue;
    ++count;
    if (result == FileEntry::Read::failed || !base::utf8::valid(buffer)) continue;
    bytes += buffer.size();
    if (bytes > limits.bytes) {
      out.truncated = true;
      break;
    }
    // Each captured text is kept, so the buffer is handed over, not copied.
    files.emplace(key, std::move(buffer));
  }
  return out;
}

std::expected<nlohmann::json, std::string> checkpoint(state::Native& native, const fs::path& root,
                                                      std::string_view label, std::span<const std::string> leading,
                                                      const Clock& now, const SnapshotLimits& limits) {
  const Snapshot snap = snapshot(root, leading, limits);
  const std::string data = base::json_text::write(snap.files);
  const std::string id = base::random_uuid();
  QV_TRY(done, store(native, id, workspace_text(root), label, time_of(now), data, snap.truncated));
  return stored(id, label, snap.truncated);
}

std::expected<nlohmann::json, std::string> checkpoints_list(state::Native& native) {
  QV_TRY(root, native.workspace());
  const std::string workspace = workspace_text(*root);
  QV_TRY(guard, native.db.lock());
  QV_TRY(list, (**guard).prepare(state::sql::list_checkpoints));
  QV_TRY(b1, list->bind(1, std::string_view(workspace)));
  QV_TRY(b2, list->bind(2, checkpoints_kept));
  nlohmann::json out = nlohmann::json::array();
  for (;;) {
    QV_TRY(row, list->step());
    if (!*row) break;
    out.push_back(nlohmann::json{{"id", list->column_text(0).value_or("")},
                                 {"label", list->column_text(1).value_or("")},
                                 {"time", list->column_int64(2)},
                                 {"truncated", list->column_int64(3) != 0}});
  }
  return out;
}

std::expected<nlohmann::json, std::string> restore(state::Native& native, const fs::path& root, std::string_view id,
                                                   const Clock& now) {
  QV_TRY(row, load(native, id, workspace_text(root)));
  QV_TRY(data, base::json_text::read(row->data));
  if (!data->is_object()) return fail(invalid_checkpoint_text);
  const auto& captured = data->get_ref<const nlohmann::json::object_t&>();

  // The whole row is checked before anything is stored or written: a
  // corrupt row must not leave the workspace half restored.
  for (const auto& [path, text] : captured) {
    if (!text.is_string()) return fail(invalid_file_text);
    QV_TRY(checked, safe_path(root, path));
  }

  // What differs now, in byte order, with the hash each current file had.
  std::vector<std::string> changed;
  std::vector<std::optional<std::string>> current;
  current.reserve(captured.size());
  for (const auto& [path, text] : captured) {
    auto file = read(root, path);
    if (!file || file->content != text.get_ref<const std::string&>()) changed.push_back(path);
    current.push_back(file ? std::optional(std::move(file->hash)) : std::nullopt);
  }

  QV_TRY(backup, checkpoint(native, root, safety_label, changed, now));

  std::size_t restored = 0;
  std::size_t index = 0;
  for (const auto& [path, text] : captured) {
    // Every file is written, changed or not; the hash read above is the
    // revision each write presents, so a file changed since then is refused.
    const std::optional<std::string>& hash = current[index++];
    // A file that is there but cannot be read as text (too large, no longer
    // UTF-8) has no revision to present: it is never overwritten blindly.
    if (!hash && present(root, path)) return fail(stale_text);
    QV_TRY(written, write_file(root, path, text.get_ref<const std::string&>(), hash));
    ++restored;
  }

  return nlohmann::json{{"backup", std::move(*backup)},
                        {"note", row->truncated ? partial_note : complete_note},
                        {"restored", restored},
                        {"truncated", row->truncated}};
}

}  // namespace quorvane_lib::workspace
