// The HTTPS client against a real TLS peer on loopback.

#include "platform/http.hpp"

#include "base/runtime.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

namespace http = quorvane_lib::platform::http;
using namespace std::chrono_literals;
using quorvane_test::FakeChunk;
using quorvane_test::FakeCut;
using quorvane_test::FakeFraming;
using quorvane_test::FakeReply;

namespace {

// Each test gets a fixture of its own, and with it a fresh fake, so the tests can assert exact
// numbers of connections and requests. Members are destroyed in reverse order: the client goes
// first, then the fake, and the runtime that carries the coroutines last.
class HttpClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the client
  // without checking it.
  void SetUp() override {
    auto built = http::build_client(fake.client_options());
    ASSERT_TRUE(built) << built.error();
    client = *built;
  }

  // Runs a coroutine on the runtime's threads and blocks the test until it is done; an exception
  // inside it is rethrown by get(). Since it blocks, coroutines may refer to the test's locals,
  // and a lambda called in place as the argument lives until run returns. A task that hangs turns
  // into an exception after 30 s, so delays and limits in the tests have to stay below that.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return future.get();
  }

  http::Request get(std::string target) {
    http::Request request;
    request.url = fake.url(target);
    return request;
  }

  quorvane_lib::base::Runtime runtime{2, 1};
  quorvane_test::HttpsFake fake;
  std::shared_ptr<http::Client> client;
};

// Turns the kind into text so that a failed comparison prints a name. With no default label,
// compilers can warn when an enumerator has no case.
std::string kind_name(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::builder: return "builder";
    case http::ErrorKind::request: return "request";
    case http::ErrorKind::body: return "body";
    case http::ErrorKind::decode: return "decode";
    case http::ErrorKind::status: return "status";
    case http::ErrorKind::head_timeout: return "head_timeout";
    case http::ErrorKind::over_cap: return "over_cap";
    case http::ErrorKind::cancelled: return "cancelled";
  }
  // A value not listed above gives "?", which matches none of the expected names.
  return "?";
}

// One piece at once, then 100 pieces 100 ms apart, about 10 s in all. A test that stops the stream
// early therefore does so in the middle of the body.
FakeReply slow_stream() {
  FakeReply reply;
  reply.framing = FakeFraming::chunked;
  reply.body.push_back({"first"});
  for (int i = 0; i < 100; ++i) reply.body.push_back({"more", 100ms});
  return reply;
}

// Finds a loopback port on which nothing listens. The socket is bound but never put into the
// listening state, and it is closed before the number is returned, so connecting to the port is
// refused.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
  // then tells which.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The address holds the port in network byte order, while the callers put it into a URL as a
  // plain number.
  return ntohs(address.sin_port);
}

TEST_F(HttpClient, SendsHeadersAndBodiesAsGiven) {
  fake.route("POST", "/v1/chat", FakeReply::text(200, "ok"));
  fake.route("GET", "/v1/models", FakeReply::text(200, "[]"));

  // What fill does to the request, and the content type and the exact body bytes that the peer
  // must then see.
  struct Case {
    std::string name;
    std::function<void(http::Request&)> fill;
    std::string content_type;
    std::string body;
  };
  // The raw case gives its length of 5 explicitly: its first byte is NUL, so a string built from
  // the bare literal would be empty.
  const std::vector<Case> cases = {
      {"json",
       [](http::Request& r) {
         // The keys go in as b, a and come out as a, b, because nlohmann::json keeps objects
         // sorted by key. The é is sent as UTF-8 and not as an escape.
         http::set_json(r, {{"b", 1}, {"a", "é"}});
       },
       "application/json", R"({"a":"é","b":1})"},
      {"form",
       [](http::Request& r) {
         // In form encoding a space becomes "+", while "&", "=" and "~" become %26, %3D and %7E.
         // The characters "*", "-", "." and "_" stay as they are.
         http::set_form(r, {{"grant type", "a&b=c"}, {"client_id", "Iv1.x-y_z*~"}});
       },
       "application/x-www-form-urlencoded", "grant+type=a%26b%3Dc&client_id=Iv1.x-y_z*%7E"},
      {"raw", [](http::Request& r) { http::set_raw(r, std::string("\x00\x01raw", 5), "application/octet-stream"); },
       "application/octet-stream", std::string("\x00\x01raw", 5)},
      {"explicit content type wins",
       [](http::Request& r) {
         http::set_json(r, nlohmann::json::object());
         // The type is now given twice, by set_json and by this header. The count below requires
         // that a single Content-Type goes out.
         r.headers.push_back({"Content-Type", "application/json"});
       },
       "application/json", "{}"},
  };
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      http::Request request;
      request.method = "POST";
      request.url = fake.url("/v1/chat?x=1");
      request.headers.push_back({"X-Title", "Quorvane"});
      http::set_bearer(request, quorvane_lib::base::SecretString("sk-test-123"));
      c.fill(request);
      co_return co_await http::send(*client, std::move(request));
    };
    auto reply = run(task());
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    // The fake keeps the requests in order of arrival, so the last one belongs to this case.
    const auto seen = fake.requests().back();
    EXPECT_EQ(seen.method, "POST") << c.name;
    EXPECT_EQ(seen.target, "/v1/chat?x=1") << c.name;
    // The connection goes to a loopback port, but Host must carry the name from the URL.
    EXPECT_EQ(seen.header("host"), "api.example.test") << c.name;
    EXPECT_EQ(seen.header("user-agent"), "Quorvane/0.1") << c.name;
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-test-123") << c.name;
    EXPECT_EQ(seen.header("x-title"), "Quorvane") << c.name;
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(seen.count("content-type"), 1u) << c.name;
    // The length counts bytes, not characters: the JSON body has 15 characters but 16 bytes, since
    // é takes two.
    EXPECT_EQ(seen.header("content-length"), std::to_string(c.body.size())) << c.name;
    // An Expect header would make the client hold back the body until the server answers with an
    // interim reply.
    EXPECT_FALSE(seen.header("expect")) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }

  // A plain GET carries no body and no content type; the reply's headers
  // come back.
  auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(*client, get("/v1/models"));
  };
  auto reply = run(task());
  ASSERT_TRUE(reply) << reply.error().text;
  // The name is asked for in capitals to show that the lookup ignores case.
  EXPECT_EQ(http::header(*reply, "CONTENT-TYPE"), "text/plain");
  const auto seen = fake.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_FALSE(seen.header("content-type"));
  EXPECT_FALSE(seen.header("content-length"));
  // The requests before this one, through the same client, carried a bearer token; it belongs to
  // the request and must not stay with the client.
  EXPECT_FALSE(seen.header("authorization"));
}

