// The HTTPS client: building the shared client and sending requests through
// its engine (http_engine.cpp).

#include "platform/http.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "platform/http_engine.hpp"
#include "platform/http_url.hpp"

namespace quorvane_lib::platform::http {

using namespace detail;

// ------------------------------------------------------------------ client

struct Client {
  // Shared with open streams and running calls, which keep the engine alive after the Client is
  // gone.
  std::shared_ptr<Engine> engine;
};

struct Stream::State {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
  Response head;

  // Dropping a Stream before its body has ended cancels the transfer. The finished flag is read
  // under the lock, and the stop is made after releasing it.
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

// These members are defined here because State is complete only in this file, as the unique_ptr's
// deleter requires.
Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
// Must not be called on a moved-from Stream, whose state_ is null.
const Response& Stream::head() const { return state_->head; }

// ---------------------------------------------------------- libcurl's heap

// libcurl assembles each request head, the Authorization line among them, in
// blocks of its own and frees them as they are; these allocation functions
// zero every block of libcurl's before it goes back to the allocator, so no
// token outlives its transfer in freed memory.
namespace {

void wiping_free(void* block) {
  if (!block) return;
  // The requested size is not known here, so the whole usable block is wiped, which may be larger.
  base::wipe({static_cast<char*>(block), ::malloc_usable_size(block)});
  std::free(block);
}

void* plain_malloc(std::size_t size) { return std::malloc(size); }

// Always a new block: a block grown or shrunk in place could keep the old
// bytes beyond its new end, and one moved by the allocator would leave them
// behind unwiped.
void* wiping_realloc(void* block, std::size_t size) {
  if (!block) return std::malloc(size);
  void* moved = std::malloc(size);
  if (!moved) return nullptr;  // the old block stays the caller's, as with realloc
  // Copies the smaller of the two sizes: growing from 24 usable bytes to 100 copies 24, shrinking
  // to 10 copies 10.
  std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
  wiping_free(block);
  return moved;
}

// The size includes the terminating NUL. A failed allocation gives null, as strdup does; text
// itself must not be null.
char* plain_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

void* plain_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

}  // namespace

// Must run before any other use of libcurl, since the allocation functions take effect only in its
// first initialisation. Concurrent first callers wait for one attempt, and its result, failure
// included, holds for the rest of the process.
bool curl_ready() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] {
    global = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc, plain_strdup,
                                  plain_calloc);
  });
  return global == CURLE_OK;
}

