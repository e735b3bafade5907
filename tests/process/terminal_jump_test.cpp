// The cut of output held back for the page: streams of texts, each through
// one follower, and what must be kept of them.

#include "process/terminal_jump.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace {

using quorvane_lib::process::jump_scroll;
using quorvane_lib::process::JumpScan;

// A small screen: 4 rows and a scrollback of 6.
constexpr std::size_t keep = 6 + 2 * 4 + 1;

// Joins make(0) up to make(count - 1) in that order, so the number in a line tells its place in
// the flood. A count of 0 gives an empty string.
std::string lines(int count, const std::function<std::string(int)>& make) {
  std::string out;
  for (int i = 0; i < count; ++i) out += make(i);
  return out;
}

// The number and the end together tell lines apart in a search: n("a", 6) is "a6\r\n", which is
// not found inside "a65\r\n".
std::string n(const char* prefix, int i, const char* end = "\r\n") { return prefix + std::to_string(i) + end; }

// The search goes on behind each match, so matches don't overlap. The part must not be empty: at
// would then stay where it is and the loop would not end.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// What follows the `keep`-th line feed from the end (the last lines a
// screen and its scrollback can hold): never cut.
std::string tail(const std::string& text) {
  std::size_t at = text.size();
  // Each pass steps back to the line feed before at. With the lines y0 to y199 and keep at 15, the
  // first pass finds the feed of y199 and the fifteenth that of y185.
  for (std::size_t feeds = 0; feeds < keep; ++feeds) {
    at = text.rfind('\n', at - 1);
    // With fewer feeds than keep the whole text has to stay. A feed at 0 must stop the walk too,
    // because at - 1 would wrap round to the largest size and rfind would start from the end
    // again.
    if (at == std::string::npos || at == 0) return text;
  }
  // The feed found is itself part of the result: in that example the tail is "\n" and then y186 to
  // y199.
  return text.substr(at);
}

struct Case {
  std::string name;
  std::vector<std::string> texts;
  // True asks for fewer bytes than the stream has, false for exactly the same bytes.
  bool cuts;
  // Parts each kept as often as the stream has them.
  std::vector<std::string> kept = {};
};

// The numbers in the kept parts follow from keep: of a0 to a79 the last 15 are a65 to a79, so a65
// must outlast the 80 feeds that follow it on the alternate screen. The g lines are text of a
// title still open, not lines of the screen. Some literals are split or written in octal because a
// hex escape takes in all hex digits after it: "\x9B2" and "\x1bc" would each be read as one
// character.
std::vector<Case> cases() {
  const auto alt = [](int i) { return n("alt", i); };
  std::vector<Case> all = {
      // A bare line feed keeps the cursor's column, which the lines cut would have moved.
      {"bare line feeds", {"abc\x1b[K" + lines(60, [](int i) { return n("x", i % 7, "\n"); })}, false},
      {"lines after a prompt", {"abc\x1b[K" + lines(60, [](int i) { return n("x", i); })}, true, {"abc\x1b[K"}},
      {"lines whose ends come in another text",
       {lines(30, [](int i) { return n("p", i); }) + "p30", lines(40, [](int i) { return "\r\n" + n("q", i, ""); })},
       true},
      {"plain short lines", {lines(200, [](int i) { return n("y", i); })}, true},
      {"coloured lines",
       {lines(120,
              [](int i) { return "\x1b[3" + std::to_string(i % 8) + "mline " + n("", i, "\x1b[0m \x1b[1mmore\r\n"); }) +
        "\x1b[32mstill green"},
       true,
       {"\x1b[32mstill green"}},
      {"a colour set before the stretch and changed inside it",
       {"\x1b[41m", lines(100, [](int i) { return i == 40 ? std::string("\x1b[1;33mx\r\n") : n("z", i); }), "end"},
       true,
       {"\x1b[41m", "\x1b[1;33m"}},
      {"a title set between floods",
       {lines(60, [](int i) { return n("a", i); }) + "\x1b]0;title\x07" + lines(60, [](int i) { return n("b", i); })},
       true,
       {"\x1b]0;title\x07"}},
      {"a cursor move inside the flood",
       {lines(80, [](int i) { return n("c", i); }) + "\x1b[2A\x1b[5Cmoved" +
        lines(10, [](int i) { return n("d", i); })},
       true,
       {"\x1b[2A\x1b[5Cmoved"}},
      {"an escape begun in one text and ended in the next",
       {lines(50, [](int i) { return n("e", i); }) + "\x1b[3", "1m" + lines(50, [](int i) { return n("f", i); })},
       true,
       {"\x1b[31m"}},
      {"a title still open when the flood comes",
       {"\x1b]0;open title ", lines(60, [](int i) { return n("g", i); }),
        "\x07" + lines(60, [](int i) { return n("h", i); })},
       true,
       {"g0\r\n", "g30\r\n", "g59\r\n"}},
      {"the alternate screen",
       {"\x1b[?1049h", lines(80, alt), "\x1b[?1049l" + lines(40, [](int i) { return n("n", i); })},
       true,
       {"alt0\r\n", "alt40\r\n", "alt79\r\n", "\x1b[?1049h", "\x1b[?1049l"}},
      // Line feeds on the alternate screen push no line of the normal one out.
      {"lines before the alternate screen in the same text",
       {lines(80, [](int i) { return n("a", i); }) + "\x1b[?1049h" + lines(80, alt)},
       true,
       {"a65\r\n", "a79\r\n", "alt0\r\n", "alt79\r\n"}},
      {"a scroll region",
       {"\x1b[2;3r", lines(80, [](int i) { return n("r", i); }), "\x1b[r" + lines(60, [](int i) { return n("s", i); })},
       true,
       {"r0\r\n", "r40\r\n", "r79\r\n"}},
      {"lines before a scroll region in the same text",
       {lines(80, [](int i) { return n("a", i); }) + "\x1b[2;3r" + lines(80, [](int i) { return n("r", i); })},
       true,
       {"a65\r\n", "r0\r\n", "r79\r\n"}},
      {"a region set by the one-character introducer",
       {"\xC2\x9B"
        "2;3r" +
        lines(80, [](int i) { return n("r", i); })},
       false},
      {"a reset ends the scroll region",
       {"\x1b[2;3r" + lines(10, [](int i) { return n("r", i); }), "\033c" + lines(60, [](int i) { return n("s", i); })},
       true,
       {"r0\r\n", "r9\r\n", "\033c"}},
      {"too few lines to cut", {lines(static_cast<int>(keep), [](int i) { return n("k", i); })}, false},
      {"a bell in every line", {lines(60, [](int i) { return n("b", i, "\x07\r\n"); })}, false},
      {"a line erased in every line", {lines(60, [](int i) { return "\x1b[K" + n("q", i); })}, false},
      {"a one-character control in every line", {lines(60, [](int i) { return n("o", i, "\xC2\x84\r\n"); })}, false},
      {"letters of two to four bytes, and a no-break space",
       {lines(80, [](int i) { return n("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\xA0", i); })},
       true},
  };
  // The same letters, their lines split over texts between letters.
  const std::string stream = lines(120, [](int i) { return n("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", i); });
  const std::size_t first = stream.find("\xE2\x82\xAC", stream.size() / 3);
  const std::size_t second = stream.find("\xF0\x9F\x98\x80", 2 * stream.size() / 3);
  const std::vector<std::string> texts = {stream.substr(0, first), stream.substr(first, second - first),
                                          stream.substr(second)};
  all.push_back({"letters and line ends across texts", texts, true});
  return all;
}