// Each case takes a valid request and spoils one thing. All must fail while the request is being
// built, before a connection is opened.
TEST_F(HttpClient, RefusesBeforeSendingAnything) {
  struct Case {
    std::string name;
    std::function<void(http::Request&)> change;
    std::string text;
  };
  const std::string url = "builder error for url (https://api.example.test/x)";
  // The expected text shows how the URL is reported: user name and password are dropped, and an
  // absent path is written as "/". Text that does not parse as a URL is left out altogether.
  const std::vector<Case> cases = {
      {"http scheme", [](http::Request& r) { r.url = "http://api.example.test/x"; },
       "builder error for url (http://api.example.test/x)"},
      {"no path", [](http::Request& r) { r.url = "http://api.example.test"; },
       "builder error for url (http://api.example.test/)"},
      {"other scheme", [](http::Request& r) { r.url = "ftp://api.example.test/x"; },
       "builder error for url (ftp://api.example.test/x)"},
      {"credentials are not shown", [](http::Request& r) { r.url = "http://user:pw@api.example.test/x"; },
       "builder error for url (http://api.example.test/x)"},
      {"not a URL", [](http::Request& r) { r.url = "api.example.test/x"; }, "builder error"},
      {"line break in a header value",
       [](http::Request& r) {
         // Sent as it is, the line break would end this header and begin another one.
         r.headers.push_back({"X-Api-Key", "secret\r\nX-Injected: 1"});
       },
       url},
      {"DEL in a header value",
       [](http::Request& r) {
         r.headers.push_back({"X-Api-Key", "a\x7f"});
       },
       url},
      {"NUL in a header value",
       [](http::Request& r) {
         // The length of 3 keeps the NUL and the "b"; without it the string would stop after "a".
         r.headers.push_back({"X-Api-Key", std::string("a\0b", 3)});
       },
       url},
      {"bad header name",
       [](http::Request& r) {
         r.headers.push_back({"X Key", "v"});
       },
       url},
      {"line break in a bearer token",
       [](http::Request& r) { http::set_bearer(r, quorvane_lib::base::SecretString("sk-1\nX-Injected: 1")); }, url},
      {"bad method", [](http::Request& r) { r.method = "GET /"; }, url},
  };
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      auto request = get("/x");
      c.change(request);
      co_return co_await http::send(*client, std::move(request));
    };
    auto reply = run(task());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(kind_name(reply.error().kind), "builder") << c.name;
    EXPECT_EQ(reply.error().text, c.text) << c.name;
    // The header's value must not turn up in the error text, which may end up in a log.
    EXPECT_EQ(reply.error().text.find("secret"), std::string::npos) << c.name;
  }
  // Checked once after the loop: not one of the cases got as far as a connection.
  EXPECT_EQ(fake.accepted(), 0u);
}