// Builds the engine completely before its thread starts. Every refusal gives the same text, so the
// caller cannot tell which step failed.
std::expected<std::shared_ptr<Client>, std::string> build_client(ClientOptions options) {
  const std::string failure = "builder error";
  if (!curl_ready()) return std::unexpected(failure);
  const auto* version = curl_version_info(CURLVERSION_NOW);
  // Compares only the first seven characters: "OpenSSL/3" passes, while a libcurl whose active
  // backend is another TLS library is refused.
  if (!version || !version->ssl_version || std::strncmp(version->ssl_version, "OpenSSL", 7) != 0)
    return std::unexpected(failure);

  auto engine = std::make_shared<Engine>();
  engine->roots.assign(quorvane_http_roots, static_cast<std::size_t>(quorvane_http_roots_end - quorvane_http_roots));
  if (count_certificates(engine->roots) == 0) return std::unexpected(failure);
  if (!options.extra_root_pem.empty()) {
    // An extra root without a single certificate fails the build instead of being ignored.
    if (count_certificates(options.extra_root_pem) == 0) return std::unexpected(failure);
    // Keeps the last line of the built-in roots from running into the first line of the extra
    // ones.
    engine->roots += '\n';
    engine->roots += options.extra_root_pem;
  }
  for (const auto& mapping : options.connect_to) {
    // A colon marks an IPv6 address, which needs brackets to stand apart from the ports: host
    // a.example, port 443, sent to ::1 port 8443 gives "a.example:443:[::1]:8443".
    const bool v6 = mapping.to_host.find(':') != std::string::npos;
    const std::string line = mapping.host + ":" + std::to_string(mapping.port) + ":" +
                             (v6 ? "[" + mapping.to_host + "]" : mapping.to_host) + ":" +
                             std::to_string(mapping.to_port);
    // On failure the append returns null and leaves the old list intact, so the engine's pointer
    // is replaced only on success.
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
  // Read once, at build time; the engine keeps these values, with unset names stored too.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    engine->environment.emplace(name, environment(name));
  engine->default_timeout = options.default_timeout;
  engine->connect_timeout = options.connect_timeout;
  engine->default_body_cap = options.default_body_cap;

  engine->multi = curl_multi_init();
  engine->share = curl_share_init();
  if (!engine->multi || !engine->share) return std::unexpected(failure);
  if (curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(engine->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return std::unexpected(failure);
  // Bounds the connections kept for reuse, not the number of parallel transfers.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, 32L);
  try {
    // The thread holds a plain pointer, because a shared_ptr would let the engine's own thread
    // keep it alive. It starts last, so it sees all settings made above.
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

// Checks the request and turns it into a Transfer without touching the network. It consumes parts
// of the request: the body is moved out and the bearer token is cleared.
std::expected<std::shared_ptr<Transfer>, Error> prepare(Engine& engine, Request& request) {
  const auto parts = url::parse(request.url);
  // An unreadable URL has no display form, so this error names none; later refusals carry it.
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
  // A Content-Type among the caller's headers wins over request.content_type, so two are not sent.
  if (!has_content_type) {
    if (!request.content_type.empty()) t->header_lines.push_back("Content-Type: " + request.content_type);
    else t->header_lines.emplace_back("Content-Type:");  // no form type made up by the transport
  }
  // Removes the "Expect: 100-continue" header libcurl may add to larger uploads, which would hold
  // back the body for an interim answer.
  t->header_lines.emplace_back("Expect:");
  t->body = std::move(request.body);
  base::wipe(request.body);
  t->proxy = proxy_for(request.url, [&engine](std::string_view name) { return engine.lookup(name); }).value_or("");
  const auto total = request.timeout.value_or(engine.default_timeout);
  // At least 1, since libcurl reads a timeout of 0 as no limit.
  t->timeout_ms = std::max<long>(1, static_cast<long>(total.count()));
  t->fresh_connection = request.fresh_connection;
  if (request.head_timeout) t->head_timeout = std::max(*request.head_timeout, std::chrono::milliseconds(1));
  return t;
}

// Hands the transfer to the network thread, tied to the request's token.
void launch(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, const base::Cancel& cancel) {
  // Tied first, so that a token cancelled already stops it before it starts.
  if (cancel) {
    // The registration is stored in the transfer, so a shared_ptr captured here would form a cycle
    // and keep the transfer alive. Once the transfer is gone, the callback does nothing.
    t->cancel_registration = base::CancelRegistration(
        cancel, [weak = std::weak_ptr<Transfer>(t), engine_weak = std::weak_ptr<Engine>(engine)] {
          if (auto transfer = weak.lock()) stop_transfer(engine_weak, transfer, ErrorKind::cancelled);
        });
  }
  // The queued task holds t, so the transfer lives until it is started; a shared engine pointer
  // would make the engine's queue own the engine.
  Engine* raw = engine.get();
  raw->post([raw, t] { raw->start(t); });
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> send(Client& client, Request request) {
  // The coroutine keeps its own reference, so the client must live only until the coroutine first
  // runs.
  auto engine = client.engine;
  auto cancel = request.cancel;
  const auto cap = request.body_cap.value_or(engine->default_body_cap);
  QV_CO_TRY(prepared, prepare(*engine, request));
  auto t = std::move(*prepared);
  {
    // Set before launch, so that the first bytes are already collected and capped.
    std::lock_guard lock(t->mutex);
    t->collect = true;
    t->cap = cap;
  }
  launch(engine, t, cancel);
  co_await wait_for(engine, t, Want::end);
  std::expected<Response, Error> out = std::unexpected(Error{});
  {
    std::lock_guard lock(t->mutex);
    // A failure after the head has arrived discards the partial response.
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
    // The head is looked at before the error: a transfer that fails after its head still opens,
    // and next_chunk reports the failure later.
    if (t->head_done) head = t->head;
    else error = t->error.value_or(make_error(ErrorKind::request, t->display));
  }
  if (error) co_return std::unexpected(std::move(*error));
  auto state = std::make_unique<Stream::State>();
  // From here on, destroying the Stream stops the transfer.
  state->engine = std::move(engine);
  state->transfer = std::move(t);
  state->head = std::move(head);
  co_return Stream(std::move(state));
}

// Gives all bytes buffered so far as one string, or an empty optional at the end of the body.
// Buffered bytes go out before a pending error is reported.
asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk(Stream& stream) {
  auto& state = stream.state();
  auto engine = state.engine;
  // Own references keep both objects valid while the coroutine is suspended, even if the Stream is
  // destroyed meanwhile.
  auto t = state.transfer;
  co_await wait_for(engine, t, Want::chunk);
  std::expected<std::optional<std::string>, Error> out = std::optional<std::string>{};
  {
    std::lock_guard lock(t->mutex);
    if (!t->chunks.empty()) {
      std::string data = std::move(t->chunks.front());
      t->chunks.pop_front();
      // Joins the queue with one allocation: chunks of 3, 5 and 8 bytes, with buffered at 16,
      // become one 16-byte string.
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

// Reads what is left of the body; bytes already taken by next_chunk are neither returned nor
// counted against the cap.
asio::awaitable<std::expected<std::string, Error>> read_all(Stream& stream, std::optional<std::size_t> caller_cap) {
  auto& state = stream.state();
  auto engine = state.engine;
  auto t = state.transfer;
  // Without a caller's cap the engine's default applies, not an unlimited read.
  const std::optional<std::size_t> cap = caller_cap.value_or(engine->default_body_cap);
  bool over = false;
  bool finished = false;
  {
    std::lock_guard lock(t->mutex);
    // Switching to collecting and moving the queued chunks happen under one lock, so later bytes
    // follow the earlier ones in order.
    t->collect = true;
    t->cap = cap;
    for (auto& chunk : t->chunks) {
      // Reaching the cap exactly is allowed: with a cap of 10 and 6 bytes collected, a chunk of 4
      // fits and one of 5 does not.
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
      // An error already recorded is kept, as the earlier cause.
      if (!t->error) t->error = make_error(ErrorKind::over_cap, t->display);
    } else {
      queue_resume(*engine, t);
    }
  }
  // A finished transfer needs no stop; the error set above is enough to refuse its body.
  if (over && !finished) stop_transfer(engine, t, ErrorKind::over_cap);
  co_await wait_for(engine, t, Want::end);
  std::expected<std::string, Error> out = std::string{};
  {
    std::lock_guard lock(t->mutex);
    // Any error wins over the collected bytes, so a truncated body is not returned as a whole one.
    if (t->error) out = std::unexpected(*t->error);
    else out = std::move(t->collected);
  }
  co_return out;
}

}  // namespace quorvane_lib::platform::http
