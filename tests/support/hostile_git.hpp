#pragma once
// Hostile repositories for the tests of Git's guard, the same in the native
// tests and in the window: each names a program of its own in one of the
// ways Git would start it, or keeps its Git data in another repository. The
// payload leaves a line in the sentinel file, outside the workspace, and
// passes its input on; the victim is another repository a redirection
// would write into.
//
//   quorvane_test::GitRepo repo;
//   quorvane_test::HostileScene scene(repo);   // committed, on quorvane/work, a.txt changed
//   hostile.make(scene);
//   ... run Git through the product ...
//   EXPECT_FALSE(fs::exists(scene.sentinel));

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "support/git_repo.hpp"

namespace quorvane_test {

// An executable shell script.
void script(const std::filesystem::path& path, const std::string& body);
// Appends to a file, making its folder.
void append_to(const std::filesystem::path& path, std::string_view text);
std::string file_text(const std::filesystem::path& path);

// A workspace on quorvane/work with a.txt changed to bytes of the same
// length (so Git must read it again), quorvane/base one commit behind (so a
// switch writes a.txt), an origin served by the fake GitHub, and a victim
// repository beside it that a redirection would write into.
struct HostileScene {
  explicit HostileScene(const GitRepo& repo);
  HostileScene(const HostileScene&) = delete;
  HostileScene& operator=(const HostileScene&) = delete;

  const GitRepo& repo;
  std::filesystem::path payload = repo.dir / "payload";
  std::filesystem::path sentinel = repo.dir / "sentinel";
  std::filesystem::path victim = repo.dir / "victim";
  std::filesystem::path config = repo.root / ".git" / "config";

  // Everything about the victim a Git write could change.
  std::string victim_state() const;
};

// What the product answers in a hostile repository.
struct HostileExpect {
  std::optional<std::string> refusal;  // every Git tool fails with it; the state answers it
  bool refusal_is_outside = false;     // the state answers it as its message rather than failing
  std::string push;                    // what git_push fails with; empty: it pushes
  bool refuse_pushes = false;          // GitHub answers 401 to every push
};

struct HostileRepository {
  const char* name;
  std::function<void(HostileScene&)> make;
  HostileExpect expect;
};

std::span<const HostileRepository> hostile_repositories();

void PrintTo(const HostileRepository& hostile, std::ostream* os);
// The name's letters and digits, for a parameterised test's name.
std::string test_name(const HostileRepository& hostile);

}  // namespace quorvane_test
