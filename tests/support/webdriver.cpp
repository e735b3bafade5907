/*
 * Drives a browser window by sending WebDriver commands over one short HTTP connection each.
 * Driver starts the WebKitWebDriver process, retrying until that very process answers on the
 * chosen port, and start() opens a Session. Session methods build a JSON body and pass through
 * call() to request(), which unwraps the "value" field or turns an error status into Error. A
 * Session keeps a reference to its Driver, so it must be destroyed first. Waiting is done by
 * polling with a deadline, both for page conditions and for the browser process to end.
 */
#include "webdriver.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/evp.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/git_repo.hpp"

namespace quorvane_test::webdriver {

namespace {

// The fixed key under which the WebDriver standard wraps an element reference, both in answers and
// in arguments.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Binding to port 0 lets the kernel choose. The acceptor closes on return, so the port is free at
// that moment but not reserved.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Whether the process listens on 127.0.0.1:`port` itself: another run's
// driver may have taken the port between our pick and its start, and would
// answer in its stead.
bool listens_on(pid_t pid, std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is a listening socket. Its inode is put in the form that the links under
    // /proc/<pid>/fd show, so the two can be compared directly.
    if (address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  std::error_code error;
  // With the error code, a process that is already gone gives an empty listing and the answer
  // false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && inodes.contains(target.string())) return true;
  }
  return false;
}

// Each chunk is a hexadecimal size line, the data and a line end. For "5\r\nhello\r\n0\r\n\r\n"
// the size line ends at 1, five bytes are taken from 3, and the next size is read at 10, where 0
// stops the loop.
std::string decode_chunked(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const auto size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out.append(body, eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  // Four characters decode to three bytes, and the three extra bytes leave room for rounding down.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw Error("screenshot is not base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing "=" takes one off: "TWE="
  // decodes to 3 bytes, of which 2 are kept.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

}  // namespace

// Asks for the connection to be closed, so the answer is simply everything up to end of file and
// needs no Content-Length handling. Failures to connect or write come out as asio exceptions, not
// as Error, which matters to callers that catch only Error.
nlohmann::json request(std::uint16_t port, const std::string& method, const std::string& path,
                       const nlohmann::json* body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // A hung driver fails the test instead of hanging it.
  timeval limit{120, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Invalid UTF-8 in an argument is replaced rather than making dump() throw.
  const std::string payload = body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "";
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (body)
    head +=
        "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
  head += "\r\n";
  asio::write(socket, asio::buffer(head + payload));

  std::string response;
  asio::error_code ec;
  char buffer[65536];
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buffer), ec);
    response.append(buffer, n);
    if (ec) break;
  }
  if (ec != asio::error::eof && response.empty()) throw Error("no answer from the driver: " + ec.message());

  const auto split = response.find("\r\n\r\n");
  if (split == std::string::npos) throw Error("malformed answer from the driver");
  std::string headers = response.substr(0, split);
  std::string content = response.substr(split + 4);
  // Header names are case-insensitive, so the search below runs on a lower-case copy.
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (headers.find("transfer-encoding: chunked") != std::string::npos) content = decode_chunked(content);
  // The three digits after the first space: "HTTP/1.1 404 Not Found" gives 404.
  const int status = std::stoi(response.substr(response.find(' ') + 1, 3));

