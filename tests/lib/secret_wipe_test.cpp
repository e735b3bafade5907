// Whether an API key's text is wiped before its memory goes back to the
// allocator, on every way `credential_set` can end, through the dispatcher;
// and whether a command's start leaves no copy of a credential in its
// environment behind, in our process or in the run's supervisor.
//
// This executable's global operator delete is replaced below: while a text is
// watched, every block handed back is searched for it before it is freed.
// Nothing else changes; unwatched, a delete is a plain free.

#include <gtest/gtest.h>
#include <malloc.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include "credentials/secret.hpp"
#include "process/spawn.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_keyring.hpp"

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

void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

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