TEST_F(HttpClient, RepliesAndStatusErrors) {
  FakeReply moved = FakeReply::text(302, "");
  // The target is a route of the same fake, so a client that followed the redirect would be
  // noticed in the request list.
  moved.headers.emplace_back("Location", fake.url("/elsewhere"));
  fake.route("GET", "/moved", moved);
  fake.route("GET", "/elsewhere", FakeReply::text(200, "followed"));
  fake.route("GET", "/bad-gateway", FakeReply::text(502, "down"));
  // 499 has no standard reason phrase, so its error text needs a substitute, while the class still
  // follows from the number: 4xx is a client error.
  fake.route("GET", "/odd", FakeReply::text(499, ""));
  fake.route("GET", "/json", FakeReply::text(200, R"({"a":[1,2]})", "application/json"));
  fake.route("GET", "/not-json", FakeReply::text(200, "<html>", "text/html"));

  // Every status is a successful send here, 404 and 502 included; it becomes an error only when
  // the caller passes the reply to error_for_status. The lambda returns a value, so it cannot use
  // ASSERT, which needs a void function.
  auto fetch = [&](std::string target) {
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      co_return co_await http::send(*client, get(target));
    };
    auto reply = run(task());
    EXPECT_TRUE(reply) << target;
    return *reply;
  };

  // A redirect is a reply; its target is not fetched.
  const auto redirect = fetch("/moved");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(http::header(redirect, "location"), fake.url("/elsewhere"));
  // A 3xx status is not an error: of the replies here, just the 4xx and 5xx ones are turned into
  // one.
  EXPECT_TRUE(http::error_for_status(redirect));
  for (const auto& seen : fake.requests()) EXPECT_NE(seen.path, "/elsewhere");

  // No route is set for this path, and the fake answers it with 404.
  const auto missing = http::error_for_status(fetch("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().text,
            "HTTP status client error (404 Not Found) for url (https://api.example.test/missing)");
  EXPECT_EQ(http::error_for_status(fetch("/bad-gateway")).error().text,
            "HTTP status server error (502 Bad Gateway) for url (https://api.example.test/bad-gateway)");
  EXPECT_EQ(http::error_for_status(fetch("/odd")).error().text,
            "HTTP status client error (499 <unknown status code>) for url (https://api.example.test/odd)");

  const auto parsed = http::json(fetch("/json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["a"][1], 2);
  // The reply itself is fine with status 200; the error arises in parsing, and its text names the
  // URL but not the body.
  const auto not_json = http::json(fetch("/not-json"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(kind_name(not_json.error().kind), "decode");
  EXPECT_EQ(not_json.error().text, "error decoding response body for url (https://api.example.test/not-json)");
}

TEST_F(HttpClient, TimeOuts) {
  // Far later than any limit below, however slow the machine: the limit
  // ends each of these replies, and the fake sees the client break off.
  FakeReply late_head = FakeReply::text(200, "late");
  // This is still below the 30 s guard in run, so a limit that was ignored would show up as a late
  // success and not as a hung task.
  late_head.head_delay = 25s;
  fake.route("GET", "/late-head", late_head);
  FakeReply late_body;
  late_body.framing = FakeFraming::chunked;
  // The first piece goes out at once, so the head has arrived by the time the limit strikes. That
  // is what makes the expected kind "body" and not "request".
  late_body.body = {{"start"}, {"end", 25s}};
  fake.route("GET", "/late-body", late_body);

  // The total limit spans the whole exchange, the head limit only the wait for the head. An empty
  // value sets no limit.
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> head;
    std::string kind;
    std::string text;
  };
  // The last case sets both limits, 20 s and 1.5 s, and its kind must name the one that struck.
  // Its text is the same as in the first case, so only the kind tells them apart.
  const std::vector<Case> cases = {
      {"total before the head",
       "/late-head",
       1500ms,
       {},
       "request",
       "error sending request for url (https://api.example.test/late-head)"},
      {"total inside the body",
       "/late-body",
       1500ms,
       {},
       "body",
       "request or response body error for url (https://api.example.test/late-body)"},
      {"head time-out", "/late-head", 20s, 1500ms, "head_timeout",
       "error sending request for url (https://api.example.test/late-head)"},
  };
  // The limits leave room for a slow handshake on a loaded machine; the
  // delays are well past them.
  std::size_t aborted = 0;
  // The fake counts broken connections over the whole test, so the expected number goes up by one
  // with each case.
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      auto request = get(c.target);
      request.timeout = c.total;
      request.head_timeout = c.head;
      co_return co_await http::send(*client, std::move(request));
    };
    auto reply = run(task());
    ASSERT_FALSE(reply) << c.name;
    // The client broke off before the late part came: the limit ended it,
    // not the reply.
    EXPECT_TRUE(fake.wait_for_aborted(++aborted, 20s)) << c.name;
    EXPECT_EQ(kind_name(reply.error().kind), c.kind) << c.name;
    // The flag is set for all three kinds, so a caller can recognise a time-out without looking at
    // where it happened.
    EXPECT_TRUE(reply.error().timeout) << c.name;
    EXPECT_EQ(reply.error().text, c.text) << c.name;
  }

  // A head time-out does not limit the body once the head is there.
  FakeReply steady;
  steady.framing = FakeFraming::chunked;
  // The body is complete after about 2 s, which is past the head limit of 1.5 s but must not be
  // cut by it.
  steady.body = {{"a"}, {"b", 1000ms}, {"c", 1000ms}};
  fake.route("GET", "/steady", steady);
  auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    auto request = get("/steady");
    request.head_timeout = 1500ms;
    co_return co_await http::send(*client, std::move(request));
  };
  auto reply = run(task());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "abc");
}

