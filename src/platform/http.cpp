// The HTTPS client on libcurl. One network thread owns a curl multi handle
// (and with it the connection pool); coroutines hand it transfers through a
// command queue and are resumed on their own executor when what they wait
// for (the head, a chunk, the end) has arrived. Nothing here blocks a worker
// thread while a transfer runs.

#include "platform/http.hpp"
#include "platform/http_url.hpp"

#include "base/ascii.hpp"

#include "base/try.hpp"
#include "quorvane_version.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

// The public roots, embedded by the build from the system's Mozilla bundle.
extern "C" const char quorvane_http_roots[];
extern "C" const char quorvane_http_roots_end[];

namespace quorvane_lib::platform::http {

namespace {

// ------------------------------------------------------------------ texts

const char* reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

Error make_error(ErrorKind kind, std::string url, bool after_head = false) {
  Error error;
  error.kind = kind;
  error.url = std::move(url);
  switch (kind) {
    case ErrorKind::builder: error.text = "builder error"; break;
    case ErrorKind::request:
    case ErrorKind::head_timeout: error.text = "error sending request"; break;
    case ErrorKind::body:
    case ErrorKind::over_cap: error.text = "request or response body error"; break;
    case ErrorKind::decode: error.text = "error decoding response body"; break;
    case ErrorKind::status: error.text = "HTTP status error"; break;
    case ErrorKind::cancelled:
      error.text = after_head ? "request or response body error" : "error sending request";
      break;
  }
  if (kind == ErrorKind::head_timeout) error.timeout = true;
  if (!error.url.empty()) error.text += " for url (" + error.url + ")";
  return error;
}

Error status_error(std::uint16_t status, const std::string& url) {
  Error error;
  error.kind = ErrorKind::status;
  error.status = status;
  error.url = url;
  error.text = std::string(status < 500 ? "HTTP status client error (" : "HTTP status server error (") +
               status_line(status) + ")";
  if (!url.empty()) error.text += " for url (" + url + ")";
  return error;
}

// --------------------------------------------------------------- checking

bool token_char(unsigned char c) {
  if (base::ascii::is_digit(static_cast<char>(c)) || base::ascii::is_alpha(static_cast<char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// A header value may hold visible bytes, spaces and tabs; a line break or
// another control byte would let a value start a header of its own.
bool valid_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}


std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t count_certificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

// --------------------------------------------------------------- transfers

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
  bool finished = false;
  std::optional<Error> error;
  Want want = Want::nothing;
  Command waiter;

  ~Transfer() {
    for (auto& line : header_lines) base::wipe(line);
    base::wipe(body);
  }
};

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
  Command waiter;
  {
    std::lock_guard lock(t.mutex);
    if (!t.waiter || !ready(t)) return;
    waiter = std::move(t.waiter);
    t.waiter = nullptr;
    t.want = Want::nothing;
  }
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
      base::wipe(t.collected);
    }
  }
  // The waiter may want anything; a finished transfer satisfies every want.
  notify(t);
}

