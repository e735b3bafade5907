/*
 * Runs entry_mode over a table of argument lists and compares the mode it picks. The choice rests
 * on the first argument after the program name: one starting with "--credential-self-test="
 * selects a self test, or self_test_invalid for an unknown value, and anything else starts the
 * app.
 */
#include "lib/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Entry, FirstArgumentChoosesTheMode) {
  using quorvane_lib::EntryMode;
  struct Case {
    std::vector<const char*> args;
    EntryMode mode;
  };
  const std::vector<Case> cases = {
      {{}, EntryMode::app},
      {{"/tmp/some/folder"}, EntryMode::app},
      {{"--unknown"}, EntryMode::app},
      {{"--credential-self-test"}, EntryMode::app},
      {{"--credential-self-tes=session"}, EntryMode::app},
      {{"x", "--credential-self-test=session"}, EntryMode::app},
      {{"--credential-self-test=session"}, EntryMode::self_test_session},
      {{"--credential-self-test=session", "--more", "args"}, EntryMode::self_test_session},
      {{"--credential-self-test=keychain"}, EntryMode::self_test_keychain},
      {{"--credential-self-test="}, EntryMode::self_test_invalid},
      {{"--credential-self-test=Keychain"}, EntryMode::self_test_invalid},
      {{"--credential-self-test=session "}, EntryMode::self_test_invalid},
      {{"--credential-self-test=sessions"}, EntryMode::self_test_invalid},
      {{"--credential-self-test==session"}, EntryMode::self_test_invalid},
  };
  for (const auto& c : cases) {
    // The program name fills argv[0], so an empty case still passes a count of 1.
    std::vector<const char*> argv = {"quorvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Brackets make a trailing space visible in a failure message.
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(quorvane_lib::entry_mode(static_cast<int>(argv.size()), argv.data()), c.mode) << shown;
  }
}