TEST_F(HttpClient, UntrustedOrMisnamedCertificatesFail) {
  fake.route("GET", "/x", FakeReply::text(200, "x"));
  // Builds a new client for every attempt, so no connection kept by an earlier one can spare it
  // the handshake.
  auto attempt = [&](http::ClientOptions options, std::string url) {
    auto built = http::build_client(std::move(options));
    EXPECT_TRUE(built);
    auto other = *built;
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      http::Request request;
      request.url = url;
      co_return co_await http::send(*other, std::move(request));
    };
    return run(task());
  };

  // Without the fake's root: not trusted, also when the system's trust
  // store (as OpenSSL finds it through SSL_CERT_FILE) would trust it.
  quorvane_test::TempDir dir;
  // The unnamed stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(dir / "ca.pem") << fake.ca_pem();
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto options = fake.client_options();
  // Only the root is removed. The mapping to the loopback port stays, so the request still reaches
  // the fake and fails on trust alone.
  options.extra_root_pem.clear();
  // The client is built and used while the variables are set, so a trust store read at either
  // moment would be noticed.
  auto untrusted = attempt(options, fake.url("/x"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(untrusted);
  // A failed handshake counts as "request", the same kind as other failures before the reply's
  // head.
  EXPECT_EQ(kind_name(untrusted.error().kind), "request");
  EXPECT_EQ(untrusted.error().text, "error sending request for url (https://api.example.test/x)");

  // Trusted root, but a name the certificate does not carry.
  options = fake.client_options();
  // Leads the other name to the fake as well, so the handshake gets a certificate from the trusted
  // root that was issued for a different name.
  options.connect_to.push_back({"wrong.example.test", 443, "127.0.0.1", fake.port()});
  auto misnamed = attempt(options, "https://wrong.example.test/x");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(kind_name(misnamed.error().kind), "request");

  // The same client reaches the right name.
  EXPECT_TRUE(attempt(options, fake.url("/x")));
  // The one request is the attempt just above; the two failed handshakes never led to a request.
  EXPECT_EQ(fake.requests().size(), 1u);

  // A root that is not PEM cannot build a client.
  options.extra_root_pem = "not a certificate";
  // The bad root is reported when the client is built, not at the first connection.
  EXPECT_EQ(http::build_client(options).error(), "builder error");
}

TEST_F(HttpClient, StreamsBytesAsTheyCome) {
  // "é" is 0xC3 0xA9: the first chunk ends inside it.
  FakeReply reply;
  reply.framing = FakeFraming::chunked;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  // The pauses of 300 ms keep the pieces apart on the wire, so the first one can be seen to arrive
  // alone.
  reply.body = {{"h\xC3"}, {"\xA9llo ", 300ms}, {"w\xC3\xB6rld", 300ms}};
  fake.route("POST", "/stream", reply);

  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto request = get("/stream");
    request.method = "POST";
    http::set_json(request, {{"stream", true}});
    auto stream = co_await http::open(*client, std::move(request));
    // EXPECT and not ASSERT, here and in the other coroutines: ASSERT expands to a plain return,
    // which a coroutine may not contain.
    EXPECT_TRUE(stream);
    std::vector<std::string> chunks;
    if (!stream) co_return chunks;
    EXPECT_EQ(stream->head().status, 200);
    EXPECT_EQ(http::header(stream->head(), "content-type"), "text/event-stream");
    for (;;) {
      auto chunk = co_await http::next_chunk(*stream);
      EXPECT_TRUE(chunk);
      // next_chunk has three outcomes: an error, an empty optional at the end of the body, or
      // bytes. The first test handles the error, the second the end.
      if (!chunk || !*chunk) break;
      chunks.push_back(**chunk);
    }
    co_return chunks;
  };
  const auto chunks = run(task());
  // This is a lower bound, because TCP keeps no borders between pieces and the later ones may
  // arrive together.
  ASSERT_GE(chunks.size(), 2u);
  // The half character is passed on as it came; decoding across chunk borders is left to the
  // reader of the stream.
  EXPECT_EQ(chunks.front(), "h\xC3");
  std::string whole;
  for (const auto& c : chunks) whole += c;
  EXPECT_EQ(whole, "h\xC3\xA9llo w\xC3\xB6rld");
}

