#include "base/url.hpp"

#include "base/ascii.hpp"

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
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);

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

}  // namespace quorvane_lib::base::url
