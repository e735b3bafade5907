#pragma once
// The loopback half of the browser sign-in: the proof key (PKCE, S256), the
// authorization address, the two listeners on the loopback addresses, and
// the reading, checking and answering of the one request GitHub sends the
// browser back with. The checks are plain functions of their inputs; the
// socket work around them stays thin.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret_string.hpp"

namespace quorvane_lib::github_oauth {

inline constexpr std::string_view port_in_use_text =
    "Localhost port 3000 is in use, and GitHub only returns sign-ins to that registered callback. Stop the app or "
    "development server using port 3000 and try again, or choose Device code in Settings \u2192 GitHub \u2192 "
    "Sign-in method.";
inline constexpr std::string_view incomplete_text = "Incomplete callback request.";
inline constexpr std::string_view too_large_text = "Callback request is too large.";
inline constexpr std::string_view not_get_text = "Expected a callback GET request.";
inline constexpr std::string_view wrong_host_text = "Invalid callback host.";
inline constexpr std::string_view wrong_path_text = "Unknown callback path.";
inline constexpr std::string_view wrong_state_text =
    "The authorization state did not match. Return to Quorvane and start again.";
inline constexpr std::string_view declined_text = "GitHub authorization was declined. Return to Quorvane and retry.";
inline constexpr std::string_view no_code_text = "GitHub did not provide a valid authorization code.";

inline constexpr std::size_t max_request = 8192;  // bytes held of one request
inline constexpr std::size_t read_block = 1024;   // bytes per read
inline constexpr std::size_t max_code = 512;      // bytes of an authorization code

// "localhost:<port>": the Host the browser sends, GitHub's registered form.
std::string callback_host(std::uint16_t port);
// "http://localhost:<port>/callback".
std::string redirect_address(std::uint16_t port);

// The flow's secrets: the state it expects back and the code verifier,
// each 64 lower-case hexadecimal digits of two fresh random UUIDs.
struct Pkce {
  std::string state;
  base::SecretString verifier;
};
Pkce make_pkce();
// base64url (no padding) of the SHA-256 of the verifier's bytes: 43 characters.
std::string challenge(std::string_view verifier);

// "https://<web host>/login/oauth/authorize?" and the form-encoded query of
// client_id, redirect_uri, state, code_challenge, code_challenge_method.
std::string authorize_address(std::string_view client_id, std::uint16_t port, std::string_view state,
                              std::string_view code_challenge);

// Checks one request against the expected state, in a fixed order (the
// state before a declined authorization, so a forged decline with the wrong
// state keeps the sign-in open): the authorization code, or the refusal.
struct CallbackRefusal {
  bool declined = false;  // the user declined: the sign-in ends with `text`
  std::string text;
};
std::expected<std::string, CallbackRefusal> callback(std::string_view request, std::string_view expected_state,
                                                     std::string_view expected_host = "localhost:3000");

// What reading a request came to: its text, a refusal text, or none when the
// time limit passed first.
using ReadResult = std::optional<std::expected<std::string, std::string>>;

// Reads one request head (and whatever came with it): at most 8192 bytes,
// complete at its first CR LF CR LF, UTF-8, all within `limit`.
asio::awaitable<ReadResult> request(asio::ip::tcp::socket& connection, std::chrono::milliseconds limit);

// The exact bytes of the result page: status line, headers, empty line, body.
std::string page(bool success);

// Writes the result page within `limit`, shuts the writing side down and
// closes the connection; every write error is ignored.
asio::awaitable<void> respond(asio::ip::tcp::socket& connection, bool success,
                              std::chrono::milliseconds limit = std::chrono::seconds(3));

// The callback server: 127.0.0.1 and, where it can be bound, [::1], both on
// one port, reusing an address left in TIME_WAIT. Closed when released.
struct Callback {
  asio::ip::tcp::acceptor v4;
  std::optional<asio::ip::tcp::acceptor> v6;
};

// Binds both listeners. 127.0.0.1 failing for any reason, or [::1] being in
// use, answers the port sentence; [::1] failing otherwise (no IPv6 loopback)
// leaves the IPv4 listener alone.
std::expected<Callback, std::string> bind(const asio::any_io_executor& executor, std::uint16_t port);

// Whether a peer may be served at all: 127.0.0.0/8 or ::1.
bool loopback_peer(const asio::ip::address& peer);

// The next connection of either listener; a failure of the accept itself is
// its display text.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> accept(Callback& server);

}  // namespace quorvane_lib::github_oauth