// Four ways of giving up a stream that is in the middle of its body. Each must make the client
// close the connection, which the fake sees as an abort.
TEST_F(HttpClient, StoppingAStreamClosesTheConnection) {
  fake.route("GET", "/slow", slow_stream());

  // stop gets a stream that has already delivered its first chunk, and returns what it saw as text
  // for the comparison below.
  struct Case {
    std::string name;
    std::function<asio::awaitable<std::string>(http::Stream&, const quorvane_lib::base::Cancel&)> stop;
  };
  const std::vector<Case> cases = {
      {"token",
       [](http::Stream& stream, const quorvane_lib::base::Cancel& cancel) -> asio::awaitable<std::string> {
         // The token is set before the read starts, so the read has to report it at once and not
         // hand out another chunk.
         cancel->cancel();
         auto chunk = co_await http::next_chunk(stream);
         co_return chunk ? "no error" : kind_name(chunk.error().kind);
       }},
      {"token while waiting",
       [](http::Stream& stream, const quorvane_lib::base::Cancel& cancel) -> asio::awaitable<std::string> {
         std::string seen;
         for (;;) {
           auto chunk = co_await http::next_chunk(stream);
           if (!chunk) co_return seen + kind_name(chunk.error().kind);
           if (!*chunk) co_return seen + "end";
           // Only the first chunk seen here starts the thread. It cancels after 50 ms while the
           // pieces come 100 ms apart, so the token is normally set while a read is waiting. If
           // another chunk slips in, the loop just reads on.
           if (seen.empty()) {
             seen = "data,";
             std::thread([cancel] {
               std::this_thread::sleep_for(50ms);
               cancel->cancel();
             }).detach();
           }
         }
       }},
      {"losing side of ||",
       [](http::Stream& stream, const quorvane_lib::base::Cancel&) -> asio::awaitable<std::string> {
         using namespace asio::experimental::awaitable_operators;
         // The expiry is set once for all rounds. A chunk that wins cancels the wait but leaves
         // the expiry in place, so the 150 ms run from here, and the timer wins in the middle of a
         // later read.
         asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
         for (;;) {
           auto raced = co_await (http::next_chunk(stream) || timer.async_wait(asio::use_awaitable));
           if (raced.index() == 1) break;
         }
         // The || operator cancelled the read that lost. The stream does not recover from that: a
         // further read reports the cancellation.
         auto after = co_await http::next_chunk(stream);
         co_return after ? "no error" : kind_name(after.error().kind);
       }},
      {"dropped",
       [](http::Stream& stream, const quorvane_lib::base::Cancel&) -> asio::awaitable<std::string> {
         // The stream moves into a local variable and is destroyed when the coroutine ends.
         // Nothing is left to ask, so the word is returned as it stands, and the real check for
         // this case is the abort seen by the fake.
         http::Stream gone = std::move(stream);
         co_return "cancelled";
       }},
  };
  std::size_t aborted = 0;
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::string> {
      auto cancel = quorvane_lib::base::CancelToken::make();
      auto request = get("/slow");
      request.cancel = cancel;
      auto stream = co_await http::open(*client, std::move(request));
      if (!stream) co_return "open failed: " + stream.error().text;
      // Reading one chunk first makes sure that the reply is under way before it is stopped.
      auto first = co_await http::next_chunk(*stream);
      if (!first || !*first) co_return "no first chunk";
      co_return co_await c.stop(*stream, cancel);
    };
    const auto outcome = run(task());
    EXPECT_TRUE(outcome == "cancelled" || outcome == "data,cancelled") << c.name << ": " << outcome;
    // Without the close, the fake would send its pieces to the end and count no abort.
    EXPECT_TRUE(fake.wait_for_aborted(++aborted, 60s)) << c.name;
  }
  // Each stopped stream cost its connection.
  EXPECT_EQ(fake.accepted(), cases.size());
}

TEST_F(HttpClient, CancelledBeforeSendingSendsNothing) {
  auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    auto request = get("/x");
    request.cancel = quorvane_lib::base::CancelToken::make();
    // The token is already set when send receives the request, unlike in the stream cases above.
    request.cancel->cancel();
    co_return co_await http::send(*client, std::move(request));
  };
  auto reply = run(task());
  ASSERT_FALSE(reply);
  EXPECT_EQ(kind_name(reply.error().kind), "cancelled");
  EXPECT_EQ(reply.error().text, "error sending request for url (https://api.example.test/x)");
  // A request after it, from a client of its own (no shared connection):
  // once it is answered, a connection the cancelled one had opened would
  // have been accepted before it.
  fake.route("GET", "/after", FakeReply::text(200, "after"));
  auto other = http::build_client(fake.client_options());
  ASSERT_TRUE(other) << other.error();
  auto after = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(**other, get("/after"));
  }());
  ASSERT_TRUE(after) << after.error().text;
  // The one connection is the later request's, so the cancelled one opened none.
  EXPECT_EQ(fake.accepted(), 1u);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/after");
}

// Tries a body of 1000 bytes with and without an announced length, each through send and through
// read_all. The cap is inclusive: 1000 lets the body through, 999 does not.
TEST_F(HttpClient, BodyCap) {
  const std::string body(1000, 'x');
  FakeReply sized = FakeReply::text(200, body);
  FakeReply pieces;
  pieces.framing = FakeFraming::chunked;
  // Ten pieces of 100 bytes with no length in the head. Under a cap of 999 the first nine fit with
  // 900 bytes, and the tenth takes the total past it.
  for (int i = 0; i < 10; ++i) pieces.body.push_back({std::string(100, 'x')});
  fake.route("GET", "/sized", sized);
  fake.route("GET", "/pieces", pieces);

  for (const std::string target : {"/sized", "/pieces"}) {
    for (const std::size_t cap : {std::size_t{1000}, std::size_t{999}}) {
      auto whole = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
        auto request = get(target);
        request.body_cap = cap;
        co_return co_await http::send(*client, std::move(request));
      };
      auto streamed = [&]() -> asio::awaitable<std::expected<std::string, http::Error>> {
        auto stream = co_await http::open(*client, get(target));
        if (!stream) co_return std::unexpected(stream.error());
        // Here the cap goes to the read and not into the request, so open itself succeeds and the
        // error comes from read_all.
        co_return co_await http::read_all(*stream, cap);
      };
      auto reply = run(whole());
      auto read = run(streamed());
      const std::string label = target + " cap " + std::to_string(cap);
      if (cap == body.size()) {
        ASSERT_TRUE(reply) << label << ": " << reply.error().text;
        EXPECT_EQ(reply->body, body) << label;
        ASSERT_TRUE(read) << label;
        EXPECT_EQ(*read, body) << label;
      } else {
        ASSERT_FALSE(reply) << label;
        EXPECT_EQ(kind_name(reply.error().kind), "over_cap") << label;
        // The text is the same as for a body that broke off; only the kind tells that the cap was
        // the reason.
        EXPECT_EQ(reply.error().text, "request or response body error for url (" + fake.url(target) + ")");
        ASSERT_FALSE(read) << label;
        EXPECT_EQ(kind_name(read.error().kind), "over_cap") << label;
      }
    }
  }
}

