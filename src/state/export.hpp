#pragma once
// Saving one conversation, already rendered as Markdown by the front end,
// into a file the user picks in the save dialog.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace quorvane_lib::state {

inline constexpr std::size_t export_limit = 1'000'000;
inline constexpr std::string_view export_too_large_text = "Conversation exceeds 1 MB.";

// The file name the dialog proposes: the first 100 characters of `name`,
// each one outside A–Z, a–z, 0–9, "-", "." and "_" replaced by one "-",
// leading dots removed; "conversation.md" when nothing is left.
std::string export_name(std::string_view name);

// Creates or truncates the file and writes exactly `content` into it.
std::expected<void, std::string> write_export(const std::filesystem::path& path, std::string_view content);

// true when written, false when the user cancelled the dialog. The size is
// checked before any dialog; the write runs on `blocking`.
asio::awaitable<std::expected<bool, std::string>> conversation_export(const platform::Shell& shell,
                                                                      asio::thread_pool& blocking, std::string name,
                                                                      std::string content);

}  // namespace quorvane_lib::state
