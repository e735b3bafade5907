#pragma once
// The shell configuration compiled into the executable: product identity,
// the one window and the content security policy. Nothing here is read from
// disk or changed at run time.

#include <array>
#include <string_view>

#include "quorvane_version.hpp"

namespace quorvane_config {

inline constexpr std::string_view product_name = "Quorvane";
inline constexpr std::string_view version = quorvane_version::version;
inline constexpr std::string_view identifier = "org.quorvane.desktop";
inline constexpr std::string_view description = "Your code. Your models. Your keys.";

// The page is served from our own scheme; this is its origin's scheme name.
inline constexpr std::string_view scheme = "quorvane";

struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .title = "Quorvane",
    .width = 1440,
    .height = 940,
    .min_width = 900,
    .min_height = 640,
};

// Commands travel as WebKit script messages, which connect-src does not
// govern, so the page is allowed no connections at all: it can reach no
// server, local or remote, by itself.
inline constexpr std::array<std::string_view, 11> content_security_policy{
    "default-src 'self'",      "script-src 'self'",     "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",    "font-src 'self' data:", "connect-src 'none'",
    "worker-src 'self' blob:", "frame-src 'none'",      "object-src 'none'",
    "base-uri 'self'",         "form-action 'none'",
};

// The URLs the shell's opener may hand to the default browser.
inline constexpr std::array<std::string_view, 3> opener_scope{
    "https://*",
    "http://127.0.0.1:*",
    "http://localhost:*",
};

}  // namespace quorvane_config
