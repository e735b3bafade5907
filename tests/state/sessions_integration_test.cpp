// Conversation rows and the usage log in a real state database.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "state/native.hpp"
#include "state/sessions.hpp"
#include "state/sql.hpp"
#include "state/usage.hpp"
#include "support/dispatch_harness.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
namespace state = quorvane_lib::state;

namespace {

using Rows = std::span<const std::string_view>;

// A part's rows as the listing's text has them, joined by commas.
std::string joined(Rows rows) {
  std::string text;
  for (const auto row : rows) text += (text.empty() ? "" : ",") + std::string(row);
  return text;
}

class Store : public ::testing::Test {
 protected:
  quorvane_test::TempDir dir;
  std::shared_ptr<state::Native> native = quorvane_test::fresh_native(dir / "data");

  void exec(const std::string& sql) { quorvane_test::exec_sql(*native, sql); }

  std::optional<std::string> stored(const std::string& id) {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT data FROM sessions WHERE id=?1");
    EXPECT_TRUE(stmt->bind(1, std::string_view(id)));
    if (!stmt->step().value()) return std::nullopt;
    return stmt->column_text(0);
  }

  std::int64_t count(const std::string& table) {
    auto db = native->db.lock();
    auto stmt = (**db).prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    const auto listed = state::sessions_list(*native);
    for (const auto& s : listed.value()) ids.push_back(s["id"].get<std::string>());
    return ids;
  }

  // A record whose compact text is exactly `bytes` long.
  static json sized(const std::string& id, std::size_t bytes) {
    json s = {{"id", id}, {"pad", ""}};
    const std::size_t frame = s.dump().size();
    s["pad"] = std::string(bytes - frame, 'p');
    return s;
  }
};

}  // namespace

TEST_F(Store, SaveRefusesRecordsWithoutATextId) {
  for (const json& bad : {json{{"id", 7}}, json{{"title", "t"}}, json::array({"id", "x"}), json("s"), json(nullptr),
                          json{{"id", nullptr}}}) {
    auto saved = state::session_save(*native, bad);
    ASSERT_FALSE(saved) << bad.dump();
    EXPECT_EQ(saved.error(), "Session id missing");
  }
  EXPECT_EQ(count("sessions"), 0);
  ASSERT_TRUE(state::session_save(*native, {{"id", ""}}));
  EXPECT_EQ(stored(""), "{\"id\":\"\"}");
}

TEST_F(Store, TheSizeLimitCountsBytesOfTheCompactText) {
  ASSERT_TRUE(state::session_save(*native, sized("big", 8'000'000), 1));
  EXPECT_EQ(stored("big")->size(), 8'000'000u);
  ASSERT_TRUE(state::session_save(*native, {{"id", "big"}, {"v", 1}}, 2));
  auto over = state::session_save(*native, sized("big", 8'000'001), 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Session exceeds 8 MB.");
  EXPECT_EQ(stored("big"), "{\"id\":\"big\",\"v\":1}");  // the earlier row is kept
  // Multi-byte characters count by their bytes.
  json wide = {{"id", "w"}, {"t", ""}};
  std::string text;
  for (int i = 0; i < 2'666'666; ++i) text += "\xe2\x82\xac";
  wide["t"] = text;
  EXPECT_EQ(state::session_save(*native, wide).error(), "Session exceeds 8 MB.");
}

TEST_F(Store, StoredTextIsCompactWithKeysSortedAtEveryDepth) {
  const json record = json::parse(R"({"title":"T","id":"a","messages":[{"role":"user","content":"hi \"x\"\n"}],
                                      "agents":{"z":1,"b":[true,null,1.5]}})");
  ASSERT_TRUE(state::session_save(*native, record));
  EXPECT_EQ(stored("a"), R"({"agents":{"b":[true,null,1.5],"z":1},"id":"a","messages":[{"content":"hi \"x\"\n",)"
                         R"("role":"user"}],"title":"T"})");
  EXPECT_EQ(state::sessions_list(*native).value(), json::array({record}));
}

