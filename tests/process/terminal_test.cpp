/*
 * Checks the pieces between a terminal's shell and its user: decoding output bytes, choosing the
 * shell and its environment, and queueing input. Decoding works on a buffer that the caller keeps
 * and adds to, so what one call leaves there is the start of the next. The queue can be closed
 * from either end, with different results. Each test builds its own environment or queue, so no
 * state passes between them.
 */
#include "process/terminal.hpp"

#include <gtest/gtest.h>

using quorvane_lib::process::decode_complete;
using quorvane_lib::process::Environment;
using quorvane_lib::process::InputQueue;

TEST(DecodeComplete, KeepsBackOnlyAnUnfinishedLastCharacter) {
  struct Case {
    std::string buffer, text, kept;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc", "abc", ""},
      {"a\xF0\x9F", "a", "\xF0\x9F"},
      {"a\xF0\x9F\x98", "a", "\xF0\x9F\x98"},
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80", ""},
      {"\xC3", "", "\xC3"},
      {"x\xE2\x82", "x", "\xE2\x82"},
      {"x\xE2\x82\xAC", "x\xE2\x82\xAC", ""},
      // Nothing here can become a character: replaced now, not held.
      {"x\x80\x80\x80\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"x\xFF", "x\xEF\xBF\xBD", ""},
      {"\xC3(", "\xEF\xBF\xBD(", ""},
  };
  // The call takes the decoded bytes out of its argument, so it works on a copy; the table's own
  // buffer still names the case when a check fails.
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    EXPECT_EQ(decode_complete(buffer), c.text) << testing::PrintToString(c.buffer);
    EXPECT_EQ(buffer, c.kept) << testing::PrintToString(c.buffer);
  }
}

TEST(DecodeComplete, ACharacterInTwoPiecesComesOutWhole) {
  std::string buffer = "\xF0\x9F";
  EXPECT_EQ(decode_complete(buffer), "");
  buffer += "\x98\x80!";
  EXPECT_EQ(decode_complete(buffer), "\xF0\x9F\x98\x80!");
  EXPECT_TRUE(buffer.empty());
}

TEST(ShellProgram, SetNonEmptyUtf8ShellElseBinSh) {
  EXPECT_EQ(quorvane_lib::process::shell_program(Environment{{"SHELL", "/bin/zsh"}}), "/bin/zsh");
  EXPECT_EQ(quorvane_lib::process::shell_program(Environment{}), "/bin/sh");
  EXPECT_EQ(quorvane_lib::process::shell_program(Environment{{"SHELL", ""}}), "/bin/sh");
  // A lone lead byte makes the value invalid UTF-8, which counts like an unset or empty one.
  EXPECT_EQ(quorvane_lib::process::shell_program(Environment{{"SHELL", "/bin/\xC3"}}), "/bin/sh");
}

TEST(ShellEnvironment, WholeEnvironmentPlusTermPathAndLocale) {
  const Environment app{{"HOME", "/h"}, {"USER", "u"}, {"TERM", "dumb"}, {"PATH", "/a"}};
  const auto env = quorvane_lib::process::shell_environment(app, "/nonexistent");
  // USER passes through unchanged, while TERM is replaced although the app has one. The app's own
  // PATH stays in front of the added directories.
  EXPECT_EQ(env.get("USER"), "u");
  EXPECT_EQ(env.get("TERM"), "xterm-256color");
  EXPECT_TRUE(env.get("PATH")->starts_with("/a:/opt/homebrew/bin:"));
  EXPECT_EQ(env.get("LANG"), "en_US.UTF-8");
  const auto with_locale = quorvane_lib::process::shell_environment(Environment{{"LC_ALL", "C.UTF-8"}}, "/nonexistent");
  // LC_ALL already gives a locale, so no LANG is added.
  EXPECT_FALSE(with_locale.get("LANG"));
}

TEST(InputQueue, RefusesWhenFullOrWhenTheWriterHasEnded) {
  InputQueue queue;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(queue.offer("x"), InputQueue::Offer::accepted);
  EXPECT_EQ(queue.offer("x"), InputQueue::Offer::full);
  // Taking one of the 256 entries makes room for exactly one more.
  ASSERT_TRUE(queue.next());
  EXPECT_EQ(queue.offer("y"), InputQueue::Offer::accepted);
  queue.close_receiver();
  // The queue is full again at this point, so closed takes precedence over full.
  EXPECT_EQ(queue.offer("z"), InputQueue::Offer::closed);
}

TEST(InputQueue, DrainsAfterTheSenderIsGone) {
  InputQueue queue;
  ASSERT_EQ(queue.offer("a"), InputQueue::Offer::accepted);
  queue.close_sender();
  // Closing the sender's end drops nothing: the entry queued before it still comes out, and only
  // then does nullopt mark the end.
  EXPECT_EQ(queue.next(), "a");
  EXPECT_EQ(queue.next(), std::nullopt);
}
