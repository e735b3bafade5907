#include "lib/opener.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace quorvane_lib::lib::opener {

namespace {

std::string refusal(std::string_view url) { return "Not allowed to open url " + std::string(url); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Code points that render as nothing or as a blank, or steer the direction of
// text: a link holding one can look like another link.
bool invisible(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF;
}

// Refuses control characters, white space (ASCII and Unicode), backslashes
// and bytes that are not UTF-8.
bool clean(std::string_view url) {
  if (!base::utf8::valid(url)) return false;
  for (std::size_t i = 0; i < url.size();) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x80) {
      if (byte <= 0x20 || byte == 0x7F || byte == '\\') return false;
      ++i;
      continue;
    }
    const std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    std::uint32_t cp = byte & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(url[i + k]) & 0x3F);
    if (invisible(cp)) return false;
    i += len;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// A host as https may name it: a bracketed IPv6 literal, or a name without
// any character that a URL parser would read as a delimiter or decode.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    const auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  constexpr std::string_view forbidden = "%<>^|[]{}\"'`";
  return host.find_first_of(forbidden) == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> check_url(std::string_view url) {
  if (!clean(url)) return std::unexpected(refusal(url));

  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected(refusal(url));
  const auto scheme = url.substr(0, colon);
  const bool https = equals_ignoring_case(scheme, "https");
  const bool http = equals_ignoring_case(scheme, "http");
  if (!https && !http) return std::unexpected(refusal(url));

  // Only the hierarchical form: "https:host" is read as a host by some
  // parsers and as a path by others.
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(refusal(url));
  rest.remove_prefix(2);

  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(refusal(url));

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(refusal(url));
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(refusal(url));
      port = after.substr(1);
      has_port = true;
    }
  } else if (const auto p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
    has_port = true;
  }
  if (has_port && !valid_port(port)) return std::unexpected(refusal(url));
  if (!valid_host(host) || (host.front() != '[' && host.find(':') != std::string_view::npos)) {
    return std::unexpected(refusal(url));
  }

  if (https) return {};
  // Plain http leaves this machine only in the clear, so it is allowed to the
  // loopback host alone, matched exactly: no other spelling of the address,
  // no IPv6 loopback, no name that merely begins like it.
  if (host == "127.0.0.1" || equals_ignoring_case(host, "localhost")) return {};
  return std::unexpected(refusal(url));
}

}  // namespace quorvane_lib::lib::opener
