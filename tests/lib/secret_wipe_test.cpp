// Whether an API key's text is wiped before its memory goes back to the
// allocator, on every way `credential_set` can end, through the dispatcher.
//
// This executable's global operator delete is replaced below: while a text is
// watched, every block handed back is searched for it before it is freed.
// Nothing else changes; unwatched, a delete is a plain free.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "credentials/secret.hpp"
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

}  // namespace
