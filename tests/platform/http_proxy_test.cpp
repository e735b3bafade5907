// Which proxy a request takes, from the proxy variables. Pure: nothing is sent.

#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <map>

namespace http = quorvane_lib::platform::http;

namespace {

// Runs a table of invented environments through http::proxy_for and compares the proxy it picks
// for a URL with the expected one. One loop takes a row at a time, wraps its map in a lookup
// function and passes that with the URL, so the lookup answers from the row alone and not from the
// variables of the test process. Rows share no state, so their order does not matter and a new
// rule needs just a new row.
struct Case {
  std::string name;
  // A missing key means the variable is unset, while a key with "" means set but empty; the rows
  // rely on the difference.
  std::map<std::string, std::string> environment;
  std::string url;
  std::optional<std::string> proxy;
};

TEST(HttpProxy, ResolvesFromTheEnvironment) {
  // The two proxies differ in host, so the result tells which variable won.
  const std::string a = "http://a.proxy:3128";
  const std::string b = "http://b.proxy:3128";
  // No port is given, so the https default of 443 applies: a NO_PROXY entry ending in :443 matches
  // this URL and one ending in :8443 does not.
  const std::string api = "https://api.example.test/v1";
  // Rows fill the fields of Case by position. Name and URL are both strings, so swapping those two
  // would still compile.
  const std::vector<Case> cases = {
      {"nothing set", {}, api, std::nullopt},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", a}}, api, a},
      {"upper case before lower case", {{"HTTPS_PROXY", a}, {"https_proxy", b}}, api, a},
      {"lower case fallback", {{"https_proxy", b}}, api, b},
      {"empty upper case falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", b}}, api, b},
      {"unusable upper case falls back", {{"HTTPS_PROXY", "ftp://x"}, {"https_proxy", b}}, api, b},
      {"ALL_PROXY after the scheme's own", {{"ALL_PROXY", a}, {"https_proxy", b}}, api, b},
      {"ALL_PROXY", {{"ALL_PROXY", a}}, api, a},
      {"all_proxy", {{"all_proxy", b}}, api, b},
      {"ALL_PROXY before all_proxy", {{"ALL_PROXY", a}, {"all_proxy", b}}, api, a},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", a}}, api, std::nullopt},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", a}}, "http://api.example.test/", a},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", a}}, "http://api.example.test/", std::nullopt},
      {"HTTP_PROXY ignored under REQUEST_METHOD",
       {{"HTTP_PROXY", a}, {"REQUEST_METHOD", "GET"}},
       "http://api.example.test/",
       std::nullopt},
      {"REQUEST_METHOD set but empty",
       {{"HTTP_PROXY", a}, {"REQUEST_METHOD", ""}},
       "http://api.example.test/",
       std::nullopt},
      {"http_proxy still read under REQUEST_METHOD",
       {{"HTTP_PROXY", a}, {"http_proxy", b}, {"REQUEST_METHOD", "POST"}},
       "http://api.example.test/",
       b},
      {"REQUEST_METHOD leaves https alone", {{"HTTPS_PROXY", a}, {"REQUEST_METHOD", "GET"}}, api, a},
      {"no scheme means http", {{"HTTPS_PROXY", "10.0.0.1:8080"}}, api, "http://10.0.0.1:8080"},
      {"host name without scheme", {{"HTTPS_PROXY", "proxy.local:3128"}}, api, "http://proxy.local:3128"},
      {"socks5h", {{"HTTPS_PROXY", "socks5h://127.0.0.1:1080"}}, api, "socks5h://127.0.0.1:1080"},
      {"credentials kept for the transport", {{"HTTPS_PROXY", "http://u:p@a.proxy:1"}}, api, "http://u:p@a.proxy:1"},

      {"NO_PROXY *", {{"HTTPS_PROXY", a}, {"NO_PROXY", "*"}}, api, std::nullopt},
      {"NO_PROXY host", {{"HTTPS_PROXY", a}, {"NO_PROXY", "api.example.test"}}, api, std::nullopt},
      {"NO_PROXY is case-insensitive", {{"HTTPS_PROXY", a}, {"NO_PROXY", "API.Example.TEST"}}, api, std::nullopt},
      {"NO_PROXY domain covers subdomains", {{"HTTPS_PROXY", a}, {"NO_PROXY", "example.test"}}, api, std::nullopt},
      {"NO_PROXY .suffix", {{"HTTPS_PROXY", a}, {"NO_PROXY", ".example.test"}}, api, std::nullopt},
      {".suffix covers the domain itself",
       {{"HTTPS_PROXY", a}, {"NO_PROXY", ".example.test"}},
       "https://example.test/",
       std::nullopt},
      {"suffix must end at a dot", {{"HTTPS_PROXY", a}, {"NO_PROXY", "ample.test"}}, api, a},
      {"list with spaces", {{"HTTPS_PROXY", a}, {"NO_PROXY", "other.test , api.example.test"}}, api, std::nullopt},
      {"unrelated entries", {{"HTTPS_PROXY", a}, {"NO_PROXY", "other.test,localhost"}}, api, a},
      {"host:port matching", {{"HTTPS_PROXY", a}, {"NO_PROXY", "api.example.test:443"}}, api, std::nullopt},
      {"host:port other port", {{"HTTPS_PROXY", a}, {"NO_PROXY", "api.example.test:8443"}}, api, a},
      {"host:port explicit URL port",
       {{"HTTPS_PROXY", a}, {"NO_PROXY", "api.example.test:8443"}},
       "https://api.example.test:8443/",
       std::nullopt},
      {"IP address", {{"HTTPS_PROXY", a}, {"NO_PROXY", "127.0.0.1"}}, "https://127.0.0.1/", std::nullopt},
      {"IP network", {{"HTTPS_PROXY", a}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", std::nullopt},
      {"outside the network", {{"HTTPS_PROXY", a}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/", a},
      {"IPv6 address", {{"HTTPS_PROXY", a}, {"NO_PROXY", "::1"}}, "https://[::1]/", std::nullopt},
      {"IPv6 with port", {{"HTTPS_PROXY", a}, {"NO_PROXY", "[::1]:443"}}, "https://[::1]/", std::nullopt},
      {"a network does not match names", {{"HTTPS_PROXY", a}, {"NO_PROXY", "10.0.0.0/8"}}, api, a},
      {"NO_PROXY before no_proxy", {{"HTTPS_PROXY", a}, {"NO_PROXY", "other.test"}, {"no_proxy", "*"}}, api, a},
      {"no_proxy fallback", {{"HTTPS_PROXY", a}, {"no_proxy", "api.example.test"}}, api, std::nullopt},
      {"NO_PROXY applies to ALL_PROXY too", {{"ALL_PROXY", a}, {"NO_PROXY", "example.test"}}, api, std::nullopt},
      {"not a URL", {{"HTTPS_PROXY", a}}, "no url", std::nullopt},
  };
  for (const auto& c : cases) {
    // The return type is spelled out because the two returns have different types, nullopt and a
    // string. The row is captured by reference, so the lookup must not outlive this pass of the
    // loop.
    const http::Environment environment = [&](std::string_view name) -> std::optional<std::string> {
      // The map's default ordering cannot search by string_view, hence the temporary string.
      const auto it = c.environment.find(std::string(name));
      // Unset must not turn into "" here: an empty REQUEST_METHOD still disables HTTP_PROXY,
      // whereas an absent one leaves it in force.
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(http::proxy_for(c.url, environment), c.proxy) << c.name;
  }
}

}  // namespace
