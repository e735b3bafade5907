// The relay's line handling on its own: bytes in, events out, whatever the
// read boundaries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/sse.hpp"

using nlohmann::ordered_json;
namespace providers = quorvane_lib::providers;

namespace {

struct Fed {
  std::vector<std::string> events;
  std::string error;
  bool done = false;
};

Fed feed(const std::vector<std::string>& reads) {
  providers::Relay relay("model-id");
  Fed out;
  const providers::EventSink sink = [&](ordered_json event) {
    out.events.push_back(event.dump());
    return true;
  };
  for (const auto& bytes : reads) {
    if (auto fed = providers::relay_bytes(relay, bytes, sink); !fed) {
      out.error = fed.error();
      break;
    }
    if (relay.done) break;
  }
  out.done = relay.done;
  return out;
}

std::string line_of(std::size_t bytes_with_feed) {
  // data: "xxx…"\n
  return "data: \"" + std::string(bytes_with_feed - 9, 'x') + "\"\n";
}

TEST(Relay, EveryReadBoundaryGivesTheSameEvents) {
  const std::string stream =
      ": hi\r\ndata:{\"t\":\"\xE2\x82\xAC\"}\r\n\r\nevent: e\ndata: {\"n\":[1,2]}\ndata:\ndata: [DONE]\ndata: {\"x\":1}\n";
  const std::vector<std::string> expected = {"{\"t\":\"\xE2\x82\xAC\"}", R"({"n":[1,2]})"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t second = cut; second <= stream.size(); second += 7) {
      const auto fed = feed({stream.substr(0, cut), stream.substr(cut, second - cut), stream.substr(second)});
      ASSERT_EQ(fed.events, expected) << cut << " " << second;
      ASSERT_TRUE(fed.done);
      ASSERT_EQ(fed.error, "");
    }
  }
}

TEST(Relay, TheFrameLimitHoldsPerLineNotPerRead) {
  const auto limit = providers::frame_limit;
  ASSERT_EQ(line_of(limit).size(), limit);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::size_t events;
    bool refused;
  };
  std::string many;
  while (many.size() <= 2 * limit) many += "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
  const auto at_limit = line_of(limit);
  const auto over = line_of(limit + 1);
  const std::vector<Case> cases = {
      {"a line of the limit, in one read", {at_limit}, 1, false},
      {"a line of the limit, in three", {at_limit.substr(0, 10), at_limit.substr(10, limit - 11), "\n"}, 1, false},
      {"one byte more, in one read", {over}, 0, true},
      {"one byte more, in three", {over.substr(0, 10), over.substr(10, limit - 10), "\n"}, 0, true},
      {"an incomplete line past the limit", {"data: {\"a\":1}\n" + std::string(limit + 1, 'x')}, 1, true},
      {"many short lines in one read", {many}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fed = feed(c.reads);
    EXPECT_EQ(fed.error, c.refused ? std::string(providers::frame_text) : "");
    if (c.events) {
      EXPECT_EQ(fed.events.size(), c.events);
    }
  }
  EXPECT_GT(feed({many}).events.size(), 40'000u);
}

TEST(Relay, DeeplyNestedValuesAreRefusedBeforeTheyAreParsed) {
  const auto nested = "data: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n";
  EXPECT_EQ(feed({nested}).error, providers::invalid_event_text);
  const auto shallow = "data: " + std::string(60, '[') + std::string(60, ']') + "\n";
  EXPECT_EQ(feed({shallow}).events.size(), 1u);
}

TEST(Relay, ARefusedEventEndsTheRelay) {
  providers::Relay relay("m");
  int sent = 0;
  const auto result = providers::relay_bytes(relay, "data: 1\ndata: 2\ndata: 3\n", [&](ordered_json) { return ++sent < 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), providers::receiver_closed_text);
  EXPECT_EQ(sent, 2);
}

}  // namespace
