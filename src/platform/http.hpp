#pragma once
// The one HTTPS client of the program. Every outgoing request (model
// services, GitHub, the GitHub service) goes through a `Client` built once at
// start-up and shared without a lock: HTTPS only, HTTP/1.1, TLS 1.2 or later,
// no redirects followed, the User-Agent "Quorvane/0.1", a total time-out of
// 180 seconds per request unless the request sets its own (and 30 seconds
// for connecting and the TLS handshake), server
// certificates checked against the public roots built into the executable
// (never the system's trust store), connections kept alive and reused.
//
// Transfers run on the client's own network thread; the calls below are
// coroutines that give their worker thread back while they wait.
//
// Failures are `Error` values whose `text` is the display text:
//   "builder error", "error sending request", "request or response body
//   error", "error decoding response body", "HTTP status client error (404
//   Not Found)" / "HTTP status server error (502 Bad Gateway)", each followed
//   by " for url (<url>)" when a URL is concerned.
// No header value and no body ever appears in a text.

#include "base/cancel.hpp"
#include "base/secret_string.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_lib::platform::http {

struct Header {
  std::string name;
  std::string value;
};

enum class ErrorKind {
  builder,       // the request could not be built (scheme, URL, header); nothing was sent
  request,       // no response head: connection, TLS, proxy, time-out, reset
  body,          // the response body could not be read to its end (time-out included)
  decode,        // the body is not what the caller expected (not JSON)
  status,        // a 4xx or 5xx reply turned into an error by `error_for_status`
  head_timeout,  // the request's own head time-out ran out before the head arrived
  over_cap,      // the body is longer than the cap the caller gave
  cancelled,     // the caller's token or asio cancellation stopped the transfer
};

struct Error {
  ErrorKind kind = ErrorKind::request;
  std::string url;           // the URL concerned, user name and password removed; may be empty
  std::uint16_t status = 0;  // the status of a `status` error
  bool timeout = false;      // a time-out (the total one or the head one) ran out
  std::string detail;        // the transport's own short description, for diagnostics only
  std::string text;          // the display text
};

// Options of `build_client`. The product passes the defaults; tests pass a
// throw-away root and map the production host names to a loopback peer, so
// URLs, SNI and Host keep their real values.
struct ConnectTo {
  std::string host;  // as in the URL
  std::uint16_t port = 443;
  std::string to_host;  // where to connect instead, e.g. "127.0.0.1"
  std::uint16_t to_port = 0;
};

using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The most a whole-body read (`send`, `read_all`) takes in when the caller
// gives no cap of its own: every reply the program reads whole (model lists,
// GitHub answers, a completion) is far smaller, and a peer that sends more
// would otherwise fill the memory.
inline constexpr std::size_t default_body_cap = std::size_t{64} << 20;  // 64 MiB

struct ClientOptions {
  std::string extra_root_pem;  // trusted besides the built-in roots
  std::vector<ConnectTo> connect_to;
  Environment environment;  // empty: the process environment (read once, at build)
  std::chrono::milliseconds default_timeout{std::chrono::seconds(180)};
  // Connecting (through a proxy's tunnel too) and the TLS handshake together:
  // a peer that accepts and never answers holds a request this long, not for
  // its whole time-out.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::size_t default_body_cap = http::default_body_cap;
};

// Streams and calls in progress keep the client's network thread alive;
// they all must end before the executors they resume on are destroyed.
struct Client;

// Builds the shared client. Fails with "builder error" when the built-in
// roots, the extra root or the transport cannot be set up.
std::expected<std::shared_ptr<Client>, std::string> build_client(ClientOptions options = {});

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<base::SecretString> bearer;               // sent as "Authorization: Bearer <token>"
  std::string body;                                       // wiped when the transfer is released
  std::string content_type;                               // sent with a body (unless a Content-Type header is given)
  std::optional<std::chrono::milliseconds> timeout;       // total, replaces the client's default
  std::optional<std::chrono::milliseconds> head_timeout;  // from sending until the response head
  std::optional<std::size_t> body_cap;                    // for `send`: at most this many body bytes
  base::Cancel cancel;                                    // optional
  // Sent on a connection of its own, never on a kept one. The transport
  // sends a request again when a kept connection turns out closed before
  // any reply; a request that must not reach the server twice (a commit)
  // sets this, so its one attempt is the only one.
  bool fresh_connection = false;
};

// Body helpers; each sets the matching Content-Type.
void set_json(Request& request, const nlohmann::json& value);
void set_form(Request& request, const std::vector<std::pair<std::string, std::string>>& fields);
void set_raw(Request& request, std::string bytes, std::string content_type);
void set_bearer(Request& request, base::SecretString token);

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // in arrival order, values trimmed
  std::string body;
  std::string url;  // display form of the request URL
};

// The first header of that name (ASCII case-insensitive).
std::optional<std::string_view> header(const Response& response, std::string_view name);

// Sends the request and reads the whole body. A 3xx, 4xx or 5xx reply is a
// reply, not an error. A body longer than `body_cap` (the client's default
// cap when the request sets none) fails with kind `over_cap` (a body of
// exactly the cap is accepted); one shorter than its Content-Length, or with
// a Content-Length past 64 bits, fails with kind `body`.
asio::awaitable<std::expected<Response, Error>> send(Client& client, Request request);

// A response read as it arrives. Destroying it before its end closes the
// connection instead of returning it to the pool.
class Stream {
 public:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Status and headers; the body is empty.
  const Response& head() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Sends the request and completes when the response head has arrived.
asio::awaitable<std::expected<Stream, Error>> open(Client& client, Request request);

// The next bytes of the body as they came off the wire (a chunk may end
// inside a UTF-8 character: assembling text is the caller's work); none at
// the end of the body. Cancelling a pending call (asio cancellation, as the
// losing side of `||`) or the request's token aborts the transfer.
asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk(Stream& stream);

// The rest of the body, at most `cap` bytes (the client's default cap when
// none is given).
asio::awaitable<std::expected<std::string, Error>> read_all(Stream& stream, std::optional<std::size_t> cap = {});

// A 4xx or 5xx reply as an error ("HTTP status client error (404 Not Found)
// for url (...)"); any other reply unchanged.
std::expected<Response, Error> error_for_status(Response response);

// The body parsed as JSON, or "error decoding response body for url (...)",
// also for a body nested deeper than `base::max_json_depth`.
std::expected<nlohmann::json, Error> json(const Response& response);

// "404 Not Found", "499 <unknown status code>".
std::string status_line(std::uint16_t status);

// The proxy that a request to `url` goes through, from the proxy variables of
// `environment`: for https URLs HTTPS_PROXY, https_proxy, ALL_PROXY,
// all_proxy; for http URLs HTTP_PROXY (not when REQUEST_METHOD is set),
// http_proxy, ALL_PROXY, all_proxy; the first that holds a usable proxy URL
// wins ("host:port" means "http://host:port"). NO_PROXY (else no_proxy)
// lists exceptions: "*", a host or domain (with or without a leading "."),
// an IP address or network ("10.0.0.0/8"), each optionally with ":port".
std::optional<std::string> proxy_for(std::string_view url, const Environment& environment);

}  // namespace quorvane_lib::platform::http
