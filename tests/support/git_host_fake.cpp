/*
 * Serves bare repositories to a real Git client. A loopback proxy accepts CONNECT and relays the
 * bytes to the HttpsFake, whose routes lead to serve; that runs git http-backend as a CGI program
 * and cgi_reply turns its output into a reply. One thread accepts clients and each client gets a
 * tunnel thread. The request record is guarded by mutex_ and the thread list by threads_mutex_.
 */
#include "support/git_host_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support/subprocess.hpp"

namespace fs = std::filesystem;

namespace quorvane_test {

namespace {

// Dropping a trailing carriage return lets cgi_reply split the head at line feeds alone, whichever
// line ending was used. The result is a view into the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A CGI answer: header lines ("Status: 200 OK" among them), a blank line,
// the body.
FakeReply cgi_reply(const std::string& out) {
  auto end = out.find("\r\n\r\n");
  std::size_t skip = 4;
  // The earlier of the two blank-line forms ends the head, so a blank line inside the body cannot
  // be taken for it. In "Status: 200 OK\n\nab" the head ends at 14, skip is 2 and the body is
  // "ab".
  if (const auto plain = out.find("\n\n"); plain != std::string::npos && (end == std::string::npos || plain < end)) {
    end = plain;
    skip = 2;
  }
  if (end == std::string::npos) return FakeReply::text(500, "http-backend answered no head");
  FakeReply reply;
  // Stands when the head has no Status line, as CGI defines.
  reply.status = 200;
  std::string_view head(out.data(), end);
  while (!head.empty()) {
    const auto line_end = head.find('\n');
    const auto line = trim(head.substr(0, line_end));
    head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = std::string(line.substr(0, colon));
    const auto value = std::string(trim(line.substr(colon + 1)));
    if (name == "Status") {
      // stoi stops at the first non-digit, so "404 Not Found" gives 404.
      reply.status = std::stoi(value);
    } else {
      reply.headers.emplace_back(name, value);
    }
  }
  reply.body.push_back({out.substr(end + skip)});
  return reply;
}

}  // namespace

GitHostFake::GitHostFake(HttpsFake& web, fs::path served) : web_(web), served_(std::move(served)) {
  fs::create_directories(served_);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back for
  // proxy_url.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the Git host's proxy cannot listen");
  }
  proxy_port_ = ntohs(address.sin_port);
  // Started last, once the listener and port are in place.
  acceptor_ = std::thread([this] { accept_loop(); });
}

GitHostFake::~GitHostFake() {
  // Set first, so a relaying tunnel sees it after its current pass. The shutdown then wakes the
  // blocked accept, and the acceptor is joined before threads_ is walked, so no thread can be
  // added meanwhile.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(threads_mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void GitHostFake::accept_loop() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted call is retried; any other error, such as the listener being shut down,
      // ends the loop.
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(threads_mutex_);
    // Finished threads stay in the list until the destructor joins them.
    threads_.emplace_back([this, client] { tunnel(client); });
  }
}

// One CONNECT: the request head, then bytes both ways until either side
// closes.
void GitHostFake::tunnel(int client) {
  // Read one byte at a time, so whatever follows the blank line stays in the socket for the relay
  // loop.
  std::string head;
  char byte = 0;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && read(client, &byte, 1) == 1) head += byte;
  // The space after the port ends the match, so a port such as 4430 is refused.
  const std::string expected = "CONNECT " + web_.host() + ":443 ";
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection goes to the fake's own port on loopback; the name in the CONNECT line is only
  // checked, not resolved.
  address.sin_port = htons(web_.port());
  if (!head.starts_with(expected) || server < 0 ||
      connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!write(client, refused.data(), refused.size());
    if (server >= 0) close(server);
    close(client);
    return;
  }
  // Refused requests have returned by now, so only tunnels that reached the peer count.
  ++tunnels_;
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!write(client, established.data(), established.size());
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[16384];
  while (!stopping_) {
    // The 200 ms limit lets an idle tunnel look at stopping_ again; an interrupted poll also just
    // goes round.
    if (poll(fds, 2, 200) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go on to read as well, which then reports the end or the failure.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
        break;
      }
      const int to = fds[1 - i].fd;
      // A write may take only part of the buffer, so it repeats until all n bytes are passed on.
      for (ssize_t sent = 0; sent < n;) {
        const auto w = write(to, buffer + sent, static_cast<std::size_t>(n - sent));
        if (w <= 0) {
          closed = true;
          break;
        }
        sent += w;
      }
    }
    if (closed) break;
  }
  close(server);
  close(client);
}

