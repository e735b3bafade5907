#pragma once
// The Git side of a fake GitHub web host: bare repositories served over
// Git's smart HTTP protocol (fetches and pushes), each request answered by
// running `git http-backend`. Its routes go onto the given HttpsFake of the
// web host, so other routes of that host (the sign-in's) share the one peer.
// Every request must carry an Authorization header (401 otherwise); the
// headers that arrived are recorded. Git reaches the fake through an HTTP
// proxy of the fake's own on 127.0.0.1, which tunnels every CONNECT to the
// web host's peer (Git's curlopt resolve can change the address, not the
// port 443).
//
//   quorvane_test::HttpsFake web("github.com");
//   quorvane_test::GitHostFake host(web, dir / "served");
//   auto bare = host.add_repository("owner", "name");   // https://github.com/owner/name.git
//   host.configure(repo);   // the repository's HOME reaches the fake as github.com:443

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/git_repo.hpp"
#include "support/https_fake.hpp"

namespace quorvane_test {

struct GitHostRequest {
  std::string method;
  std::string target;
  std::vector<std::string> authorizations;  // every Authorization header of the request
};

class GitHostFake {
 public:
  GitHostFake(HttpsFake& web, std::filesystem::path served);
  ~GitHostFake();
  GitHostFake(const GitHostFake&) = delete;
  GitHostFake& operator=(const GitHostFake&) = delete;

  // A new bare repository served at /<owner>/<name>.git; its folder.
  std::filesystem::path add_repository(const std::string& owner, const std::string& name);

  // Writes the global Git configuration that sends the web host to this
  // fake (the proxy) and trusts its authority, into the repository's HOME.
  void configure(const GitRepo& repo) const;
  // The same for any HOME (an application window's, whose Git clones go
  // through the fake).
  void configure_home(const std::filesystem::path& home) const;

  std::vector<GitHostRequest> requests() const;
  std::size_t tunnels() const { return tunnels_; }
  // The address of the proxy in front of the web host, for a configuration
  // of a test's own making.
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

 private:
  FakeReply serve(const FakeRequest& request);
  void accept_loop();
  void tunnel(int client);

  HttpsFake& web_;
  std::filesystem::path served_;
  mutable std::mutex mutex_;
  std::vector<GitHostRequest> requests_;
  int listener_ = -1;
  std::uint16_t proxy_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> tunnels_{0};
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane_test
