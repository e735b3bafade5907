// Whether an API key's text is wiped before its memory goes back to the
// allocator, on every way `credential_set` can end, through the dispatcher;
// whether a command's start leaves no copy of a credential in its
// environment behind, in our process or in the run's supervisor; and whether
// an HTTPS request with a bearer token leaves none in our memory once it is
// done, the transport's own buffers included.
//
// This executable's global operator delete is replaced below: while a text is
// watched, every block handed back is searched for it before it is freed.
// Nothing else changes; unwatched, a delete is a plain free.

#include <gtest/gtest.h>
#include <malloc.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "credentials/secret.hpp"
#include "platform/http.hpp"
#include "process/spawn.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"
#include "support/https_fake.hpp"

namespace {

std::atomic<const std::string*> watched{nullptr};
std::atomic<int> freed_with_text{0};

// Out of line: the allocator's block reaches `free` as it does in the
// library's own operator delete.
[[gnu::noinline]] void release(void* block) noexcept {
  const std::string* text = watched.load(std::memory_order_acquire);
  if (text && block && ::memmem(block, ::malloc_usable_size(block), text->data(), text->size())) {
    freed_with_text.fetch_add(1);
  }
  std::free(block);
}

// Counts the freed blocks that still held `text` while it was watched.
class FreedBlocks {
 public:
  explicit FreedBlocks(const std::string& text) {
    freed_with_text.store(0);
    watched.store(&text, std::memory_order_release);
  }
  ~FreedBlocks() { stop(); }
  int stop() {
    watched.store(nullptr, std::memory_order_release);
    return freed_with_text.load();
  }
};

}  // namespace

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using nlohmann::json;

TEST(SecretWipe, CredentialSetWipesTheKeyOnEveryPath) {
  // What is searched for: the key's body, long enough that nothing else in
  // the process holds it by chance.
  const std::string body = "7f3c9a1e5b2d4c8a9e0f1b3d5c7a9e2f4b6d8c0a";
  struct Case {
    const char* name;
    json provider;
    std::string key;
    json session_only;  // null: not sent
    const char* error;  // null: saved
  };
  const Case cases[] = {
      {"saved for the session", "nvidia", "  nvapi-" + body + "  ", true, nullptr},
      {"saved in the keyring", "openrouter", "sk-or-v1-" + body, nullptr, nullptr},
      {"unsupported provider", "github", "ghp_" + body, nullptr, "Unsupported provider"},
      {"provider of the wrong type", 5, "nvapi-" + body, nullptr,
       "invalid args `provider` for command `credential_set`: invalid type: integer `5`, expected a string"},
      {"flag of the wrong type", "nvidia", "nvapi-" + body, "yes",
       "invalid args `sessionOnly` for command `credential_set`: invalid type: string \"yes\", expected a boolean"},
      {"too long", "nvidia", "nvapi-" + body + std::string(17 * 1024, 'k'), nullptr, "API key exceeds 16 KiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane_test::FakeKeyring keyring;  // keeps what it stored past the check
    json args = {{"provider", c.provider}, {"key", c.key}};
    if (!c.session_only.is_null()) args["sessionOnly"] = c.session_only;
    int unwiped = 0;
    {
      FreedBlocks freed(body);
      {
        quorvane_lib::credentials::SecretStore store(keyring.backend());
        quorvane_test::DispatchHarness h(nullptr, {}, &store);
        auto answer = h.call("credential_set", std::move(args));
        if (c.error) {
          ASSERT_FALSE(answer);
          EXPECT_EQ(answer.error(), c.error);
        } else {
          ASSERT_TRUE(answer) << answer.error();
        }
      }  // the runtime is joined: every task, call and argument is gone
      unwiped = freed.stop();
    }
    EXPECT_EQ(unwiped, 0) << "blocks freed with the key still in them";
  }
}

// How many times `needle` stands in the readable memory of process `pid`.
int copies_in(pid_t pid, const std::string& needle) {
  const auto base = "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the memory of " << pid;
  if (mem < 0) return -1;
  int found = 0;
  std::string buffer;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, mode;
    fields >> range >> mode;
    if (mode.empty() || mode[0] != 'r') continue;
    const auto dash = range.find('-');
    const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    buffer.resize(end - start);
    const auto got = ::pread(mem, buffer.data(), buffer.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    const char* at = buffer.data();
    const char* stop = buffer.data() + got;
    while (const void* hit = ::memmem(at, static_cast<std::size_t>(stop - at), needle.data(), needle.size())) {
      ++found;
      at = static_cast<const char*>(hit) + 1;
    }
  }
  ::close(mem);
  return found;
}

// The scan's own window onto memory, skipped when the scan reaches it.
alignas(4096) char scratch[1 << 20];

// How many times `token` stands in this process's writable memory right after
// "Bearer ", as a request head or header line holds it. The caller's own copy
// of the bare token is not counted; `bare` gets the number of all copies.
int bearer_copies_in_self(const std::string& token, int& bare) {
  const std::string prefix = "Bearer ";
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, mode;
      fields >> range >> mode;
      if (mode.size() < 2 || mode[0] != 'r' || mode[1] != 'w') continue;
      const auto dash = range.find('-');
      ranges.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                          std::stoull(range.substr(dash + 1), nullptr, 16));
    }
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  if (mem < 0) return -1;
  const auto own_start = reinterpret_cast<std::uintptr_t>(scratch);
  const auto own_end = own_start + sizeof scratch;
  const std::size_t overlap = prefix.size() + token.size();
  int found = 0;
  bare = 0;
  // The scratch buffer's own bytes are left out.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pieces;
  for (auto [start, end] : ranges) {
    if (start < own_end && end > own_start) {
      if (start < own_start) pieces.emplace_back(start, own_start);
      if (end > own_end) pieces.emplace_back(own_end, end);
    } else {
      pieces.emplace_back(start, end);
    }
  }
  for (auto [start, end] : pieces) {
    // Reads that overlap by a copy's length, so none is missed at a seam.
    for (auto at = start; at < end;) {
      const auto stop = std::min<std::uintptr_t>(end, at + sizeof scratch);
      const auto got = ::pread(mem, scratch, stop - at, static_cast<off_t>(at));
      if (got <= 0) break;
      const char* from = scratch;
      const char* last = scratch + got;
      while (const void* hit = ::memmem(from, static_cast<std::size_t>(last - from), token.data(), token.size())) {
        const char* where = static_cast<const char*>(hit);
        ++bare;
        if (where - scratch >= static_cast<std::ptrdiff_t>(prefix.size()) &&
            std::memcmp(where - prefix.size(), prefix.data(), prefix.size()) == 0)
          ++found;
        from = where + 1;
      }
      if (stop == end || static_cast<std::size_t>(got) < stop - at) break;
      at = stop - overlap;
    }
  }
  ::close(mem);
  quorvane_lib::base::wipe(std::span<char>(scratch, sizeof scratch));
  return found;
}

