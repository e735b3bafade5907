// The copies of an API key in the desktop shell's memory along a whole key
// flow in the real window: the key saved in the system keyring from the
// Settings page, ten chats against the scripted loopback model service, the
// key disconnected again. After each step bench/scripts/secret_copies.py
// scans the shell's process (not its web process) for the key as UTF-8,
// UTF-16 and base64, and prints every copy with the bytes around it, which
// tell its owner (the posted command text, a request's header list, the
// keyring's D-Bus reply). Run by hand inside a display and a private
// keyring, like the end-to-end tests:
//
//   cmake --build build -j4 --target secret_copies_window_bench
//   cd build && ../tests/support/with-keyring xvfb-run -a -s "-screen 0 1600x1200x24" bench/secret_copies_window_bench
//
// Reports the copies before the key is typed (`before_shell`, `before_web`)
// and after each step (`set_…`, `chats_…`, `delete_…`) in each process
// (`…_shell`, `…_web`, `…_network`), and of each count the copies in
// buffers of our own (`…_ours`), which after the removal must be none.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/native_state.hpp"
#include "support/scripted_model.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/workbench.hpp"

namespace {

using nlohmann::json;
using quorvane_test::ScriptedModel;
using quorvane_test::TempDir;
using quorvane_test::webdriver::Driver;
using quorvane_test::webdriver::Session;
using quorvane_test::webdriver::wait_for;
using quorvane_test::workbench::click_text;
using quorvane_test::workbench::shows;
namespace fs = std::filesystem;

const std::string app_binary = QUORVANE_TEST_APP;
const fs::path scanner = fs::path(__FILE__).parent_path().parent_path() / "scripts" / "secret_copies.py";
const std::string enter_key = "\xEE\x80\x87";

// The shell's process: the driver's descendant running the test executable.
pid_t shell_process(pid_t driver) {
  const std::string name = fs::path(app_binary).filename().string().substr(0, 15);
  for (const pid_t pid : quorvane_test::live_descendants(driver)) {
    if (quorvane_test::process_name(pid) == name) return pid;
  }
  return -1;
}

// What the scanner counted in one process: the copies, by mapping kind
// ("heap", "anonymous", …) and by owner ("owner:ours", "owner:WebKit", …),
// under "total" all of them.
using Counts = std::map<std::string, double>;

// The scanner's listing for `step` over the shell and its WebKit processes,
// printed; answers the counts by process: "shell", "web", "network".
std::map<std::string, Counts> scan(pid_t shell, const std::string& step) {
  const std::string command = "python3 " + scanner.string() + " --context 48 --tree " + std::to_string(shell) +
                              " --secret " + quorvane_test::scripted_model_key;
  std::map<std::string, Counts> counts;
  std::cerr << "== " << step << "\n";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return counts;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    const std::string text = line;
    std::cerr << text;
    if (!text.starts_with("copies ")) continue;
    // "copies <name>[<pid>]: <n> kind=n … | owner:who=n … | read …"
    const auto bracket = text.find('[');
    const auto colon = text.find("]: ");
    if (bracket == std::string::npos || colon == std::string::npos) continue;
    const std::string name = text.substr(7, bracket - 7);
    const std::string process = name.starts_with("WebKitWebProces")                                      ? "web"
                                : name.starts_with("WebKitNetworkPr")                                    ? "network"
                                : std::to_string(shell) == text.substr(bracket + 1, colon - bracket - 1) ? "shell"
                                                                                                         : name;
    auto& into = counts[process];
    std::istringstream fields(text.substr(colon + 3));
    double total = 0;
    fields >> total;
    into["total"] += total;
    for (std::string field; fields >> field;) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      into[field.substr(0, eq)] += std::stod(field.substr(eq + 1));
    }
  }
  ::pclose(out);
  return counts;
}

// Opens the sidebar's page `label` once its button is there.
bool open_page(Session& session, const std::string& label) {
  const std::string selector = ".sidebar button[aria-label='" + label + "']";
  if (!wait_for(session, "return !!document.querySelector(\"" + selector + "\");", 20)) return false;
  session.click(session.find(selector));
  return true;
}

