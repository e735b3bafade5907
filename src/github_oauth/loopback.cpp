/*
 * Carries the local half of the browser sign-in: it builds the address the browser is sent to,
 * listens on the loopback addresses for its return, and checks and answers what arrives. `bind`
 * comes before the browser opens; after that each connection goes through `accept`,
 * `loopback_peer`, `request`, `callback` and `respond` in turn. The state and the port are what
 * tie the two directions together: both go out in the address, and `callback` accepts only a
 * request that brings the same ones back. Nothing is kept here between calls; the listeners and
 * the expected values belong to the caller.
 */
#include "github_oauth/loopback.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <charconv>

#include "base/random.hpp"
#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "git/host.hpp"
#include "state/errors.hpp"

namespace quorvane_lib::github_oauth {

namespace {

using asio::ip::tcp;

constexpr std::string_view space = " \t\r\n\v\f";

// Text of nothing but whitespace gives an empty view; otherwise the result points into `text` and
// lives no longer than it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Splits on runs of whitespace, so doubled spaces yield no empty words: "GET  /callback HTTP/1.1"
// still gives three. The views point into the caller's line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto start = line.find_first_not_of(space);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(space);
    // Without further whitespace `end` is npos, and `substr` takes the rest as the last word.
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// The target read as "http://<host>" followed by it, as a browser's address
// parser would; the parts the check looks at, or the parser's complaint.
struct Target {
  std::string path;
  std::optional<std::string> query;
  bool fragment = false;
};

// With the host "localhost:5000" and the target "/callback?code=a&state=b", the path is
// "/callback" and the query "code=a&state=b". A query that is absent stays apart from one that is
// empty.
std::expected<Target, std::string> read_target(std::string_view host, std::string_view target) {
  const std::string address = "http://" + std::string(host) + std::string(target);
  const auto parts = base::url::read(address, base::url::Slashes::any);
  if (!parts) return std::unexpected(std::string("relative URL without a base"));
  if (parts->host.empty()) return std::unexpected(std::string("empty host"));
  if (parts->port && !parts->port->empty()) {
    unsigned value = 0;
    const auto* first = parts->port->data();
    const auto* last = first + parts->port->size();
    const auto [end, error] = std::from_chars(first, last, value);
    // `end != last` catches trailing characters such as "80x", and the range check a number such
    // as 70000, which fits `unsigned` but is no port.
    if (error != std::errc{} || end != last || value > 65535)
      return std::unexpected(std::string("invalid port number"));
  }
  Target out;
  // A target that starts at its query, such as "?code=a", has the path "/", which `callback` then
  // refuses.
  out.path = parts->path.empty() ? "/" : std::string(parts->path);
  if (parts->query) out.query = std::string(*parts->query);
  out.fragment = parts->fragment.has_value();
  return out;
}

// Returns every value of a repeated name, so that `callback` can insist on exactly one instead of
// silently picking the first or the last.
std::vector<std::string> values_named(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs) {
    if (key == name) out.push_back(value);
  }
  return out;
}

}  // namespace

// The redirect address, the Host check and the parsing of the target all build on this text, so a
// change here reaches all three.
std::string callback_host(std::uint16_t port) { return "localhost:" + std::to_string(port); }

// Sent both in the authorize address and in the code exchange; OAuth requires the two to be
// identical.
std::string redirect_address(std::uint16_t port) { return "http://" + callback_host(port) + "/callback"; }

// State and verifier are drawn separately because they travel differently: the state is visible in
// the browser's address, while the verifier shows up there only as its hash and is itself sent in
// the exchange.
Pkce make_pkce() {
  Pkce pkce;
  pkce.state = base::random_uuid_digits() + base::random_uuid_digits();
  std::string verifier = base::random_uuid_digits() + base::random_uuid_digits();
  pkce.verifier = base::SecretString::take(verifier);
  return pkce;
}

// The S256 challenge of PKCE: the verifier's SHA-256 digest in URL-safe base64 without padding.
// The 32 bytes are 256 bits, which make 42 full characters and one for the last 4 bits, 43 in all.
std::string challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // The result type has no room for a failure, so a failed digest leaves as an exception.
    throw std::bad_alloc();
  }
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned i = 0; i < length; ++i) {
    // Older bits are shifted out at the top of the 32-bit word, which does no harm: at most 4 are
    // still waiting when a byte comes in, so only the low 12 matter.
    bits = (bits << 8) | digest[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[(bits >> held) & 0x3F];
    }
  }
  // The left-over bits are moved up to fill a group of six with zeros below: 4 held bits are
  // shifted by 2.
  if (held > 0) out += alphabet[(bits << (6 - held)) & 0x3F];
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