TEST(SecretWipe, AnHttpsRequestLeavesNoCopyOfItsBearerToken) {
  std::mt19937_64 random{std::random_device{}()};
  std::string token = "sk-";
  while (token.size() < 48) token += "0123456789abcdef"[random() % 16];

  // The peer runs in a child, so what it reads (the request head in its
  // buffers) is not in this process's memory, which is searched afterwards.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t peer = ::fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    {
      quorvane_test::HttpsFake fake;
      fake.route("GET", "/v1/models", quorvane_test::FakeReply::text(200, "{\"data\":[]}", "application/json"));
      const std::string message = std::to_string(fake.port()) + "\n" + fake.ca_pem();
      if (::write(ready[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) ::_exit(1);
      ::close(ready[1]);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::string message;
  char piece[4096];
  for (ssize_t n; (n = ::read(ready[0], piece, sizeof piece)) > 0;) message.append(piece, static_cast<std::size_t>(n));
  ::close(ready[0]);
  const auto newline = message.find('\n');
  ASSERT_NE(newline, std::string::npos) << "the peer did not start";

  {
    quorvane_lib::platform::http::ClientOptions options;
    options.extra_root_pem = message.substr(newline + 1);
    options.connect_to.push_back(
        {"api.example.test", 443, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(message.substr(0, newline)))});
    options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto client = quorvane_lib::platform::http::build_client(std::move(options));
    ASSERT_TRUE(client) << client.error();
    quorvane_lib::base::Runtime runtime{2, 1};
    quorvane_lib::platform::http::Request request;
    request.url = "https://api.example.test/v1/models";
    quorvane_lib::platform::http::set_bearer(request, quorvane_lib::base::SecretString(token));
    auto future = asio::co_spawn(runtime.io(), quorvane_lib::platform::http::send(**client, std::move(request)),
                                 asio::use_future);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = future.get();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
  }  // the client, its connection and the runtime are gone

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  int bare = 0;
  EXPECT_EQ(bearer_copies_in_self(token, bare), 0) << "copies of the request's Authorization value left in memory";
  // The search does read this process's memory: the test's own token is there.
  EXPECT_GT(bare, 0);
}

TEST(SecretWipe, ACommandStartLeavesNoCopyOfItsEnvironment) {
  // Made at run time, so the program's own image holds no copy of it.
  std::mt19937_64 random{std::random_device{}()};
  std::string body = "Bearer ";
  while (body.size() < 48) body += "0123456789abcdef"[random() % 16];

  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "plain");
    quorvane_lib::process::ChildCommand command{
        .program = "/bin/sleep",
        .args = {"30"},
        .directory = "/",
        .environment = {{"PATH", "/usr/bin:/bin"}, {"QV_PUSH_HEADER", body}},
        .supervised = supervised,
    };
    int unwiped = 0;
    std::expected<quorvane_lib::process::Child, std::error_code> child;
    {
      FreedBlocks freed(body);
      child = quorvane_lib::process::spawn(command);
      unwiped = freed.stop();
    }
    ASSERT_TRUE(child) << child.error().message();
    if (supervised) {
      // The supervisor is a fork of this process: once the program runs, its
      // copy of the environment's texts is gone too. Searched for as those
      // texts read (name and value joined), which only they held when the
      // fork was made.
      EXPECT_EQ(copies_in(child->pid(), "QV_PUSH_HEADER=" + body), 0);
      // The search does read that memory: the caller's own copy of the
      // value, made before the fork, is there.
      EXPECT_GT(copies_in(child->pid(), body), 0);
    }
    child->end();
    EXPECT_EQ(unwiped, 0) << "blocks freed with the environment's credential still in them";
  }
}

}  // namespace
