#include "lib/ipc.hpp"

#include <array>

#include "base/excerpt.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "config/shell_config.hpp"

namespace quorvane_lib::lib::ipc {

namespace {

constexpr std::string_view page_host = "app";

// The largest id a page's number can carry exactly.
constexpr std::uint64_t max_id = (std::uint64_t{1} << 53) - 1;

struct Grant {
  std::string_view name;
  ShellCommand command;
};

// The shell commands the window "main" is granted; nothing else of the shell
// is reachable from the page.
constexpr std::array<Grant, 3> grants{{
    {start_dragging_command, ShellCommand::start_dragging},
    {toggle_maximize_command, ShellCommand::toggle_maximize},
    {open_url_command, ShellCommand::open_url},
}};

std::string not_allowed(std::string_view name) { return base::excerpt(name) + " not allowed"; }

// Sent by the script below with ids far above the page's own call numbers;
// the page's bridge ignores answers to ids it did not send.
constexpr std::string_view script_source = R"js((() => {
  if (window.__QUORVANE_SHELL__) return;
  Object.defineProperty(window, "__QUORVANE_SHELL__", { value: true, writable: false, configurable: false });
  let nextId = 2 ** 52;
  const post = (cmd, args) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.quorvane;
    if (!handler) return;
    try {
      const posted = handler.postMessage(JSON.stringify({ id: nextId++, cmd, args }));
      if (posted && typeof posted.catch === "function") posted.catch(() => {});
    } catch (_) {}
  };
  // Only the marked element itself is a handle: presses on what it holds
  // (the brand, the caption, buttons) never move the window.
  const inDragRegion = (target) => target instanceof Element && target.hasAttribute("data-qv-drag-region");
  // A press starts the native move; the window manager then owns the pointer
  // and the page never sees the release, so a second press within the
  // double-click time is the double-click that toggles maximisation.
  window.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !inDragRegion(event.target)) return;
    if (event.detail === 2) post("@TOGGLE@", {});
    else if (event.detail < 2) post("@DRAG@", {});
  });
  const external = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.hasAttribute("href"));
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    post("@OPEN@", { url: link.href });
  });
})();
)js";

}  // namespace

std::string_view shell_script() {
  static const std::string script = [] {
    std::string text(script_source);
    const auto put = [&](std::string_view marker, std::string_view value) {
      text.replace(text.find(marker), marker.size(), value);
    };
    put("@TOGGLE@", toggle_maximize_command);
    put("@DRAG@", start_dragging_command);
    put("@OPEN@", open_url_command);
    return text;
  }();
  return script;
}

std::string page_origin() { return std::string(quorvane_config::scheme) + "://" + std::string(page_host); }

std::string start_url() { return page_origin() + "/" + std::string(quorvane_config::main_window.url); }

bool is_own_page(std::string_view uri) {
  const std::string prefix = page_origin();
  if (!uri.starts_with(prefix)) return false;
  const auto rest = uri.substr(prefix.size());
  // "quorvane://app" alone, or followed by its path, query or fragment; not
  // "quorvane://app.evil" nor "quorvane://app:1".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::expected<PageMessage, std::string> parse_message(std::string_view text) {
  // A JSON text never holds a raw NUL (JSON.stringify writes "\u0000"); one
  // here means a text that a reader stopping at the NUL would take for less
  // than it is.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("invalid message: contains a NUL character"));
  }
  // A message can be megabytes (a long conversation saved): the fast reader
  // takes what it can, and reads exactly what the general reader would.
  // What it refuses (an escaped lone surrogate, which is mended, text nested
  // too deep, malformed text) is decided by the reader for outside text.
  //
  // A key named twice in one object is refused by both readers: the general
  // reader would keep one of the values, and a command's check of the
  // arguments must see what the page sent, not a choice made before it. A
  // page's JSON.stringify never writes one.
  constexpr auto keys = base::RepeatedKeys::refuse;
  const std::string repeated = "invalid message: " + std::string(base::json_duplicate_key_text);
  nlohmann::json value;
  if (auto fast = base::json_text::read_fast(text, keys)) {
    value = std::move(*fast);
  } else if (fast.error() == base::json_text::FastRefusal::duplicate_key) {
    return std::unexpected(repeated);
  } else {
    auto parsed = base::parse_outside_json(text, base::max_json_depth, keys);
    if (!parsed && parsed.error() == base::JsonRefusal::too_deep) {
      return std::unexpected("invalid message: " + std::string(base::json_too_deep_text));
    }
    if (!parsed && parsed.error() == base::JsonRefusal::duplicate_key) return std::unexpected(repeated);
    if (!parsed) return std::unexpected(std::string("invalid message: not a JSON object"));
    value = std::move(*parsed);
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid message: not a JSON object"));

  PageMessage message;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > max_id) {
    return std::unexpected(std::string("invalid message: id must be a positive integer"));
  }
  message.id = id->get<std::uint64_t>();

  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string())
    return std::unexpected(std::string("invalid message: cmd must be a string"));
  message.cmd = cmd->get<std::string>();

  if (const auto generation = value.find("generation"); generation != value.end()) {
    if (!generation->is_string() || generation->get_ref<const std::string&>().size() > max_generation) {
      return std::unexpected(std::string("invalid message: generation must be a short string"));
    }
    message.generation = generation->get<std::string>();
  }

  // A missing argument object is an empty one; any other non-object value is
  // passed on, and the command's decoders refuse it key by key.
  // Moved, not copied: a copy recurses once per level.
  if (const auto args = value.find("args"); args != value.end() && !args->is_null()) message.args = std::move(*args);
  return message;
}

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

std::expected<void, std::string> accept_sender(std::string_view window_label, std::string_view page_uri) {
  if (window_label != quorvane_config::main_window.label || !is_own_page(page_uri)) {
    return std::unexpected(std::string("messages are accepted only from the application's own page"));
  }
  return {};
}

std::expected<ShellCommand, std::string> permit(std::string_view name, std::string_view window_label,
                                                std::string_view page_uri) {
  if (window_label != quorvane_config::main_window.label || !is_own_page(page_uri)) {
    return std::unexpected(not_allowed(name));
  }
  for (const auto& grant : grants) {
    if (grant.name == name) return grant.command;
  }
  return std::unexpected(not_allowed(name));
}

}  // namespace quorvane_lib::lib::ipc
