/*
 * Feeds message texts, page addresses and window names to the functions that stand between the
 * page and the shell, and checks what gets through. parse_message turns a text into id, cmd, args
 * and generation, or gives back an error text. is_own_page, permit and accept_sender then judge
 * where a message came from and what it may ask for. The parsing tests move from the ordinary form
 * to deep nesting, raw NULs, lone surrogates and repeated keys, mostly pinning the exact refusal
 * text. Each test builds its own input and relies on no other.
 */
#include "lib/ipc.hpp"

#include "lib/command_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ipc = quorvane_lib::lib::ipc;

TEST(PageMessages, OnlyTheOwnOriginIsThePage) {
  EXPECT_EQ(ipc::start_url(), "quorvane://app/index.html");
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"quorvane://app/index.html", true},
      {"quorvane://app/", true},
      {"quorvane://app", true},
      {"quorvane://app/settings?x=1#y", true},
      {"quorvane://app.evil/index.html", false},
      {"quorvane://app:8080/index.html", false},
      {"quorvane://apps/index.html", false},
      {"quorvane://other/index.html", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::is_own_page(c.uri), c.own) << c.uri;
}

TEST(PageMessages, ParsesTheBridgeForm) {
  const auto m = ipc::parse_message(R"({"id":7,"cmd":"settings_get","args":{"a":1}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "settings_get");
  EXPECT_EQ(m->args, nlohmann::json({{"a", 1}}));

  // Both optional fields have a default: args left out reads as an empty object, not null, and
  // generation left out as an empty string.
  const auto bare = ipc::parse_message(R"({"id":1,"cmd":"cancel_all"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->args, nlohmann::json::object());
  EXPECT_EQ(bare->generation, "");
  const auto named = ipc::parse_message(R"({"id":1,"cmd":"cancel_all","generation":"3f9a"})");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->generation, "3f9a");

  // An id must be a whole number above zero, written as a number. 9007199254740992 is 2^53, one
  // past the largest integer JavaScript counts as safe, so it is refused. A generation must be a
  // string, and 65 characters are too many.
  const std::string refused[] = {
      "",
      "not json",
      "[1,2]",
      R"({"cmd":"x"})",
      R"({"id":0,"cmd":"x"})",
      R"({"id":-3,"cmd":"x"})",
      R"({"id":1.5,"cmd":"x"})",
      R"({"id":"1","cmd":"x"})",
      R"({"id":9007199254740992,"cmd":"x"})",
      R"({"id":1})",
      R"({"id":1,"cmd":5})",
      R"({"id":1,"cmd":"x","generation":7})",
      R"({"id":1,"cmd":"x","generation":")" + std::string(65, 'a') + "\"}",
  };
  for (const auto& text : refused) EXPECT_FALSE(ipc::parse_message(text).has_value()) << text;
}

TEST(PageMessages, ShellCommandsNeedTheMainWindowOnItsOwnPage) {
  const std::string page = "quorvane://app/index.html";
  EXPECT_EQ(ipc::permit("plugin:window|start_dragging", "main", page), ipc::ShellCommand::start_dragging);
  EXPECT_EQ(ipc::permit("plugin:window|toggle_maximize", "main", page), ipc::ShellCommand::toggle_maximize);
  EXPECT_EQ(ipc::permit("plugin:opener|open_url", "main", page), ipc::ShellCommand::open_url);

  // The error names the refused command.
  const auto denied = ipc::permit("plugin:window|close", "main", page);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "plugin:window|close not allowed");
  // Names are compared exactly: a trailing space or a capital letter is enough to be refused.
  for (const char* name : {"plugin:window|set_size", "plugin:dialog|open", "plugin:opener|open_path",
                           "plugin:window|start_dragging ", "plugin:Window|start_dragging"}) {
    EXPECT_FALSE(ipc::permit(name, "main", page).has_value()) << name;
  }
  // An allowed command is still refused when either the window or the page is wrong.
  EXPECT_FALSE(ipc::permit("plugin:window|start_dragging", "other", page).has_value());
  EXPECT_FALSE(ipc::permit("plugin:opener|open_url", "main", "https://evil.example/").has_value());

  EXPECT_TRUE(ipc::accept_sender("main", page).has_value());
  EXPECT_FALSE(ipc::accept_sender("main", "https://evil.example/").has_value());
  EXPECT_FALSE(ipc::accept_sender("second", page).has_value());
  // This tells which kind of name it is, not whether it is permitted: close counts as a shell
  // command although permit refuses it above.
  EXPECT_TRUE(ipc::is_shell_command("plugin:window|close"));
  EXPECT_FALSE(ipc::is_shell_command("settings_get"));
}

}  // namespace

namespace {

// Repeats open, then inner, then close, so nested(2, "[", "1", "]") gives "[[1]]". The full size
// is reserved first because callers ask for up to a million levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(PageMessages, DeepNestingIsRefusedWhileReading) {
  const std::string too_deep = "invalid message: nested deeper than 512 levels";
  const std::string cases[] = {
      R"({"id":1,"cmd":"session_save","args":{"session":)" + nested(100'000, R"({"a":)", "1", "}") + "}}",
      R"({"id":1,"cmd":"settings_get","args":)" + nested(1'000'000, "[", "", "]") + "}",
      // Unbalanced and never closed: refused all the same, without building it.
      R"({"id":1,"cmd":"x","args":)" + std::string(200'000, '['),
  };
  for (const auto& text : cases) {
    const auto m = ipc::parse_message(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), too_deep);
  }
  // The message object itself is one level: args may nest 511 more.
  const auto deepest = ipc::parse_message(R"({"id":1,"cmd":"x","args":)" + nested(511, "[", "", "]") + "}");
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // 512 arrays inside the message object make 513 levels, one past the limit.
  EXPECT_FALSE(ipc::parse_message(R"({"id":1,"cmd":"x","args":)" + nested(512, "[", "", "]") + "}").has_value());
  // Brackets inside strings are text, not nesting.
  const auto quoted = ipc::parse_message(R"({"id":1,"cmd":"x","args":{"t":")" + std::string(5000, '[') + "\\\"" +
                                         std::string(5000, '{') + R"("}})");
  // The escaped quote between the two runs must not end the string for the depth count; otherwise
  // the 5000 braces after it would count as nesting and exceed 512.
  ASSERT_TRUE(quoted.has_value()) << quoted.error();
}