// On the Settings page, saves the key in the system keyring and waits for
// the connection check.
bool save_key(Session& session) {
  const auto failed = [](const char* step) {
    std::cerr << "saving the key: " << step << "\n";
    return false;
  };
  session.click(session.find(".sidebar button[aria-label='Settings']"));
  if (!wait_for(session, shows("Make it your workbench."), 30)) return failed("no Settings page");
  const std::string mark_card = R"js(
    for (const card of document.querySelectorAll(".provider-card")) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return !!document.querySelector("[data-qv-card=OpenRouter]");
  )js";
  if (!wait_for(session, mark_card, 30)) return failed("no OpenRouter card");
  session.send_keys(session.find("[data-qv-card=OpenRouter] input[aria-label='OpenRouter API key']"),
                    quorvane_test::scripted_model_key);
  if (!wait_for(session, "return !document.querySelector('[data-qv-card=OpenRouter] .primary-button').disabled;", 30)) {
    return failed("the Connect button stays disabled");
  }
  if (!click_text(session, "button", "Connect", "[data-qv-card=OpenRouter]")) return failed("no Connect button");
  if (wait_for(session, shows("Connection verified · 1 models available"), 60) &&
      wait_for(session, shows("Key saved"), 10)) {
    return true;
  }
  const auto card = session.execute("return document.querySelector('[data-qv-card=OpenRouter]').innerText;");
  std::cerr << "the OpenRouter card reads: " << card.dump() << "\n";
  return false;
}

bool chat(Session& session, int round) {
  if (!open_page(session, "Chat")) return false;
  const std::string box_selector = ".composer textarea[aria-label='Message Quorvane']";
  if (!wait_for(session, "return !!document.querySelector(\"" + box_selector + "\");")) return false;
  const auto box = session.find(box_selector);
  session.send_keys(box, "Say hello, round " + std::to_string(round) + ".");
  session.send_keys(box, enter_key);
  const std::string answered =
      "return document.querySelectorAll('.message.assistant:not(.streaming)').length >= " + std::to_string(round + 1) +
      " && !document.querySelector(\".composer button[aria-label='Stop generation']\");";
  return wait_for(session, answered, 20);
}

bool disconnect(Session& session) {
  if (!open_page(session, "Settings")) return false;
  if (!wait_for(session, shows("Make it your workbench."))) return false;
  const std::string mark_card = R"js(
    for (const card of document.querySelectorAll(".provider-card")) card.setAttribute("data-qv-card", card.querySelector("h3").textContent);
    return !!document.querySelector("[data-qv-card=OpenRouter]");
  )js";
  if (!wait_for(session, mark_card)) return false;
  if (!click_text(session, "button", "Disconnect", "[data-qv-card=OpenRouter]")) return false;
  return wait_for(session, shows("Disconnected."), 10);
}

void BM_key_copies_along_a_key_flow(benchmark::State& state) {
  ScriptedModel model(ScriptedModel::EveryTurn{}, [](const json&, std::size_t) {
    return quorvane_test::text_reply({"Hello", " there."});
  });
  TempDir home;
  {
    auto native = quorvane_test::fresh_native(home.path() / ".local/share/org.quorvane.desktop");
    quorvane_test::exec_sql(*native, "INSERT OR REPLACE INTO kv(key,value) VALUES('settings'," +
                                         quorvane_test::workbench::sql_text(R"({"onboarding":true})") + ")");
  }
  const auto pem = home.path() / "ca.pem";
  std::ofstream(pem, std::ios::binary) << model.provider().ca_pem();
  const std::vector<std::string> args{
      "--automation", "--trust-root=" + pem.string(),
      "--connect-to=" + model.provider().host() + "=" + std::to_string(model.provider().port())};
  Driver driver(home.path());
  for (auto _ : state) {
    auto session = driver.start(app_binary, args);
    if (!wait_for(*session, "return document.readyState === 'complete';")) return state.SkipWithError("no page");
    if (!quorvane_test::workbench::enter_workbench(*session)) return state.SkipWithError("no workbench");
    session->set_window_size(1440, 940);
    const pid_t shell = shell_process(driver.pid());
    if (shell <= 0) return state.SkipWithError("the shell's process was not found");

    const auto before = scan(shell, "before");
    if (!save_key(*session)) return state.SkipWithError("the key was not saved");
    const auto set = scan(shell, "after credential_set");
    for (int round = 0; round < 10; ++round) {
      if (!chat(*session, round)) return state.SkipWithError("a chat was not answered");
    }
    const auto chats = scan(shell, "after ten chats");
    if (!disconnect(*session)) return state.SkipWithError("the key was not disconnected");
    const auto removed = scan(shell, "after credential_delete");

    const auto get = [](const std::map<std::string, Counts>& counts, const char* process, const char* key) {
      const auto in = counts.find(process);
      if (in == counts.end()) return 0.0;
      const auto found = in->second.find(key);
      return found == in->second.end() ? 0.0 : found->second;
    };
    state.counters["before_shell"] = get(before, "shell", "total");
    state.counters["before_web"] = get(before, "web", "total");
    for (const auto& [step, counts] : {std::pair{"set", &set}, {"chats", &chats}, {"delete", &removed}}) {
      for (const char* process : {"shell", "web", "network"}) {
        state.counters[std::string(step) + "_" + process] = get(*counts, process, "total");
        state.counters[std::string(step) + "_" + process + "_ours"] = get(*counts, process, "owner:ours");
      }
    }
  }
}
BENCHMARK(BM_key_copies_along_a_key_flow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
