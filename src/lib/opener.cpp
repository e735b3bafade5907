#include "lib/opener.hpp"

#include <algorithm>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/excerpt.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "lib/invisible_ranges.hpp"

namespace quorvane_lib::lib::opener {

namespace {

std::string refusal(std::string_view url) { return "Not allowed to open url " + base::excerpt(url); }

// Code points that render as nothing or as a blank, or steer the direction of
// text: a link holding one can look like another link. Unicode's own data
// names most of them (default-ignorable, bidi controls, white space); the C1
// controls are controls, and the Braille blank is drawn as an empty cell
// though no property says so.
bool invisible(std::uint32_t cp) {
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2800) return true;
  return base::in_ranges(std::span(generated::invisible_ranges, generated::invisible_range_count), cp);
}

// Refuses control characters, white space (ASCII and Unicode), backslashes
// and bytes that are not UTF-8.
bool clean(std::string_view url) {
  for (std::size_t i = 0; i < url.size();) {
    const auto decoded = base::utf8::decode_at(url, i);
    if (!decoded) return false;
    const auto cp = decoded->code_point;
    if (cp < 0x80 && (cp <= 0x20 || cp == 0x7F || cp == '\\')) return false;
    if (invisible(cp)) return false;
    i += decoded->length;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), base::ascii::is_digit)) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// A host as https may name it: a bracketed IPv6 literal, or a name without
// any character that a URL parser would read as a delimiter or decode.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    const auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](char c) { return base::ascii::is_hex(c) || c == ':' || c == '.'; });
  }
  constexpr std::string_view forbidden = "%<>^|[]{}\"'`";
  return host.find_first_of(forbidden) == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> check_url(std::string_view url) {
  if (!clean(url)) return std::unexpected(refusal(url));

  // Only the hierarchical form: "https:host" is read as a host by some
  // parsers and as a path by others.
  const auto parts = base::url::read(url, base::url::Slashes::two);
  if (!parts) return std::unexpected(refusal(url));
  const bool https = base::ascii::equals_ignoring_case(parts->scheme, "https");
  const bool http = base::ascii::equals_ignoring_case(parts->scheme, "http");
  if (!https && !http) return std::unexpected(refusal(url));
  if (parts->userinfo) return std::unexpected(refusal(url));

  const std::string_view host = parts->host;
  if (parts->port && !valid_port(*parts->port)) return std::unexpected(refusal(url));
  if (!valid_host(host) || (host.front() != '[' && host.find(':') != std::string_view::npos)) {
    return std::unexpected(refusal(url));
  }

  if (https) return {};
  // Plain http leaves this machine only in the clear, so it is allowed to the
  // loopback host alone, matched exactly: no other spelling of the address,
  // no IPv6 loopback, no name that merely begins like it.
  if (host == "127.0.0.1" || base::ascii::equals_ignoring_case(host, "localhost")) return {};
  return std::unexpected(refusal(url));
}

}  // namespace quorvane_lib::lib::opener