TEST_F(Store, ListIsNewestSavedFirstAndAReSaveMovesToTheTop) {
  ASSERT_TRUE(state::session_save(*native, {{"id", "a"}}, 100));
  ASSERT_TRUE(state::session_save(*native, {{"id", "b"}}, 200));
  ASSERT_TRUE(state::session_save(*native, {{"id", "c"}}, 300));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_TRUE(state::session_save(*native, {{"id", "a"}, {"title", "again"}}, 400));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(count("sessions"), 3);
  EXPECT_EQ(state::sessions_list(*native).value()[0]["title"], "again");

  ASSERT_TRUE(state::session_delete(*native, "c"));
  ASSERT_TRUE(state::session_delete(*native, "never-stored"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Store, OnlyTheNewest200AreListed) {
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(state::session_save(*native, {{"id", std::to_string(i)}}, 1000 + i));
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "200");
  EXPECT_EQ(ids.back(), "1");
  EXPECT_EQ(count("sessions"), 201);
}

TEST_F(Store, OneUnreadableRowFailsTheWholeList) {
  EXPECT_EQ(state::sessions_list(*native).value(), json::array());
  ASSERT_TRUE(state::session_save(*native, {{"id", "good"}}, 1));
  exec("INSERT INTO sessions(id,updated,data) VALUES('bad',2,'{\"id\":\"bad\",')");
  auto listed = state::sessions_list(*native);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("parse error at line 1, column 13")) << listed.error();
  exec("UPDATE sessions SET data=X'7B7D' WHERE id='bad'");
  EXPECT_FALSE(state::sessions_list(*native));
}

TEST_F(Store, UsageRowsAreConvertedStrictly) {
  EXPECT_EQ(state::usage_list(*native).value(), json::array());
  exec("INSERT INTO usage(time,provider,model,input,output,cost,latency,failed) "
       "VALUES(20,'nvidia','m1',3,4,0,50,2), (10,'openrouter','m2',0,0,0.5,7,0)");
  auto listed = state::usage_list(*native);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), "[{\"cost\":0.0,\"failed\":true,\"input\":3,\"latency\":50,\"model\":\"m1\",\"output\":4,"
                            "\"provider\":\"nvidia\",\"time\":20},"
                            "{\"cost\":0.5,\"failed\":false,\"input\":0,\"latency\":7,\"model\":\"m2\",\"output\":0,"
                            "\"provider\":\"openrouter\",\"time\":10}]");

  struct Case {
    std::string set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"input=NULL", "Invalid column type Null at index: 3, name: input"},
      {"time=-1", "Integral value out of range at index: 0, name: time"},
      {"latency=1.5", "Invalid column type Real at index: 6, name: latency"},
      {"failed=0.5", "Invalid column type Real at index: 7, name: failed"},
      {"provider=X'00'", "Invalid column type Blob at index: 1, name: provider"},
      {"cost=NULL", "Invalid column type Null at index: 5, name: cost"},
  };
  for (const auto& c : cases) {
    exec("UPDATE usage SET " + c.set + " WHERE time=10 OR time=-1");
    auto failed = state::usage_list(*native);
    ASSERT_FALSE(failed) << c.set;
    EXPECT_EQ(failed.error(), c.error);
    exec("DELETE FROM usage WHERE model='m2'");
    exec("INSERT INTO usage(time,provider,model,input,output,cost,latency,failed) VALUES(10,'openrouter','m2',0,0,"
         "0.5,7,0)");
  }
}

TEST_F(Store, CommandsThroughTheDispatcher) {
  quorvane_test::DispatchHarness h(native);
  EXPECT_EQ(h.call("session_save", {{"session", nullptr}}).error(), "Session id missing");
  EXPECT_TRUE(h.call("session_save", {{"session", {{"title", "x"}, {"id", "s1"}}}}).value().is_null());
  EXPECT_EQ(h.call("sessions_list").value(), json::parse(R"([{"id":"s1","title":"x"}])"));
  EXPECT_EQ(h.call("session_delete", {{"id", 1}}).error(),
            "invalid args `id` for command `session_delete`: invalid type: integer `1`, expected a string");
  EXPECT_TRUE(h.call("session_delete", {{"id", "s1"}}).value().is_null());
  EXPECT_EQ(h.call("sessions_list").value(), json::array());
  EXPECT_EQ(h.call("usage_list").value(), json::array());
}

