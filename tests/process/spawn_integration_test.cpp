/*
 * Looks up programs with find_program and starts small shell scripts with spawn, checking both the
 * errors and the life of a child. A child is started, its exit awaited through exited() on a
 * runtime, and end() then reaps it; until that call its process entry has to remain.
 */
#include "process/spawn.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using quorvane_lib::process::ChildCommand;
using quorvane_lib::process::Environment;
using quorvane_lib::process::find_program;
using quorvane_lib::process::spawn;
using quorvane_test::TempDir;

namespace {

// The unnamed stream closes before the permissions are set. That matters for programs that are
// run, as Linux refuses to execute a file still open for writing.
void write_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

}  // namespace

TEST(FindProgram, OnlyAbsoluteEntriesAndExecutableFiles) {
  TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  write_program(a / "tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  write_program(b / "tool");
  fs::create_directories(dir / "c/tool");  // a folder of that name
  // Each entry before the last has to be passed over: empty and relative ones, a folder called
  // tool, and a file without the execute bit.
  const std::string path = "::.:bin:" + (dir / "c").string() + ":" + a.string() + ":" + b.string() + "/";
  const auto found = find_program("tool", path);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b / "tool");

  // A match that cannot be executed is reported as such when nothing better follows, which tells
  // it apart from no match.
  EXPECT_EQ(find_program("tool", a.string()).error(), std::errc::permission_denied);
  EXPECT_EQ(find_program("tool", "").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(find_program("tool", ".:bin").error(), std::errc::no_such_file_or_directory);
  // A relative name with a slash is not joined to the entries, though b/./tool would exist. An
  // absolute name, as below, needs no path at all.
  EXPECT_EQ(find_program("./tool", b.string()).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(*find_program((b / "tool").string(), ""), b / "tool");
}

// Arguments and variables reach the new program as C strings, which end at the first NUL, so the
// rest would be lost silently.
TEST(Spawn, RefusesTextsHoldingNulBytes) {
  TempDir dir;
  write_program(dir / "bin/tool");
  const Environment env{{"PATH", (dir / "bin").string()}};
  // Started once unchanged, so that each refusal below comes from the single change made to its
  // copy.
  const ChildCommand ok{"tool", {"a"}, dir.path(), env};
  {
    auto child = spawn(ok);
    ASSERT_TRUE(child) << child.error().message();
  }
  auto with_nul = ok;
  // The explicit length is needed; without it the string would stop at the NUL and hold just "a".
  with_nul.args = {std::string("a\0b", 3)};
  EXPECT_EQ(spawn(with_nul).error(), std::errc::invalid_argument);
  auto env_nul = ok;
  env_nul.environment.set("X", std::string("1\0", 2));
  EXPECT_EQ(spawn(env_nul).error(), std::errc::invalid_argument);
  auto missing_dir = ok;
  missing_dir.directory = dir / "gone";
  EXPECT_EQ(spawn(missing_dir).error(), std::errc::no_such_file_or_directory);
}

// The child's exit is seen while it stays a zombie, so its process and group
// id cannot be handed to another process before the group is killed; only
// then is it reaped.
TEST(Spawn, ExitIsObservedWithoutReapingUntilTheEnd) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  { std::ofstream(dir / "bin/tool") << "#!/bin/sh\nexit 7\n"; }
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  auto child = spawn(ChildCommand{"tool", {}, dir.path(), Environment{{"PATH", (dir / "bin").string()}}});
  ASSERT_TRUE(child);
  // Kept in a variable because the checks after end() still need the number.
  const pid_t pid = child->pid();
  EXPECT_EQ(getpgid(pid), pid);  // leads a group of its own

  quorvane_lib::base::Runtime rt(1, 1);
  auto status = asio::co_spawn(rt.executor(), child->exited(), asio::use_future).get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
  struct stat info {};
  const auto proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(stat(proc.c_str(), &info), 0);  // still there, as a zombie
  EXPECT_TRUE(quorvane_test::has_ended(pid));

  // Reaping removes the /proc entry, so the same stat call that succeeded above now has to fail.
  child->end();
  EXPECT_NE(stat(proc.c_str(), &info), 0);
  EXPECT_TRUE(quorvane_test::live_children(getpid()).empty());
}
