/*
 * Runs one named workspace tool per call and answers its JSON result or an error text. `file_tool`
 * puts the call's database, root, arguments and clock into a short-lived `Tool` and picks the
 * method by name. A method takes its arguments out of the JSON, lets the workspace functions do
 * the file work and turns their result into JSON, stopping at the first step that fails. Edits,
 * writes and deletions store a checkpoint before they touch the file, so the order of the steps
 * decides whether a failed call leaves a checkpoint behind.
 */
#include "workspace/tools.hpp"

#include <array>
#include <optional>

#include "base/try.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"
#include "workspace/search.hpp"

namespace quorvane_lib::workspace {

namespace fs = std::filesystem;

namespace {

using Answer = std::expected<nlohmann::json, std::string>;

// The project files `inspect_project` answers, in this order.
constexpr std::array<std::string_view, 6> project_files = {
    "QUORVANE.md", "AGENTS.md", "package.json", "Cargo.toml", "pyproject.toml", "README.md",
};

using base::fail;

// A value of another type counts as absent, so a numeric `expectedHash` is treated as if none was
// given.
std::optional<std::string> optional_string(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Non-overlapping occurrences from the start, counted up to `enough`.
std::size_t occurrences(std::string_view text, std::string_view part, std::size_t enough) {
  std::size_t count = 0;
  // `part` must not be empty: the search would then stay at one position and count it up to
  // `enough`.
  for (std::size_t at = text.find(part); at != std::string_view::npos && count < enough;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Holds references to the caller's objects, so it must not outlive the call. `file_tool` fills the
// fields by position, so their order matters.
struct Tool {
  state::Native& native;
  const fs::path& root;
  const nlohmann::json& args;
  const Clock now;

  // A checkpoint before a change to `path`.
  std::expected<nlohmann::json, std::string> before(std::string_view label, const std::string& path) const {
    return checkpoint(native, root, label, std::span(&path, 1), now);
  }

  Answer read_file() const {
    QV_TRY(path, strarg(args, "path"));
    QV_TRY(file, read(root, *path));
    return to_json(*file);
  }

  Answer edit_file() const {
    QV_TRY(path, strarg(args, "path"));
    QV_TRY(file, read(root, *path));
    QV_TRY(old_text, strarg(args, "oldText"));
    // Two is enough to tell "once" from "more than once", so counting stops there. The empty text
    // is refused first because `occurrences` cannot take it.
    if (old_text->empty() || occurrences(file->content, *old_text, 2) != 1) return fail(exactly_once_text);
    QV_TRY(stored, before("Before file edit", *path));
    // Read only now: a missing new text fails after the checkpoint.
    QV_TRY(new_text, strarg(args, "newText"));
    std::string text = std::move(file->content);
    // The check above proved one occurrence, so `find` cannot miss: "a = 1" with "1" replaced by
    // "22" becomes "a = 22".
    text.replace(text.find(*old_text), old_text->size(), *new_text);
    QV_TRY(written, write_file(root, *path, text, optional_string(args, "expectedHash")));
    return to_json(*written);
  }

  // Not named `write_file`: a member of that name would hide the namespace function called here
  // and in `edit_file`.
  Answer write() const {
    QV_TRY(path, strarg(args, "path"));
    // Stored before `content` is looked up, so a call without it fails with the checkpoint already
    // made.
    QV_TRY(stored, before("Before file write", *path));
    QV_TRY(content, strarg(args, "content"));
    QV_TRY(written, write_file(root, *path, *content, optional_string(args, "expectedHash")));
    return to_json(*written);
  }

  Answer delete_file() const {
    QV_TRY(path, strarg(args, "path"));
    QV_TRY(file, read(root, *path));
    // An absent hash never equals a string, so deletion requires `expectedHash`, while edits and
    // writes pass it on as optional.
    if (optional_string(args, "expectedHash") != file->hash) return fail(revision_conflict_text);
    QV_TRY(stored, before("Before file deletion", *path));
    QV_TRY(removed, remove_file(root, *path));
    return nlohmann::json{{"deleted", *path}};
  }

  Answer list_directory() const {
    QV_TRY(path, strarg(args, "path"));
    QV_TRY(entries, list_folder(root, *path, {}, Listing::tool));
    nlohmann::json out = nlohmann::json::array();
    for (const DirEntry& e : *entries) out.push_back(nlohmann::json{{"directory", e.directory}, {"name", e.name}});
    return out;
  }

  Answer search_codebase() const {
    QV_TRY(query, strarg(args, "query"));
    // Counted in bytes: a single "é", two bytes in UTF-8, is long enough.
    if (query->size() < 2) return fail(short_query_text);
    QV_TRY(hits, search(root, *query));
    return to_json(*hits);
  }

  Answer inspect_project() const {
    nlohmann::json out = nlohmann::json::object();
    for (const std::string_view name : project_files) {
      // A file that cannot be read is left out without an error, so the answer may be an empty
      // object.
      if (auto file = read(root, name)) out[std::string(name)] = to_json(*file);
    }
    return out;
  }

  Answer create_checkpoint() const {
    const std::string label = optional_string(args, "label").value_or("Checkpoint");
    return checkpoint(native, root, label, {}, now);
  }

  Answer restore_checkpoint() const {
    QV_TRY(id, strarg(args, "id"));
    return restore(native, root, *id, now);
  }
};

}  // namespace

// An empty string is present and is returned as it is; callers that need text check for it
// themselves.
std::expected<std::string, std::string> strarg(const nlohmann::json& args, std::string_view key) {
  if (args.is_object()) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("Missing string: " + std::string(key));
}

std::expected<nlohmann::json, std::string> file_tool(state::Native& native, const fs::path& root, std::string_view tool,
                                                     const nlohmann::json& args, const ToolOptions& options) {
  const Tool t{native, root, args, options.now};
  if (tool == "read_file") return t.read_file();
  if (tool == "edit_file") return t.edit_file();
  if (tool == "write_file") return t.write();
  if (tool == "delete_file") return t.delete_file();
  if (tool == "list_directory") return t.list_directory();
  if (tool == "search_codebase") return t.search_codebase();
  if (tool == "inspect_project") return t.inspect_project();
  if (tool == "create_checkpoint") return t.create_checkpoint();
  if (tool == "restore_checkpoint") return t.restore_checkpoint();
  return fail(unsupported_tool_text);
}

}  // namespace quorvane_lib::workspace