TEST_F(HttpClient, WholeBodyReadsHaveADefaultCap) {
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(http::default_body_cap, std::size_t{64} << 20);
  EXPECT_EQ(http::ClientOptions{}.default_body_cap, http::default_body_cap);

  auto options = fake.client_options();
  // Lowered so that bodies of 1000 and 1001 bytes are enough to test both sides of the limit.
  options.default_body_cap = 1000;
  auto built = http::build_client(options);
  ASSERT_TRUE(built) << built.error();
  auto capped = *built;
  fake.route("GET", "/at-cap", FakeReply::text(200, std::string(1000, 'x')));
  fake.route("GET", "/past-cap", FakeReply::text(200, std::string(1001, 'x')));

  struct Case {
    std::string target;
    std::optional<std::size_t> cap;  // the caller's own
    bool whole;
  };
  const std::vector<Case> cases = {
      {"/at-cap", std::nullopt, true},
      {"/past-cap", std::nullopt, false},
      {"/past-cap", std::size_t{2000}, true},  // the caller's cap replaces the default
  };
  for (const auto& c : cases) {
    const std::string label = c.target + (c.cap ? " with a cap of its own" : "");
    auto whole = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      auto request = get(c.target);
      request.body_cap = c.cap;
      co_return co_await http::send(*capped, std::move(request));
    };
    auto streamed = [&]() -> asio::awaitable<std::expected<std::string, http::Error>> {
      auto stream = co_await http::open(*capped, get(c.target));
      if (!stream) co_return std::unexpected(stream.error());
      // An empty cap makes read_all fall back on the client's default, just as an empty body_cap
      // does for send.
      co_return co_await http::read_all(*stream, c.cap);
    };
    auto reply = run(whole());
    auto read = run(streamed());
    if (c.whole) {
      ASSERT_TRUE(reply) << label << ": " << reply.error().text;
      ASSERT_TRUE(read) << label << ": " << read.error().text;
    } else {
      ASSERT_FALSE(reply) << label;
      EXPECT_EQ(kind_name(reply.error().kind), "over_cap") << label;
      ASSERT_FALSE(read) << label;
      EXPECT_EQ(kind_name(read.error().kind), "over_cap") << label;
    }
  }

  // Reading chunk by chunk is no whole-body read: the caller keeps count.
  auto chunks = [&]() -> asio::awaitable<std::expected<std::size_t, http::Error>> {
    auto stream = co_await http::open(*capped, get("/past-cap"));
    if (!stream) co_return std::unexpected(stream.error());
    std::size_t total = 0;
    for (;;) {
      auto chunk = co_await http::next_chunk(*stream);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      total += (*chunk)->size();
    }
    co_return total;
  };
  auto counted = run(chunks());
  ASSERT_TRUE(counted) << counted.error().text;
  EXPECT_EQ(*counted, 1001u);
}

// A reply is whole only when its body is as long as its head says: one that
// stops short, or whose length no counter can hold, is a body error, never
// a reply with a cut body.
TEST_F(HttpClient, ABodyMustBeAsLongAsItsHeadSays) {
  // The body is what the peer really sends, whole says whether that may count as a complete reply.
  struct Case {
    std::string name;
    std::optional<std::string> length;  // the Content-Length sent
    std::string body;
    bool whole;
  };
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number can
  // hold; a counter that wrapped round would take it for 0. In the first case 12 bytes are
  // promised and 5 are sent.
  const std::vector<Case> cases = {
      {"shorter than its length", "12", "short", false},
      {"a length past any counter", "99999999999999999999999", "abc", false},
      {"a length just past 64 bits", "18446744073709551616", "abc", false},
      {"exactly its length", "5", "exact", true},
      {"no length: the close ends it", std::nullopt, "until the close", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeReply reply;
    // The fake adds no framing of its own, so the head can carry a length that does not fit the
    // body, or none at all.
    reply.framing = FakeFraming::as_given;
    if (c.length) reply.headers.emplace_back("Content-Length", *c.length);
    reply.body.push_back({c.body});
    const std::string target = "/length" + std::to_string(++n);
    fake.route("GET", target, reply);
    auto whole = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      co_return co_await http::send(*client, get(target));
    };
    auto streamed = [&]() -> asio::awaitable<std::expected<std::string, http::Error>> {
      auto stream = co_await http::open(*client, get(target));
      if (!stream) co_return std::unexpected(stream.error());
      co_return co_await http::read_all(*stream);
    };
    // Each case is fetched twice, because send and the pair of open and read_all must agree on
    // what is whole.
    auto answer = run(whole());
    auto read = run(streamed());
    if (c.whole) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(answer->body, c.body) << c.name;
      ASSERT_TRUE(read) << c.name << ": " << read.error().text;
      EXPECT_EQ(*read, c.body) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name << " answered " << answer->body;
      EXPECT_EQ(kind_name(answer.error().kind), "body") << c.name;
      EXPECT_EQ(answer.error().text, "request or response body error for url (" + fake.url(target) + ")") << c.name;
      ASSERT_FALSE(read) << c.name << " answered " << *read;
      EXPECT_EQ(kind_name(read.error().kind), "body") << c.name;
    }
  }
}

