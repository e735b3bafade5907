#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "base/try.hpp"
#include "command/outbox.hpp"
#include "config/shell_config.hpp"
#include "credentials/secret.hpp"
#include "lib/assets.hpp"
#include "lib/dispatcher.hpp"
#include "lib/drain_pace.hpp"
#include "lib/ipc.hpp"
#include "lib/opener.hpp"
#include "platform/dialogs.hpp"
#include "platform/keyring.hpp"
#include "platform/webview.hpp"
#include "process/terminal.hpp"
#include "state/native.hpp"
#include "workspace/root.hpp"

namespace quorvane_lib {

namespace {

namespace webview = platform::webview;

// Everything the running application holds. Made once and never destroyed:
// the process ends without tearing it down.
struct App {
  AppOptions options;
  std::unique_ptr<base::Runtime> runtime;
  command::Outbox outbox;
  std::unique_ptr<credentials::SecretStore> secrets;
  std::unique_ptr<command::Context> context;
  webview::Window* window = nullptr;
  lib::DrainPace pace;  // read and changed on the main thread only
};

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void report(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string setup_failure(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

// A failure of the setup step, once GTK runs: the line on standard error,
// then the same text in a dialog, so a person who started the program from
// the desktop learns why its window goes away. Ends the process with 101
// once the dialog is closed.
[[noreturn]] void fail_setup(webview::Window* window, std::string_view error) {
  const std::string text = setup_failure(error);
  report(text);
  platform::dialogs::show_failure(window, "Quorvane could not start", text);
  end_process(101);
}

// The queued texts, each already written out.
std::vector<command::Outgoing> take_queued(App& app) {
  auto messages = app.outbox.drain_outgoing();
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += message.size();
  app.pace.drained(lib::DrainPace::Clock::now(), bytes);
  return messages;
}

// The queued texts go to the page as one batch.
void drain(App& app) {
  auto messages = take_queued(app);
  if (!messages.empty() && app.window) webview::deliver(*app.window, std::move(messages));
}

// A drain the outbox asked for, at once or at its pace (the queue stays
// non-empty meanwhile, so it asks no more).
void drain_at_pace(App& app) {
  const auto wait = app.pace.wait(lib::DrainPace::Clock::now());
  if (wait > lib::DrainPace::Clock::duration::zero()) return webview::on_main_after(wait, [&app] { drain(app); });
  drain(app);
}

std::expected<void, std::string> open_link(std::string_view url) {
  if (auto allowed = lib::opener::check_url(url); !allowed) return allowed;
  return platform::dialogs::open_in_browser(url);
}

platform::Shell make_shell(App& app) {
  platform::Shell shell;
  shell.emit = [&app](std::string_view event, nlohmann::json payload) { app.outbox.event(event, std::move(payload)); };
  shell.pick_folder = [&app](platform::FolderRequest request, std::function<void(platform::PickResult)> done) {
    platform::dialogs::pick_folder(app.window, std::move(request), std::move(done));
  };
  shell.pick_save_file = [&app](platform::SaveRequest request, std::function<void(platform::PickResult)> done) {
    platform::dialogs::pick_save_file(app.window, std::move(request), std::move(done));
  };
  shell.ask = [&app](platform::MessageRequest request, std::function<void(bool)> done) {
    platform::dialogs::ask(app.window, std::move(request), std::move(done));
  };
  shell.open_url = open_link;
  return shell;
}

// The shell's own commands, after the access check; answered through the
// same queue as every other command.
void run_shell_command(App& app, const lib::ipc::PageMessage& message, std::string_view page_uri) {
  auto& outbox = app.outbox;
  const auto granted = lib::ipc::permit(message.cmd, quorvane_config::main_window.label, page_uri);
  if (!granted) {
    outbox.answer(message.generation, message.id, std::unexpected(granted.error()));
    return;
  }
  switch (*granted) {
    case lib::ipc::ShellCommand::start_dragging:
      webview::start_dragging(*app.window);
      outbox.answer(message.generation, message.id, nullptr);
      return;
    case lib::ipc::ShellCommand::toggle_maximize:
      webview::toggle_maximize(*app.window);
      outbox.answer(message.generation, message.id, nullptr);
      return;
    case lib::ipc::ShellCommand::open_url: {
      const auto& args = message.args;
      const auto url = args.is_object() ? args.find("url") : args.end();
      if (!args.is_object() || url == args.end() || !url->is_string()) {
        outbox.answer(message.generation, message.id,
                      std::unexpected("invalid args `url` for command `" + message.cmd + "`: expected a string"));
        return;
      }
      const auto& text = url->get_ref<const std::string&>();
      if (auto allowed = lib::opener::check_url(text); !allowed) {
        outbox.answer(message.generation, message.id, std::unexpected(allowed.error()));
        return;
      }
      const auto opened =
          app.context->shell.open_url
              ? app.context->shell.open_url(text)
              : std::expected<void, std::string>(std::unexpected(std::string("no URL opener in this shell")));
      if (opened) {
        outbox.answer(message.generation, message.id, nullptr);
      } else {
        outbox.answer(message.generation, message.id, std::unexpected(opened.error()));
      }
      return;
    }
  }
}

std::optional<std::string> take_message(App& app, std::string_view text, std::string_view page_uri) {
  if (auto accepted = lib::ipc::accept_sender(quorvane_config::main_window.label, page_uri); !accepted) {
    return accepted.error();
  }
  auto message = lib::ipc::parse_message(text);
  if (!message) return message.error();
  // A late message of a page that has since been replaced is not taken.
  if (!app.outbox.admit(message->generation)) return std::string("the page that sent this message was replaced");
  if (lib::ipc::is_shell_command(message->cmd)) {
    run_shell_command(app, *message, page_uri);
    return std::nullopt;
  }
  command::Invocation invocation{message->id, std::move(message->cmd), std::move(message->args), false,
                                 std::move(message->generation)};
  if (app.options.handle) {
    app.options.handle(*app.context, std::move(invocation));
  } else {
    lib::handle(*app.context, std::move(invocation));
  }
  return std::nullopt;
}

// The page helper's folder, or none when it is not there (the page is then
// reached by script calls only): `web-extensions` beside the executable, as
// the build leaves it, else `lib/quorvane/web-extensions` beside the
// executable's folder, as scripts/install lays it out under its prefix.
std::filesystem::path page_helper_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto bin = executable.parent_path();
  for (auto dir : {bin / "web-extensions", bin.parent_path() / "lib" / "quorvane" / "web-extensions"}) {
    if (std::filesystem::is_regular_file(dir / "libquorvane-page.so", error)) return dir;
  }
  return {};
}

constexpr std::string_view app_icon_path = "/app-icon.png";

// The application icon the page shows, which the window shows too; empty
// when the build has none.
std::string app_icon() {
  if (assets::resolve_key(app_icon_path) != app_icon_path) return {};
  auto asset = assets::lookup(app_icon_path);
  return asset ? std::move(asset->bytes) : std::string();
}

std::expected<webview::Resource, std::string> serve(std::string_view path) {
  QV_TRY(asset, assets::lookup(path));
  return webview::Resource{std::move(asset->bytes), std::move(asset->mime), std::move(asset->policy)};
}

}  // namespace

int run(AppOptions options) {
  if (auto started = webview::init(std::string(quorvane_config::identifier)); !started) {
    report("Quorvane could not start: " + started.error());
    return 101;
  }
  const auto data_home = webview::user_data_dir();
  if (!data_home) fail_setup(nullptr, data_home.error());
  const auto data_dir = *data_home / std::string(quorvane_config::identifier);
  // Before the web view, which creates its stores inside it.
  if (auto created = state::create_data_dir(data_dir); !created) fail_setup(nullptr, created.error());

  auto* app = new App{};
  app->options = std::move(options);

  webview::Options view;
  const auto& window = quorvane_config::main_window;
  view.title = std::string(window.title);
  view.width = window.width;
  view.height = window.height;
  view.min_width = window.min_width;
  view.min_height = window.min_height;
  view.scheme = std::string(quorvane_config::scheme);
  view.start_url = lib::ipc::start_url();
  view.own_origin = lib::ipc::is_own_page;
  view.serve = serve;
  view.on_message = [app](std::string_view text, std::string_view page_uri) {
    return take_message(*app, text, page_uri);
  };
  view.user_script = std::string(lib::ipc::shell_script()) + app->options.page_script;
  view.hardware_compositing = app->options.hardware_compositing;
  view.icon_png = app_icon();
  view.website_data = data_dir / "webview";
  if (app->options.page_helper) view.page_helper = page_helper_dir();
  view.on_helper_ready = app->options.on_page_helper;
  view.take_queued = [app] { return take_queued(*app); };
  view.allow_automation = app->options.allow_automation;
  view.on_loaded = app->options.on_page_loaded;
  // Every new document is a new page: what was sent for the old one is dropped.
  view.on_document = [app] { app->outbox.page_loaded(); };

  auto opened = webview::open(std::move(view));
  if (!opened) {
    report("Quorvane could not start: " + opened.error());
    return 101;
  }
  app->window = *opened;

  // A registration that does not match the declared interface stops the
  // program at start-up rather than at the page's first call.
  lib::command_table();
  app->runtime = std::make_unique<base::Runtime>();
  app->secrets = std::make_unique<credentials::SecretStore>(platform::keyring::secret_service());
  platform::Shell shell = make_shell(*app);
  if (app->options.adjust_shell) app->options.adjust_shell(shell);
  app->context = std::make_unique<command::Context>(*app->runtime, app->outbox, std::move(shell), app->secrets.get(),
                                                    lib::hooks());

  // The setup step, before the main loop takes the first message of the page:
  // no command is answered without the shared state.
  state::NativeOptions native_options;
  native_options.make_client = [http = app->options.http]() { return platform::http::build_client(http); };
  native_options.post_background = [&pool = app->runtime->blocking()](std::function<void()> job) {
    asio::post(pool, std::move(job));
  };
  auto native = state::Native::create(data_dir, std::move(native_options));
  if (!native) fail_setup(app->window, native.error());
  (*native)->sign_in_port = app->options.sign_in_port;
  workspace::restore_root(**native, workspace::home_folder());
  process::install_workspace_hook();
  app->context->manage(std::move(*native));

  if (app->options.on_dropped) app->outbox.set_dropped(app->options.on_dropped);
  app->outbox.set_wakeup([app] { webview::on_main([app] { drain_at_pace(*app); }); });
  // Synchronous commands run on the main thread, which drains the queue.
  app->outbox.set_flush([app] { drain(*app); });
  webview::run();
  end_process(0);
}

}  // namespace quorvane_lib
