#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using nlohmann::json;
namespace json_text = quorvane_lib::base::json_text;

namespace {

std::optional<json> general(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Both readers must agree on acceptance and on the value (types included),
// and the check without a value on acceptance and on the error.
void expect_same_reading(const std::string& text) {
  const auto expected = general(text);
  const auto got = json_text::read(text);
  ASSERT_EQ(got.has_value(), expected.has_value()) << "text: " << text;
  const auto checked = json_text::check(text);
  ASSERT_EQ(checked.has_value(), expected.has_value()) << "check of: " << text;
  if (!checked) {
    EXPECT_EQ(checked.error(), got.error()) << text;
  }
  if (expected) {
    EXPECT_EQ(*got, *expected) << text;
    EXPECT_EQ(got->dump(), expected->dump()) << text;
  }
  // The one-pass scan takes nothing the general reader refuses, and the
  // members it reports of an object, read on their own, make that object.
  json members = json::object();
  const bool scanned = json_text::scan(text, 512, [&](json_text::MemberText member) {
    const auto key = general("\"" + std::string(member.key) + "\"");
    const auto value = general(member.value);
    ASSERT_TRUE(key && key->is_string() && value) << text;
    members[key->get<std::string>()] = *value;
  });
  if (scanned) {
    ASSERT_TRUE(expected) << "scan of: " << text;
    if (expected->is_object()) {
      EXPECT_EQ(members, *expected) << text;
    } else {
      EXPECT_TRUE(members.empty()) << text;
    }
  }
}

}  // namespace

TEST(JsonText, WritesWhatTheGeneralWriterWrites) {
  const std::vector<json> values = {
      json::parse(R"({"b":[1,-2,3.25,1e300,0.1,-0.0,true,false,null,{}],"a":{"y":"","x":[]}})"),
      json("plain text that is long enough to take the eight-byte path many times over"),
      json("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f nul " + std::string(1, '\0') + " \x1f \x7f"),
      json("ünïcödé € 𝄞 日本語 mixed with ascii runs of some length"),
      json("invalid \xff utf-8 \xe2\x82 here"),
      json(std::uint64_t{18446744073709551615ULL}),
      json(std::int64_t{-9223372036854775807LL - 1}),
      json::array({json::array({json::array({json::object()})})}),
      json(nullptr),
  };
  for (const auto& v : values) {
    EXPECT_EQ(json_text::write(v), v.dump(-1, ' ', false, json::error_handler_t::replace)) << v.dump();
  }
  // Deep nesting is written without deep recursion.
  json deep = json::array();
  json* at = &deep;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(json::array());
    at = &at->back();
  }
  const std::string text = json_text::write(deep);
  EXPECT_EQ(text.size(), 200002u);
  // Reading it back is refused: every later copy or conversion of such a
  // value would recurse once per level.
  auto back = json_text::read(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "stored JSON nested deeper than 512 levels");
  EXPECT_EQ(json_text::check(text).error(), back.error());
  const std::string deepest = std::string(512, '[') + std::string(512, ']');
  auto kept = json_text::read(deepest);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(json_text::write(*kept), deepest);
}

TEST(JsonText, ReadsExactlyWhatTheGeneralReaderAccepts) {
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      " [ 1 , 2 ] ",
      "0",
      "-0",
      "-",
      "01",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "+1",
      "1.5e308",
      "1e309",
      "1e-400",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "true",
      "tru",
      "truex",
      "nul",
      "null ",
      "\"a\"",
      "\"\\u00e9\\ud834\\udd1e\"",
      "\"\\ud834\"",
      "\"\\udd1e\"",
      "\"\\ud834\\u0041\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"tab\there\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1,\"a\":2}",
      "[1 2]",
      "[",
      "{",
      "\xef\xbb\xbf{}",
      "{} {}",
      "",
      "   ",
      "[\"\\/\"]",
      "{\"k\":{\"k\":[{\"k\":[]}]}}",
      "\"a\\u0000b\"",
      std::string("\"a\0b\"", 5),
  };
  for (const auto& t : texts) expect_same_reading(t);

  // Random damage to a realistic record.
  const std::string base =
      R"({"agents":[{"id":"a1","status":"running"}],"id":"0f8e","messages":[{"content":"## user\n\nfix the )"
      R"(\"bug\" in main.c — ünïcode €","role":"user"},{"content":"ok","role":"assistant","n":-12.5e-3}],)"
      R"("title":"T","updated":1712345678901})";
  expect_same_reading(base);
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\",:\\-+.eE0123456789tfnul \n\xc3\xa9\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    expect_same_reading(t);
  }
}

// The fast paths count the depth themselves: at the limit and one past it,
// for every kind of innermost container, the reading and the check agree
// with the count the general path makes. Brackets inside strings count for
// nothing.
TEST(JsonText, TheDepthLimitIsTheSameOnEveryPath) {
  const auto nested = [](std::size_t depth, const std::string& innermost) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[\"[[{\",";
    text += innermost;
    for (std::size_t i = depth - 1; i >= 1; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  for (const std::string innermost : {"[]", "{}", "[1]", "{\"a\":null}"}) {
    SCOPED_TRACE(innermost);
    const auto at_limit = nested(512, innermost);
    const auto kept = json_text::read(at_limit);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(json_text::write(*kept), at_limit);
    EXPECT_TRUE(json_text::check(at_limit));

    const auto past = nested(513, innermost);
    const auto refused = json_text::read(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stored JSON nested deeper than 512 levels");
    const auto checked = json_text::check(past);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), refused.error());
  }
}

TEST(JsonText, ErrorsAreTheGeneralReadersWithTheirPosition) {
  auto read = json_text::read("{\"id\":\"x\",}");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("parse error at line 1, column 11: ")) << read.error();
}

// The writer and reader take plain bytes sixteen at a time and the writer
// sizes its room per 4,096 input bytes: every kind of byte that needs a
// closer look, at every offset around those boundaries.
TEST(JsonText, SpecialBytesAtEveryOffsetOfTheFastPaths) {
  const std::vector<std::string> specials = {"\"",   "\\",       "\n",           std::string(1, '\0'),
                                             "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e",
                                             "\xff", "\xe2\x82", "\x7f"};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {4080u, 4090u, 4094u, 4095u, 4096u, 4097u, 4100u, 8192u}) lengths.push_back(n);
  for (const auto& special : specials) {
    for (std::size_t length : lengths) {
      for (std::size_t at : {std::size_t{0}, length / 2, length > 0 ? length - 1 : 0, length}) {
        if (at > length) continue;
        std::string s(length, 'a');
        s.insert(at, special);
        const json value = json::array({s, json::object({{s, s}})});
        const std::string general_text = value.dump(-1, ' ', false, json::error_handler_t::replace);
        ASSERT_EQ(json_text::write(value), general_text) << length << " " << at;
        expect_same_reading(general_text);
        // The raw bytes inside a string, as a reader meets them in damaged text.
        expect_same_reading("[\"" + s + "\"]");
        expect_same_reading("\"" + s);
      }
    }
  }
  // A string of nothing but escapes: the writer's room for six bytes a byte.
  const json controls(std::string(10'000, '\x01'));
  EXPECT_EQ(json_text::write(controls), controls.dump());
  expect_same_reading(controls.dump());
}