// First a peer that never finishes the handshake, then one that is slow only after it: the limit
// must end the first and leave the second alone.
TEST_F(HttpClient, ConnectingAndTheHandshakeHaveALimit) {
  EXPECT_EQ(http::ClientOptions{}.connect_timeout, 30s);

  quorvane_test::SilentPeer silent;
  auto options = fake.client_options();
  // Adds the silent peer under a host name of its own. The fake's entries stay, so the same client
  // can reach both.
  options.connect_to.insert(options.connect_to.begin(), {"silent.example.test", 443, "127.0.0.1", silent.port()});
  options.connect_timeout = 300ms;
  auto built = http::build_client(options);
  ASSERT_TRUE(built) << built.error();
  auto limited = *built;

  auto to_silent = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    http::Request request;
    request.url = "https://silent.example.test/v1/models";
    co_return co_await http::send(*limited, std::move(request));
  };
  // Without the limit the silent peer would hold the request until the
  // test's own guard (30 s) gives up on it; how far within that the limit
  // ends it is the machine's pace.
  const auto started = std::chrono::steady_clock::now();
  auto reply = run(to_silent());
  ASSERT_FALSE(reply);
  // 20 s is also less than the default of 30 s, so a client that overlooked the 300 ms set above
  // would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(kind_name(reply.error().kind), "request");
  EXPECT_TRUE(reply.error().timeout);
  EXPECT_EQ(reply.error().text, "error sending request for url (https://silent.example.test/v1/models)");
  // The peer did accept the connection, so the limit has to cover the TLS handshake and not just
  // the TCP connect.
  EXPECT_EQ(silent.accepted(), 1u);

  // Once the handshake is done the limit is over: a slow head still comes.
  // On a busy machine the handshake itself may outlast the limit; the
  // request then never reaches the fake, and only then is it sent again.
  FakeReply late = FakeReply::text(200, "late but fine");
  // 700 ms is more than twice the connect limit, so a limit that ran on past the handshake would
  // cut this reply off.
  late.head_delay = 700ms;
  fake.route("GET", "/slow-head", late);
  auto to_fake = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(*limited, get("/slow-head"));
  };
  // Counts the requests for this path that reached the fake, which tells a handshake that ran out
  // of time from a failure after it.
  const auto arrived = [&] {
    const auto seen = fake.requests();
    return std::ranges::count(seen, std::string("/slow-head"), &quorvane_test::FakeRequest::path);
  };
  auto slow = run(to_fake());
  // Sends again only while nothing has arrived. A failure after the request arrived is a real one:
  // it ends the loop and fails the assertion below.
  for (int tries = 1; !slow && arrived() == 0 && tries < 100; ++tries) slow = run(to_fake());
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(slow->body, "late but fine");
}

// The kind depends on how far the reply got: a connection lost before the head is "request", one
// lost inside the body is "body", whether it was reset or closed.
TEST_F(HttpClient, TransportFailures) {
  struct Case {
    FakeCut cut;
    FakeFraming framing;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {FakeCut::reset_before_head, FakeFraming::content_length, "request"},
      {FakeCut::close_before_head, FakeFraming::content_length, "request"},
      {FakeCut::reset_in_body, FakeFraming::content_length, "body"},
      {FakeCut::close_in_body, FakeFraming::content_length, "body"},
      {FakeCut::close_in_body, FakeFraming::chunked, "body"},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeReply reply = FakeReply::text(200, "partial");
    reply.cut = c.cut;
    reply.framing = c.framing;
    // Each case has a path of its own, so no case can be answered with an earlier one's reply.
    const std::string target = "/cut" + std::to_string(++n);
    fake.route("GET", target, reply);
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      co_return co_await http::send(*client, get(target));
    };
    auto result = run(task());
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(kind_name(result.error().kind), c.kind) << target;
    // The time-out test expects the same two kinds, so this flag is what separates a broken
    // connection from an expired limit.
    EXPECT_FALSE(result.error().timeout) << target;
  }
}

