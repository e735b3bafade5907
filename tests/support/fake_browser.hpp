#pragma once
// The user's browser in a loopback sign-in: takes the authorization address
// the program hands to the shell's URL opener (the test executable records
// it as "test-opened-url"), reads its query, and plays GitHub's redirect
// back by sending the callback request over a plain socket, with whatever
// Host header and bytes the test asks for.
//
//   quorvane_test::FakeBrowser browser;
//   shell.open_url = browser.opener();
//   auto opened = browser.wait_for_address();          // the address, once opened
//   auto reply = browser.get(port, "/callback?code=c&state=" + opened->query.at("state"));
//   // reply.status == 200, reply.raw holds the whole response

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_test {

struct OpenedAddress {
  std::string url;
  std::string base;                          // before the "?"
  std::map<std::string, std::string> query;  // form-decoded; a repeated key keeps its last value
  std::vector<std::string> keys;             // in the order they came
};

struct BrowserReply {
  std::string raw;  // every byte the listener sent before it closed
  int status = 0;   // from the status line; 0 when there was none
  std::string body;
};

class FakeBrowser {
 public:
  // The shell's URL opener: records the address and succeeds (or fails with
  // `refusal` when one is set).
  std::function<std::expected<void, std::string>(std::string_view)> opener();
  void refuse_with(std::string refusal);

  // The n-th address opened (from 1), once it has been (the time-out guards
  // against a hang only).
  std::optional<OpenedAddress> wait_for_address(std::size_t n = 1,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(90));
  std::size_t opened() const;

  // Sends `bytes` to 127.0.0.1 (or [::1]) on `port` and reads the reply to
  // the listener's close. No reply within 20 s is a test failure (thrown).
  static BrowserReply send(std::uint16_t port, std::string_view bytes, bool ipv6 = false);
  // A GET of `target` with the Host header `host` (default localhost:<port>).
  static BrowserReply get(std::uint16_t port, const std::string& target, std::optional<std::string> host = {},
                          bool ipv6 = false);

  // A port on 127.0.0.1 and [::1] that nothing listens on right now.
  static std::uint16_t free_port();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> addresses_;
  std::optional<std::string> refusal_;
};

}  // namespace quorvane_test
