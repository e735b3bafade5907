// The test executable of the desktop shell. Beside the product's start-up it
//   --automation          lets a WebDriver session take the window
//                         (WebKitWebDriver passes it);
//   --report-ready        prints "ready" on standard output once the page has
//                         loaded (the start-up benchmark waits for it);
//   --report-paint        prints "paint MS" once the page has painted its first
//                         text or image, MS in milliseconds since the epoch,
//                         and "screen MS" once the first page the front end
//                         renders with a button is on screen;
//   --compositing=on|off  composites with the GPU or not, whatever the
//                         machine has (the start-up benchmark compares both);
//   --trust-root=FILE     trusts the certificate authorities in the PEM FILE
//                         besides the built-in roots (a fake's own CA);
//   --connect-to=HOST=PORT  connects HOST:443 to 127.0.0.1:PORT, so a fake
//                         on loopback answers for a service under its real
//                         name (one fake per host: a model provider, GitHub,
//                         the GitHub service). Any other host on port 443 is
//                         sent to a closed loopback port, and the proxy
//                         variables are ignored: this executable never
//                         reaches the network;
//   --pick-folder=PATH    the folder picker's scripted answer (empty: the
//                         user cancels; the default);
//   --sign-in-port=PORT   the browser sign-in listens there instead of on
//                         GitHub's registered port
//   --no-page-helper      leaves the page helper out (the script-call road);
//   --ask=yes|no          the yes/no dialog's scripted answer (default no);
// and answers these commands itself, ahead of the product's dispatcher:
//   test_stream {onData: channel, count: u32}  sends 0..count-1 on the
//       channel from a worker thread, then answers how many were sent
//       (fewer when the page went away);
//   test_emit {event: text, payload: any}      broadcasts an event;
//   test_dialogs {folder?: text|null, ask?: bool}  replaces the scripted
//       answers (a folder of null or "" cancels), answers null;
//   test_large {bytes: u32}  answers, once test_release is called, a text of
//       `bytes` UTF-8 bytes (ASCII and an accented letter), under the generation of its
//       own call; test_release {} answers how many it let go.
//   test_paint {at: number, screen?: bool}  prints "paint AT", or "screen AT"
//       for the first real screen (the probe of --report-paint).
//   test_page_helper {}      answers how many times a web process's page
//       helper has said it is there.
//   test_open_files {}       answers how many memory files of the page's
//       messages the shell's process holds open (of /proc/self/fd).
// Nothing here shows a native dialog or opens a browser; each is recorded as
// a broadcast event instead:
//   "test-opened-url" {url}, "test-picked-folder" {title, folder|null},
//   "test-asked" {title, message, answer}.
// Answers and channel messages dropped because their page had been replaced
// (a reload) are broadcast to the new page as "test-dropped" {message}.

#include <asio/post.hpp>

#include <atomic>
#include <charconv>
#include <filesystem>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>
#include <functional>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "command/call.hpp"

namespace {

using quorvane_lib::command::Call;
using quorvane_lib::command::Context;
using quorvane_lib::command::Invocation;

// Where every host without a fake of its own is sent: nothing listens there.
constexpr std::uint16_t closed_port = 1;

struct DialogScript {
  std::mutex mutex;
  std::optional<std::string> folder;  // none: cancel
  bool ask = false;
  std::vector<std::function<void()>> held;  // answers of test_large
  std::atomic<unsigned> helpers{0};         // page helpers that said they are there
};

// One test command's arguments, and its answer under the call's own id and
// page generation.
namespace arg = quorvane_lib::command::arg;

struct TestCall {
  Context& context;
  std::uint64_t id;
  std::string generation;
  Call call;
  TestCall(Context& context, Invocation invocation, std::vector<quorvane_lib::command::Arg> declared)
      : context(context),
        id(invocation.id),
        generation(invocation.generation),
        call(context, std::move(invocation), std::move(declared)) {}
  void answer(std::expected<nlohmann::ordered_json, std::string> result) {
    context.outbox.answer(generation, id, std::move(result));
  }
};

std::string large_text(std::uint32_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + 2 <= bytes) text += text.size() % 64 == 0 ? "\xc3\xa9" : "ab";
  if (text.size() < bytes) text += 'z';
  return text;
}

void test_large(DialogScript& script, Context& context, Invocation invocation) {
  TestCall t(context, std::move(invocation), {arg::u32("bytes")});
  auto& call = t.call;
  auto bytes = call.u32("bytes");
  if (!bytes) return t.answer(std::unexpected(bytes.error()));
  std::lock_guard lock(script.mutex);
  script.held.push_back([&context, id = t.id, generation = t.generation, n = *bytes] {
    context.outbox.answer(generation, id, nlohmann::ordered_json(large_text(n)));
  });
}

