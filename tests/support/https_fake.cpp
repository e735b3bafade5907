/*
 * Plays scripted HTTP/1.1 replies over real TLS on a loopback port. The constructor makes the
 * certificates, binds the listener and starts accept_loop, which gives each connection a thread
 * running serve. That thread reads a request, records it, asks answer for the reply and writes it
 * with its delays, gates and cuts, then loops for the next request. mutex_ guards the routes,
 * records, counters and connection list, changed_ wakes the waiting tests, and stopping_ tells the
 * threads to end. SilentPeer uses the same accept and stop pattern but never reads or writes.
 */
#include "support/https_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quorvane_test {
namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL keeps its errors in a queue per thread; it is emptied here so that a later call on this
// thread does not report a stale one.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("https fake: ") + what);
}

// Folds ASCII letters only, whatever the locale: "Content-Length" equals "content-length", while
// bytes above 0x7f must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text, so it lives no longer than that text. Text of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The context carries both certificates because the key identifier extensions are computed from
// them. X509_add_ext stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when no issuer).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       bool authority, const std::string& names) {
  X509* cert = X509_new();
  if (!cert) fail("certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial needs no leading zero byte in DER and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, so a small clock difference does not make it "not yet valid", until
  // two days (172800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Both setters copy the name. The issuer name must equal the authority's subject, or a client
  // cannot build the chain.
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509* signer = issuer ? issuer : cert;
  if (authority) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, names);
  }
  // The order matters for a self-signed certificate: its authority identifier is read from the
  // subject identifier of the same certificate, which must be there already.
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// False means the connection can no longer be written to. SSL_write takes an int, so data goes in
// pieces of at most 1 MiB: 2.5 MiB takes at least three calls. Empty data succeeds without a call.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int n = SSL_write(ssl, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lingering for zero seconds makes the later close send RST and drop unsent data. This only sets
// the option; the close itself must follow.
void reset(int fd) {
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

struct HttpsFake::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

struct HttpsFake::Connection {
  int fd = -1;
  std::size_t number = 0;
  std::thread thread;
};

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  // One chunk with the default repeat and framing, so serve adds a Content-Length equal to the
  // body's size.
  reply.body.push_back({std::move(body)});
  return reply;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// Lets a test tell a header sent twice from one sent once, which header() cannot show.
std::size_t FakeRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) ++n;
  return n;
}

HttpsFake::HttpsFake(std::string host) : host_(std::move(host)), tls_(std::make_unique<Tls>()) {
  // A client that goes away mid-reply must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  if (!ca_key || !leaf_key) fail("key generation");
  X509* ca = make_certificate(ca_key, "Quorvane Test Authority", nullptr, nullptr, true, "");
  X509* leaf = make_certificate(leaf_key, host_, ca, ca_key, false, "DNS:" + host_ + ",DNS:localhost,IP:127.0.0.1");
  ca_pem_ = pem_of(ca);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) fail("TLS context");
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(tls_->ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key) != 1)
    fail("server certificate");
  // The context holds its own references to the leaf and its key. The authority's key is not
  // needed after signing, and its certificate lives on as text in ca_pem_.
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  address.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(listener_, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last: the thread uses the listener and the TLS context, which must be ready by then.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsFake::~HttpsFake() {
  // Set before any socket is shut down, so that the disconnects caused here are not counted as the
  // client's.
  stopping_ = true;
  // Wakes a blocked accept4. The descriptor is closed only after the join, so its number cannot be
  // reused while the acceptor still uses it.
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  // The acceptor has ended, so the list no longer grows. The threads are joined outside the lock
  // because serve takes mutex_ on its way out and would deadlock with a join under it.
  std::vector<Connection*> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
      open.push_back(connection.get());
    }
  }
  for (auto* connection : open)
    if (connection->thread.joinable()) connection->thread.join();
}

// Routes can be added while the fake is serving; the same method and path again replaces the
// earlier handler.
void HttpsFake::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsFake::route(std::string method, std::string path, FakeReply reply) {
  // Each request gets a copy of the reply, but copies share their gates: once opened, a gate no
  // longer holds back later requests either.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

void HttpsFake::route_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_routes_[{std::move(method), std::move(prefix)}] = std::move(handler);
}

std::string HttpsFake::url(std::string_view target) const { return "https://" + host_ + std::string(target); }

quorvane_lib::platform::http::ClientOptions HttpsFake::client_options() const {
  quorvane_lib::platform::http::ClientOptions options;
  options.extra_root_pem = ca_pem_;
  options.connect_to.push_back({host_, 443, "127.0.0.1", port_});
  // The machine's proxy variables must not send loopback tests elsewhere.
  options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return options;
}

quorvane_lib::platform::http::ClientOptions client_options(std::initializer_list<const HttpsFake*> fakes) {
  quorvane_lib::platform::http::ClientOptions options;
  for (const HttpsFake* fake : fakes) {
    const auto one = fake->client_options();
    // PEM blocks can simply follow one another, so the text ends up holding every fake's
    // authority.
    options.extra_root_pem += one.extra_root_pem;
    options.connect_to.insert(options.connect_to.end(), one.connect_to.begin(), one.connect_to.end());
    options.environment = one.environment;
  }
  return options;
}

