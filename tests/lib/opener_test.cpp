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

// Every code point Unicode calls default-ignorable, every bidi control and
// every blank is refused anywhere in the address; visible text of any script
// is not.
TEST(Opener, RefusesInvisibleCodePointsAndKeepsVisibleOnes) {
  struct Case {
    const char* name;
    std::u8string text;
    bool allowed;
  };
  const Case cases[] = {
      {"arabic letter mark", u8"\u061C", false},
      {"hangul choseong filler", u8"\u115F", false},
      {"hangul jungseong filler", u8"\u1160", false},
      {"hangul filler", u8"\u3164", false},
      {"halfwidth hangul filler", u8"\uFFA0", false},
      {"braille pattern blank", u8"\u2800", false},
      {"variation selector 16", u8"\uFE0F", false},
      {"variation selector 1", u8"\uFE00", false},
      {"variation selector 256", u8"\U000E01EF", false},
      {"combining grapheme joiner", u8"\u034F", false},
      {"khmer inherent vowel", u8"\u17B4", false},
      {"mongolian free variation selector", u8"\u180B", false},
      {"mongolian vowel separator", u8"\u180E", false},
      {"zero width space", u8"\u200B", false},
      {"left-to-right isolate", u8"\u2066", false},
      {"pop directional isolate", u8"\u2069", false},
      {"word joiner", u8"\u2060", false},
      {"invisible plus", u8"\u2064", false},
      {"musical begin beam", u8"\U0001D173", false},
      {"shorthand format letter overlap", u8"\U0001BCA0", false},
      {"language tag", u8"\U000E0001", false},
      {"tag latin small a", u8"\U000E0061", false},
      {"cancel tag", u8"\U000E007F", false},
      {"unassigned default-ignorable", u8"\U000E0FFF", false},
      {"next line", u8"\u0085", false},
      {"C1 control", u8"\u0091", false},
      {"ideographic space", u8"\u3000", false},
      {"byte order mark", u8"\uFEFF", false},
      {"latin e acute", u8"\u00E9", true},
      {"braille dots 1", u8"\u2801", true},
      {"hangul syllable", u8"\uD55C", true},
      {"arabic letter", u8"\u0628", true},
      {"emoji", u8"\U0001F600", true},
      {"after the tags", u8"\U000E1000", true},
  };
  for (const auto& c : cases) {
    const std::string text(c.text.begin(), c.text.end());
    for (const std::string& url : {"https://example.com/a" + text + "b", "https://exa" + text + "mple.com/"}) {
      EXPECT_EQ(check_url(url).has_value(), c.allowed) << c.name << ": " << url;
    }
  }
}

TEST(Opener, RefusalNamesTheUrl) {
  const auto refused = check_url("http://192.168.1.2/admin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url http://192.168.1.2/admin");
}

}  // namespace
