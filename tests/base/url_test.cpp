/*
 * Checks how a URL is split into parts and how percent-encoded and form-encoded text is read and
 * written. The splitting cases go through shown(), which flattens the result to one line so that a
 * table row can state it whole.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // The last "@" ends the userinfo, and colons inside an IPv6 literal's brackets start no port.
  // The path keeps its leading separator, while query and fragment lose theirs. Slashes::any takes
  // any mix of slashes and backslashes after the colon, or none, and lets a backslash end the
  // host; Slashes::two leaves it in the host.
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

TEST(UrlText, PercentDecodingKeepsWhatNamesNoByte) {
  using quorvane_lib::base::url::percent_decode;
  // A "+" stays a plus here; only the form functions treat it as a space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%20b", "/a b"},     {"/%E2%9C%93", "/\xE2\x9C\x93"},
      {"/%ffx", "/\xFFx"},  // bytes out: the caller replaces invalid UTF-8
      {"/a%ZZ%4", "/a%ZZ%4"}, {"%", "%"},
      {"%4", "%4"},           {"a+b", "a+b"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

TEST(UrlText, FormsRoundTripAndReadAsBrowsersWriteThem) {
  namespace url = quorvane_lib::base::url;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"redirect_uri", "http://127.0.0.1:3000/callback"}, {"state", "a b&c=d"}, {"note", "\xC3\xA9*-._~"}};
  // "~" is escaped although "*-._" are not, and a non-ASCII character is escaped byte by byte.
  const auto written = url::form_encode(pairs);
  EXPECT_EQ(written, "redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fcallback&state=a+b%26c%3Dd&note=%C3%A9*-._%7E");
  EXPECT_EQ(url::form_decode(written), pairs);
  // A browser's query: empty pieces skipped, a name without "=", invalid
  // UTF-8 replaced.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"code", "x y"}, {"flag", ""}, {"bad", "\xEF\xBF\xBD"}};
  EXPECT_EQ(url::form_decode("code=x%20y&&flag&bad=%FF"), read);
}
