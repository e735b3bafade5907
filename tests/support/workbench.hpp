#pragma once
// The steps every end-to-end test of a page takes in the real window: open
// the test executable under a fresh HOME, get past the sign-in screen and the
// introduction as a person would, click by visible text, wait for text, and
// keep screenshots under the build folder's "artifacts".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/secret.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace quorvane_test::workbench {

// A script for `wait_for`/`execute`: true once `text` is in the page's
// visible text.
std::string shows(const std::string& text);

// A script for `execute` that puts a recorder in front of the page's
// receiving end: every message the shell delivers is kept in order in
// `window.__qvTest.messages`, then handed on to the page's own bridge;
// answers to calls a test posts itself (ids from `nextId`, above 1e9) settle
// `waiters` (an answer sent in parts whole, marked `parts`); `generation` is
// learnt from the answers to the page's own calls.
// Answers true; installing it twice changes nothing.
extern const std::string install_recorder;
// After `install_recorder`: large values are recorded as their length only
// (the value and payload left out), so reading the record back stays small.
extern const std::string record_briefly;

// The promise rejections the page left unhandled since its window opened
// (`Workbench::open` puts the recorder in before the page's first screen),
// each as its reason's text and stack.
std::vector<std::string> unhandled_rejections(webdriver::Session& session);

// Clicks the first enabled element under `scope` (a selector, or the whole
// page) matching `selector` whose trimmed text is exactly `label`; false
// when there is none.
bool click_text(webdriver::Session& session, const std::string& selector, const std::string& label,
                const std::string& scope = "");

// Gets past the sign-in screen and, if it opens, the introduction; true
// once the workbench's shell shows.
bool enter_workbench(webdriver::Session& session);

// Flips the theme with the sidebar's button until the page shows `theme`
// ("light" or "dark"); false when it does not.
bool use_theme(webdriver::Session& session, const std::string& theme);

// Sets the window to `width` (and `height`) and waits until the page has
// taken it; false when it does not.
bool use_width(webdriver::Session& session, int width, int height = 940);

// Connects `key` for this session only on the Settings page's card of
// `provider` ("OpenRouter" or "NVIDIA") and waits for the connection check;
// false (with the card's text in `why`) when the card does not say verified.
bool connect_session_key(webdriver::Session& session, const std::string& provider, const std::string& key,
                         std::string* why = nullptr);

// Writes the view as `<build>/artifacts/<name>` (a PNG).
void save_screenshot(webdriver::Session& session, const std::string& name);

// `text` as an SQL string literal (quotes doubled), for the tests that fill
// a data folder's database before the window opens.
std::string sql_text(const std::string& text);

class Workbench;

// Makes `folder` the workspace the window opens with, as a previous run
// would have left it; before `open`.
void remember_workspace(const Workbench& app, const std::filesystem::path& folder);

// Makes `settings` the saved settings the window opens with; before `open`.
void remember_settings(const Workbench& app, const nlohmann::json& settings);

// The user's GitHub token in the run's private keyring while this lives,
// taken out again however the test ends, so the next window starts signed
// out. `stored` says whether the keyring took it.
class SignedIn {
 public:
  explicit SignedIn(const std::string& token);
  ~SignedIn();
  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;
  bool stored = false;

 private:
  quorvane_lib::credentials::SecretStore store_;
};

// Opens the bottom panel with its shortcut and starts a shell from the
// panel's empty state; true once the shell's prompt shows.
bool start_shell(webdriver::Session& session);

// Types `line` and Enter into the shown shell.
void type_line(webdriver::Session& session, const std::string& line);

// One application window under a fresh HOME. Fakes handed to `serve` answer
// for their host names inside the application (their authorities trusted,
// their hosts mapped to loopback); every other host is unreachable.
class Workbench {
 public:
  explicit Workbench(std::string binary);

  // The fresh HOME; folders made here before `open` are there when it starts.
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_.path() / ".local/share/org.quorvane.desktop"; }
  void serve(const HttpsFake& fake);
  // One more argument for the test executable ("--pick-folder=…", "--ask=yes").
  void pass(std::string argument) { args_.push_back(std::move(argument)); }

  // Starts the window and enters the workbench.
  webdriver::Session& open();

 private:
  std::string binary_;
  TempDir home_;
  webdriver::Driver driver_;
  std::vector<std::string> args_{"--automation"};
  std::unique_ptr<webdriver::Session> session_;
};

}  // namespace quorvane_test::workbench