// Form encoding escapes the values, so the colon and slashes of the redirect address cannot
// disturb the query. The method "S256" has to stay in step with what `challenge` computes.
std::string authorize_address(std::string_view client_id, std::uint16_t port, std::string_view state,
                              std::string_view code_challenge) {
  return "https://" + std::string(git::github_web_host) + "/login/oauth/authorize?" +
         base::url::form_encode({{"client_id", std::string(client_id)},
                                 {"redirect_uri", redirect_address(port)},
                                 {"state", std::string(state)},
                                 {"code_challenge", std::string(code_challenge)},
                                 {"code_challenge_method", "S256"}});
}

// Yields the code only when request line, Host, path and state all hold, in that order. Of the
// refusals only a decline is marked `declined`, and the caller ends the sign-in on that one; after
// the others it goes on listening, so a stray request does not use up the attempt.
std::expected<std::string, CallbackRefusal> callback(std::string_view request, std::string_view expected_state,
                                                     std::string_view expected_host) {
  auto refuse = [](std::string_view text, bool declined = false) {
    return std::unexpected(CallbackRefusal{declined, std::string(text)});
  };
  const auto line_end = request.find('\n');
  std::string_view line = request.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto parts = words(line);
  // Method and version are compared exactly, so "get" and "HTTP/1.0" are both refused.
  if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return refuse(not_get_text);

  // Only the head's lines count: a "Host:" line in a body that came along
  // with the request is no header.
  bool host_ok = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : request.substr(line_end + 1);
  while (!rest.empty() && !host_ok) {
    const auto end = rest.find('\n');
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (header.ends_with('\r')) header.remove_suffix(1);
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    host_ok = base::ascii::equals_ignoring_case(header.substr(0, colon), "host") &&
              base::ascii::equals_ignoring_case(trim(header.substr(colon + 1)), expected_host);
  }
  if (!host_ok) return refuse(wrong_host_text);

  auto target = read_target(expected_host, parts[1]);
  if (!target) return refuse(target.error());
  if (target->path != "/callback" || target->fragment) return refuse(wrong_path_text);

  const auto query = base::url::form_decode(target->query.value_or(""));
  const auto states = values_named(query, "state");
  // Stands before the look at "error", so a request without the right state cannot end the sign-in
  // by claiming a decline. A repeated state is refused even if one of its values is right.
  if (states.size() != 1 || states[0] != expected_state) return refuse(wrong_state_text);
  // Looked for before the code, so a callback that carries both counts as declined.
  for (const auto& [name, value] : query) {
    if (name == "error") return refuse(declined_text, true);
  }
  const auto codes = values_named(query, "code");
  if (codes.size() != 1 || codes[0].empty() || codes[0].size() > max_code) return refuse(no_code_text);
  return codes[0];
}

// Three outcomes: nothing when the limit passes, an error text when the request is unusable, else
// the bytes read up to the blank line and whatever came along with them. One timer covers the
// whole read, so a peer sending a byte at a time gains no extra time.
asio::awaitable<ReadResult> request(tcp::socket& connection, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The lambda needs a name: its coroutine reaches `connection` through the closure object, which
  // must live until the race below is over.
  auto reading = [&connection]() -> asio::awaitable<std::expected<std::string, std::string>> {
    std::string buffer;
    std::array<char, read_block> block{};
    while (true) {
      auto [error, n] =
          co_await connection.async_read_some(asio::buffer(block), asio::experimental::as_tuple(asio::use_awaitable));
      if (n == 0 && error == asio::error::eof) co_return std::unexpected(std::string(incomplete_text));
      if (error && n == 0) co_return std::unexpected(state::err(error));
      buffer.append(block.data(), n);
      // Tested before the search for the head's end, so an oversized request is refused even when
      // its head is complete.
      if (buffer.size() > max_request) co_return std::unexpected(std::string(too_large_text));
      // The whole buffer is searched each time, because the four bytes may be split between two
      // reads.
      if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    }
    // Checked once on the whole buffer, as a character may be split between two blocks while
    // reading.
    if (const auto invalid = base::utf8::first_invalid(buffer)) {
      co_return std::unexpected(base::utf8::describe(*invalid));
    }
    co_return buffer;
  };
  auto read_task = reading();
  auto time_wait = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(read_task) || std::move(time_wait));
  // Index 1 means the timer won; the `||` has then cancelled the pending read.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The failure page gives no reason, only the advice to go back to the program. The body is built