// A copy, so the test can read it while connections add more. A request appears here before its
// reply is sent.
std::vector<FakeRequest> HttpsFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsFake::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t HttpsFake::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

std::size_t HttpsFake::closed_by_client() const {
  std::lock_guard lock(mutex_);
  return closed_by_client_;
}

// Counts from the fake's start, not from this call: returns at once when n requests have already
// arrived, and false when the timeout passes first.
bool HttpsFake::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool HttpsFake::wait_for_aborted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return aborted_ >= n; });
}

void HttpsFake::accept_loop() {
  while (!stopping_) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int one = 1;
    // Without this, small writes could be held back to be merged, blurring the delays between
    // chunks.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since stopping may have begun after accept4 returned.
    if (stopping_) {
      close(fd);
      break;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->number = ++accepted_;
    // The pointer stays valid when the vector grows, because only the unique_ptrs move and not the
    // connections.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { serve(*raw); });
    changed_.notify_all();
  }
}

FakeReply HttpsFake::answer(const FakeRequest& request) {
  // The handler is copied out and called without the lock, so it may itself use route() or
  // requests(), which take mutex_.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      handler = it->second;
    } else {
      // The longest prefix wins.
      std::size_t longest = 0;
      for (const auto& [key, prefixed] : prefix_routes_) {
        // For "/a/b/c" the prefixes "/a/" (3) and "/a/b/" (5) both match and the second is kept.
        // The >= lets an empty prefix match too, as a catch-all.
        if (key.first == request.method && request.path.starts_with(key.second) && key.second.size() >= longest) {
          longest = key.second.size();
          handler = prefixed;
        }
      }
    }
  }
  if (!handler) return FakeReply::text(404, "no route");
  return handler(request);
}

