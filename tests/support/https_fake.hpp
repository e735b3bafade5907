#pragma once
// A real HTTPS peer on 127.0.0.1 for tests and benchmarks.
//
// Each fake makes a throw-away certificate authority and a leaf certificate
// for its host name (plus "localhost" and 127.0.0.1) when it starts, listens
// on an ephemeral port and serves every connection on a thread of its own
// (keep-alive included). `client_options()` gives an HTTPS client that trusts
// the fake's authority and connects "<host>:443" to it, so tests use the
// production URL forms ("https://api.example.test/v1/models").
//
//   quorvane_test::HttpsFake fake;
//   fake.route("GET", "/v1/models", quorvane_test::FakeReply::text(200, "{}"));
//   fake.route("POST", "/chat", [](const quorvane_test::FakeRequest& r) { ... });
//   fake.route_prefix("GET", "/owner/name.git/", handler);  // every path below
//   ... requests() shows what arrived; accepted() counts connections;
//   wait_for_aborted(1, 5s) waits until a client broke off a reply.
//
// A request without a route is answered 404. Later tests add routes, not
// servers.

#include "platform/http.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane_test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// A gate a test opens once it is ready for what follows it: a reply's chunk
// behind one waits for that moment (or for the client to go away) instead of
// a span of time the test hopes is long enough.
class FakeGate {
 public:
  void open() { open_ = true; }
  bool is_open() const { return open_; }

 private:
  std::atomic<bool> open_{false};
};

// `bytes` sent `repeat` times, after waiting `delay` and then for `gate`.
struct FakeChunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::size_t repeat = 1;
  std::shared_ptr<FakeGate> gate = nullptr;
};

enum class FakeFraming {
  content_length,  // "Content-Length" with the length of every chunk together
  chunked,         // "Transfer-Encoding: chunked", one HTTP chunk per FakeChunk
  as_given,        // no framing header added (the reply's own headers say it);
                   // the connection is closed after the body
};

// How a reply ends instead of completing normally.
enum class FakeCut {
  none,
  reset_before_head,  // the connection is reset (RST) without a reply
  close_before_head,  // the connection is closed without a reply
  reset_in_body,      // head and chunks sent, then reset before the body is complete
  close_in_body,      // head and chunks sent, then closed before the body is complete
};

struct FakeReply {
  int status = 200;
  FakeHeaders headers;
  std::vector<FakeChunk> body;
  FakeFraming framing = FakeFraming::content_length;
  std::chrono::milliseconds head_delay{0};
  FakeCut cut = FakeCut::none;

  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
};

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  FakeHeaders headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class HttpsFake {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit HttpsFake(std::string host = "api.example.test");
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, FakeReply reply);
  // Every path that begins with `prefix` (an exact route of the path wins;
  // of several prefixes, the longest).
  void route_prefix(std::string method, std::string prefix, Handler handler);

  std::uint16_t port() const noexcept { return port_; }
  const std::string& host() const noexcept { return host_; }
  const std::string& ca_pem() const noexcept { return ca_pem_; }
  // "https://<host>" + target.
  std::string url(std::string_view target) const;
  // Options for an HTTPS client that trusts this fake and reaches it under
  // its host name (port 443 in URLs).
  quorvane_lib::platform::http::ClientOptions client_options() const;

  std::vector<FakeRequest> requests() const;
  std::size_t accepted() const;          // connections accepted (TLS handshake or not)
  std::size_t aborted() const;           // replies the client broke off before their end
  std::size_t closed_by_client() const;  // connections the client ended, idle or not

  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_aborted(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Tls;
  struct Connection;
  void accept_loop();
  void serve(Connection& connection);
  FakeReply answer(const FakeRequest& request);

  std::string host_;
  std::string ca_pem_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, Handler> prefix_routes_;
  std::vector<FakeRequest> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t accepted_ = 0;
  std::size_t aborted_ = 0;
  std::size_t closed_by_client_ = 0;
};

// Options for one HTTPS client that reaches every fake given under its own
// host name, trusting all their authorities (a GitHub test talks to three
// hosts through the one shared client).
quorvane_lib::platform::http::ClientOptions client_options(std::initializer_list<const HttpsFake*> fakes);

// A peer on 127.0.0.1 that takes connections and never says a word: no TLS
// handshake, no reply.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::size_t accepted() const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> connections_;
};

}  // namespace quorvane_test
