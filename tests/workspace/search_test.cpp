// The line matcher of code search against a plain line-by-line scan, on a
// table of cases and on generated texts, and the cut of a hit's text.

#include "workspace/search.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ws = quorvane_lib::workspace;

namespace {

using Lines = std::vector<std::pair<std::size_t, std::string>>;

Lines fast(std::string_view text, std::string_view query, std::size_t limit = 1000) {
  Lines out;
  ws::matching_lines(text, query, limit, [&](std::size_t line, std::string_view t) { out.emplace_back(line, t); });
  return out;
}

// Split at each line feed, drop a carriage return before it, no empty line
// after a final line feed; keep the lines that hold the query.
Lines plain(std::string_view text, std::string_view query, std::size_t limit = 1000) {
  Lines out;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size() && out.size() < limit) {
    std::size_t end = text.find('\n', start);
    const bool broken = end != std::string_view::npos;
    if (!broken) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (broken && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (line.find(query) != std::string_view::npos) out.emplace_back(number, line);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(MatchingLines, Cases) {
  struct Case {
    std::string text, query;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"", "ab", {}},
      {"ab", "ab", {{1, "ab"}}},
      {"x\nab\n", "ab", {{2, "ab"}}},
      {"ab ab ab\nab", "ab", {{1, "ab ab ab"}, {2, "ab"}}},
      {"a\r\nab\r\n", "ab", {{2, "ab"}}},
      {"ab\r\n", "b\r", {}},                  // the dropped carriage return is not in the line
      {"ab\r", "b\r", {{1, "ab\r"}}},         // at the very end it is
      {"b\r\nab\rx", "b\r", {{2, "ab\rx"}}},  // a later occurrence on the same line
      {"a\nb", "a\nb", {}},                   // no line holds a line feed
      {"\n\n\nzz", "zz", {{4, "zz"}}},
      {"aaaa", "aa", {{1, "aaaa"}}},
      {std::string(40, 'q') + "needle" + std::string(40, 'q'),
       "needle",
       {{1, std::string(40, 'q') + "needle" + std::string(40, 'q')}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fast(c.text, c.query), c.expected) << c.text << " / " << c.query;
    EXPECT_EQ(plain(c.text, c.query), c.expected) << c.text << " / " << c.query;
  }
}

TEST(MatchingLines, AgreesWithAPlainScanOnGeneratedTexts) {
  std::mt19937 random(7);
  const std::string alphabet = "ab\n\r c";
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 200, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::string query(1 + random() % 4, ' ');
    for (char& c : query) c = alphabet[random() % alphabet.size()];
    const std::size_t limit = 1 + random() % 5;
    ASSERT_EQ(fast(text, query, limit), plain(text, query, limit)) << '"' << text << "\" / \"" << query << '"';
  }
}

TEST(FirstChars, CountsUnicodeScalarValues) {
  EXPECT_EQ(ws::first_chars("abc", 2), "ab");
  EXPECT_EQ(ws::first_chars("abc", 3), "abc");
  EXPECT_EQ(ws::first_chars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ws::first_chars("", 400), "");
}