// first because the head states its length.
std::string page(bool success) {
  const std::string_view status = success ? "200 OK" : "400 Bad Request";
  const std::string_view title = success ? "GitHub connected" : "Connection not completed";
  const std::string_view message = success ? "You can close this window and return to Quorvane."
                                           : "Return to Quorvane to check the connection or try again.";
  std::string body = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  body += title;
  body += " \u00b7 Quorvane</title><body style=\"font:16px system-ui;max-width:560px;margin:18vh auto;padding:24px;"
          "color:#111;background:#fff\"><p>QUORVANE</p><h1>";
  body += title;
  body += "</h1><p>";
  body += message;
  body += "</p></body></html>";
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // `size` counts bytes, which is what Content-Length means, so the title's middle dot counts with
  // its full encoding.
  out += std::to_string(body.size());
  // The policy blocks scripts and outside resources; inline styles stay allowed because the body
  // tag carries its own.
  out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Ends the connection in every case, so the caller cannot use the socket afterwards. A failed or
// timed-out write is not reported: the sign-in's outcome does not depend on whether the page
// arrived.
asio::awaitable<void> respond(tcp::socket& connection, bool success, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Kept as a local because the write only refers to these bytes and needs them until it ends.
  const std::string bytes = page(success);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto write = asio::async_write(connection, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  auto time_wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await (std::move(write) || std::move(time_wait));
  std::error_code ignored;
  // Ends the sending side first, so the browser sees the end of the page before the socket closes.
  connection.shutdown(tcp::socket::shutdown_send, ignored);
  connection.close(ignored);
}

// Listens on both loopback addresses because "localhost" may resolve to either. IPv4 is required,
// and any failure there reads as the port being in use.
std::expected<Callback, std::string> bind(const asio::any_io_executor& executor, std::uint16_t port) {
  auto listener = [&](const asio::ip::address& address, std::error_code& error) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    // Keeps the IPv6 listener off IPv4 traffic, which has a listener of its own on the same port.
    if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return acceptor;
    std::error_code ignored;
    acceptor.close(ignored);
    return acceptor;
  };
  std::error_code error;
  auto v4 = listener(asio::ip::address_v4::loopback(), error);
  if (error) return std::unexpected(std::string(port_in_use_text));
  Callback server{std::move(v4), std::nullopt};
  auto v6 = listener(asio::ip::address_v6::loopback(), error);
  // A machine without IPv6 goes on with IPv4 alone. A taken IPv6 port is different: the browser
  // could reach the other program there and hand it the callback, so the sign-in does not start.
  if (!error) {
    server.v6.emplace(std::move(v6));
  } else if (error == asio::error::address_in_use) {
    return std::unexpected(std::string(port_in_use_text));
  }
  return server;
}

bool loopback_peer(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.is_v6() && peer.to_v6() == asio::ip::address_v6::loopback();
}

// Hands out one connection per call; others stay queued in the listeners until the caller returns.
asio::awaitable<std::expected<tcp::socket, std::string>> accept(Callback& server) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Waiting for readiness, not accepting on both: the loser of a race of
    // two accepts would take a connection and drop it.
    std::size_t ready = 0;
    if (server.v6) {
      auto v4_wait = server.v4.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
      auto v6_wait = server.v6->async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
      ready = (co_await (std::move(v4_wait) || std::move(v6_wait))).index();
    } else {
      auto [error] =
          co_await server.v4.async_wait(tcp::acceptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(state::err(error));
    }
    // Without an IPv6 listener `ready` stays 0, so the empty optional is never dereferenced.
    auto& listener = ready == 0 ? server.v4 : *server.v6;
    // A connection can vanish between the readiness and the accept. Non-blocking, the accept then
    // reports `would_block` and the loop waits again, where a blocking one would stall the thread.
    listener.non_blocking(true);
    std::error_code error;
    tcp::socket connection = listener.accept(error);
    if (error == asio::error::would_block || error == asio::error::try_again ||
        error == asio::error::connection_aborted) {
      continue;
    }
    if (error) co_return std::unexpected(state::err(error));
    co_return connection;
  }
}

}  // namespace quorvane_lib::github_oauth