void test_release(DialogScript& script, Context& context, Invocation invocation) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(script.mutex);
    held.swap(script.held);
  }
  for (auto& answer : held) answer();
  context.outbox.answer(invocation.generation, invocation.id, nlohmann::ordered_json(held.size()));
}

void test_stream(Context& context, Invocation invocation) {
  TestCall t(context, std::move(invocation), {arg::channel("onData"), arg::u32("count")});
  auto& call = t.call;
  auto channel = call.channel("onData");
  if (!channel) return t.answer(std::unexpected(channel.error()));
  auto count = call.u32("count");
  if (!count) return t.answer(std::unexpected(count.error()));
  asio::post(context.runtime.executor(),
             [&context, id = t.id, generation = t.generation, channel = *channel, n = *count] {
               std::uint32_t sent = 0;
               while (sent < n && channel->send(sent)) ++sent;
               context.outbox.answer(generation, id, nlohmann::json(sent));
             });
}

void test_emit(Context& context, Invocation invocation) {
  TestCall t(context, std::move(invocation), {arg::text("event"), arg::any("payload")});
  auto& call = t.call;
  auto event = call.text("event");
  if (!event) return t.answer(std::unexpected(event.error()));
  auto payload = call.any("payload");
  if (!payload) return t.answer(std::unexpected(payload.error()));
  context.shell.emit(*event, std::move(*payload));
  t.answer(nullptr);
}

// The page's first contentful paint, and its first real screen (the first
// page the front end renders with a button, once a frame has shown it),
// posted by the probe of --report-paint.
const char paint_probe[] = R"js(
new PerformanceObserver((list, observer) => {
  for (const entry of list.getEntries()) {
    if (entry.name !== "first-contentful-paint") continue;
    observer.disconnect();
    window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify(
        { id: 2147483000, cmd: "test_paint", args: { at: performance.timeOrigin + entry.startTime } }));
  }
}).observe({ type: "paint", buffered: true });
const shown = () => {
  if (!document.querySelector("#root button")) return false;
  // The frame after the one that drew it has begun: it is on screen.
  requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.quorvane.postMessage(
      JSON.stringify({ id: 2147483001, cmd: "test_paint",
                       args: { at: performance.timeOrigin + performance.now(), screen: true } }))));
  return true;
};
if (!shown()) {
  const watch = new MutationObserver(() => { if (shown()) watch.disconnect(); });
  watch.observe(document, { childList: true, subtree: true });
}
)js";

void test_paint(Context& context, Invocation invocation) {
  TestCall t(context, std::move(invocation), {arg::any("at"), arg::optional_boolean("screen")});
  auto& call = t.call;
  auto at = call.any("at");
  if (!at) return t.answer(std::unexpected(at.error()));
  if (!at->is_number()) return t.answer(std::unexpected(std::string("`at` is not a number")));
  auto screen = call.optional_boolean("screen");
  if (!screen) return t.answer(std::unexpected(screen.error()));
  std::printf("%s %.1f\n", screen->value_or(false) ? "screen" : "paint", at->get<double>());
  std::fflush(stdout);
  t.answer(nullptr);
}