TEST_F(Store, TheListingStopsAt64MBOfStoredTextButAlwaysHasTheNewest) {
  quorvane_test::DispatchHarness h(native);
  const auto ids_listed = [&] {
    std::vector<std::string> ids;
    auto listed = h.call("sessions_list");
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& s : listed.value_or(json::array())) ids.push_back(s["id"].get<std::string>());
    return ids;
  };
  // Eight records at the size limit fill the bound exactly; the older tiny
  // one no longer fits, and stays stored.
  ASSERT_TRUE(state::session_save(*native, {{"id", "tiny"}}, 1));
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(state::session_save(*native, sized("big" + std::to_string(i), 8'000'000), 10 + i));
  EXPECT_EQ(ids_listed(), (std::vector<std::string>{"big7", "big6", "big5", "big4", "big3", "big2", "big1", "big0"}));
  EXPECT_EQ(count("sessions"), 9);

  // A newest row beyond the bound by itself (written by another program) is
  // still answered, alone.
  {
    const std::string text = sized("huge", 64'000'001).dump();
    auto db = native->db.lock();
    auto stmt = (**db).prepare(state::sql::save_session);
    ASSERT_TRUE(stmt->bind(1, std::string_view("huge")));
    ASSERT_TRUE(stmt->bind(2, std::int64_t{100}));
    ASSERT_TRUE(stmt->bind(3, std::string_view(text)));
    ASSERT_TRUE(stmt->run());
  }
  EXPECT_EQ(ids_listed(), (std::vector<std::string>{"huge"}));
}

TEST_F(Store, TheListingGoesOutAsTheStoredTextsInAsciiAndStillFailsOnAnUnreadableRow) {
  quorvane_test::DispatchHarness h(native);
  // Letters past ASCII in every UTF-8 length, escapes and a control
  // character: the page must read back exactly what was saved.
  const json one = {{"id", "one"}, {"text", "caf\u00e9 \u20ac \U0001F600 \"q\" \\ \n\t\x01 end"}, {"n", {1, 2.5, -3}}};
  const json two = {{"id", "two"}, {"nested", {{"z", nullptr}, {"a", {true, false}}}}};
  ASSERT_TRUE(state::session_save(*native, one, 1));
  ASSERT_TRUE(state::session_save(*native, two, 2));
  // Answered on the calling thread: the queue holds the text as it will go.
  h.send("sessions_list");
  const auto wire = h.outbox.drain();
  ASSERT_EQ(wire.size(), 1u);
  for (const unsigned char c : wire[0]) ASSERT_LT(c, 0x80) << wire[0];
  const auto listed = json::parse(wire[0]);
  ASSERT_EQ(listed["ok"], true) << wire[0];
  EXPECT_EQ(listed["value"], state::sessions_list(*native).value());
  EXPECT_EQ(listed["value"], json::array({two, one}));

  // What the reader forgives and the page would not parse goes out rewritten.
  exec("INSERT INTO sessions(id,updated,data) VALUES('bom',3,CAST(x'efbbbf7b226964223a22626f6d227d' AS TEXT))");
  exec("INSERT INTO sessions(id,updated,data) VALUES('nul',4,CAST(x'7b226964223a226e756c227d006a756e6b' AS TEXT))");
  h.send("sessions_list");
  const auto rewritten = h.outbox.drain();
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_EQ(rewritten[0].find('\0'), std::string::npos);
  EXPECT_EQ(json::parse(rewritten[0])["value"], json::array({{{"id", "nul"}}, {{"id", "bom"}}, two, one}));

  exec("INSERT INTO sessions(id,updated,data) VALUES('bad',5,'{\"id\":\"bad\",')");
  const auto failed = h.call("sessions_list");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("parse error at line 1, column 13")) << failed.error();
}

