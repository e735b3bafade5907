#pragma once
// End-to-end tests of the real window: a small W3C WebDriver client over
// plain HTTP on 127.0.0.1, and the WebKitWebDriver process that starts the
// test executable for each session. Everything runs under a throw-away HOME
// (and XDG folders), never the machine's own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "subprocess.hpp"
#include "temp_dir.hpp"

namespace quorvane_test::webdriver {

// Failures of the protocol (or of the driver) throw this.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One HTTP request to 127.0.0.1:`port`; the answer's "value".
nlohmann::json request(std::uint16_t port, const std::string& method, const std::string& path,
                       const nlohmann::json* body = nullptr);

class Session;

// A WebKitWebDriver on a free loopback port, with HOME and the XDG folders in
// `home` for everything it starts.
class Driver {
 public:
  explicit Driver(std::filesystem::path home);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return process_->pid(); }
  const std::filesystem::path& home() const noexcept { return home_; }

  // A session whose browser is `binary` started with `args`.
  std::unique_ptr<Session> start(const std::string& binary, const std::vector<std::string>& args = {"--automation"});

 private:
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Spawned> process_;
};

class Session {
 public:
  Session(Driver& driver, std::string id) : driver_(driver), id_(std::move(id)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const noexcept { return id_; }

  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The script's last argument is the callback that ends it.
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
  std::string find(const std::string& css);
  // Scripts and look-ups run in the frame `element` (an iframe found in the
  // current one) until the next switch; `switch_to_top` goes back to the page.
  void switch_to_frame(const std::string& element);
  void switch_to_top();
  // Waits up to 90 s for the element to be shown before it clicks.
  void click(const std::string& element);
  std::string text(const std::string& element);
  void send_keys(const std::string& element, const std::string& keys);
  // Presses `keys` together on the keyboard, wherever the focus is: each
  // goes down in order, then all come up in reverse ("\uE009" is Control).
  void press_keys(const std::vector<std::string>& keys);
  // Asks for an outer window size (the window manager's part is GTK's here).
  void set_window_size(int width, int height);
  // The view's current image as PNG bytes.
  std::string screenshot();
  // Closes the window (the application then ends by itself), waits until the
  // browser process is gone, and ends the session.
  void close_window_and_wait();
  // Ends the session (the driver stops the browser).
  void end();

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr);
  Driver& driver_;
  std::string id_;
  bool ended_ = false;
};

// Polls `script` (sync) until it answers true or `seconds` pass. The
// default only guards against a hang: the window on two busy cores takes
// many times what it takes on an idle machine. A shorter bound is for a wait
// that is expected to run out.
bool wait_for(Session& session, const std::string& script, double seconds = 90);

}  // namespace quorvane_test::webdriver
