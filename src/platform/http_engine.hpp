#pragma once
// The parts of the HTTPS client that its files share: the transfer record,
// the network thread's engine, the error texts and the header checks. Only
// src/platform/http*.cpp include this.

#include <asio/awaitable.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.hpp"
#include "base/large_buffer.hpp"
#include "base/secret_string.hpp"
#include "platform/http.hpp"

// The public roots, embedded by the build from the system's Mozilla bundle.
extern "C" const char quorvane_http_roots[];
extern "C" const char quorvane_http_roots_end[];

namespace quorvane_lib::platform::http::detail {

// ---- texts (http_texts.cpp)

// The reason phrase of a status, or null for one without.
const char* reason(std::uint16_t status);
Error make_error(ErrorKind kind, std::string url, bool after_head = false);
Error status_error(std::uint16_t status, const std::string& url);

// ---- checks (http_texts.cpp)

bool valid_token(std::string_view text);
// A header value may hold visible bytes, spaces and tabs; a line break or
// another control byte would let a value start a header of its own.
bool valid_value(std::string_view text);
std::string_view trim(std::string_view text);
std::size_t count_certificates(std::string_view pem);

// ---- transfers (http_engine.cpp)

using Clock = std::chrono::steady_clock;
using Command = std::move_only_function<void()>;

enum class Want { nothing, head, chunk, end };

// A stream holds at most this much unread body before the transfer pauses.
constexpr std::size_t high_water = std::size_t{1} << 20;

struct Engine;

struct Transfer {
  // Set before the transfer starts, read-only afterwards.
  std::string url;      // as given, for the transport
  std::string display;  // for texts
  std::string method;
  std::vector<std::string> header_lines;
  std::string body;
  std::string proxy;
  long timeout_ms = 0;
  bool fresh_connection = false;
  std::optional<std::chrono::milliseconds> head_timeout;
  base::CancelRegistration cancel_registration;

  // The network thread's own.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool active = false;
  std::optional<Clock::time_point> head_deadline;
  std::uint16_t block_status = 0;
  std::vector<Header> block_headers;
  bool head_seen = false;
  // The body length the head announced (Content-Length without a transfer
  // coding), and the body bytes taken in so far.
  std::optional<std::uint64_t> expected_length;
  std::uint64_t received = 0;

  // Shared between the network thread and the awaiting coroutine.
  std::mutex mutex;
  bool head_done = false;
  Response head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool resume_queued = false;
  bool collect = false;
  std::optional<std::size_t> cap;
  std::string collected;
  // The room of `collected` mapped in ahead of a long body; stopped before
  // that room is wiped or handed out.
  base::MappingAhead mapping;
  bool finished = false;
  std::optional<Error> error;
  Want want = Want::nothing;
  Command waiter;

  ~Transfer() {
    for (auto& line : header_lines) base::wipe(line);
    base::wipe(body);
  }
};

struct Engine {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::string roots;
  curl_slist* connect_to = nullptr;
  std::map<std::string, std::optional<std::string>, std::less<>> environment;
  std::chrono::milliseconds default_timeout{};
  std::chrono::milliseconds connect_timeout{};
  std::size_t default_body_cap = 0;

  std::mutex mutex;
  std::vector<Command> queue;
  bool stopping = false;
  std::thread thread;

  // The network thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<CURL*> spare;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      thread.join();
    }
    queue.clear();
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      queue.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  std::optional<std::string> lookup(std::string_view name) const {
    const auto it = environment.find(name);
    return it == environment.end() ? std::nullopt : it->second;
  }

  void run();
  void start(const std::shared_ptr<Transfer>& t);
  void retire(Transfer& t);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
  void resume(Transfer& t);
  int expire_heads();
};

bool ready(const Transfer& t);
// Wakes the awaiting coroutine when what it waits for is there.
void notify(Transfer& t);
// Ends the transfer from the caller's side (cancelled, dropped) or on the
// head time-out; the network thread then drops the connection.
void fail_now(Transfer& t, ErrorKind kind);
// Stops a transfer from any thread: the awaiting coroutine is woken at once
// and the network thread drops the connection.
void stop_transfer(const std::weak_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, ErrorKind kind);
// Called with t->mutex held.
void queue_resume(Engine& engine, const std::shared_ptr<Transfer>& t);
// Suspends the coroutine until the transfer has what `want` asks for. An
// asio cancellation of the wait (the losing side of `||`) stops the
// transfer: a body read that was broken off cannot be picked up again.
asio::awaitable<void> wait_for(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, Want want);

}  // namespace quorvane_lib::platform::http::detail