TEST_F(Store, ALongListingGoesInPartsThatMakeUpTheWhole) {
  // 24 rows of 600 KB: a first part of a megabyte and more (two rows), each
  // next one at least half as large again (three rows, four, six), up to
  // 4 MiB and more (seven rows), and the rows after them as a last part; the
  // answer is the empty array.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), i));
  const auto whole = state::sessions_list_text(*native);
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> parts;
  std::vector<std::vector<std::string>> ids;  // of each part's rows, read one by one
  const auto rest = state::sessions_list_text(*native, [&](Rows rows) {
    parts.push_back(joined(rows));
    auto& these = ids.emplace_back();
    for (const auto row : rows) these.push_back(json::parse(row)["id"]);
  });
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "[]");
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"s23", "s22"},
                                                        {"s21", "s20", "s19"},
                                                        {"s18", "s17", "s16", "s15"},
                                                        {"s14", "s13", "s12", "s11", "s10", "s9"},
                                                        {"s8", "s7", "s6", "s5", "s4", "s3", "s2"},
                                                        {"s1", "s0"}}));
  std::vector<std::size_t> least{state::first_list_part_bytes};
  while (least.size() + 1 < parts.size()) least.push_back(state::next_list_part_bytes(least.back()));
  for (std::size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(parts[i].size(), least[i]) << i;
    EXPECT_LT(parts[i].size(), least[i] + 600'001) << i;
  }
  EXPECT_EQ(least.back(), state::list_part_bytes) << "the parts grow up to their bound";
  std::string joined = "[";
  for (const auto& part : parts) joined += (joined.size() > 1 ? "," : "") + part;
  EXPECT_EQ(joined + "]", std::string(whole->begin(), whole->end()));

  // Through the dispatcher: the parts go ahead of the answer, which the
  // page puts together into the whole listing.
  quorvane_test::DispatchHarness h(native);
  const auto listed = h.call("sessions_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, state::sessions_list(*native).value());
  std::vector<std::string> order;
  for (const auto& m : h.messages()) order.push_back(m["kind"]);
  EXPECT_EQ(order, (std::vector<std::string>{"part", "part", "part", "part", "part", "part", "answer"}));

  // Each part leaves the moment it is made: the command flushes the queue
  // after it (the shell's flush delivers there and then), and the answer
  // counts them.
  std::vector<std::vector<std::string>> flushes;
  h.outbox.set_flush([&] { flushes.push_back(h.outbox.drain()); });
  h.send("sessions_list");
  ASSERT_EQ(flushes.size(), 6u);
  for (const auto& batch : flushes) {
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(json::parse(batch[0])["kind"], "part");
  }
  const auto answer = h.outbox.drain();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(json::parse(answer[0])["parts"], 6);
  h.outbox.set_flush({});

  // The parts held every row: no last one goes after them.
  exec("DELETE FROM sessions WHERE id IN ('s0','s1')");
  std::size_t handed = 0;
  const auto none_left = state::sessions_list_text(*native, [&](Rows) { ++handed; });
  ASSERT_TRUE(none_left);
  EXPECT_EQ(handed, 5u);
  EXPECT_EQ(std::string(none_left->begin(), none_left->end()), "[]");
}

// The rows are read on a thread of their own while the parts go out; the
// parts are handed on by the thread that called (the shell's, which alone
// may send to the page), in order, and a handler slower than the reading
// still gets each part's rows as they were read: the text under a part is
// not changed (nor freed: the sender keeps it once the reading ends) until
// the part has been handed on.
TEST_F(Store, PartsGoOutFromTheCallingThreadWholeWhenThePageIsSlow) {
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), i));
  const auto whole = state::sessions_list_text(*native);
  ASSERT_TRUE(whole) << whole.error();
  const auto caller = std::this_thread::get_id();

  std::vector<std::string> parts;
  bool elsewhere = false;
  const auto rest = state::sessions_list_text(*native, [&](Rows rows) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    // Slow enough for the reading to finish meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    parts.push_back(joined(rows));
  });
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(parts.size(), 6u);
  std::string joined = "[";
  for (const auto& part : parts) joined += (joined.size() > 1 ? "," : "") + part;
  EXPECT_TRUE(joined + "]" == std::string(whole->begin(), whole->end())) << joined.size() << " bytes";

  // Through the dispatcher, with a page as slow: the answer put together
  // from its parts is the whole listing, the parts sent from the calling
  // thread.
  quorvane_test::DispatchHarness h(native);
  std::vector<std::string> sent;
  h.outbox.set_flush([&] {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    for (auto& text : h.outbox.drain()) sent.push_back(std::move(text));
  });
  h.send("sessions_list");
  h.outbox.set_flush({});
  EXPECT_FALSE(elsewhere);
  for (auto& text : h.outbox.drain()) sent.push_back(std::move(text));
  ASSERT_EQ(sent.size(), 7u);
  json items = json::array();
  for (const auto& text : sent) {
    json message = json::parse(text);
    for (auto& item : message["value"]) items.push_back(std::move(item));
  }
  EXPECT_EQ(json::parse(sent.back())["parts"], 6);
  EXPECT_TRUE(items == state::sessions_list(*native).value()) << items.size() << " items";
}