TEST_F(HttpClient, ALongBodyReadWholeComesBackExactlyAndACutOrCancelledOneFails) {
  // 24 MiB in pieces of different bytes, some late: its room is mapped in
  // ahead while the body is written into it.
  FakeReply reply;
  std::string expected;
  for (int i = 0; i < 24; ++i) {
    // One MiB per piece, filled with its own letter from a to x, so pieces that were swapped or
    // lost change the result.
    std::string piece(std::size_t{1} << 20, static_cast<char>('a' + i));
    // Puts a NUL at a different place in each piece, which shows a shift inside a piece and also
    // any code that would stop at a NUL.
    piece[i * 1000] = '\0';
    // Has to come before the next line, which moves the piece away.
    expected += piece;
    reply.body.push_back({std::move(piece), i % 6 == 0 ? 20ms : 0ms});
  }
  fake.route("GET", "/long", reply);
  FakeReply cut = reply;
  cut.cut = FakeCut::close_in_body;
  fake.route("GET", "/long-cut", cut);
  FakeReply slow = reply;
  // 24 pieces at 40 ms each take almost a second, so the cancellation after 200 ms falls inside
  // the body.
  for (auto& piece : slow.body) piece.delay = 40ms;
  fake.route("GET", "/long-slow", slow);
  // A length beside a transfer coding is not the body's: the room is not
  // made from it.
  FakeReply coded = reply;
  coded.framing = FakeFraming::chunked;
  // The real body has 25165824 bytes. A client that believed this number would stop at 5000000 or
  // run past its room.
  coded.headers.emplace_back("Content-Length", "5000000");
  fake.route("GET", "/long-coded", coded);

  auto whole = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(*client, get("/long"));
  }());
  ASSERT_TRUE(whole) << whole.error().text;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 24 MiB of text.
  EXPECT_TRUE(whole->body == expected) << whole->body.size();

  auto chunked = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(*client, get("/long-coded"));
  }());
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_TRUE(chunked->body == expected) << chunked->body.size();

  auto short_one = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    co_return co_await http::send(*client, get("/long-cut"));
  }());
  ASSERT_FALSE(short_one);
  // The part that did arrive is not handed out as a reply.
  EXPECT_EQ(kind_name(short_one.error().kind), "body");

  auto cancel = quorvane_lib::base::CancelToken::make();
  // The thread starts counting before the request is sent. As a jthread it is joined when it goes
  // out of scope, so it cannot outlive the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->cancel();
  });
  auto cancelled = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    auto request = get("/long-slow");
    request.cancel = cancel;
    co_return co_await http::send(*client, std::move(request));
  }());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(kind_name(cancelled.error().kind), "cancelled");

  // The client goes on as before.
  auto again = run([&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
    // Uses the same client after a cut and a cancelled transfer, to show that neither left
    // anything behind that spoils a later body.
    co_return co_await http::send(*client, get("/long"));
  }());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->body == expected);
}

TEST_F(HttpClient, ReusesConnections) {
  fake.route("GET", "/small", FakeReply::text(200, "ok"));
  // Each request starts after the reply before it has been read, so the connection is free again
  // and one is enough for all 50.
  auto sequential = [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      auto reply = co_await http::send(*client, get("/small"));
      if (reply && reply->status == 200) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(sequential()), 50);
  // accepted counts connections, not requests.
  EXPECT_EQ(fake.accepted(), 1u);
  for (const auto& seen : fake.requests()) EXPECT_EQ(seen.connection, 1u);

  // Eight at once need eight connections, which then stay in the pool.
  FakeReply slow = FakeReply::text(200, "slow");
  // The delay keeps the eight requests open side by side; with quick replies, some could share a
  // connection and the count would vary.
  slow.head_delay = 300ms;
  fake.route("GET", "/slow", slow);
  // Sends four requests at once and, when all are answered, four more: eight in total.
  auto parallel = [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto one = [&]() -> asio::awaitable<int> {
      auto reply = co_await http::send(*client, get("/slow"));
      co_return reply && reply->body == "slow" ? 1 : 0;
    };
    auto [a, b, c, d] = co_await (one() && one() && one() && one());
    auto [e, f, g, h] = co_await (one() && one() && one() && one());
    co_return a + b + c + d + e + f + g + h;
  };
  // Two of these side by side give 16 requests with at most eight open at any moment.
  auto eight = [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (parallel() && parallel());
    co_return x + y;
  };
  EXPECT_EQ(run(eight()), 16);
  // The connection from the 50 small requests is one of the eight. Seven more are opened, and the
  // later requests find theirs in the pool.
  EXPECT_EQ(fake.accepted(), 8u);
}

TEST_F(HttpClient, ProxyFromTheEnvironmentIsUsed) {
  fake.route("GET", "/x", FakeReply::text(200, "direct"));
  // Nothing listens on this port, so a request that goes through the proxy fails, and one that
  // succeeds must have gone direct.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::map<std::string, std::string> environment;
    bool reaches_fake;
  };
  // The variable counts in capitals and in small letters. NO_PROXY names the parent domain
  // example.test, which covers api.example.test too.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"HTTPS_PROXY", proxy}}, false},
      {{{"https_proxy", proxy}}, false},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.test"}}, true},
      // Only https requests are made, so HTTP_PROXY never applies.
      {{{"HTTP_PROXY", proxy}}, true},
  };
  for (const auto& c : cases) {
    auto options = fake.client_options();
    // The client asks this function for its variables, so the cases leave the real environment of
    // the test process alone. The map is copied into the closure, and a name that is not in it
    // counts as unset.
    options.environment = [env = c.environment](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto built = http::build_client(options);
    ASSERT_TRUE(built);
    auto other = *built;
    auto task = [&]() -> asio::awaitable<std::expected<http::Response, http::Error>> {
      co_return co_await http::send(*other, get("/x"));
    };
    auto reply = run(task());
    EXPECT_EQ(static_cast<bool>(reply), c.reaches_fake) << (reply ? "" : reply.error().text);
    if (!reply) {
      // A proxy that cannot be reached is reported like a server that cannot be reached.
      EXPECT_EQ(kind_name(reply.error().kind), "request");
    }
  }
}

}  // namespace
