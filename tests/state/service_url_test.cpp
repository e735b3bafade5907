#include "state/service_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using quorvane_lib::state::parse_service_url;
using quorvane_lib::state::service_base;
using quorvane_lib::state::valid_service_url;
namespace url = quorvane_lib::state::url;

TEST(ServiceUrl, RuleAndSerialisationTable) {
  struct Case {
    std::string text;
    std::optional<std::string> parsed;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://github-service.quorvane.invalid", "https://github-service.quorvane.invalid/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:", "https://example.com/"},
      {"https://example.com:00443/", "https://example.com/"},
      {"https://example.com/api/v1", "https://example.com/api/v1"},
      {"https://example.com/a/./b/../c/", "https://example.com/a/c/"},
      {"https://example.com/a/%2E%2e", "https://example.com/"},
      {"https://example.com/a b\"<>^`{}", "https://example.com/a%20b%22%3C%3E%5E%60%7B%7D"},
      {"https://example.com/ü", "https://example.com/%C3%BC"},
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"  \t https://example.com/\n ", "https://example.com/"},
      {"\x01https://example.com\x1f", "https://example.com/"},
      {"https://exa\tmple.com/p\nath", "https://example.com/path"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:////example.com", "https://example.com/"},
      {"https://@example.com", "https://example.com/"},
      {"https://:@example.com", "https://example.com/"},
      {"https://ex%41mple.com", "https://example.com/"},
      {"https://127.0.0.1:8787", "https://127.0.0.1:8787/"},
      {"https://0x7f.1", "https://127.0.0.1/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
      {"https://bücher.example", "https://xn--bcher-kva.example/"},
      {"https://faß.de", "https://xn--fa-hia.de/"},
      {"https://ＥＸＡＭＰＬＥ.com", "https://example.com/"},
      {"https://my_host.example", "https://my_host.example/"},
      {"https://-abc-.example", "https://-abc-.example/"},
      {"https://example.com.", "https://example.com./"},
      // Refused.
      {"https://user@example.com", std::nullopt},
      {"https://user:pass@example.com", std::nullopt},
      {"https://:pass@example.com", std::nullopt},
      {"https://@@example.com", std::nullopt},
      {"https://example.com?", std::nullopt},
      {"https://example.com/?a=1", std::nullopt},
      {"https://example.com#", std::nullopt},
      {"https://example.com/#top", std::nullopt},
      {"http://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"//example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://@", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:80a", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://exa%20mple.com", std::nullopt},
      {"https://exa%mple.com", std::nullopt},
      {"https://exa<mple.com", std::nullopt},
      {"https://1.2.3.256", std::nullopt},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"https://[::1::2]", std::nullopt},
      {"https://a\u200Db.example", std::nullopt},
      {"https://" + std::string(292, 'a') + ".com", std::nullopt},  // 304 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_service_url(c.text), c.parsed) << c.text;
    EXPECT_EQ(valid_service_url(c.text), c.parsed.has_value()) << c.text;
  }
  // The 300-byte limit counts the text as stored.
  const std::string at_limit = "https://" + std::string(288, 'a') + ".com";
  ASSERT_EQ(at_limit.size(), 300u);
  EXPECT_TRUE(valid_service_url(at_limit));
  EXPECT_FALSE(valid_service_url(at_limit + "/"));
}

TEST(ServiceUrl, RequestsAreBuiltOnTheCheckedForm) {
  EXPECT_EQ(service_base("https://example.com"), "https://example.com");
  EXPECT_EQ(service_base("https://example.com///"), "https://example.com");
  EXPECT_EQ(service_base(" HTTPS://Example.com:443/api/ "), "https://example.com/api");
  EXPECT_EQ(service_base("https://ex\tample.com/worker"), "https://example.com/worker");
  EXPECT_EQ(service_base("https://evil.example@good.example"), std::nullopt);
  EXPECT_EQ(service_base("http://example.com"), std::nullopt);
}

TEST(ServiceUrl, HostParserTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Example.COM", "example.com"},
      {"0300.0250.0.1", "192.168.0.1"},
      {"3232235521", "192.168.0.1"},
      {"0x", "0.0.0.0"},
      {"1.2.3.4.", "1.2.3.4"},
      {"4294967296", std::nullopt},
      {"example.0x1g", "example.0x1g"},
      {"example.123", std::nullopt},
      {"[::]", "[::]"},
      {"[1::]", "[1::]"},
      {"[0:0:1:0:0:0:0:0]", "[0:0:1::]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[::1.2.3.4]", "[::102:304]"},
      {"[::1.2.3]", std::nullopt},
      {"xn--abc", std::nullopt},
      {"☃.example", std::nullopt},  // libidn2 applies IDNA2008's stricter table
      {"%C3%BC.example", "xn--tda.example"},
      {"", std::nullopt},
  };
  for (const auto& [host, parsed] : cases) EXPECT_EQ(url::parse_host(host), parsed) << host;
}