struct Engine {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::string roots;
  curl_slist* connect_to = nullptr;
  std::map<std::string, std::optional<std::string>, std::less<>> environment;
  std::chrono::milliseconds default_timeout{};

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
      unsigned value = 0;
      bool ok = true;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') ok = false;
        else value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (ok) t.block_status = static_cast<std::uint16_t>(value);
    }
    return length;
  }
  if (line.empty()) {
    // The end of a head. Informational heads (100, 103) are skipped; the
    // first final one is the reply.
    if (t.block_status >= 200 || t.block_status == 101) {
      t.head_seen = true;
      {
        std::lock_guard lock(t.mutex);
        t.head.status = t.block_status;
        t.head.headers = std::move(t.block_headers);
        t.head.url = t.display;
        t.head_done = true;
        // A whole-body read of a known length grows its buffer once.
        if (t.collect) {
          for (const auto& h : t.head.headers) {
            if (!base::ascii::equals_ignoring_case(h.name, "content-length")) continue;
            std::size_t length = 0;
            const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
            if (ec == std::errc() && end == h.value.data() + h.value.size() && (!t.cap || length <= *t.cap))
              t.collected.reserve(std::min<std::size_t>(length, std::size_t{1} << 28));
            break;
          }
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
    if (t.collect) {
      if (t.cap && t.collected.size() + length > *t.cap) {
        base::wipe(t.collected);
        t.error = make_error(ErrorKind::over_cap, t.display);
        return 0;
      }
      t.collected.append(data, length);
      return length;
    }
    if (t.buffered >= high_water) {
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

  bool ok = set(easy, CURLOPT_URL, t->url.c_str()) && set(easy, CURLOPT_PRIVATE, t.get()) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "https") && set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_MAXREDIRS, 0L) &&
            set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(easy, CURLOPT_CAINFO_BLOB, &blob) &&
            set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
            set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
            set(easy, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)) &&
            set(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)) &&
            set(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            // An empty proxy and an empty exception list stop the transport
            // from reading the proxy variables itself.
            set(easy, CURLOPT_PROXY, t->proxy.c_str()) && set(easy, CURLOPT_NOPROXY, "") &&
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(easy, CURLOPT_USERAGENT, quorvane_version::user_agent.data()) && set(easy, CURLOPT_HTTPHEADER, t->header_list) &&
            set(easy, CURLOPT_NOSIGNAL, 1L) && set(easy, CURLOPT_VERBOSE, 0L) &&
            set(easy, CURLOPT_TIMEOUT_MS, t->timeout_ms) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, t.get()) &&
            set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, t.get()) &&
            set(easy, CURLOPT_SHARE, share) && set(easy, CURLOPT_BUFFERSIZE, 65536L);
  if (ok && connect_to) ok = set(easy, CURLOPT_CONNECT_TO, connect_to);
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t->head_deadline - now).count() + 1;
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
asio::awaitable<void> wait_for(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t,
                               Want want) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t),
                       engine_weak = std::weak_ptr<Engine>(engine)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto transfer = weak.lock()) stop_transfer(engine_weak, transfer, ErrorKind::cancelled);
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

}  // namespace

// ------------------------------------------------------------------ client

struct Client {
  std::shared_ptr<Engine> engine;
};

struct Stream::State {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
  Response head;

