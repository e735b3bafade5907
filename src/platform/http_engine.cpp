// The HTTPS client's engine on libcurl. One network thread owns a curl multi
// handle (and with it the connection pool); coroutines hand it transfers
// through a command queue and are resumed on their own executor when what
// they wait for (the head, a chunk, the end) has arrived. Nothing here
// blocks a worker thread while a transfer runs.

#include "platform/http_engine.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <expected>
#include <variant>

#include "base/ascii.hpp"
#include "base/large_buffer.hpp"
#include "quorvane_version.hpp"

namespace quorvane_lib::platform::http::detail {

bool ready(const Transfer& t) {
  switch (t.want) {
    case Want::nothing: return false;
    case Want::head: return t.head_done || t.finished;
    case Want::chunk: return !t.chunks.empty() || t.finished;
    case Want::end: return t.finished;
  }
  return false;
}

// Wakes the awaiting coroutine when what it waits for is there.
void notify(Transfer& t) {
  std::lock_guard lock(t.mutex);
  if (!t.waiter || !ready(t)) return;
  // Posted (never run here) and destroyed, with its copy of the executor,
  // under the lock: the resumed coroutine takes the lock first, so the call
  // cannot end, and its executor go, while this thread still holds a copy.
  Command waiter = std::move(t.waiter);
  t.waiter = nullptr;
  t.want = Want::nothing;
  waiter();
}

// Ends the transfer from the caller's side (cancelled, dropped) or on the
// head time-out; the network thread then drops the connection.
void fail_now(Transfer& t, ErrorKind kind) {
  {
    std::lock_guard lock(t.mutex);
    if (!t.finished) {
      if (!t.error) t.error = make_error(kind, t.display, t.head_done);
      t.finished = true;
      t.chunks.clear();
      t.buffered = 0;
      t.mapping.stop();
      base::wipe(t.collected);
    }
  }
  // The waiter may want anything; a finished transfer satisfies every want.
  notify(t);
}

// The body length a final head announces: none without a Content-Length or
// with a transfer coding (the coding frames the body then); an error when the
// number does not fit 64 bits. Other malformed values the transport refuses
// itself.
std::expected<std::optional<std::uint64_t>, std::monostate> announced_length(const std::vector<Header>& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (base::ascii::equals_ignoring_case(h.name, "transfer-encoding")) return std::optional<std::uint64_t>();
    if (length || !base::ascii::equals_ignoring_case(h.name, "content-length")) continue;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::monostate{});
    if (ec == std::errc() && end == h.value.data() + h.value.size()) length = value;
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.head_seen) return length;  // trailers
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return length;  // stopped by the caller; nothing more is taken in
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.block_headers.clear();
    t.block_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      if (const auto status = base::ascii::decimal<std::uint16_t>(line.substr(space + 1, 3))) t.block_status = *status;
    }
    return length;
  }
  if (line.empty()) {
    // The end of a head. Informational heads (100, 103) are skipped; the
    // first final one is the reply.
    if (t.block_status >= 200 || t.block_status == 101) {
      t.head_seen = true;
      const auto length = announced_length(t.block_headers);
      if (!length) {
        // A length no counter holds: the transport would read such a body
        // up to the close and call it complete.
        std::lock_guard lock(t.mutex);
        if (!t.error) t.error = make_error(ErrorKind::body, t.display);
        return 0;
      }
      if (t.method != "HEAD" && t.block_status != 204 && t.block_status != 304) t.expected_length = *length;
      {
        std::lock_guard lock(t.mutex);
        t.head.status = t.block_status;
        t.head.headers = std::move(t.block_headers);
        t.head.url = t.display;
        t.head_done = true;
        // A whole-body read of a known length (one the transport keeps
        // to: no transfer coding, a reply with a body) grows its buffer
        // once, and a long one is mapped in on another thread while the
        // body comes. Not for a transfer stopped meanwhile: nothing more
        // comes, and the room would wait for the transfer to go.
        if (t.collect && !t.finished && t.expected_length && (!t.cap || *t.expected_length <= *t.cap)) {
          const auto room =
              static_cast<std::size_t>(std::min<std::uint64_t>(*t.expected_length, std::uint64_t{1} << 28));
          t.mapping = base::reserve_mapping_ahead(t.collected, room);
        }
      }
      notify(t);
    }
    t.block_headers.clear();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    auto& value = t.block_headers.back().value;
    value += ' ';
    value += trim(line);
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.block_headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return 0;
    t.received += length;
    if (t.collect) {
      if (t.cap && t.collected.size() + length > *t.cap) {
        t.mapping.stop();
        base::wipe(t.collected);
        t.error = make_error(ErrorKind::over_cap, t.display);
        return 0;
      }
      // Past its room the text moves: the room's mapping ends first.
      if (t.collected.size() + length > t.collected.capacity()) t.mapping.stop();
      t.collected.append(data, length);
      return length;
    }
    if (t.buffered >= high_water) {
      t.received -= length;  // handed over again after the pause
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, length);
    t.buffered += length;
  }
  notify(t);
  return length;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    if (t->finished) return;  // cancelled before it started
  }
  CURL* easy = nullptr;
  if (!spare.empty()) {
    easy = spare.back();
    spare.pop_back();
  } else {
    easy = curl_easy_init();
  }
  if (!easy) {
    finish(t, make_error(ErrorKind::builder, t->display));
    return;
  }
  t->easy = easy;
  for (const auto& line : t->header_lines) {
    auto* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) {
      finish(t, make_error(ErrorKind::builder, t->display));
      return;
    }
    t->header_list = next;
  }
  curl_blob blob{};
  blob.data = roots.data();
  blob.len = roots.size();
  blob.flags = CURL_BLOB_NOCOPY;

  bool ok =
      set(easy, CURLOPT_URL, t->url.c_str()) && set(easy, CURLOPT_PRIVATE, t.get()) &&
      set(easy, CURLOPT_PROTOCOLS_STR, "https") && set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
      set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_MAXREDIRS, 0L) &&
      set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
      set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
      set(easy, CURLOPT_CAINFO_BLOB, &blob) && set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
      // An empty proxy and an empty exception list stop the transport
      // from reading the proxy variables itself.
      set(easy, CURLOPT_PROXY, t->proxy.c_str()) && set(easy, CURLOPT_NOPROXY, "") &&
      set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
      set(easy, CURLOPT_USERAGENT, quorvane_version::user_agent.data()) &&
      set(easy, CURLOPT_HTTPHEADER, t->header_list) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
      set(easy, CURLOPT_VERBOSE, 0L) && set(easy, CURLOPT_TIMEOUT_MS, t->timeout_ms) &&
      set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, connect_timeout.count()))) &&
      set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, t.get()) &&
      set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, t.get()) &&
      set(easy, CURLOPT_SHARE, share) && set(easy, CURLOPT_BUFFERSIZE, 65536L);
  if (ok && connect_to) ok = set(easy, CURLOPT_CONNECT_TO, connect_to);
  if (ok && t->fresh_connection) ok = set(easy, CURLOPT_FRESH_CONNECT, 1L);
  // An HTTPS proxy is checked against the same roots. Set only when there
  // is a proxy: the transport copies the roots for every request it is given.
  if (ok && !t->proxy.empty()) ok = set(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  if (ok) {
    if (t->method == "HEAD") {
      ok = set(easy, CURLOPT_NOBODY, 1L);
    } else if (t->body.empty() && t->method != "POST" && t->method != "PUT" && t->method != "PATCH") {
      ok = set(easy, CURLOPT_HTTPGET, 1L);
      if (ok && t->method != "GET") ok = set(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    } else {
      ok = set(easy, CURLOPT_POSTFIELDS, t->body.data()) &&
           set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      if (ok && t->method != "POST") ok = set(easy, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
  }
  if (!ok || curl_multi_add_handle(multi, easy) != CURLM_OK) {
    finish(t, make_error(ErrorKind::builder, t->display));
    return;
  }
  t->active = true;
  active.emplace(easy, t);
  if (t->head_timeout) t->head_deadline = Clock::now() + *t->head_timeout;
}

void Engine::retire(Transfer& t) {
  if (t.easy) {
    if (t.active) curl_multi_remove_handle(multi, t.easy);
    active.erase(t.easy);
    // Handles are kept for the next transfers; a reset one keeps nothing
    // of this request but its share of the pool.
    curl_easy_reset(t.easy);
    if (spare.size() < 16) spare.push_back(t.easy);
    else curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  t.active = false;
  for (auto* node = t.header_list; node; node = node->next)
    if (node->data) OPENSSL_cleanse(node->data, std::strlen(node->data));
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
  retire(*t);
  {
    std::lock_guard lock(t->mutex);
    if (!t->finished) {
      if (!t->error && error) t->error = std::move(error);
      t->mapping.stop();
      if (t->error && t->error->kind == ErrorKind::over_cap) base::wipe(t->collected);
      t->finished = true;
    }
  }
  notify(*t);
}

void Engine::resume(Transfer& t) {
  {
    std::lock_guard lock(t.mutex);
    t.resume_queued = false;
    if (!t.paused || t.finished) return;
    t.paused = false;
  }
  if (t.easy && t.active) curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

// Ends every transfer whose head is overdue; answers how long the network
// thread may sleep before the next head deadline.
int Engine::expire_heads() {
  const auto now = Clock::now();
  int wait = 1000;
  std::vector<std::shared_ptr<Transfer>> overdue;
  for (auto& [easy, t] : active) {
    if (!t->head_deadline || t->head_seen) continue;
    if (*t->head_deadline <= now) {
      overdue.push_back(t);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t->head_deadline - now).count() + 1;
      wait = std::min<int>(wait, static_cast<int>(left));
    }
  }
  for (auto& t : overdue) {
    fail_now(*t, ErrorKind::head_timeout);
    retire(*t);
  }
  return wait;
}

void Engine::run() {
  for (;;) {
    std::vector<Command> commands;
    bool stop;
    {
      std::lock_guard lock(mutex);
      commands.swap(queue);
      stop = stopping;
    }
    for (auto& command : commands) command();
    if (stop) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto it = active.find(message->easy_handle);
      if (it == active.end()) continue;
      auto t = it->second;
      const CURLcode code = message->data.result;
      bool head_done;
      {
        std::lock_guard lock(t->mutex);
        head_done = t->head_done;
      }
      std::optional<Error> error;
      if (code != CURLE_OK || !head_done) {
        error = make_error(head_done ? ErrorKind::body : ErrorKind::request, t->display);
        error->timeout = code == CURLE_OPERATION_TIMEDOUT;
        error->detail = code != CURLE_OK ? curl_easy_strerror(code) : "no response head";
      } else if (t->expected_length && t->received != *t->expected_length) {
        // Ended before the announced length: a cut reply, never a short one.
        error = make_error(ErrorKind::body, t->display);
        error->detail = "the body is shorter than its Content-Length";
      }
      finish(t, std::move(error));
    }
    const int wait = expire_heads();
    {
      std::lock_guard lock(mutex);
      if (!queue.empty() || stopping) continue;
    }
    curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  std::vector<std::shared_ptr<Transfer>> left;
  for (auto& [easy, t] : active) left.push_back(t);
  for (auto& t : left) {
    Error error = make_error(ErrorKind::request, t->display);
    error.detail = "the client was shut down";
    finish(t, error);
  }
}

// Stops a transfer from any thread: the awaiting coroutine is woken at once
// and the network thread drops the connection.
void stop_transfer(const std::weak_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, ErrorKind kind) {
  fail_now(*t, kind);
  if (auto e = engine.lock()) {
    Engine* raw = e.get();
    raw->post([raw, t] { raw->retire(*t); });
  }
}

void queue_resume(Engine& engine, const std::shared_ptr<Transfer>& t) {
  // Called with t->mutex held.
  if (!t->paused || t->resume_queued || t->finished) return;
  t->resume_queued = true;
  Engine* raw = &engine;
  engine.post([raw, t] { raw->resume(*t); });
}

// Suspends the coroutine until the transfer has what `want` asks for. An
// asio cancellation of the wait (the losing side of `||`) stops the
// transfer: a body read that was broken off cannot be picked up again.
asio::awaitable<void> wait_for(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, Want want) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t),
                       engine_weak = std::weak_ptr<Engine>(engine)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // Stopping the transfer completes the wait, and the coroutine,
            // resumed on another thread, clears this slot: this handler is
            // destroyed while it runs, so nothing of it is read after.
            auto transfer = weak.lock();
            const auto engine = engine_weak;
            if (transfer) stop_transfer(engine, transfer, ErrorKind::cancelled);
          });
        }
        std::unique_lock lock(t->mutex);
        t->want = want;
        if (ready(*t)) {
          t->want = Want::nothing;
          lock.unlock();
          if (slot.is_connected()) slot.clear();
          asio::post(executor, std::move(handler));
          return;
        }
        t->waiter = [h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); };
      },
      asio::use_awaitable);
}

}  // namespace quorvane_lib::platform::http::detail
