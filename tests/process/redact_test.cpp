#include "process/redact.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using quorvane_lib::process::redact;
using quorvane_lib::process::StreamRedactor;

namespace {

const std::string esc = "\x1b";

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// The cases shared with the front end's twin of the rule, native side.
std::vector<Case> shared_vectors() {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/tests/redaction-vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str());
  std::vector<Case> out;
  for (const auto& c : doc.at("cases")) {
    const auto& expected = c.contains("native") ? c.at("native") : c.at("expected");
    out.push_back({c.at("name").get<std::string>(), c.at("input").get<std::string>(), expected.get<std::string>()});
  }
  return out;
}

// Cases of the native rule beyond the shared file: word characters of other
// scripts, the escape forms, the run that ends a token.
std::vector<Case> native_cases() {
  return {
      {"combining mark before a token joins the word", "e\xcc\x81ghp_ABCDEFGHIJKL", "e\xcc\x81ghp_ABCDEFGHIJKL"},
      {"Arabic digit before a token joins the word", "\xd9\xa3ghp_ABCDEFGHIJKL", "\xd9\xa3ghp_ABCDEFGHIJKL"},
      {"non-word symbol before a token is a boundary", "\xe2\x80\x9cghp_ABCDEFGHIJKL\xe2\x80\x9d",
       "\xe2\x80\x9c[REDACTED]\xe2\x80\x9d"},
      {"Cyrillic letters count toward the twelve",
       "ghp_\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4\xd0\xb5"
       "ABCDEF",
       "[REDACTED]"},
      {"escape then token then more text", esc + "[0;1;32mnvapi-ABCDEFGHIJKL done", esc + "[0;1;32m[REDACTED] done"},
      {"escape without m is no lead", esc + "[32ghp_ABCDEFGHIJKL", esc + "[32ghp_ABCDEFGHIJKL"},
      {"two escapes, the second leads", esc + "[1m" + esc + "[32mghp_ABCDEFGHIJKL",
       esc + "[1m" + esc + "[32m[REDACTED]"},
      {"digitless secret-key word then a real token", "sk-abcdefghijklmno ghp_ABCDEFGHIJKL",
       "sk-abcdefghijklmno [REDACTED]"},
      {"digit far inside a long secret-key run", "sk-" + std::string(300, 'a') + "7", "[REDACTED]"},
      {"tokens on consecutive lines", "ghp_ABCDEFGHIJKL\nghp_ABCDEFGHIJKM\n", "[REDACTED]\n[REDACTED]\n"},
      {"token glued behind a redacted one's hyphen", "ghp_ABCDEFGHIJKL-ghp_ABCDEFGHIJKM", "[REDACTED]-[REDACTED]"},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"invalid byte before a token is a boundary", "\xffghp_ABCDEFGHIJKL", "\xef\xbf\xbd[REDACTED]"},
  };
}

std::vector<Case> all_cases() {
  auto out = shared_vectors();
  for (auto& c : native_cases()) out.push_back(std::move(c));
  return out;
}

std::string stream(const std::vector<std::string>& pieces, std::vector<std::string>* released = nullptr) {
  StreamRedactor redactor;
  std::string out;
  for (const auto& piece : pieces) {
    auto text = redactor.push(piece);
    EXPECT_LE(redactor.held(), StreamRedactor::max_held);
    if (released) released->push_back(text);
    out += text;
  }
  auto rest = redactor.finish();
  if (released) released->push_back(rest);
  out += rest;
  EXPECT_EQ(redactor.held(), 0u);
  return out;
}

}  // namespace

TEST(Redact, SharedAndNativeCases) {
  const auto cases = all_cases();
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, TextWithoutTokenComesBackEqual) {
  const std::string text = "Compiling quorvane v0.1.4 (/src)\n  \xe2\x9c\x93 42 tests passed " + esc + "[32mok" + esc +
                           "[0m\nskipped: gh_ not-a-token sk- nvapi- github_pat_\n";
  EXPECT_EQ(redact(text), text);
}