// A row written anew can come back far longer than it was stored (a
// byte-order mark in front, numbers that come back longer), past the bound
// of the whole listing: it still goes whole, as the last part, and the part
// before it is not changed while it goes out.
TEST_F(Store, ARowWrittenAnewPastTheListingsBoundGoesWholeAfterThePartBeforeIt) {
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), 10 + i));
  exec("INSERT INTO sessions(id,updated,data) VALUES('bom',5,CAST(x'efbbbf' AS TEXT) || '[' || "
       "replace(hex(zeroblob(5000000)),'00','1e9,') || '1]')");
  const auto started = std::chrono::steady_clock::now();
  const auto whole = state::sessions_list_text(*native);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GT(whole->size(), state::sessions_list_bytes);
  // Slower than the whole reading, so the row is read and written anew
  // while the part is still going.
  const auto reading = std::chrono::steady_clock::now() - started;
  std::vector<std::string> parts;
  const auto rest = state::sessions_list_text(*native, [&](Rows rows) {
    if (parts.empty()) std::this_thread::sleep_for(2 * reading + std::chrono::milliseconds(100));
    parts.push_back(joined(rows));
  });
  ASSERT_TRUE(rest) << rest.error();
  // The first part, then the long row, written anew in the moved text.
  ASSERT_EQ(parts.size(), 2u);
  std::string joined = "[" + parts[0] + "," + parts[1] + "]";
  EXPECT_TRUE(joined == std::string(whole->begin(), whole->end())) << joined.size() << " bytes";
}

// The open files of this process.
std::size_t open_files() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The parts go each in a file of its own. A page replaced while the listing
// goes loses the parts still queued for it and those made after, as it loses
// its answers, and their files are closed with them; the next page's listing
// comes whole.
TEST_F(Store, PartsForAReplacedPageAreDroppedWithTheirFiles) {
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), i));
  quorvane_test::DispatchHarness h(native);
  h.page("first");
  std::vector<json> dropped;
  h.outbox.set_dropped([&](const nlohmann::ordered_json& m) { dropped.push_back(m); });
  std::size_t flushes = 0;
  std::vector<std::string> delivered;
  // The second part is queued when the page goes: it is never delivered.
  h.outbox.set_flush([&] {
    if (++flushes == 2) h.outbox.page_loaded();
    for (auto& text : h.outbox.drain()) delivered.push_back(std::move(text));
  });
  const std::size_t before = open_files();
  h.send("sessions_list");
  h.outbox.set_flush({});
  EXPECT_TRUE(h.outbox.drain().empty()) << "the answer went with its page";
  EXPECT_EQ(open_files(), before) << "every part's file was closed";
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::parse(delivered[0])["kind"], "part");
  // Each dropped part read back whole from its file, the answer after them.
  ASSERT_EQ(dropped.size(), 6u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i + 1 < dropped.size(); ++i) {
    EXPECT_EQ(dropped[i]["kind"], "part");
    EXPECT_EQ(dropped[i]["generation"], "first");
    for (const auto& row : dropped[i]["value"]) ids.push_back(row["id"]);
  }
  EXPECT_EQ(ids.front(), "s21");
  EXPECT_EQ(ids.back(), "s0");
  EXPECT_EQ(ids.size(), 22u);
  EXPECT_EQ(dropped.back()["kind"], "answer");

  h.page("second");
  const auto listed = h.call("sessions_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, state::sessions_list(*native).value());
  EXPECT_EQ(open_files(), before);
}

