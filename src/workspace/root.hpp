#pragma once
// The workspace root: opening a folder through the folder picker (or a new
// project folder inside it), opening a folder a clone just produced, and the
// one switch that changes the root, ends the terminals and forgets the
// prepared operations.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "state/native.hpp"

namespace quorvane_lib::workspace {

inline constexpr std::string_view project_name_text = "Use letters, digits, dashes, or underscores for a project name.";
inline constexpr std::string_view whole_drive_text = "Choose a project folder, not your entire home or system drive.";
inline constexpr std::string_view app_data_text = "Choose a project folder that does not contain Quorvane's app data.";
inline constexpr std::string_view not_cloned_text =
    "Only a repository that was just cloned can be opened this way. Choose other folders with Open project.";
inline constexpr std::string_view clone_moved_text = "The cloned folder is no longer where it was cloned to.";
inline constexpr std::string_view not_utf8_text =
    "This folder's path is not valid UTF-8 text, so Quorvane cannot work in it. Rename the folder or choose another "
    "one.";

inline constexpr std::string_view not_reopened_text = "The last project folder could not be reopened.";
// The event that tells the page once that the stored root was not reopened.
inline constexpr std::string_view not_reopened_event = "workspace-not-reopened";

// Ends one terminal taken out of the shared map when the workspace changes.
// The terminal module installs it at start-up; without one, dropping the
// last handle is all a switch does to a terminal.
using TerminalEnder = std::function<void(process::TerminalHandle&)>;
void set_terminal_ender(TerminalEnder ender);

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool valid_project_name(std::string_view name);

// Why `candidate` (canonical) may not become the workspace: it is the file
// system's root or the home folder, or it holds the application data folder
// (both canonical, when known). None when it may.
std::optional<std::string_view> open_refusal(const std::filesystem::path& candidate,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::optional<std::filesystem::path>& data_dir);

// The one place the root changes. The path is stored in the database first:
// when that fails, nothing else changes. Then every terminal is ended, the
// root set and every prepared operation forgotten, one lock at a time.
std::expected<void, std::string> set_workspace(state::Native& native, const std::filesystem::path& root);

// The HOME variable's value as the process sees it.
std::optional<std::filesystem::path> home_folder();

// At start: reopens the stored root only if it is still a real folder (no
// link anywhere on its path) that opening it now would accept (`home` as
// for `workspace_open`). Otherwise the state starts without a workspace,
// the stored row stays, and `root_not_reopened` is set so the page is told
// once.
void restore_root(state::Native& native, const std::optional<std::filesystem::path>& home);

// The body of `workspace_open`: the picked folder (or a new folder `new_name`
// inside it) as the new root; none when the picker was cancelled. `home` is
// the HOME variable's value as the process sees it.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> workspace_open(
    const platform::Shell& shell, state::Native& native, std::optional<std::string> new_name,
    std::optional<std::filesystem::path> home);

// The body of `workspace_open_clone`: a folder the clone just produced, once.
std::expected<std::string, std::string> workspace_open_clone(state::Native& native, std::string_view path);

}  // namespace quorvane_lib::workspace