// Every case gives the same text when streamed in two pieces split at any
// byte, in three pieces, and one byte at a time.
TEST(StreamRedactor, PiecewiseEqualsWholeAtEverySplit) {
  auto cases = all_cases();
  cases.push_back({"joined", "", ""});
  for (const auto& c : all_cases()) cases.back().input += c.input + "\n";
  for (const auto& c : cases) {
    const std::string whole = redact(c.input);
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      ASSERT_EQ(stream({c.input.substr(0, i), c.input.substr(i)}), whole) << c.name << " split at " << i;
    }
    if (c.input.size() < 80) {
      for (std::size_t i = 0; i <= c.input.size(); ++i) {
        for (std::size_t j = i; j <= c.input.size(); ++j) {
          ASSERT_EQ(stream({c.input.substr(0, i), c.input.substr(i, j - i), c.input.substr(j)}), whole)
              << c.name << " split at " << i << " and " << j;
        }
      }
    }
    std::vector<std::string> bytes;
    for (char b : c.input) bytes.emplace_back(1, b);
    ASSERT_EQ(stream(bytes), whole) << c.name << " byte by byte";
  }
}

TEST(StreamRedactor, HoldsAPartialTokenAndReleasesWhatPrecedesIt) {
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("token: ghp_ABCD"), "token: ");
  EXPECT_EQ(redactor.push("EFGHIJKL\n"), "[REDACTED]\n");
  EXPECT_EQ(redactor.finish(), "");
}

TEST(StreamRedactor, HoldsAnUnfinishedEscape) {
  // Cut after ESC, after "[", inside the parameters, after "m" and inside
  // the token: the first piece releases only what precedes the escape.
  const std::string full = "out " + esc + "[1;32mghp_ABCDEFGHIJKL end";
  for (std::size_t cut = 5; cut <= 14; ++cut) {
    StreamRedactor redactor;
    EXPECT_EQ(redactor.push(full.substr(0, cut)), "out ") << cut;
    const auto rest = redactor.push(full.substr(cut));
    EXPECT_EQ(rest + redactor.finish(), esc + "[1;32m[REDACTED] end") << cut;
  }
  // An escape that can no longer lead a token is released.
  StreamRedactor closed;
  EXPECT_EQ(closed.push(esc + "[0m done."), esc + "[0m done.");
}

TEST(StreamRedactor, IncompleteCharacterWaitsForItsLastBytes) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, four bytes
  for (std::size_t cut = 1; cut < emoji.size(); ++cut) {
    StreamRedactor redactor;
    const std::string first = redactor.push("ok " + emoji.substr(0, cut));
    EXPECT_EQ(first, "ok ");
    const std::string second = redactor.push(emoji.substr(cut) + " ");
    const std::string rest = redactor.finish();
    EXPECT_EQ(first + second + rest, "ok " + emoji + " ");
    EXPECT_EQ((first + second).find("\xef\xbf\xbd"), std::string::npos);
  }
  // Cut inside a word: the character and the word wait together.
  StreamRedactor word;
  EXPECT_EQ(word.push("ghp_ABCDEF\xf0\x9f"), "");
  EXPECT_EQ(word.push("\x98\x80 "), "ghp_ABCDEF" + emoji + " ");
}

TEST(StreamRedactor, LongRunIsReleasedAndAtMost512BytesWait) {
  // Exactly 512 bytes of a possible token still wait.
  StreamRedactor at_bound;
  EXPECT_EQ(at_bound.push("x " + std::string(512, 'a')), "x ");
  EXPECT_EQ(at_bound.held(), 512u);
  // One more and the whole run goes out unchanged.
  StreamRedactor over;
  EXPECT_EQ(over.push("x " + std::string(513, 'a')), "x " + std::string(513, 'a'));
  EXPECT_EQ(over.held(), 0u);
  // Only an incomplete character stays behind a released run.
  StreamRedactor with_char;
  EXPECT_EQ(with_char.push(std::string(600, 'b') + "\xe2\x82"), std::string(600, 'b'));
  EXPECT_EQ(with_char.held(), 2u);
  EXPECT_EQ(with_char.push("\xac"), "");
  EXPECT_EQ(with_char.finish(), "\xe2\x82\xac");
}

TEST(StreamRedactor, FinishAndInvalidBytes) {
  StreamRedactor empty;
  EXPECT_EQ(empty.finish(), "");
  StreamRedactor held;
  EXPECT_EQ(held.push("ghp_ABCDEFGHIJKL"), "");
  EXPECT_EQ(held.finish(), "[REDACTED]");
  StreamRedactor invalid;
  EXPECT_EQ(invalid.push("a\xff"
                         "b\n"),
            "a\xef\xbf\xbd"
            "b\n");
  // A lead byte that its next bytes do not continue is replaced, not held
  // for good.
  StreamRedactor broken;
  EXPECT_EQ(broken.push("x \xe2"), "x ");
  EXPECT_EQ(broken.push("A "), "\xef\xbf\xbd"
                               "A ");
}
