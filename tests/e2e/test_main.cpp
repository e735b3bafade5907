// The test executable of the desktop shell. Beside the product's start-up it
//   --automation    lets a WebDriver session take the window (WebKitWebDriver
//                   passes it);
//   --report-ready  prints "ready" on standard output once the page has
//                   loaded (the start-up benchmark waits for it);
// and answers these commands itself, ahead of the product's dispatcher:
//   test_stream {onData: channel, count: u32}  sends 0..count-1 on the
//       channel from a worker thread, then answers count;
//   test_emit {event: text, payload: any}      broadcasts an event.
// Links the shell would open are broadcast as the event "test-opened-url"
// {url} instead of reaching a browser.

#include <asio/post.hpp>

#include <cstdio>
#include <string_view>

#include "lib/app.hpp"
#include "command/call.hpp"

namespace {

using quorvane_lib::command::Call;
using quorvane_lib::command::Context;
using quorvane_lib::command::Invocation;

void test_stream(Context& context, Invocation invocation) {
  const auto id = invocation.id;
  Call call(context, std::move(invocation));
  auto channel = call.channel("onData");
  if (!channel) return context.outbox.answer(id, std::unexpected(channel.error()));
  auto count = call.u32("count");
  if (!count) return context.outbox.answer(id, std::unexpected(count.error()));
  asio::post(context.runtime.executor(), [&context, id, channel = *channel, n = *count] {
    for (std::uint32_t i = 0; i < n; ++i) channel->send(i);
    context.outbox.answer(id, nlohmann::json(n));
  });
}

void test_emit(Context& context, Invocation invocation) {
  const auto id = invocation.id;
  Call call(context, std::move(invocation));
  auto event = call.text("event");
  if (!event) return context.outbox.answer(id, std::unexpected(event.error()));
  auto payload = call.any("payload");
  if (!payload) return context.outbox.answer(id, std::unexpected(payload.error()));
  context.shell.emit(*event, std::move(*payload));
  context.outbox.answer(id, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane_lib::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") options.allow_automation = true;
    if (arg == "--report-ready") {
      options.on_page_loaded = [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      };
    }
  }
  options.handle = [](Context& context, Invocation invocation) {
    if (invocation.name == "test_stream") return test_stream(context, std::move(invocation));
    if (invocation.name == "test_emit") return test_emit(context, std::move(invocation));
    quorvane_lib::lib::handle(context, std::move(invocation));
  };
  options.adjust_shell = [](quorvane_lib::platform::Shell& shell) {
    shell.open_url = [emit = shell.emit](std::string_view url) -> std::expected<void, std::string> {
      emit("test-opened-url", {{"url", url}});
      return {};
    };
  };
  return quorvane_lib::run(std::move(options));
}
