// The relay's line handling on its own: bytes in, events out, whatever the
// read boundaries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/sse.hpp"
#include "support/answer_value.hpp"

using nlohmann::ordered_json;
namespace providers = quorvane_lib::providers;

namespace {

// Feeds byte strings to a relay and checks what comes out at its sink. The tests build lines by
// hand, cut them into reads and pass them through feed, which calls relay_bytes once per read
// until an error or the end marker stops it. Some pass in a relay of their own, because the model
// and usage it gathered are read from it afterwards with stream_result. The cases cover read
// boundaries, the line limit, nesting depth, broken and error events, and a sink that refuses.
struct Fed {
  std::vector<std::string> events;   // as handed on
  std::vector<ordered_json> values;  // as the page reads them
  std::vector<bool> written;         // passed on as the provider wrote it
  std::string error;
  bool done = false;
};

// Without a kept relay a fresh one starts on "model-id". A kept one carries its state out of the
// call, which stream_result needs.
Fed feed(const std::vector<std::string>& reads, providers::Relay* kept = nullptr) {
  providers::Relay own("model-id");
  providers::Relay& relay = kept ? *kept : own;
  Fed out;
  // Records one event in three forms, so the vectors stay index for index together. It returns
  // true throughout, so an error in Fed comes from the bytes and not from a refusal.
  const providers::EventSink sink = [&](quorvane_lib::command::Answer event) {
    out.events.push_back(quorvane_test::answer_text(event));
    out.values.push_back(quorvane_test::answer_value(event));
    out.written.push_back(std::holds_alternative<quorvane_lib::command::WrittenJson>(event));
    return true;
  };
  for (const auto& bytes : reads) {
    if (auto fed = providers::relay_bytes(relay, bytes, sink); !fed) {
      out.error = fed.error();
      break;
    }
    // Reads after the end marker are not passed on, so lines behind it reach the relay only when
    // they share its read.
    if (relay.done) break;
  }
  out.done = relay.done;
  return out;
}

// The 9 bytes are the seven of data: with its space and opening quote, then the closing quote and
// the line feed. The result has exactly the size asked for; a size below 9 would wrap the unsigned
// subtraction.
std::string line_of(std::size_t bytes_with_feed) {
  // data: "xxx…"\n
  return "data: \"" + std::string(bytes_with_feed - 9, 'x') + "\"\n";
}

TEST(Relay, EveryReadBoundaryGivesTheSameEvents) {
  // Holds a comment, CRLF and LF endings, data with and without the space, an empty data line, and
  // an event behind [DONE]. Only the two JSON events before the marker may come out.
  const std::string stream =
      ": hi\r\ndata:{\"t\":\"\xE2\x82\xAC\"}\r\n\r\nevent: e\ndata: {\"n\":[1,2]}\ndata:\ndata: [DONE]\ndata: {\"x\":1}\n";
  const std::vector<std::string> expected = {"{\"t\":\"\xE2\x82\xAC\"}", R"({"n":[1,2]})"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Each first cut is paired with second cuts 0, 7, 14 and more bytes later. The pair 0 apart
    // makes the middle read empty, and some cuts fall inside the three-byte euro sign or between
    // CR and LF.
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
  // The split cases keep these sizes: 10 + (limit - 11) + 1 is the limit, and 10 + (limit - 10) +
  // 1 is one over it.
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
    // A zero leaves the count unchecked here; the many short lines get theirs after the loop.
    if (c.events) {
      EXPECT_EQ(fed.events.size(), c.events);
    }
  }
  // Each line is 46 bytes, so 40,000 of them are 1.84 million bytes from a single read.
  EXPECT_GT(feed({many}).events.size(), 40'000u);
}

TEST(Relay, DeeplyNestedValuesAreRefusedBeforeTheyAreParsed) {
  // The brackets balance, so depth alone is what gets this refused. The exact edge, 64 levels
  // accepted and 65 refused, is in the tests below.
  const auto nested = "data: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n";
  EXPECT_EQ(feed({nested}).error, providers::invalid_event_text);
  const auto shallow = "data: " + std::string(60, '[') + std::string(60, ']') + "\n";
  EXPECT_EQ(feed({shallow}).events.size(), 1u);
}

// Each event reaches the page as the value the general reader makes of its
// text, whether it went on as written or was built; what the relay keeps of
// it (model, usage, an error) is the same either way.
TEST(Relay, AnEventReadOnceGivesThePageAndTheAnswerWhatTheBuiltValueWould) {
  struct Case {
    const char* name;
    std::string data;
    bool written;                    // went on as the provider wrote it
    std::string model = "model-id";  // the answer's model after it
    std::string usage = R"({"completion_tokens":0,"prompt_tokens":0})";
  };
  // A repeated model ending in 7 leaves the starting name, because the last value is no string.
  // The number 1e-400 is below what a double can hold, and its event is the one that goes on
  // built.
  const std::vector<Case> cases = {
      {"a delta", R"({"model":"m/1","choices":[{"delta":{"content":"hi"}}]})", true, "m/1"},
      {"space and escapes", "{ \"model\" : \"a\\/b\\u00e9\" ,\"choices\":[ ] }", true, "a/b\xC3\xA9"},
      {"a key written with an escape", R"({"\u0075sage":{"prompt_tokens":3}})", true, "model-id",
       R"({"prompt_tokens":3})"},
      {"usage kept in its own key order", R"({"usage":{"z":1,"prompt_tokens":2,"a":[1]}})", true, "model-id",
       R"({"z":1,"prompt_tokens":2,"a":[1]})"},
      {"a repeated key: the last one counts", R"({"model":"first","model":7})", true},
      {"a repeated key ending in text", R"({"model":7,"model":"second"})", true, "second"},
      {"usage that is not an object", R"({"usage":null,"model":null})", true},
      {"members of nested objects are not the event's", R"({"choices":[{"model":"x","usage":{"a":1}}]})", true},
      {"not an object", R"([{"model":"x"}])", true},
      {"a number the quick reader leaves to the general one", R"({"model":"m2","x":1e-400})", false, "m2"},
      {"nested to the limit", std::string(64, '[') + std::string(64, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers::Relay relay("model-id");
    const auto fed = feed({"data: " + c.data + "\n"}, &relay);
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.values.size(), 1u);
    EXPECT_EQ(fed.values[0], ordered_json::parse(c.data));
    // Equality takes 1 and 1.0 for the same number; the dumped text tells them apart.
    EXPECT_EQ(fed.values[0].dump(), ordered_json::parse(c.data).dump());
    EXPECT_EQ(fed.written[0], c.written);
    // A written event must match byte for byte, spaces, escapes and repeated keys included. A
    // built one has only to match as a value.
    if (c.written) {
      EXPECT_EQ(fed.events[0], c.data);
    }
    const auto answer = providers::stream_result(relay);
    EXPECT_EQ(answer["model"], c.model);
    EXPECT_EQ(answer["usage"].dump(), c.usage);
  }
}

TEST(Relay, ABrokenOrErrorEventEndsTheRelayWithItsText) {
  const std::string invalid(providers::invalid_event_text), error(providers::stream_error_text);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":})", invalid},
      {R"({"a":1} x)", invalid},
      {R"({"a":"\ud800"})", invalid},
      {R"({"a":1e400})", invalid},
      {std::string(65, '[') + std::string(65, ']'), invalid},
      {R"({"error":null})", error},
      {R"({"choices":[],"\u0065rror":{"message":"m"}})", error},
      {R"({"error":1,"error":2})", error},
  };
  for (const auto& [data, text] : cases) {
    SCOPED_TRACE(data);
    // The event before the bad one still goes out, and the one after it does not, although all
    // three arrive in one read.
    const auto fed = feed({"data: {\"model\":\"before\"}\ndata: " + data + "\ndata: {\"after\":1}\n"});
    EXPECT_EQ(fed.error, text);
    EXPECT_EQ(fed.events, std::vector<std::string>{R"({"model":"before"})"});
  }
}

// Usage reported over several events: the last object counts, an event
// without one (or with null) keeps it.
TEST(Relay, TheLastUsageObjectOfTheStreamIsTheAnswers) {
  providers::Relay relay("m");
  const auto fed = feed({"data: {\"usage\":{\"prompt_tokens\":5}}\n",
                         "data: {\"usage\":null}\ndata: {\"choices\":[]}\ndata: {\"usage\":\"",
                         "x\"}\ndata: {\"model\":\"n\",\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\n",
                         "data: {\"usage\":[]}\ndata: [DONE]\n"},
                        &relay);
  ASSERT_EQ(fed.error, "");
  // The six include the null, the missing, the text and the array usage: each is relayed though
  // none replaces the remembered object. The end marker sets done and adds no event.
  EXPECT_EQ(fed.events.size(), 6u);
  EXPECT_TRUE(relay.done);
  EXPECT_EQ(providers::stream_result(relay).dump(),
            R"({"model":"n","usage":{"prompt_tokens":5,"completion_tokens":9}})");
}

TEST(Relay, ARefusedEventEndsTheRelay) {
  providers::Relay relay("m");
  int sent = 0;
  // The sink accepts the first event (1 < 2) and refuses the second (2 < 2 is false), so the third
  // is never offered and the count stays at 2.
  const auto result = providers::relay_bytes(relay, "data: 1\ndata: 2\ndata: 3\n",
                                             [&](quorvane_lib::command::Answer) { return ++sent < 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), providers::receiver_closed_text);
  EXPECT_EQ(sent, 2);
}

}  // namespace
