// The outbox across page loads: what a replaced page sent is never delivered.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command/outbox.hpp"
#include "platform/sealed_file.hpp"

using quorvane_lib::command::append_ascii_json;
using quorvane_lib::command::Channel;
using quorvane_lib::command::Outbox;
using quorvane_lib::command::WrittenJson;

namespace {

// Items for a part: the views stay valid for the full expression they are
// made in.
std::vector<std::string_view> items(std::initializer_list<std::string_view> texts) { return texts; }

std::vector<std::string> kinds(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    const auto m = nlohmann::ordered_json::parse(text);
    out.push_back(m.value("kind", "") + ":" + m.value("generation", std::string("-")));
  }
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

TEST(Outbox, TextsLeaveAsAsciiAndPrewrittenValuesAsTheyAre) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {R"({"a":"plain text, long enough to pass the eight-byte runs"})",
       R"({"a":"plain text, long enough to pass the eight-byte runs"})"},
      {"\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\"\xe2\x82\xac\"", R"("\u20ac")"},
      {"\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
      // Ill-formed: a lone continuation byte, a cut sequence, an overlong form.
      {"\"a\x80z\"", R"("a\ufffdz")"},
      {"\"\xe2\x82\"", R"("\ufffd\ufffd")"},
      {"\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_ascii_json(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }

  Outbox outbox;
  ASSERT_TRUE(outbox.admit("g"));
  outbox.answer("g", 4, WrittenJson("[{\"b\":1,\"a\":\"\xc3\xa9\"}]"));
  outbox.answer("g", 5, nlohmann::ordered_json("\xc3\xa9"));
  const auto texts = outbox.drain();
  ASSERT_EQ(texts.size(), 2u);
  // The written text keeps its own member order and spacing.
  EXPECT_EQ(texts[0], R"({"kind":"answer","id":4,"ok":true,"value":[{"b":1,"a":"\u00e9"}],"generation":"g"})");
  EXPECT_EQ(texts[1], R"({"kind":"answer","id":5,"ok":true,"value":"\u00e9","generation":"g"})");

  // Channel messages alike: a relayed event's text as it came, between the
  // same keys as a value's.
  Channel relayed(outbox, "g", 3);
  EXPECT_TRUE(relayed.send(WrittenJson("{ \"z\" : [1, 2.50], \"t\":\"\xe2\x82\xac\" }")));
  EXPECT_TRUE(relayed.send(nlohmann::ordered_json{{"done", true}}));
  Channel unnamed(outbox, "", 4);
  EXPECT_TRUE(unnamed.send(WrittenJson("7")));
  EXPECT_EQ(outbox.drain(),
            (std::vector<std::string>{
                R"({"kind":"channel","channel":3,"index":0,"data":{ "z" : [1, 2.50], "t":"\u20ac" },"generation":"g"})",
                R"({"kind":"channel","channel":3,"index":1,"data":{"done":true},"generation":"g"})",
                R"({"kind":"channel","channel":4,"index":0,"data":7})",
            }));

  // A page load's name is written as JSON whatever it holds, on the
  // hand-written road as on the general writer's.
  const std::string odd = "g\"\\\x01\xc3\xa9";
  ASSERT_TRUE(outbox.admit(odd));
  Channel named(outbox, odd, 5);
  EXPECT_TRUE(named.send(WrittenJson("1")));
  EXPECT_TRUE(named.send(nlohmann::ordered_json(2)));
  outbox.answer(odd, 9, WrittenJson("3"));
  const auto odd_texts = outbox.drain();
  ASSERT_EQ(odd_texts.size(), 3u);
  for (const auto& text : odd_texts) {
    EXPECT_EQ(nlohmann::ordered_json::parse(text).value("generation", ""), odd) << text;
    EXPECT_NE(text.find(R"("generation":"g\"\\\u0001\u00e9")"), std::string::npos) << text;
  }

  // A written answer of a replaced page is dropped like any other.
  std::vector<nlohmann::ordered_json> dropped;
  outbox.set_dropped([&](const nlohmann::ordered_json& m) { dropped.push_back(m); });
  outbox.page_loaded();
  outbox.answer("g", 6, WrittenJson("[1]"));
  EXPECT_FALSE(relayed.send(WrittenJson("{}")));
  EXPECT_TRUE(outbox.drain().empty());
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["value"], nlohmann::ordered_json::array({1}));
}

TEST(Outbox, ConsecutiveWrittenMessagesOfAChannelGoAsOneRun) {
  Outbox outbox;
  std::vector<nlohmann::ordered_json> dropped;
  outbox.set_dropped([&](const nlohmann::ordered_json& m) { dropped.push_back(m); });
  ASSERT_TRUE(outbox.admit("g"));
  Channel one(outbox, "g", 1);
  Channel two(outbox, "g", 2);
  Channel unnamed(outbox, "", 3);
  // Three written events of one channel, an event of another in between
  // the next two, a value (not written text), then two of a channel of no
  // page.
  EXPECT_TRUE(one.send(WrittenJson("{\"t\":\"caf\xc3\xa9\"}")));
  EXPECT_TRUE(one.send(WrittenJson("[1, 2]")));
  EXPECT_TRUE(one.send(WrittenJson("3")));
  EXPECT_TRUE(two.send(WrittenJson("4")));
  EXPECT_TRUE(one.send(WrittenJson("5")));
  EXPECT_TRUE(one.send(nlohmann::ordered_json(6)));
  EXPECT_TRUE(one.send(WrittenJson("7")));
  EXPECT_TRUE(unnamed.send(WrittenJson("8")));
  EXPECT_TRUE(unnamed.send(WrittenJson("9")));
  outbox.answer("g", 1, nlohmann::ordered_json(10));
  EXPECT_EQ(outbox.drain(),
            (std::vector<std::string>{
                R"({"kind":"channel_run","channel":1,"index":0,"data":[{"t":"caf\u00e9"},[1, 2],3],"generation":"g"})",
                R"({"kind":"channel","channel":2,"index":0,"data":4,"generation":"g"})",
                R"({"kind":"channel","channel":1,"index":3,"data":5,"generation":"g"})",
                R"({"kind":"channel","channel":1,"index":4,"data":6,"generation":"g"})",
                R"({"kind":"channel","channel":1,"index":5,"data":7,"generation":"g"})",
                R"({"kind":"channel_run","channel":3,"index":0,"data":[8,9]})",
                R"({"kind":"answer","id":1,"ok":true,"value":10,"generation":"g"})",
            }));

  // A run is of one page load: a new load between two events ends it, and
  // the old load's events are dropped one by one, the new one's kept.
  EXPECT_TRUE(one.send(WrittenJson("11")));
  EXPECT_TRUE(unnamed.send(WrittenJson("12")));
  EXPECT_TRUE(one.send(WrittenJson("13")));
  ASSERT_TRUE(outbox.admit("h"));
  Channel fresh(outbox, "h", 1);
  EXPECT_TRUE(fresh.send(WrittenJson("1")));
  EXPECT_TRUE(fresh.send(WrittenJson("2")));
  EXPECT_EQ(outbox.drain(), (std::vector<std::string>{
                                R"({"kind":"channel","channel":3,"index":2,"data":12})",
                                R"({"kind":"channel_run","channel":1,"index":0,"data":[1,2],"generation":"h"})",
                            }));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["data"], 11);
  EXPECT_EQ(dropped[1]["data"], 13);
}

// A worker streams into the outbox while it is drained again and again, as
// the main thread does during a model's stream: every event arrives once,
// in order, as written, whichever drain took it and whatever room held it.
TEST(Outbox, EventsPushedWhileItIsDrainedArriveOnceInOrder) {
  Outbox outbox;
  ASSERT_TRUE(outbox.admit("g"));
  Channel channel(outbox, "g", 1);
  constexpr int events = 20'000;
  const auto pad = [](int n) { return std::string(static_cast<std::size_t>(n % 97), 'x'); };
  std::jthread worker([&] {
    for (int i = 0; i < events; ++i) {
      // Lengths vary, so the texts land at every place in the room.
      EXPECT_TRUE(channel.send(WrittenJson("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad(i) + "\"}")));
      if (i % 1000 == 0) outbox.event("tick", i);
    }
  });
  int next = 0;
  int ticks = 0;
  bool sound = true;
  const auto take = [&] {
    for (const auto& text : outbox.drain()) {
      const auto m = nlohmann::ordered_json::parse(text);
      if (m["kind"] == "event") {
        ++ticks;
        continue;
      }
      const auto data = m["kind"] == "channel_run" ? m["data"] : nlohmann::ordered_json::array({m["data"]});
      sound = sound && m["index"] == next && m["generation"] == "g";
      for (const auto& one : data) {
        sound = sound && one["n"] == next && one["pad"] == pad(next);
        ++next;
      }
    }
  };
  while (sound && next < events / 2) take();
  worker.join();
  take();
  EXPECT_TRUE(sound) << "an event arrived out of order or changed, near " << next;
  EXPECT_EQ(next, events);
  EXPECT_EQ(ticks, events / 1000);
  EXPECT_TRUE(outbox.drain().empty());
}

TEST(Outbox, PartsOfAnAnswerGoOutAheadOfItAndGoWithTheirPage) {
  Outbox outbox;
  std::vector<std::string> flushed;
  // The shell's flush drains at once; the parts are in the queue by then.
  outbox.set_flush([&] {
    for (auto& text : outbox.drain()) flushed.push_back(std::move(text));
  });
  ASSERT_TRUE(outbox.admit("g"));
  outbox.answer_part("g", 7, items({"{\"a\":\"\xc3\xa9\"}", "2"}));
  outbox.flush();
  outbox.answer_part("g", 7, items({"3"}));
  outbox.answer("g", 7, WrittenJson("[4]"));
  outbox.flush();
  EXPECT_EQ(flushed, (std::vector<std::string>{
                         R"({"kind":"part","id":7,"value":[{"a":"\u00e9"},2],"generation":"g"})",
                         R"({"kind":"part","id":7,"value":[3],"generation":"g"})",
                         R"({"kind":"answer","id":7,"ok":true,"value":[4],"parts":2,"generation":"g"})",
                     }));
  // The count is the call's own: a value of another form counts its parts
  // too, a failure and a later call none.
  outbox.answer_part("g", 8, items({"1"}));
  outbox.answer("g", 8, nlohmann::ordered_json::array({2}));
  outbox.answer_part("g", 9, items({"1"}));
  outbox.answer("g", 9, std::unexpected(std::string("no")));
  outbox.answer("g", 7, WrittenJson("[5]"));
  flushed.clear();
  outbox.flush();
  ASSERT_EQ(flushed.size(), 5u);
  EXPECT_EQ(flushed[1], R"({"kind":"answer","id":8,"ok":true,"value":[2],"parts":1,"generation":"g"})");
  EXPECT_EQ(flushed[3], R"({"kind":"answer","id":9,"ok":false,"error":"no","generation":"g"})");
  EXPECT_EQ(flushed[4], R"({"kind":"answer","id":7,"ok":true,"value":[5],"generation":"g"})");

  // Parts of a replaced page are dropped like its answers; without a flush
  // set, flushing does nothing and the queue waits for its drain.
  Outbox quiet;
  ASSERT_TRUE(quiet.admit("g"));
  quiet.answer_part("g", 1, items({"1"}));
  quiet.flush();
  quiet.page_loaded();
  quiet.answer_part("g", 1, items({"2"}));
  EXPECT_TRUE(quiet.drain().empty());
}

// A part goes written straight into a sealed file that holds the batch of
// it alone, as the page helper reads a large batch: its rows in ASCII as
// `append_ascii_json` writes them, though they are written a run at a time.
// Letters of every UTF-8 length and ill-formed bytes lie across the runs'
// ends, which fall at every offset of a letter.
TEST(Outbox, APartIsASealedFileOfItsOwnBatchWrittenAsTheWholeWouldBe) {
  static constexpr std::string_view letters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80\x80\x80\x80\x80",
                                                 "\xe2\x82"};
  std::string row = "\"";
  for (std::size_t i = 0; row.size() < 3'000'000; ++i) {
    row += std::string(i % 7, 'a');
    row += letters[i % 5];
  }
  row += '"';
  std::string expected = R"({"kind":"part","id":3,"value":[1,)";
  append_ascii_json(expected, row);
  expected += R"(],"generation":"g"})";

  Outbox outbox;
  ASSERT_TRUE(outbox.admit("g"));
  outbox.answer_part("g", 3, items({"1", row}));
  auto sent = outbox.drain_outgoing();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].in_file());
  EXPECT_EQ(sent[0].size(), expected.size());
  const int fd = sent[0].release_file();
  const auto mapped = quorvane_lib::platform::sealed_file::map(fd);
  close(fd);
  ASSERT_TRUE(mapped) << "the file is sealed";
  EXPECT_TRUE(mapped->text() == "[" + expected + std::string("]\0", 2)) << mapped->text().size() << " bytes";

  // The texts the tests and the script call read are the message's own.
  outbox.answer_part("g", 3, items({"1", row}));
  EXPECT_TRUE(outbox.drain() == std::vector<std::string>{expected});
}

}  // namespace
