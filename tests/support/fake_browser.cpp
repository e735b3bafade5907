/*
 * Plays the browser's two halves of a loopback sign-in. `opener` gives the program a callback that
 * records addresses under `mutex_`, and `wait_for_address` sleeps on `changed_` until enough have
 * arrived, then splits the chosen one into base and decoded query. The static functions share none
 * of that state: `get` builds a request, `send` carries it over a fresh socket and reads until the
 * listener closes, and `free_port` finds a port for the listener to use.
 */
#include "support/fake_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane_test {

namespace {

// Gives -1 for a character that is not a hex digit, which `decode` uses to tell a real escape from
// a stray percent sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "a%20b+c" becomes "a b c". An escape that is cut short or has bad digits, such as
// "%4" at the end or "%zz", is kept as written.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

OpenedAddress read_address(const std::string& url) {
  OpenedAddress out;
  out.url = url;
  const auto mark = url.find('?');
  out.base = url.substr(0, mark);
  if (mark == std::string::npos) return out;
  std::string_view query = std::string_view(url).substr(mark + 1);
  // Pairs are split before decoding, so an encoded "&" or "=" stays inside its key or value. For
  // "a=1&b&a=2" the keys are a, b, a, while the map holds a as "2" and b as an empty string.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const auto key = decode(pair.substr(0, eq));
    out.keys.push_back(key);
    out.query[key] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::function<std::expected<void, std::string>(std::string_view)> FakeBrowser::opener() {
  // The callback holds a plain `this`, so the browser must outlive every shell that uses it. A
  // refused address is neither recorded nor counted by `opened`.
  return [this](std::string_view url) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    addresses_.emplace_back(url);
    changed_.notify_all();
    return {};
  };
}

void FakeBrowser::refuse_with(std::string refusal) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(refusal);
}

std::optional<OpenedAddress> FakeBrowser::wait_for_address(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so an address opened earlier is found at once. With
  // n = 2 this waits for two addresses and reads index 1.
  if (!changed_.wait_for(lock, timeout, [&] { return addresses_.size() >= n; })) return std::nullopt;
  return read_address(addresses_[n - 1]);
}

std::size_t FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

BrowserReply FakeBrowser::send(std::uint16_t port, std::string_view bytes, bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  int rc = 0;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    close(fd);
    throw std::runtime_error("the callback listener is not there");
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    // The leading `::` is needed because the member `send` hides the socket call. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed write is not fatal: the listener may have answered and closed before taking all the
    // bytes, and that reply is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  BrowserReply reply;
  char buffer[4096];
  while (true) {
    pollfd watch{fd, POLLIN, 0};
    // The 20 seconds apply to each wait for more bytes, not to the whole reply. A listener that
    // answers but keeps the connection open therefore ends in this exception.
    if (poll(&watch, 1, 20'000) <= 0) {
      close(fd);
      throw std::runtime_error("the callback listener did not answer");
    }
    const auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // In "HTTP/1.1 200 OK" the prefix takes nine characters, so the code is the three from position
  // 9. A reply of fewer than 12 bytes leaves the status at 0.
  if (reply.raw.starts_with("HTTP/1.1 ") && reply.raw.size() >= 12) reply.status = std::stoi(reply.raw.substr(9, 3));
  if (const auto end = reply.raw.find("\r\n\r\n"); end != std::string::npos) reply.body = reply.raw.substr(end + 4);
  return reply;
}

// `target` goes into the request line unchanged, so the caller does any percent-encoding. The
// default Host stays localhost even over IPv6.
BrowserReply FakeBrowser::get(std::uint16_t port, const std::string& target, std::optional<std::string> host,
                              bool ipv6) {
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: " + host.value_or("localhost:" + std::to_string(port)) +
                              "\r\nUser-Agent: FakeBrowser\r\nAccept: text/html\r\n\r\n";
  return send(port, request, ipv6);
}

std::uint16_t FakeBrowser::free_port() {
  // An ephemeral port of 127.0.0.1, checked to be free on [::1] too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still zero, which lets the kernel choose one; `getsockname` then
    // reads back the choice.
    if (bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(v4, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(v4);
      continue;
    }
    const auto port = ntohs(address.sin_port);
    const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(port);
    // A machine without IPv6 sockets or without the [::1] address counts as free there. Any other
    // bind error, such as the port being in use, leads to another attempt. `errno` is read before
    // the `close` calls can change it.
    const bool v6_free =
        v6 < 0 || bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 || errno == EADDRNOTAVAIL;
    if (v6 >= 0) close(v6);
    // The IPv4 socket stays bound until the IPv6 check is done, so the port cannot be taken on
    // that side in between. Once both are closed, nothing reserves it.
    close(v4);
    if (v6_free) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace quorvane_test
