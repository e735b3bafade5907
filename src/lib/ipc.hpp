#pragma once
// What the shell accepts from the page, decided without the web view: the
// page's own origin, the form of a posted message, and which of the shell's
// own commands a page may call. The page posts JSON texts
// {"id": <positive integer>, "cmd": "<name>", "args": {...}, "generation":
// "<page load>"}; names in the
// plugin form ("plugin:<module>|<command>") are the shell's, every other name
// goes to the command dispatcher.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_lib::lib::ipc {

// The one origin the window shows: "<scheme>://app".
std::string page_origin();
// The page the window opens: "<scheme>://app/index.html".
std::string start_url();

// Whether `uri` is a document of the page's own origin (exact scheme and
// host, no port, no user info).
bool is_own_page(std::string_view uri);

struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  std::string generation;  // names the page load; empty from the shell's own script
};

// The longest generation a page may name itself with.
inline constexpr std::size_t max_generation = 64;

// Reads one posted text; the error is the refusal the page's call rejects
// with.
std::expected<PageMessage, std::string> parse_message(std::string_view text);

enum class ShellCommand { start_dragging, toggle_maximize, open_url };

inline constexpr std::string_view start_dragging_command = "plugin:window|start_dragging";
inline constexpr std::string_view toggle_maximize_command = "plugin:window|toggle_maximize";
inline constexpr std::string_view open_url_command = "plugin:opener|open_url";

bool is_shell_command(std::string_view name);

// The access check of a shell command sent from the window `window_label`
// showing `page_uri`: the granted command, or the refusal text (the same for
// an unknown command, one without a grant, another window or another page).
std::expected<ShellCommand, std::string> permit(std::string_view name, std::string_view window_label,
                                                std::string_view page_uri);

// The script the shell puts into the page's top frame before any of the
// page's own scripts run: the shell marker, the window drag region and the
// interception of links that should open in the default browser.
std::string_view shell_script();

// Whether a message from the window `window_label` showing `page_uri` is
// taken at all: only the main window, only while it shows our own page.
std::expected<void, std::string> accept_sender(std::string_view window_label, std::string_view page_uri);

}  // namespace quorvane_lib::lib::ipc
