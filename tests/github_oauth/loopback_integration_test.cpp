// Reading one callback request and the listeners, on real loopback sockets.

#include "github_oauth/loopback.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_browser.hpp"

namespace oauth = quorvane_lib::github_oauth;
using asio::ip::tcp;

namespace {

struct ReadCase {
  std::string label;
  std::string sent;
  bool close_after;  // the browser closes its side after sending
  oauth::ReadResult expected;
};

// Serves one connection on a fresh listener: reads it with `request`.
oauth::ReadResult read_one(const std::string& sent, bool close_after, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  std::thread browser([&] {
    asio::io_context own;
    tcp::socket client(own);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::error_code ignored;
    asio::write(client, asio::buffer(sent), ignored);
    if (close_after) {
      client.shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Held open until the reader has decided.
    char byte;
    client.read_some(asio::buffer(&byte, 1), ignored);
  });
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<oauth::ReadResult> {
        tcp::socket connection = co_await listener.async_accept(asio::use_awaitable);
        auto read = co_await oauth::request(connection, limit);
        connection.close();
        co_return read;
      },
      asio::use_future);
  io.run();
  browser.join();
  return future.get();
}

}  // namespace

TEST(GithubOauthRequest, ReadsOneHeadWithinItsLimits) {
  using Result = std::expected<std::string, std::string>;
  const std::string head = "GET /callback HTTP/1.1\r\nHost: localhost:3000\r\n\r\n";
  const std::string big_line = "GET /" + std::string(8200, 'a');
  const std::vector<ReadCase> cases = {
      {"a whole head", head, false, Result(head)},
      {"a head and what came with it", head + "extra", false, Result(head + "extra")},
      {"exactly 8192 bytes", std::string(8188, 'a') + "\r\n\r\n", false, Result(std::string(8188, 'a') + "\r\n\r\n")},
      {"8193 bytes before the end of the head", std::string(8193, 'a'), false,
       Result(std::unexpected(std::string(oauth::too_large_text)))},
      {"closed before the end of the head", "GET /callback HTTP/1.1\r\n", true,
       Result(std::unexpected(std::string(oauth::incomplete_text)))},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", false,
       Result(std::unexpected(std::string("invalid utf-8 sequence of 1 bytes from index 5")))},
      {"nothing at all", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The limit ends only the read that gets nothing; where the browser
    // sends, it is far past what its thread may take to get there on a
    // busy machine.
    const auto limit = c.sent.empty() ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60'000);
    EXPECT_EQ(read_one(c.sent, c.close_after, limit), c.expected);
  }
}

TEST(GithubOauthListeners, BindBothLoopbacksAndRebindAtOnce) {
  asio::io_context io;
  const auto port = quorvane_test::FakeBrowser::free_port();
  {
    auto server = oauth::bind(io.get_executor(), port);
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE(server->v6.has_value());
    // A second bind while the first holds the port.
    EXPECT_EQ(oauth::bind(io.get_executor(), port).error(), oauth::port_in_use_text);
  }
  // Released: free again at once.
  EXPECT_TRUE(oauth::bind(io.get_executor(), port));
}