void test_dialogs(DialogScript& script, Context& context, Invocation invocation) {
  TestCall t(context, std::move(invocation), {arg::optional_text("folder"), arg::optional_boolean("ask")});
  auto& call = t.call;
  auto folder = call.optional_text("folder");
  if (!folder) return t.answer(std::unexpected(folder.error()));
  auto ask = call.optional_boolean("ask");
  if (!ask) return t.answer(std::unexpected(ask.error()));
  {
    std::lock_guard lock(script.mutex);
    if (call.args().is_object() && call.args().contains("folder")) {
      script.folder = *folder && !(*folder)->empty() ? *folder : std::nullopt;
    }
    if (*ask) script.ask = **ask;
  }
  t.answer(nullptr);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage(std::string_view arg) {
  std::fprintf(stderr, "quorvane-test: cannot use %.*s\n", static_cast<int>(arg.size()), arg.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane_lib::AppOptions options;
  auto script = std::make_shared<DialogScript>();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") options.allow_automation = true;
    if (arg == "--report-ready") {
      options.on_page_loaded = [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      };
    }
    if (arg == "--report-paint") options.page_script = paint_probe;
    if (arg == "--compositing=on") options.hardware_compositing = true;
    if (arg == "--compositing=off") options.hardware_compositing = false;
    if (arg == "--no-page-helper") options.page_helper = false;
    if (arg.starts_with("--trust-root=")) {
      auto pem = read_file(std::string(arg.substr(13)));
      if (!pem) return usage(arg);
      options.http.extra_root_pem += *pem;
    }
    if (arg.starts_with("--connect-to=")) {
      const auto mapping = arg.substr(13);
      const auto equals = mapping.find('=');
      if (equals == std::string_view::npos || equals == 0) return usage(arg);
      const auto digits = mapping.substr(equals + 1);
      unsigned port = 0;
      const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (read.ec != std::errc() || read.ptr != digits.data() + digits.size() || port == 0 || port > 65535) {
        return usage(arg);
      }
      options.http.connect_to.push_back(
          {std::string(mapping.substr(0, equals)), 443, "127.0.0.1", static_cast<std::uint16_t>(port)});
    }
    if (arg.starts_with("--sign-in-port=")) {
      const auto digits = arg.substr(15);
      unsigned port = 0;
      const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (read.ec != std::errc() || read.ptr != digits.data() + digits.size() || port == 0 || port > 65535) {
        return usage(arg);
      }
      options.sign_in_port = static_cast<std::uint16_t>(port);
    }
    if (arg.starts_with("--pick-folder=")) {
      const auto folder = arg.substr(14);
      script->folder = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
    }
    if (arg == "--ask=yes") script->ask = true;
    if (arg == "--ask=no") script->ask = false;
  }
  options.on_page_helper = [script] { ++script->helpers; };
  // Mappings are tried in order: the fakes first, then every other host.
  options.http.connect_to.push_back({"", 443, "127.0.0.1", closed_port});
  options.http.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  options.handle = [script](Context& context, Invocation invocation) {
    if (invocation.name == "test_stream") return test_stream(context, std::move(invocation));
    if (invocation.name == "test_emit") return test_emit(context, std::move(invocation));
    if (invocation.name == "test_dialogs") return test_dialogs(*script, context, std::move(invocation));
    if (invocation.name == "test_large") return test_large(*script, context, std::move(invocation));
    if (invocation.name == "test_paint") return test_paint(context, std::move(invocation));
    if (invocation.name == "test_release") return test_release(*script, context, std::move(invocation));
    if (invocation.name == "test_open_files") {
      std::size_t open = 0;
      std::error_code failed;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
        if (std::filesystem::read_symlink(entry.path(), failed).string().starts_with("/memfd:quorvane-")) ++open;
      }
      return context.outbox.answer(invocation.generation, invocation.id, nlohmann::ordered_json(open));
    }
    if (invocation.name == "test_page_helper") {
      return context.outbox.answer(invocation.generation, invocation.id,
                                   nlohmann::ordered_json(script->helpers.load()));
    }
    quorvane_lib::lib::handle(context, std::move(invocation));
  };
  // The outbox lives as long as the process; the emitter is set with the shell.
  auto emit = std::make_shared<std::function<void(std::string_view, nlohmann::json)>>();
  options.on_dropped = [emit](const nlohmann::ordered_json& message) {
    if (*emit) (*emit)("test-dropped", {{"message", nlohmann::json(message)}});
  };
  options.adjust_shell = [script, emit](quorvane_lib::platform::Shell& shell) {
    *emit = shell.emit;
    shell.open_url = [emit = shell.emit](std::string_view url) -> std::expected<void, std::string> {
      emit("test-opened-url", {{"url", url}});
      return {};
    };
    shell.pick_folder = [script, emit = shell.emit](quorvane_lib::platform::FolderRequest request,
                                                    std::function<void(quorvane_lib::platform::PickResult)> done) {
      std::optional<std::string> folder;
      {
        std::lock_guard lock(script->mutex);
        folder = script->folder;
      }
      emit("test-picked-folder", {{"title", request.title}, {"folder", folder ? nlohmann::json(*folder) : nullptr}});
      done(folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt);
    };
    shell.ask = [script, emit = shell.emit](quorvane_lib::platform::MessageRequest request,
                                            std::function<void(bool)> done) {
      bool answer = false;
      {
        std::lock_guard lock(script->mutex);
        answer = script->ask;
      }
      emit("test-asked", {{"title", request.title}, {"message", request.message}, {"answer", answer}});
      done(answer);
    };
  };
  return quorvane_lib::run(std::move(options));
}
