// The outbox across page loads: what a replaced page sent is never delivered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/outbox.hpp"

using quorvane_lib::command::Channel;
using quorvane_lib::command::Outbox;

namespace {

std::vector<std::string> kinds(const std::vector<nlohmann::ordered_json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("kind", "") + ":" + m.value("generation", std::string("-")));
  return out;
}

TEST(Outbox, AReplacedPageLosesItsAnswersAndChannels) {
  Outbox outbox;
  std::vector<nlohmann::ordered_json> dropped;
  outbox.set_dropped([&](const nlohmann::ordered_json& m) { dropped.push_back(m); });
  ASSERT_TRUE(outbox.admit("one"));
  Channel channel(outbox, "one", 1);
  EXPECT_TRUE(channel.send(1));
  outbox.answer("one", 1, nlohmann::ordered_json(1));
  outbox.event("e", nullptr);
  EXPECT_EQ(kinds(outbox.drain()), (std::vector<std::string>{"channel:one", "answer:one", "event:-"}));

  // Queued before the reload, drained after it: dropped all the same.
  EXPECT_TRUE(channel.send(2));
  outbox.page_loaded();
  EXPECT_FALSE(channel.send(3));
  outbox.answer("one", 2, std::unexpected(std::string("late")));
  outbox.event("e", nullptr);
  EXPECT_EQ(kinds(outbox.drain()), (std::vector<std::string>{"event:-"}));
  ASSERT_EQ(dropped.size(), 2u);
  // The answer at once (its page was gone when it was given), the channel
  // message when the queue was drained.
  EXPECT_EQ(dropped[0]["error"], "late");
  EXPECT_EQ(dropped[1]["data"], 2);

  // The new page names itself; a late message of the old one is not taken.
  EXPECT_TRUE(outbox.admit("two"));
  EXPECT_FALSE(outbox.admit("one"));
  EXPECT_TRUE(outbox.live("two"));
  EXPECT_FALSE(outbox.live("one"));
  Channel fresh(outbox, "two", 1);
  EXPECT_TRUE(fresh.send("x"));
  EXPECT_EQ(kinds(outbox.drain()), (std::vector<std::string>{"channel:two"}));

  // A third page replaces the second even without a load notification.
  EXPECT_TRUE(outbox.admit("three"));
  EXPECT_FALSE(fresh.send("y"));
  EXPECT_FALSE(outbox.admit("two"));
  // Messages that name no page change nothing and are bound to none.
  EXPECT_TRUE(outbox.admit(""));
  EXPECT_TRUE(outbox.live("three"));
  Channel unnamed(outbox, "", 9);
  outbox.page_loaded();
  EXPECT_TRUE(unnamed.send(1));
  EXPECT_EQ(kinds(outbox.drain()), (std::vector<std::string>{"channel:-"}));
}

}  // namespace