  ~State() {
    if (!transfer) return;
    bool done;
    {
      std::lock_guard lock(transfer->mutex);
      done = transfer->finished;
    }
    if (!done) stop_transfer(engine, transfer, ErrorKind::cancelled);
  }
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
const Response& Stream::head() const { return state_->head; }

std::expected<std::shared_ptr<Client>, std::string> build_client(ClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string failure = "builder error";
  if (global != CURLE_OK) return std::unexpected(failure);
  const auto* version = curl_version_info(CURLVERSION_NOW);
  if (!version || !version->ssl_version || std::strncmp(version->ssl_version, "OpenSSL", 7) != 0)
    return std::unexpected(failure);

  auto engine = std::make_shared<Engine>();
  engine->roots.assign(quorvane_http_roots, static_cast<std::size_t>(quorvane_http_roots_end - quorvane_http_roots));
  if (count_certificates(engine->roots) == 0) return std::unexpected(failure);
  if (!options.extra_root_pem.empty()) {
    if (count_certificates(options.extra_root_pem) == 0) return std::unexpected(failure);
    engine->roots += '\n';
    engine->roots += options.extra_root_pem;
  }
  for (const auto& mapping : options.connect_to) {
    const bool v6 = mapping.to_host.find(':') != std::string::npos;
    const std::string line = mapping.host + ":" + std::to_string(mapping.port) + ":" +
                             (v6 ? "[" + mapping.to_host + "]" : mapping.to_host) + ":" +
                             std::to_string(mapping.to_port);
    auto* next = curl_slist_append(engine->connect_to, line.c_str());
    if (!next) return std::unexpected(failure);
    engine->connect_to = next;
  }
  Environment environment = options.environment;
  if (!environment) {
    environment = [](std::string_view name) -> std::optional<std::string> {
      const std::string key(name);
      const char* value = std::getenv(key.c_str());
      if (!value) return std::nullopt;
      return std::string(value);
    };
  }
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    engine->environment.emplace(name, environment(name));
  engine->default_timeout = options.default_timeout;

  engine->multi = curl_multi_init();
  engine->share = curl_share_init();
  if (!engine->multi || !engine->share) return std::unexpected(failure);
  if (curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return std::unexpected(failure);
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, 32L);
  try {
    Engine* raw = engine.get();
    engine->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    return std::unexpected(failure);
  }
  auto client = std::make_shared<Client>();
  client->engine = std::move(engine);
  return client;
}

// ---------------------------------------------------------------- requests

namespace {

std::expected<std::shared_ptr<Transfer>, Error> prepare(Engine& engine, Request& request) {
  const auto parts = url::parse(request.url);
  if (!parts) return std::unexpected(make_error(ErrorKind::builder, ""));
  if (parts->scheme != "https") return std::unexpected(make_error(ErrorKind::builder, parts->display));
  const auto refuse = [&] { return std::unexpected(make_error(ErrorKind::builder, parts->display)); };
  if (!valid_token(request.method)) return refuse();

  auto t = std::make_shared<Transfer>();
  t->url = request.url;
  t->display = parts->display;
  t->method = request.method;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (!valid_token(header.name) || !valid_value(header.value)) return refuse();
    if (base::ascii::equals_ignoring_case(header.name, "content-type")) has_content_type = true;
    // "Name:" alone would remove a header; "Name;" sends it empty.
    t->header_lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (request.bearer) {
    if (!valid_value(request.bearer->view())) return refuse();
    std::string line = "Authorization: Bearer ";
    line += request.bearer->view();
    t->header_lines.push_back(std::move(line));
    request.bearer.reset();
  }
  if (!valid_value(request.content_type)) return refuse();
  if (!has_content_type) {
    if (!request.content_type.empty()) t->header_lines.push_back("Content-Type: " + request.content_type);
    else t->header_lines.emplace_back("Content-Type:");  // no form type made up by the transport
  }
  t->header_lines.emplace_back("Expect:");
  t->body = std::move(request.body);
  base::wipe(request.body);
  t->proxy = proxy_for(request.url, [&engine](std::string_view name) { return engine.lookup(name); }).value_or("");
  const auto total = request.timeout.value_or(engine.default_timeout);
  t->timeout_ms = std::max<long>(1, static_cast<long>(total.count()));
  if (request.head_timeout) t->head_timeout = std::max(*request.head_timeout, std::chrono::milliseconds(1));
  return t;
}

// Hands the transfer to the network thread, tied to the request's token.
void launch(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, const base::Cancel& cancel) {
  // Tied first, so that a token cancelled already stops it before it starts.
  if (cancel) {
    t->cancel_registration = base::CancelRegistration(
        cancel, [weak = std::weak_ptr<Transfer>(t), engine_weak = std::weak_ptr<Engine>(engine)] {
          if (auto transfer = weak.lock()) stop_transfer(engine_weak, transfer, ErrorKind::cancelled);
        });
  }
  Engine* raw = engine.get();
  raw->post([raw, t] { raw->start(t); });
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> send(Client& client, Request request) {
  auto engine = client.engine;
  auto cancel = request.cancel;
  const auto cap = request.body_cap;
  QV_CO_TRY(prepared, prepare(*engine, request));
  auto t = std::move(*prepared);
  {
    std::lock_guard lock(t->mutex);
    t->collect = true;
    t->cap = cap;
  }
  launch(engine, t, cancel);
  co_await wait_for(engine, t, Want::end);
  std::expected<Response, Error> out = std::unexpected(Error{});
  {
    std::lock_guard lock(t->mutex);
    if (t->error) {
      out = std::unexpected(*t->error);
    } else {
      Response response = std::move(t->head);
      response.body = std::move(t->collected);
      out = std::move(response);
    }
  }
  co_return out;
}

asio::awaitable<std::expected<Stream, Error>> open(Client& client, Request request) {
  auto engine = client.engine;
  auto cancel = request.cancel;
  QV_CO_TRY(prepared, prepare(*engine, request));
  auto t = std::move(*prepared);
  launch(engine, t, cancel);
  co_await wait_for(engine, t, Want::head);
  std::optional<Error> error;
  Response head;
  {
    std::lock_guard lock(t->mutex);
    if (t->head_done) head = t->head;
    else error = t->error.value_or(make_error(ErrorKind::request, t->display));
  }
  if (error) co_return std::unexpected(std::move(*error));
  auto state = std::make_unique<Stream::State>();
  state->engine = std::move(engine);
  state->transfer = std::move(t);
  state->head = std::move(head);
  co_return Stream(std::move(state));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk(Stream& stream) {
  auto& state = stream.state();
  auto engine = state.engine;
  auto t = state.transfer;
  co_await wait_for(engine, t, Want::chunk);
  std::expected<std::optional<std::string>, Error> out = std::optional<std::string>{};
  {
    std::lock_guard lock(t->mutex);
    if (!t->chunks.empty()) {
      std::string data = std::move(t->chunks.front());
      t->chunks.pop_front();
      data.reserve(t->buffered);
      for (auto& chunk : t->chunks) data += chunk;
      t->chunks.clear();
      t->buffered = 0;
      queue_resume(*engine, t);
      out = std::optional<std::string>(std::move(data));
    } else if (t->error) {
      out = std::unexpected(*t->error);
    }
  }
  co_return out;
}

asio::awaitable<std::expected<std::string, Error>> read_all(Stream& stream, std::optional<std::size_t> cap) {
  auto& state = stream.state();
  auto engine = state.engine;
  auto t = state.transfer;
  bool over = false;
  bool finished = false;
  {
    std::lock_guard lock(t->mutex);
    t->collect = true;
    t->cap = cap;
    for (auto& chunk : t->chunks) {
      if (cap && t->collected.size() + chunk.size() > *cap) {
        over = true;
        break;
      }
      t->collected += chunk;
    }
    t->chunks.clear();
    t->buffered = 0;
    finished = t->finished;
    if (over) {
      // Also when the whole body is already here: over the cap is over.
      base::wipe(t->collected);
      if (!t->error) t->error = make_error(ErrorKind::over_cap, t->display);
    } else {
      queue_resume(*engine, t);
    }
  }
  if (over && !finished) stop_transfer(engine, t, ErrorKind::over_cap);
  co_await wait_for(engine, t, Want::end);
  std::expected<std::string, Error> out = std::string{};
  {
    std::lock_guard lock(t->mutex);
    if (t->error) out = std::unexpected(*t->error);
    else out = std::move(t->collected);
  }
  co_return out;
}

// ----------------------------------------------------------------- helpers

void set_json(Request& request, const nlohmann::json& value) {
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
}

void set_form(Request& request, const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (base::ascii::is_alpha(ch) || base::ascii::is_digit(ch) || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  request.body = std::move(out);
  request.content_type = "application/x-www-form-urlencoded";
}

void set_raw(Request& request, std::string bytes, std::string content_type) {
  request.body = std::move(bytes);
  request.content_type = std::move(content_type);
}

void set_bearer(Request& request, base::SecretString token) { request.bearer = std::move(token); }

std::optional<std::string_view> header(const Response& response, std::string_view name) {
  for (const auto& h : response.headers)
    if (base::ascii::equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string status_line(std::uint16_t status) {
  const char* text = reason(status);
  return std::to_string(status) + " " + (text ? text : "<unknown status code>");
}

std::expected<Response, Error> error_for_status(Response response) {
  if (response.status >= 400 && response.status <= 599) return std::unexpected(status_error(response.status, response.url));
  return response;
}

std::expected<nlohmann::json, Error> json(const Response& response) {
  auto value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(make_error(ErrorKind::decode, response.url));
  return value;
}

}  // namespace quorvane_lib::platform::http
