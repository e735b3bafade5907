/*
 * Splits URLs by position alone and converts percent and form encoding. read() takes the scheme,
 * cuts the authority off at the first character that ends it, then splits the authority into
 * userinfo, host and port, and the remainder into fragment, query and path. Its results point into
 * the input, which must outlive them, and they stay encoded. The form functions build on the
 * percent functions, joining and splitting pairs around them.
 */
#include "base/url.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace quorvane_lib::base::url {

std::optional<Parts> read(std::string_view in, Slashes slashes) {
  if (in.empty() || !ascii::is_alpha(in[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < in.size() &&
         (ascii::is_alpha(in[i]) || ascii::is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  Parts parts;
  parts.scheme = in.substr(0, i);
  ++i;

  const bool any = slashes == Slashes::any;
  if (any) {
    while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  } else {
    if (in.substr(i, 2) != "//") return std::nullopt;
    i += 2;
  }
  const std::string_view ends = any ? "/\\?#" : "/?#";
  const auto end = std::min(in.find_first_of(ends, i), in.size());
  std::string_view authority = in.substr(i, end - i);
  std::string_view rest = in.substr(end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // The first ":" outside brackets separates host and port.
  bool brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') brackets = true;
    if (authority[k] == ']') brackets = false;
    if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  // Without a colon the npos count takes the whole authority. "[::1]:80" gives host "[::1]" and
  // port "80", and "host:" gives a port that is present but empty.
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);

  // The fragment goes first because a "?" after the "#" belongs to it: "/p#a?b" has fragment "a?b"
  // and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. For "%2F"
    // the digits 2 and 15 give 2 * 16 + 15 = 47, the byte of "/".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = ascii::hex_value(text[i + 1]);
      const int low = ascii::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void percent_encode(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

namespace {

void form_encode_part(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (ascii::is_alpha(c) || ascii::is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      percent_encode(out, static_cast<unsigned char>(c));
    }
  }
}

std::string form_decode_part(std::string_view text) {
  // Plus signs must become blanks before percent-decoding; afterwards a "%2B" would already be a
  // real "+" and would turn into a blank too.
  std::string plus_as_blank(text);
  for (auto& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  return utf8::lossy(percent_decode(plus_as_blank));
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_encode_part(out, name);
    out += '=';
    form_encode_part(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    // Empty pieces are skipped, so "a=1&&b" yields ("a", "1") and ("b", ""). Only the first "="
    // splits, which keeps later ones in the value.
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      out.emplace_back(form_decode_part(piece.substr(0, equals)),
                       equals == std::string_view::npos ? std::string() : form_decode_part(piece.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace quorvane_lib::base::url