// A part that cannot be handed on ends the listing: no part goes after it,
// the failure reaches the caller, and the store serves the next listing.
TEST_F(Store, APartThatFailsToGoEndsTheListing) {
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), i));
  int calls = 0;
  EXPECT_THROW(state::sessions_list_text(*native,
                                         [&](Rows) {
                                           ++calls;
                                           throw std::runtime_error("the page is gone");
                                         }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  int handed = 0;
  const auto again = state::sessions_list_text(*native, [&](Rows) { ++handed; });
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(handed, 6);
}

TEST_F(Store, AnUnreadableRowAfterAPartStillFailsTheWholeListing) {
  quorvane_test::DispatchHarness h(native);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), 10 + i));
  exec("INSERT INTO sessions(id,updated,data) VALUES('bad',5,'{\"id\":\"bad\",')");
  std::size_t handed = 0;
  const auto listed = state::sessions_list_text(*native, [&](Rows) { ++handed; });
  ASSERT_FALSE(listed);
  EXPECT_EQ(handed, 1u) << "the newer rows went out before the bad one was read";
  EXPECT_TRUE(listed.error().starts_with("parse error at line 1, column 13")) << listed.error();
  // The page is told the listing failed, so it drops the part it holds.
  const auto failed = h.call("sessions_list");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), listed.error());
  // An unreadable row among those of the first part: no part goes out.
  exec("INSERT INTO sessions(id,updated,data) VALUES('newest',99,'[1,')");
  handed = 0;
  ASSERT_FALSE(state::sessions_list_text(*native, [&](Rows) { ++handed; }));
  EXPECT_EQ(handed, 0u);
}

TEST_F(Store, AnUnreadableRowIsReportedBeforeAnOlderRowThatIsNotText) {
  quorvane_test::DispatchHarness h(native);
  exec("INSERT INTO sessions(id,updated,data) VALUES('blob',4,x'7b7d')");
  exec("INSERT INTO sessions(id,updated,data) VALUES('bad',5,'{\"id\":\"bad\",')");
  // Alone, and behind megabytes of sound rows of which a part goes out
  // before the walk meets the row that is not text.
  for (const int rows : {0, 4}) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(state::session_save(*native, sized("s" + std::to_string(i), 600'000), 10 + i));
    }
    const auto listed = h.call("sessions_list");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("parse error at line 1, column 13")) << rows << ": " << listed.error();
  }
}

TEST_F(Store, OfSeveralUnreadableRowsTheListingReportsTheNewest) {
  quorvane_test::DispatchHarness h(native);
  // Megabytes of rows, so parts go out before the older unreadable row.
  const std::string filler(100'000, 'x');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(state::session_save(*native, {{"id", "s" + std::to_string(i)}, {"text", filler}}, 10 + i));
  }
  exec("INSERT INTO sessions(id,updated,data) VALUES('older',20,'{\"id\":\"older\",')");
  const auto older = h.call("sessions_list");
  ASSERT_FALSE(older);
  exec("INSERT INTO sessions(id,updated,data) VALUES('newer',60,'[1,')");
  const auto newer = h.call("sessions_list");
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error(), older.error());
  // A row to be written anew that cannot be read, older than the newest
  // unreadable one: the newest's error still.
  exec("INSERT INTO sessions(id,updated,data) VALUES('bom',55,CAST(x'efbbbf7b7d7d' AS TEXT))");
  const auto with_bom = h.call("sessions_list");
  ASSERT_FALSE(with_bom);
  EXPECT_EQ(with_bom.error(), newer.error());
}

namespace {

json deep_array(std::size_t depth) {
  json value = json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

}  // namespace

TEST_F(Store, ADeepRecordIsRefusedAtSaveAndADeepRowNeverEndsTheProcess) {
  quorvane_test::DispatchHarness harness(native);
  json record = {{"id", "deep"}};
  record["messages"] = deep_array(80'000);
  const auto saved = harness.call("session_save", {{"session", std::move(record)}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "invalid args `session` for command `session_save`: nested deeper than 512 levels");
  EXPECT_EQ(count("sessions"), 0);

  // Rows written by an earlier build, or by hand: the list fails with a
  // clear text and the next call still runs.
  exec("INSERT INTO sessions(id,updated,data) VALUES('deep',1,'{\"id\":\"deep\",\"m\":" + std::string(80'000, '[') +
       std::string(80'000, ']') + "}')");
  auto listed = harness.call("sessions_list");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "stored JSON nested deeper than 512 levels");

  exec("DELETE FROM sessions");
  exec("INSERT INTO sessions(id,updated,data) VALUES('blob',1,x'7b7d')");
  listed = harness.call("sessions_list");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "a stored conversation is not text");

  exec("DELETE FROM sessions");
  ASSERT_TRUE(harness.call("session_save", {{"session", {{"id", "ok"}, {"m", deep_array(400)}}}}));
  listed = harness.call("sessions_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}