TEST(TerminalJump, CutsOnlyWhatCannotRemainAndKeepsWhatMust) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // One scan follows all texts of a case, since an escape or a title may begin in one text and
    // end in a later one. A new one for each case keeps such state out of the next.
    JumpScan scan;
    std::string stream, handed;
    for (const auto& text : c.texts) {
      stream += text;
      // Joined again, a sequence split over two texts, such as "\x1b[3" and "1m", can be counted
      // as one.
      handed += jump_scroll(text, scan, keep);
    }
    // A cut through the middle of a letter would leave stray bytes and fail here.
    EXPECT_TRUE(quorvane_lib::base::utf8::valid(handed));
    if (c.cuts) {
      EXPECT_LT(handed.size(), stream.size());
    } else {
      EXPECT_EQ(handed, stream);
    }
    // The last lines, and what is more than printing and moving on, are never cut.
    EXPECT_TRUE(handed.ends_with(tail(stream)));
    // Comparing counts catches a part that is handed over twice as well as one that is lost.
    for (const auto& part : c.kept) EXPECT_EQ(count(handed, part), count(stream, part)) << part;
    // These are counted in every case, so where the stream has none, none may appear.
    for (const char* control : {"\x07", "\x1b[K", "\xC2\x84", "\x1b[2;3r", "\x1b[r", "\x1b]"})
      EXPECT_EQ(count(handed, control), count(stream, control)) << control;
  }
}

TEST(TerminalJump, AMillionLinesGoAsTheLastScreensOfThem) {
  const std::size_t lines = 3000 + 2 * 24 + 1;
  // The same sum as for keep, here 3049 for 24 rows and a scrollback of 3000. The expected text
  // below is built from it, so the test stops if it differs.
  ASSERT_EQ(quorvane_lib::process::jump_keep_lines(24), lines);
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "y\r\n";
  JumpScan scan;
  std::string expected;
  for (std::size_t i = 0; i < lines; ++i) expected += "y\r\n";
  // 3,000,000 bytes in a single text come down to 3049 whole lines, 9147 bytes, with no part of an
  // earlier line in front.
  EXPECT_EQ(jump_scroll(text, scan, lines), expected);
  EXPECT_TRUE(scan.line_start);
}

}  // namespace