void HttpsFake::serve(Connection& connection) {
  const int fd = connection.fd;
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // orderly sends the TLS close notice, reset makes the close an RST, and quiet sends nothing
  // because the peer is gone or the handshake failed. A plain break out of the loop leaves it
  // orderly.
  enum class End { orderly, reset, quiet };
  End end = End::orderly;

  auto count = [&](std::size_t HttpsFake::*counter) {
    std::lock_guard lock(mutex_);
    if (!stopping_) ++(this->*counter);
    changed_.notify_all();
  };
  // Waits, and tells whether the client went away meanwhile.
  auto wait_peer = [&](std::chrono::milliseconds delay) {
    const auto deadline = Clock::now() + delay;
    for (;;) {
      // Stopping is reported like a lost client, but count() then leaves the counters alone.
      if (stopping_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      pollfd watch{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
      const int n = poll(&watch, 1, static_cast<int>(left));
      if (n <= 0) continue;
      if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      char byte;
      // Peeks, so that bytes of a next request stay in the socket for SSL_read. A result of 0
      // means the peer closed.
      if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      // While unread bytes remain, poll returns at once; the short sleep keeps this from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 5)));
    }
  };

  // Lives across requests: bytes read past the end of one request are the start of the next.
  std::string buffer;
  auto fill = [&]() {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  if (SSL_accept(ssl) != 1) {
    end = End::quiet;
  } else {
    for (;;) {
      std::size_t head_end;
      bool open = true;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
          open = false;
          break;
        }
      }
      if (!open) {
        // Covers a client that leaves between requests as well as one that breaks off inside a
        // head.
        count(&HttpsFake::closed_by_client_);
        end = End::quiet;
        break;
      }
      FakeRequest request;
      request.connection = connection.number;
      std::string_view head(buffer.data(), head_end);
      const auto line_end = head.find("\r\n");
      const std::string_view request_line = head.substr(0, line_end);
      // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving target "/a?x=1" and path "/a". A
      // line without two spaces ends the connection, unrecorded and unanswered.
      const auto first = request_line.find(' ');
      const auto second = request_line.find(' ', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos) break;
      request.method = request_line.substr(0, first);
      request.target = request_line.substr(first + 1, second - first - 1);
      request.path = request.target.substr(0, request.target.find('?'));
      std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        const auto next = rest.find("\r\n");
        const auto line = rest.substr(0, next);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
          request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 2);
      }
      // Only now, since the views used for parsing all point into the buffer.
      buffer.erase(0, head_end + 4);

      bool body_ok = true;
      if (const auto length = request.header("content-length")) {
        const std::size_t wanted = std::stoull(*length);
        while (buffer.size() < wanted && (body_ok = fill())) {
        }
        if (body_ok) {
          request.body = buffer.substr(0, wanted);
          buffer.erase(0, wanted);
        }
      } else if (const auto coding = request.header("transfer-encoding"); coding && same_name(*coding, "chunked")) {
        for (;;) {
          std::size_t line;
          while ((line = buffer.find("\r\n")) == std::string::npos && (body_ok = fill())) {
          }
          if (!body_ok) break;
          const std::size_t size = std::stoull(buffer.substr(0, line), nullptr, 16);
          // A chunk is its size line, the data and two line ends: "5\r\nhello\r\n" has line = 1
          // and needs 1 + 2 + 5 + 2 = 10 bytes, with the data from index 3. The size is
          // hexadecimal, so "1a" means 26.
          while (buffer.size() < line + 2 + size + 2 && (body_ok = fill())) {
          }
          if (!body_ok) break;
          request.body += buffer.substr(line + 2, size);
          buffer.erase(0, line + 2 + size + 2);
          if (size == 0) break;
        }
      }
      if (!body_ok) {
        count(&HttpsFake::closed_by_client_);
        end = End::quiet;
        break;
      }
      {
        // Recorded when complete but before the handler runs, so a test can wait for the request
        // while its reply is still held back.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
      }

      const FakeReply reply = answer(request);
      const bool client_closes = [&] {
        const auto value = request.header("connection");
        return value && same_name(*value, "close");
      }();

      // A client that leaves during this delay counts as aborted, though no byte of the reply was
      // sent.
      if (reply.head_delay.count() > 0 && !wait_peer(reply.head_delay)) {
        count(&HttpsFake::aborted_);
        end = End::quiet;
        break;
      }
      if (reply.cut == FakeCut::reset_before_head) {
        end = End::reset;
        break;
      }
      if (reply.cut == FakeCut::close_before_head) {
        end = End::orderly;
        break;
      }

      const bool cut_in_body = reply.cut == FakeCut::reset_in_body || reply.cut == FakeCut::close_in_body;
      // A chunk of 100 bytes repeated 3 times counts 300. For a cut in the body the header says
      // 301, so the client still expects a byte when the connection ends.
      std::size_t total = 0;
      for (const auto& chunk : reply.body) total += chunk.bytes.size() * chunk.repeat;
      std::string out =
          "HTTP/1.1 " + quorvane_lib::platform::http::status_line(static_cast<std::uint16_t>(reply.status)) + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      if (reply.framing == FakeFraming::chunked) out += "Transfer-Encoding: chunked\r\n";
      else if (reply.framing == FakeFraming::content_length)
        out += "Content-Length: " + std::to_string(total + (cut_in_body ? 1 : 0)) + "\r\n";
      if (client_closes) out += "Connection: close\r\n";
      out += "\r\n";

      // These replies carry no body, but the framing headers above still go out.
      const bool no_body = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
      bool alive = true;
      for (const auto& chunk : reply.body) {
        if (no_body) break;
        if (chunk.delay.count() > 0 || chunk.gate) {
          // Sends what has gathered so far, so the client has the head and earlier chunks before
          // the wait begins.
          if (!write_all(ssl, out) || !wait_peer(chunk.delay)) {
            alive = false;
            break;
          }
          // After the delay the gate is checked about every 5 ms, until it opens, the client
          // leaves or the fake stops.
          out.clear();
          while (alive && chunk.gate && !chunk.gate->is_open()) alive = wait_peer(std::chrono::milliseconds(5));
          if (!alive) break;
        }
        for (std::size_t i = 0; i < chunk.repeat && alive; ++i) {
          // Each repeat becomes an HTTP chunk of its own. An empty one is left out, because a
          // chunk of size 0 would end the body.
          if (reply.framing == FakeFraming::chunked && !chunk.bytes.empty()) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.bytes.size());
            out += size;
            out += chunk.bytes;
            out += "\r\n";
          } else {
            out += chunk.bytes;
          }
          // Flushing at 256 KiB keeps a large repeat out of memory and notices a departed client
          // midway.
          if (out.size() >= (1u << 18)) {
            alive = write_all(ssl, out);
            out.clear();
          }
        }
        if (!alive) break;
      }
      if (!alive) {
        count(&HttpsFake::aborted_);
        end = End::quiet;
        break;
      }
      // Leaves before the closing chunk is added, so a chunked body stays incomplete too. The
      // write's result does not matter, as the connection ends either way.
      if (cut_in_body) {
        write_all(ssl, out);
        end = reply.cut == FakeCut::reset_in_body ? End::reset : End::orderly;
        break;
      }
      if (reply.framing == FakeFraming::chunked && !no_body) out += "0\r\n\r\n";
      if (!write_all(ssl, out)) {
        count(&HttpsFake::aborted_);
        end = End::quiet;
        break;
      }
      // With as_given framing the end of the connection may be all that marks the end of the body.
      if (client_closes || reply.framing == FakeFraming::as_given) break;
    }
  }

  if (end == End::reset) reset(fd);
  else if (end == End::orderly) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  // Closing and clearing fd under the lock keeps the destructor from shutting down a number the
  // system has already given to another socket.
  std::lock_guard lock(mutex_);
  close(fd);
  connection.fd = -1;
}

SilentPeer::SilentPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(listener_, 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard lock(mutex_);
      // Kept open and unread, so a client's connect succeeds and its handshake then waits.
      connections_.push_back(fd);
    }
  });
}

SilentPeer::~SilentPeer() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  // No lock is needed: the only thread that adds connections has been joined.
  for (const int fd : connections_) close(fd);
}

std::size_t SilentPeer::accepted() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace quorvane_test