  auto json = nlohmann::json::parse(content, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw Error("answer is not JSON: " + content.substr(0, 200));
  auto value = json.value("value", nlohmann::json());
  if (status >= 400) {
    std::string what = method + " " + path + ": ";
    // The driver's error name becomes part of the message, and Session::click looks for it there.
    if (value.is_object())
      what += value.value("error", std::string("error")) + ": " + value.value("message", std::string());
    throw Error(what);
  }
  return value;
}

// Returns only when a driver is ready; otherwise it throws, and process_, already a complete
// member, then stops its process group.
Driver::Driver(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / ".local/share");
  std::filesystem::create_directories(home_ / ".config");
  std::filesystem::create_directories(home_ / ".cache");
  EnvChanges env{
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      // The window's Git (a clone) reads only its HOME's configuration,
      // whatever Git variables the machine running the tests has set: a
      // certificate authority named there would win over a fake host's.
      {"GIT_CONFIG_NOSYSTEM", "1"},
  };
  // An empty optional removes the variable from the inherited environment.
  for (const char* name : machine_git_variables) env[name] = std::nullopt;
  // The port is free when picked, not when the driver binds it: a driver
  // that could not listen there ends, and starts again on another.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    process_ = std::make_unique<Spawned>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
        env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (process_->running()) {
      try {
        const auto status = request(port_, "GET", "/status");
        // A ready answer alone is not enough, as it could come from another driver on the same
        // port.
        if (status.value("ready", false) && listens_on(process_->pid(), port_)) return;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > deadline) throw Error("WebKitWebDriver did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only when the process ended by itself. Up to five ports are tried; running past the
    // deadline throws at once instead.
    if (attempt == 5) throw Error("WebKitWebDriver ended at start");
  }
}

Driver::~Driver() { process_->stop(); }

std::unique_ptr<Session> Driver::start(const std::string& binary, const std::vector<std::string>& args) {
  const nlohmann::json body = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}},
  };
  const auto value = request(port_, "POST", "/session", &body);
  const auto id = value.value("sessionId", std::string());
  if (id.empty()) throw Error("no session id in " + value.dump());
  return std::make_unique<Session>(*this, id);
}

Session::~Session() {
  // end() lets connection errors through, and none may leave a destructor.
  try {
    end();
  } catch (const std::exception&) {
  }
}

nlohmann::json Session::call(const std::string& method, const std::string& path, const nlohmann::json* body) {
  return request(driver_.port(), method, "/session/" + id_ + path, body);
}

nlohmann::json Session::execute(const std::string& script, nlohmann::json args) {
  const nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  return call("POST", "/execute/sync", &body);
}

nlohmann::json Session::execute_async(const std::string& script, nlohmann::json args) {
  const nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  return call("POST", "/execute/async", &body);
}

// A selector without a match is an error status in the protocol, so it throws instead of returning
// an empty string.
std::string Session::find(const std::string& css) {
  const nlohmann::json body = {{"using", "css selector"}, {"value", css}};
  const auto value = call("POST", "/element", &body);
  return value.value(element_key, std::string());
}

void Session::switch_to_frame(const std::string& element) {
  const nlohmann::json body = {{"id", {{element_key, element}}}};
  call("POST", "/frame", &body);
}

void Session::switch_to_top() {
  // A null id selects the top-level page, however deep the current frame is, and not just its
  // parent.
  const nlohmann::json body = {{"id", nullptr}};
  call("POST", "/frame", &body);
}

void Session::click(const std::string& element) {
  // The command takes no parameters, but the protocol still wants a JSON object as the body of a
  // POST.
  const auto body = nlohmann::json::object();
  // An element just put in the document may not be laid out or shown yet;
  // the click waits for that, bounded against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    try {
      call("POST", "/element/" + element + "/click", &body);
      return;
    } catch (const Error& error) {
      // Only this error is worth another try. Others, such as a stale element, are thrown on at
      // once, and so is this one after the deadline.
      if (std::string_view(error.what()).find("element not interactable") == std::string_view::npos ||
          std::chrono::steady_clock::now() > deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Session::text(const std::string& element) {
  return call("GET", "/element/" + element + "/text").get<std::string>();
}

void Session::send_keys(const std::string& element, const std::string& keys) {
  const nlohmann::json body = {{"text", keys}};
  call("POST", "/element/" + element + "/value", &body);
}

// Control and "a" give four steps: Control down, "a" down, "a" up, Control up. The modifier is
// therefore held for as long as the key it modifies.
void Session::press_keys(const std::vector<std::string>& keys) {
  auto actions = nlohmann::json::array();
  for (const auto& key : keys) actions.push_back({{"type", "keyDown"}, {"value", key}});
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) actions.push_back({{"type", "keyUp"}, {"value", *key}});
  // The additional pair of braces makes a list with a single input source, the keyboard.
  const nlohmann::json body = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}};
  call("POST", "/actions", &body);
  // Clears the driver's input state, so no key counts as held for the next call.
  call("DELETE", "/actions");
}