fs::path GitHostFake::add_repository(const std::string& owner, const std::string& name) {
  const auto path = served_ / owner / (name + ".git");
  fs::create_directories(path);
  // GIT_DIR is unset so that an inherited value cannot point git init at another repository.
  auto done = run_process({"/usr/bin/git", "init", "-q", "--bare", path.string()},
                          {{"HOME", served_.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_DIR", std::nullopt}});
  if (done.status != 0) throw std::runtime_error("git init --bare failed: " + done.err);
  const std::string prefix = "/" + owner + "/" + name + ".git/";
  // Git fetches the ref listing with GET and exchanges packs with POST, so one handler serves
  // both. It captures this, so the fake must outlive the requests to its routes.
  auto handler = [this](const FakeRequest& request) { return serve(request); };
  web_.route_prefix("GET", prefix, handler);
  web_.route_prefix("POST", prefix, handler);
  return path;
}

void GitHostFake::configure(const GitRepo& repo) const { configure_home(repo.home); }

void GitHostFake::configure_home(const std::filesystem::path& home) const {
  const auto ca = home / "git-host-ca.pem";
  std::ofstream(ca) << web_.ca_pem();
  // Appending keeps settings already in the file, such as the identity GitRepo writes. TLS runs
  // end to end through the proxy, so Git needs the fake's authority to accept the certificate.
  std::ofstream(home / ".gitconfig", std::ios::app)
      << "[http]\n\tproxy = " + proxy_url() + "\n\tsslCAInfo = " + ca.string() + "\n";
}

std::vector<GitHostRequest> GitHostFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeReply GitHostFake::serve(const FakeRequest& request) {
  GitHostRequest seen{request.method, request.target, {}};
  for (const auto& [name, value] : request.headers) {
    // The length test comes first because std::equal reads as many characters from the literal as
    // the name has. Header names match in any case, and repeated headers are all kept.
    if (name.size() == 13 && std::equal(name.begin(), name.end(), "authorization", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      seen.authorizations.push_back(value);
    }
  }
  {
    // Recorded before the 401 check, so requests() also lists the attempts that came without
    // credentials.
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
  }
  // Any Authorization value is accepted. The challenge header is what makes Git look up
  // credentials and try again.
  if (seen.authorizations.empty()) {
    FakeReply refused = FakeReply::text(401, "authorization required");
    refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"fake\"");
    return refused;
  }

  // Handlers may overlap, so each request takes its own number for its body file.
  static std::atomic<unsigned> counter{0};
  const auto body_file = served_ / ("request-" + std::to_string(++counter) + ".body");
  // The temporary stream closes at the end of this statement, so the body is on disk before the
  // process starts.
  std::ofstream(body_file, std::ios::binary)
      .write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
  const auto query_at = request.target.find('?');
  // The backend joins GIT_PROJECT_ROOT and PATH_INFO to find the repository, and
  // GIT_HTTP_EXPORT_ALL spares each one an export marker file. A target ending in
  // "?service=git-upload-pack" gives the query "service=git-upload-pack".
  EnvChanges env{
      {"GIT_PROJECT_ROOT", served_.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", request.path},
      {"QUERY_STRING", query_at == std::string::npos ? "" : request.target.substr(query_at + 1)},
      {"REQUEST_METHOD", request.method},
      {"CONTENT_TYPE", request.header("content-type").value_or("")},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      // http-backend takes pushes only from an authenticated user.
      {"REMOTE_USER", "x-access-token"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HOME", served_.string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
  };
  // Git may gzip a request body; the backend unpacks it only when told the coding.
  if (const auto coding = request.header("content-encoding")) env["HTTP_CONTENT_ENCODING"] = *coding;
  // Carries the client's wish for a newer wire protocol, such as version=2.
  if (const auto protocol = request.header("git-protocol")) env["GIT_PROTOCOL"] = *protocol;
  auto done = run_process({"/usr/bin/git", "http-backend"}, env, std::chrono::seconds(60), body_file);
  fs::remove(body_file);
  // A failure that still printed something goes through cgi_reply, as the backend reports errors
  // with a Status line.
  if (done.status != 0 && done.out.empty()) return FakeReply::text(500, "http-backend failed: " + done.err);
  return cgi_reply(done.out);
}

}  // namespace quorvane_test