TEST(PageMessages, ARawNulAnywhereRefusesTheText) {
  using namespace std::string_literals;
  const std::string whole = R"({"id":1,"cmd":"credential_storage"})";
  // The s suffix keeps the NUL as a character. A plain "\0" would append as an empty C string, and
  // the texts would hold no NUL to refuse.
  const std::string cases[] = {
      whole + "\0"s + "junk",  // a reader stopping at the NUL would take the first part
      R"({"id":1,"cmd":"credential_st)" + "\0"s + R"(orage"})",
      "\0"s + whole,
  };
  for (const auto& text : cases) {
    const auto m = ipc::parse_message(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "invalid message: contains a NUL character");
  }
  // The escaped form is text like any other.
  const auto escaped = ipc::parse_message(R"({"id":1,"cmd":"x","args":{"t":"a\u0000b"}})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  // The expected text has three characters; without the suffix it would end after "a".
  EXPECT_EQ(escaped->args["t"], "a\0b"s);
}

TEST(PageMessages, EscapedLoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    const char* escaped;
    const char* read;
  };
  const Case cases[] = {
      {R"(ab\ud83d)", "ab\xEF\xBF\xBD"},  // cut after the high half
      {R"(\ude00cd)", "\xEF\xBF\xBD"
                      "cd"},                                      // a low half alone
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a lone high half before a pair
      {R"(\ud83dx\ude00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},  // a pair is kept
      {R"(\\ud83d)", "\\ud83d"},                // an escaped backslash, then text
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    const auto m =
        ipc::parse_message(std::string(R"({"id":1,"cmd":"session_save","args":{"t":")") + c.escaped + "\"}}");
    ASSERT_TRUE(m.has_value()) << c.escaped << ": " << m.error();
    EXPECT_EQ(m->args["t"], c.read) << c.escaped;
  }
}

// A page's JSON.stringify never names a key twice; a text that does is
// refused whole, whichever reader takes it (the fast one, or the general one
// that a lone surrogate escape sends it to) and whichever command it names,
// so no command's checks ever run on one of two values.
TEST(PageMessages, AKeyNamedTwiceRefusesTheMessageInBothReaders) {
  const std::string refusal = "invalid message: an object names the same key twice";
  struct Shape {
    const char* note;
    // Builds a message for the given command with one key repeated; tail lands inside the string
    // "t", so it picks the reader without touching the repeated key.
    std::string (*text)(std::string_view cmd, std::string_view tail);
  };
  const Shape shapes[] = {
      {"top level",
       [](std::string_view cmd, std::string_view tail) {
         // The second id comes after args, so the repetition shows only once the nested object has
         // been read and closed.
         return R"({"id":1,"cmd":")" + std::string(cmd) + R"(","args":{"t":")" + std::string(tail) + R"("},"id":2})";
       }},
      {"in the arguments",
       [](std::string_view cmd, std::string_view tail) {
         return R"({"id":1,"cmd":")" + std::string(cmd) + R"(","args":{"request":{"repo":"a/b","repo":"c/d"},"t":")" +
                std::string(tail) + R"("}})";
       }},
      {"deep in a list, one key escaped",
       [](std::string_view cmd, std::string_view tail) {
         return R"({"id":1,"cmd":")" + std::string(cmd) + R"(","args":{"t":")" + std::string(tail) +
                R"(","l":[1,{"path":"x","p\u0061th":"y"}]}})";
       }},
  };
  // Plain text goes through the fast reader; a lone surrogate escape sends
  // the same text to the general one.
  const std::string_view tails[] = {"plain", "\\ud83d"};
  // Runs each name in the manifest through the three shapes and both tails, expecting the same
  // refusal.
  for (const auto& row : quorvane_lib::lib::command_manifest) {
    for (const auto& shape : shapes) {
      for (const auto tail : tails) {
        const auto text = shape.text(row.name, tail);
        const auto m = ipc::parse_message(text);
        ASSERT_FALSE(m.has_value()) << shape.note << ": " << text;
        EXPECT_EQ(m.error(), refusal) << shape.note << ": " << text;
      }
    }
  }
  // The same key in different objects, and the same text as a value, are no
  // repetition.
  for (const auto tail : tails) {
    // "id" is a key at the top level, in request, in a and in both objects of b, yet once in each,
    // so keys must be tracked per object and not per message.
    const auto ok = ipc::parse_message(R"({"id":1,"cmd":"cloud_commit","args":{"t":")" + std::string(tail) +
                                       R"(","request":{"id":"id","a":{"id":1},"b":[{"id":2},{"id":3}]}}})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The second list element still holds its own id, so the equal keys have not overwritten one
    // another.
    EXPECT_EQ(ok->args["request"]["b"][1]["id"], 3);
  }
}
