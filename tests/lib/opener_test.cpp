#include "lib/opener.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorvane_lib::lib::opener::check_url;

TEST(Opener, ScopeAdmitsHttpsAnywhereAndPlainHttpOnlyToTheLoopbackHost) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://x:8443/p?q", true},
      {"https://github.com/login/device", true},
      {"HTTPS://Example.COM/A#frag", true},
      {"https://[2001:db8::1]/", true},
      {"http://127.0.0.1:5173/a", true},
      {"http://127.0.0.1", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:3000", true},
      {"http://192.168.1.2", false},
      {"http://[::1]:3000", false},
      {"http://127.0.0.2/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://localhost./", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example:80/", false},
      {"mailto:someone@example.com", false},
      {"tel:+123", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https:example.com", false},
      {"https:///path", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_url(c.url).has_value(), c.allowed) << c.url;
  }
}

TEST(Opener, RefusesWhatParsersReadTwoWays) {
  const std::string cases[] = {
      "http://127.0.0.1:80@evil.example/",
      "https://user:pass@example.com/",
      "https://@example.com/",
      "http://127.0.0.1\\@evil.example/",
      "https://example.com\\path",
      "http://localhost:3000/a b",
      " https://example.com/",
      "https://example.com/\t",
      "https://exa\nmple.com/",
      "https://example.com/\x7f",
      std::string("https://example.com/\0x", 22),
      "https://example.com/\xc2\xa0",      // no-break space
      "https://example.com/\xe2\x80\xae",  // right-to-left override
      "https://example.com/\xff",          // not UTF-8
      "http://127.0.0.1:99999/",
      "http://127.0.0.1:/",
      "http://127.0.0.1:80x/",
      "https://exa%6dple.com/",
  };
  for (const auto& url : cases) {
    EXPECT_FALSE(check_url(url).has_value()) << url;
  }
}

TEST(Opener, RefusalNamesTheUrl) {
  const auto refused = check_url("http://192.168.1.2/admin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url http://192.168.1.2/admin");
}

}  // namespace
