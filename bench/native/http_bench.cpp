// The HTTPS client against the loopback fake: many small requests on one
// kept-alive connection, and a large body read as a stream and whole.
//
//   http_bench                     runs against a fake in this process
//   http_bench --serve=DIR         only serves a fake (writes DIR/port and
//                                  DIR/ca.pem, runs until killed)
//   http_bench --fake=DIR [...]    runs against the fake that --serve started
//
// bench/scripts/http_vs_curl.sh uses the last two to time the curl tool and
// this client against the same server.

#include "platform/http.hpp"

#include "base/runtime.hpp"
#include "support/https_fake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace http = quorvane_lib::platform::http;

namespace {

constexpr std::size_t small_requests = 10'000;
constexpr std::size_t big_piece = 64 * 1024;
constexpr std::size_t big_pieces = 800;  // 50 MiB

const std::string host = "api.example.test";

void add_routes(quorvane_test::HttpsFake& fake) {
  fake.route("GET", "/small", quorvane_test::FakeReply::text(200, "ok"));
  quorvane_test::FakeReply big;
  big.headers.emplace_back("Content-Type", "application/octet-stream");
  big.body.push_back({std::string(big_piece, 'x'), std::chrono::milliseconds(0), big_pieces});
  fake.route("GET", "/big", big);
  fake.route("GET", "/stats", [&fake](const quorvane_test::FakeRequest&) {
    return quorvane_test::FakeReply::text(200, "{\"accepted\":" + std::to_string(fake.accepted()) + "}",
                                          "application/json");
  });
}

struct Target {
  std::unique_ptr<quorvane_test::HttpsFake> local;  // when the fake runs in this process
  std::uint16_t port = 0;
  std::string ca_pem;
};

Target& target() {
  static Target t;
  return t;
}

struct Fixture {
  quorvane_lib::base::Runtime runtime{2, 1};
  std::shared_ptr<http::Client> client;

  Fixture() {
    http::ClientOptions options;
    options.extra_root_pem = target().ca_pem;
    options.connect_to.push_back({host, 443, "127.0.0.1", target().port});
    options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto built = http::build_client(options);
    if (!built) throw std::runtime_error(built.error());
    client = *built;
  }
  ~Fixture() { client.reset(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
  }
};

http::Request get(const std::string& path) {
  http::Request request;
  request.url = "https://" + host + path;
  return request;
}

void BM_small_requests_one_connection(benchmark::State& state) {
  Fixture f;
  const auto before = target().local ? target().local->accepted() : 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    auto task = [&]() -> asio::awaitable<std::size_t> {
      std::size_t failed = 0;
      for (std::size_t i = 0; i < small_requests; ++i) {
        auto reply = co_await http::send(*f.client, get("/small"));
        if (!reply || reply->body != "ok") ++failed;
      }
      co_return failed;
    };
    failures += f.run(task());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * small_requests));
  state.counters["failures"] = static_cast<double>(failures);
  if (target().local) state.counters["connections"] = static_cast<double>(target().local->accepted() - before);
}
BENCHMARK(BM_small_requests_one_connection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_stream_50mb(benchmark::State& state) {
  Fixture f;
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto task = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
      std::size_t n = 0, pieces = 0;
      auto stream = co_await http::open(*f.client, get("/big"));
      if (!stream) co_return std::pair{n, pieces};
      for (;;) {
        auto chunk = co_await http::next_chunk(*stream);
        if (!chunk || !*chunk) break;
        n += (*chunk)->size();
        ++pieces;
      }
      co_return std::pair{n, pieces};
    };
    const auto [n, pieces] = f.run(task());
    if (n != big_piece * big_pieces) state.SkipWithError("short body");
    bytes += n;
    chunks += pieces;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["chunks_per_body"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_stream_50mb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_read_whole_50mb(benchmark::State& state) {
  Fixture f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto task = [&]() -> asio::awaitable<std::size_t> {
      auto reply = co_await http::send(*f.client, get("/big"));
      co_return reply ? reply->body.size() : 0;
    };
    const auto n = f.run(task());
    if (n != big_piece * big_pieces) state.SkipWithError("short body");
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_read_whole_50mb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int serve(const std::filesystem::path& dir) {
  quorvane_test::HttpsFake fake(host);
  add_routes(fake);
  std::ofstream(dir / "ca.pem") << fake.ca_pem();
  // Written last: its presence tells the script the fake is ready.
  std::ofstream(dir / "port.tmp") << fake.port() << "\n";
  std::filesystem::rename(dir / "port.tmp", dir / "port");
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--serve=")) return serve(std::string(arg.substr(8)));
    if (arg.starts_with("--fake=")) {
      const std::filesystem::path dir = std::string(arg.substr(7));
      target().port = static_cast<std::uint16_t>(std::stoul(read_file(dir / "port")));
      target().ca_pem = read_file(dir / "ca.pem");
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (target().port == 0) {
    target().local = std::make_unique<quorvane_test::HttpsFake>(host);
    add_routes(*target().local);
    target().port = target().local->port();
    target().ca_pem = target().local->ca_pem();
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  target().local.reset();
  return 0;
}
