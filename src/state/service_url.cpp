#include "state/service_url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace quorvane_lib::state {

namespace {

using base::ascii::hex_value;
using base::ascii::lower;

// The path percent-encode set: C0 controls, everything above "~", and
// space " # < > ? ^ ` { }.
bool in_path_set(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '^':
    case '`':
    case '{':
    case '}': return true;
    default: return false;
  }
}

bool forbidden_domain_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values are clamped well above anything that could pass, so overflow is
// impossible and still refused later.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr std::uint64_t clamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : s) {
    int d;
    if (radix == 16 && base::ascii::is_hex(c)) {
      d = hex_value(c);
    } else if (base::ascii::is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > clamp) value = clamp;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && base::ascii::is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// An IPv4 address in dotted decimal at the end of an IPv6 one: its four
// numbers fill the two groups from `group` on (which it moves past them).
bool read_ipv4_tail(std::string_view in, Ipv6& address, std::size_t& group) {
  std::size_t p = 0;
  int seen = 0;
  while (p < in.size()) {
    std::optional<unsigned> part;
    if (seen > 0) {
      if (in[p] != '.' || seen >= 4) return false;
      ++p;
    }
    if (p >= in.size() || !base::ascii::is_digit(in[p])) return false;
    while (p < in.size() && base::ascii::is_digit(in[p])) {
      const unsigned n = static_cast<unsigned>(in[p] - '0');
      if (!part) {
        part = n;
      } else if (*part == 0) {
        return false;  // a leading zero
      } else {
        part = *part * 10 + n;
      }
      if (*part > 255) return false;
      ++p;
    }
    address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *part);
    ++seen;
    if (seen == 2 || seen == 4) ++group;
  }
  return seen == 4;
}

// Moves the `group` - `compress` groups read after "::" to the end, the
// zeros it stands for between.
void expand_compression(Ipv6& address, std::size_t group, std::size_t compress) {
  std::size_t swaps = group - compress;
  group = 7;
  while (group != 0 && swaps > 0) {
    std::swap(address[group], address[compress + swaps - 1]);
    --group;
    --swaps;
  }
}

// The URL Standard's IPv6 parser: the eight groups of the address between
// the brackets, or nothing when it is not one.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++group;
    compress = group;
  }
  while (!eof()) {
    if (group == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++group;
      compress = group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && base::ascii::is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      // What was read as hexadecimal digits starts an IPv4 address.
      if (length == 0 || group > 6) return std::nullopt;
      if (!read_ipv4_tail(in.substr(p - length), address, group)) return std::nullopt;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    expand_compression(address, group, *compress);
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

// Where the first longest run of two or more zero groups starts: the run
// written as "::".
std::optional<std::size_t> compressed_run(const Ipv6& address) {
  std::optional<std::size_t> run_start;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      run_start = i;
    }
    i = j;
  }
  return run_start;
}

// The address in brackets, its groups in lower-case hexadecimal without
// leading zeros, the compressed run as "::".
std::string serialize_ipv6(const Ipv6& address) {
  const auto run_start = compressed_run(address);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start && *run_start == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    do {
      hex.insert(hex.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> ipv6_host(std::string_view in) {
  const auto address = parse_ipv6(in);
  if (!address) return std::nullopt;
  return serialize_ipv6(*address);
}

// UTS #46 ToASCII as the URL Standard runs it (non-transitional, hyphens not
// checked, no STD3 rules). An ASCII domain without "xn--" labels only needs
// lower-casing; everything else goes through libidn2's TR46 processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lowered = lower(domain);
    bool punycode = false;
    for (const auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lowered;
  }
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    std::free(output);
    return std::nullopt;
  }
  std::string result(output);
  std::free(output);
  return result;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

namespace url {

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  const std::string domain = base::utf8::lossy(base::url::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (const char c : *ascii) {
    if (forbidden_domain_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

}  // namespace url

std::optional<std::string> parse_service_url(std::string_view raw) {
  if (raw.size() > service_url_limit) return std::nullopt;

  // Leading and trailing C0 controls and spaces are ignored, tabs and line
  // breaks anywhere are dropped.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  input.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
  }
  const std::string_view in = input;

  // Scheme, authority and the rest as a browser reads an https URL.
  const auto parts = base::url::read(in, base::url::Slashes::any);
  if (!parts || !base::ascii::equals_ignoring_case(parts->scheme, "https")) return std::nullopt;

  // Credentials: only an empty user name and an empty password (nothing, or
  // a lone ":") leave the URL without them.
  if (parts->userinfo && !parts->userinfo->empty() && *parts->userinfo != ":") return std::nullopt;

  const auto host_text = parts->host;
  if (host_text.empty()) return std::nullopt;
  std::optional<std::uint32_t> port;
  if (parts->port) {
    const auto digits = *parts->port;
    if (!digits.empty()) {
      const auto value = base::ascii::decimal<std::uint16_t>(digits);
      if (!value) return std::nullopt;
      if (*value != 443) port = *value;
    }
  }
  auto host = url::parse_host(host_text);
  if (!host) return std::nullopt;

  // Any "?" starts a query and any "#" a fragment, even when empty.
  if (parts->query || parts->fragment) return std::nullopt;

  std::vector<std::string> segments;
  const std::string_view path = parts->path.empty() ? parts->path : parts->path.substr(1);
  std::string buffer;
  for (std::size_t k = 0; k <= path.size(); ++k) {
    const bool at_end = k == path.size();
    const char c = at_end ? '\0' : path[k];
    if (at_end || c == '/' || c == '\\') {
      const bool slash = !at_end;
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
    } else if (in_path_set(static_cast<unsigned char>(c))) {
      base::url::percent_encode(buffer, static_cast<unsigned char>(c));
    } else {
      buffer += c;
    }
  }

  std::string out = "https://" + *host;
  if (port) out += ":" + std::to_string(*port);
  for (const auto& segment : segments) out += "/" + segment;
  if (segments.empty()) out += "/";
  return out;
}

std::optional<std::string> service_base(std::string_view text) {
  auto parsed = parse_service_url(text);
  if (!parsed) return std::nullopt;
  return std::string(trim_trailing_slashes(*parsed));
}

bool same_service(std::string_view a, std::string_view b) {
  return base::ascii::equals_ignoring_case(trim_trailing_slashes(a), trim_trailing_slashes(b));
}

}  // namespace quorvane_lib::state
