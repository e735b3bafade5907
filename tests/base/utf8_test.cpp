/*
 * Checks decoding at a place and at the end of a text, replacing invalid bytes, and reporting
 * where the first fault lies. The fault reports tell a wrong sequence from one that the end of the
 * text cuts short.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace utf8 = quorvane_lib::base::utf8;

TEST(Utf8, DecodesOneCharacterAtAPlaceOrNone) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC2\x85", 1, 0x85, 2},       // NEL
      {"\xE3\x80\x80", 0, 0x3000, 3},  // ideographic space
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xC0\xA0", 0, std::nullopt, 0},      // overlong
      {"\xED\xA0\x80", 0, std::nullopt, 0},  // surrogate
      {"\xE3\x80", 0, std::nullopt, 0},      // cut short
      {"\x80", 0, std::nullopt, 0},          // a lone continuation byte
      {"a", 1, std::nullopt, 0},             // past the end
  };
  for (const auto& c : cases) {
    const auto decoded = utf8::decode_at(c.bytes, c.at);
    ASSERT_EQ(decoded.has_value(), c.code_point.has_value()) << c.bytes;
    // The length of 0 in the rows without a character is filler and is not compared.
    if (!decoded) continue;
    EXPECT_EQ(decoded->code_point, *c.code_point) << c.bytes;
    EXPECT_EQ(decoded->length, c.length) << c.bytes;
  }
}

TEST(Utf8, TheLastCharacterMustEndTheText) {
  EXPECT_EQ(utf8::decode_last("ab\xE3\x80\x80")->code_point, 0x3000u);
  EXPECT_EQ(utf8::decode_last("ab\xE3\x80\x80")->length, 3u);
  // The last byte alone is no character, so the decoder has to step back to the lead byte.
  EXPECT_EQ(utf8::decode_last("\xE3\x80\x85")->code_point, 0x3005u);
  EXPECT_EQ(utf8::decode_last("a ")->code_point, U' ');
  EXPECT_FALSE(utf8::decode_last(""));
  EXPECT_FALSE(utf8::decode_last("a\xE3\x80"));         // ends inside a character
  EXPECT_FALSE(utf8::decode_last("\x80\x80\x80\x80"));  // nothing but continuation bytes
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPartOnce) {
  // The literals are split because a hex escape swallows every hex digit after it, and "b" is one.
  // E3 80 is the start of one character, so both bytes become a single U+FFFD.
  EXPECT_EQ(utf8::lossy("a\xE3\x80"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8::lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(utf8::describe(*utf8::first_invalid("ab\xFF")), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8::describe(*utf8::first_invalid("ab\xE3\x80")), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8::claimed_length('a'), 1u);
  EXPECT_EQ(utf8::claimed_length(0xC2), 2u);
  EXPECT_EQ(utf8::claimed_length(0xF4), 4u);
  // F5 can start no valid character, so it claims only itself.
  EXPECT_EQ(utf8::claimed_length(0xF5), 1u);
}

// ASCII is passed over a word at a time: a fault just before, on and after a
// word's edge, and a character split across one, are still found where they are.
TEST(Utf8, FaultsAreFoundAtEveryPlaceInALongAsciiRun) {
  // With eight-byte words, 0 to 20 covers the edges at 8 and 16 with places on both sides.
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string ascii(at, 'a');
    const auto bad = utf8::first_invalid(ascii + "\xFF" + std::string(17, 'b'));
    ASSERT_TRUE(bad) << at;
    EXPECT_EQ(bad->index, at);
    EXPECT_EQ(bad->len, 1u);
    const auto cut = utf8::first_invalid(ascii + "\xE2\x82");
    ASSERT_TRUE(cut) << at;
    EXPECT_EQ(cut->index, at);
    // No length means that the text ended inside a character, not that a wrong byte was met.
    EXPECT_FALSE(cut->len);
    EXPECT_TRUE(utf8::valid(ascii + "\xE2\x82\xAC" + std::string(at, 'c')));
    EXPECT_TRUE(utf8::valid(ascii));
  }
}
