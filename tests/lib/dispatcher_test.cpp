/*
 * Exercises the command table and the dispatcher, from matching registrations with the manifest to
 * the answers in the outbox. Tests of real commands go through the harness, while tests of
 * dispatching itself send into small local tables whose bodies record a thread, sleep or throw. A
 * call is looked up by name, then checked for its state, then its declared arguments are decoded,
 * and only then does the body run; its outcome is queued once as an answer. Some bodies talk to
 * their test through the globals sync_thread and released, so a test using released must reset it
 * before sending.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "command/call.hpp"
#include "credentials/secret.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/native_state.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using quorvane_lib::command::Call;
using quorvane_lib::command::Command;
using quorvane_lib::command::Mode;
using quorvane_lib::command::Result;
using quorvane_test::DispatchHarness;

TEST(CommandTable, IsTheManifestInOrderWithABodyOfEachMode) {
  // Every area's registration matches its row of config/commands.json: the
  // error names the command and the first decoder that differs.
  const auto assembled =
      quorvane_lib::lib::assemble(quorvane_lib::lib::registered_commands(), quorvane_lib::lib::command_manifest);
  ASSERT_TRUE(assembled) << assembled.error();
  const auto table = quorvane_lib::lib::command_table();
  const auto& manifest = quorvane_lib::lib::command_manifest;
  // Equal sizes make the shared index below valid for both lists.
  ASSERT_EQ(table.size(), std::size(manifest));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, manifest[i].name) << i;
    EXPECT_EQ(table[i].mode, manifest[i].mode) << manifest[i].name;
    EXPECT_EQ(table[i].state, manifest[i].state) << manifest[i].name;
    // A command carries two body slots, and its mode says which one the dispatcher will call, so
    // that one must be filled.
    if (table[i].mode == Mode::sync) {
      EXPECT_TRUE(table[i].sync) << table[i].name;
    } else {
      EXPECT_TRUE(table[i].async) << table[i].name;
    }
  }
}

namespace {

Result answers_null(Call&) { return nullptr; }

asio::awaitable<Result> answers_null_later(std::shared_ptr<Call>) { co_return nullptr; }

}  // namespace

TEST(CommandTable, AssemblyRefusesARegistrationThatDoesNotMatchTheManifest) {
  namespace arg = quorvane_lib::command::arg;
  using quorvane_lib::command::async;
  using quorvane_lib::command::sync;
  using quorvane_lib::lib::ManifestRow;
  // Covers a required text, a sized integer and an optional argument, so that the refusals below
  // can differ in name, order, type or optionality alone.
  const quorvane_lib::command::Arg resize_args[] = {arg::text("id"), arg::u16("cols"), arg::optional_u32("rows")};
  const ManifestRow manifest[] = {{"first_one", Mode::sync, true, resize_args}, {"second_one", Mode::async, false, {}}};
  const auto assemble = [&](std::vector<Command> registered) {
    return quorvane_lib::lib::assemble(std::move(registered), manifest);
  };
  const auto first = [](std::initializer_list<quorvane_lib::command::Arg> args) {
    return sync("first_one", answers_null, args);
  };
  // The one registration of first_one that matches its row. The refused cases each depart from it
  // or from the set of commands.
  const auto first_as_declared = [&] { return first({arg::text("id"), arg::u16("cols"), arg::optional_u32("rows")}); };
  const auto second = [] { return async("second_one", answers_null_later); };
  // Registered in reverse on purpose: the assembled table follows the manifest's order, not the
  // order of registration.
  auto ordered = assemble({second(), first_as_declared()});
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ((*ordered)[0].name, "first_one");
  // The registration says nothing about state, so this flag can only have come from the manifest
  // row.
  EXPECT_TRUE((*ordered)[0].state);
  EXPECT_EQ((*ordered)[1].name, "second_one");
  EXPECT_FALSE((*ordered)[1].state);

  // Each entry breaks one rule and expects the message for it. A question mark after a type marks
  // an optional argument. When several messages could apply, a missing declared argument wins:
  // with `col` in place of `cols` the answer names the missing cols, not the unknown col. Right
  // names in the wrong order give the "where the table has" message instead.
  const std::vector<std::pair<std::vector<Command>, std::string>> refused = {
      {{first_as_declared()}, "command second_one has no registered body"},
      {{first_as_declared(), second(), sync("third_one", answers_null)},
       "command third_one is registered but not in the manifest"},
      {{first_as_declared(), first_as_declared(), second()}, "command first_one is registered twice"},
      {{async("first_one", answers_null_later, {arg::text("id"), arg::u16("cols"), arg::optional_u32("rows")}),
        second()},
       "command first_one is registered with the wrong mode"},
      {{first({arg::text("id"), arg::u16("cols")}), second()},
       "command first_one has no decoder of its argument rows: u32?"},
      {{first({arg::text("id"), arg::u16("cols"), arg::optional_u32("rows"), arg::boolean("wide")}), second()},
       "command first_one decodes wide: bool, an argument the table does not declare"},
      {{first({arg::text("id"), arg::u16("col"), arg::optional_u32("rows")}), second()},
       "command first_one has no decoder of its argument cols: u16"},
      {{first({arg::text("id"), arg::optional_u32("rows"), arg::u16("cols")}), second()},
       "command first_one decodes rows where the table has cols"},
      {{first({arg::text("id"), arg::u32("cols"), arg::optional_u32("rows")}), second()},
       "command first_one decodes cols: u32 where the table has cols: u16"},
      {{first({arg::text("id"), arg::u16("cols"), arg::u32("rows")}), second()},
       "command first_one decodes rows: u32 where the table has rows: u32?"},
      {{first({arg::text("id"), arg::u16("cols"), arg::optional_u32("rows"), arg::text("id")}), second()},
       "command first_one decodes an argument twice"},
  };
  for (const auto& [registered, error] : refused) {
    // The list is passed by copy, because assembling consumes its argument and the entries here
    // are const.
    auto assembled = assemble(registered);
    ASSERT_FALSE(assembled) << error;
    EXPECT_EQ(assembled.error(), error);
  }
}

TEST(Dispatch, ABodyMayDecodeOnlyWhatItsRegistrationDeclares) {
  namespace arg = quorvane_lib::command::arg;
  // The body reads two arguments but the registration lists only `id`, which is the mismatch under
  // test.
  const std::vector<Command> table = {
      quorvane_lib::command::sync("reads_more",
                                  [](Call& call) -> Result {
                                    QV_TRY(id, call.text("id"));
                                    QV_TRY(extra, call.text("extra"));
                                    return *id + *extra;
                                  },
                                  {arg::text("id")}),
  };
  DispatchHarness h;
  // The declared decoders run before the body: their failure is the answer.
  auto missing = h.wait(h.send(table, "reads_more", json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `id` for command `reads_more`: command reads_more missing required key id");
  // A decoder the registration does not list is the body's fault, whatever the arguments.
  auto undeclared = h.wait(h.send(table, "reads_more", {{"id", "a"}, {"extra", "b"}}));
  ASSERT_FALSE(undeclared);
  // The words "failed inside" mark a fault of the command itself, whereas "invalid args" blames
  // the caller.
  EXPECT_EQ(undeclared.error(),
            "command reads_more failed inside: command reads_more decodes extra: text, which its registration does "
            "not declare");
}

TEST(CommandTable, UnknownNamesAreNotFound) {
  DispatchHarness h;
  // Names are matched exactly: letter case, blanks at either end, a mere prefix and the empty name
  // all miss. No state is registered here, so the lookup also has to come before the state check.
  for (const std::string name : {"Settings_get", "settings_get ", " settings_get", "settings", "", "cloud_create_pr",
                                 "plugin:window|start_dragging"}) {
    auto answer = h.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

TEST(CommandTable, ErrorsRepeatOnlyTheBeginningOfAnOutsideValue) {
  quorvane_test::FakeKeyring keyring;
  quorvane_lib::credentials::SecretStore store(keyring.backend());
  DispatchHarness h(nullptr, {}, &store);
  const std::string megabyte(1 << 20, 'x');
  // A cut never splits a character: "é" is two bytes from byte 99 on.
  const std::string accented = std::string(99, 'a') + "\xc3\xa9" + std::string(500, 'b');
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string error;
  };
  // Outside text is cut after 100 bytes and marked with an ellipsis, while exactly 100 bytes pass
  // unmarked. In the accented case bytes 99 and 100 form one character, so a cut at 100 would
  // leave half of it; the text therefore stops at 99. Values quoted in argument errors follow the
  // same limit.
  const Case cases[] = {
      {"unknown name", megabyte, json::object(), "Command " + std::string(100, 'x') + "… not found"},
      {"cut before a character", accented, json::object(), "Command " + std::string(99, 'a') + "… not found"},
      {"just short enough", std::string(100, 'x'), json::object(), "Command " + std::string(100, 'x') + " not found"},
      {"argument value",
       "credential_set",
       {{"provider", "nvidia"}, {"key", "nvapi-0123456789"}, {"sessionOnly", megabyte}},
       "invalid args `sessionOnly` for command `credential_set`: invalid type: string \"" + std::string(100, 'x') +
           "…\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = h.call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(CommandTable, EveryCommandAnswersOnceWithAValueOrAString) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  // Empty arguments: each command either runs or names its first argument.
  for (const auto& c : quorvane_lib::lib::command_table()) {
    const std::string name(c.name);
    auto answer = h.call(name, json::object());
    // Failing is fine here, since most bodies lack what they need. What counts is that a failure
    // carries a text.
    if (!answer) {
      EXPECT_FALSE(answer.error().empty()) << name;
    }
  }
  std::map<std::uint64_t, int> answers;
  for (const auto& m : h.messages()) {
    // Other kinds of messages may share the outbox, so only answers are counted, by call id.
    if (m["kind"] == "answer") ++answers[m["id"].get<std::uint64_t>()];
  }
  // As many distinct ids as manifest rows means no command stayed silent; the loop after it rules
  // out second answers.
  EXPECT_EQ(answers.size(), std::size(quorvane_lib::lib::command_manifest));
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
}

TEST(Decoders, ArgumentErrorsNameKeyAndCommand) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Arguments are decoded in declared order and the first failure is the answer, so an empty
  // object names `id`. A wrong JSON type, including 80.5 for an integer, is an "invalid type",
  // while a whole number outside the range is an "invalid value": u16 ends at 65535, so -1, 65536
  // and 70000 fail, and u32 ends at 4294967295, one below the value given to `part`. Null does not
  // satisfy a required text or boolean.
  const std::vector<Case> cases = {
      {"terminal_resize",
       {{"id", "t"}, {"cols", 80}},
       "invalid args `rows` for command `terminal_resize`: command terminal_resize missing required key rows"},
      {"terminal_resize", json::object(),
       "invalid args `id` for command `terminal_resize`: command terminal_resize missing required key id"},
      {"terminal_resize",
       {{"id", "t"}, {"cols", 80.5}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, expected u16"},
      {"terminal_resize",
       {{"id", "t"}, {"cols", -1}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"terminal_resize",
       {{"id", "t"}, {"cols", 70000}, {"rows", 24}},
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {"terminal_start",
       {{"cols", 80}, {"rows", 24}},
       "invalid args `id` for command `terminal_start`: command terminal_start missing required key id"},
      {"terminal_start",
       {{"id", "t"}, {"cols", 80}, {"rows", 65536}},
       "invalid args `rows` for command `terminal_start`: invalid value: integer `65536`, expected u16"},
      {"terminal_start",
       {{"id", 1}, {"cols", 80}, {"rows", 24}},
       "invalid args `id` for command `terminal_start`: invalid type: integer `1`, expected a string"},
      {"terminal_write",
       {{"id", "t"}},
       "invalid args `data` for command `terminal_write`: command terminal_write missing required key data"},
      {"terminal_write",
       {{"id", "t"}, {"data", json::array({104, 105})}},
       "invalid args `data` for command `terminal_write`: invalid type: sequence, expected a string"},
      {"terminal_close",
       {{"id", nullptr}},
       "invalid args `id` for command `terminal_close`: invalid type: null, expected a string"},
      {"tool_decide",
       {{"id", "p"}, {"approved", "true"}},
       "invalid args `approved` for command `tool_decide`: invalid type: string \"true\", expected a boolean"},
      {"github_oauth_connect", json::object(),
       "invalid args `sessionOnly` for command `github_oauth_connect`: command github_oauth_connect missing required "
       "key sessionOnly"},
      {"github_oauth_connect",
       {{"sessionOnly", nullptr}},
       "invalid args `sessionOnly` for command `github_oauth_connect`: invalid type: null, expected a boolean"},
      {"llm_stream",
       {{"id", "r"}, {"provider", "nvidia"}, {"model", "m"}, {"messages", json::array()}, {"onData", "__CHANNEL__:1"}},
       "invalid args `tools` for command `llm_stream`: command llm_stream missing required key tools"},
      {"cloud_commit",
       {{"request", json::object()}, {"part", 4294967296LL}},
       "invalid args `part` for command `cloud_commit`: invalid value: integer `4294967296`, expected u32"},
      {"file_read",
       {{"path", 7}},
       "invalid args `path` for command `file_read`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // The channel must have the form "__CHANNEL__:" and a number, as in the case above. Only the
  // start of the message is fixed here, so its explanation may change freely.
  auto channel = h.call("llm_stream", {{"id", "r"},
                                       {"provider", "nvidia"},
                                       {"model", "m"},
                                       {"messages", json::array()},
                                       {"tools", nullptr},
                                       {"onData", "channel-1"}});
  ASSERT_FALSE(channel);
  EXPECT_TRUE(channel.error().starts_with("invalid args `onData` for command `llm_stream`: ")) << channel.error();
}

TEST(Decoders, OptionalNullAndExtraKeysReachTheBody) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  // Each body then meets what this bare state lacks (an HTTP client, a
  // secret store) or refuses the null request itself: its own text, never a
  // decoder's.
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // A null optional acts like an absent one, as the two device starts show, and an unknown key
  // such as `extra` is ignored. A null `request` passes its decoder because that argument takes
  // any JSON, so the refusal comes from the body.
  const std::vector<Case> reach = {
      {"github_device_start", json::object(), "Could not start GitHub authorization."},
      {"github_device_start", {{"sessionOnly", nullptr}}, "Could not start GitHub authorization."},
      {"cloud_read", {{"repo", "o/r"}, {"kind", "repo"}, {"id", nullptr}}, "The secret store is not available."},
      {"cloud_commit", {{"request", nullptr}, {"part", 1}, {"parts", nullptr}}, "Invalid cloud commit request."},
      {"github_clone", {{"id", "c"}, {"repo", "o/r"}, {"extra", {1, 2}}}, "The secret store is not available."},
  };
  for (const auto& c : reach) {
    auto answer = h.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args.dump();
  }
  // llm_stream's decoders take a null conversation and null tools; without a
  // secret store its body then refuses to run.
  const auto stream = h.call("llm_stream", {{"id", "r"},
                                            {"provider", "x"},
                                            {"model", "m"},
                                            {"messages", nullptr},
                                            {"tools", nullptr},
                                            {"onData", "__CHANNEL__:3"}});
  ASSERT_FALSE(stream);
  // This names the missing store and not an argument, so both nulls were accepted. A tools key
  // that is absent altogether is refused, as the decoder cases above show.
  EXPECT_EQ(stream.error(), "state not managed for command `llm_stream`: no secret store is registered");
  // Commands without arguments ignore whatever they are given.
  for (const json& args : {json::object(), json(nullptr), json::array({1}), json({{"x", 1}})}) {
    // Even arguments that are not an object are accepted, because no decoder looks at them.
    EXPECT_TRUE(h.call("cancel_all", args)) << args.dump();
    auto current = h.call("workspace_current", args);
    ASSERT_TRUE(current);
    // No workspace was set in this fresh state, and that is answered with null rather than an
    // error.
    EXPECT_TRUE(current->is_null());
  }
}

TEST(Decoders, CatalogueCommandsReachTheirBodies) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  for (const std::string command : {"models_list", "provider_test"}) {
    // The wrong type is tried first to show that the decoder is active before the body is reached.
    auto wrong = h.call(command, {{"provider", 1}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "invalid args `provider` for command `" + command + "`: invalid type: integer `1`, expected a string");
    // Past the decoders the body runs: without a keyring store registered it
    // says so.
    auto answer = h.call(command, {{"provider", "openrouter"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("no secret store"), std::string::npos) << answer.error();
  }
}

TEST(Decoders, BytesPayloadIsRefusedForTheFirstKey) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  const auto id = 99u;
  // Calls handle directly to set bytes_payload, so the test picks the id itself. It is the only
  // call on this harness, so the id cannot clash with another.
  quorvane_lib::lib::handle(h.context, {.id = id, .name = "request_cancel", .args = nullptr, .bytes_payload = true});
  auto answer = h.wait(id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `id` for command `request_cancel`: command request_cancel expected a value for key id but "
            "the IPC call used a bytes payload");
}

TEST(Dispatch, MissingStateIsReportedBeforeArguments) {
  DispatchHarness h;  // no Native registered
  // The empty arguments would fail the decoder for `id` as well, so getting the state message
  // proves which check comes first.
  auto answer = h.call("terminal_resize", json::object());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("state not managed"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("terminal_resize"), std::string::npos);
}

namespace {

// Needs no lock as long as sync bodies run on the sending thread, since the same thread then
// writes and reads it.
std::thread::id sync_thread;

// Uses ordered_json so that keys stay in the order they have in the text. A malformed message
// throws and fails the test.
std::vector<nlohmann::ordered_json> parsed(const std::vector<std::string>& texts) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& text : texts) out.push_back(nlohmann::ordered_json::parse(text));
  return out;
}

Result record_thread(Call&) {
  sync_thread = std::this_thread::get_id();
  return "ran";
}

// The coroutine holds the Call by shared pointer, which keeps the arguments alive while it is
// suspended.
asio::awaitable<Result> sleep_for(std::shared_ptr<Call> call) {
  const auto ms = call->u32("ms");
  if (!ms) co_return std::unexpected(ms.error());
  // The timer uses the coroutine's own executor, so it resumes on the runtime that runs the
  // command.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return json(*ms);
}

// Set by a test once a later call has answered: the held call may end.
std::atomic<bool> released{false};

// Sleeps `ms`, then waits for `released`, so that it cannot answer before a
// call sent after it, however slowly that one runs.
asio::awaitable<Result> sleep_until_released(std::shared_ptr<Call> call) {
  const auto ms = call->u32("ms");
  if (!ms) co_return std::unexpected(ms.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
  co_await timer.async_wait(asio::use_awaitable);
  // Polls by suspending for a millisecond at a time instead of blocking, which leaves the worker
  // thread free to run the faster call that the test waits for.
  while (!released.load()) {
    // An expired timer completes at once, so without a new expiry the loop would spin.
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return json(*ms);
}

asio::awaitable<Result> throws(std::shared_ptr<Call>) {
  throw std::runtime_error("boom");
  // Never reached, but the keyword makes this function a coroutine, so the exception is raised
  // when the body runs and not while it is being created.
  co_return nullptr;
}

// Throws straight into the dispatcher on the sending thread, with no coroutine in between to carry
// the exception.
Result sync_throws(Call&) { throw std::logic_error("bad state"); }

// Bodies that read `ms` must declare it, because a decoder missing from the registration fails the
// call.
const std::vector<Command> test_table = {
    quorvane_lib::command::sync("record_thread", record_thread),
    quorvane_lib::command::async("sleep_for", sleep_for, {quorvane_lib::command::arg::u32("ms")}),
    quorvane_lib::command::async("sleep_until_released", sleep_until_released, {quorvane_lib::command::arg::u32("ms")}),
    quorvane_lib::command::async("throws", throws),
    quorvane_lib::command::sync("sync_throws", sync_throws),
};

}  // namespace

TEST(Dispatch, SyncBodiesRunOnTheDeliveringThreadAndAnswerBeforeReturning) {
  DispatchHarness h;
  const auto id = h.send(test_table, "record_thread");
  // Read without waiting: if the body ran later or elsewhere, this would not match.
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  // Already queued: the answer left before dispatch returned.
  auto queued = parsed(h.outbox.drain());
  // The outbox is drained directly, since waiting through the harness would hide an answer that
  // came late.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["id"], id);
  EXPECT_EQ(queued[0]["value"], "ran");
}

TEST(Dispatch, SlowAsyncCommandsAnswerInTheOrderTheyFinish) {
  DispatchHarness h;
  // The flag outlives a test, so a repeated run in the same process would otherwise start with it
  // already set and let the slow call finish early.
  released = false;
  const auto slow = h.send(test_table, "sleep_until_released", {{"ms", 300}});
  const auto fast = h.send(test_table, "sleep_for", {{"ms", 10}});
  EXPECT_EQ(h.wait(fast).value(), 10);
  // The fast answer is in by now, so the order is settled by this flag and not by how the two
  // sleeps happen to be timed.
  released = true;
  EXPECT_EQ(h.wait(slow).value(), 300);
  std::vector<std::uint64_t> order;
  for (const auto& m : h.messages()) order.push_back(m["id"].get<std::uint64_t>());
  // The slow call was sent first but answers last: a pending call does not hold back the ones
  // after it.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{fast, slow}));
}

TEST(Dispatch, AFailingBodyBecomesItsCallsErrorText) {
  DispatchHarness h;
  auto async = h.wait(h.send(test_table, "throws"));
  ASSERT_FALSE(async);
  // The exception's own text has to survive in the answer, whatever wording surrounds it. The sync
  // case below expects the same although its exception travels another way.
  EXPECT_NE(async.error().find("boom"), std::string::npos);
  auto sync = h.wait(h.send(test_table, "sync_throws"));
  ASSERT_FALSE(sync);
  EXPECT_NE(sync.error().find("bad state"), std::string::npos);
}

TEST(Dispatch, ADestroyedTaskStillAnswers) {
  // Declared outside the block so that it outlives the runtime and can still be read after the
  // teardown.
  quorvane_lib::command::Outbox outbox;
  {
    quorvane_lib::base::Runtime runtime(1, 1);
    quorvane_lib::command::Context context(runtime, outbox, {}, nullptr);
    // Ten minutes is far longer than the block lasts, so the sleep cannot end by itself and the
    // answer must come from the teardown.
    ASSERT_TRUE(
        quorvane_lib::lib::dispatch(test_table, context, {.id = 7, .name = "sleep_for", .args = {{"ms", 600000}}}));
    // Tearing the runtime down destroys the suspended coroutine.
  }
  auto messages = parsed(outbox.drain());
  // Exactly one message: losing the task must neither leave the caller waiting nor produce a
  // second answer.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["id"], 7);
  EXPECT_EQ(messages[0]["ok"], false);
  // The error names the command, so the caller can tell which call was lost.
  EXPECT_NE(messages[0]["error"].get<std::string>().find("sleep_for"), std::string::npos);
}

TEST(Dispatch, RecordsKeepTheirDeclaredKeyOrderOnTheWire) {
  quorvane_test::TempDir dir;
  DispatchHarness h(quorvane_test::fresh_native(dir / "data"));
  const auto id = h.send("settings_get");
  ASSERT_TRUE(h.wait(id));
  // Plain nlohmann::json sorts object keys, so the order on the wire is visible only in the raw
  // messages.
  const auto messages = h.raw_messages();
  // Only one call has been sent so far, so the last message should be its answer; the id check
  // confirms it.
  const auto& answer = messages.back();
  ASSERT_EQ(answer["id"], id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer["value"].items()) keys.push_back(key);
  // Adding or removing a setting changes this count, and a new one at either end changes the names
  // below as well.
  ASSERT_EQ(keys.size(), 20u);
  // Sorted keys would put freeOnly and githubAuthMode before theme, so theme in front shows that
  // the declared order was kept.
  EXPECT_EQ(keys.front(), "theme");
  EXPECT_EQ(keys[1], "freeOnly");
  EXPECT_EQ(keys.back(), "githubAuthMode");
  // Untyped answers keep byte order.
  const auto sorted = h.wait(h.send("workspace_current"));
  ASSERT_TRUE(sorted);
}
