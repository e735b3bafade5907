// Which proxy a request goes through. Decided here, from a snapshot of the
// proxy variables, and handed to the transport explicitly, so the transport
// never reads the environment itself.

#include "platform/http.hpp"

#include "base/ascii.hpp"
#include "platform/http_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace quorvane_lib::platform::http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A proxy variable's value as a proxy URL, or none when it holds nothing
// usable (then the next variable in the order is looked at).
std::optional<std::string> proxy_url(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto text = trim(*value);
  if (text.empty()) return std::nullopt;
  std::string candidate(text);
  if (candidate.find("://") == std::string::npos) candidate = "http://" + candidate;
  const auto parts = url::parse(candidate);
  if (!parts) return std::nullopt;
  static constexpr std::array<std::string_view, 6> schemes = {"http",    "https",  "socks4",
                                                              "socks4a", "socks5", "socks5h"};
  for (auto scheme : schemes)
    if (parts->scheme == scheme) return candidate;
  return std::nullopt;
}

struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> address(std::string_view text) {
  const std::string owned(text);
  Address out;
  if (inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

bool prefix_equal(const Address& a, const Address& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// One NO_PROXY entry against the request's host and port.
bool excluded_by(std::string_view entry, const url::Parts& target) {
  if (entry == "*") return true;
  // An optional ":port": "host:443", "[::1]:443"; a bare IPv6 address has
  // more than one colon and no port.
  std::optional<std::uint16_t> port;
  std::string_view host = entry;
  auto take_port = [&](std::string_view digits) {
    if (digits.size() > 5) return false;
    port = base::ascii::decimal<std::uint16_t>(digits);
    return port.has_value();
  };
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':' || !take_port(after.substr(1))) return false;
    }
  } else if (const auto colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    if (!take_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (port && *port != target.port) return false;

  // An address or a network.
  std::string_view net = host;
  std::optional<unsigned> bits;
  if (const auto slash = host.find('/'); slash != std::string_view::npos) {
    net = host.substr(0, slash);
    const auto digits = host.substr(slash + 1);
    if (digits.size() > 3) return false;
    bits = base::ascii::decimal<unsigned>(digits);
    if (!bits) return false;
  }
  if (const auto network = address(net)) {
    const auto wanted = address(target.host);
    if (!wanted || wanted->family != network->family) return false;
    const unsigned width = network->family == AF_INET ? 32 : 128;
    const unsigned prefix = bits ? *bits : width;
    if (prefix > width) return false;
    return prefix_equal(*network, *wanted, prefix);
  }
  if (bits) return false;

  // A host or a domain: "example.com" and ".example.com" both cover
  // example.com and every name under it.
  std::string domain = base::ascii::lower(host);
  std::string name = target.host;
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  if (name == domain) return true;
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

bool excluded(const std::optional<std::string>& list, const url::Parts& target) {
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto entry = trim(rest.substr(0, comma));
    if (!entry.empty() && excluded_by(entry, target)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view target_url, const Environment& environment) {
  const auto target = url::parse(target_url);
  if (!target || !environment) return std::nullopt;

  std::optional<std::string> proxy;
  if (target->scheme == "https") {
    for (auto name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      if ((proxy = proxy_url(environment(name)))) break;
  } else if (target->scheme == "http") {
    // A CGI program's environment carries the request's "Proxy:" header as
    // HTTP_PROXY, so a caller could pick our proxy; it is not taken then.
    const bool cgi = environment("REQUEST_METHOD").has_value();
    for (auto name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      if (cgi && std::string_view(name) == "HTTP_PROXY") continue;
      if ((proxy = proxy_url(environment(name)))) break;
    }
  }
  if (!proxy) return std::nullopt;

  auto exceptions = environment("NO_PROXY");
  if (!exceptions) exceptions = environment("no_proxy");
  if (excluded(exceptions, *target)) return std::nullopt;
  return proxy;
}

}  // namespace quorvane_lib::platform::http
