#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using quorvane_lib::base::url::read;
using quorvane_lib::base::url::Slashes;

namespace {

// The parts as one line, absent parts as "-".
std::string shown(std::string_view text, Slashes slashes) {
  const auto parts = read(text, slashes);
  if (!parts) return "none";
  const auto opt = [](const std::optional<std::string_view>& v) { return v ? "[" + std::string(*v) + "]" : "-"; };
  return std::string(parts->scheme) + " " + opt(parts->userinfo) + " [" + std::string(parts->host) + "] " +
         opt(parts->port) + " [" + std::string(parts->path) + "] " + opt(parts->query) + " " + opt(parts->fragment);
}

}  // namespace

TEST(UrlReader, SplitsTheParts) {
  struct Case {
    std::string text;
    Slashes slashes;
    std::string parts;
  };
  const Case cases[] = {
      {"https://example.com", Slashes::two, "https - [example.com] - [] - -"},
      {"https://u:p@host:8443/a/b?q=1#f", Slashes::two, "https [u:p] [host] [8443] [/a/b] [q=1] [f]"},
      {"http://[::1]:80/x", Slashes::two, "http - [[::1]] [80] [/x] - -"},
      {"https://a@b@host/", Slashes::two, "https [a@b] [host] - [/] - -"},
      {"https://host:", Slashes::two, "https - [host] [] [] - -"},
      {"https://?#", Slashes::two, "https - [] - [] [] []"},
      {"HTTPS://Host/P", Slashes::two, "HTTPS - [Host] - [/P] - -"},
      {"https:host", Slashes::two, "none"},
      {"https:/host", Slashes::two, "none"},
      {"https:host", Slashes::any, "https - [host] - [] - -"},
      {"https:\\\\/host\\path", Slashes::any, "https - [host] - [\\path] - -"},
      {"https://host\\path", Slashes::two, "https - [host\\path] - [] - -"},
      {"1https://host", Slashes::two, "none"},
      {"no scheme", Slashes::any, "none"},
      {"", Slashes::any, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.text, c.slashes), c.parts) << c.text;
}