void Session::set_window_size(int width, int height) {
  const nlohmann::json body = {{"width", width}, {"height", height}};
  call("POST", "/window/rect", &body);
}

// Without accelerated compositing (no GPU) the view paints only where
// something changed, and the driver's capture waits for the next painted
// frame: on a page at rest it would wait for ever. A one-pixel mark at the
// top left, its opacity too low to change a pixel, is redrawn every frame
// while the capture runs.
std::string Session::screenshot() {
  // The mark is in place before the capture is requested. It ignores pointer events and keeps a
  // handle on window, by which a later script can find it.
  execute(R"js(
    const mark = document.createElement("div");
    mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;" +
        "z-index:2147483647;background:#000;opacity:0.001";
    document.documentElement.appendChild(mark);
    let on = true;
    const tick = () => {
      if (!mark.isConnected) return;
      on = !on;
      mark.style.opacity = on ? "0.001" : "0.002";
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__qvCaptureMark = mark;
    return true;
  )js");
  auto png = base64_decode(call("GET", "/screenshot").get<std::string>());
  // Taking the mark out also ends its redraw loop, which stops once the mark is no longer in the
  // document.
  execute("window.__qvCaptureMark?.remove(); delete window.__qvCaptureMark; return true;");
  return png;
}

void Session::close_window_and_wait() {
  // Taken before the window closes, because afterwards there may be no child left to watch. An
  // empty list throws, as the wait below would then pass without checking anything.
  const auto browsers = live_children(driver_.pid());
  if (browsers.empty()) throw Error("the driver has no browser process");
  try {
    call("DELETE", "/window");
  } catch (const Error&) {
    // The browser may be gone before the driver could answer.
  }
  // One deadline covers all the processes together, not 20 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const pid_t pid : browsers) {
    // has_ended also accepts a zombie, so the wait does not depend on the driver collecting its
    // child.
    while (!has_ended(pid)) {
      if (std::chrono::steady_clock::now() > deadline)
        throw Error("the application did not end after its window closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Marks the session as ended, so that the destructor sends nothing more.
  end();
}

void Session::end() {
  if (ended_) return;
  // Set before the request, so a failed attempt is not repeated by the destructor.
  ended_ = true;
  try {
    // An Error here can mean that the session went away with its browser, which is the state
    // wanted anyway.
    call("DELETE", "");
  } catch (const Error&) {
  }
}

// The script runs at least once, even with `seconds` at 0. Exceptions other than Error, such as a
// refused connection to the driver, end the wait at once.
bool wait_for(Session& session, const std::string& script, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    try {
      // Only the JSON value true counts; a truthy 1 or a non-empty string keeps the loop waiting.
      if (session.execute(script) == true) return true;
    } catch (const Error&) {
      // The page may be between documents.
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What the page showed instead, for the failure's report.
  std::string shown;
  try {
    const auto text = session.execute("return document.body ? document.body.innerText : '';");
    // Long pages and scripts are cut so that the report stays readable.
    if (text.is_string()) shown = text.get<std::string>().substr(0, 2000);
  } catch (const Error&) {
    shown = "(no page)";
  }
  std::fprintf(stderr, "wait_for: not true within %.0f s:\n%s\nThe page shows:\n%s\n", seconds,
               script.substr(0, 400).c_str(), shown.c_str());
  return false;
}

}  // namespace quorvane_test::webdriver
