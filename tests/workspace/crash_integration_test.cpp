// A writer killed at random moments: a child process rewrites 1,000 files
// in a loop through the text-file layer and is killed with SIGKILL 50
// times. After each kill every file holds one whole version of its text,
// and anything else in the folder is recognisably a temporary file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "support/temp_dir.hpp"
#include "workspace/files.hpp"

namespace fs = std::filesystem;
namespace ws = quorvane_lib::workspace;

namespace {

constexpr int file_count = 1000;

std::string name_of(int i) { return "f" + std::to_string(i) + ".txt"; }

// Version `v` of file `i`: a header naming both, a body whose length and
// letter depend on them, and a trailer, so a torn or mixed text never
// equals any version.
std::string version_text(int i, int v) {
  std::string text = "file " + std::to_string(i) + " version " + std::to_string(v) + "\n";
  text.append(static_cast<std::size_t>(1000 + (i * 37 + v * 101) % 7000), static_cast<char>('a' + (i + v) % 26));
  text += "\nend " + std::to_string(i) + " " + std::to_string(v) + "\n";
  return text;
}

// The version the text is, or -1 when it is none.
int version_of(int i, const std::string& text) {
  const std::string head = "file " + std::to_string(i) + " version ";
  if (!text.starts_with(head)) return -1;
  const int v = std::atoi(text.c_str() + head.size());
  return text == version_text(i, v) ? v : -1;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: rewrite every file to its next version, round after round,
// reporting each finished write with one byte on `progress`.
[[noreturn]] void writer(const fs::path& root, int start, int progress) {
  for (int k = 0;; ++k) {
    const int i = (start + k) % file_count;
    auto current = ws::read(root, name_of(i));
    if (!current) _exit(3);
    const int v = version_of(i, current->content);
    if (v < 0) _exit(4);
    if (!ws::write_file(root, name_of(i), version_text(i, v + 1), current->hash)) _exit(5);
    const char done = 1;
    if (::write(progress, &done, 1) != 1) _exit(6);
  }
}

}  // namespace

TEST(WriteFile, AKilledWriterLeavesOldOrNewTextNeverAMixture) {
  quorvane_test::TempDir dir;
  fs::create_directories(dir / "ws");
  const fs::path root = fs::canonical(dir / "ws");
  for (int i = 0; i < file_count; ++i) std::ofstream(root / name_of(i), std::ios::binary) << version_text(i, 0);

  std::mt19937 random(4242);
  std::uniform_int_distribution<int> writes(0, 25);
  std::uniform_int_distribution<int> spin_us(0, 5000);
  std::uniform_int_distribution<int> start(0, file_count - 1);
  int completed = 0;
  std::size_t temporaries = 0;

  for (int kill = 0; kill < 50; ++kill) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int from = start(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      writer(root, from, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Let it finish some writes, then kill it somewhere inside a later one.
    const int wanted = writes(random);
    int seen = 0;
    char byte;
    while (seen < wanted && ::read(pipe_fds[0], &byte, 1) == 1) ++seen;
    // A spin of a random span of time, not of a count of yields: beside
    // other busy processes each yield gives the core away for a whole slice,
    // and a count of them would last minutes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(pipe_fds[0], &byte, 1) == 1) ++seen;
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped by itself with status " << WEXITSTATUS(status);
    completed += seen;

    int user_files = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().native();
      if (ws::temporary_name(name)) {
        ++temporaries;
        continue;
      }
      ASSERT_TRUE(name.starts_with("f") && name.ends_with(".txt")) << "unexpected file " << name;
      const int i = std::atoi(name.c_str() + 1);
      ASSERT_EQ(name, name_of(i));
      ASSERT_GE(version_of(i, get(entry.path())), 0) << name << " holds a torn text after kill " << kill;
      ++user_files;
    }
    ASSERT_EQ(user_files, file_count);
  }
  EXPECT_GT(completed, 0);
  std::cout << completed << " writes completed, " << temporaries << " temporary files seen after kills\n";
}
